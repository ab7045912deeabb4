// Real-time I/O requests to the manager: token and reservation requests of
// the real-time state machine, the queries of a stripe group's real-time
// state and of its per-client statistics, the bandwidth reservation item a
// mount fetches, and the answer to the manager's callbacks. The records are
// in include/zrrtiomsg.h. The stubs keep no state and hold no lock across a
// send.
#pragma once
#include <cstdint>
#include "client/net/fsmcom.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsgroup.h"
#include "include/zrrtiomsg.h"

// Events of the real-time state machine raised or passed here.
enum {
    RTIO_EVT_CALLBACK = 4,          // a manager callback; the argument is its RtioReqH_t
    RTIO_EVT_TOKEN = 6,             // FsmReqRt: a token request
};
enum { RTIO_NSTATES = 11 };

// A state's handler: called with pinfo->pi_spinlock held (interrupts saved
// in irq), it releases the lock, whatever path it takes.
typedef ZrError_t (*RtFsdStateFunc_t)(MountInfo_t *mi, PartInfo_t *pinfo, int event, ZrError_t error, void *arg,
                                      linuxif_irqflags_t irq);
// The handlers of the real-time state machine, indexed by pi_state
// (client/vfs/rtiostate.cpp).
extern RtFsdStateFunc_t RtFsdStateVector[RTIO_NSTATES];

// Sends a token request (f_evt 6) or a reservation request (any other event)
// with h_rtios, h_sg and h_flags of f_req, and on success copies the reply's
// grant, non-real-time rate, manager's total, verdict and client address into
// f_req. Never sent again after a time-out (ZR_ETIME): the state machine
// decides. 0, the engine's error, the manager's error, or ZR_EGENERIC for a
// failed or short reply.
[[nodiscard]] ZrError_t FsmReqRt(MountInfo_t *f_mi, PartInfo_t *f_pi, RtioReqH_t *f_req, int f_evt);
// The real-time state of the stripe group h_sg of f_req (with its h_flags).
// q_reserve and q_pad of f_reply keep their values.
[[nodiscard]] ZrError_t FsmGetRtio(MountInfo_t *f_mi, PartInfo_t *f_pi, RtioReqH_t *f_req, RtioQueryRD_t *f_reply);
[[nodiscard]] ZrError_t FsmGetRtio_V3(MountInfo_t *f_mi, PartInfo_t *f_pi, RtioReqH_t *f_req,
                                      RtioQueryRD_v3_t *f_reply);
// Per-client statistics of stripe group f_sg from client index f_clientid,
// over the node's mount connection. f_reply is cleared first; on success it
// holds q_maxclients and each valid entry in its own slot (the older form
// looks at the first q_maxclients entries only).
[[nodiscard]] ZrError_t FsmGetClntQos(zrnode_t *f_zrp, uint32_t f_sg, uint32_t f_clientid, RtClntStatRD_t *f_reply);
[[nodiscard]] ZrError_t FsmGetClntQos_V3(zrnode_t *f_zrp, uint32_t f_sg, uint32_t f_clientid,
                                         RtClntStatRD_v3_t *f_reply);
// At mount: fetches the bandwidth reservation item and stores each stripe
// group's reserved rate, setting MI_MOUNTOPT_RVIO. An empty item changes
// nothing (0); an item for another stripe-group count, for more groups than
// it has rates, or a mount with an empty slot changes nothing either
// (ZR_EGENERIC, or ZR_EINVAL for the slot). A group whose rate cannot be
// converted keeps its old rate and the first such error is returned once the
// others are stored.
[[nodiscard]] ZrError_t FsmGetRvioItem(MountInfo_t *f_mi);
// Sets the reserved rate of stripe group partnum: ios operations per
// second, or when ios is 0, mb megabytes per second converted over the
// group's stripe (depth x breadth x block size). 11 for a group outside the
// mount or without a record, and for a group whose stripe has no size; a
// rate beyond what the field holds is stored as its largest value.
[[nodiscard]] ZrError_t Store_Rvios(MountInfo_t *f_mi, int partnum, uint32_t mb, uint32_t ios);
// RtioCallback (client/net/zrsock.h) answers a callback and hands it to the
// state machine.
