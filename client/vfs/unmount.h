// Unmount of a file system, of all of them at module end, and the rules
// they share. The callers hold FsList.fi_rwlock for writing (ZrUnmountAll
// takes it itself).
#pragma once
#include <cstdint>
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "include/zrerror.h"

// ZrUnmount flags; bits 0x1 to 0x4 are also FreeMi's.
#define ZRUMNT_REPORT 0x1      // report the disconnect in the kernel log
#define ZRUMNT_STOP 0x2        // stop after the disconnect: off the list, threads and memory stay
#define ZRUMNT_RELEASE 0x4     // release the record at the end
#define ZRUMNT_FORCE 0x100     // never refuse: retry, then break through

// Waits of forced unmounts, reset by every ZrUnmount.
extern int32_t ZrRetryCount;

// Not forced: 0, or the error that stopped it (6 busy) with everything as
// it was and the mount usable. Forced: always 0. Without ZRUMNT_STOP and
// ZRUMNT_RELEASE the record stays allocated, marked MI_FINISHED.
[[nodiscard]] ZrError_t ZrUnmount(MountInfo_t *f_mi, int f_unmountflag, int f_fsflags);
// Every listed mount with ZRUMNT_STOP; f_fi_flags goes into FsList.fi_flags
// first and f_fc_flags into each connection. The first error, or 0 (also
// when the global lock cannot be had).
[[nodiscard]] ZrError_t ZrUnmountAll(uint32_t f_fi_flags, uint32_t f_fc_flags, uint32_t f_UnmntFlags);
// One wait of a forced unmount: non-zero to give up (re-initialised file
// system, 128 waits used, or an interrupted wait).
int ZrRetryWait(MountInfo_t *mi);
// Kernel mount flags the access controls force: 0x1 read-only, 0x2 no
// set-user-id, 0x8 no execution.
uint32_t ZrCctlMountFlags(MountInfo_t *f_mi);
// Waits for the attribute sync thread and the buffer I/O daemons to end.
void StopFlushers(MountInfo_t *mi);
// The root's platform part: its inode released and the node out of its
// bucket (f_hashlist write-held by the caller, as is the root's lock). 0.
ZrError_t MdZrUnmount(MountInfo_t *f_mi, ZrHash_t *f_hashlist, uint32_t f_flag, uint32_t f_fsflags,
                      void **f_coveredvp);

// Defined by other parts of the client: the data-management unmount event and the end of the real-time state.
ZrError_t FsmDmigEventUnMount(zrnode_t *f_root, int f_mode, ZrError_t f_result, int f_event);
void RtioTerminate(MountInfo_t *f_mi);
