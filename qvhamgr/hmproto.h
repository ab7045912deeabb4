// The code both the HA command and the daemon run: the log hook, the peer
// file, connecting to a daemon and one request/reply exchange.
#pragma once
#include <syslog.h>
#include <sys/stat.h>
#include <cstdarg>
#include <ctime>
#include <atomic>
#include <mutex>
#include "include/zrnettypes.h"
#include "qvhamgr/hamsg.h"

// ---- log ----

enum { HM_LOG_DEBUG = LOG_DEBUG };  // the daemon never sends these to the system log
typedef void (*hm_log_fn)(int level, const char *text);
// The daemon logs to its file and the system log, the command to standard
// error; null restores the standard-error form. Returns the one replaced.
hm_log_fn HmSetLog(hm_log_fn fn);
void HmLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A log message: formatted, cut at len - 1, one trailing line feed removed.
void HmFormatLine(char *text, size_t len, const char *fmt, va_list ap);
// "EMERG"... "(debug)", "*UNKNOWN*".
const char *HmLevelName(int level);

// Where the reason texts point for the trace file (the debug directory).
void HmSetDebugDir(const char *dir);
const char *HmDebugDir(void);

// ---- peer file ----

// The peer as the "ha_peer" file names it. The address is re-read only when
// the file's modification time changes; readers copy it under its lock.
struct hm_peer_t {
    std::mutex lock;
    in46addr_t addr{};
    bool valid = false;
    uint16_t port = 0;          // 0 until the file opened: the daemon then cannot be reached
    bool seen = false;          // a modification time was taken
    struct timespec mtime {};
    // Name resolution attempts per reading, with `retry_usec` between them.
    int tries = 5;
    uint64_t retry_usec = 4000000;
    // When set and true, a reading under way gives up between its tries and
    // changes nothing (the daemon stopping).
    const std::atomic<bool> *cancel = nullptr;
};
// (Re)reads `path`. Returns true when the file was read afresh.
bool hm_peer_init(hm_peer_t *p, const char *path);
// A consistent copy: valid, address, port.
void hm_peer_get(hm_peer_t *p, bool *valid, in46addr_t *addr, uint16_t *port);

#define HM_PEER_INVALID_TEXT "missing, unconfigured or invalid ha_peer file"

// ---- exchange ----

// A connected socket to a daemon, or -1 with the reason (two attempts of
// 500 ms each).
int hm_connect(const in46addr_t *addr, uint16_t port, char *reason);
// The same for a daemon's request to its peer. Without the shared secret
// it leaves from a privileged port (HM_RESERVED_PORT_LO to _HI), the only
// kind the peer takes its requests from.
enum { HM_RESERVED_PORT_LO = 512, HM_RESERVED_PORT_HI = 1023 };
int hm_connect_peer(const in46addr_t *addr, uint16_t port, char *reason);

// One request and its reply on fd. -1 when the exchange failed (reason
// filled), else the reply status, 0 with the reason filled for reason 1.
// With flags 2 the request carries the sender's own state from *state and the
// reply's local fields become its peer fields; with flags 1 the reply's view
// replaces *state. *peer_reachable (may be null) gets the reply's flag.
int hm_cmd_req(int fd, hmstate *state, int *peer_reachable, int cmd, int flags, uint32_t data, char *reason);
// The same with an explicit wait for the reply (milliseconds), for tests and
// the benchmark; hm_cmd_req waits 15 s for "get status", else 600 s.
int hm_cmd_req_wait(int fd, hmstate *state, int *peer_reachable, int cmd, int flags, uint32_t data, char *reason,
                    int wait_ms);

// Timestamps travel as the low 32 bits of the seconds.
inline uint32_t hm_ts32(time_t t) { return static_cast<uint32_t>(static_cast<uint64_t>(t)); }
