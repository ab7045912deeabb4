// Data-management events of a transfer, the threads inside a transfer of a
// mapped file, and the I/O gate of stripe groups that run real-time I/O.
//
// Events are sent with the node lock given up (a node hold keeps the node
// alive); *f_filelocked says on return whether the lock is held again.
#pragma once
#include <cstdint>
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsgroup.h"

struct _ZrCred;

#define ZR_DM_EVENT_DESTROY (1u << 20)
#define ZR_DM_EVENT_KLR_RETRIEVING (1u << 23)

[[nodiscard]] ZrError_t rwzrp_read_event(MountInfo_t *f_mi, zrnode_t *f_zrp, uint64_t f_offset, int64_t f_length,
                                         int *f_filelocked, int invis_io_flag, struct _ZrCred *f_credp,
                                         int allocation_checked);
[[nodiscard]] ZrError_t rwzrp_write_event(zrnode_t *f_zrp, uint64_t f_offset, int64_t f_length, int *f_filelocked,
                                          struct _ZrCred *f_credp);
[[nodiscard]] ZrError_t rwzrp_events(MountInfo_t *f_mi, zrnode_t *f_zrp, int f_rw, uint64_t f_offset,
                                     uint64_t f_length, int *f_filelocked, struct _ZrCred *f_credp);
[[nodiscard]] ZrError_t prefetch_file(zrnode_t *f_zrp, struct _ZrCred *f_credp);

void SaveOwner(zrnode_t *f_zrp);
void ClearOwner(zrnode_t *f_zrp);
int CheckOwner(zrnode_t *f_zrp);
void FreeOwners(zrnode_t *f_zrp);

[[nodiscard]] ZrError_t GateIO(MountInfo_t *f_mi, zrnode_t *f_zrp, PartInfo_t *f_pinfo, uint32_t f_iodesc);
[[nodiscard]] ZrError_t zrCalcBpCount(MountInfo_t *f_mi, PartInfo_t *f_pinfo, uint32_t f_stripeclusters);

// Callees of other parts: the data-migration stubs and the blocklet check (2: the range meets a
// hole, *f_start and *f_len moved to it; 0: no event due).
[[nodiscard]] ZrError_t FsmDmigEventReadGeneralizedZrp(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_length,
                                                       int f_invis);
[[nodiscard]] ZrError_t FsmDmigEventWrite(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_length);
[[nodiscard]] ZrError_t FsmDmigAsyncRead(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_length, int *f_first);
[[nodiscard]] ZrError_t blocklet_check_event(zrnode_t *f_zrp, uint64_t *f_start, int64_t *f_len, int *f_filelocked);
void blocklet_event_done(zrnode_t *f_zrp);

// The data path reaches those calls through this table (the functions
// above by default), so tests of the data path can answer for the
// data-management application.
typedef struct {
    ZrError_t (*read_event)(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_length, int f_invis);
    ZrError_t (*write_event)(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_length);
    ZrError_t (*async_read)(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_length, int *f_first);
    ZrError_t (*blocklet_check)(zrnode_t *f_zrp, uint64_t *f_start, int64_t *f_len, int *f_filelocked);
    void (*blocklet_done)(zrnode_t *f_zrp);
} rw_dmig_ops_t;
extern const rw_dmig_ops_t rw_dmig_default_ops;
extern const rw_dmig_ops_t *rw_dmig_ops;
