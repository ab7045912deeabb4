#include "client/vfs/zrfsinfo.h"

fsInfo_t FsList = {LINUXIF_SPINLOCK_INITIALIZER, LINUXIF_MUTEX_INITIALIZER};
