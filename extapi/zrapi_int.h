// The per-file requests of the kernel client that only the administration
// library and the post-restore program carry: bulk link, the ingest
// parameters, the fence posts and the external representations of a file's
// ranges. Results as in extapi/zrapi.h; the kernel grants all but bulk
// link to user id 0 only.
#pragma once
#include <cstdint>
#include "include/zrextapi.h"

int ZrApi_BulkLink(int dirfd, BulkLink_t *request);
int ZrApi_SetIngestParam(int fd, uint64_t fencepost_gap, uint64_t seg_size, uint32_t seg_age);
int ZrApi_SetFenceposts(int fd, uint64_t start, uint64_t end);

// keyname: at most 31 characters (ENAMETOOLONG without a request).
int ZrApi_SetExternalRep(int fd, uint32_t entry_flags, uint64_t offset, uint64_t length, uint64_t dataoffset,
                         const char *keyname, uint32_t datalen, const void *data, uint32_t op_flags,
                         const void *split_data);
// *buflen: in, the size of data; out, the bytes written there (an entry head,
// ea_entry_rep_t, then the field); *fieldlen: the field's length.
int ZrApi_GetExternalRep(int fd, uint64_t offset, uint64_t length, const char *keyname, uint32_t *fieldlen,
                         uint32_t *buflen, void *data);
int ZrApi_RemoveExternalRep(int fd, uint64_t offset, uint32_t op_flags, const char *keyname);
