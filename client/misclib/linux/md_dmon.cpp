// Platform back end of the daemon pool: kernel threads of the layer.
#include "client/misclib/zrdmon.h"

#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"

namespace {

int dmon_thread(void *arg) { return StartDmon(static_cast<dmonparams_t *>(arg)); }

// Starts one pool thread and waits for its report. *f_started is set when
// the thread joined the pool (also when the wait was interrupted after it
// did); a thread that could not start is not counted.
ZrError_t create_one(const char *f_name, int32_t *f_pid, int *f_started)
{
    *f_started = 0;
    dmonparams_t *p = static_cast<dmonparams_t *>(zrZoneAlloc(sizeof(dmonparams_t), ALLOC_NORM, noZone));
    if (p == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(p, 0, sizeof *p);
    if (f_name != nullptr) {
        size_t n = linuxif_strlen(f_name);
        if (n >= sizeof p->d_name)
            n = sizeof p->d_name - 1;
        linuxif_memcpy(p->d_name, f_name, n);
    }
    linuxif_spinlock_init(&p->d_spinlock);
    ZrBcastInit(&p->d_startup);
    int pid = linuxif_kernel_thread(dmon_thread, p, 0, p->d_name);
    ZrError_t err;
    if (pid <= 0) {
        err = ZR_EINVAL;
    } else {
        err = CreateDmonWait(p);
        if (p->d_status == ZR_OK)
            *f_started = 1;
    }
    if (f_pid != nullptr)
        *f_pid = pid > 0 ? pid : -1;
    linuxif_destroy_waitqueue_head(&p->d_startup);
    linuxif_spinlock_destroy(&p->d_spinlock);
    zrZoneFree(p, sizeof(dmonparams_t), noZone);
    return err;
}

} // namespace

ZrError_t MdCreateDmons(int f_n, const char *f_name, uint32_t)
{
    ZrError_t err = zrAcqWriteLock(&FsList.fi_rwlock, 0);
    if (err != ZR_OK)
        return err;
    int started = 0;
    for (int i = 0; i < f_n; i++) {
        int ok = 0;
        err = create_one(f_name, nullptr, &ok);
        started += ok;
        if (err != ZR_OK)
            break;
    }
    if (err != ZR_OK && started > 0)
        (void)ReleaseDmons(nullptr, started, DMON_RELEASE_END);
    _zrRelLock(&FsList.fi_rwlock, 0);
    return err;
}

ZrError_t MdCreateThread(const char *, uint32_t, int32_t *f_pid)
{
    int ok = 0;
    return create_one("thread", f_pid, &ok);
}

ZrError_t MdStartDmon(dmonparams_t *f_params)
{
    linuxif_set_dmon_fields(f_params->d_name);
    return ZR_OK;
}

void MdSetCurThreadName(const char *f_name) { linuxif_set_dmon_fields(f_name); }

void MdBlockAllSignals(void) { linuxif_block_sig(); }

void MdDmonExit(dmonReqQ_t *) { (void)linuxif_schedule_timeout(1); }
