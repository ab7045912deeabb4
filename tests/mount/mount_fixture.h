// What the mount command's tests share: the command run in-process under a
// private host root (its "/etc/mtab", "/proc" files and mount points), a fake
// network host whose name reaches the stand-in port mapper on loopback, a
// recording mount call with scripted answers, recorded sleeps instead of real
// ones, and the command's output captured.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/util/mount_zrfs.h"
#include "client/util/mountsys.h"
#include "libfsmcomm/fsmconnect.h"
#include "libutil/zrenv.h"
#include "sim/sim.h"
#include "tests/libutil/net_fake_host.h"
#include "tests/support/seam_scope.h"

namespace mounttest {

// One install tree per test program (the configuration directory is fixed
// the first time it is asked for); the disk-proxy server files go there.
struct InstallTree {
    std::string root;
    InstallTree()
    {
        char tmpl[] = "/tmp/qvmounttree.XXXXXX";
        root = mkdtemp(tmpl);
        setenv("ZRFSROOT", root.c_str(), 1);
        mkdir((root + "/config").c_str(), 0755);
    }
    ~InstallTree() { (void)!system(("rm -rf '" + root + "'").c_str()); }
    std::string Config(const std::string &name) const { return root + "/config/" + name; }
};
inline InstallTree &Tree()
{
    static InstallTree t;
    return t;
}

inline void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
inline std::string ReadFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One mount(2) call as the kernel would copy it: the record, the option text
// behind ma_optbuf and the proxy array behind ma_proxynicargs.
struct MountCall {
    std::string source, target, fstype;
    unsigned long flags = 0;
    mntargs_t rec{};
    std::string text;
    std::vector<ProxyNicArgs_t> nics;
};

// The mount seam's test side.
struct Recorder {
    std::vector<int> answers;           // errno of each mount call in turn; 0 after the list
    std::vector<MountCall> calls;
    std::vector<std::string> commands;  // run through the shell
    std::string shell_output;           // standard output of a command whose output is read
    pid_t fork_result = 4321;           // 0: this process plays the child
    int fork_errno = 0;
    int forks = 0, detaches = 0, log_opens = 0, log_closes = 0;
    std::vector<std::pair<int, std::string>> log;
    int64_t sleep_usec = 0;
    std::vector<uint64_t> sleeps;
};
inline Recorder *g_rec;

inline int RecMount(const char *source, const char *target, const char *fstype, unsigned long flags, const void *data)
{
    MountCall c;
    c.source = source;
    c.target = target;
    c.fstype = fstype;
    c.flags = flags;
    memcpy(&c.rec, data, sizeof c.rec);
    const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(c.rec.ma_optbuf));
    if (text != nullptr)
        c.text.assign(text, strnlen(text, MNTARGS_OPTBUF_SIZE));
    auto *nics = reinterpret_cast<const ProxyNicArgs_t *>(static_cast<uintptr_t>(c.rec.ma_proxynicargs));
    for (uint32_t i = 0; nics != nullptr && i < c.rec.ma_numnicargs; i++)
        c.nics.push_back(nics[i]);
    size_t n = g_rec->calls.size();
    g_rec->calls.push_back(c);
    return n < g_rec->answers.size() ? g_rec->answers[n] : 0;
}
inline int RecShell(const char *command, char *out, size_t outsz)
{
    g_rec->commands.push_back(command);
    if (out != nullptr && outsz > 0)
        snprintf(out, outsz, "%s", g_rec->shell_output.c_str());
    return 0;
}
inline pid_t RecFork(void)
{
    g_rec->forks++;
    if (g_rec->fork_errno != 0) {
        errno = g_rec->fork_errno;
        return -1;
    }
    return g_rec->fork_result;
}
inline int RecDetach(void)
{
    g_rec->detaches++;
    return 0;
}
inline void RecLogOpen(const char *) { g_rec->log_opens++; }
inline void RecLog(int priority, const char *text) { g_rec->log.emplace_back(priority, text); }
inline void RecLogClose(void) { g_rec->log_closes++; }
inline void RecSleep(uint64_t usec)
{
    g_rec->sleeps.push_back(usec);
    g_rec->sleep_usec += static_cast<int64_t>(usec);
}

inline std::map<std::string, std::string> g_env;
inline const char *TestGetenv(const char *name)
{
    auto it = g_env.find(name);
    return it != g_env.end() ? it->second.c_str() : getenv(name);
}

// What one run of the command gave.
struct Result {
    int status = -1;
    std::string out, err;
    bool Says(const std::string &text) const
    {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    }
};

// Standard output and error of the process go to files for the length of a
// call (the command and the libraries it calls print with stdio).
class Capture {
public:
    Capture()
    {
        fflush(stdout);
        fflush(stderr);
        for (int i = 0; i < 2; i++) {
            files_[i] = tmpfile();
            saved_[i] = dup(i + 1);
            dup2(fileno(files_[i]), i + 1);
        }
    }
    void Finish(Result &r)
    {
        fflush(stdout);
        fflush(stderr);
        for (int i = 0; i < 2; i++) {
            dup2(saved_[i], i + 1);
            close(saved_[i]);
            std::string &s = i == 0 ? r.out : r.err;
            rewind(files_[i]);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, files_[i])) > 0)
                s.append(buf, n);
            fclose(files_[i]);
        }
    }

private:
    FILE *files_[2] = {};
    int saved_[2] = {-1, -1};
};

constexpr uint64_t GiB = 1024ull * 1024 * 1024;

// The fixture: a host root with an empty "/etc/mtab", 8 GiB of memory and a
// mount point "/mnt/qvfs1" (its real path is Mp()); a fake host whose name
// resolves to one of its own addresses (so to loopback); the stand-in port
// mapper, which knows no client controls for "qvfs1".
class MountTest : public NetHost {
protected:
    Recorder rec;
    std::string root;
    zr_env_ops_t env_ops{};
    mountsys_ops_t sys_ops{};
    std::unique_ptr<ScopedInstall<zr_env_ops_t>> env_scope;
    std::unique_ptr<ScopedInstall<mountsys_ops_t>> sys_scope;
    SimAltPmap alt;
    SimPortMapper pm;

    void SetUp() override
    {
        NetHost::SetUp();
        Tree();
        g_rec = &rec;
        g_env.clear();
        char tmpl[] = "/tmp/qvmountroot.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char *d : {"/etc", "/proc", "/mnt", "/mnt/qvfs1"})
            mkdir((root + d).c_str(), 0755);
        WriteFile(root + "/etc/mtab", "");
        SetMemory(8 * GiB);

        // eth1 carries two addresses (the second through an alias).
        h.dev = {"eth0", "eth1"};
        h.conf = {"eth0", "eth1", "eth1:1"};
        h.ifs = {{"eth0", "aa:bb:cc:00:00:01", IFF_UP, "10.1.0.5"},
                 {"eth1", "aa:bb:cc:00:00:02", IFF_UP, "10.2.0.5"},
                 {"eth1:1", "", IFF_UP, "10.2.0.6"}};
        char self[256] = "";
        gethostname(self, sizeof self);
        h.answers[self] = {"10.1.0.5"};
        for (const char *a : {"10.1.0.5", "10.2.0.5", "10.2.0.6", "10.9.9.9"})
            h.answers[a] = {a};
        Install();

        env_ops = {.gettimeofday_fn = FakeTimeOfDay,
                   .getenv_fn = TestGetenv,
                   .sleep_usec_fn = RecSleep,
                   .host_root = root.c_str()};
        env_scope = std::make_unique<ScopedInstall<zr_env_ops_t>>(ZrEnvInstall, &env_ops);
        sys_ops = {.mount_fn = RecMount,
                   .shell_fn = RecShell,
                   .fork_fn = RecFork,
                   .detach_fn = RecDetach,
                   .syslog_open_fn = RecLogOpen,
                   .syslog_fn = RecLog,
                   .syslog_close_fn = RecLogClose};
        sys_scope = std::make_unique<ScopedInstall<mountsys_ops_t>>(MountSysInstall, &sys_ops);

        ASSERT_EQ(pm.Start(), 0);
        ASSERT_EQ(alt.Start(), 0);
        alt.pm_port = pm.Port();
        AltPmapPort.store(alt.Port());
        AltPmapPortKnown.store(1);
        pm.AddCctl("qvfs1", 0, 0);
    }
    void TearDown() override
    {
        alt.Stop();
        pm.Stop();
        sys_scope.reset();
        env_scope.reset();
        g_rec = nullptr;
        (void)!system(("rm -rf '" + root + "'").c_str());
        NetHost::TearDown();
    }

    std::string Mp() const { return root + "/mnt/qvfs1"; }
    std::string Mtab() const { return root + "/etc/mtab"; }
    void SetMemory(uint64_t bytes)
    {
        WriteFile(root + "/proc/meminfo", "MemTotal:       " + std::to_string(bytes / 1024) +
                                              " kB\nMemFree:         1024 kB\n");
    }
    // The parent of this process as "/proc/<pid>/stat" shows it under the root.
    void SetProc(pid_t pid, const std::string &comm, pid_t ppid)
    {
        std::string dir = root + "/proc/" + std::to_string(pid);
        mkdir(dir.c_str(), 0755);
        WriteFile(dir + "/stat", std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1\n");
    }

    Result Run(std::vector<std::string> args)
    {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        Result r;
        Capture cap;
        r.status = MountZrfsMain(static_cast<int>(args.size()), argv.data());
        cap.Finish(r);
        return r;
    }
    // A run from a clean state: nothing recorded yet (the scripted answers
    // stay), an empty mount table.
    Result Fresh(std::vector<std::string> args)
    {
        Recorder next;
        next.answers = rec.answers;
        next.shell_output = rec.shell_output;
        next.fork_result = rec.fork_result;
        next.fork_errno = rec.fork_errno;
        rec = std::move(next);
        WriteFile(Mtab(), "");
        return Run(std::move(args));
    }
    // The exit status and, unless empty, a text the output must hold.
    static void ExpectOutcome(const Result &r, int status, const std::string &says)
    {
        EXPECT_EQ(r.status, status) << r.out << r.err;
        if (!says.empty()) {
            EXPECT_TRUE(r.Says(says)) << says << "\n" << r.out << r.err;
        }
    }
    // The positional form on the fixture's file system and mount point.
    Result Mount(const std::string &options) { return Run({"mount_zrfs", "qvfs1", Mp(), options}); }
    Result FreshMount(const std::string &options) { return Fresh({"mount_zrfs", "qvfs1", Mp(), options}); }

    const MountCall &Only()
    {
        EXPECT_EQ(rec.calls.size(), 1u);
        static MountCall none;
        return rec.calls.empty() ? none : rec.calls.back();
    }
    size_t CctlRequests()
    {
        size_t n = 0;
        for (auto &m : pm.Messages())
            n += m.code == PORTMAP_GET_LOCAL_CCTLS;
        return n;
    }
};

}  // namespace mounttest
