// Real-time I/O of a stripe group: the per-group state machine that
// serialises reservation requests, non-real-time token requests, the
// manager's callbacks, token time-outs and the loss and return of the
// manager connection (rtiostate.cpp), and around it the admission of
// non-real-time I/O within the rate the manager allows, the one-second
// chime that refills it, and the connection, unmount and close events
// (rtioadmit.cpp).
//
// Every field of the machine in PartInfo_t is guarded by pi_spinlock,
// taken with interrupts saved. A handler is entered with it held and
// releases it before it returns, whatever path it takes; it never sends,
// allocates or sleeps with it held. At most one request per group is in
// flight, marked by the request states; others wait on pi_req.
#pragma once
#include <cstdint>
#include "client/net/fsmrtio.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsgroup.h"
#include "include/zrrtiomsg.h"

enum RtioState_t {
    NrtioState = 0,
    NrtioReqState = 1,
    RtioState = 2,
    RtioReqState = 3,
    TokenState = 4,
    TokenReqState = 5,
    TokenRtioReqState = 6,
    DisconState = 7,
    ReconState = 8,
    ReconReqState = 9,
    InvalState = 10,
};
enum RtioEvent_t {
    RtioReqEvt = 0,
    RtioRespEvt = 1,
    TokenCheckEvt = 2,
    TokenRespEvt = 3,
    CbEvt = 4,
    ReconEvt = 5,
    IoReqEvt = 6,
    ReconRtioReqEvt = 7,
    RTIO_NEVENTS = 8,
};
// h_flags of a request beyond acquire and release.
enum : uint32_t {
    RTIO_FLAG_RECON = 0x4,           // re-acquisition after a reconnection
    RTIO_FLAG_EXTAPI = 0x10,
    RTIO_FLAG_ABSOLUTE = 0x40,       // h_rtios is the wanted total
    RTIO_FLAG_NOPEND = 0x80,         // a pended verdict is returned at once
    RTIO_FLAG_NRTIO_RESERVE = 0x100, // bandwidth of a special non-real-time client
};
// mi_mountoptions: the client holds a non-real-time bandwidth reservation.
#define MI_MOUNTOPT_NRTIO_RESERVED 0x4000000000ull

extern const char *const StateNames[RTIO_NSTATES];
extern const char *const EventNames[RTIO_NEVENTS];

// Takes pi_spinlock and hands the event to the group's current state.
[[nodiscard]] ZrError_t RtFsdDispatch(MountInfo_t *f_mi, PartInfo_t *f_pi, int f_event, ZrError_t f_error,
                                      void *f_arg);
// The same with pi_spinlock already held (saved state f_s); releases it.
[[nodiscard]] ZrError_t RtFsdDispatchLocked(MountInfo_t *f_mi, PartInfo_t *f_pi, int f_event, ZrError_t f_error,
                                            void *f_arg, linuxif_irqflags_t f_s);

// Sends a request with the retries of a pended verdict; lock not held.
[[nodiscard]] ZrError_t RtReqWrapper(MountInfo_t *f_mi, PartInfo_t *f_pi, RtioReqH_t *f_req, int f_event);

// ---- admission, chime and connection events (rtioadmit.cpp) ----
// Admission of one I/O in TokenState (f_arg: its zr_buf_t); lock held,
// released. 0 admitted (zrRTCOUNTED set), 6 no non-real-time I/O may start,
// 20, 25 no slot within 10 seconds, 21 interrupted.
[[nodiscard]] ZrError_t RtioAdmit(MountInfo_t *f_mi, PartInfo_t *f_pi, ZrError_t f_error, void *f_arg,
                                  linuxif_irqflags_t f_s);
void ZrRtioChime(PartInfo_t *f_pi);
// Hands free slots to waiting I/Os in arrival order; lock held, released.
void ZrStartRtio(PartInfo_t *f_pi, linuxif_irqflags_t f_s);
// Wakes every waiting I/O without a slot; lock held.
void ZrCancelRtio(PartInfo_t *f_pi);
// 25 when the group's token has been idle longer than mi_nrtiotokenhold.
[[nodiscard]] ZrError_t CheckNrtioToken(MountInfo_t *f_mi, PartInfo_t *f_pi);
void RtTokenCheck(MountInfo_t *f_mi);
void ReAcquireRtio(MountInfo_t *f_mi, PartInfo_t *f_pi);
[[nodiscard]] ZrError_t SetRtCbFail(MountInfo_t *f_mi, uint32_t f_sg, uint32_t f_flags);
