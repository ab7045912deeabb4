/*
 * Tracks the address of the peer daemon and carries one request and its reply over a socket.
 * hm_peer_init reads the ha_peer file into an hm_peer_t and hm_peer_get copies the result out
 * under the same lock, ready for one of the connect functions, whose socket then serves
 * hm_cmd_req. The exchange sends a fixed-size message, reads the reply header and then its body
 * against one deadline, and folds the reply into the caller's hmstate. The log hook and the debug
 * directory are shared by the whole process and guarded for use from several threads.
 */
#include "qvhamgr/hmproto.h"
#include "authlib/qvauth.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include "libutil/zrenv.h"
#include "libutil/zrnet.h"
#include "libutil/zrsockio.h"

namespace {

void StderrLog(int level, const char *text) { fprintf(stderr, "%s: %s\n", HmLevelName(level), text); }

// Null means that no hook is set, and HmLog then falls back to StderrLog.
std::atomic<hm_log_fn> LogFn{nullptr};
std::mutex DebugDirLock;
std::string DebugDir;

}  // namespace

hm_log_fn HmSetLog(hm_log_fn fn) { return LogFn.exchange(fn); }

const char *HmLevelName(int level)
{
    static const char *const names[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "(debug)"};
    // The range test guards the table: levels 0 to 7 have a name, while -1 or 8 gives "*UNKNOWN*".
    return level >= 0 && level <= HM_LOG_DEBUG ? names[level] : "*UNKNOWN*";
}

void HmFormatLine(char *text, size_t len, const char *fmt, va_list ap)
{
    vsnprintf(text, len, fmt, ap);
    // The stored text is measured, not the result of vsnprintf, which counts the uncut length and
    // would point past the buffer after a cut.
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = 0;
}

void HmLog(int level, const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    HmFormatLine(text, sizeof text, fmt, ap);
    va_end(ap);
    // Loaded once, so that a HmSetLog(nullptr) on another thread cannot make the pointer null
    // between the test and the call.
    hm_log_fn fn = LogFn.load();
    (fn ? fn : StderrLog)(level, text);
}

void HmSetDebugDir(const char *dir)
{
    std::lock_guard<std::mutex> g(DebugDirLock);
    // A null directory is stored as an empty one, since a std::string must not be assigned from a
    // null pointer.
    DebugDir = dir ? dir : "";
}

const char *HmDebugDir(void)
{
    // Set once at start-up, before any exchange.
    std::lock_guard<std::mutex> g(DebugDirLock);
    return DebugDir.c_str();
}

// ---- peer file ----

namespace {

bool Cancelled(const hm_peer_t *p) { return p->cancel != nullptr && p->cancel->load(); }

// The wait between two tries, in short steps so that a cancel is seen:
// false when cancelled.
bool Nap(const hm_peer_t *p)
{
    constexpr uint64_t kStep = 100000;
    // A retry_usec of 250000 gives sleeps of 100000, 100000 and 50000, so a cancel is noticed
    // after about a tenth of a second at the latest.
    for (uint64_t slept = 0; slept < p->retry_usec; slept += kStep) {
        if (Cancelled(p))
            return false;
        ZrSleepUsec(p->retry_usec - slept < kStep ? p->retry_usec - slept : kStep);
    }
    // Catches a cancel that arrived during the last step.
    return !Cancelled(p);
}

}  // namespace

// Works on local variables and takes the lock only to compare and to store, so hm_peer_get is not
// held up while a name is being resolved. With the default 5 tries, the 4 waits of 4 s alone can
// take 16 s. True means that a new state was stored, even if that state is "not valid"; a missing,
// unchanged or cancelled reading returns false.
bool hm_peer_init(hm_peer_t *p, const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        std::lock_guard<std::mutex> g(p->lock);
        // Logged when a valid peer is lost or on the very first look, so that repeated calls do
        // not fill the log while the file stays away.
        if (p->valid || !p->seen)
            HmLog(LOG_INFO, "HAMgr: Missing the %s file\n", path);
        p->valid = false;
        p->seen = true;
        // Clearing the time makes a file that comes back count as changed, even when it returns
        // with its old modification time.
        p->mtime = {};
        return false;
    }
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (p->seen && p->mtime.tv_sec == st.st_mtim.tv_sec && p->mtime.tv_nsec == st.st_mtim.tv_nsec)
            return false;
    }
    in46addr_t addr{};
    bool valid = false;
    bool opened = false;
    uint16_t port = HAMGR_DEFAULT_PORT;
    if (!S_ISREG(st.st_mode)) {
        HmLog(LOG_WARNING, "HAMgr: ha_peer file is not a flat file\n");
    } else if (FILE *f = fopen(path, "re"); !f) {
        HmLog(LOG_WARNING, "HAMgr: Could not open ha_peer file\n");
    } else {
        opened = true;
        char line[256];
        while (fgets(line, sizeof line, f)) {
            size_t n = strlen(line);
            bool whole = n > 0 && line[n - 1] == '\n';
            if (whole)
                line[--n] = 0;
            else if (!feof(f)) {
                // Longer than the line buffer: skip the rest of it.
                int c;
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
            }
            if (n == 0 || line[0] == '#')
                continue;
            char *name = nullptr;
            uint16_t lport = 0;
            if (ExtractAddrPort(line, &name, &lport) != 0 || !name || !*name)
                continue;
            if (strlen(name) > 255) {
                HmLog(LOG_WARNING, "HAMgr: HA peer node name '%s' too long (%d) - ignored.\n", name,
                      static_cast<int>(strlen(name)));
                continue;
            }
            if (lport)
                port = lport;
            int tries = p->tries > 0 ? p->tries : 1;
            int err = 0;
            int i;
            for (i = 0; i < tries; i++) {
                // A numeric address stands as written (the resolver would
                // fold every 127.x address into 127.0.0.1).
                if (ZrParseAddr(name, &addr) == 0 || GetHostByName(name, &addr) == 0)
                    break;
                // Falls back to ENOENT when the resolver left errno at zero, so that the log line
                // does not report success.
                err = errno ? errno : ENOENT;
                // Nothing has been stored at this point, the modification time included, so a
                // later call reads the file again.
                if (i + 1 < tries && !Nap(p)) {
                    fclose(f);
                    return false;
                }
            }
            // Every try failed. The peer is stored as invalid together with the file's time, so
            // the name is not tried again until the file changes.
            if (i == tries) {
                HmLog(LOG_ERR, "HAMgr: hm_peer_init failed GetHostByName of '%s' (%s)\n", name, strerror(err));
                break;
            }
            // The wildcard and broadcast addresses resolve but name no single host, so they leave
            // the peer invalid.
            valid = strcmp(name, "0.0.0.0") != 0 && strcmp(name, "255.255.255.255") != 0;
            // Only the first usable entry counts; later lines are not looked at.
            break;
        }
        fclose(f);
    }
    std::lock_guard<std::mutex> g(p->lock);
    p->addr = addr;
    p->valid = valid;
    // A file that could not be opened leaves the earlier port in place, whereas one that opened
    // without naming a port sets the default.
    if (opened)
        p->port = port;
    p->seen = true;
    // This time was taken before the reading, so a write made meanwhile shows up as a newer time
    // on the next call.
    p->mtime = st.st_mtim;
    return true;
}

void hm_peer_get(hm_peer_t *p, bool *valid, in46addr_t *addr, uint16_t *port)
{
    std::lock_guard<std::mutex> g(p->lock);
    if (valid)
        *valid = p->valid;
    if (addr)
        *addr = p->addr;
    if (port)
        *port = p->port;
}

// ---- exchange ----

namespace {

// Each of the two attempts gets its own 500 ms, and only a failed connection is retried: a refused
// authentication ends the call at once. The reason may be null, otherwise it must have room for
// HAMGR_REASON_LEN bytes.
int Connect(const in46addr_t *addr, uint16_t port, char *reason, bool as_daemon)
{
    // Without the shared secret a daemon's requests are known by their
    // privileged source port.
    bool reserved = as_daemon && !auth_secret_present();
    int err = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = reserved ? ZrConnectFromPortBefore(addr, port, HM_RESERVED_PORT_LO, HM_RESERVED_PORT_HI,
                                                    ZrDeadlineMs(500), &err)
                          : ZrConnectBefore(addr, port, ZrDeadlineMs(500), &err);
        if (fd >= 0) {
            // With the shared secret configured, every daemon connection
            // starts with the mutual challenge.
            if (auth_secret_present() && !client_authenticate(fd)) {
                close(fd);
                if (reason)
                    snprintf(reason, HAMGR_REASON_LEN, "%s", "authentication failed");
                // Set after close and snprintf, either of which may change errno.
                errno = EACCES;
                return -1;
            }
            return fd;
        }
        if (attempt == 0)
            HmLog(HM_LOG_DEBUG, "Failed connection (%s)--retrying\n", strerror(err));
    }
    if (reason)
        snprintf(reason, HAMGR_REASON_LEN, "%s", strerror(err));
    return -1;
}

}  // namespace

int hm_connect(const in46addr_t *addr, uint16_t port, char *reason) { return Connect(addr, port, reason, false); }

int hm_connect_peer(const in46addr_t *addr, uint16_t port, char *reason) { return Connect(addr, port, reason, true); }

namespace {

// The failed exchange: -1 with the reason.
int Failed(char *reason, int err, bool unsupported)
{
    if (reason)
        snprintf(reason, HAMGR_REASON_LEN, "%s", unsupported ? "unsupported message" : strerror(err));
    // Set last, because strerror and snprintf may change errno on the way.
    errno = err;
    return -1;
}

}  // namespace

int hm_cmd_req(int fd, hmstate *state, int *peer_reachable, int cmd, int flags, uint32_t data, char *reason)
{
    return hm_cmd_req_wait(fd, state, peer_reachable, cmd, flags, data, reason, cmd == HM_GET_STATUS ? 15000 : 600000);
}

int hm_cmd_req_wait(int fd, hmstate *state, int *peer_reachable, int cmd, int flags, uint32_t data, char *reason,
                    int wait_ms)
{
    if (fd < 0)
        return Failed(reason, EBADF, false);
    HAMgrMsg m{};
    m.stdmsg.msgclass = MSGCLASS_HAMGR;
    m.stdmsg.type = HAMGR_MSG_TYPE;
    m.type = static_cast<uint16_t>(cmd);
    m.flags = static_cast<uint16_t>(flags);
    if (cmd == HM_SET_MODE)
        m._data32 = data;
    // The flags are compared as a whole value, not tested as bits. Without a state the local
    // fields are sent as zero.
    if (flags == HM_FLAG_PEER && state) {
        m.local_mode = state->hm_lmode;
        m.local_status = state->hm_lstatus;
        m.local_mode_ts = hm_ts32(state->hm_lmode_ts);
        m.local_peerdown = state->hm_peerdown;
        m.local_peerdown_ts = hm_ts32(state->hm_peerdown_ts);
    }
    uint8_t buf[HAMGR_MSG_SIZE];
    HAMgrMsgEncode(&m, buf);
    // One deadline covers the sending, the wait and both reads, so the steps together cannot
    // exceed wait_ms, and a retry after EINTR does not extend it.
    uint64_t deadline = ZrDeadlineMs(wait_ms);
    if (ZrSendAll(fd, buf, sizeof buf, deadline) != 0)
        return Failed(reason, errno, false);

    for (;;) {
        short rev = 0;
        if (ZrWaitFd(fd, POLLIN, 0, deadline, &rev) == 0)
            break;
        // Copied before HmLog runs, which may overwrite errno.
        int e = errno;
        if (e == EINTR) {
            HmLog(HM_LOG_DEBUG, "interrupted read from socket--retrying\n");
            continue;
        }
        if (e == ETIMEDOUT) {
            HmLog(HM_LOG_DEBUG, "socket poll returned 0x%x (may have timed out)\n", 0);
            return Failed(reason, ETIMEDOUT, false);
        }
        HmLog(HM_LOG_DEBUG, "failed socket poll (%d)\n", e);
        return Failed(reason, e, false);
    }
    memset(buf, 0, sizeof buf);
    // The header comes first because it holds the length that says how much is still to be read.
    ssize_t got = ZrRecvExact(fd, buf, ZRFSMSG_HDR_SIZE, 1, deadline);
    if (got < 0)
        return Failed(reason, errno, false);
    if (got < ZRFSMSG_HDR_SIZE) {
        HmLog(HM_LOG_DEBUG, "rerecv message header is too small (%d)\n", static_cast<int>(got));
        return Failed(reason, ECONNRESET, false);
    }
    zrfsmsg_t h;
    if (HAMgrMsgDecodeReplyHeader(buf, ZRFSMSG_HDR_SIZE, &h) != HM_DEC_OK) {
        HmLog(HM_LOG_DEBUG, "rerecv message header is invalid\n");
        return Failed(reason, EINVAL, false);
    }
    // The subtraction and the read into buf need h.length to lie between ZRFSMSG_HDR_SIZE and
    // HAMGR_MSG_SIZE.
    size_t rest = h.length - ZRFSMSG_HDR_SIZE;
    if (rest > 0) {
        got = ZrRecvExact(fd, buf + ZRFSMSG_HDR_SIZE, rest, 1, deadline);
        if (got < 0) {
            HmLog(HM_LOG_DEBUG, "rerecv message returned negative value (%d)\n", errno);
            return Failed(reason, errno, false);
        }
        if (static_cast<size_t>(got) < rest) {
            HmLog(HM_LOG_DEBUG, "rerecv message is too small (%d)\n", static_cast<int>(got));
            return Failed(reason, ECONNRESET, false);
        }
    }
    // An error in the header ends the exchange before the body is decoded, so *state and
    // *peer_reachable stay as they were. An extended error of 0 is reported as EIO.
    if (h.status != 0) {
        HmLog(HM_LOG_DEBUG, "message-status extended error (%d)\n", h.extended_error);
        bool unsupported = h.status == ZRFSMSG_STATUS_EXTENDED && h.extended_error == EPERM;
        return Failed(reason, h.extended_error ? h.extended_error : EIO, unsupported);
    }
    HAMgrMsg r;
    if (HAMgrMsgDecodeReply(buf, h.length, &r) != HM_DEC_OK) {
        HmLog(HM_LOG_DEBUG, "rerecv message header is invalid\n");
        return Failed(reason, EINVAL, false);
    }
    if (peer_reachable)
        *peer_reachable = r.peer_reachable;
    // Runs before the reply status is looked at, so a refused request still refreshes the caller's
    // view.
    if (state) {
        if (flags == HM_FLAG_PEER) {
            state->hm_pmode = r.local_mode;
            state->hm_pstatus = r.local_status;
            state->hm_pmode_ts = r.local_mode_ts;
        } else {
            state->hm_lmode = r.local_mode;
            state->hm_lstatus = r.local_status;
            state->hm_lmode_ts = r.local_mode_ts;
            state->hm_pmode = r.peer_mode;
            state->hm_pstatus = r.peer_status;
            state->hm_pmode_ts = r.peer_mode_ts;
            state->hm_peerdown = r.local_peerdown;
            state->hm_peerdown_ts = r.local_peerdown_ts;
        }
    }
    if (r.status != 0) {
        HmReasonText(reason, reason ? HAMGR_REASON_LEN : 0, HmDebugDir(), m.type, m.flags, m._data32, r.status,
                     r.sub_status);
        // A peer that failed to start does not fail the request: the caller gets 0 and finds the
        // explanation in the reason text.
        return r.sub_status == HM_R_PEER_FAILED_STARTUP ? 0 : r.status;
    }
    return 0;
}
