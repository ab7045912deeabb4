#include "client/vfs/zrfsinfo.h"

fsInfo_t FsList = {
    ZR_RWLOCK_INITIALIZER,
    LINUXIF_SPINLOCK_INITIALIZER,
    ZR_RWLOCK_INITIALIZER,
    0,
    0,
    ZR_BCAST_INITIALIZER,
    ZR_BCAST_INITIALIZER,
    ZR_BCAST_INITIALIZER,
    {nullptr, nullptr},
    DMONQ_INITIALIZER("fi_dmonq"),
    0,
    {},
    LINUXIF_SPINLOCK_INITIALIZER,
    ZR_BCAST_INITIALIZER,
};
