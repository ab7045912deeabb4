// Per-file-system records of the local manager processes: registration,
// look-up, and the forwarding entry of the manager channel.
#include "client/dmiglib/dmig.h"

#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "include/zrfsmsg.h"

// Keeps one record per file system for the local manager process and routes the calls on the
// manager channel. A look-up takes the list lock, finds or adds the record, and takes the record's
// own lock before it lets the list go. A manager registers with DmigInitFsm, after which requests
// can be queued for it and their answers copied back to the requester. The disposition tables,
// which note the session interested in each event, have a spin lock of their own.
extern ModuleLogInfo_t dmigfs_log;

namespace {

// Initialized statically so that it is usable before DmigFsInit has set up the list lock.
zrspinlock_t g_init_lock = LINUXIF_SPINLOCK_INITIALIZER;
int g_initted;                     // under g_init_lock
int g_registered;                  // a manager process registered at some time
zrRwlock_t g_fsm_global_lock;      // the record list
dmigfs_fsm *g_fsmq;                // newest first
uint32_t g_fsmq_cnt;

// The caller must hold g_fsm_global_lock; the pointer is good only as long as the list cannot
// change.
dmigfs_fsm *find_locked_list(uint64_t f_fsid)
{
    for (dmigfs_fsm *f = g_fsmq; f != nullptr; f = f->dmfs_fsm_next)
        if (f->dmfs_fsm_fsid == f_fsid)
            return f;
    return nullptr;
}

// Builds a record that is neither linked into the list nor locked; the caller does both. Returns
// null if memory runs out.
dmigfs_fsm *new_fsm(uint64_t f_fsid)
{
    auto *f = static_cast<dmigfs_fsm *>(zrZoneAlloc(sizeof(dmigfs_fsm), ALLOC_NOSLEEP, rawZone));
    if (f == nullptr)
        return nullptr;
    // The zeroes carry meaning: process 0 says no manager has registered, and a zero disposition
    // slot belongs to no session.
    linuxif_memset(f, 0, sizeof *f);
    f->dmfs_fsm_fsid = f_fsid;
    zrInitRwlock(&f->dmfs_fsm_lock);
    linuxif_spinlock_init(&f->dmfs_fsm_bcast_lock);
    ZrBcastInit(&f->dmfs_fsm_bcast);
    InitHdr(&f->dmfs_fsm_pendq);
    InitHdr(&f->dmfs_fsm_waitq);
    linuxif_spinlock_init(&f->dmfs_fsm_disp_lock);
    ZrBcastInit(&f->dmfs_fsm_disp_bcast);
    return f;
}

} // namespace

// May be called any number of times. The flag is tested and set under the spin lock, so two first
// callers cannot both initialize a list lock that one of them may already be using.
ZrError_t DmigFsInit(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_init_lock, &fl);
    if (!g_initted) {
        zrInitRwlock(&g_fsm_global_lock);
        g_initted = 1;
    }
    linuxif_spinunlock_irqrestore(&g_init_lock, fl);
    return ZR_OK;
}

// On success the record's lock is held and the caller must release it with dmfs_fsm_unlock; on
// failure *f_fsmp is null and no lock is held. Unless f_mustexist is set, an unknown file system
// gets a new record. The list is locked for writing from the start because the search may end in
// an insertion.
ZrError_t dmfs_find_fsm_and_lock(uint64_t f_fsid, dmigfs_fsm **f_fsmp, int f_mustexist, int f_lockflags)
{
    *f_fsmp = nullptr;
    (void)DmigFsInit();
    ZrError_t err = zrAcqWriteLock(&g_fsm_global_lock, f_lockflags);
    if (err != ZR_OK)
        return err;
    dmigfs_fsm *f = find_locked_list(f_fsid);
    if (f == nullptr && !f_mustexist) {
        f = new_fsm(f_fsid);
        if (f == nullptr) {
            zrRelLock(&g_fsm_global_lock);
            return ZR_ENOMEM;
        }
        f->dmfs_fsm_next = g_fsmq;
        g_fsmq = f;
        g_fsmq_cnt++;
    }
    if (f == nullptr) {
        zrRelLock(&g_fsm_global_lock);
        return ZR_ENOENT;
    }
    // The record's lock is taken under the list lock, which then goes.
    err = zrAcqWriteLock(&f->dmfs_fsm_lock, f_lockflags);
    // The list lock is held until the record lock has been tried, because dmfs_destroy_fsm needs
    // it to unlink and free a record.
    zrRelLock(&g_fsm_global_lock);
    if (err != ZR_OK)
        return err;
    *f_fsmp = f;
    return ZR_OK;
}

void dmfs_fsm_unlock(dmigfs_fsm *f_fsm) { zrRelLock(&f_fsm->dmfs_fsm_lock); }

// Registers the calling process as the manager of a file system, creating the record if needed,
// and returns the stored event list. A later registration replaces the earlier process.
ZrError_t DmigInitFsm(uint64_t f_fsid, uint64_t *f_eventlist)
{
    (void)DmigFsInit();
    g_registered = 1;
    dmigfs_fsm *f = nullptr;
    ZrError_t err = dmfs_find_fsm_and_lock(f_fsid, &f, 0);
    if (err != ZR_OK)
        return err;
    *f_eventlist = f->dmfs_fsm_eventlist;
    f->dmfs_fsm_process = linuxif_get_tgid();
    // Requests an earlier manager process read but never answered are
    // offered again.
    dmfs_requeue_unanswered(f);
    // Requests may already be waiting from before this registration, so a reader is woken for them
    // now.
    if (!EmptyList(&f->dmfs_fsm_pendq))
        ZrBcastSignal(&f->dmfs_fsm_bcast);
    ZRTRACE(dmigfs_log, 0x2, "DmigInitFsm: fsid 0x%llx process %d\n", static_cast<unsigned long long>(f_fsid),
            f->dmfs_fsm_process);
    dmfs_fsm_unlock(f);
    return ZR_OK;
}

// Takes a session out of every file system's disposition table by zeroing its slots. The lock is
// requested with ZR_LOCK_NOINTR.
void dmfs_fsm_clear_disp(uint32_t f_sid)
{
    if (zrAcqWriteLock(&g_fsm_global_lock, ZR_LOCK_NOINTR) != ZR_OK)
        return;
    for (dmigfs_fsm *f = g_fsmq; f != nullptr; f = f->dmfs_fsm_next) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f->dmfs_fsm_disp_lock, &fl);
        for (uint32_t &s : f->dmfs_fsm_disp)
            if (s == f_sid)
                s = 0;
        linuxif_spinunlock_irqrestore(&f->dmfs_fsm_disp_lock, fl);
    }
    zrRelLock(&g_fsm_global_lock);
}

// Lists the file systems in which a session has event dispositions. On success the caller owns
// *f_buf and needs *f_bufsize, the allocated size, to free it; *f_used may be smaller, even 0. If
// f_room is too small, ZR_E2BIG comes with the needed size in *f_bufsize.
ZrError_t dmfs_collect_disp(uint32_t f_sid, uint32_t f_room, uint8_t **f_buf, uint32_t *f_bufsize, uint32_t *f_used)
{
    *f_buf = nullptr;
    *f_bufsize = *f_used = 0;
    (void)DmigFsInit();
    ZrError_t err = zrAcqWriteLock(&g_fsm_global_lock, 0);
    if (err != ZR_OK)
        return err;
    // Sized for every record, though those without a match are skipped. The list lock stays held
    // until the buffer is filled, so the count cannot grow in between.
    uint32_t need = g_fsmq_cnt * DM_DISPINFO_STRIDE;
    if (need == 0 || f_room < need) {
        zrRelLock(&g_fsm_global_lock);
        *f_bufsize = need;
        return need == 0 ? ZR_OK : ZR_E2BIG;
    }
    auto *buf = static_cast<uint8_t *>(zrZoneAlloc(need, ALLOC_NOSLEEP, rawZone));
    if (buf == nullptr) {
        zrRelLock(&g_fsm_global_lock);
        return ZR_ENOMEM;
    }
    linuxif_memset(buf, 0, need);
    uint32_t used = 0;
    for (dmigfs_fsm *f = g_fsmq; f != nullptr; f = f->dmfs_fsm_next) {
        uint64_t set = 0;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f->dmfs_fsm_disp_lock, &fl);
        // Collects the events whose slot names this session as a bit set: slots 2 and 5 give 0x24.
        // The 1ULL makes the shift 64 bits wide.
        for (uint32_t ev = 0; ev < DM_EVENT_MAX; ev++)
            if (f->dmfs_fsm_disp[ev] == f_sid)
                set |= 1ULL << ev;
        linuxif_spinunlock_irqrestore(&f->dmfs_fsm_disp_lock, fl);
        if (set == 0)
            continue;
        // An entry is linked when its successor turns up, by writing the stride into the previous
        // entry. Thus two matches among three file systems use two strides, and only the first is
        // linked here.
        if (used != 0)
            DmPut32(buf, need, used - DM_DISPINFO_STRIDE + DM_DI_LINK, DM_DISPINFO_STRIDE);
        DmDispinfoEncode(buf + used, DM_DISPINFO_STRIDE, true, f->dmfs_fsm_fsid, set);
        used += DM_DISPINFO_STRIDE;
    }
    zrRelLock(&g_fsm_global_lock);
    *f_buf = buf;
    *f_bufsize = need;
    *f_used = used;
    return ZR_OK;
}

void dmfs_destroy_fsm(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_init_lock, &fl);
    int initted = g_initted;
    linuxif_spinunlock_irqrestore(&g_init_lock, fl);
    // Without this test the list lock could be taken before it was ever initialized.
    if (!initted)
        return;
    (void)zrAcqWriteLock(&g_fsm_global_lock, ZR_LOCK_NOINTR);
    while (g_fsmq != nullptr) {
        dmigfs_fsm *f = g_fsmq;
        // The head moves on before the record is freed, since the link is inside the record.
        // g_initted stays set, so the list lock remains usable afterwards.
        g_fsmq = f->dmfs_fsm_next;
        dmfs_msgh_free_queue(&f->dmfs_fsm_pendq);
        dmfs_msgh_free_queue(&f->dmfs_fsm_waitq);
        zrDelRwlock(&f->dmfs_fsm_lock);
        ZrBcastDestroy(&f->dmfs_fsm_bcast);
        ZrBcastDestroy(&f->dmfs_fsm_disp_bcast);
        zrZoneFree(f, sizeof *f, rawZone);
    }
    g_fsmq_cnt = 0;
    g_registered = 0;
    zrRelLock(&g_fsm_global_lock);
}

namespace {

// A request for the local manager process: header + record, queued, and
// the answer copied back into the record.
ZrError_t send_dmig_msg_driver(uint64_t f_fsid, int f_msgclass, int32_t f_func, void *f_buf, uint32_t f_size,
                               int f_kernflag)
{
    {
        // Nobody to read it: refused before anything is built.
        dmigfs_fsm *f = nullptr;
        // Passing 1 keeps a mere request from creating a record for a file system no manager has
        // registered.
        ZrError_t err = dmfs_find_fsm_and_lock(f_fsid, &f, 1);
        if (err != ZR_OK)
            return err;
        bool none = f->dmfs_fsm_process == 0;
        dmfs_fsm_unlock(f);
        if (none)
            return ZR_ENOENT;
    }
    uint32_t len = ZRFSMSG_HDR_SIZE + f_size;
    auto *m = static_cast<uint8_t *>(zrZoneAlloc(len, ALLOC_NOSLEEP, rawZone));
    if (m == nullptr)
        return ZR_ENOMEM;
    // Only the header needs clearing; the copy below fills the rest in full, or the message is not
    // queued.
    linuxif_memset(m, 0, ZRFSMSG_HDR_SIZE);
    ZrError_t err = ZR_OK;
    if (f_kernflag)
        linuxif_memcpy(m + ZRFSMSG_HDR_SIZE, f_buf, f_size);
    else if (linuxif_copy_from_user(m + ZRFSMSG_HDR_SIZE, f_buf, f_size) != 0)
        err = ZR_EFAULT;
    // The message is passed by pointer and, on success, holds the answer in place of the request.
    if (err == ZR_OK)
        err = DmigFsEnqueue(f_fsid, f_msgclass, f_func, m, len);
    if (err == ZR_OK) {
        // The channel is host order, its header included.
        if (m[DMFS_HDR_STATUS] != 0)
            err = static_cast<ZrError_t>(DmGet16(m, len, DMFS_HDR_EXTERR));
        else if (f_kernflag)
            linuxif_memcpy(f_buf, m + ZRFSMSG_HDR_SIZE, f_size);
        else if (linuxif_copy_to_user(f_buf, m + ZRFSMSG_HDR_SIZE, f_size) != 0)
            err = ZR_EFAULT;
    }
    // Reached on success and on every failure after the allocation, so the message is released
    // once.
    zrZoneFree(m, len, rawZone);
    return err;
}

} // namespace

// Entry point of the manager channel. Read, reply and write are the manager's own calls and go to
// the queue functions even if a connection is given. Anything else is a request: it goes over
// f_comm if there is one, otherwise to the local manager process. f_buf is both request and
// answer.
ZrError_t DmigFsFunc(struct _FsmConnection *f_comm, uint64_t f_fsid, int f_msgclass, int32_t f_func, void *f_buf,
                     uint32_t f_bufsize, int f_kernflag)
{
    if (f_bufsize > DMIGFS_MAXBUF)
        return ZR_E2BIG;
    switch (f_func) {
    case DMIGFS_READ:
        return dmfs_read(f_fsid, f_buf, f_bufsize);
    case DMIGFS_REPLY:
        return dmfs_read_reply(f_fsid, f_buf, f_bufsize);
    case DMIGFS_WRITE:
        return dmfs_write(f_fsid, f_buf, f_bufsize);
    default:
        break;
    }
    if (f_comm != nullptr)
        return send_dmig_msg(f_comm, f_msgclass, f_func, f_buf, f_bufsize, f_buf, f_bufsize, f_kernflag);
    return send_dmig_msg_driver(f_fsid, f_msgclass, f_func, f_buf, f_bufsize, f_kernflag);
}
