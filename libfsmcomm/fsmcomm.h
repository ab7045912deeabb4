// Request/reply exchange with managers and port mappers over one connected
// TCP socket: one request written, the reply that follows read as its answer.
// Functions return 0 or -1 with an errno-style code in an unsigned 32-bit
// out-parameter (12 no memory, 22 bad reply magic, 104 connection closed,
// 110 no reply in time, or the peer's extended error).
#pragma once
#include <poll.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "include/zrfsmsg.h"

// Every wait of this library goes through poll_fn, and it reads time and
// the environment through libutil/zrenv.h, so tests can make a reply "late"
// without waiting for it. Process-wide; tests swap it while no exchange runs.
typedef struct FsmCommEnv {
    int (*poll_fn)(struct pollfd *fds, nfds_t nfds, int timeout_ms);
} FsmCommEnv_t;
extern FsmCommEnv_t FsmCommEnv;
extern const FsmCommEnv_t FsmCommEnvDefault;

uint64_t FsmNowMs(void);    // monotonic milliseconds (ZrMonotonicUsec)

// Process-wide cookie counter; the first request takes 1.
extern std::atomic<uint32_t> MsgNumber;
uint32_t FsmNextMsgNumber(void);

enum { FSM_DEFAULT_WAIT_MS = 30000 };
constexpr uint64_t FSM_NO_DEADLINE = UINT64_MAX;    // deadline meaning "wait without limit"

// Reply wait limit in milliseconds: "TIMEDWAIT_VALUE" seconds when it holds a
// decimal number above 0, else 30,000. Read afresh on every call.
int FsmReplyWaitMs(void);

[[nodiscard]] int _sendrcvmsg(int sockfd, void *msgbuf, size_t osize, size_t isize, uint32_t *error, int allowtimeout);
[[nodiscard]] int SendRcvMsg(int sockfd, void *msgbuf, size_t osize, size_t isize, uint32_t *error);
// Bytes of a reply that arrived in a buffer of isize bytes after a
// successful exchange: decoders read no further.
size_t FsmReplyLength(const void *msgbuf, size_t isize);

// Reads exactly size bytes (fewer only when the peer closes first); -1 with
// errno on failure. Waits without limit for a non-blocking socket.
ssize_t rerecv(int socket, void *buff, ssize_t size, int allow_eintr);

// As rerecv, but gives up with ETIMEDOUT once the monotonic clock of
// FsmCommEnv reaches deadline_ms (FSM_NO_DEADLINE: no limit).
ssize_t FsmRecvExact(int fd, void *buf, size_t size, int allow_eintr, uint64_t deadline_ms);
// Writes all of buf with the no-signal flag; 0, or -1 with errno. With a
// deadline, a peer that stops reading cannot block the writer past it.
int FsmSendAll(int fd, const void *buf, size_t size, uint64_t deadline_ms);
// Deadline this many milliseconds from now.
uint64_t FsmDeadline(int ms);

// Header builders: class-2 (admin tap) and any class. Fill flags, status and
// extended error with 0 and take the next cookie. 0, or -1 when bufsz < 24.
[[nodiscard]] int buildreqmsg(void *buffer, size_t bufsz, uint8_t type, uint16_t subtype);
[[nodiscard]] int buildclntmsg(void *buffer, size_t bufsz, uint8_t msgclass, uint8_t type, uint16_t subtype);

int FsmGetHostName(size_t hostnameSz, char *hostname);
