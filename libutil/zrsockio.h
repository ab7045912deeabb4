// Exact reads and writes on sockets, waits bounded by a deadline, and a TCP
// connect bounded by one: the I/O beneath the messaging and authentication
// libraries and the stand-in servers, written once. Waits go through ZrPoll
// and deadlines are read on ZrMonotonicUsec (libutil/zrenv.h), so a test can
// make a peer "late" without waiting for it.
#pragma once
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include "libutil/zrnet.h"

// A deadline in monotonic milliseconds; ZR_NO_DEADLINE waits without limit.
constexpr uint64_t ZR_NO_DEADLINE = UINT64_MAX;
uint64_t ZrNowMs(void);
// The deadline ms milliseconds from now (a negative ms is now).
uint64_t ZrDeadlineMs(int ms);

// Wait limit of one exchange with a peer, in milliseconds: the environment
// variable "TIMEDWAIT_VALUE" in seconds when it holds a decimal number above
// 0, else 30,000. Read afresh on every call.
enum { ZR_DEFAULT_WAIT_MS = 30000 };
int ZrExchangeWaitMs(void);

// Waits for one of `events` on fd. 0 with the events that came in *revents,
// or -1 with errno (ETIMEDOUT once the deadline has passed; EINTR when an
// interruption is not to be retried).
[[nodiscard]] int ZrWaitFd(int fd, short events, int allow_eintr, uint64_t deadline_ms, short *revents);

// Reads exactly size bytes, fewer only when the peer closes first; -1 with
// errno on failure (ETIMEDOUT at the deadline). allow_eintr non-zero makes
// interrupted reads and waits start again; zero makes them fail with EINTR.
// A non-blocking descriptor is waited on until data arrive; a wait that
// reports only an error or hang-up fails with ENOTCONN.
ssize_t ZrRecvExact(int fd, void *buf, size_t size, int allow_eintr, uint64_t deadline_ms);

// Writes all of buf with the no-signal flag; 0, or -1 with errno. With a
// deadline, a peer that stops reading cannot hold the writer past it.
[[nodiscard]] int ZrSendAll(int fd, const void *buf, size_t size, uint64_t deadline_ms);

// A connected TCP socket, close-on-exec and blocking, or -1 with the errno in
// *error: the connect is started without blocking and waited on until the
// deadline, so a peer whose accept queue is full cannot hold the caller for
// the kernel's retries (ETIMEDOUT then).
[[nodiscard]] int ZrConnectBefore(const in46addr_t *addr, uint16_t port, uint64_t deadline_ms, int *error);
// The same from a local port in [lo, hi], tried from hi down (one in use is
// passed over; a peer can then tell a privileged sender by a port below
// 1024, which needs privileges to bind: EACCES otherwise).
[[nodiscard]] int ZrConnectFromPortBefore(const in46addr_t *addr, uint16_t port, uint16_t lo, uint16_t hi,
                                          uint64_t deadline_ms, int *error);
