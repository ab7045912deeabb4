// The manager's change notices applied to the node cache (node, open,
// file-system and stripe-group notices; their entry points are declared
// with the input thread in client/net/zrsock.h), revocation of an open, the
// local node-change step after the client's own namespace requests, the
// data-management read event and the per-mount continuous-modification
// push. The cookie flush of purged nodes is declared in zrnodecache.h.
//
// Notices run on the mount's daemons with the node write-locked; the
// connection's fc_node_chg_lock orders them against node creation and the
// cookie flush commit. mi_cm_spinlock is taken before a node's spin lock.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/net/fsmcom.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "include/zrerror.h"
#include "include/zrnotice.h"
#include "include/zrvoprec.h"

// zr_flags2: another client's write open makes the node give up its
// extents.
#define ZR_RELEXT_ON_SHARE 0x40000000u

// Sends while the manager answers ZR_EAGAIN, pausing twice as long each time
// (from 1 ms up to 1 s), and gives up once the connection is shut down or its
// reconnection has failed: callers hold a node lock, which must not be held
// forever. The last result (ZR_EAGAIN when it gave up).
[[nodiscard]] ZrError_t ZrSendWhileAgain(FsmConnection_t *f_fsmcon, ZrError_t (*f_send)(void *), void *f_arg);
// An open-change notice applied to the node of its cookie (node not
// locked); a revoke is always answered.
void OpenChange(FsmConnection_t *f_fsmcon, const TokenOpenChgD_t &f_notice);
// The node-change step on a node the caller has found and write-locked
// (*f_filelocked 1 on entry, 0 once the step released the lock).
void NodeChange(zrnode_t *f_zrp, uint64_t f_seqno, uint16_t f_valid_mask, const VopGetattrV4D_t *f_attrs,
                int f_fsm_notification, int *f_filelocked, int f_mark_stale);
// Gives up or reduces this client's open of a node (node spin lock held on
// entry and exit, released around every manager request; *f_s is its saved
// state). The reopen's or close's result; ZR_EAGAIN when the file is open
// neither locally nor at the manager (the caller answers the revoke itself).
[[nodiscard]] ZrError_t HandleRevoke(zrnode_t *f_zrp, FsmConnection_t *f_fsmcon, uint16_t f_shared_flags,
                                     linuxif_irqflags_t *f_s);
// Raises the data-management read event of a managed file (node
// write-locked; the lock is dropped around the request). 0 when no event is
// due, else the event's result.
[[nodiscard]] ZrError_t InvokeDmReadEvent(zrnode_t *f_zrp);
#define DM_EVENT_READ 16
// The data-migration read event of a range (data-migration code).
[[nodiscard]] ZrError_t FsmDmigEventRead(zrnode_t *f_zrp, uint64_t f_off, uint64_t f_len);

// Continuous-modification push. Milliseconds from a node's last change to
// its notice, and the push thread's shortest sleep.
extern uint32_t ZrContModPendTime;
extern uint32_t ZrContModMinInterval;
// Runs until ZrContModPushStop (queued as a long daemon request; the
// argument is the mount).
void ZrContModPushThread(void *f_mi);
// now + ZrContModPendTime, microseconds of zr_getmicrotime.
uint64_t ZrContModNewTimeout(void);
// A write to a queued node moves its deadline.
void ZrContModDidWrite(zrnode_t *f_zrp);
// Puts a node on its mount's queue while the push thread runs (the close of
// a file modified since its open). The queue holds a reference, so a
// queued node is never freed under the thread. 1 queued, 0 not.
int ZrContModQueue(zrnode_t *f_zrp);
