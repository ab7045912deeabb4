// The client's layout tables, checked by linuxif_verify at module start.
#pragma once
#include "client/linuxif/linuxif.h"

extern const linuxif_table_entry_t zrfs_linuxif_table[];
extern const uint32_t zrfs_linuxif_size_table[LINUXIF_SZ_NSIZES];
