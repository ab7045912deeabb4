// The request engine: message buffers, the exchange with its time-out and
// retry rules, and the connections with the start and stop of their threads.
#include "client/net/fsmcom.h"

#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "include/mntargs.h"

// Carries one request to the peer and brings its reply back. SendFsmMsg gives the message a
// cookie, links a request record on the connection's fc_replylist, checks that the connection is
// up, hands the record to ZrSockSend and sleeps until MsgReplied is set. FinishSend then unlinks
// the record and settles who owns the buffers. fc_spinlock guards the connection's flags, counters
// and list, r_spinlock guards one record's state, and where both are held fc_spinlock is taken
// first. The threads of a connection announce themselves through bits in fc_flags, and the record
// can be freed only once those bits are gone.
extern ModuleLogInfo_t fsmcom_log;

static_assert(sizeof(FsmRequest_t) <= 256, "a request record is one FsmReqZone element");

namespace {
const char zr_srcfile[] = "client/net/fsmcom";

// Descriptor and message share one allocation: the message bytes start right behind the
// descriptor, so each buffer size includes this amount.
constexpr uint32_t kDesc = sizeof(FsmMsgBuf_t);
constexpr int kIntMax = 0x7fffffff;

// Must give the same size that build allocated, because the zone free is told the size. mb_msglen
// therefore has to stay as build set it for the life of the buffer.
uint32_t buf_size(const FsmMsgBuf_t *f_b) { return kDesc + f_b->mb_msglen; }

// The broadcast wait takes a signed int. A period of 3000000000 us would turn negative in a plain
// cast; here it becomes 2147483647.
int wait_us(uint32_t f_usecs) { return f_usecs > static_cast<uint32_t>(kIntMax) ? kIntMax : static_cast<int>(f_usecs); }

// Common to all the buffer constructors. The output pointer is null on every error, so a caller
// can hand it to cleanup_msgbufs whatever the result was.
ZrError_t build(FsmMsgBuf_t **f_bufpp, uint32_t f_hdrlen, uint32_t f_datalen, int f_zonetype, uint8_t f_msgclass,
                uint8_t f_type, uint16_t f_op)
{
    *f_bufpp = nullptr;
    // Added in 64 bits because the two lengths could wrap in 32: 0xffffffff + 2 would come out as
    // 1 and pass for a tiny message.
    uint64_t msglen = uint64_t{f_hdrlen} + f_datalen;
    if (msglen < ZRFSMSG_HDR_SIZE || msglen > ZRFSMSG_MAX_LEN)
        return ZR_EINVAL;
    uint32_t total = kDesc + static_cast<uint32_t>(msglen);
    // An element zone holds only buffers up to its own size, so an oversized request fails here
    // instead of overrunning an element. noZone has no such limit to check.
    if (f_zonetype != noZone && zrZoneCheckSize(total, f_zonetype) != ZR_OK)
        return ZR_E2BIG;
    FsmMsgBuf_t *b = static_cast<FsmMsgBuf_t *>(zrZoneAlloc(total, ALLOC_NORM, f_zonetype));
    if (b == nullptr)
        return ZR_ENOMEM;
    // Clears the body as well as the descriptor, so bytes the caller leaves unset go out as zeros
    // and not as old memory contents.
    linuxif_memset(b, 0, total);
    b->mb_msglen = static_cast<uint32_t>(msglen);
    b->mb_zone = static_cast<zrZoneTypes_t>(f_zonetype);
    b->mb_uio = nullptr;
    b->mb_msgaddr = reinterpret_cast<uint8_t *>(b + 1);
    // Class 0xff leaves the header all zero; any other class gets length, class, type and
    // operation encoded now. The cookie follows later, in SendFsmMsg.
    if (f_msgclass != 0xff) {
        zrfsmsg_t h = {};
        h.length = static_cast<uint32_t>(msglen);
        h.msgclass = f_msgclass;
        h.type = f_type;
        h.subtype = f_op;
        (void)zrfsmsg_encode(&h, b->mb_msgaddr, b->mb_msglen);
    }
    *f_bufpp = b;
    return ZR_OK;
}

// The cookie of a request as its header carries it.
void put_cookie(FsmMsgBuf_t *f_b, uint64_t f_cookie)
{
    // Decoding, changing one field and encoding again keeps all the other header fields as the
    // constructor or caller set them.
    zrfsmsg_t h;
    (void)zrfsmsg_decode(f_b->mb_msgaddr, f_b->mb_msglen, &h);
    h.msg_cookie = zrfsmsg_native_cookie(f_cookie);
    (void)zrfsmsg_encode(&h, f_b->mb_msgaddr, f_b->mb_msglen);
}

uint64_t get_cookie(const FsmMsgBuf_t *f_b)
{
    // Applies the same conversion as put_cookie, so the round trip gives back the original number
    // only as long as that conversion is its own inverse.
    zrfsmsg_t h;
    (void)zrfsmsg_decode(f_b->mb_msgaddr, f_b->mb_msglen, &h);
    return zrfsmsg_native_cookie(h.msg_cookie);
}

// The caller holds fc_spinlock. The address is returned by value so that it can be printed after
// the lock is dropped, even if the connection's address changes meanwhile.
PeerText peer_text_locked(const FsmConnection_t *f_fc)
{
    PeerText p;
    linuxif_memcpy(p.t, f_fc->fc_ipaddr, sizeof p.t);
    return p;
}

// The connection's "not currently accessible" line, at most once an hour.
void log_inaccessible(FsmConnection_t *f_fc, bool f_soft_line)
{
    uint32_t now = ZrGetCurSecs(nullptr);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    // With the last line at second 1000, second 4600 is not yet due and 4601 is. The test and the
    // new stamp share one hold of the lock, so of several threads timing out together only one
    // logs.
    bool due = now - f_fc->fc_last_log_msg > 3600;
    if (due)
        f_fc->fc_last_log_msg = now;
    PeerText host = peer_text_locked(f_fc);
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    // The stamp has already been taken here, so a line suppressed by FI_PMFLAG2 still uses up its
    // hour.
    if (!due || (FsListFlags() & FI_PMFLAG2))
        return;
    if (f_soft_line)
        sLog(5,
             "fs '%s': FSS on host %s not currently accessible (possibly stopped administratively).  File system "
             "mounted soft so timeout errors may be returned to applications.",
             f_fc->fc_fsname, host.t);
    else
        sLog(5,
             "fs '%s': FSS on host %s not currently accessible (possibly stopped administratively). Thread 0x%p "
             "pid %d, still trying.",
             f_fc->fc_fsname, host.t, static_cast<void *>(ZrGetThreadId()), zrGetPid());
}

// A reply on a connection with few requests out is often back in less time
// than a sleep and a wake-up take (tens of microseconds each way): the
// requester watches for it a little while first. With more requests out
// than half the processors it goes to sleep at once, leaving the
// processors to the threads that answer.
constexpr int kWatchSpells = 10;
constexpr int kSpellSpins = 256;    // about 6 us of pause instructions

// Half the processors, but at least 1: 8 processors give 4, and 1 to 3 processors give 1. Zero
// marks the value as not yet computed, which is why the result must never be 0.
uint32_t watch_limit()
{
    static uint32_t limit = 0;      // computed once; racing first callers agree
    // Relaxed order is enough: no other data is published through this variable, and each racing
    // caller stores the same number.
    uint32_t l = __atomic_load_n(&limit, __ATOMIC_RELAXED);
    if (l == 0) {
        int cpus = linuxif_smp_num_cpus();
        l = cpus > 1 ? static_cast<uint32_t>(cpus / 2) : 1;
        __atomic_store_n(&limit, l, __ATOMIC_RELAXED);
    }
    return l;
}

// Only shortens the wait and reports nothing. Whether the reply came or the 10 spells of 256
// pauses ran out, AwaitReply looks at the state again under r_spinlock.
void watch_for_reply(const FsmRequest_t *f_req)
{
    for (int spell = 0; spell < kWatchSpells; spell++) {
        for (int i = 0; i < kSpellSpins; i++) {
            linuxif_cpu_relax();
            if (FsmReqState(f_req) & MsgReplied)
                return;
        }
        // Between spells other runnable threads get a chance at the processor, so the watch does
        // not hold it for its whole length.
        linuxif_cond_resched();
    }
}

// Daemon queue entries carry untyped pointers. The order here must match the arguments
// StartConThread queues: function, connection, start signal.
void conthread_tramp(void *f_fun, void *f_con, void *f_sema)
{
    FsmConThread_t fun = reinterpret_cast<FsmConThread_t>(f_fun);
    fun(static_cast<FsmConnection_t *>(f_con), static_cast<bcastlock_t *>(f_sema));
}

void free_con_tramp(void *f_con) { FreeFsmCon(static_cast<FsmConnection_t *>(f_con)); }

void free_sock_record(ZrSock_t *f_sock)
{
    ZrBcastDestroy(&f_sock->s_disconsync);
    ZrBcastDestroy(&f_sock->s_closesync);
    zrZoneFree(f_sock, sizeof(ZrSock_t), noZone);
}

// Undoes just the wait queue, broadcast and spinlock set-up of AllocFsmCon. The two rwlocks are
// left out because the failure path there runs before they are initialised.
void destroy_con_waits(FsmConnection_t *f_fc)
{
    linuxif_destroy_waitqueue_head(&f_fc->fc_socksync);
    ZrBcastDestroy(&f_fc->fc_recondmon);
    ZrBcastDestroy(&f_fc->fc_reconwait);
    ZrBcastDestroy(&f_fc->fc_reconsync);
    ZrBcastDestroy(&f_fc->fc_reconstart);
    ZrBcastDestroy(&f_fc->fc_sockinstart);
    linuxif_spinlock_destroy(&f_fc->fc_spinlock);
}

} // namespace

// Takes fc_spinlock itself, so a caller already holding it would deadlock and must use
// peer_text_locked.
PeerText peer_text(FsmConnection_t *f_fc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    PeerText p = peer_text_locked(f_fc);
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    return p;
}

// ---------------------------------------------------------------------------
// Buffers.

ZrError_t InitFsmRequest(FsmMsgBuf_t **f_bufpp, uint32_t f_hdrlen, uint32_t f_datalen, int f_zonetype, uint8_t f_type,
                         uint16_t f_op)
{
    return build(f_bufpp, f_hdrlen, f_datalen, f_zonetype, MSGCLASS_FSM, f_type, f_op);
}

ZrError_t InitGenericRequest(FsmMsgBuf_t **f_bufpp, uint32_t f_hdrlen, uint32_t f_datalen, int f_zonetype,
                             uint8_t f_type, uint16_t f_op, uint8_t f_msgclass)
{
    return build(f_bufpp, f_hdrlen, f_datalen, f_zonetype, f_msgclass, f_type, f_op);
}

// Differs from InitGenericRequest only in where f_msgclass stands. Both it and f_type are uint8_t,
// so the compiler does not notice arguments passed in the other function's order.
ZrError_t InitDmigRequest(FsmMsgBuf_t **f_bufpp, uint32_t f_hdrlen, uint32_t f_datalen, int f_zonetype,
                          uint8_t f_msgclass, uint8_t f_type, uint16_t f_op)
{
    return build(f_bufpp, f_hdrlen, f_datalen, f_zonetype, f_msgclass, f_type, f_op);
}

// f_datalen counts the body alone; the header's room is added here. A length of 0 is valid and
// gives a buffer for a reply that is only a header.
ZrError_t InitFsmReply(FsmMsgBuf_t **f_bufpp, uint32_t f_datalen, int f_zonetype)
{
    // 0xff: no header; the input thread copies the peer's in.
    return build(f_bufpp, ZRFSMSG_HDR_SIZE, f_datalen, f_zonetype, 0xff, 0, 0);
}

// Frees the attached uio first, since the pointer to it lives in the descriptor. The buffer must
// not be null.
void FreeFsmMessage(FsmMsgBuf_t *f_buf)
{
    const FsmMsgBuf_t *f_msg = f_buf;
    ZR_KASSERT(f_msg);
    if (f_buf->mb_uio != nullptr)
        zr_uio_free(f_buf->mb_uio);
    zrZoneFree(f_buf, buf_size(f_buf), f_buf->mb_zone);
}

// Expects the flags as SendFsmMsg left them. A busy bit still set means that another thread owns
// that buffer and will free it, so freeing it here would free it twice. Null buffers are skipped.
void cleanup_msgbufs(FsmMsgBuf_t *f_reqbuf, FsmMsgBuf_t *f_replybuf, uint32_t f_msgflags)
{
    if (f_reqbuf != nullptr && !(f_msgflags & MSG_REQBUSY))
        FreeFsmMessage(f_reqbuf);
    if (f_replybuf != nullptr && !(f_msgflags & MSG_REPLYBUSY))
        FreeFsmMessage(f_replybuf);
}

void get_msgbuf_hdr(const FsmMsgBuf_t *f_buf, zrfsmsg_t *f_hdr)
{
    // A bad magic still fills the fields; the input thread checked it.
    (void)zrfsmsg_decode(f_buf->mb_msgaddr, f_buf->mb_msglen, f_hdr);
}

// This is the length the header claims, which can be larger than the buffer when a reply was cut;
// get_msgbuf_body takes the smaller of the two.
uint32_t get_msgbuf_len(const FsmMsgBuf_t *f_buf)
{
    zrfsmsg_t h;
    get_msgbuf_hdr(f_buf, &h);
    return h.length;
}

// Only the extended status carries a usable error code, in its own field. Any other nonzero status
// is folded into ZR_EGENERIC and its value is lost to the caller.
ZrError_t get_msgbuf_error(const FsmMsgBuf_t *f_buf)
{
    zrfsmsg_t h;
    get_msgbuf_hdr(f_buf, &h);
    if (h.status == 0)
        return ZR_OK;
    if (h.status == ZRFSMSG_STATUS_EXTENDED)
        return ZrErr(h.extended_error);
    return ZR_EGENERIC;
}

// Gives a pointer into the buffer, so the body is valid only until the buffer is freed. If the
// header claims 100 body bytes and the buffer has room for 40, the result is 40, and a f_minlen of
// 41 fails. On failure the body is null and its length 0.
ZrError_t get_msgbuf_body(const FsmMsgBuf_t *f_buf, uint32_t f_minlen, const uint8_t **f_body, uint32_t *f_bodylen)
{
    *f_body = nullptr;
    *f_bodylen = 0;
    uint32_t len = get_msgbuf_len(f_buf);
    // Has to come before the subtraction below: a claimed length shorter than the header would
    // wrap to a huge body size.
    if (len < ZRFSMSG_HDR_SIZE)
        return ZR_EGENERIC;
    // A reply cut to the buffer (MSG_TRUNCOK) has only the buffer's bytes.
    uint32_t have = (len < f_buf->mb_msglen ? len : f_buf->mb_msglen) - ZRFSMSG_HDR_SIZE;
    if (have < f_minlen)
        return ZR_EGENERIC;
    *f_body = f_buf->mb_msgaddr + ZRFSMSG_HDR_SIZE;
    *f_bodylen = have;
    return ZR_OK;
}

uint32_t get_maxmsgsize_default(void) { return FSM_MAXMSGSIZE_DEFAULT; }

// Never returns ZR_OK: a completed sleep gives ZR_EAGAIN, so a retry loop can use the result
// directly as its reason to go round again.
ZrError_t FsmBusyWait(uint32_t f_usecs) { return ZrWait(f_usecs) == ZR_EINTR ? ZR_EINTR : ZR_EAGAIN; }

// ---------------------------------------------------------------------------
// Request records.

int SetupFsmReq(FsmRequest_t *f_req, FsmMsgBuf_t *f_reqbuf, FsmMsgBuf_t *f_replybuf, FsmConnection_t *f_fsmcon)
{
    // Must come first, since it would wipe the wait queue, lock and list node that are set up
    // after it.
    linuxif_memset(f_req, 0, sizeof *f_req);
    linuxif_init_waitqueue_head(&f_req->r_replyready);
    linuxif_spinlock_init(&f_req->r_spinlock);
    // The node points back to its record; WakeupFsmReq gets from the list to the request through
    // this pointer.
    InitNode(&f_req->r_link, f_req);
    ZrBcastInit(&f_req->r_mddone_cond);
    f_req->r_request = f_reqbuf;
    f_req->r_reply = f_replybuf;
    f_req->r_fsmcon = f_fsmcon;
    f_req->r_error = ZR_OK;
    f_req->r_senderror = ZR_OK;
    f_req->r_state = MsgReplyNeeded;
    return 0;
}

// The record must already be off fc_replylist, which FinishSend sees to. The message buffers are
// not freed with it; they belong to whoever the busy flags name.
void FreeFsmReq(FsmRequest_t *f_req)
{
    ZrBcastDestroy(&f_req->r_mddone_cond);
    linuxif_destroy_waitqueue_head(&f_req->r_replyready);
    linuxif_spinlock_destroy(&f_req->r_spinlock);
    f_req->r_cookie = 0;
    zrZoneFree(f_req, sizeof(FsmRequest_t), FsmReqZone);
}

// The caller holds fc_spinlock, which keeps the list still during the walk. Requests that
// AwaitReply has not yet marked MsgWaiting are passed over.
void WakeupFsmReq(FsmConnection_t *f_fsmcon, ZrError_t f_error)
{
    for (Link_t *l = f_fsmcon->fc_replylist.h_first; l != nullptr; l = l->n_next) {
        FsmRequest_t *req = static_cast<FsmRequest_t *>(l->n_data);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&req->r_spinlock, &fl);
        // A request that already has its answer keeps it: a later wake-up
        // would turn a reply that arrived into a failure or a resend.
        if ((req->r_state & (MsgWaiting | MsgReplied)) == MsgWaiting) {
            // MsgReplied here means that the wait is over, not that a reply arrived. The error is
            // stored before the bit under the same lock, so the woken thread reads r_error before
            // it looks at the reply buffer.
            req->r_error = f_error;
            FsmReqSet(req, MsgReplied);
            linuxif_wake_up(&req->r_replyready);
        }
        linuxif_spinunlock_irqrestore(&req->r_spinlock, fl);
    }
}

// Waits for one time-out period at most and leaves counting and retrying to AwaitReply. With a
// period of 0 no time-out is ever marked here, and only a reply or a signal ends the wait.
ZrError_t ZrWaitReply(FsmConnection_t *f_fsmcon, FsmRequest_t *f_req)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    uint64_t period = f_fsmcon->fc_timeoutus;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);

    linuxif_spinlock_irqsave(&f_req->r_spinlock, &fl);
    if (f_req->r_state & MsgReplied) {
        linuxif_spinunlock_irqrestore(&f_req->r_spinlock, fl);
        return ZR_OK;
    }
    linuxif_wait_entry_t entry;
    // Queued while r_spinlock is held and MsgReplied is known to be clear. WakeupFsmReq needs the
    // same lock to set the bit, so its wake-up cannot fall before this thread is on the queue.
    linuxif_add_wait_queue(&f_req->r_replyready, &entry);
    linuxif_sigset_t saved;
    zrfs_suspend_signals_intr(&saved);
    bool signalled = false;
    uint64_t wait = period;
    for (;;) {
        // Set before the lock is dropped: a wake-up between the unlock and the sleep then makes
        // the task runnable again and the sleep returns at once, instead of the wake-up being
        // lost.
        linuxif_set_current_state(LINUXIF_TASK_INTERRUPTIBLE);
        linuxif_spinunlock_irqrestore(&f_req->r_spinlock, fl);
        uint64_t left = linuxif_schedule_timeout(wait);
        linuxif_spinlock_irqsave(&f_req->r_spinlock, &fl);
        if (left == 0 && period != 0)
            FsmReqSet(f_req, MsgTimeout);
        // A wake-up without the reply sleeps only for what is left of the
        // period: starting it again would let repeated wake-ups hold the
        // request past its time-out for good.
        if (period != 0)
            wait = left;
        // Tested on each wake-up, because a pending signal would otherwise make the interruptible
        // sleep return at once and the loop spin.
        if (linuxif_signal_pending()) {
            signalled = true;
            break;
        }
        if (f_req->r_state & (MsgReplied | MsgTimeout))
            break;
    }
    zrfs_resume_signals_intr(&saved);
    linuxif_set_current_state(LINUXIF_TASK_RUNNING);
    linuxif_remove_wait_queue(&f_req->r_replyready, &entry);
    // The order of the tests decides races: a reply that came together with a signal or the end of
    // the period still counts as a reply, and a time-out wins over a signal.
    ZrError_t r = (f_req->r_state & MsgReplied) ? ZR_OK : (f_req->r_state & MsgTimeout) ? ZR_ETIME : ZR_EINTR;
    (void)signalled;
    linuxif_spinunlock_irqrestore(&f_req->r_spinlock, fl);
    return r;
}

// Entered and left with fc_spinlock held, but the lock is dropped while waiting and logging, so
// the caller must not rely on flags it read before. f_needrecon is set once the call has to wait
// and is never cleared here, which lets one variable collect the result of several calls.
ZrError_t CheckConnectionState(FsmConnection_t *f_fsmcon, uint64_t f_fcflags, uint32_t f_msgflags, int f_log_msg,
                               int *f_needrecon, linuxif_irqflags_t *f_irq)
{
    if (f_fsmcon->fc_flags & f_fcflags)
        return ZR_OK;
    // Requests that must not be retried, and heartbeats, never sleep here; each gets its own error
    // so the caller can tell the two apart.
    if (f_msgflags & MSG_NORETRY)
        return ZR_ETIME;
    if (f_msgflags & MSG_HEARTBEAT)
        return ZR_ENETUNREACH;
    *f_needrecon = 1;
    uint32_t cnt = 0;
    // fc_reconwait is also released while a reconnect goes on (so that its
    // own requests see a race): only a whole period without the connection
    // counts against a soft mount's retries (a period of 0 has no end).
    uint64_t period_end = linuxif_monotonic_us() + f_fsmcon->fc_timeoutus;
    for (;;) {
        if (FsListFlags() & FI_UNMOUNTALL)
            return ZR_EACCES;
        if (!(f_msgflags & MSG_RECON) && (f_fsmcon->fc_flags & FC_ZRFS_SHUTDOWN))
            return ZR_ENOTCONN;
        uint32_t period = f_fsmcon->fc_timeoutus;
        uint64_t now = linuxif_monotonic_us();
        // An overdue deadline gives 1 us and not 0, because 0 stands for a wait without end. With
        // a period of 2000000 us and a release after 500000, the next wait lasts 1500000.
        uint64_t left = period == 0 ? 0 : period_end > now ? period_end - now : 1;
        ZrError_t w = ZrBcastWait(&f_fsmcon->fc_reconwait, wait_us(static_cast<uint32_t>(left)), &f_fsmcon->fc_spinlock,
                                  *f_irq, 1);
        linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, f_irq);
        if (w != ZR_OK && w != ZR_ETIME)
            return w;
        // Failure and shutdown are tested ahead of the wanted flags, so they win even if the
        // wake-up finds those flags set.
        if (f_fsmcon->fc_flags & (FC_FSM_RECONFAILED | FC_ZRFS_SHUTDOWN))
            return ZR_ENOTCONN;
        if ((f_msgflags & MSG_RECON) && (f_fsmcon->fc_flags & FC_RECON_RACE))
            return ZR_ECONNABORTED;
        if (f_fsmcon->fc_flags & f_fcflags)
            return ZR_OK;
        now = linuxif_monotonic_us();
        // A release before the deadline goes back to waiting without being counted; only a
        // time-out or a passed deadline moves on to the retry count.
        if (period == 0 || (w != ZR_ETIME && now < period_end))
            continue;
        period_end = now + f_fsmcon->fc_timeoutus;
        // Logs at counts 0, 100, 200 and so on, so with a 10 second period a waiting thread writes
        // about one line in 1000 seconds.
        if (f_log_msg && cnt % 100 == 0 && !(f_fsmcon->fc_flags & (FC_PMCON | FC_PXPMCON))) {
            PeerText host = peer_text_locked(f_fsmcon);
            // The log call runs without the spinlock, hence the copy of the address made just
            // before. fc_flags is read afresh once the lock is back.
            linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, *f_irq);
            sLog(7, "FSS on host %s not responding for thread 0x%p pid %d, still trying.", host.t,
                 static_cast<void *>(ZrGetThreadId()), zrGetPid());
            linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, f_irq);
        }
        cnt++;
        // With fc_retrans at 3, a soft connection gives up after the fourth full period, when cnt
        // reaches 4. A hard one never leaves through this test.
        if (!(f_fsmcon->fc_flags & FC_HARD) && cnt > f_fsmcon->fc_retrans)
            return ZR_ETIME;
    }
}

// Every path of SendFsmMsg that has set up a record ends here, sent or not. On return the record
// may be freed, and the busy bits left in the flags say which buffers the caller must not touch.
void FinishSend(FsmRequest_t *f_req, FsmConnection_t *f_fsmcon, uint32_t *f_msgflagsp, ZrError_t *f_errorp)
{
    linuxif_irqflags_t fl, rfl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    if (!(*f_msgflagsp & MSG_NOREPLY)) {
        ZR_KASSERT(MemberNodeHdr(&f_fsmcon->fc_replylist, &f_req->r_link));
        RemoveNode(&f_fsmcon->fc_replylist, &f_req->r_link);
        f_fsmcon->fc_replycnt--;
    }
    // Taken before fc_spinlock is dropped, so a thread that reached the record through the list
    // and is changing its state finishes first. Once unlinked, the record cannot be found through
    // the list again.
    linuxif_spinlock_irqsave(&f_req->r_spinlock, &rfl);
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    // An error noted by the sending side replaces only success; a reason the caller already has is
    // kept.
    if (*f_errorp == ZR_OK && f_req->r_senderror != ZR_OK)
        *f_errorp = f_req->r_senderror;
    // MSG_REPLYBUSY survives only in the receiving case. A completed reply, a send that never
    // began and a request given up before any reply bytes came all return both buffers to the
    // caller.
    uint32_t st = f_req->r_state;
    bool free_it = true;
    if ((st & MsgReplied) && !(st & MsgReceiving)) {
        *f_msgflagsp &= ~(MSG_REQBUSY | MSG_REPLYBUSY);
    } else if (!(st & MsgSendBegun)) {
        *f_msgflagsp &= ~(MSG_REQBUSY | MSG_REPLYBUSY);
    } else if (st & MsgReceiving) {
        // The input thread is filling the reply: it frees the reply buffer
        // and the record when done; the request buffer is the caller's.
        FsmReqSet(f_req, MsgGone);
        f_req->r_request = nullptr;
        *f_msgflagsp &= ~MSG_REQBUSY;
        free_it = false;
    } else {
        *f_msgflagsp &= ~(MSG_REQBUSY | MSG_REPLYBUSY);
    }
    linuxif_spinunlock_irqrestore(&f_req->r_spinlock, rfl);
    // Decided through a local variable because the record itself may be gone: with MsgGone set,
    // the input thread is free to release it as soon as r_spinlock is dropped.
    if (free_it)
        FreeFsmReq(f_req);
}

namespace {
// Waits for the reply to a sent request: the reply's error, or why the
// wait ended (ZR_ENOTCONN, ZR_EINTR, ZR_ECONNABORTED, a time-out, or
// ZR_ECONNREFUSED for a connect the peer never answered). A period without
// the reply is counted against the peer (*f_counted set) unless it is heard
// from otherwise; hard connections wait on.
ZrError_t AwaitReply(FsmConnection_t *f_fsmcon, FsmRequest_t *f_req, uint32_t f_mflags, bool f_ispmcon,
                     bool f_log_msg, bool *f_counted)
{
    linuxif_irqflags_t rfl, fl;
    linuxif_spinlock_irqsave(&f_req->r_spinlock, &rfl);
    // If the reply came during the send or the watch, the loop is skipped with r_spinlock still
    // held. The loop's break also leaves with the lock held, so the code after it has one state to
    // deal with.
    if (!(f_req->r_state & MsgReplied)) {
        FsmReqSet(f_req, MsgWaiting);
        linuxif_spinunlock_irqrestore(&f_req->r_spinlock, rfl);
        uint32_t cnt = 0;
        for (;;) {
            // Read again in each round, so a shutdown that begins during the wait is noticed after
            // one period at the latest. Reconnect requests are let through.
            uint64_t cf = FsmConFlags(f_fsmcon);
            if (!(f_mflags & MSG_RECON) && (cf & FC_ZRFS_SHUTDOWN))
                return ZR_ENOTCONN;
            ZrError_t w = ZrWaitReply(f_fsmcon, f_req);
            if (w != ZR_OK && w != ZR_ETIME)
                return ZR_EINTR;
            if ((f_mflags & MSG_RECON) && (FsmConFlags(f_fsmcon) & FC_RECON_RACE))
                return ZR_ECONNABORTED;
            linuxif_spinlock_irqsave(&f_req->r_spinlock, &rfl);
            if (f_req->r_state & MsgReplied)
                break;
            ZR_KASSERT(f_req->r_state & MsgTimeout);
            // Cleared so that the next period starts afresh; left set, it would make the next
            // ZrWaitReply end at its first wake-up.
            FsmReqClear(f_req, MsgTimeout);
            linuxif_spinunlock_irqrestore(&f_req->r_spinlock, rfl);

            // One wait period ran out without the reply.
            const ZrError_t out = (f_mflags & MSG_HEARTBEAT) ? ZR_EHOSTUNREACH : ZR_ETIME;
            if (f_mflags & MSG_NORETRY)
                return out;
            // On these connections the time the peer was last heard from is not consulted, and
            // each silent period counts.
            if (f_ispmcon) {
                cnt++;
                *f_counted = true;
            } else {
                linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
                // Whole seconds, rounded down. With a 30 second period and a peer last heard at
                // second 100, second 129 does not count against it and second 130 does.
                uint32_t period_s = f_fsmcon->fc_timeoutus / 1000000;
                uint32_t heard = f_fsmcon->fc_lastfsshb;
                linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
                uint32_t now = ZrGetCurSecs(nullptr);
                // A peer that keeps talking is alive: its silence on
                // this request is not counted against it.
                if (!(heard + period_s > now)) {
                    if (f_log_msg && cnt % 100 == 0) {
                        sLog(7, "FSS on host %s not responding for thread 0x%p pid %d, still trying.",
                             peer_text(f_fsmcon).t, static_cast<void *>(ZrGetThreadId()), zrGetPid());
                        log_inaccessible(f_fsmcon, false);
                    }
                    cnt++;
                    *f_counted = true;
                }
            }
            // Ends a connect at its fifth counted period. It stands before the hard test, so a
            // hard connection gives up here too.
            if ((f_mflags & MSG_CONNECT) && cnt > 4)
                return ZR_ECONNREFUSED;
            linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
            bool hard = (f_fsmcon->fc_flags & FC_HARD) != 0;
            uint32_t retrans = f_fsmcon->fc_retrans;
            linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
            // A heartbeat falls through even on a hard connection, since its purpose is to find
            // out that the peer is silent.
            if (hard && !(f_mflags & MSG_HEARTBEAT))
                continue;
            // With fc_retrans at 3 the wait goes on through three counted periods and ends at the
            // fourth.
            if (cnt <= retrans)
                continue;
            return out;
        }
    }
    // The reply arrived, or a wake-up ended the wait (r_spinlock held).
    ZrError_t error = f_req->r_error;
    // Only without an error is there a reply to look at; WakeupFsmReq ends waits with an error and
    // leaves the reply buffer unfilled. The cookie in the reply must be the one this request was
    // sent with.
    if (error == ZR_OK) {
        FsmMsgBuf_t *bufhdr = f_req->r_reply;
        ZR_KASSERT(bufhdr != NULL);
        ZR_KASSERT(f_req->r_cookie == get_cookie(bufhdr));
    }
    linuxif_spinunlock_irqrestore(&f_req->r_spinlock, rfl);
    return error;
}
} // namespace

// The flags go in as options and come back with the busy bits that cleanup_msgbufs needs.
// ZR_EAGAIN asks the caller to send again. On success the reply buffer is the caller's.
ZrError_t SendFsmMsg(FsmConnection_t *f_fsmcon, FsmMsgBuf_t *f_reqbuf, FsmMsgBuf_t *f_replybuf, uint32_t *f_msgflagsp)
{
    uint32_t mflags = *f_msgflagsp;
    zrfsmsg_t rh;
    get_msgbuf_hdr(f_reqbuf, &rh);
    const bool log_msg = rh.msgclass != MSGCLASS_DMIG;

    FsmRequest_t *req = static_cast<FsmRequest_t *>(zrZoneAlloc(sizeof(FsmRequest_t), ALLOC_NORM, FsmReqZone));
    // The only return that bypasses the clean-up at the end: nothing is linked yet and no busy bit
    // is set.
    if (req == nullptr)
        return ZR_ENOMEM;
    (void)SetupFsmReq(req, f_reqbuf, f_replybuf, f_fsmcon);

    ZrError_t error = ZR_OK;
    bool counted = false;
    int needrecon = 0;
    bool ispmcon;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    ispmcon = (f_fsmcon->fc_flags & (FC_PMCON | FC_PXPMCON)) != 0;
    // A message sent with MSG_KEEPCOOKIE goes out under the number already in its header.
    // Otherwise the counter is read and advanced under fc_spinlock, so two threads never draw the
    // same value.
    if (mflags & MSG_KEEPCOOKIE) {
        req->r_cookie = get_cookie(f_reqbuf);
    } else {
        req->r_cookie = f_fsmcon->fc_cookiecounter++;
        put_cookie(f_reqbuf, req->r_cookie);
    }
    bool watch = false;
    if (!(mflags & MSG_NOREPLY)) {
        // Linked before anything is sent, so the request can be found on the list however soon its
        // reply or a connection failure comes.
        AppendNode(&f_fsmcon->fc_replylist, &req->r_link);
        // Compared before this request is added to the count: with a limit of 4, a request joining
        // 4 others still watches, and one joining 5 goes straight to sleep.
        watch = f_fsmcon->fc_replycnt <= watch_limit();
        if (++f_fsmcon->fc_replycnt > f_fsmcon->fc_maxreplycnt) {
            f_fsmcon->fc_maxreplycnt = f_fsmcon->fc_replycnt;
            ZRTRACE(fsmcom_log, 0x2, "SendFsmMsg: %u requests outstanding\n", f_fsmcon->fc_maxreplycnt);
        }
    }
    if (mflags & MSG_TRUNCOK)
        FsmReqSet(req, MsgTruncOK);

    // Only requests that cannot wait for a later reconnect, or are part of one, fail at once here.
    // Others go on to the state check below, which may wait.
    if ((f_fsmcon->fc_flags & FC_FSM_RECONFAILED) && (mflags & (MSG_RECON | MSG_NORETRY | MSG_HEARTBEAT))) {
        error = ZR_ENOTCONN;
    } else if (!(mflags & MSG_RECON) && (f_fsmcon->fc_flags & FC_ZRFS_SHUTDOWN)) {
        error = ZR_ENOTCONN;
    } else if ((mflags & MSG_RECON) && (f_fsmcon->fc_flags & FC_RECON_RACE)) {
        error = ZR_ECONNABORTED;
    } else {
        // The socket must be alive for any request, the connection established only for ordinary
        // ones. Reconnect requests skip the second check, or they would wait for a state their own
        // exchange has to bring about.
        error = CheckConnectionState(f_fsmcon, FC_SOCK_ALIVE, mflags, log_msg, &needrecon, &fl);
        if (error == ZR_OK && !(mflags & MSG_RECON))
            error = CheckConnectionState(f_fsmcon, FC_CONNECTED, mflags, log_msg, &needrecon, &fl);
        // A request that had to wait is not sent in this call although the connection is now up;
        // the caller gets ZR_EAGAIN and starts over.
        if (error == ZR_OK && needrecon)
            error = ZR_EAGAIN;
        if (error == ZR_OK) {
            ZR_KASSERT((f_fsmcon->fc_flags & FC_FSM_RECONFAILED) == 0);
        }
    }
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    if (error != ZR_OK)
        goto finish;

    *f_msgflagsp |= MSG_REQBUSY | MSG_REPLYBUSY;
    // The busy bits are set before this call because other threads may use both buffers from here
    // on. FinishSend clears them again.
    error = ZrSockSend(req);
    if (error != ZR_OK) {
        // Ordinary requests turn a send error into a retry after a pause of 1 ms, which keeps a
        // caller's retry loop from spinning on a broken socket. The other kinds get the real
        // error.
        if (!(mflags & (MSG_RECON | MSG_NORETRY | MSG_HEARTBEAT))) {
            ZRTRACE(fsmcom_log, 0x1, "SendFsmMsg: send error %d converted to a retry\n", static_cast<int>(error));
            (void)ZrWait(1000);
            error = ZR_EAGAIN;
        }
        goto finish;
    }
    if (!(mflags & MSG_WAITREPLY))
        goto finish;
    if (watch)
        watch_for_reply(req);

    error = AwaitReply(f_fsmcon, req, mflags, ispmcon, log_msg, &counted);

finish:
    // From here on req must not be used: it is either freed or left to the input thread.
    FinishSend(req, f_fsmcon, f_msgflagsp, &error);
    if (!ispmcon && log_msg) {
        if (error == ZR_ETIME && !(mflags & MSG_NORETRY)) {
            linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
            f_fsmcon->fc_msg_timeouts++;
            bool soft = !(f_fsmcon->fc_flags & FC_HARD);
            linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
            if (soft)
                log_inaccessible(f_fsmcon, true);
        } else if (error == ZR_EAGAIN && counted) {
            // Written only when a silent period was counted earlier in this call, so that retries
            // for other reasons do not log a recovery.
            sLog(7, "FSS on host %s ok for thread 0x%p.", peer_text(f_fsmcon).t, static_cast<void *>(ZrGetThreadId()));
        }
    } else if (!ispmcon && error == ZR_ETIME && !(mflags & MSG_NORETRY)) {
        // Requests of the DMIG class count their time-outs like others but write no log line.
        linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
        f_fsmcon->fc_msg_timeouts++;
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    }
    ZR_KASSERT(((*f_msgflagsp & MSG_REPLYBUSY) == 0) || error);
    return error;
}

// ---------------------------------------------------------------------------
// Connections.

ZrError_t AllocFsmCon(const mntargs_t *f_mntargs, FsmConnection_t **f_fsmconp)
{
    *f_fsmconp = nullptr;
    FsmConnection_t *fc = static_cast<FsmConnection_t *>(zrZoneAlloc(sizeof(FsmConnection_t), ALLOC_NORM, noZone));
    if (fc == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(fc, 0, sizeof *fc);
    fc->fc_maxmsgsize = FSM_MAXMSGSIZE_DEFAULT;
    fc->fc_drainbuf = zrZoneAlloc(fc->fc_maxmsgsize, ALLOC_NORM, noZone);
    ZrSock_t *sock = static_cast<ZrSock_t *>(zrZoneAlloc(sizeof(ZrSock_t), ALLOC_NORM, noZone));
    // Tested together after both allocations, so either one may be the one that failed and each is
    // freed only if it exists.
    if (fc->fc_drainbuf == nullptr || sock == nullptr) {
        if (fc->fc_drainbuf != nullptr)
            zrZoneFree(fc->fc_drainbuf, fc->fc_maxmsgsize, noZone);
        if (sock != nullptr)
            zrZoneFree(sock, sizeof(ZrSock_t), noZone);
        zrZoneFree(fc, sizeof *fc, noZone);
        return ZR_ENOMEM;
    }
    linuxif_memset(sock, 0, sizeof *sock);
    ZrBcastInit(&sock->s_disconsync);
    ZrBcastInit(&sock->s_closesync);

    linuxif_init_waitqueue_head(&fc->fc_socksync);
    ZrBcastInit(&fc->fc_recondmon);
    ZrBcastInit(&fc->fc_reconwait);
    ZrBcastInit(&fc->fc_reconsync);
    ZrBcastInit(&fc->fc_reconstart);
    ZrBcastInit(&fc->fc_sockinstart);
    linuxif_spinlock_init(&fc->fc_spinlock);
    InitHdr(&fc->fc_replylist);

    // Without mount arguments the connection has no send daemon, is neither hard nor soft by flag,
    // and keeps a time-out of 0, which the waits treat as having no end.
    if (f_mntargs != nullptr) {
        fc->fc_mntretrans = f_mntargs->ma_mntretrans;
        fc->fc_retrans = f_mntargs->ma_retrans;
        // ma_timeout counts tenths of a second: 600 becomes 60000000 us, a period of one minute.
        fc->fc_timeoutus = static_cast<uint32_t>(f_mntargs->ma_timeout) * 100000u;
        fc->fc_flags |= (f_mntargs->ma_mountoptions & MA_OPT_RECON_HARD) ? FC_HARD : FC_SOFT;
        fc->fc_flags |= (f_mntargs->ma_mountoptions & MA_OPT_MNT_RECON_HARD) ? FC_MNT_HARD : FC_MNT_SOFT;
        InitDmonQueue(&fc->fc_dmonq, "zrfs_socksend");
        ZrError_t err = MdCreateDmons(1, "zrfs_socksend", 0);
        if (err == ZR_OK)
            err = ReleaseDmons(&fc->fc_dmonq, 1, DMON_RELEASE_BIND);
        // Takes down just what has been set up by now; the rwlocks and the backlog are initialised
        // only after this block.
        if (err != ZR_OK) {
            DestroyDmonQueue(&fc->fc_dmonq);
            destroy_con_waits(fc);
            free_sock_record(sock);
            zrZoneFree(fc->fc_drainbuf, fc->fc_maxmsgsize, noZone);
            zrZoneFree(fc, sizeof *fc, noZone);
            return err;
        }
        // Set only once the daemon is bound to the queue. FreeFsmCon goes by this bit to decide
        // whether there is a daemon to stop.
        fc->fc_flags |= FC_SENDQ;
    }
    fc->fc_sock = sock;
    zrInitRwlock(&fc->fc_socklock);
    zrInitRwlock(&fc->fc_node_chg_lock);
    FpInitHdr(&fc->fc_backlog);
    *f_fsmconp = fc;
    return ZR_OK;
}

// The caller must have set FC_ZRFS_SHUTDOWN. The call can sleep, and it can return with the record
// still allocated, so the pointer is not to be used afterwards in either case.
void FreeFsmCon(FsmConnection_t *f_fsmcon)
{
    linuxif_irqflags_t fl;
    // Decide first whether the record may go: a running thread of the
    // connection frees it when it ends, and nothing is torn down before.
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    f_fsmcon->fc_flags &= ~0x400000ull;
    ZR_KASSERT(f_fsmcon->fc_flags & FC_ZRFS_SHUTDOWN);
    // The test and the mark are made in one hold of the lock. A thread that ends before it is no
    // longer seen as running, and one that ends after it finds the mark and does the freeing from
    // FsmConThreadExit.
    if (f_fsmcon->fc_flags & (FC_SOCKIN_RUNNING | FC_RECON_RUNNING | FC_RECON_LEAVING)) {
        f_fsmcon->fc_flags |= FC_FREE_ON_EXIT;
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
        ZRTRACE(fsmcom_log, 0x2, "FreeFsmCon 0x%p: freed when its threads end\n", static_cast<void *>(f_fsmcon));
        return;
    }
    if (f_fsmcon->fc_currentreq != nullptr) {
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
        ZRTRACE(fsmcom_log, 0x1, "FreeFsmCon 0x%p: outstanding req\n", static_cast<void *>(f_fsmcon));
        return;
    }
    ZrBcastRelease(&f_fsmcon->fc_reconwait);
    bool open = (f_fsmcon->fc_flags & FC_SOCK_ASSOCIATED) || f_fsmcon->fc_sock->s_inst != nullptr;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    // A socket nobody closed would be lost with the record.
    if (open)
        (void)ZrSockClose(f_fsmcon);
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // Covers a close that another thread has begun. Each wait lasts at most a second and a
    // time-out just tests the flags again; the record cannot go while the closing thread still
    // uses it.
    while (!(f_fsmcon->fc_flags & FC_SOCK_CLOSED) && (f_fsmcon->fc_flags & FC_SOCK_CLOSING)) {
        ZrError_t w = ZrBcastWait(&f_fsmcon->fc_sock->s_closesync, 1000000, &f_fsmcon->fc_spinlock, fl, 1);
        linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
        if (w != ZR_OK && w != ZR_ETIME) {
            linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
            ZRTRACE(fsmcom_log, 0x1, "FreeFsmCon 0x%p: close wait error %d\n", static_cast<void *>(f_fsmcon),
                    static_cast<int>(w));
            return;
        }
    }
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);

    FreePxBacklog(f_fsmcon);
    if (f_fsmcon->fc_flags & FC_SENDQ) {
        // The daemon is stopped while the record is still whole; the socket record, locks and
        // drain buffer go only afterwards.
        StopDmons(&f_fsmcon->fc_dmonq, 0);
        DestroyDmonQueue(&f_fsmcon->fc_dmonq);
    }
    free_sock_record(f_fsmcon->fc_sock);
    destroy_con_waits(f_fsmcon);
    zrDelRwlock(&f_fsmcon->fc_socklock);
    zrDelRwlock(&f_fsmcon->fc_node_chg_lock);
    // Null after SetFsmMaxMsgSize has changed the size. Otherwise the buffer has exactly
    // fc_maxmsgsize bytes, which the free relies on.
    if (f_fsmcon->fc_drainbuf != nullptr)
        zrZoneFree(f_fsmcon->fc_drainbuf, f_fsmcon->fc_maxmsgsize, noZone);
    zrZoneFree(f_fsmcon, sizeof *f_fsmcon, noZone);
}

// Has to be the thread's last use of the connection, because the record may be freed before this
// returns.
void FsmConThreadExit(FsmConnection_t *f_fsmcon, uint64_t f_flag)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    f_fsmcon->fc_flags &= ~f_flag;
    // With the input thread gone nobody reads replies, so waiting requests are failed now instead
    // of running into their time-outs, and waiters on the connection state and on fc_recondmon are
    // stirred.
    if (f_flag == FC_SOCKIN_RUNNING) {
        WakeupFsmReq(f_fsmcon, ZR_ENOTCONN);
        ZrBcastRelease(&f_fsmcon->fc_reconwait);
        ZrBcastSignal(&f_fsmcon->fc_recondmon);
    }
    // If both threads are ending, the first still sees the other's bit and leaves; the second
    // finds none and frees. Clearing the mark under the lock keeps this to one thread.
    bool last = (f_fsmcon->fc_flags & FC_FREE_ON_EXIT) &&
                !(f_fsmcon->fc_flags & (FC_SOCKIN_RUNNING | FC_RECON_RUNNING | FC_RECON_LEAVING));
    if (last)
        f_fsmcon->fc_flags &= ~FC_FREE_ON_EXIT;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    if (last)
        FreeFsmCon(f_fsmcon);
}

// Moves the free to a daemon of the mount, since FreeFsmCon can sleep until a socket is closed.
// The result tells only whether the work was queued, not that the record is gone.
ZrError_t EnqFsmconFree(MountInfo_t *f_mi, FsmConnection_t *f_fsmcon)
{
    return _DebugDmonEnqReq(&f_mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(free_con_tramp), "FreeFsmCon", 1, f_fsmcon,
                            nullptr, nullptr, nullptr);
}

void SetFsmMaxMsgSize(FsmConnection_t *f_fsmcon, uint32_t f_size)
{
    // The size is forced into the range from FSM_MAXMSGSIZE_DEFAULT to ZRFSMSG_MAX_LEN without an
    // error, so a caller that needs the real value must read fc_maxmsgsize.
    if (f_size < FSM_MAXMSGSIZE_DEFAULT)
        f_size = FSM_MAXMSGSIZE_DEFAULT;
    if (f_size > ZRFSMSG_MAX_LEN)
        f_size = ZRFSMSG_MAX_LEN;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    void *old = nullptr;
    uint32_t oldsize = f_fsmcon->fc_maxmsgsize;
    // Buffer pointer and size change in one hold of the lock, as the free needs the size that
    // belongs to the buffer. The old buffer is dropped without a replacement here; an unchanged
    // size keeps it.
    if (f_size != oldsize) {
        old = f_fsmcon->fc_drainbuf;
        f_fsmcon->fc_drainbuf = nullptr;
        f_fsmcon->fc_maxmsgsize = f_size;
    }
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    if (old != nullptr)
        zrZoneFree(old, oldsize, noZone);
}

ZrError_t StartConThread(FsmConnection_t *f_fsmcon, bcastlock_t *f_bcast, FsmConThread_t f_fun, uint64_t f_flag,
                         dmonReqQ_t *f_queue)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // Set before the work is queued, as the thread may run at once. If the bit is later found
    // clear without f_flag being set, the start has failed.
    f_fsmcon->fc_flags |= FC_THREAD_STARTING;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    ZrError_t err = _DebugDmonEnqReq(f_queue, reinterpret_cast<dmonfunc_t>(conthread_tramp), "StartConThread", 3,
                                     reinterpret_cast<void *>(f_fun), f_fsmcon, f_bcast, nullptr);
    if (err != ZR_OK) {
        linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
        f_fsmcon->fc_flags &= ~FC_THREAD_STARTING;
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
        return err;
    }
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    int retry = 0;
    for (;;) {
        // Looked at before the first wait because the thread may have come up already, and its
        // signal would then have gone by unheard.
        if (f_fsmcon->fc_flags & f_flag)
            break;
        if (!(f_fsmcon->fc_flags & FC_THREAD_STARTING)) {
            err = ZR_ENOTCONN;
            break;
        }
        ZrError_t w = ZrBcastWait(f_bcast, 10000000, &f_fsmcon->fc_spinlock, fl, 1);
        linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
        if (w == ZR_ETIME) {
            // Each wait is 10 seconds, so a thread that never reports is given up after 50 of
            // them, a little over eight minutes.
            if (++retry >= 50) {
                err = ZR_ETIME;
                break;
            }
            continue;
        }
        if (w != ZR_OK) {
            err = w;
            break;
        }
        if (!(f_fsmcon->fc_flags & f_flag)) {
            err = ZR_ENOTCONN;
            break;
        }
    }
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    return err;
}

ZrError_t InitSockHandlers(FsmConnection_t *f_fsmcon)
{
    dmonReqQ_t *queue = nullptr;
    // A manager connection uses the global daemon queue, others that of their mount. One with
    // neither has nowhere to run its threads and is refused.
    if (f_fsmcon->fc_flags & FC_PMCON)
        queue = &FsList.fi_dmonq;
    else if (f_fsmcon->fc_mi != nullptr)
        queue = &f_fsmcon->fc_mi->mi_dmonq;
    if (queue == nullptr)
        return ZR_EINVAL;
    // The input thread comes first, and the reconnect thread is started only if that worked.
    // FC_PXPMCON connections get no reconnect thread. An error from the second start leaves the
    // input thread running.
    ZrError_t err = StartConThread(f_fsmcon, &f_fsmcon->fc_sockinstart, SockInput, FC_SOCKIN_RUNNING, queue);
    if (err == ZR_OK && !(FsmConFlags(f_fsmcon) & FC_PXPMCON))
        err = StartConThread(f_fsmcon, &f_fsmcon->fc_reconstart, WaitReconReq, FC_RECON_RUNNING, queue);
    return err;
}

void KillSockHandlers(FsmConnection_t *f_fsmcon)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // Shutdown is marked before the signal and under the same lock, so a thread woken by it finds
    // the flag already set.
    f_fsmcon->fc_flags |= FC_ZRFS_SHUTDOWN;
    ZrBcastSignal(&f_fsmcon->fc_reconsync);
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    (void)ZrWait(2000000);
    (void)ZrSockClose(f_fsmcon);
    // Looks once a second, up to seven times. With the two seconds before the close, the caller
    // can be held for about nine seconds plus the close itself.
    for (int i = 0; i < 7; i++) {
        if (!(FsmConFlags(f_fsmcon) & FC_SOCKIN_RUNNING))
            return;
        (void)ZrWait(1000000);
    }
    if (FsmConFlags(f_fsmcon) & FC_SOCKIN_RUNNING)
        ZRTRACE(fsmcom_log, 0x1, "InitPmcon can't shut down FSS socket daemon\n");
}

// A snapshot that may be out of date as soon as it is returned; decisions that must hold need
// fc_spinlock around both the test and the action. Not to be called with that lock held.
uint64_t FsmConFlags(FsmConnection_t *f_fsmcon)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    uint64_t f = f_fsmcon->fc_flags;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    return f;
}

void FsmConFlagsChange(FsmConnection_t *f_fsmcon, uint64_t f_set, uint64_t f_clear)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // Clearing comes last, so a bit named in both arguments ends up clear. Doing both in one hold
    // means no other thread sees the state in between.
    f_fsmcon->fc_flags = (f_fsmcon->fc_flags | f_set) & ~f_clear;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
}
