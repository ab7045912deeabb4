// The HA daemon: the pair's state, its files, the checks that run before
// every command, the commands, the network loop and its workers. One
// hm_daemon_t is one daemon; the program (main_daemon.cpp) runs one under the
// watcher, tests run one in-process against a stand-in peer.
//
// Lock order: hm_daemon_t::state_lock, then hm_daemon_t::log_lock. The
// state lock is never held across a peer exchange, a port-mapper request, a
// control-device call or an external command: a worker copies the state
// out, does the slow step, and merges what it learned back under the lock.
#pragma once
#include <pthread.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "authlib/qvauth.h"
#include "include/zrnettypes.h"
#include "qvhamgr/hmproto.h"

// The external commands: "DSM_control status", "service zrfs start|stop",
// the mirror sync script. Same seam shape as every user-space seam; a null
// member runs the program without a shell (fixed argv, fixed PATH, output
// appended to the command trace).
struct hm_ext_ops_t {
    void *ctx = nullptr;
    // argv is null-terminated; the program's exit status, or -1 when it could
    // not run or died by a signal. trace_fd: the trace, opened O_APPEND (-1:
    // output discarded).
    int (*run)(void *ctx, const char *const *argv, int trace_fd) = nullptr;
};
// Swaps the table in (null: the defaults); returns the one it replaced.
const hm_ext_ops_t *HmExtInstall(const hm_ext_ops_t *ops);
const hm_ext_ops_t *HmExtDefaults(void);

struct hm_config_t {
    std::string hostname;           // for the port-mapper connections
    std::string configured_marker;  // "QVTW_HA_CONFIGURED" or /usr/dorq/install/.qvtw_ha_configured
    std::string failed_marker;      // "HA_IDLE_FAILED_STARTUP" or <install>/.ha_idle_failed_startup
    std::string state_file;         // <install>/.ha_mgr
    std::string peer_file;          // <config>/ha_peer
    std::string debug_dir;          // log and command trace
    std::string ras_dir;            // holds ras/queue/local
    std::string syncha;             // /usr/dorq/util/syncha.sh
    // Listening address; empty: any (IPv6 socket, IPv4 only without IPv6).
    // Tests and the pair give each daemon its own.
    std::string listen_addr;
    uint64_t max_log_size = 1 << 20;    // 0: unlimited
    int max_log_files = 4;
};
// Defaults from the environment and the install tree.
void HmConfigDefaults(hm_config_t *cfg, const char *hostname);
// "HAMGR_MAX_LOGSIZE": number in any base, optional k/m/g, at least 65536;
// "unlimited" -> 0; unset or 0 -> 1 MiB.
uint64_t HmParseLogSize(const char *text);

enum { HM_MAX_CONNS = 24, HM_WORKERS = 8, HM_REQ_DEADLINE_MS = 15000 };

struct hmconn_s {
    int hm_type = 0;
    int hm_local_sockfd = -1;
    in46addr_t hm_ipaddr{};
    uint16_t hm_local_port = 0;
    time_t hm_ctime = 0, hm_rtime = 0, hm_ptime = 0;
    uint64_t deadline_ms = 0;       // the request must be whole by then
    size_t have = 0;                // bytes of hm_msg read so far
    uint8_t hm_msg[HAMGR_MSG_SIZE] = {};
    bool queued = false;
    // With the shared secret configured, the first bytes read are the
    // answer to this challenge; no request is read before it checks out.
    bool auth_pending = false;
    uint64_t challenge = 0;
};

// The reply of one command, before it goes on the wire.
struct hm_reply_t {
    uint16_t status = 0;
    uint16_t sub_status = 0;
    uint16_t peer_reachable = 0;
    bool unsupported = false;       // header status 255, extended error EPERM
    bool none = false;              // no reply at all: the connection just closes
};

struct hm_daemon_t {
    hm_config_t cfg;
    hm_peer_t peer;

    // Protected by state_lock: the cluster state, the last saved state and
    // the bookkeeping of the once-an-hour and once-in-200 logs.
    std::mutex state_lock;
    hmstate st{};
    hmstate saved{};
    time_t saved_time = 0;
    bool failed_notice = false;
    time_t failed_notice_time = 0;
    int peer_failures = 0;
    time_t last_resp_log = 0;
    bool ras_seq_truncated = false;

    // Protected by log_lock.
    std::mutex log_lock;
    int log_fd = -1;

    // Set at start when a shared secret file exists: every connection
    // authenticates before its request is read. auth_key_ok is false when
    // the file is there but unusable: then every connection is refused.
    bool auth_on = false;
    bool auth_key_ok = false;
    QvfsSecretKey_t auth_key{};

    // The network loop and workers.
    int listen_fd = -1;
    uint16_t port = 0;
    hmconn_s conns[HM_MAX_CONNS];
    std::mutex q_lock;              // protects queue and stopping
    std::condition_variable q_cond;
    std::deque<int> queue;          // slots whose request was read
    bool stopping = false;
    std::vector<std::thread> workers;
    std::thread loop;
    std::atomic<bool> loop_stop{false};
    std::atomic<uint64_t> served{0};
    time_t last_table_log = 0;
    time_t refused_log_time = 0;    // refusals at accept (network loop only)
    unsigned long refused_since = 0;
    // Reads the peer file off the network loop: a name that does not
    // resolve holds only this thread.
    std::thread peer_reader;
    std::mutex peer_reader_lock;
    std::condition_variable peer_reader_cond;
    std::atomic<bool> peer_reader_stop{false};
    // This server's own address, found at start.
    in46addr_t self_addr{};
};

// State set-up: 0, 1 when the daemon is unconfigured, -1 on a failure.
int HmDaemonInit(hm_daemon_t *d, const hm_config_t *cfg);
// Peer file, listening socket, workers, RAS directories, and (when
// own_loop) the network loop on a thread of its own. 0 or -1.
int HmDaemonStart(hm_daemon_t *d, bool own_loop);
// The network loop on the caller's thread until HmDaemonStop or a fatal error
// (-1).
int HmDaemonLoop(hm_daemon_t *d);
void HmDaemonStop(hm_daemon_t *d);

// One request as a worker runs it (common processing, then the command, then
// the state file when the state changed): the reply in *req (answered in
// place) and *rep. The network loop and the tests both come through here.
void HmDaemonHandle(hm_daemon_t *d, HAMgrMsg *req, hm_reply_t *rep);

// Pieces the tests reach directly.
hmstate HmDaemonState(hm_daemon_t *d);
void HmDaemonSetState(hm_daemon_t *d, const hmstate &s);
// Reads the state file into the cluster state: 0 or -1.
int HmReadStateFile(hm_daemon_t *d);
// Writes it (temp, fsync, rename): 0 or -1.
int HmWriteStateFile(hm_daemon_t *d, const hmstate &s);
// Writes one RAS queue event file: 0 or -1.
int HmRasQueueEvent(hm_daemon_t *d, const char *event, const char *detail);
// The daemon's log line (file and system log).
void HmDaemonLog(hm_daemon_t *d, int level, const char *text);
// Node-reset control: MON_SUSPEND (disable), MON_RESUME (enable), MON_SMITH.
int hm_SMITH_op(unsigned long request);
// The owner of the local TCP connection whose client end is (addr, port) and
// whose server end is local port `server_port`: its uid, or -1 when not found.
long HmLocalSocketOwner(const in46addr_t *addr, uint16_t port, uint16_t server_port);
// Leaves the log hook and closes the log file (HmDaemonStop does it).
void HmDaemonDetachLog(hm_daemon_t *d);
// The RAS queue directories (a non-directory of the same name is removed).
int HmMakeRasDirs(hm_daemon_t *d);
