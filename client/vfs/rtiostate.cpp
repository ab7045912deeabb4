// The per-stripe-group real-time state machine: one transition table, one
// transition function that carries out a cell, and the shared steps
// (request sending with the retries of a pended verdict, the response,
// the callback, serialisation behind a request in flight, the wait for a
// reconnection).
#include "client/misclib/zrmemalloc.h"
#include "client/misclib/zrdmon.h"
#include "client/net/fsmcom.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/zrrtio.h"
#include "client/vfs/zrsupport.h"

// Moves a stripe group between its real-time states under pi_spinlock. RtFsdDispatch takes the
// lock, and the handler found in RtFsdStateVector runs the kTable cell for the current state and
// the event. The lock travels down with its saved irq flags, and the step that holds it last gives
// it up. A step that talks to the FSM first sets a request state, unlocks, sends through
// RtReqWrapper and feeds the answer back in as a response event; requests arriving in between wait
// on pi_req until that response wakes them.
extern ModuleLogInfo_t rtio_log;

const char *const StateNames[RTIO_NSTATES] = {
    "'NrtioState'",   "'NrtioReqState'", "'RtioState'",  "'RtioReqState'", "'TokenState'",  "'TokenReqState'",
    "'TokenRtioReqState'", "'DisconState'", "'ReconState'", "'ReconReqState'", "'InvalState'",
};
const char *const EventNames[RTIO_NEVENTS] = {
    "'RtioReqEvt'", "'RtioRespEvt'", "'TokenCheckEvt'", "'TokenRespEvt'",
    "'CbEvt'",      "'ReconEvt'",    "'IoReqEvt'",      "'ReconRtioReqEvt'",
};

namespace {

// Five seconds: how long SerializeReq sleeps on pi_req before the state is looked at again.
constexpr int kSerializeWaitUs = 5000000;
constexpr uint32_t kZeroWarnAfterReconSecs = 40;

// What a cell does.
enum CellOp : uint8_t {
    C_ERRCODE,      // release, return the error argument
    C_ZERO,
    C_INVAL,        // release, return 11
    C_BOGUS,        // an event the state does not expect: traced, 11
    C_ADJUST,       // step A, then a request from state a
    C_SERIALIZE,    // step S
    C_RESPONSE,     // FsmRtResponse(a = event, b = next, c = error state)
    C_CALLBACK,     // ProcessCallback(a = set state, b = clear state)
    C_TOKEN,        // TokenWrapper(a = token)
    C_CHECKTOKEN,   // step K
    C_ADMIT,        // admission of non-real-time I/O
    C_WAITRECON,    // step W
    C_WAITRECON_PREV,  // step W when the group was not in NrtioState before the loss, else 0
    C_RECON,        // step R
    C_REACQUIRE,    // step Q
};
// In a response cell: the next state is TokenState for a request with
// RTIO_FLAG_NRTIO_RESERVE, else RtioState.
constexpr uint8_t kByFlag = 0xff;

// States and events are stored as plain numbers, so a cell depends on the order that StateNames
// and EventNames also follow. For example resp(3, 4, 2) answers event 3, goes on to state 4 and
// falls back to state 2.
struct Cell {
    CellOp op;
    uint8_t a, b, c;
};

constexpr Cell E{C_ERRCODE, 0, 0, 0}, Z{C_ZERO, 0, 0, 0}, I{C_INVAL, 0, 0, 0}, B{C_BOGUS, 0, 0, 0},
    S{C_SERIALIZE, 0, 0, 0}, W{C_WAITRECON, 0, 0, 0};
// f_r is the request state entered before sending: 1 from NrtioState, 3 from RtioState, 6 from
// TokenState. The response is thus judged in a row that knows where the request began.
constexpr Cell adjust(uint8_t f_r) { return {C_ADJUST, f_r, 0, 0}; }
constexpr Cell resp(uint8_t f_e, uint8_t f_n, uint8_t f_x) { return {C_RESPONSE, f_e, f_n, f_x}; }
// In the request-state rows both arguments are the row's own state: cb(3, 3) lets a callback
// change limit and generation but leaves the group in RtioReqState for the response to settle.
constexpr Cell cb(uint8_t f_s, uint8_t f_c) { return {C_CALLBACK, f_s, f_c, 0}; }

// Rows: states; columns: RtioReq, RtioResp, TokenCheck, TokenResp, Cb,
// Recon, IoReq, ReconRtioReq.
const Cell kTable[RTIO_NSTATES][RTIO_NEVENTS] = {
    /* Nrtio */ {adjust(1), E, Z, E, cb(2, 0), B, Z, adjust(1)},
    /* NrtioReq */ {S, resp(1, kByFlag, 0), Z, I, cb(1, 1), B, Z, S},
    /* Rtio */ {adjust(3), E, Z, E, cb(2, 0), B, {C_TOKEN, 1, 0, 0}, adjust(3)},
    /* RtioReq */ {S, resp(1, kByFlag, kByFlag), Z, I, cb(3, 3), B, S, S},
    /* Token */ {adjust(6), I, {C_CHECKTOKEN, 0, 0, 0}, I, cb(4, 0), B, {C_ADMIT, 0, 0, 0}, adjust(6)},
    /* TokenReq */ {S, E, Z, resp(3, 4, 2), cb(5, 5), B, S, S},
    /* TokenRtioReq */ {S, resp(1, 4, 4), Z, I, cb(6, 6), B, S, S},
    /* Discon */ {W, W, Z, W, W, {C_RECON, 0, 0, 0}, {C_WAITRECON_PREV, 0, 0, 0}, W},
    /* Recon */ {W, I, Z, I, W, B, W, {C_REACQUIRE, 0, 0, 0}},
    /* ReconReq */ {S, resp(1, 2, 0), Z, I, Z, B, W, S},
    /* Inval */ {I, I, I, I, I, I, I, I},
};

void lock(PartInfo_t *f_pi, linuxif_irqflags_t *f_s) { linuxif_spinlock_irqsave(&f_pi->pi_spinlock, f_s); }
void unlock(PartInfo_t *f_pi, linuxif_irqflags_t f_s) { linuxif_spinunlock_irqrestore(&f_pi->pi_spinlock, f_s); }

const char *fsname(MountInfo_t *f_mi) { return f_mi->mi_fsmcon != nullptr ? f_mi->mi_fsmcon->fc_fsname : ""; }

RtioReqH_t *alloc_req()
{
    auto *r = static_cast<RtioReqH_t *>(zrZoneAlloc(sizeof(RtioReqH_t), ALLOC_NORM, noZone));
    if (r != nullptr)
        linuxif_memset(r, 0, sizeof *r);
    return r;
}
void free_req(RtioReqH_t *f_r) { zrZoneFree(f_r, sizeof *f_r, noZone); }

// Seconds since the connection last came back (a large number when it
// never went).
uint32_t secs_since_recon(MountInfo_t *f_mi)
{
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    if (fc == nullptr)
        return UINT32_MAX;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    uint32_t t = fc->fc_recontime;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    uint32_t now = ZrGetCurSecs(nullptr);
    // A clock that stands before the recorded time counts like no reconnection at all.
    return (t == 0 || now < t) ? UINT32_MAX : now - t;
}

// Picks the message from the new limit, the flags and the earlier limit, and the order of the
// tests matters. A limit of 0 with RELEASE ends real-time mode, a fall from 200 to 0 draws the
// warning, and 0 after 0 without RELEASE reads as newly real-time.
void RtTokenLogChange(PartInfo_t *f_pi, uint32_t f_flags, int32_t f_limit, int32_t f_prev)
{
    MountInfo_t *mi = f_pi->pi_mi;
    const char *fs = fsname(mi);
    int sg = static_cast<int>(f_pi->pi_ordinal);
    if (f_limit == 0 && (f_flags & RTIO_FLAG_RELEASE)) {
        sLog(7, "Stripe group '%s' (%d) in filesystem '%s' no longer realtime. ", f_pi->pi_partname, sg, fs);
    } else if (f_limit == 0 && f_prev != 0) {
        // With no reconnection on record the function gives UINT32_MAX and the warning is logged;
        // within 40 seconds of one it is dropped.
        if (secs_since_recon(mi) > kZeroWarnAfterReconSecs)
            sLog(2,
                 "Stripe group '%s' (%d) in filesystem '%s' realtime parameters changed. There are now ZERO "
                 "IOs/sec available for non-realtime IO. This can cause deadlock. Please check your realtime "
                 "settings in the FSM configuration file, especially RtiosReserve. ",
                 f_pi->pi_partname, sg, fs);
    } else if (f_limit == 0) {
        sLog(7, "Stripe group '%s' (%d) in filesystem '%s' now realtime. ", f_pi->pi_partname, sg, fs);
    } else {
        sLog(7,
             "Stripe group '%s' (%d) in filesystem '%s' realtime parameters changed. IOs/sec available for "
             "NON-realtime IO: %d",
             f_pi->pi_partname, sg, fs, f_limit);
    }
}

void RtRespLogError(PartInfo_t *f_pi, int f_event, ZrError_t f_error, uint32_t f_clientaddr)
{
    const char *fs = fsname(f_pi->pi_mi);
    int sg = static_cast<int>(f_pi->pi_ordinal);
    const char *what = f_event == RtioRespEvt ? "rtio" : "token";
    if (f_error == ZR_EREMOTE) {
        // An IPv4 address in its IPv6-mapped form, the four address bytes last and highest first:
        // 0x01020304 puts 1, 2, 3 and 4 in bytes 12 to 15.
        uint8_t a[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        a[12] = static_cast<uint8_t>(f_clientaddr >> 24);
        a[13] = static_cast<uint8_t>(f_clientaddr >> 16);
        a[14] = static_cast<uint8_t>(f_clientaddr >> 8);
        a[15] = static_cast<uint8_t>(f_clientaddr);
        char buf[48];
        ZrInetNtoA(buf, a);
        sLog(3, "Stripe group '%s' (%d) in filesystem '%s' failed %s request; client that did not respond is '%s'",
             f_pi->pi_partname, sg, fs, what, buf);
    } else if (f_error == ZR_EBUSY) {
        sLog(3,
             "Stripe group '%s' (%d) in filesystem '%s' failed %s request error '%s' (%d).There may not be enough "
             "non-realtime IOs available.Please check your FSM configuration file, especially the RtiosReserve "
             "parameter.",
             f_pi->pi_partname, sg, fs, what, ZrErrStr(f_error), f_error);
    } else {
        sLog(3, "Stripe group '%s' (%d) in filesystem '%s' failed %s request error '%s' (%d)", f_pi->pi_partname, sg,
             fs, what, ZrErrStr(f_error), f_error);
    }
}

// Step A's first half: an absolute request becomes a relative one; the
// total already held needs no request.
bool AdjustAbsRequest(PartInfo_t *f_pi, RtioReqH_t *f_req)
{
    // The caller holds pi_spinlock, so the total compared here is still right when the request
    // state is set. Relative requests pass unchanged.
    if (!(f_req->h_flags & RTIO_FLAG_ABSOLUTE))
        return true;
    int32_t held = f_pi->pi_rtiolocal;
    if (f_req->h_rtios == held) {
        f_req->h_retrtios = held;
        return false;
    }
    // With 100 held, a request for 150 becomes an ACQUIRE of 50 and a request for 30 a RELEASE of
    // 70. RTIO_FLAG_ABSOLUTE stays set, which makes FsmRtResponse report the new total instead of
    // the difference.
    if (f_req->h_rtios > held) {
        f_req->h_rtios -= held;
        f_req->h_flags = (f_req->h_flags | RTIO_FLAG_ACQUIRE) & ~RTIO_FLAG_RELEASE;
    } else {
        f_req->h_rtios = held - f_req->h_rtios;
        f_req->h_flags = (f_req->h_flags | RTIO_FLAG_RELEASE) & ~RTIO_FLAG_ACQUIRE;
    }
    return true;
}

ZrError_t adjust_and_request(MountInfo_t *f_mi, PartInfo_t *f_pi, void *f_arg, uint8_t f_reqstate,
                             linuxif_irqflags_t f_s)
{
    auto *req = static_cast<RtioReqH_t *>(f_arg);
    if (req == nullptr || !AdjustAbsRequest(f_pi, req)) {
        unlock(f_pi, f_s);
        return ZR_OK;
    }
    // The request state has to stand before the unlock: from then on other requests meet an S cell
    // and wait instead of sending a second one.
    f_pi->pi_state = f_reqstate;
    unlock(f_pi, f_s);
    ZrError_t err = RtReqWrapper(f_mi, f_pi, req, RtioReqEvt);
    // The result goes through the table rather than straight to FsmRtResponse, as the state may
    // have moved while the lock was free. If the group is in DisconState by then, that row makes
    // the response wait.
    return RtFsdDispatch(f_mi, f_pi, RtioRespEvt, err, req);
}

// Step S. An interrupted wait ends the call: with the signal still
// pending every further wait would end at once.
ZrError_t SerializeReq(MountInfo_t *f_mi, PartInfo_t *f_pi, int f_event, void *f_arg, linuxif_irqflags_t f_s)
{
    // ZrBcastWait gives up the spinlock, which is why the locking RtFsdDispatch follows. After a
    // timeout or a wake-up alike the event is dispatched afresh, and it waits again if a request
    // is still in flight.
    ZrError_t w = ZrBcastWait(&f_pi->pi_req, kSerializeWaitUs, &f_pi->pi_spinlock, f_s, 1);
    if (w == ZR_EINTR)
        return w;
    return RtFsdDispatch(f_mi, f_pi, f_event, w, f_arg);
}

// Step W.
ZrError_t WaitRecon(MountInfo_t *f_mi, PartInfo_t *f_pi, int f_event, void *f_arg, linuxif_irqflags_t f_s)
{
    // Remembered under the lock, because FsmRtResponse also broadcasts on pi_rtiorecon: a wake-up
    // alone does not show that this state was left.
    uint16_t state = f_pi->pi_state;
    ZrError_t w;
    for (;;) {
        w = ZrBcastWait(&f_pi->pi_rtiorecon, 0, &f_pi->pi_spinlock, f_s, 1);
        if (w == ZR_EINTR)
            return w;
        // Retaking the lock refreshes f_s and keeps the tested state fixed until
        // RtFsdDispatchLocked has chosen its cell.
        lock(f_pi, &f_s);
        if (f_pi->pi_state != state)
            break;
    }
    return RtFsdDispatchLocked(f_mi, f_pi, f_event, w, f_arg, f_s);
}

// Applies an answer to the group: state and counts first, then the wake-ups, then the timers, and
// the logging last, without the lock. f_error is what RtReqWrapper returned, h_reqerror the
// verdict in the answer. Either one puts the group in f_errstate, and the verdict is looked at
// only when f_error is ZR_OK.
ZrError_t FsmRtResponse(PartInfo_t *f_pi, RtioReqH_t *f_req, ZrError_t f_error, linuxif_irqflags_t f_s, int f_event,
                        uint8_t f_next, uint8_t f_errstate)
{
    ZrError_t verdict = ZR_OK;
    bool start_chime = false;
    int32_t prev = f_pi->pi_nrtioslimit;
    if (f_error != ZR_OK) {
        f_pi->pi_state = f_errstate;
    } else {
        verdict = static_cast<ZrError_t>(f_req->h_reqerror);
        if (f_event == RtioRespEvt && verdict == ZR_OK && !(f_req->h_flags & RTIO_FLAG_NRTIO_RESERVE)) {
            if (f_req->h_flags & RTIO_FLAG_ACQUIRE) {
                f_pi->pi_rtiolocal += f_req->h_retrtios;
            } else if (f_req->h_rtios == 0) {
                // A release that names no amount gives back the whole holding.
                f_pi->pi_rtiolocal = 0;
            } else {
                // The larger of the asked and the answered amount is released, capped by the
                // holding so that the count cannot go below zero. Holding 100 and releasing 30
                // with an answer of 40 leaves 60; holding 20 and releasing 30 leaves 0.
                int32_t n = f_req->h_retrtios < f_req->h_rtios ? f_req->h_rtios : f_req->h_retrtios;
                if (n > f_pi->pi_rtiolocal)
                    n = f_pi->pi_rtiolocal;
                f_req->h_retrtios = n;
                f_pi->pi_rtiolocal -= n;
            }
            // An absolute caller asked for a total and gets one: 100 held plus 50 acquired reports
            // 150.
            if (f_req->h_flags & RTIO_FLAG_ABSOLUTE)
                f_req->h_retrtios = f_pi->pi_rtiolocal;
        }
        // The table names TokenState for both kinds of token answer. A release, which TokenWrapper
        // sends with h_rtios 0, has to end in RtioState, or later I/O would be admitted without
        // asking for a token.
        if (f_event == TokenRespEvt && verdict == ZR_OK && (f_req->h_flags & RTIO_FLAG_RELEASE) &&
            f_req->h_rtios == 0)
            f_next = RtioState;
        if (f_req->h_fsmrtiocur != 0) {
            f_pi->pi_nrtioslimit = f_req->h_nonrtios;
            if (verdict == ZR_OK)
                f_pi->pi_state = f_next;
            start_chime = true;
        } else {
            // With h_fsmrtiocur at 0 the group leaves real-time mode, whichever state the table
            // named.
            f_pi->pi_nrtioslimit = 0;
            f_pi->pi_state = NrtioState;
            StopRtioChime(f_pi);
        }
        // Placed after both branches, since the second sets NrtioState even for a refused request.
        if (verdict != ZR_OK)
            f_pi->pi_state = f_errstate;
    }
    // Broadcast while the lock is held, so waiters that retake it find the new state.
    ZrBcastRelease(&f_pi->pi_req);
    ZrBcastRelease(&f_pi->pi_rtiorecon);
    if (start_chime) {
        // StartRtioChime takes over f_s and comes back with the lock released, hence the fresh
        // lock on failure and no unlock on success.
        if (StartRtioChime(f_pi, f_s) != ZR_OK) {
            lock(f_pi, &f_s);
            f_pi->pi_state = NrtioState;
            unlock(f_pi, f_s);
            sLog(3, "Failed to restart RTIO timers on response");
        }
    } else {
        unlock(f_pi, f_s);
    }
    ZrError_t result = f_error != ZR_OK ? f_error : verdict;
    if (result != ZR_OK)
        RtRespLogError(f_pi, f_event, result, f_error != ZR_OK ? 0 : f_req->h_clientipaddr);
    else if (f_event == TokenRespEvt)
        RtTokenLogChange(f_pi, f_req->h_flags, f_req->h_nonrtios, prev);
    return result;
}

ZrError_t ProcessCallback(PartInfo_t *f_pi, const RtioReqH_t *f_cb, linuxif_irqflags_t f_s, uint8_t f_set,
                          uint8_t f_clear)
{
    // Generations order the callbacks: with 7 recorded, 6 is dropped while 7 or 8 takes effect.
    if (f_cb == nullptr || f_cb->h_gen < f_pi->pi_rtiogen) {
        unlock(f_pi, f_s);
        return ZR_OK;
    }
    int32_t prev = f_pi->pi_nrtioslimit;
    f_pi->pi_rtiogen = f_cb->h_gen;
    // In a callback the new limit travels in h_rtios, whereas FsmRtResponse reads it from
    // h_nonrtios.
    f_pi->pi_nrtioslimit = f_cb->h_rtios;
    if (f_cb->h_flags & RTIO_FLAG_ACQUIRE) {
        f_pi->pi_state = f_set;
        if (f_pi->pi_nrtioslimit == 0)
            ZrCancelRtio(f_pi);
        if (StartRtioChime(f_pi, f_s) == ZR_OK)
            RtTokenLogChange(f_pi, f_cb->h_flags, f_cb->h_rtios, prev);
        return ZR_OK;
    }
    // A release that leaves a nonzero limit changes only the number; the group keeps its state and
    // its timers.
    if (f_pi->pi_nrtioslimit == 0) {
        StopRtioChime(f_pi);
        f_pi->pi_state = f_clear;
    }
    unlock(f_pi, f_s);
    RtTokenLogChange(f_pi, f_cb->h_flags, f_cb->h_rtios, prev);
    return ZR_OK;
}

// Token request (f_token 1) or release (0); f_arg is the waiting I/O.
ZrError_t TokenWrapper(MountInfo_t *f_mi, PartInfo_t *f_pi, void *f_arg, linuxif_irqflags_t f_s, int f_token)
{
    // TokenReqState holds further requests and I/O back while the lock is free for the allocation
    // and the exchange with the FSM.
    f_pi->pi_state = TokenReqState;
    unlock(f_pi, f_s);
    RtioReqH_t *req = alloc_req();
    if (req == nullptr) {
        lock(f_pi, &f_s);
        f_pi->pi_state = TokenState;
        unlock(f_pi, f_s);
        return ZR_ENOMEM;
    }
    req->h_rtios = f_token ? 1 : 0;
    req->h_flags = f_token ? RTIO_FLAG_ACQUIRE : RTIO_FLAG_RELEASE;
    req->h_sg = f_pi->pi_ordinal;
    ZrError_t err = RtReqWrapper(f_mi, f_pi, req, IoReqEvt);
    err = RtFsdDispatch(f_mi, f_pi, TokenRespEvt, err, req);
    // The response handler reads the request, so it can go only after that dispatch.
    free_req(req);
    // With the token held the waiting I/O is dispatched again; in TokenState the same event
    // reaches RtioAdmit instead of this function.
    if (f_token && err == ZR_OK)
        return RtFsdDispatch(f_mi, f_pi, IoReqEvt, ZR_OK, f_arg);
    return err;
}

void reacquire_dmon(void *f_mi, void *f_pi)
{
    ReAcquireRtio(static_cast<MountInfo_t *>(f_mi), static_cast<PartInfo_t *>(f_pi));
}

// Step R.
ZrError_t reconnect(MountInfo_t *f_mi, PartInfo_t *f_pi, linuxif_irqflags_t f_s)
{
    // Set back first, because a generation left standing would make ProcessCallback drop callbacks
    // numbered from a lower value.
    f_pi->pi_rtiogen = 0;
    f_pi->pi_nrtioscur = 0;
    f_pi->pi_nrtioslimit = 0;
    StopRtioChime(f_pi);
    // Waiters wake here but need pi_spinlock to look at the state, and it is released only after a
    // branch below has set a new one.
    ZrBcastRelease(&f_pi->pi_rtiorecon);
    // Real-time I/Os were held and have to be requested again. ReconState parks ordinary requests
    // and I/O, and in its row only ReconRtioReqEvt moves the group on.
    if (f_pi->pi_rtiolocal != 0) {
        f_pi->pi_state = ReconState;
        unlock(f_pi, f_s);
        ZrError_t err = _DebugDmonEnqReq(&f_mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(reacquire_dmon),
                                         "ReAcquireRtio", 2, f_mi, f_pi, nullptr, nullptr);
        if (err != ZR_OK) {
            sLog(2, "Failed to restart daemon to reacquire RTIO after recon");
            return ZR_ENOMEM;
        }
        return ZR_OK;
    }
    // Nothing is held, yet the group is flagged real-time: it enters RtioState with a limit of 0,
    // so non-real-time I/O must first ask for a token.
    if (f_pi->pi_fsmflags & PI_FSM_REALTIME) {
        f_pi->pi_state = RtioState;
        ZrError_t err = StartRtioChime(f_pi, f_s);
        if (err != ZR_OK) {
            lock(f_pi, &f_s);
            f_pi->pi_state = NrtioState;
            unlock(f_pi, f_s);
            sLog(3, "Failed to restart timers RTIO after recon");
        }
        return err;
    }
    f_pi->pi_state = NrtioState;
    unlock(f_pi, f_s);
    return ZR_OK;
}

// Step Q.
ZrError_t reacquire(MountInfo_t *f_mi, PartInfo_t *f_pi, void *f_arg, linuxif_irqflags_t f_s)
{
    auto *req = static_cast<RtioReqH_t *>(f_arg);
    // This state has its own row: success leads to RtioState, failure to NrtioState, and a
    // callback in the meantime is ignored.
    f_pi->pi_state = ReconReqState;
    unlock(f_pi, f_s);
    ZrError_t err = RtReqWrapper(f_mi, f_pi, req, ReconRtioReqEvt);
    return RtFsdDispatch(f_mi, f_pi, RtioRespEvt, err, req);
}

// The one transition function: the cell of (state, event) carried out.
ZrError_t RtFsdTransition(MountInfo_t *f_mi, PartInfo_t *f_pi, int f_event, ZrError_t f_error, void *f_arg,
                          linuxif_irqflags_t f_s)
{
    uint16_t state = f_pi->pi_state;
    // Both numbers index kTable and the name arrays, so they are checked before any use.
    if (state >= RTIO_NSTATES || f_event < 0 || f_event >= RTIO_NEVENTS) {
        unlock(f_pi, f_s);
        return ZR_EINVAL;
    }
    const Cell &c = kTable[state][f_event];
    ZRTRACE(rtio_log, 0x1, "RtFsd sg %u state %s event %s error %d", f_pi->pi_ordinal, StateNames[state],
            EventNames[f_event], f_error);
    switch (c.op) {
    case C_ERRCODE: unlock(f_pi, f_s); return f_error;
    case C_ZERO: unlock(f_pi, f_s); return ZR_OK;
    case C_INVAL: unlock(f_pi, f_s); return ZR_EINVAL;
    case C_BOGUS:
        unlock(f_pi, f_s);
        ZRTRACE(rtio_log, 0x4, "RtFsd sg %u bogus event %s in state %s", f_pi->pi_ordinal, EventNames[f_event],
                StateNames[state]);
        return ZR_EINVAL;
    case C_ADJUST: return adjust_and_request(f_mi, f_pi, f_arg, c.a, f_s);
    case C_SERIALIZE: return SerializeReq(f_mi, f_pi, f_event, f_arg, f_s);
    case C_RESPONSE: {
        auto *req = static_cast<RtioReqH_t *>(f_arg);
        bool nrtio = req != nullptr && (req->h_flags & RTIO_FLAG_NRTIO_RESERVE);
        uint8_t byflag = nrtio ? TokenState : RtioState;
        uint8_t next = c.b == kByFlag ? byflag : c.b, err = c.c == kByFlag ? byflag : c.c;
        if (req == nullptr) {
            unlock(f_pi, f_s);
            return ZR_EINVAL;
        }
        return FsmRtResponse(f_pi, req, f_error, f_s, c.a, next, err);
    }
    case C_CALLBACK: return ProcessCallback(f_pi, static_cast<RtioReqH_t *>(f_arg), f_s, c.a, c.b);
    case C_TOKEN: return TokenWrapper(f_mi, f_pi, f_arg, f_s, c.a);
    case C_CHECKTOKEN:
        // The check runs under the lock. A result other than ZR_OK gives the token back through
        // TokenWrapper, with no waiting I/O, and the lock goes with that call.
        if (CheckNrtioToken(f_mi, f_pi) != ZR_OK)
            return TokenWrapper(f_mi, f_pi, nullptr, f_s, 0);
        unlock(f_pi, f_s);
        return ZR_OK;
    case C_ADMIT: return RtioAdmit(f_mi, f_pi, f_error, f_arg, f_s);
    case C_WAITRECON: return WaitRecon(f_mi, f_pi, f_event, f_arg, f_s);
    case C_WAITRECON_PREV:
        if (f_pi->pi_prevstate != NrtioState)
            return WaitRecon(f_mi, f_pi, f_event, f_arg, f_s);
        unlock(f_pi, f_s);
        return ZR_OK;
    case C_RECON: return reconnect(f_mi, f_pi, f_s);
    case C_REACQUIRE: return reacquire(f_mi, f_pi, f_arg, f_s);
    }
    unlock(f_pi, f_s);
    return ZR_EINVAL;
}

// S is not used: pi_state, which selected the vector entry, is read again under the same lock.
template <int S>
ZrError_t state_handler(MountInfo_t *f_mi, PartInfo_t *f_pi, int f_event, ZrError_t f_error, void *f_arg,
                        linuxif_irqflags_t f_s)
{
    return RtFsdTransition(f_mi, f_pi, f_event, f_error, f_arg, f_s);
}

} // namespace

RtFsdStateFunc_t RtFsdStateVector[RTIO_NSTATES] = {
    state_handler<0>, state_handler<1>, state_handler<2>, state_handler<3>, state_handler<4>,  state_handler<5>,
    state_handler<6>, state_handler<7>, state_handler<8>, state_handler<9>, state_handler<10>,
};

// For callers that already hold pi_spinlock and need the state to stay put until the event is
// handled, as WaitRecon does. The lock is released on the way.
ZrError_t RtFsdDispatchLocked(MountInfo_t *f_mi, PartInfo_t *f_pi, int f_event, ZrError_t f_error, void *f_arg,
                              linuxif_irqflags_t f_s)
{
    uint16_t state = f_pi->pi_state;
    if (state >= RTIO_NSTATES) {
        unlock(f_pi, f_s);
        return ZR_EINVAL;
    }
    return RtFsdStateVector[state](f_mi, f_pi, f_event, f_error, f_arg, f_s);
}

ZrError_t RtFsdDispatch(MountInfo_t *f_mi, PartInfo_t *f_pi, int f_event, ZrError_t f_error, void *f_arg)
{
    linuxif_irqflags_t fl;
    lock(f_pi, &fl);
    return RtFsdDispatchLocked(f_mi, f_pi, f_event, f_error, f_arg, fl);
}

ZrError_t RtReqWrapper(MountInfo_t *f_mi, PartInfo_t *f_pi, RtioReqH_t *f_req, int f_event)
{
    // A reacquisition goes to the FSM as an ordinary RTIO request; f_event keeps the difference
    // for the retry rule below.
    int evt = f_event == ReconRtioReqEvt ? RtioReqEvt : f_event;
    int32_t tries = f_mi->mi_rtreqretry;
    if (tries <= 0)
        return ZR_OK;
    int retries = 0;
    ZrError_t result;
    for (;;) {
        result = FsmReqRt(f_mi, f_pi, f_req, evt);
        if (result != ZR_OK)
            break;
        ZrError_t verdict = static_cast<ZrError_t>(f_req->h_reqerror);
        bool pended = verdict == ZR_EWOULDBLOCK || (f_event == ReconRtioReqEvt && verdict == ZR_EREMOTE);
        if (!pended)
            break;    // any other verdict stays in h_reqerror for the response
        // The caller does not want to wait, so the verdict becomes the return value and the
        // response handler sees a failed request.
        if (f_req->h_flags & RTIO_FLAG_NOPEND) {
            result = verdict;
            break;
        }
        sLog(6, "FSM rtio request pended, cnt %d, retrying...", retries);
        // ZrWait(0) would not end: no pause configured, no pause taken.
        ZrError_t w = f_mi->mi_rtreqtimeout > 0 ? ZrWait(static_cast<uint32_t>(f_mi->mi_rtreqtimeout)) : ZR_ETIME;
        // ZR_ETIME is the normal end of a pause; another failure ends the retries and is returned.
        if (w != ZR_OK && w != ZR_ETIME) {
            result = w;
            break;
        }
        // With tries at 3 the request is sent three times: each pended answer raises retries after
        // its pause, and the third makes it 3 and ends with ZR_ETIME.
        if (++retries >= tries) {
            result = ZR_ETIME;
            break;
        }
    }
    if (retries > 0) {
        if (result == ZR_OK)
            sLog(6, "Fsm rtio request succeed");
        else
            sLog(3, "Fsm rtio request failed, error '%s' (%d)", ZrErrStr(result), result);
    }
    return result;
}
