// One HA daemon in-process: its files in a temporary tree, the external
// commands and the control device faked and recorded, the port mapper and
// the peer daemon stand-ins on loopback, and a clock a test can move.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include "fsmlib/hamon.h"
#include "libfsmcomm/fsmconnect.h"
#include "libutil/zrenv.h"
#include "libutil/zrioctl.h"
#include "qvhamgr/hmdaemon.h"
#include "sim/sim_altpmap.h"
#include "sim/sim_hapeer.h"
#include "sim/sim_portmapper.h"
#include "tests/support/seam_scope.h"
#include "tests/support/wait_until.h"

namespace hmtest {

// The host the daemon runs on: whether its file-system service runs, and
// what the service commands do. Every command is recorded.
struct FakeHost {
    // Held by Run, Count and Running while they touch calls or running. It is not recursive, so a
    // test must let go of it before it sends a request that may run a command on the same thread.
    std::mutex lock;
    bool running = false;
    int start_rc = 0;
    int stop_rc = 0;
    int syncha_rc = 0;
    std::vector<std::string> calls;

    // Static so that it fits the ext.run pointer. ctx is the FakeHost the fixture put in ext.ctx,
    // and the last argument is ignored.
    static int Run(void *ctx, const char *const *argv, int)
    {
        auto *h = static_cast<FakeHost *>(ctx);
        std::string cmd;
        // argv ends with a null pointer. The words are joined by single spaces, so "service",
        // "zrfs", "stop" become "service zrfs stop", the exact text compared below and in Count.
        for (int i = 0; argv[i]; i++)
            cmd += (i ? " " : "") + std::string(argv[i]);
        std::lock_guard<std::mutex> g(h->lock);
        h->calls.push_back(cmd);
        // The result stands for an exit code: 0 when the service runs, 1 when it does not.
        if (cmd == "DSM_control status")
            return h->running ? 0 : 1;
        if (cmd == "service zrfs start") {
            // The state changes only when the command succeeds. With start_rc 1 the call is still
            // recorded, but Running() gives what it gave before.
            if (h->start_rc == 0)
                h->running = true;
            return h->start_rc;
        }
        if (cmd == "service zrfs stop") {
            if (h->stop_rc == 0)
                h->running = false;
            return h->stop_rc;
        }
        // Whatever command is not matched above ends here and succeeds unless a test sets
        // syncha_rc.
        return h->syncha_rc;
    }
    // Compares whole command lines, so a command with an extra argument is not counted.
    size_t Count(const std::string &cmd)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto &c : calls)
            n += c == cmd;
        return n;
    }
    bool Running()
    {
        std::lock_guard<std::mutex> g(lock);
        return running;
    }
};

// The control device: each request recorded; the device may be missing.
struct FakeCtl {
    // The state is static because Open and Ioctl ignore their context. It outlives a test, so
    // SetUp calls Reset before installing the fake.
    static inline std::mutex lock;
    static inline std::vector<unsigned long> requests;
    static inline std::atomic<bool> missing{false};
    static int Open(void *, const char *, int)
    {
        // Fails the way open does when the device node does not exist.
        if (missing.load()) {
            errno = ENOENT;
            return -1;
        }
        // A real descriptor, so the caller can close it like one of the device.
        return open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    static int Ioctl(void *, int, unsigned long req, void *)
    {
        std::lock_guard<std::mutex> g(lock);
        // The request is recorded and reported as done, but nothing happens. Even MON_SMITH
        // returns, which the daemon has to report as a failed reset.
        requests.push_back(req);
        return 0;
    }
    static size_t Count(unsigned long req)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto r : requests)
            n += r == req;
        return n;
    }
    static unsigned long LastReq()
    {
        std::lock_guard<std::mutex> g(lock);
        // 0 stands for no request since the last Reset.
        return requests.empty() ? 0 : requests.back();
    }
    static void Reset()
    {
        std::lock_guard<std::mutex> g(lock);
        requests.clear();
        missing = false;
    }
};

// Wall and monotonic clocks moved by the test: the real ones plus an offset.
struct Clock {
    // Both clocks add this one offset, so Advance moves them by the same amount. SetUp puts it
    // back to 0.
    static inline std::atomic<uint64_t> offset_usec{0};
    static void Tod(struct timeval *tv)
    {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // The sum is made in microseconds before it is split, so the offset carries into the
        // seconds: 1.9 s plus 200000 gives 2100000, which is 2 s and 100000 us.
        uint64_t u = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000 +
                     offset_usec.load();
        tv->tv_sec = static_cast<time_t>(u / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(u % 1000000);
    }
    static uint64_t Mono()
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000 +
               offset_usec.load();
    }
    static void Advance(uint64_t usec) { offset_usec.fetch_add(usec); }
};

// A request as a command or daemon would build it.
inline HAMgrMsg NewRequest(int cmd, int flags, uint32_t data = 0)
{
    // Zeroed first, so the sender's mode and peerdown flag are 0 unless the caller fills them in,
    // as HmDaemonTest::Request does.
    HAMgrMsg m{};
    m.stdmsg.msgclass = MSGCLASS_HAMGR;
    m.stdmsg.type = HAMGR_MSG_TYPE;
    m.type = static_cast<uint16_t>(cmd);
    m.flags = static_cast<uint16_t>(flags);
    m._data32 = data;
    return m;
}

// A file that cannot be opened reads as an empty string, so a search in it finds nothing.
inline std::string Slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the whole content of an existing file. The directory must be there already.
inline void Touch(const std::string &path, const std::string &text = "")
{
    std::ofstream f(path);
    f << text;
}

// A port free on 127.0.0.1 and 127.0.0.3 at once.
inline uint16_t PairPort()
{
    for (int tries = 0; tries < 50; tries++) {
        int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x7F000001);
        socklen_t sl = sizeof sa;
        // sin_port is still 0 here, which asks for any free port; getsockname then tells which one
        // it was.
        bind(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        getsockname(a, reinterpret_cast<sockaddr *>(&sa), &sl);
        uint16_t port = ntohs(sa.sin_port);
        int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sb{};
        sb.sin_family = AF_INET;
        sb.sin_addr.s_addr = htonl(0x7F000003);
        sb.sin_port = htons(port);
        bool ok = bind(b, reinterpret_cast<sockaddr *>(&sb), sizeof sb) == 0;
        // Both sockets are closed whatever the outcome, so the port can be bound again by its real
        // user.
        close(a);
        close(b);
        if (ok)
            return port;
    }
    // 0 means that no try succeeded; SetUp checks for it.
    return 0;
}

class HmDaemonTest : public ::testing::Test {
protected:
    std::string root;
    FakeHost host;
    hm_ext_ops_t ext{};
    zr_ioctl_ops_t ctl{};
    zr_env_ops_t env{};
    // What was installed before SetUp, put back by TearDown so that the next test starts from the
    // same place.
    const hm_ext_ops_t *prev_ext = nullptr;
    const zr_ioctl_ops_t *prev_ctl = nullptr;
    const zr_env_ops_t *prev_env = nullptr;
    SimAltPmap alt;
    SimPortMapper pm;
    SimHaPeer peer;
    uint16_t port = 0;
    hm_config_t cfg;
    // Null until Boot. TearDown stops and deletes it, so a test that does this itself must set it
    // to null again.
    hm_daemon_t *d = nullptr;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/qvhamgr_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        for (const char *sub : {"/cfg", "/dbg", "/ras", "/install"})
            ASSERT_EQ(0, mkdir((root + sub).c_str(), 0755));
        // The fakes go in before a daemon exists, so that it has them from its first call on.
        ext.ctx = &host;
        ext.run = FakeHost::Run;
        prev_ext = HmExtInstall(&ext);
        FakeCtl::Reset();
        ctl.open = FakeCtl::Open;
        ctl.ioctl = FakeCtl::Ioctl;
        prev_ctl = ZrIoctlInstall(&ctl);
        Clock::offset_usec = 0;
        env.gettimeofday_fn = Clock::Tod;
        env.monotonic_usec_fn = Clock::Mono;
        prev_env = ZrEnvInstall(&env);

        ASSERT_EQ(0, pm.Start());
        pm.ha_primary = 0;
        ASSERT_EQ(0, alt.Start());
        alt.pm_port = pm.Port();
        // The port is stored before the flag that says it is known, so the flag is not seen with
        // an old port.
        AltPmapPort.store(alt.Port());
        AltPmapPortKnown.store(1);

        port = PairPort();
        ASSERT_NE(0, port);
        ASSERT_EQ(0, peer.Start(port, "127.0.0.3"));
        peer.SetState(HM_MODE_DEFAULT, HM_STAT_STOPPED);
        Touch(root + "/cfg/ha_peer", "# the other server\n\n127.0.0.3:" + std::to_string(port) + "\n");
        // Without this marker the daemon answers 3/28. The failed marker and the state file named
        // below do not exist yet.
        Touch(root + "/install/.qvtw_ha_configured");

        cfg.hostname = "localhost";
        cfg.configured_marker = root + "/install/.qvtw_ha_configured";
        cfg.failed_marker = root + "/install/.ha_idle_failed_startup";
        cfg.state_file = root + "/install/.ha_mgr";
        cfg.peer_file = root + "/cfg/ha_peer";
        cfg.debug_dir = root + "/dbg";
        cfg.ras_dir = root + "/ras";
        cfg.syncha = "/usr/dorq/util/syncha.sh";
        cfg.listen_addr = "127.0.0.1";
    }

    void TearDown() override
    {
        if (d) {
            HmDaemonStop(d);
            delete d;
        }
        peer.Stop();
        alt.Stop();
        pm.Stop();
        HmExtInstall(prev_ext);
        ZrIoctlInstall(prev_ctl);
        ZrEnvInstall(prev_env);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    // The daemon set up (state file read); with network, listening too.
    void Boot(bool network = false)
    {
        // d is set before anything can fail, so TearDown frees it even after a failed assertion
        // here.
        d = new hm_daemon_t;
        ASSERT_EQ(0, HmDaemonInit(d, &cfg));
        if (network) {
            ASSERT_EQ(0, HmDaemonStart(d, true));
        } else {
            // HmDaemonStart is not called on this path, so the peer is set up from its file here
            // for the commands that ask it.
            hm_peer_init(&d->peer, cfg.peer_file.c_str());
        }
    }

    // Sets the daemon's state before a request.
    void Given(uint16_t lmode, uint16_t pmode, uint16_t peerdown = 0)
    {
        // Starts from the current state, so the fields not named here, such as the change times,
        // keep their values.
        hmstate s = HmDaemonState(d);
        s.hm_lmode = lmode;
        s.hm_pmode = pmode;
        s.hm_peerdown = peerdown;
        HmDaemonSetState(d, s);
    }

    // One request as a worker runs it; the reply.
    HAMgrMsg Request(int cmd, int flags = HM_FLAG_LOCAL, uint32_t data = 0, hm_reply_t *rep = nullptr,
                     uint16_t sender_mode = 0, uint16_t sender_peerdown = 0)
    {
        // HmDaemonHandle turns this message into the reply in place. sender_mode and
        // sender_peerdown are what the sender says of itself, which matters for requests with
        // HM_FLAG_PEER.
        HAMgrMsg m = NewRequest(cmd, flags, data);
        m.local_mode = sender_mode;
        m.local_peerdown = sender_peerdown;
        hm_reply_t r;
        HmDaemonHandle(d, &m, rep ? rep : &r);
        return m;
    }
};

// A status request as the command sends it, over the library's connection
// to the daemon on loopback: its result, the state in *s when given.
inline int LocalStatus(uint16_t port, hmstate *s = nullptr)
{
    // Gives -1 and leaves *s alone when there is no connection. Otherwise it gives the request's
    // own result, with *s written even if that is a failure.
    in46addr_t lo;
    GetLoopbackAddr(&lo);
    char reason[HAMGR_REASON_LEN];
    int fd = hm_connect(&lo, port, reason);
    if (fd < 0)
        return -1;
    hmstate st{};
    int rc = hm_cmd_req(fd, &st, nullptr, HM_GET_STATUS, HM_FLAG_LOCAL, 0, reason);
    close(fd);
    if (s)
        *s = st;
    return rc;
}

// Both codes in one string, so a single comparison checks and prints them: status 3 with
// sub_status 14 gives "3/14".
inline std::string Sts(const HAMgrMsg &m) { return std::to_string(m.status) + "/" + std::to_string(m.sub_status); }

}  // namespace hmtest
