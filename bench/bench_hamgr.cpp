// "qvhamgr --primary" against an in-process daemon whose peer refuses
// connections or is silent (its accept queue full, so connects hang). The
// request asks the peer twice (the checks before every command, then the
// command itself), and each ask is bounded by two 500 ms connect attempts:
// the figures are reported beside that bound, 2 x 2 x 500 ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "bench/bench_common.h"
#include "libfsmcomm/fsmconnect.h"
#include "libutil/zrioctl.h"
#include "libutil/zrnet.h"
#include "qvhamgr/hmdaemon.h"
#include "sim/sim_altpmap.h"
#include "sim/sim_portmapper.h"

namespace {

// Answers for outside programs without running one: 1 when the program name is exactly
// DSM_control, 0 for every other.
int Stopped(void *, const char *const *argv, int) { return std::string(argv[0]) == "DSM_control" ? 1 : 0; }
// Ignores the path and hands back a real descriptor on /dev/null, so the caller has something
// valid to hold and close.
int NullOpen(void *, const char *, int) { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
int NullIoctl(void *, int, unsigned long, void *) { return 0; }
void Quiet(int, const char *) {}

struct Rig {
    std::string root;
    SimAltPmap alt;
    SimPortMapper pm;
    hm_daemon_t *d = nullptr;
    int silent_fd = -1;
    std::vector<int> fillers;

    bool Up(bool silent)
    {
        // Static, because the addresses handed over must stay valid after Up returns.
        static hm_ext_ops_t ext{nullptr, Stopped};
        static zr_ioctl_ops_t ctl{nullptr, NullOpen, NullIoctl, nullptr};
        HmExtInstall(&ext);
        ZrIoctlInstall(&ctl);
        // A writable array, since mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/qvhabench_XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        root = tmpl;
        for (const char *sub : {"/cfg", "/dbg", "/ras", "/install"})
            mkdir((root + sub).c_str(), 0755);
        if (pm.Start() != 0 || alt.Start() != 0)
            return false;
        alt.pm_port = pm.Port();
        // The port is stored before the flag, so whoever sees the flag set also finds the port.
        AltPmapPort.store(alt.Port());
        AltPmapPortKnown.store(1);
        uint16_t port = 0;
        if (silent) {
            // A peer whose accept queue is full: its SYNs go unanswered.
            silent_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(0x7F000003);
            socklen_t sl = sizeof sa;
            if (bind(silent_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(silent_fd, 0) != 0)
                return false;
            getsockname(silent_fd, reinterpret_cast<sockaddr *>(&sa), &sl);
            port = ntohs(sa.sin_port);
            // With a backlog of 0 Linux queues a single connection, and nothing here accepts, so
            // four connects overfill it. They are non-blocking so that Up does not hang itself,
            // and stay open to keep the queue full.
            for (int i = 0; i < 4; i++) {
                int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                (void)connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
                fillers.push_back(c);
            }
        } else {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(0x7F000003);
            socklen_t sl = sizeof sa;
            bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            getsockname(s, reinterpret_cast<sockaddr *>(&sa), &sl);
            port = ntohs(sa.sin_port);
            close(s);  // nothing listens there: connects are refused
        }
        // The peer file and the marker are in place before the daemon starts.
        FILE *f = fopen((root + "/cfg/ha_peer").c_str(), "w");
        fprintf(f, "127.0.0.3:%u\n", port);
        fclose(f);
        fclose(fopen((root + "/install/.qvtw_ha_configured").c_str(), "w"));
        hm_config_t cfg;
        cfg.hostname = "localhost";
        cfg.configured_marker = root + "/install/.qvtw_ha_configured";
        cfg.failed_marker = root + "/install/.ha_idle_failed_startup";
        cfg.state_file = root + "/install/.ha_mgr";
        cfg.peer_file = root + "/cfg/ha_peer";
        cfg.debug_dir = root + "/dbg";
        cfg.ras_dir = root + "/ras";
        cfg.syncha = "/bin/true";
        cfg.listen_addr = "127.0.0.1";
        d = new hm_daemon_t;
        if (HmDaemonInit(d, &cfg) != 0 || HmDaemonStart(d, true) != 0)
            return false;
        HmSetLog(Quiet);
        return true;
    }
    ~Rig()
    {
        // The daemon stops first, while the peer sockets and port mappers it may still be using
        // exist.
        if (d) {
            HmDaemonStop(d);
            delete d;
        }
        for (int c : fillers)
            close(c);
        if (silent_fd >= 0)
            close(silent_fd);
        alt.Stop();
        pm.Stop();
        std::string cmd = "rm -rf '" + root + "'";
        (void)system(cmd.c_str());
    }
    // One "--primary" as the command sends it: seconds.
    double Primary()
    {
        in46addr_t lo;
        GetLoopbackAddr(&lo);
        char reason[HAMGR_REASON_LEN];
        // The time covers connecting, the request and the close; the answer itself is not looked
        // at.
        auto t0 = qvbench::clk::now();
        int fd = hm_connect(&lo, d->port, reason);
        hmstate st{};
        if (fd >= 0) {
            (void)hm_cmd_req(fd, &st, nullptr, HM_SET_PRIMARY, HM_FLAG_LOCAL, 0, reason);
            close(fd);
        }
        return qvbench::seconds(t0, qvbench::clk::now());
    }
};

void Run(benchmark::State &state, bool silent, int n)
{
    if (geteuid() != 0) {
        state.SkipWithError("local requests are taken only from root");
        return;
    }
    // Built outside the timed loop, so the daemon's start is not in the samples.
    Rig rig;
    if (!rig.Up(silent)) {
        state.SkipWithError("rig did not come up");
        return;
    }
    std::vector<double> t;
    for (auto _ : state) {
        t.clear();
        for (int i = 0; i < n; i++)
            t.push_back(rig.Primary());
    }
    // In seconds: 2 asks x 2 attempts x 0.5 = 2, reported as 2000 ms. A p99 of 1.5 s would give a
    // p99_vs_bound of 0.75.
    const double bound = 2 * 2 * 0.5;
    state.counters["p50_ms"] = qvbench::pct(t, 0.5) * 1000;
    state.counters["p99_ms"] = qvbench::pct(t, 0.99) * 1000;
    state.counters["bound_ms"] = bound * 1000;
    state.counters["p99_vs_bound"] = qvbench::pct(t, 0.99) / bound;
}

void BM_PrimaryPeerRefusing(benchmark::State &state) { Run(state, false, 50); }
// Only 5 requests here: at the bound of 2 s each they already take 10 s, where 50 would take 100
// s.
void BM_PrimaryPeerSilent(benchmark::State &state) { Run(state, true, 5); }

}  // namespace

// One iteration is enough, as the percentiles come from the requests Run makes inside it; the time
// the library prints is for the whole batch.
BENCHMARK(BM_PrimaryPeerRefusing)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrimaryPeerSilent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
