// Small helpers shared by the namespace operations (lookup, create, link,
// rename, remove, symbolic links, open and close): name conversion, the
// timing records, the resend wait and the common directory update.
#pragma once
#include <cstdint>
#include "client/misclib/zrlock.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrnsops.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"

extern ModuleLogInfo_t vnops_log;
extern ModuleLogInfo_t sh_vnops_log;
extern ModuleLogInfo_t perf_log;

// "." or "..".
inline bool ZrNsDotName(const char *f_name)
{
    return f_name[0] == '.' && (f_name[1] == '\0' || (f_name[1] == '.' && f_name[2] == '\0'));
}

inline int ZrNsIgnoreCase(MountInfo_t *f_mi) { return (f_mi->mi_mnt_opt & MI_OPT_NOCASE) ? 1 : 0; }

// A name in the form the manager takes: the caller's own, or its UTF-8
// conversion on a mount that asks for one (a 256-byte buffer from
// nameMaxZone, given back with ZrNsNameFree). 0, 16 or 20.
[[nodiscard]] ZrError_t ZrNsNameIn(MountInfo_t *f_mi, const char *f_name, const char **f_out, char **f_buf);
void ZrNsNameFree(char *f_buf);

// Records an operation's time in the global and the mount's table.
void ZrNsStatEnd(MountInfo_t *f_mi, uint32_t f_op, const kelstat_timer_t *f_timer, bool f_global_only = false);

// The one rule for sending a manager request again: at once after
// ZR_EAGAIN, and after ZR_ESYNCING (when f_wait_syncing) once a second has
// passed. True when the request goes out again. With f_interrupted given, a
// signal during that second ends the resends and sets *f_interrupted;
// without it the wait is sat out.
bool ZrNsResend(ZrError_t f_err, bool f_wait_syncing, bool *f_interrupted = nullptr);

// A directory whose entries changed (its lock held): its modification and
// change times stamped, its cached entries dropped, its negative names
// purged and its attributes queued for write-back.
void ZrNsDirChanged(zrnode_t *f_zrdp);

// The node's first spin-locked flag word.
inline uint32_t ZrNsFlags2(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    uint32_t v = f_zrp->zr_flags2;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return v;
}
inline void ZrNsSetFlags2(zrnode_t *f_zrp, uint32_t f_set, uint32_t f_clear)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    f_zrp->zr_flags2 = (f_zrp->zr_flags2 | f_set) & ~f_clear;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}


// Callees in the buffer cache and the real-time I/O code.
// Discards a file's cached data from f_off on (f_off 0: all of it).
[[nodiscard]] ZrError_t zrTossFileRange(zrnode_t *f_zrp, uint64_t f_off, int *f_filelocked, int f_flags);
// Gives back a real-time rate reserved through a file (8 not connected, 11
// no such group, 20); the daemon form queues the same for later, retried
// every 5 seconds and merged with other releases of the group (0 queued).
// Both in client/vfs/rtioadmit.cpp.
[[nodiscard]] ZrError_t ClearRtio(MountInfo_t *f_mi, int32_t f_rate, int32_t f_sg);
[[nodiscard]] ZrError_t ClearRtioDmon(MountInfo_t *f_mi, int32_t f_rate, int32_t f_sg);
// Sets a data file's size (node write-locked; flags 0x1 zero the
// allocated parts of a grown range, 0x2 the caller holds the inode's
// i_mutex and allocation semaphore, let go around a data-management event,
// 0x4 a preallocation). The size goes to the manager with the next
// attribute flush. *f_filelocked is 0 on return when an event or the
// relock after it failed (sh_truncate.cpp).
[[nodiscard]] ZrError_t ZrFileTruncate(zrnode_t *f_zrp, uint64_t f_size, struct _ZrCred *f_credp, int f_flags,
                                       int *f_filelocked);

