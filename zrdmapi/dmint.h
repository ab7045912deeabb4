// Internals shared by the library's files.
#pragma once
#include "zrdmapi/zrdmapi.h"

#include <cerrno>

// Saves errno on construction and puts it back on destruction.
struct DmKeepErrno {
    int saved = errno;
    ~DmKeepErrno() { errno = saved; }
};

// One traced call: entry line, depth raised; leave() lowers it.
struct DmTraceScope {
    explicit DmTraceScope(const char *name);
    ~DmTraceScope();
};

// Returns -1 with errno e (after the failure trace line of name).
int dm_fail(const char *name, int e);
int dm_success(const char *name);

// A per-file request on a descriptor, through the kernel-call seam.
int dm_file_request(int fd, unsigned long code, void *rec);

// Open by handle for a handle-form call; checks the handle is a valid file
// handle first (EBADF, with the trace of name).
int dm_open_file_handle(const char *name, const void *handlep, size_t handlen);

void dm_core_reset(void);
void dm_handle_reset(void);
void dm_trace_reset(const char *trace_file);

// An ioctl on the control device outside the Dmig record (the mount-change
// time): on the kept descriptor when there is one, else on the device opened
// read-only for this request.
int dm_ctl_ioctl(unsigned long request, void *arg);
