// Per-file requests of the external API served here: security
// descriptors, the atomic attribute set, the per-file switches
// (concurrent writes, failing hole reads, error injection), the blocklet
// fence window and the replica, ingest and event commands (the fence check
// of the write path is zrrw.h's, the hole check rwevents.h's). Each handler
// has the dispatcher's shape: the verified node, the caller's address of
// the request's record, the credentials and the dispatcher's filelocked
// word (none of these releases the node lock early); it answers 0 or an
// error number. They are declared with the dispatcher (extapi.h).
#pragma once
#include <cstdint>
#include "client/vfs/extapi.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsupport.h"
#include "include/zrerror.h"

// The client's error-injection masks: no request sets them.
extern uint64_t ioerror_ext_mask;
extern uint64_t ioerror_cur_mask;
