#include "client/vfs/zrfsinfo.h"

namespace {
// Members not set here start zeroed, which is also the initial state of
// every lock, wait and list of the record.
constexpr fsInfo_t initial_fslist()
{
    fsInfo_t f{};
    f.fi_rwlock = ZR_RWLOCK_INITIALIZER;
    f.fi_spinlock = LINUXIF_SPINLOCK_INITIALIZER;
    f.fi_log_lock = ZR_RWLOCK_INITIALIZER;
    f.fi_initpmcon_lock = ZR_RWLOCK_INITIALIZER;
    f.fi_dmonq = DMONQ_INITIALIZER("fi_dmonq");
    f.fi_diskrwlock = ZR_RWLOCK_INITIALIZER;
    f.fi_ncrwlock = ZR_RWLOCK_INITIALIZER;
    f.fi_dirbuflock = ZR_RWLOCK_INITIALIZER;
    f.fi_iolock = LINUXIF_SPINLOCK_INITIALIZER;
    f.fi_perflock = LINUXIF_SPINLOCK_INITIALIZER;
    f.fi_waitspinlock = LINUXIF_SPINLOCK_INITIALIZER;
    // The first fetch of the label list must not find it current.
    f.fi_diskchksum = 0;
    f.fi_newchecksum = 1;
    f.fi_ncneg_maxmem = 0x80000;
    return f;
}
} // namespace

constinit fsInfo_t FsList = initial_fslist();

void FsListReset(void) { FsList = initial_fslist(); }
