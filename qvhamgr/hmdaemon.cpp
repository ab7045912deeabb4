/*
 * Carries out HA requests for one server of a pair and keeps the pair's modes, statuses and
 * peerdown flag in step with the service, the port mapper, the node-reset device and a state file.
 * HmDaemonInit must succeed first; HmDaemonHandle then checks the pair through CommonProcessing,
 * runs a handler from kCommands, saves the state and turns the request into its reply. Handlers
 * work on copies of the state, so they take a new copy after a step that may change it. state_lock
 * guards the state and log_lock the log file; logging may happen under state_lock, so log code
 * must not take state_lock.
 */
#include "qvhamgr/hmdaemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "fsmlib/hamon.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrenv.h"
#include "libutil/zrioctl.h"
#include "libutil/zrlog.h"
#include "libutil/zrnet.h"
#include "libutil/zrpanic.h"
#include "libutil/zrseam.h"
#include "libutil/zrsockio.h"

// ---- external commands ----

namespace {

// The programs run with this search path only, whatever the caller's.
constexpr const char *kFixedPath = "PATH=/usr/dorq/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Returns the program's exit code, 127 when it could not be executed, and -1 when the fork or the
// wait failed or a signal ended the program.
int DefaultRun(void *, const char *const *argv, int trace_fd)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int out = trace_fd >= 0 ? trace_fd : open("/dev/null", O_WRONLY);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0) {
            // dup2 gives descriptors 1 and 2 without the close-on-exec flag, so the program keeps
            // its output while the trace descriptor opened by RunExternal closes at the exec.
            dup2(out, 1);
            dup2(out, 2);
        }
        // A signal mask survives exec. Without this the program would start with whatever signals
        // the calling thread had blocked and could ignore a termination request.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        char *const envp[] = {const_cast<char *>(kFixedPath), const_cast<char *>("LANG=C"), nullptr};
        // The search follows the fixed path, never the daemon's own PATH.
        if (strchr(argv[0], '/')) {
            execve(argv[0], const_cast<char *const *>(argv), envp);
        } else {
            // Skips the five characters of "PATH=" to get at the list of directories.
            const char *dirs = kFixedPath + 5;
            while (*dirs) {
                // Each turn tries one directory. execve returns only on failure, so the loop
                // simply goes on: "service" is tried as /usr/dorq/bin/service, then
                // /usr/sbin/service, and so on. A path that does not fit the buffer is passed
                // over.
                const char *end = strchr(dirs, ':');
                size_t n = end ? static_cast<size_t>(end - dirs) : strlen(dirs);
                char path[512];
                if (snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(n), dirs, argv[0]) <
                    static_cast<int>(sizeof path))
                    execve(path, const_cast<char *const *>(argv), envp);
                dirs += n + (end ? 1 : 0);
            }
        }
        // _exit rather than exit, so the child neither runs the daemon's exit handlers nor flushes
        // its copied stdio buffers a second time. 127 is the shell's code for a command not found.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

const hm_ext_ops_t kExtDefaults = {nullptr, DefaultRun};
ZrSeam<hm_ext_ops_t> ExtSeam(kExtDefaults);

time_t Now() { return static_cast<time_t>(ZrWallUsec() / 1000000); }

}  // namespace

const hm_ext_ops_t *HmExtInstall(const hm_ext_ops_t *ops) { return ExtSeam.install(ops); }
const hm_ext_ops_t *HmExtDefaults(void) { return &kExtDefaults; }

// ---- configuration ----

uint64_t HmParseLogSize(const char *text)
{
    // Unset, empty, unreadable and zero values all give the default of 1 MiB (1 << 20).
    if (!text || !*text)
        return 1 << 20;
    // 0 stands for no limit: HmDaemonLog tests the size for non-zero before it thinks of rotating.
    if (strcasecmp(text, "unlimited") == 0)
        return 0;
    char *end = nullptr;
    errno = 0;
    // Base 0 also accepts hexadecimal with 0x and octal with a leading 0, so "010k" is 8 KiB.
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text)
        return 1 << 20;
    unsigned shift = 0;
    // Only the first character after the number counts, so "2m" and "2mb" are both 2 MiB. An
    // unknown suffix leaves the number as bytes.
    switch (*end) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    default: break;
    }
    if (v == 0)
        return 1 << 20;
    // Tested before the shift, which would drop the high bits. A size too large for 64 bits is
    // treated as no limit.
    if (shift && v > (UINT64_MAX >> shift))
        return 0;
    v <<= shift;
    // The smallest limit is 64 KiB: "16k" becomes 16384 and is raised to 65536. This also keeps a
    // freshly rotated log well under its limit.
    return v < 65536 ? 65536 : v;
}

void HmConfigDefaults(hm_config_t *cfg, const char *hostname)
{
    char buf[512];
    cfg->hostname = hostname ? hostname : "";
    // The environment comes before the built-in path, and a variable set to nothing counts as
    // unset. If the built-in path cannot be formed either, the field keeps what it held.
    const char *e = ZrGetenv("QVTW_HA_CONFIGURED");
    if (e && *e)
        cfg->configured_marker = e;
    else if (ZrHostPath("/usr/dorq/install/.qvtw_ha_configured", buf, sizeof buf) == 0)
        cfg->configured_marker = buf;
    e = ZrGetenv("HA_IDLE_FAILED_STARTUP");
    cfg->failed_marker = e && *e ? std::string(e) : std::string(GetZrfsRoot()) + "/install/.ha_idle_failed_startup";
    cfg->state_file = std::string(GetZrfsRoot()) + "/install/.ha_mgr";
    cfg->peer_file = std::string(GetZrfsConfigDir()) + "/ha_peer";
    cfg->debug_dir = GetZrfsDebugDir();
    cfg->ras_dir = GetZrfsRasDir();
    if (ZrHostPath("/usr/dorq/util/syncha.sh", buf, sizeof buf) == 0)
        cfg->syncha = buf;
    cfg->max_log_size = HmParseLogSize(ZrGetenv("HAMGR_MAX_LOGSIZE"));
    e = ZrGetenv("HAMGR_MAX_LOGFILES");
    int n = e ? atoi(e) : 0;
    // atoi gives 0 for text that is not a number, so such text, zero and negative counts all end
    // up as 4. RotateLog relies on at least 1.
    cfg->max_log_files = n > 0 ? n : 4;
}

// ---- log ----

namespace {

// The daemon that log lines from shared code go to. It is atomic because the hook may read it in
// one thread while HmDaemonInit or HmDaemonDetachLog changes it in another.
std::atomic<hm_daemon_t *> LogDaemon{nullptr};

void DaemonLogHook(int level, const char *text)
{
    hm_daemon_t *d = LogDaemon.load();
    if (d)
        HmDaemonLog(d, level, text);
    else
        fprintf(stderr, "%s: %s\n", HmLevelName(level), text);
}

std::string LogPath(const hm_daemon_t *d) { return d->cfg.debug_dir + "/" + HAMGR_LOG_NAME; }

void OpenLog(hm_daemon_t *d)
{
    // On failure log_fd stays negative; HmDaemonLog then still sends non-debug lines to syslog and
    // writes nothing to a file.
    d->log_fd = open(LogPath(d).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (d->log_fd < 0)
        ZrSyslog(LOG_ERR, "HAMgr Debug logger_init, log file \"%s\" open failed - (errno %d) %s", LogPath(d).c_str(),
                 errno, strerror(errno));
}

// Log lock held.
void RotateLog(hm_daemon_t *d)
{
    close(d->log_fd);
    d->log_fd = -1;
    int n = d->cfg.max_log_files;
    auto numbered = [&](int i) { return d->cfg.debug_dir + "/" + HAMGR_LOG_NAME + "_" + std::to_string(i); };
    unlink(numbered(n).c_str());
    // Moves from the oldest to the newest, so no rename lands on a file that has not been moved
    // yet. With n = 4: _4 is deleted, _3 becomes _4, _2 becomes _3, _1 becomes _2, and the current
    // log then becomes _1.
    for (int i = n; i >= 2; i--)
        rename(numbered(i - 1).c_str(), numbered(i).c_str());
    rename(LogPath(d).c_str(), numbered(1).c_str());
    d->log_fd = open(LogPath(d).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (d->log_fd < 0)
        ZrSyslog(LOG_CRIT, "HAMGR Debug log file \"%s\" open failed - (errno %d) %s", LogPath(d).c_str(), errno,
                 strerror(errno));
}

}  // namespace

void HmDaemonLog(hm_daemon_t *d, int level, const char *text)
{
    // Syslog gets the line before the lock is taken and whatever the state of the log file; debug
    // lines go to the file only.
    if (level != HM_LOG_DEBUG)
        ZrSyslog(level, "%s", text);
    bool rolled = false;
    {
        std::lock_guard<std::mutex> g(d->log_lock);
        if (d->log_fd < 0)
            return;
        time_t t = Now();
        struct tm tm;
        localtime_r(&t, &tm);
        char line[2200];
        int n = snprintf(line, sizeof line, "[%02d%02d %02d:%02d:%02d] 0x%lx %s %s\n", tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long>(pthread_self()),
                         HmLevelName(level), text);
        // snprintf returns the length the full line would have had. Without the cut to 2199 a long
        // text would make write read past the buffer.
        if (n > static_cast<int>(sizeof line) - 1)
            n = sizeof line - 1;
        ssize_t w = write(d->log_fd, line, static_cast<size_t>(n));
        if (w != n)
            ZrSyslog(LOG_CRIT, "Cannot write to debug log file \"%s\" - %s", LogPath(d).c_str(),
                     w < 0 ? strerror(errno) : "short write");
        struct stat st;
        if (d->cfg.max_log_size && fstat(d->log_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= d->cfg.max_log_size) {
            RotateLog(d);
            rolled = d->log_fd >= 0;
        }
    }
    // Must stay outside the block above: the call takes log_lock again, and a std::mutex cannot be
    // locked twice by one thread. The new file starts empty, so the extra line does not set off
    // another rotation.
    if (rolled)
        HmDaemonLog(d, LOG_INFO, "log rolled");
}

namespace {

void Log(hm_daemon_t *d, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void Log(hm_daemon_t *d, int level, const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    HmFormatLine(text, sizeof text, fmt, ap);
    va_end(ap);
    HmDaemonLog(d, level, text);
}

bool Exists(const std::string &p)
{
    // Follows symbolic links, and reports any stat error as absent, not only a missing file.
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Writes `data` to `path` so that a reader sees the old bytes or the new,
// never a part: a temporary beside it, synced, then renamed over it.
int WriteAtomically(const std::string &path, const std::string &data, mode_t mode)
{
    // The temporary name is fixed, so two writers of one path must not run at once. For the state
    // file, SaveState and HmReadStateFile hold state_lock around the write. Being in the same
    // directory, it can be renamed over the target.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    size_t off = 0;
    while (off < data.size()) {
        // write may take only part of the data, so the loop goes on from `off`; an interrupted
        // call is repeated and anything else that makes no progress gives up.
        ssize_t w = write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return -1;
        }
        off += static_cast<size_t>(w);
    }
    // The sync comes before the rename. The other way round, a crash could leave the real name
    // pointing at a file whose data never reached the disk.
    if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

std::string TimeText(time_t t)
{
    struct tm tm;
    char buf[128];
    // When the time cannot be converted the result is a fixed text. It does not begin with a
    // weekday, so ParseTime reads it back as 0.
    if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S %Z", &tm) == 0)
        return "1970-01-01 00:00:00 UTC******BAD TIME INFO";
    return buf;
}

time_t ParseTime(const char *text)
{
    struct tm tm {};
    // Reads what TimeText wrote, up to the seconds. The zone name after them is ignored and the
    // time is taken as local time; text that does not match gives 0.
    const char *end = strptime(text, "%a %Y-%m-%d %H:%M:%S", &tm);
    if (!end)
        return 0;
    // -1 makes mktime work out for itself whether daylight saving applied. The zeroed tm would
    // claim that it did not and put summer times off by an hour.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// ---- external commands, the trace ----

std::string TracePath(const hm_daemon_t *d) { return d->cfg.debug_dir + "/" + HAMGR_TRACE_NAME; }

// Runs one program and returns its exit code, or -1 when it could not be run. The command line and
// the program's output are appended to the trace file.
int RunExternal(hm_daemon_t *d, std::initializer_list<const char *> args)
{
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    std::string text;
    for (const char *a : args) {
        if (!text.empty())
            text += ' ';
        text += a;
    }
    std::string trace = TracePath(d);
    struct stat st;
    // The trace is rolled before a run once it is over 2 MiB, with one old copy kept. If the roll
    // fails the command is not run at all and the caller sees -1.
    if (stat(trace.c_str(), &st) == 0 && st.st_size > 2097152) {
        if (rename(trace.c_str(), (trace + ".old").c_str()) != 0) {
            Log(d, LOG_ERR, "HAMgr: failed to roll %s\n", trace.c_str());
            return -1;
        }
        Log(d, LOG_INFO, "Rolled the %s file\n", trace.c_str());
    }
    int fd = open(trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // A trace that cannot be opened does not stop the command: fd stays negative and DefaultRun
    // sends the output to /dev/null.
    if (fd < 0) {
        Log(d, LOG_ERR, "HAMgr: cannot open trace file (%s)\n", trace.c_str());
    } else {
        std::string head = "\n\n==== " + TimeText(Now()) + " ====\n>>> " + text + "\n\n";
        if (write(fd, head.data(), head.size()) < 0)
            Log(d, LOG_ERR, "HAMgr: cannot open trace file (%s)\n", trace.c_str());
    }
    // The installed table is read once, so the choice of run and the ctx handed to it are taken
    // from the same table.
    const hm_ext_ops_t *ops = ExtSeam.installed();
    int rc = ExtSeam.pick(ops, &hm_ext_ops_t::run)(ops ? ops->ctx : nullptr, argv.data(), fd);
    if (fd >= 0)
        close(fd);
    if (rc < 0)
        Log(d, LOG_ERR, "HAMgr: system(%s) failed\n", text.c_str());
    return rc;
}

}  // namespace

// ---- node-reset control ----

int hm_SMITH_op(unsigned long request)
{
    const char *what = request == MON_SUSPEND  ? "disable SMITH reset"
                       : request == MON_RESUME ? "enable SMITH reset"
                       : request == MON_SMITH  ? "force SMITH"
                                               : nullptr;
    // Only the three requests named above are passed on; any other returns -1 before the device is
    // opened.
    if (!what)
        return -1;
    int fd = ZrIoctlOpen(ZRFSCTL_DEVICE0, O_RDWR);
    if (fd < 0) {
        HmLog(LOG_ERR, "HAMgr: Cannot open ZRFS control device '%s'. (%d)\n", ZRFSCTL_DEVICE0, errno);
        return -1;
    }
    int rc = ZrIoctl(fd, request, nullptr);
    // Saved at once, since closing the device may change errno before it is logged.
    int e = errno;
    ZrIoctlClose(fd);
    if (rc < 0) {
        HmLog(LOG_ERR, "HAMgr: Cannot %s through ZRFS control device '%s' (%d)\n", what, ZRFSCTL_DEVICE0, e);
        return -1;
    }
    return 0;
}

// ---- state ----

hmstate HmDaemonState(hm_daemon_t *d)
{
    // Hands out a copy, so the caller can read it without the lock. The copy does not follow later
    // changes.
    std::lock_guard<std::mutex> g(d->state_lock);
    return d->st;
}

void HmDaemonSetState(hm_daemon_t *d, const hmstate &s)
{
    // Changes the state in memory only; the file follows at the next SaveState.
    std::lock_guard<std::mutex> g(d->state_lock);
    d->st = s;
}

int HmWriteStateFile(hm_daemon_t *d, const hmstate &s)
{
    // Takes no lock itself; the callers here already hold state_lock, and locking again would
    // hang. The local_state, peer_mode and peer_state lines are for people to read:
    // HmReadStateFile accepts them and ignores their values.
    std::string text = "### This file is for internal use. Please don't make any changes! ###\n\n";
    text += std::string("local_mode:") + HmModeName(s.hm_lmode) + "\n";
    text += std::string("local_state:") + HmStateName(s.hm_lstatus) + "\n";
    text += "local_mode_change_time:" + TimeText(s.hm_lmode_ts) + "\n";
    text += std::string("peer_mode:") + HmModeName(s.hm_pmode) + "\n";
    text += std::string("peer_state:") + HmStateName(s.hm_pstatus) + "\n";
    text += "peerdown:" + std::to_string(s.hm_peerdown) + "\n";
    text += "peerdown_change_time:" + TimeText(s.hm_peerdown_ts) + "\n";
    if (WriteAtomically(d->cfg.state_file, text, 0644) != 0) {
        HmLog(LOG_ERR, "HAMgr: cannot open file HA_MGR (%s) for write\n ", d->cfg.state_file.c_str());
        return -1;
    }
    return 0;
}

// Loads the local mode and the peerdown flag with their times. Returns 0, or -1 when the file
// cannot be opened, holds an unknown line, or could not be created for the first time.
int HmReadStateFile(hm_daemon_t *d)
{
    const std::string &path = d->cfg.state_file;
    hmstate s{};
    struct stat st;
    bool missing = stat(path.c_str(), &st) != 0;
    if (missing || !S_ISREG(st.st_mode)) {
        if (missing)
            HmLog(LOG_NOTICE, "HAMgr: file HA_MGR (%s) does not exist! Create this file for the first time\n",
                  path.c_str());
        else
            HmLog(LOG_ERR, "HAMgr: file HA_MGR (%s) is not a regular file--re-create it!\n", path.c_str());
        // The zeroed struct already means peer mode default, both statuses stopped and no
        // peerdown; only the times need real values.
        s.hm_lmode = HM_MODE_DEFAULT;
        s.hm_lmode_ts = Now();
        s.hm_peerdown_ts = Now();
        if (!missing)
            unlink(path.c_str());
        std::lock_guard<std::mutex> g(d->state_lock);
        d->st = s;
        d->saved = s;
        d->saved_time = Now();
        return HmWriteStateFile(d, s);
    }
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        HmLog(LOG_ERR, "HAMgr: cannot open file HA_MGR (%s)\n", path.c_str());
        return -1;
    }
    char line[256];
    int rc = 0;
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = 0;
        // Skips blank lines and the "###" heading that HmWriteStateFile puts at the top.
        if (n == 0 || line[0] == '#')
            continue;
        // Gives the text after the key, or null. The keys include their colon, so "local_mode:"
        // does not match a "local_mode_change_time:" line.
        auto value = [&](const char *key) -> const char * {
            size_t k = strlen(key);
            return strncmp(line, key, k) == 0 ? line + k : nullptr;
        };
        const char *v;
        if ((v = value("local_mode_change_time:"))) {
            s.hm_lmode_ts = ParseTime(v);
        } else if ((v = value("local_mode:"))) {
            int m = HmModeByName(v);
            // An unknown mode name falls back to default instead of failing the whole read.
            s.hm_lmode = static_cast<uint16_t>(m < 0 ? HM_MODE_DEFAULT : m);
        } else if ((v = value("peerdown_change_time:"))) {
            s.hm_peerdown_ts = ParseTime(v);
        } else if ((v = value("peerdown:"))) {
            // Only 0 and 1 mean anything; other values would be a flag no path clears.
            s.hm_peerdown = atoi(v) == 1 ? 1 : 0;
        } else if (value("local_state:") || value("peer_mode:") || value("peer_state:")) {
        } else {
            HmLog(LOG_ERR, "HAMgr: unexpected state info (%s) in file %s)\n", line, path.c_str());
            // Values are gathered in `s` first, so a file refused halfway leaves the daemon's
            // state as it was.
            rc = -1;
            break;
        }
    }
    fclose(f);
    if (rc != 0)
        return rc;
    std::lock_guard<std::mutex> g(d->state_lock);
    // Only what this server decided for itself is restored. The statuses are left alone, as they
    // are found afresh by RefreshLocal and by asking the peer.
    d->st.hm_lmode = s.hm_lmode;
    d->st.hm_lmode_ts = s.hm_lmode_ts;
    d->st.hm_peerdown = s.hm_peerdown;
    d->st.hm_peerdown_ts = s.hm_peerdown_ts;
    // Peer mode and peerdown flag go together. Without the flag the peer mode is not touched,
    // which is why CheckFailedStartup adjusts it after calling this.
    if (s.hm_peerdown)
        d->st.hm_pmode = HM_MODE_PEERDOWN;
    d->saved = d->st;
    d->saved_time = Now();
    return 0;
}

namespace {

// Writes the current state when it differs from the last saved one (or
// always with force). Takes the state lock.
void SaveState(hm_daemon_t *d, bool force)
{
    std::lock_guard<std::mutex> g(d->state_lock);
    const hmstate &s = d->st;
    // The failed-startup mode comes from the marker, not from the file:
    // storing it would keep the server blocked after the marker is gone.
    if (s.hm_lmode == HM_MODE_FAILED_STARTUP)
        return;
    // The times are not compared: a change of time alone is written only with force.
    if (!force && s.hm_lmode == d->saved.hm_lmode && s.hm_lstatus == d->saved.hm_lstatus &&
        s.hm_pmode == d->saved.hm_pmode && s.hm_pstatus == d->saved.hm_pstatus &&
        s.hm_peerdown == d->saved.hm_peerdown)
        return;
    // `saved` moves on only after a good write, so after a failed one the state still differs and
    // a later call tries again.
    if (HmWriteStateFile(d, s) == 0) {
        d->saved = s;
        d->saved_time = Now();
    }
}

// Sets peerdown (flag 1) or clears it, with the state file written.
void SetPeerdown(hm_daemon_t *d, bool on)
{
    {
        std::lock_guard<std::mutex> g(d->state_lock);
        // Setting peerdown again keeps the time at which it was first set and does not write the
        // file.
        if (on && d->st.hm_peerdown == 1)
            return;
        d->st.hm_peerdown = on ? 1 : 0;
        d->st.hm_peerdown_ts = Now();
        d->st.hm_pmode = on ? HM_MODE_PEERDOWN : HM_MODE_DEFAULT;
        d->st.hm_pstatus = HM_STAT_UNKNOWN;
    }
    // Called after the block has released state_lock, because SaveState takes it itself. The write
    // is forced, as the flag must survive a restart of the daemon.
    SaveState(d, true);
}

// ---- port mapper ----

int CheckPrimary(hm_daemon_t *d)
{
    // Any failure to reach or ask the port mapper counts as "not primary", so RefreshLocal then
    // reports a running service as running.
    char reason[FSMPM_REASON_LEN] = "";
    int fd = FsmPMConnect(d->cfg.hostname.c_str(), reason, sizeof reason);
    if (fd < 0) {
        Log(d, LOG_WARNING, "HAMgr hm_check_primary: failed to connect to local fsmpm(%s)\n", reason);
        return 0;
    }
    int primary = 0;
    if (FsmPMHaCheckPrimary(fd, &primary, reason) != 0) {
        Log(d, LOG_WARNING, "HAMgr: failed to check primary state(%s)\n", reason);
        primary = 0;
    }
    close(fd);
    return primary != 0;
}

int SetPrimary(hm_daemon_t *d)
{
    // Asks the port mapper only; the status in the state is left to CmdSetPrimary.
    char reason[FSMPM_REASON_LEN] = "";
    int fd = FsmPMConnect(d->cfg.hostname.c_str(), reason, sizeof reason);
    if (fd < 0) {
        Log(d, LOG_ERR, "HAMgr hm_set_primary: failed to connect to local fsmpm(%s)\n", reason);
        return -1;
    }
    int rc = FsmPMHaMonOp(fd, 4, reason);
    close(fd);
    if (rc != 0) {
        Log(d, LOG_ERR, "HAMgr hm_set_primary: failed to set primary state(%s)\n", reason);
        return -1;
    }
    Log(d, LOG_INFO, "HAMgr hm_set_primary: local fsmpm is now primary\n");
    return 0;
}

// ---- local state ----

// hm_get_local_state: the status from the service command and the port
// mapper; node resets follow the local mode.
uint16_t RefreshLocal(hm_daemon_t *d)
{
    // Run for each command that gets past the failed-start check, so the handlers find a fresh
    // local status in the state.
    if (!Exists(d->cfg.configured_marker)) {
        Log(d, HM_LOG_DEBUG, "HAMgr %s: local-status check failed since QVTW_HA_CONFIGURED file (%s) does not exist!\n",
            "hm_get_local_state", d->cfg.configured_marker.c_str());
        (void)hm_SMITH_op(MON_SUSPEND);
        std::lock_guard<std::mutex> g(d->state_lock);
        d->st.hm_lstatus = HM_STAT_UNCONFIGURED;
        return HM_STAT_UNCONFIGURED;
    }
    uint16_t status = HM_STAT_STOPPED;
    // Only exit code 0 means that the service runs, and only then is the port mapper asked whether
    // it is primary.
    if (RunExternal(d, {"DSM_control", "status"}) == 0)
        status = CheckPrimary(d) ? HM_STAT_PRIMARY : HM_STAT_RUNNING;
    uint16_t mode;
    {
        // The status is stored and the mode read under one lock, but the device is used after its
        // release, so a slow ioctl does not hold up other threads.
        std::lock_guard<std::mutex> g(d->state_lock);
        d->st.hm_lstatus = status;
        mode = d->st.hm_lmode;
    }
    // Single and config run without node resets; all other modes have them on. A failed ioctl is
    // logged and does not change the returned status.
    if (mode == HM_MODE_SINGLE || mode == HM_MODE_CONFIG) {
        if (hm_SMITH_op(MON_SUSPEND) != 0)
            Log(d, LOG_WARNING, "HAMgr %s: hm_get_local_state: failed to disable SMITH reset\n", "hm_get_local_state");
    } else if (hm_SMITH_op(MON_RESUME) != 0) {
        Log(d, LOG_WARNING, "HAMgr hm_get_local_state: failed to enable SMITH reset\n");
    }
    return status;
}

// Asks the service command directly instead of reading the stored status, and changes neither the
// state nor the reset setting.
bool ServiceRuns(hm_daemon_t *d) { return RunExternal(d, {"DSM_control", "status"}) == 0; }

// Stops the local file system: true when it is stopped afterwards.
bool StopLocal(hm_daemon_t *d)
{
    // A zero exit code is not enough: the status is taken again, and the stop counts only when the
    // service is also seen to be stopped.
    int rc = RunExternal(d, {"service", "zrfs", "stop"});
    uint16_t s = RefreshLocal(d);
    return rc == 0 && s == HM_STAT_STOPPED;
}

bool StartLocal(hm_daemon_t *d)
{
    int rc = RunExternal(d, {"service", "zrfs", "start"});
    // Called for its effect on the stored status; success is judged by the exit code of the start
    // command alone.
    RefreshLocal(d);
    return rc == 0;
}

int SmithNow(hm_daemon_t *d) { return hm_SMITH_op(MON_SMITH); }

// ---- the peer ----

// Connects to the peer: fd, or -1 with 3/14 in rep.
int ConnectPeer(hm_daemon_t *d, const char *name, hm_reply_t *rep, char *reason)
{
    bool valid;
    // `rep` may be null. `reason` is filled either way when there is no connection: with a fixed
    // text for an invalid peer, or by the connect.
    in46addr_t addr;
    uint16_t port;
    hm_peer_get(&d->peer, &valid, &addr, &port);
    int fd = -1;
    if (!valid)
        snprintf(reason, HAMGR_REASON_LEN, "%s", HM_PEER_INVALID_TEXT);
    else
        fd = hm_connect_peer(&addr, port, reason);
    std::lock_guard<std::mutex> g(d->state_lock);
    if (fd < 0) {
        // With a peer that stays down, only failures number 200, 400 and so on in a row are
        // logged. A good connection starts the count again.
        if (++d->peer_failures % 200 == 0) {
            char at[256];
            HmLog(LOG_WARNING, "HAMgr %s: peer[%s] not reachable (%s)\n", name, RawIp(&addr, at), reason);
        }
        if (rep) {
            rep->status = HM_ST_FAILED;
            rep->sub_status = HM_R_PEER_NEEDED;
        }
        return -1;
    }
    d->peer_failures = 0;
    return fd;
}

// One request to the peer (flags 2) on a new connection; the peer's mode,
// status and time land in the cluster state. Returns the exchange's result.
int PeerRequest(hm_daemon_t *d, const char *name, int cmd, uint32_t data, hm_reply_t *rep, char *reason)
{
    int fd = ConnectPeer(d, name, rep, reason);
    if (fd < 0)
        return -1;
    // The exchange works on a copy, so no lock is held while waiting for the peer. Afterwards only
    // the three peer fields are copied back, which keeps local changes made by other threads in
    // the meantime.
    hmstate s = HmDaemonState(d);
    int rc = hm_cmd_req(fd, &s, nullptr, cmd, HM_FLAG_PEER, data, reason);
    close(fd);
    // Positive results count too: a peer that turned the command down has still reported its
    // state. The caller must test for 0 to know that the command was done.
    if (rc >= 0) {
        std::lock_guard<std::mutex> g(d->state_lock);
        d->st.hm_pmode = s.hm_pmode;
        d->st.hm_pstatus = s.hm_pstatus;
        d->st.hm_pmode_ts = s.hm_pmode_ts;
    }
    return rc;
}

// hm_set_peer_mode: 0, or -1 with 3/18 (3/14 when unreachable).
int SetPeerMode(hm_daemon_t *d, const char *name, int mode, hm_reply_t *rep, const char *fail_fmt)
{
    // `rep` must not be null here. `fail_fmt` must take two strings, the calling function's name
    // and the reason, in that order.
    char reason[HAMGR_REASON_LEN] = "";
    int rc = PeerRequest(d, name, HM_SET_MODE, static_cast<uint32_t>(mode), rep, reason);
    if (rc == 0)
        return 0;
    if (fail_fmt)
        Log(d, LOG_ERR, fail_fmt, name, reason);
    // Keeps the 3/14 that ConnectPeer stored for an unreachable peer and turns other failures into
    // 3/18, so the requester can tell the two apart.
    if (rc > 0 || rep->sub_status != HM_R_PEER_NEEDED) {
        rep->status = HM_ST_FAILED;
        rep->sub_status = HM_R_PEER_MODE;
    }
    return -1;
}

void Ras(hm_daemon_t *d, const char *event, const char *detail) { (void)RasEvent(event, "%s", detail); }

void SetLocalModeRaw(hm_daemon_t *d, uint16_t mode)
{
    // Skips the rules of SetLocalMode: nothing is stopped, nothing judged and the resets are not
    // touched. The callers must write the state file afterwards with SaveState.
    std::lock_guard<std::mutex> g(d->state_lock);
    d->st.hm_lmode = mode;
    d->st.hm_lmode_ts = Now();
}

}  // namespace

// Declared early because QueryPeer corrects the mode, while the rules for that come further down.
static bool CorrectLocalMode(hm_daemon_t *d, uint16_t mode, const char *name);

// hm_get_peer_state: the peer's state by "get status" with flags 2; the
// connection is not kept. 0 when the peer answered, -1 otherwise (rep may
// carry 3/14).
static int QueryPeer(hm_daemon_t *d, const char *name, hm_reply_t *rep)
{
    char reason[HAMGR_REASON_LEN] = "";
    // Read before the peer is contacted, since silence is expected from a peer that is held down
    // while an answer is an alarm.
    bool peerdown = HmDaemonState(d).hm_peerdown == 1;
    int fd = ConnectPeer(d, name, rep, reason);
    if (fd < 0)
        return -1;
    hmstate s = HmDaemonState(d);
    int rc = hm_cmd_req(fd, &s, nullptr, HM_GET_STATUS, HM_FLAG_PEER, 0, reason);
    close(fd);
    if (rc < 0) {
        // While peerdown is set a failed exchange is not logged here, and the peer mode stays
        // peerdown.
        if (!peerdown) {
            Log(d, LOG_WARNING, "HAMgr %s: peer not reachable (%s)\n", name, reason);
            std::lock_guard<std::mutex> g(d->state_lock);
            d->st.hm_pstatus = HM_STAT_UNKNOWN;
            d->st.hm_pmode = HM_MODE_DEFAULT;
        }
        // Does not overwrite a failure that is already in the reply.
        if (rep && rep->status == 0) {
            rep->status = HM_ST_FAILED;
            rep->sub_status = HM_R_PEER_NEEDED;
        }
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(d->state_lock);
        d->st.hm_pmode = s.hm_pmode;
        d->st.hm_pstatus = s.hm_pstatus;
        d->st.hm_pmode_ts = s.hm_pmode_ts;
    }
    if (!peerdown)
        return 0;
    // Kept aside because SetPeerdown(false) resets the peer to default and unknown, although it
    // has just told us its real state.
    uint16_t lmode = HmDaemonState(d).hm_lmode;
    uint16_t pmode = HmDaemonState(d).hm_pmode;
    uint16_t pstatus = HmDaemonState(d).hm_pstatus;
    SetPeerdown(d, false);
    {
        // The peer's answer stands, not the defaults clearing would put there.
        std::lock_guard<std::mutex> g(d->state_lock);
        d->st.hm_pmode = pmode;
        d->st.hm_pstatus = pstatus;
    }
    // The peer came back while this side was in another mode than default, single for instance.
    // Resets go on, the service is stopped if it was not already, and the mode returns to default.
    if (lmode != HM_MODE_DEFAULT) {
        Log(d, LOG_WARNING, "HAMgr %s: the peerdown node has responded; do local peerup, enable SMITH, stopzrfs and mode=default\n",
            name);
        if (hm_SMITH_op(MON_RESUME) != 0)
            Log(d, LOG_EMERG, "HAMgr %s: failed to enable SMITH reset\n", name);
        if (HmDaemonState(d).hm_lstatus != HM_STAT_STOPPED && !StopLocal(d))
            Log(d, LOG_ERR, "HAMgr %s: failed to stop zrfs.\n", name);
        (void)CorrectLocalMode(d, HM_MODE_DEFAULT, name);
        bool valid;
        in46addr_t addr;
        hm_peer_get(&d->peer, &valid, &addr, nullptr);
        char at[256], detail[512];
        snprintf(detail, sizeof detail, " HAMgr, %s: unexpected response from peerdown, %s.", name, RawIp(&addr, at));
        Ras(d, "KX_EVT_HARESET_UNEXPECTED_COMM", detail);
    }
    return 0;
}

// hm_set_local_mode: 0 with the mode stored, or -1 with the reply set. A
// correction (the mode set as from the peer because the pair went wrong) is
// not judged against the pair first: it is what mends the pair, and its
// mode's rules (the stop when leaving config, the resets when leaving
// single) must run all the same.
static int SetLocalMode(hm_daemon_t *d, uint32_t mode, bool from_peer, hm_reply_t *rep, bool correction = false)
{
    const char *name = "hm_set_local_mode";
    hmstate s = HmDaemonState(d);
    // The range is tested first, as the value may come straight from a request's data word. A
    // correction skips the pair check but not the range check.
    if (mode > HM_MODE_MAX || (!correction && !HmAllowed(mode, s.hm_pmode))) {
        Log(d, LOG_WARNING, "HAMgr: %s setting mode to %d when peer is %s is invalid\n", name, static_cast<int>(mode),
            HmModeName(s.hm_pmode));
        rep->status = HM_ST_REFUSED;
        rep->sub_status = HM_R_INVALID_STATE;
        return -1;
    }
    Log(d, LOG_NOTICE, "HAMgr: %s from %s sets mode to %s.\n", name, from_peer ? "peer" : "CLI", HmModeName(mode));
    auto fail = [&](uint16_t sub) {
        rep->status = HM_ST_FAILED;
        rep->sub_status = sub;
        return -1;
    };
    switch (mode) {
    case HM_MODE_SINGLE:
    case HM_MODE_CONFIG:
        // Holds for corrections as well. An unlocked peer might use the same file system, so these
        // modes need it locked or declared down.
        if (s.hm_pmode != HM_MODE_LOCKED && s.hm_peerdown != 1) {
            Log(d, LOG_ERR, "HAMgr %s(%s): peer must be 'locked' or 'peerdown'\n", name, HmModeName(mode));
            return fail(HM_R_PEER_NOT_LOCKED);
        }
        // Going from config to single stops a running service first; if that fails the mode stays
        // config and the reply is 3/9.
        if (mode == HM_MODE_SINGLE && s.hm_lmode == HM_MODE_CONFIG && s.hm_lstatus != HM_STAT_STOPPED &&
            !StopLocal(d)) {
            Log(d, LOG_ERR, "HAMgr %s(single): failed to stop zrfs\n", name);
            return fail(HM_R_LOCAL_STOP);
        }
        break;
    case HM_MODE_DEFAULT:
        if (s.hm_lmode == HM_MODE_CONFIG && s.hm_lstatus != HM_STAT_STOPPED && !StopLocal(d)) {
            Log(d, LOG_ERR, "HAMgr %s(default): failed to stop zrfs\n", name);
            return fail(HM_R_LOCAL_STOP);
        }
        // Resets were off in single mode. They must be on again before default is stored; if the
        // device refuses, the function returns 3/31 with the mode still single.
        if (s.hm_lmode == HM_MODE_SINGLE && s.hm_lstatus != HM_STAT_STOPPED) {
            if (hm_SMITH_op(MON_RESUME) != 0) {
                Log(d, LOG_ERR, "HAMgr %s(default): failed to enable SMITH\n", name);
                return fail(HM_R_ENABLE_RESETS);
            }
            Log(d, LOG_NOTICE, "HAMgr %s: Enabling SMITH\n", name);
            Log(d, LOG_NOTICE,
                "HAMgr %s: Before attempting to start Quelvorn on the secondary MDC, verify that the HA shared file "
                "system is activated on this MDC and has access to all of its disks.\n",
                name);
        }
        break;
    case HM_MODE_LOCKED:
        // The primary may not be locked, since locking stops the service. It must give up that
        // role first, or the reply is 3/16.
        if (s.hm_lstatus == HM_STAT_PRIMARY) {
            Log(d, LOG_ERR, "HAMgr %s(locked): must not be 'primary'\n", name);
            return fail(HM_R_LOCAL_PRIMARY);
        }
        if (s.hm_lstatus != HM_STAT_STOPPED && !StopLocal(d)) {
            Log(d, LOG_ERR, "HAMgr %s(default): failed to stop zrfs\n", name);
            return fail(HM_R_LOCAL_STOP);
        }
        Log(d, LOG_NOTICE, "HAMgr %s: change mode from '%s' to 'locked'\n", name, HmModeName(s.hm_lmode));
        break;
    case HM_MODE_FAILED_STARTUP:
    default:
        // Peerdown (4) also ends here, as it describes the peer only. Failed-startup is entered
        // solely through CheckFailedStartup, which writes the state directly.
        return fail(HM_R_IMPROPER_MODE);
    }
    // This order matters: RefreshLocal picks the reset setting from the stored mode. On a change
    // to single, mode 1 is stored, RefreshLocal then turns resets off, and the file is written
    // last.
    SetLocalModeRaw(d, static_cast<uint16_t>(mode));
    RefreshLocal(d);
    SaveState(d, true);
    rep->status = 0;
    rep->sub_status = 0;
    return 0;
}

// The local mode set as from the peer, through the mode's rules: true, or
// false (logged) when a rule failed and the mode stayed as it was.
static bool CorrectLocalMode(hm_daemon_t *d, uint16_t mode, const char *name)
{
    // Uses a reply of its own, so the outcome of the correction does not overwrite the reason the
    // caller gives the requester.
    hm_reply_t r;
    if (SetLocalMode(d, mode, true, &r, true) == 0)
        return true;
    Log(d, LOG_ERR, "HAMgr %s: the mode stays '%s': changing it to '%s' failed (%d/%d)\n", name,
        HmModeName(HmDaemonState(d).hm_lmode), HmModeName(mode), r.status, r.sub_status);
    return false;
}

// ---- common processing ----

namespace {

constexpr const char *kCommonName = "hm_common_processing";

// No start of the service failed and was left uncleared. While the
// failed-start marker stands every command ends here (the notice logged at
// most once an hour); once it is gone the modes leave failed-startup.
int CheckFailedStartup(hm_daemon_t *d, const hmstate &s, bool from_peer, hm_reply_t *rep)
{
    // Returns 1 to go on and 0 to end the command with 3/1.
    const char *name = kCommonName;
    {
        std::lock_guard<std::mutex> g(d->state_lock);
        // `s` was copied before this call, so the removal is logged by the command after the one
        // that left failed-startup.
        if (s.hm_lmode != HM_MODE_FAILED_STARTUP && d->failed_notice) {
            d->failed_notice = false;
            HmLog(LOG_NOTICE, "HAMgr %s: HA_IDLE_FAILED_STARTUP file (%s) removed!\n", name, d->cfg.failed_marker.c_str());
        }
    }
    if (Exists(d->cfg.failed_marker)) {
        time_t now = Now();
        bool log_now;
        {
            std::lock_guard<std::mutex> g(d->state_lock);
            // Logs the first time and then again once 3600 seconds have passed since the last
            // notice.
            log_now = !d->failed_notice || now - d->failed_notice_time >= 3600;
            if (log_now) {
                d->failed_notice = true;
                d->failed_notice_time = now;
            }
        }
        if (log_now) {
            static const char *const text =
                "COMMAND PROCESSING ABORTED because an attempt to start Quelvorn failed to complete. After "
                "investigating the cause of the startup failure, run 'qvhamgr clear' to reset the Quelvorn HA "
                "environment before attempting to restart Quelvorn.";
            char when[256] = "";
            FILE *f = fopen(d->cfg.failed_marker.c_str(), "re");
            // The first line of the marker is shown as the time of failure; an empty or unreadable
            // marker gets the other wording below.
            bool have = f && fgets(when, sizeof when, f);
            if (f)
                fclose(f);
            if (have) {
                when[strcspn(when, "\n")] = 0;
                Log(d, LOG_ERR,
                    "HAMgr %s: %s The HA_IDLE_FAILED_STARTUP file %s indicates the time of failure was at %s. See the "
                    "qvhamgr man page for more information.\n",
                    name, text, d->cfg.failed_marker.c_str(), when);
            } else {
                Log(d, LOG_ERR,
                    "HAMgr %s: %s See the contents of HA_IDLE_FAILED_STARTUP file %s for the time of the failure and "
                    "the qvhamgr man page for more information.\n",
                    name, text, d->cfg.failed_marker.c_str());
            }
        }
        {
            std::lock_guard<std::mutex> g(d->state_lock);
            // In memory only: SaveState refuses to store this mode, so the file still holds the
            // mode from before the failure.
            d->st.hm_lmode = d->st.hm_pmode = HM_MODE_FAILED_STARTUP;
            d->st.hm_lstatus = d->st.hm_pstatus = HM_STAT_UNKNOWN;
        }
        // QueryPeer stores what the peer reports, so the failed-startup values for the peer have
        // to be put back after it.
        if (!from_peer) {
            hm_reply_t ignored;
            QueryPeer(d, name, &ignored);
            std::lock_guard<std::mutex> g(d->state_lock);
            d->st.hm_pmode = HM_MODE_FAILED_STARTUP;
            d->st.hm_pstatus = HM_STAT_UNKNOWN;
        }
        rep->status = HM_ST_FAILED;
        rep->sub_status = HM_R_PEER_FAILED_STARTUP;
        return 0;
    }
    if (s.hm_lmode == HM_MODE_FAILED_STARTUP) {
        // The marker is gone, so the mode from before the failure comes back from the state file,
        // or default if that cannot be read.
        if (HmReadStateFile(d) != 0) {
            std::lock_guard<std::mutex> g(d->state_lock);
            d->st.hm_lmode = HM_MODE_DEFAULT;
            d->st.hm_lmode_ts = Now();
        }
        std::lock_guard<std::mutex> g(d->state_lock);
        // HmReadStateFile changes the peer mode only when the file has peerdown set; otherwise the
        // peer would stay in failed-startup here.
        if (d->st.hm_pmode == HM_MODE_FAILED_STARTUP)
            d->st.hm_pmode = d->st.hm_peerdown ? HM_MODE_PEERDOWN : HM_MODE_DEFAULT;
    }
    return 1;
}

// This node is configured for HA.
int CheckConfigured(hm_daemon_t *d, hm_reply_t *rep)
{
    const char *name = kCommonName;
    if (RefreshLocal(d) == HM_STAT_UNCONFIGURED) {
        Log(d, LOG_WARNING, "HAMgr %s: QVTW_HA_CONFIGURED file (%s) not found--this node is unconfigured\n", name,
            d->cfg.configured_marker.c_str());
        std::lock_guard<std::mutex> g(d->state_lock);
        time_t now = Now();
        // Everything known about the pair is dropped, peerdown included. The reply is 3/28 and the
        // SaveState in HmDaemonHandle writes the result.
        d->st.hm_lmode = d->st.hm_pmode = HM_MODE_DEFAULT;
        d->st.hm_lmode_ts = d->st.hm_pmode_ts = now;
        d->st.hm_lstatus = HM_STAT_UNCONFIGURED;
        d->st.hm_pstatus = HM_STAT_UNKNOWN;
        d->st.hm_peerdown = 0;
        d->st.hm_peerdown_ts = now;
        rep->status = HM_ST_FAILED;
        rep->sub_status = HM_R_UNCONFIGURED;
        return 0;
    }
    return 1;
}

// For a command from the peer: the peer's modes as it sent them,
// and neither side in peerdown (which a message from the peer contradicts).
int CheckPeerMessage(hm_daemon_t *d, const HAMgrMsg *req, hm_reply_t *rep, const char *at)
{
    const char *name = kCommonName;
    bool peerdown;
    {
        std::lock_guard<std::mutex> g(d->state_lock);
        // What is local to the sender is the peer's state here, so the local fields of the message
        // go into the peer fields.
        d->st.hm_pmode = req->local_mode;
        d->st.hm_pstatus = req->local_status;
        d->st.hm_pmode_ts = req->local_mode_ts;
        peerdown = d->st.hm_peerdown == 1;
    }
    if (peerdown) {
        (void)hm_SMITH_op(MON_RESUME);
        Log(d, LOG_EMERG, "HAMgr %s: Received qvhamgr msg from peer %s while in peerdown mode!", name, at);
        rep->status = HM_ST_FAILED;
        rep->sub_status = HM_R_PEERDOWN_COMM;
        {
            // The flag is cleared and saved before the stop is tried, so it stays cleared even if
            // this node resets itself below.
            std::lock_guard<std::mutex> g(d->state_lock);
            d->st.hm_peerdown = 0;
            d->st.hm_peerdown_ts = Now();
        }
        SaveState(d, true);
        (void)hm_SMITH_op(MON_RESUME);
        if (ServiceRuns(d) && !StopLocal(d)) {
            Log(d, LOG_EMERG, "HAMgr %s: failed to stop zrfs for local peerdown assert", name);
            // The reset returns only when it did not happen.
            (void)SmithNow(d);
            // Reached only when the node is still running after the reset was asked for.
            Log(d, LOG_ERR, "HAMgr %s: failed to SMITH\n", name);
            return 0;
        }
        Ras(d, "KX_EVT_HARESET_UNEXPECTED_COMM", "Received peer message while in peerdown mode");
        return 0;
    }
    // The peer has declared this node down, yet here it is. It stops its service and goes to
    // locked, leaving the file system to the peer, and the command ends with 3/30.
    if (req->local_peerdown == 1) {
        Log(d, LOG_EMERG, "HAMgr %s: Received qvhamgr msg from peer while peerdown is set on peer node!", name);
        rep->status = HM_ST_FAILED;
        rep->sub_status = HM_R_PEER_MUST_BE_OFF;
        if (ServiceRuns(d) && !StopLocal(d)) {
            Log(d, LOG_EMERG, "HAMgr %s: failed to stop zrfs for remote peerdown assert", name);
            return 0;
        }
        (void)CorrectLocalMode(d, HM_MODE_LOCKED, name);
        char detail[512];
        snprintf(detail, sizeof detail, "Peerdown is set on peer %s found executing %s.", at, name);
        Ras(d, "KX_EVT_HARESET_STATE_ERROR", detail);
        return 0;
    }
    return 1;
}

// For a local command: the peer asked for its modes; a peer that
// answers while this side holds it down is a broken pair.
int CheckPeerAnswers(hm_daemon_t *d, const hmstate &s, const HAMgrMsg *req, hm_reply_t *rep)
{
    const char *name = kCommonName;
    // Must use the copy from before QueryPeer, because QueryPeer clears the flag as soon as the
    // peer answers.
    bool was_peerdown = s.hm_peerdown == 1 || req->local_peerdown == 1;
    // A local reply, so an unreachable peer does not end the command here. The handlers that need
    // the peer ask again and fail by themselves.
    hm_reply_t q;
    if (QueryPeer(d, name, &q) != 0) {
        std::lock_guard<std::mutex> g(d->state_lock);
        d->st.hm_pstatus = HM_STAT_UNKNOWN;
        // With no answer the peer mode is a guess from the flag: peerdown when it is set, default
        // otherwise. The modes check that follows works with this value.
        d->st.hm_pmode = d->st.hm_peerdown ? HM_MODE_PEERDOWN : HM_MODE_DEFAULT;
        d->st.hm_pmode_ts = Now();
    } else if (was_peerdown) {
        Log(d, LOG_ALERT, "HAMgr %s: peerup because peer responded", name);
        if (HmDaemonState(d).hm_peerdown)
            SetPeerdown(d, false);
        (void)hm_SMITH_op(MON_RESUME);
        // The peer is alive, so the service must not go on here. If it cannot be stopped, the node
        // tries to reset itself.
        if (ServiceRuns(d) && !StopLocal(d)) {
            Log(d, LOG_EMERG, "HAMgr %s: failed to stop zrfs for peerdown assert", name);
            HaLogSmith("PID %ld: HAMgr %s: failed to stop zrfs for peerdown assert, shooting self",
                       static_cast<long>(getpid()), name);
            (void)SmithNow(d);
            Log(d, LOG_ERR, "HAMgr %s: failed to SMITH\n", name);
            const char *ev = "KX_EVT_HARESET_UNEXPECTED_COMM";
            const char *det = "Received message from peer while in peerdown mode";
            Log(d, LOG_INFO, "Hamgr: hm_ras_queue_event detail: event '%s', detail: '%s'\n", ev, det);
            if (HmDaemonState(d).hm_lstatus == HM_STAT_STOPPED)
                (void)HmRasQueueEvent(d, ev, det);
            rep->status = HM_ST_FAILED;
            rep->sub_status = HM_R_SMITH_FAILED;
            return 0;
        }
        (void)CorrectLocalMode(d, HM_MODE_DEFAULT, name);
        // The command is turned away with 3/30 even when stop and correction went well; it has to
        // be given again once the pair is in order.
        rep->status = HM_ST_FAILED;
        rep->sub_status = HM_R_PEER_MUST_BE_OFF;
        return 0;
    }
    return 1;
}

// The two modes may stand together; otherwise this side goes back
// to default.
int CheckModesAllowed(hm_daemon_t *d, hm_reply_t *rep)
{
    const char *name = kCommonName;
    // Copied before the correction, so the alerts below can still tell that the mode was config.
    hmstate s = HmDaemonState(d);
    if (HmAllowed(s.hm_lmode, s.hm_pmode))
        return 1;
    // Leaving config stops the file system by the mode's rules; the alert
    // says so only once it has happened.
    bool changed = CorrectLocalMode(d, HM_MODE_DEFAULT, name);
    if (s.hm_lmode == HM_MODE_CONFIG && !changed)
        Log(d, LOG_ALERT,
            "HAMgr %s: An invalid HA cluster state was detected. Stopping Quelvorn failed, so the qvhamgr mode is "
            "still 'config'. Stop zrfs on this MDC, then check the state of the peer MDC.\n",
            name);
    else if (s.hm_lmode == HM_MODE_CONFIG)
        Log(d, LOG_ALERT,
            "HAMgr %s: An invalid HA cluster state was detected. Quelvorn has been stopped and the qvhamgr mode has "
            "been changed from 'config' to 'default'. To return the HA cluster back to the config state, check to "
            "ensure that the peer MDC is either powered off and peerdown is set on this MDC or that the peer MDC is "
            "running and its qvhamgr mode is set to 'locked'. Once this is verified, restart zrfs on this MDC and then "
            "set the qvhamgr mode back to 'config'.\n",
            name);
    // The command ends with 2 or 3 as its class; here 3/7, also when the correction worked,
    // because the state it was meant for no longer holds.
    rep->status = HM_ST_FAILED;
    rep->sub_status = HM_R_INVALID_STATE;
    Ras(d, "KX_EVT_HARESET_STATE_ERROR", "Configuration is in an unallowed mode");
    return 0;
}

// 1 when the command may run; 0 when rep ends it.
int CommonProcessing(hm_daemon_t *d, const HAMgrMsg *req, bool from_peer, hm_reply_t *rep)
{
    hmstate s = HmDaemonState(d);
    // The order counts: while the failed-start marker stands, the check ends the command before
    // RefreshLocal runs the service command or touches the resets.
    if (!CheckFailedStartup(d, s, from_peer, rep) || !CheckConfigured(d, rep))
        return 0;
    bool valid;
    in46addr_t paddr;
    hm_peer_get(&d->peer, &valid, &paddr, nullptr);
    char at[256];
    RawIp(&paddr, at);
    // Exactly one of the two checks runs. A message from the peer already brings the peer's state,
    // while for a local command the peer has to be asked.
    if (from_peer ? !CheckPeerMessage(d, req, rep, at) : !CheckPeerAnswers(d, s, req, rep))
        return 0;
    return CheckModesAllowed(d, rep);
}

// ---- the commands ----

struct Cmd {
    // What a handler gets: the request to read and the reply to fill in. Results for the pair go
    // into the daemon's state, from which HmDaemonHandle builds the rest of the reply.
    const HAMgrMsg *req;
    bool from_peer;
    hm_reply_t *rep;
};

// Returns nothing, which lets a void handler set the codes and leave in one statement.
void Fail(hm_reply_t *rep, uint16_t status, uint16_t sub)
{
    rep->status = status;
    rep->sub_status = sub;
}

// Both sides were already brought up to date by CommonProcessing, so only the reachable flag is
// left to set.
void CmdGetStatus(hm_daemon_t *, Cmd &c) { c.rep->peer_reachable = c.from_peer; }

void CmdStart(hm_daemon_t *d, Cmd &c)
{
    const char *name = "hm_start";
    if (c.from_peer)
        return Fail(c.rep, HM_ST_REFUSED, HM_R_BAD_PEER_CMD);
    // Nothing is started without the peer; QueryPeer has already put the failure in the reply.
    if (QueryPeer(d, name, c.rep) != 0)
        return;
    hmstate s = HmDaemonState(d);
    if (s.hm_lmode == HM_MODE_SINGLE || s.hm_lmode == HM_MODE_CONFIG) {
        Log(d, LOG_INFO, "About to syncha -primary");
        if (RunExternal(d, {d->cfg.syncha.c_str(), "-primary"}) != 0)
            Log(d, LOG_ERR, "HAMgr: failed to sync mirror before start\n");
        // The raw setter is used because SetLocalMode would stop the service on leaving config,
        // while a start must let it go on running. A failed sync before it is logged and does not
        // end the start.
        SetLocalModeRaw(d, HM_MODE_DEFAULT);
        SaveState(d, true);
    }
    // Taken again after each step, since the changes above and the peer's answers alter the modes.
    // Example: local config with the peer locked becomes local default, then the peer is set to
    // default, then stopped services are started.
    s = HmDaemonState(d);
    // A failed mode change of the peer ends the command with 3/18; the
    // requester must not read success when the pair was left half changed.
    if (s.hm_pmode == HM_MODE_SINGLE || s.hm_pmode == HM_MODE_CONFIG) {
        if (SetPeerMode(d, name, HM_MODE_DEFAULT, c.rep,
                        "HAMgr %s: failed to change peer to from config/single to default (%s)\n") != 0)
            return;
    }
    s = HmDaemonState(d);
    if (s.hm_lmode == HM_MODE_LOCKED) {
        SetLocalModeRaw(d, HM_MODE_DEFAULT);
        SaveState(d, true);
    }
    if (s.hm_pmode == HM_MODE_LOCKED &&
        SetPeerMode(d, name, HM_MODE_DEFAULT, c.rep, "HAMgr %s: failed to change peer from locked to default (%s)\n") != 0)
        return;
    // The local service comes first and the peer second, so a local failure leaves the peer's
    // service unstarted. One that is already running is left alone.
    if (HmDaemonState(d).hm_lstatus == HM_STAT_STOPPED && !StartLocal(d)) {
        Log(d, LOG_ERR, "HAMgr %s: failed to start zrfs\n", name);
        return Fail(c.rep, HM_ST_FAILED, HM_R_LOCAL_START);
    }
    if (HmDaemonState(d).hm_pstatus == HM_STAT_STOPPED) {
        char reason[HAMGR_REASON_LEN] = "";
        hm_reply_t pr;
        // HM_START_ZRFS, not HM_START: a daemon refuses HM_START from its peer.
        if (PeerRequest(d, name, HM_START_ZRFS, 0, &pr, reason) != 0) {
            Log(d, LOG_ERR, "HAMgr %s: failed to start peer(%s)\n", name, reason);
            return Fail(c.rep, HM_ST_FAILED, HM_R_PEER_START);
        }
    }
    c.rep->peer_reachable = 1;
}

void CmdStop(hm_daemon_t *d, Cmd &c)
{
    const char *name = "hm_stop";
    if (QueryPeer(d, name, c.rep) != 0)
        return;
    hmstate s = HmDaemonState(d);
    if (s.hm_pstatus == HM_STAT_PRIMARY) {
        // This side becomes locked first, because the peer accepts config only when the other side
        // is locked, and it learns our mode from the very request that sets its own.
        SetLocalModeRaw(d, HM_MODE_LOCKED);
        SaveState(d, true);
        if (SetPeerMode(d, name, HM_MODE_CONFIG, c.rep, "HAMgr %s: failed to change peer to config (%s)\n") != 0)
            return;
    }
    s = HmDaemonState(d);
    // Here the peer holds the file system. It is stopped if necessary and then set to default, and
    // this side follows.
    if (s.hm_pmode == HM_MODE_SINGLE || s.hm_pmode == HM_MODE_CONFIG) {
        if (s.hm_pstatus != HM_STAT_STOPPED) {
            char reason[HAMGR_REASON_LEN] = "";
            hm_reply_t pr;
            if (PeerRequest(d, name, HM_STOP, 0, &pr, reason) != 0) {
                Log(d, LOG_ERR, "HAMgr %s: failed to stop peer(%s)\n", name, reason);
                return Fail(c.rep, HM_ST_FAILED, HM_R_PEER_STOP);
            }
        }
        if (SetPeerMode(d, name, HM_MODE_DEFAULT, c.rep, "HAMgr %s: failed to change peer to default (%s)\n") != 0)
            return;
        hm_reply_t lr;
        if (SetLocalMode(d, HM_MODE_DEFAULT, c.from_peer, &lr) != 0)
            return Fail(c.rep, HM_ST_FAILED, HM_R_LOCAL_MODE);
    }
    s = HmDaemonState(d);
    // Example with both sides in default and this one primary: the peer goes to locked, this side
    // to config, the service stops below, this side returns to default, and the last step unlocks
    // the peer.
    if (s.hm_lstatus == HM_STAT_PRIMARY && s.hm_pmode != HM_MODE_PEERDOWN) {
        if (SetPeerMode(d, name, HM_MODE_LOCKED, c.rep, "HAMgr %s: failed to change peer to locked (%s)\n") != 0)
            return;
        hm_reply_t lr;
        if (SetLocalMode(d, HM_MODE_CONFIG, c.from_peer, &lr) != 0)
            return Fail(c.rep, HM_ST_FAILED, HM_R_LOCAL_MODE);
    }
    s = HmDaemonState(d);
    if (s.hm_lmode == HM_MODE_SINGLE || s.hm_lmode == HM_MODE_CONFIG) {
        // If the stop fails the mode stays as it is, and the reply is 3/9.
        if (s.hm_lstatus != HM_STAT_STOPPED && !StopLocal(d)) {
            Log(d, LOG_ERR, "HAMgr %s: failed to stop zrfs\n", name);
            return Fail(c.rep, HM_ST_FAILED, HM_R_LOCAL_STOP);
        }
        SetLocalModeRaw(d, HM_MODE_DEFAULT);
        SaveState(d, true);
    }
    // Clearing the flag also sets the peer mode to default, so the test after it then has nothing
    // left to send.
    if (HmDaemonState(d).hm_peerdown)
        SetPeerdown(d, false);
    if (HmDaemonState(d).hm_pmode != HM_MODE_DEFAULT &&
        SetPeerMode(d, name, HM_MODE_DEFAULT, c.rep, "HAMgr %s: failed to change peer to default (%s)\n") != 0)
        return;
    c.rep->peer_reachable = 1;
}

void CmdConfig(hm_daemon_t *d, Cmd &c)
{
    const char *name = "hm_config";
    if (c.from_peer)
        return Fail(c.rep, HM_ST_REFUSED, HM_R_BAD_PEER_CMD);
    if (QueryPeer(d, name, c.rep) != 0)
        return Fail(c.rep, HM_ST_FAILED, HM_R_PEER_NEEDED);
    hmstate s = HmDaemonState(d);
    // Already in config: success with nothing changed. The service is not started in this case
    // even if it is stopped.
    if (s.hm_lmode == HM_MODE_CONFIG) {
        c.rep->peer_reachable = 1;
        return;
    }
    if (s.hm_pstatus == HM_STAT_PRIMARY) {
        Log(d, LOG_ERR, "HAMgr %s: peer cannot be primary for this command\n", name);
        return Fail(c.rep, HM_ST_REFUSED, HM_R_PEER_PRIMARY);
    }
    // The peer must be locked before the local change, since SetLocalMode refuses config
    // otherwise.
    if (s.hm_pmode != HM_MODE_PEERDOWN &&
        SetPeerMode(d, name, HM_MODE_LOCKED, c.rep, "HAMgr %s: failed to change peer to locked mode (%s)\n") != 0)
        return;
    // A separate reply: the requester gets 3/17 for any local failure, while the exact rule that
    // failed is in the log.
    hm_reply_t lr;
    if (SetLocalMode(d, HM_MODE_CONFIG, false, &lr) != 0)
        return Fail(c.rep, HM_ST_FAILED, HM_R_LOCAL_MODE);
    if (HmDaemonState(d).hm_lstatus == HM_STAT_STOPPED && !StartLocal(d))
        return Fail(c.rep, HM_ST_FAILED, HM_R_LOCAL_START);
    c.rep->peer_reachable = 1;
}

void CmdSetPrimary(hm_daemon_t *d, Cmd &c)
{
    const char *name = "hm_set_primary";
    hm_reply_t q;
    // Only a peer that answers and says it is primary blocks this. An unreachable peer does not,
    // as `q` is thrown away.
    if (QueryPeer(d, name, &q) == 0 && HmDaemonState(d).hm_pstatus == HM_STAT_PRIMARY) {
        static const char *const text =
            "HAMgr %s: The attempt to become the primary MDC ABORTED because its peer MDC is already set as primary. "
            "After verifying that the HA shared file system is activated on the peer MDC and has access to all of its "
            "disks, run 'qvhamgr clear' on this MDC to reset the Quelvorn HA environment and then attempt to start "
            "Quelvorn again.\n";
        Log(d, LOG_ERR, text, name);
        HaLogSmith(text, name);
        return Fail(c.rep, HM_ST_FAILED, HM_R_SET_PRIMARY);
    }
    if (SetPrimary(d) != 0) {
        Fail(c.rep, HM_ST_FAILED, HM_R_SET_PRIMARY);
    } else {
        std::lock_guard<std::mutex> g(d->state_lock);
        d->st.hm_lstatus = HM_STAT_PRIMARY;
    }
    // Asks the service and the port mapper again, so the status that remains is what they report,
    // not the value just assumed.
    RefreshLocal(d);
    c.rep->peer_reachable = c.from_peer;
}

void CmdPeerdown(hm_daemon_t *d, Cmd &c)
{
    if (c.from_peer) {
        Log(d, LOG_ERR, "HAMgr: %s request from peer is an internal error\n", "peerdown");
        c.rep->peer_reachable = 1;
        return Fail(c.rep, HM_ST_FAILED, HM_R_PEER_MUST_BE_OFF);
    }
    hm_reply_t q;
    int rc = QueryPeer(d, "hm_peerdown", &q);
    RefreshLocal(d);
    // A peer that answers is not down, so the flag is refused with 3/30.
    if (rc == 0) {
        c.rep->peer_reachable = 1;
        return Fail(c.rep, HM_ST_FAILED, HM_R_PEER_MUST_BE_OFF);
    }
    SetPeerdown(d, true);
}

void CmdPeerup(hm_daemon_t *d, Cmd &c)
{
    RefreshLocal(d);
    hmstate s = HmDaemonState(d);
    if (s.hm_peerdown != 1) {
        Log(d, LOG_ERR, "HAMgr %s: peerdown is not set--no action taken\n", "hm_peerup");
        return Fail(c.rep, HM_ST_FAILED, HM_R_PEERUP_NOT_SET);
    }
    // Single and config rest on the peer being locked or down. Clearing the flag would put the
    // peer in default under them, so the local mode has to change first.
    if (s.hm_lmode == HM_MODE_SINGLE || s.hm_lmode == HM_MODE_CONFIG)
        return Fail(c.rep, HM_ST_FAILED, HM_R_PEERUP_LOCAL_MODE);
    SetPeerdown(d, false);
}

void CmdForceSmith(hm_daemon_t *d, Cmd &c)
{
    HaLogSmith("PID %ld: smithing self by external request", static_cast<long>(getpid()));
    if (c.from_peer)
        return Fail(c.rep, HM_ST_REFUSED, HM_R_BAD_PEER_CMD);
    // A reset that could not even be asked for (no device, request refused)
    // failed as much as one that returned: the requester must not read success.
    (void)SmithNow(d);
    Log(d, LOG_ERR, "HAMgr %s: failed to SMITH\n", "hm_force_smith");
    Fail(c.rep, HM_ST_FAILED, HM_R_SMITH_FAILED);
}

void CmdSetMode(hm_daemon_t *d, Cmd &c)
{
    (void)SetLocalMode(d, c.req->_data32, c.from_peer, c.rep);
    // The codes in the reply come from SetLocalMode, which also refuses a mode value that is out
    // of range.
    c.rep->peer_reachable = c.from_peer;
}

void CmdStartZrfs(hm_daemon_t *d, Cmd &c)
{
    const char *name = "hm_start_zrfs";
    // The mirror image of CmdStart: this one is accepted only from the peer, being the second half
    // of a start begun there.
    if (!c.from_peer)
        return Fail(c.rep, HM_ST_REFUSED, HM_R_BAD_START_ZRFS);
    if (!StartLocal(d)) {
        Log(d, LOG_ERR, "HAMgr %s: failed to start zrfs\n", name);
        return Fail(c.rep, HM_ST_FAILED, HM_R_PEER_START);
    }
    // Runs without "-primary", unlike the sync in CmdStart. A failure is logged and the start
    // still counts as done.
    if (RunExternal(d, {d->cfg.syncha.c_str()}) != 0)
        Log(d, LOG_ERR, "HAMgr: failed to read mirror before start\n");
    c.rep->peer_reachable = 1;
}

struct CmdRow {
    int code;
    void (*handler)(hm_daemon_t *, Cmd &);
};
// Looked up by code, not by position, so the order is free. HM_CLEAR has no row and is answered as
// unsupported.
const CmdRow kCommands[] = {
    {HM_GET_STATUS, CmdGetStatus}, {HM_START, CmdStart},         {HM_STOP, CmdStop},
    {HM_CONFIG, CmdConfig},        {HM_SET_PRIMARY, CmdSetPrimary}, {HM_PEERDOWN, CmdPeerdown},
    {HM_PEERUP, CmdPeerup},        {HM_FORCE_SMITH, CmdForceSmith}, {HM_SET_MODE, CmdSetMode},
    {HM_START_ZRFS, CmdStartZrfs},
};

}  // namespace

void HmDaemonHandle(hm_daemon_t *d, HAMgrMsg *req, hm_reply_t *rep)
{
    *rep = hm_reply_t{};
    // Any flag value other than HM_FLAG_PEER is handled as a local request.
    bool from_peer = req->flags == HM_FLAG_PEER;
    const CmdRow *row = nullptr;
    for (const CmdRow &r : kCommands)
        if (r.code == req->type)
            row = &r;
    uint64_t t0 = ZrMonotonicUsec();
    // An unknown command goes through the checks as well, so its reply also carries a fresh state,
    // or the reason of a check that failed.
    if (CommonProcessing(d, req, from_peer, rep)) {
        uint64_t took = (ZrMonotonicUsec() - t0) / 1000000;
        // Whole seconds, cut off: the warning starts at a full 5 seconds.
        if (took > 4)
            Log(d, LOG_WARNING, "HAMgr: hm_common_processing for cmd %d took %ds.\n", req->type, static_cast<int>(took));
        if (!row) {
            rep->unsupported = true;
        } else {
            Cmd c{req, from_peer, rep};
            row->handler(d, c);
        }
    }
    // Runs for refused commands too, because the checks themselves may have changed modes or
    // peerdown. It writes only if something differs from the last save.
    SaveState(d, false);

    // The reply carries the state as it now stands.
    hmstate s = HmDaemonState(d);
    // Starts from the request, so fields not set below, such as the command and its data, go back
    // as they came. The request buffer itself becomes the reply.
    HAMgrMsg out = *req;
    out.stdmsg.flags = ZRFSMSG_FLAG_REPLY;
    // An unsupported command is reported in the header, with EPERM; failures of known commands are
    // in the body's status and sub_status, with the header left at success.
    out.stdmsg.status = rep->unsupported ? ZRFSMSG_STATUS_EXTENDED : 0;
    out.stdmsg.extended_error = rep->unsupported ? EPERM : 0;
    out.status = rep->status;
    out.sub_status = rep->sub_status;
    out.peer_reachable = rep->peer_reachable;
    out.local_mode = s.hm_lmode;
    out.local_status = s.hm_lstatus;
    out.local_mode_ts = hm_ts32(s.hm_lmode_ts);
    out.local_peerdown = s.hm_peerdown;
    out.local_peerdown_ts = hm_ts32(s.hm_peerdown_ts);
    out.peer_mode = s.hm_pmode;
    out.peer_status = s.hm_pstatus;
    out.peer_mode_ts = hm_ts32(s.hm_pmode_ts);
    *req = out;
    d->served.fetch_add(1);
}

// ---- RAS queue file ----

int HmRasQueueEvent(hm_daemon_t *d, const char *event, const char *detail)
{
    std::string q = d->cfg.ras_dir + "/ras/queue/local";
    std::string seqpath = d->cfg.ras_dir + "/ras/queue/seqno";
    // Used when the file is missing or holds no usable number. At INT32_MAX the count also starts
    // again at 1, which avoids an overflow.
    int seq = 1;
    {
        FILE *f = fopen(seqpath.c_str(), "re");
        char buf[257] = "";
        if (f) {
            size_t n = fread(buf, 1, 256, f);
            buf[n] = 0;
            fclose(f);
            char *end = nullptr;
            long v = strtol(buf, &end, 10);
            if (end != buf && v >= 0 && v < INT32_MAX)
                seq = static_cast<int>(v) + 1;
        }
    }
    // The number is stored before the event is written, so a failed event leaves a gap and its
    // number is not handed out twice in a row.
    if (WriteAtomically(seqpath, std::to_string(seq) + "\n", 0644) != 0) {
        Log(d, LOG_ERR, "ras_get_next_seqno: write of seqno file failed %s\n", strerror(errno));
        Log(d, LOG_ERR, "hm_ras_queue_event: can't get sequence number\n");
        return -1;
    }
    // The event gets the number that was in the file: with 41 stored, 42 is written back and the
    // name is event.41, or the next free one if that exists.
    int n = seq - 1;
    std::string ev;
    for (;; n++) {
        ev = q + "/event." + std::to_string(n);
        if (!Exists(ev))
            break;
    }
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    char body[2048];
    snprintf(body, sizeof body, "eventType=%s\nhostname=%s\nflags=%hu\nsecs=%u\nusecs=%u\ndetail=%s\n", event,
             d->cfg.hostname.c_str(), static_cast<unsigned short>(0), static_cast<unsigned>(tv.tv_sec),
             static_cast<unsigned>(tv.tv_usec), detail);
    // Written under another name in the same directory and renamed when complete, so a reader of
    // the event.* files does not meet a half-written one.
    std::string tmp = q + "/__ras_tmp_event." + std::to_string(n);
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        Log(d, LOG_ERR, "hm_ras_queue_event: unable to create RAS temp file: %s %s (%d)\n", tmp.c_str(),
            strerror(errno), errno);
        return -1;
    }
    size_t len = strlen(body);
    // A short write counts as a failure; the cleanup below then removes the temporary.
    bool ok = write(fd, body, len) == static_cast<ssize_t>(len);
    if (!ok)
        Log(d, LOG_ERR, "hm_ras_queue_event: cannot write temp RAS file <%s>: %s\n", tmp.c_str(), strerror(errno));
    if (ok && fsync(fd) != 0) {
        Log(d, LOG_ERR, "hm_ras_queue_event: fsync %s failed %s\n", tmp.c_str(), strerror(errno));
        ok = false;
    }
    close(fd);
    if (ok && rename(tmp.c_str(), ev.c_str()) != 0) {
        Log(d, LOG_ERR, "hm_ras_queue_event: rename %s to %s failed %s\n", tmp.c_str(), ev.c_str(), strerror(errno));
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    Log(d, HM_LOG_DEBUG, "HAMgr hm_ras_queue_event: returning 0\n");
    return 0;
}

// ---- set-up ----

int HmDaemonInit(hm_daemon_t *d, const hm_config_t *cfg)
{
    // Returns 0 when ready, 1 when the node is not configured for HA and -1 when the state file
    // cannot be used.
    d->cfg = *cfg;
    HmSetDebugDir(d->cfg.debug_dir.c_str());
    // Stored before the hook is installed, so the hook already finds the daemon at its first call.
    LogDaemon.store(d);
    HmSetLog(DaemonLogHook);
    if (!Exists(d->cfg.configured_marker)) {
        Log(d, LOG_INFO, "HAMgr: cannot find touch file QVTW_HA_CONFIGURED file\n");
        fprintf(stderr, "HAMgr: system is unconfigured--quitting\n");
        Log(d, LOG_WARNING, "HAMgr: system is unconfigured--quitting\n");
        return 1;
    }
    {
        std::lock_guard<std::mutex> g(d->log_lock);
        // A log that is already open is kept. The lock is released before the state file is read,
        // which may log.
        if (d->log_fd < 0)
            OpenLog(d);
    }
    if (HmReadStateFile(d) != 0)
        return -1;
    Log(d, LOG_INFO, "HAMgr get_hm_state: %d\n", HmDaemonState(d).hm_lmode);
    return 0;
}

void HmDaemonDetachLog(hm_daemon_t *d)
{
    // The exchange succeeds only while `d` is still the registered daemon; if another one was set
    // up since, its hook stays. A local variable is needed because a failed exchange overwrites
    // it.
    hm_daemon_t *expected = d;
    if (LogDaemon.compare_exchange_strong(expected, nullptr))
        HmSetLog(nullptr);
    std::lock_guard<std::mutex> g(d->log_lock);
    if (d->log_fd >= 0)
        close(d->log_fd);
    d->log_fd = -1;
}

int HmMakeRasDirs(hm_daemon_t *d)
{
    std::string p = d->cfg.ras_dir;
    // Parents come before children, since mkdir makes one level only; ras_dir itself must already
    // exist.
    for (const char *part : {"/ras", "/queue", "/local"}) {
        p += part;
        struct stat st;
        // lstat looks at the name itself, so even a link to a directory is removed and replaced by
        // a real directory. One that already exists is fine (EEXIST).
        if (lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            unlink(p.c_str());
        if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}
