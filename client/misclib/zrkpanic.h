// The kernel client's report of a broken invariant.
//
// Layering inside the client (checked by tests/client/include_layers.sh).
// Folders follow the subsystems, not the layers: subsystem 5 lives in
// client/misclib/ and, for its trace ring and kernel log, client/vfs/; so
// misclib/ and vfs/ may include each other's headers. What orders them is
// the bottom, five headers that everything else may use and that use nothing
// above themselves, each only those listed before it:
//   1. client/misclib/zrkpanic.h   panic and assertions (this header)
//   2. client/misclib/zrmemalloc.h zone numbers and the allocation calls
//   3. client/vfs/debuglog.h       trace ring, kernel log, error texts
//   4. client/misclib/zrlock.h     sleeping locks, broadcast waits, atomics
//   5. client/misclib/zrmemzone.h  zone records (the zones' own code only)
// Beneath them lie only client/linuxif/ (the platform layer, which includes
// nothing of the client), common/ (the code built twice) and include/. Above
// them: daemon queues, global state, node support, nodes and mounts, the
// platform back ends (linux/, linux26/), the control device (fsctl/) and the
// statistics library (client/kelstat/). No client source includes a user-space library (libutil/,
// fsmlib/, libfsmcomm/, authlib/, libconfig/): what the client shares with
// user space comes from common/.
#pragma once

// f_is_assert 1 for an assertion, 0 for a panic; f_is_checked 1 for a check
// that is fatal only in the consistency-check mode (otherwise it is reported
// once and execution goes on); f_file is the source path, e.g.
// "client/misclib/memalloc". A fatal report does not return.
void ZrPanic(int f_is_assert, int f_is_checked, int f_lineno, const char *f_file, const char *f_fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Assertion of the kernel client. The source file defines zr_srcfile.
#define ZR_KASSERT(expr) \
    ((expr) ? (void)0 : ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", #expr))
// Assertion that is fatal only in the consistency-check mode.
#define ZR_KASSERT_CHECKED(expr) \
    ((expr) ? (void)0 : ZrPanic(1, 1, __LINE__, zr_srcfile, "%s", #expr))
