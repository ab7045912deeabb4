// Stand-ins for the data-management code that is built with the sessions,
// and the manager channel. Each answers as a client without that part:
// requests that need it fail with 37 (no such service).
#include "client/dmiglib/dmig.h"

#define ZR_STANDIN __attribute__((weak))

ZR_STANDIN ZrError_t dmig_session_init(void *) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmig_create_session(void *) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmig_destroy_session(void *) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmig_getall_sessions(void *) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmig_query_session(void *) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmig_set_disp(void *) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmig_getall_tokens(void *) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmig_getall_disp(void *) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmig_get_events(void *) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmig_find_eventmsg(void *) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmig_respond_event(void *) { return ZR_ENOSYS; }

ZR_STANDIN ZrError_t dmfs_read(uint64_t, void *, uint32_t) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmfs_read_reply(uint64_t, void *, uint32_t) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t dmfs_write(uint64_t, void *, uint32_t) { return ZR_ENOSYS; }
ZR_STANDIN ZrError_t DmigFsEnqueue(uint64_t, int, int32_t, uint8_t *, uint32_t) { return ZR_ENOSYS; }

