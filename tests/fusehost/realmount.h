// A file system mounted for real on this machine: the stand-in manager over
// labelled disk files and, for each host, a zrfs_host with the stand-in port
// mapper that sets up its kernel client, then the mount command run as a
// program. Its mount(2) reaches the host, the host mounts through FUSE, and
// ordinary system calls at the mount point go through the kernel to the
// client. Every process is started here, on loopback; readiness comes on a
// notify socket or as a port file, never after a pause.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "libutil/zrhostcall.h"
#include "libutil/zrioctl.h"
#include "libutil/zrsockio.h"
#include "tests/support/outside_tools.h"
#include "tests/support/wait_until.h"

namespace rm {

constexpr uint64_t kSectors = 131072;  // 64 MiB disk files, sparse
constexpr uint64_t kBlocksPerDisk = (kSectors * 512 - 1048576) / 4096;

// Why a real mount cannot be made here, or "" when it can.
inline std::string Unusable()
{
    if (geteuid() != 0)
        return "mounting needs root";
    struct stat st;
    if (stat(ZRFSCTL_DEVICE0, &st) == 0)
        return "this machine has a kernel control device";
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("/dev/fuse is unusable: ") + strerror(errno);
    close(fd);
    return "";
}

// Starts a program with extra environment and its output in a log; it ends
// with the test process should the test die first.
inline pid_t Spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                   const std::string &log, int stdin_fd = -1)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (stdin_fd >= 0)
        dup2(stdin_fd, 0);
    for (auto &[k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Waits (bounded) for a child's end: its exit status, or -1 (killed then).
inline int Reap(pid_t pid, std::chrono::milliseconds bound = kWaitBound)
{
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound, "a child's end");
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs fn in a child process as uid/gid (when not 0) with no supplementary
// groups: its exit status.
template <typename F> int AsUser(uid_t uid, F fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(100);
        _exit(fn());
    }
    return Reap(pid);
}

// Stops a server with SIGTERM: its exit status.
inline int Stop(pid_t *pid)
{
    if (*pid <= 0)
        return 0;
    kill(*pid, SIGTERM);
    int rc = Reap(*pid);
    *pid = -1;
    return rc;
}

// Seeded bytes to write and compare.
inline std::vector<char> Pattern(size_t len, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<char> v(len);
    for (auto &c : v)
        c = static_cast<char>(gen());
    return v;
}

// A file's bytes, as the workloads compare them.
inline std::vector<char> ReadFile(const std::string &path)
{
    std::string s = ReadWholeFile(path);
    return {s.begin(), s.end()};
}

// Where two contents first differ, for a failure's message.
inline std::string FirstDifference(const std::vector<char> &want, const std::vector<char> &got)
{
    if (want == got)
        return "equal";
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
        i++;
    return "sizes " + std::to_string(want.size()) + "/" + std::to_string(got.size()) + ", first difference at " +
           std::to_string(i);
}

inline bool Mounted(const std::string &dir)
{
    return ReadWholeFile("/proc/self/mounts").find(" " + dir + " fuse.qvfs ") != std::string::npos;
}

// One host: its socket, install root (the port mapper's address), mount
// point and processes.
struct Host {
    std::string dir, sock, root, mnt;
    pid_t host = -1, pmd = -1;
    bool mounted = false;

    std::map<std::string, std::string> Env() const
    {
        return {{"QVFS_HOST_SOCKET", sock}, {"ZRFSROOT", root}};
    }
    std::string Log() const { return ReadWholeFile(dir + "/host.log"); }
};

class RealMount : public ::testing::Test {
protected:
    std::string dir;
    std::vector<std::string> disks;
    pid_t fsmd = -1;
    uint16_t fsm_port = 0;
    std::vector<std::unique_ptr<Host>> hosts;

    void SetUp() override
    {
        std::string why = Unusable();
        if (!why.empty())
            GTEST_SKIP() << why;
        char tmpl[] = "/tmp/qvrealmnt.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        // Other identities reach the mount point below it.
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        std::vector<std::string> fsm_argv = {SIM_FSMD, "--portfile", dir + "/fsm.port"};
        for (int i = 0; i < 2; i++) {
            std::string name = "qvfs1_d" + std::to_string(i), file = dir + "/" + name;
            pid_t l = Spawn({QVT_LABELDISK, file, "512", std::to_string(kSectors), "vtoc", name}, {},
                            dir + "/label.log");
            ASSERT_EQ(0, Reap(l)) << ReadWholeFile(dir + "/label.log");
            disks.push_back(file);
            fsm_argv.push_back("--disk");
            fsm_argv.push_back(name + "=" + std::to_string(kSectors));
        }
        fsmd = Spawn(fsm_argv, {}, dir + "/fsm.log");
        std::string port;
        ASSERT_TRUE(wait_until([&] { return !(port = ReadWholeFile(dir + "/fsm.port")).empty(); }, kWaitBound,
                               "the manager's port"));
        fsm_port = static_cast<uint16_t>(std::stoi(port));
    }

    void TearDown() override
    {
        // The hosts stop together, each unmounting what it serves.
        for (auto &h : hosts)
            if (h->host > 0)
                kill(h->host, SIGTERM);
        for (auto &h : hosts) {
            EXPECT_EQ(0, Stop(&h->host)) << "a clean stop of the host\n" << h->Log();
            if (Mounted(h->mnt)) {
                ADD_FAILURE() << h->mnt << " still mounted after the host stopped";
                umount2(h->mnt.c_str(), MNT_DETACH);
            }
            EXPECT_EQ(0, Stop(&h->pmd)) << ReadWholeFile(h->dir + "/pmd.log");
        }
        EXPECT_EQ(0, Stop(&fsmd)) << ReadWholeFile(dir + "/fsm.log");
        if (!dir.empty())
            (void)system(("rm -rf '" + dir + "'").c_str());
    }

    // The stand-in manager started again with options of its own (before
    // any host mounts): its disks as before, then extra.
    void RestartManager(const std::vector<std::string> &extra)
    {
        ASSERT_EQ(0, Stop(&fsmd)) << ReadWholeFile(dir + "/fsm.log");
        std::string portfile = dir + "/fsm.port";
        unlink(portfile.c_str());
        std::vector<std::string> argv = {SIM_FSMD, "--portfile", portfile};
        for (size_t i = 0; i < disks.size(); i++) {
            argv.push_back("--disk");
            argv.push_back("qvfs1_d" + std::to_string(i) + "=" + std::to_string(kSectors));
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        fsmd = Spawn(argv, {}, dir + "/fsm.log");
        std::string port;
        ASSERT_TRUE(wait_until([&] { return !(port = ReadWholeFile(portfile)).empty(); }, kWaitBound,
                               "the manager's port"))
            << ReadWholeFile(dir + "/fsm.log");
        fsm_port = static_cast<uint16_t>(std::stoi(port));
    }

    // A host (number n from 1) with its kernel client set up; its port
    // mapper gives the file system the access controls `cctl`.
    Host *StartHost(int n, const std::string &cctl = "qvfs1=0x2")
    {
        auto h = std::make_unique<Host>();
        h->dir = dir + "/host" + std::to_string(n);
        h->sock = h->dir + "/run/host.sock";
        h->root = h->dir + "/root";
        h->mnt = h->dir + "/mnt";
        EXPECT_EQ(0, mkdir(h->dir.c_str(), 0755));
        EXPECT_EQ(0, mkdir(h->root.c_str(), 0755));
        EXPECT_EQ(0, mkdir((h->root + "/config").c_str(), 0755));
        EXPECT_EQ(0, mkdir(h->mnt.c_str(), 0755));
        Host *hp = h.get();
        hosts.push_back(std::move(h));

        // Readiness comes on a datagram socket of ours, as a service
        // manager's.
        std::string notify = hp->dir + "/notify";
        int nfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, notify.c_str());
        EXPECT_EQ(0, bind(nfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        hp->host = Spawn({ZRFS_HOST, "-s", hp->sock}, {{"NOTIFY_SOCKET", notify}}, hp->dir + "/host.log");
        short rev = 0;
        bool ready = ZrWaitFd(nfd, POLLIN, 1, ZrDeadlineMs(60000), &rev) == 0;
        close(nfd);
        if (!ready) {
            ADD_FAILURE() << "zrfs_host never became ready\n" << hp->Log();
            return nullptr;
        }

        std::vector<std::string> argv = {SIM_PMD, "--portfile", hp->dir + "/pm.ports", "--manager",
                                         "qvfs1=" + std::to_string(fsm_port), "--kernel-client",
                                         "--host", std::to_string(n), "--cctl", cctl};
        for (size_t i = 0; i < disks.size(); i++) {
            argv.push_back("--disk");
            argv.push_back("qvfs1_d" + std::to_string(i) + "=" + disks[i] + ":" + std::to_string(kSectors));
        }
        return StartPortMapper(hp, argv) ? hp : nullptr;
    }

    // The host's port mapper started with argv, and the host's client told
    // where it listens.
    bool StartPortMapper(Host *hp, const std::vector<std::string> &argv)
    {
        hp->pmd = Spawn(argv, hp->Env(), hp->dir + "/pmd.log");
        std::string ports;
        if (!wait_until([&] { return !(ports = ReadWholeFile(hp->dir + "/pm.ports")).empty(); }, kWaitBound,
                        "the port mapper's ports")) {
            ADD_FAILURE() << ReadWholeFile(hp->dir + "/pmd.log");
            return false;
        }
        FILE *f = fopen((hp->root + "/config/fsports").c_str(), "w");
        EXPECT_NE(nullptr, f);
        if (f) {
            fprintf(f, "altpmap %s\n", ports.substr(0, ports.find(' ')).c_str());
            fclose(f);
        }
        return true;
    }

    // The mount command run as a program on host h: its exit status.
    int MountCommand(Host *h, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {MOUNT_ZRFS, "qvfs1", h->mnt};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int rc = Reap(Spawn(argv, h->Env(), h->dir + "/mount.log"));
        h->mounted = rc == 0;
        return rc;
    }

    // umount(2) of the host's mount, as the system's umount would ask it:
    // 0 or the errno.
    int Umount(Host *h)
    {
        setenv("QVFS_HOST_SOCKET", h->sock.c_str(), 1);
        int rc = ZrHostUmount(h->mnt.c_str());
        unsetenv("QVFS_HOST_SOCKET");
        if (rc == 0)
            h->mounted = false;
        return rc;
    }

    // A host with qvfs1 mounted at its mount point.
    Host *MountedHost(int n) { return MountedHostWith(n, {}); }

    // Mount options that keep a test quick: the default buffer cache (256
    // MiB) takes seconds to set up and tear down under the sanitizers.
    static std::vector<std::string> SmallCache(int mib = 4) { return {"buffercachecap=" + std::to_string(mib)}; }

    // The same with the mount command's option text.
    Host *MountedHostWith(int n, const std::vector<std::string> &opts)
    {
        Host *h = StartHost(n);
        if (h == nullptr)
            return nullptr;
        int rc = MountCommand(h, opts);
        if (rc != 0 || !Mounted(h->mnt)) {
            ADD_FAILURE() << "mount_zrfs: " << rc << "\n"
                          << ReadWholeFile(h->dir + "/mount.log") << h->Log();
            return nullptr;
        }
        return h;
    }
};

}  // namespace rm
