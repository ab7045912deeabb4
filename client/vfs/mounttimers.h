// A mount's statistics refresh and its periodic work: the 5-second sync
// timer (armed from the end of the mount to the start of the unmount's
// teardown) and what each tick queues on mi_dmonq.
#pragma once
#include <cstdint>
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsgroup.h"
#include "include/zrerror.h"

// Refreshes mi_attr and the flag bits derived from it from the manager.
// Without f_force a refresh within three seconds of the last is skipped;
// one in flight makes every other return at once. 0 also when skipped or
// when the manager timed out; else the request's error, nothing changed.
[[nodiscard]] ZrError_t ZrStatVfs(MountInfo_t *f_mi, int f_force);

void StartSyncTimer(MountInfo_t *f_mi);
// A stopped timer is never armed again; a callback already running may
// still queue its tick's work.
void StopSyncTimer(MountInfo_t *f_mi);
// Waits until no file-system statistics refresh is in flight (the unmount,
// before it disconnects; the connection is in teardown by then).
void WaitStatVfsIdle(MountInfo_t *f_mi);
// Timer callback (never sleeps): counts the tick, queues its work, re-arms.
void ZrSyncDpc(unsigned long f_mi);
// Tick f_cnt's work: node purge and directory cleaning on ticks 0 mod 3, a
// statistics refresh on 1 mod 3, the real-time token check every
// mi_nrtiotokenhold seconds, the failover check on even ticks; nothing for
// an unlisted mount or a connection shutting down.
void ZrSchedEvents(MountInfo_t *f_mi, uint32_t f_cnt);
// Daemon work: a connected manager silent for three seconds or more is
// checked (at most once per six seconds); with fast failover detection, or
// when the port mapper no longer confirms its endpoint, ZrFailOver is
// queued, which breaks the connection for the reconnect to take over. A
// connection whose last replay failed is broken the same way, so that the
// reconnect is tried again.
void ZrFastFailOverDetect(MountInfo_t *f_mi);
void ZrFailOver(MountInfo_t *f_mi);

// The 1-second chime of a stripe group in a real-time state. Start is
// called with pi_spinlock held (its saved state f_s) and releases it; 0.
// Stop is called with pi_spinlock held; it also drops the I/O waiting for
// real-time budget. The callback runs the chime and arms the timer again.
[[nodiscard]] ZrError_t StartRtioChime(PartInfo_t *f_pi, linuxif_irqflags_t f_s);
void StopRtioChime(PartInfo_t *f_pi);
void ZrRtioDpc(unsigned long f_pi);

// Defined by other parts of the client: the directory duplicate-key cleaning and the real-time token check.
void mi_dirgarbclean(MountInfo_t *f_mi);
void RtTokenCheck(MountInfo_t *f_mi);
// The real-time chime's work (refill the non-real-time budget, start
// waiting I/O) and the release of I/O waiting for budget.
void ZrRtioChime(PartInfo_t *f_pi);
void ZrCancelRtio(PartInfo_t *f_pi);
