// Blocklet-processing requests of a mount's connection (records in
// include/fsmingestrec.h): the file system's ingest parameters and the
// event commands. Each answers the manager's status (27: the caller sends
// again).
#pragma once
#include <cstdint>
#include "client/net/fsmcom.h"
#include "client/vfs/zrnode.h"
#include "include/zrerror.h"

[[nodiscard]] ZrError_t FsmSetIngestParam(FsmConnection_t *f_fsmcom, zrnode_t *f_zrp, uint64_t f_fencepost_gap,
                                          uint64_t f_max_seg_size, uint32_t f_max_seg_age);
// Commands 1 and 3 write the manager's answer (a key_gen_t in host order) to
// the caller's address f_addr: ZR_EFAULT when that copy fails, ZR_EGENERIC
// when the answer is short.
[[nodiscard]] ZrError_t FsmEventCmd(FsmConnection_t *f_fsmcom, int f_cmd, uint64_t f_key, uint32_t f_flags,
                                    unsigned long f_addr);
