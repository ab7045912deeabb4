// Sizes of the layer types as this client was compiled, and the interface
// it was built against.
#include "client/misclib/linux/md_linuxif.h"

const linuxif_table_entry_t zrfs_linuxif_table[] = {
    {"linuxif", LINUXIF_VERSION},
    {nullptr, 0},
};

const uint32_t zrfs_linuxif_size_table[LINUXIF_SZ_NSIZES] = LINUXIF_SIZE_TABLE_INIT;
