// Per-file requests of the external API served here: security
// descriptors, the atomic attribute set, the per-file switches
// (concurrent writes, failing hole reads, error injection), the blocklet
// fence window and the replica, ingest and event commands (the fence check
// of the write path is zrrw.h's, the hole check rwevents.h's). Each handler
// has the dispatcher's shape: the verified node, the caller's address of
// the request's record, the credentials and the dispatcher's filelocked
// word (none of these releases the node lock early); it answers 0 or an
// error number.
#pragma once
#include <cstdint>
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsupport.h"
#include "include/zrerror.h"

ZrError_t ExtApiGetNTSecurity(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetNTSecurity(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiAtomicSetXattr(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetConcWrite(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiClearConcWrite(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetRdholeFail(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiClearRdholeFail(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetErrInjection(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiClearErrInjection(zrnode_t *, unsigned long, ZrCred_t *, int *);

ZrError_t ExtApiSetExternalRepCmd(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiGetExternalRepCmd(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiRmExternalRepCmd(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetIngestParamCmd(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t ExtApiSetFenceposts(zrnode_t *, unsigned long, ZrCred_t *, int *);
ZrError_t run_Event_Cmd(zrnode_t *, unsigned long, ZrCred_t *, int *);

// The caller owns the file, or is the superuser where the file system
// grants it (else 1); with f_check_opens the file must be open exactly
// once, the caller's own open (else 6).
[[nodiscard]] ZrError_t ExtApiSwapExtents_permcheck(zrnode_t *f_zrp, ZrCred_t *f_credp, int f_check_opens);

// The client's error-injection masks: no request sets them.
extern uint64_t ioerror_ext_mask;
extern uint64_t ioerror_cur_mask;
