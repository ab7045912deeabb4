// The wrappers that only the administration library and the post-restore
// program carry: bulk link, ingest parameters, fence posts, and the external
// representations of a file's ranges.
#include "extapi/zrapi_int.h"

#include <cstring>
#include "extapi/zrapi_issue.h"

using zrapi::addr;
using zrapi::issue;

namespace {

// A zeroed record naming the entry: 0, or the name check's error.
int named_record(ExternalRepSet_t *r, const char *keyname)
{
    // The check comes first, so on an error the record is left uninitialised and must not be sent.
    // On success all other fields are zero. Callers fill their own fields afterwards, because the
    // memset would wipe anything set earlier.
    int rc = zrapi::check_name(keyname, ZREXT_KEYNAME_SIZE);
    if (rc != 0)
        return rc;
    memset(r, 0, sizeof *r);
    zrapi::put_name(r->ext_keyname, keyname);
    return 0;
}

} // namespace

int ZrApi_BulkLink(int dirfd, BulkLink_t *request) { return issue(dirfd, F_BULKLINK, request); }

int ZrApi_SetIngestParam(int fd, uint64_t fencepost_gap, uint64_t seg_size, uint32_t seg_age)
{
    // All three parameters are sent in every call; none can be left out.
    IngestParamSet_t r = {};
    r.ext_ingest_fencepost_gap = fencepost_gap;
    r.ext_ingest_max_seg_size = seg_size;
    r.ext_ingest_max_seg_age = seg_age;
    return issue(fd, F_SETINGESTPARAM, &r);
}

int ZrApi_SetFenceposts(int fd, uint64_t start, uint64_t end)
{
    // The second value is an end offset, not a length as in the external representation calls
    // below.
    FencePostParamSet_t r = {};
    r.ext_fencepost_offset = start;
    r.ext_fencepost_end = end;
    return issue(fd, F_SETFENCEPOSTS, &r);
}

int ZrApi_SetExternalRep(int fd, uint32_t entry_flags, uint64_t offset, uint64_t length, uint64_t dataoffset,
                         const char *keyname, uint32_t datalen, const void *data, uint32_t op_flags,
                         const void *split_data)
{
    ExternalRepSet_t r;
    int rc = named_record(&r, keyname);
    if (rc != 0)
        return rc;
    r.ext_entry_flags = entry_flags;
    r.ext_offset = offset;
    r.ext_length = length;
    // The field length and the data length get the same value, so one call describes data as the
    // complete field.
    r.ext_fieldlen = datalen;
    r.ext_datalen = datalen;
    r.ext_dataoffset = dataoffset;
    r.ext_data = addr(data);
    r.ext_op_flags = op_flags;
    r.ext_split_data = addr(split_data);
    return issue(fd, F_SETEXTERNALREP, &r);
}

int ZrApi_GetExternalRep(int fd, uint64_t offset, uint64_t length, const char *keyname, uint32_t *fieldlen,
                         uint32_t *buflen, void *data)
{
    ExternalRepSet_t r;
    int rc = named_record(&r, keyname);
    if (rc != 0)
        return rc;
    r.ext_offset = offset;
    r.ext_length = length;
    // On entry this length is the capacity of data, and after success it is the kernel's figure in
    // *buflen. A caller that loops must reset *buflen before each call. The data itself arrives
    // through the address, while *fieldlen comes from the record.
    r.ext_datalen = *buflen;
    r.ext_dataoffset = 0;
    r.ext_data = addr(data);
    rc = issue(fd, F_GETEXTERNALREP, &r);
    if (rc != 0)
        return rc;
    *fieldlen = r.ext_fieldlen;
    *buflen = r.ext_datalen;
    return 0;
}

int ZrApi_RemoveExternalRep(int fd, uint64_t offset, uint32_t op_flags, const char *keyname)
{
    // There is no length argument: ext_length stays at the zero from named_record, and the entry
    // is named by offset and key name.
    ExternalRepSet_t r;
    int rc = named_record(&r, keyname);
    if (rc != 0)
        return rc;
    r.ext_offset = offset;
    r.ext_op_flags = op_flags;
    return issue(fd, F_RMEXTERNALREP, &r);
}
