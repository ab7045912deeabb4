// Request/reply exchange with managers and port mappers over one connected
// TCP socket: one request written, the reply that follows read as its answer.
// Functions return 0 or -1 with an errno-style code in an unsigned 32-bit
// out-parameter (12 no memory, 22 bad reply magic, 104 connection closed,
// 110 no reply in time, 28 a failed reply that names no error, or the
// peer's extended error).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include "include/zrfsmsg.h"

// Process-wide cookie counter; the first request takes 1.
extern std::atomic<uint32_t> MsgNumber;
uint32_t FsmNextMsgNumber(void);

// The reply wait is ZrExchangeWaitMs (libutil/zrsockio.h): "TIMEDWAIT_VALUE"
// seconds when set above 0, else 30,000 milliseconds, read before every wait.

[[nodiscard]] int _sendrcvmsg(int sockfd, void *msgbuf, size_t osize, size_t isize, uint32_t *error, int allowtimeout);
[[nodiscard]] int SendRcvMsg(int sockfd, void *msgbuf, size_t osize, size_t isize, uint32_t *error);
// Bytes of a reply that arrived in a buffer of isize bytes after a
// successful exchange: decoders read no further.
size_t FsmReplyLength(const void *msgbuf, size_t isize);

// Reads exactly size bytes (fewer only when the peer closes first); -1 with
// errno on failure. Waits without limit for a non-blocking socket.
ssize_t rerecv(int socket, void *buff, ssize_t size, int allow_eintr);

// After a failed exchange: true, with the header, when the buffer holds a
// reply whose status is not 0 (the peer answered, with a failure);
// FsmRefusedReply when that answer is status 255 with extended error 1, the
// peer's "unknown request code".
bool FsmFailedReply(const void *msgbuf, size_t isize, zrfsmsg_t *h);
bool FsmRefusedReply(const void *msgbuf, size_t isize);

// Text of an error code of this library. The exchange reports a failed reply
// that names no error as ZR_EGENERIC, the system's own number, which reads as
// the system's own text; every other code is an errno value.
const char *FsmErrorString(int code, char *buf, size_t bufsz);
// "[errno %d]: %s" with that text.
char *FsmFormatError(int code, char *buf, size_t bufsz);

// Header builders: class-2 (admin tap) and any class. Fill flags, status and
// extended error with 0 and take the next cookie. 0, or -1 when bufsz < 24.
[[nodiscard]] int buildreqmsg(void *buffer, size_t bufsz, uint8_t type, uint16_t subtype);
[[nodiscard]] int buildclntmsg(void *buffer, size_t bufsz, uint8_t msgclass, uint8_t type, uint16_t subtype);

int FsmGetHostName(size_t hostnameSz, char *hostname);
