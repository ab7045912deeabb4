// A client data-management event (a write event, 72 bytes out, a bare
// header back) through the kernel client's request engine to the stand-in
// manager, which answers at once; beside it, in the same run, the raw
// loopback TCP ping-pong of the same message to the same stand-in. Reported:
// p50 and p99 of each and the event's p50 and p99 as ratios of the raw ones
// (target: p50 <= 1.3x). The two alternate within each repetition and never
// overlap.
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"
#include "bench/bench_kmount.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <thread>
#include <vector>
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/net/zrsock.h"
#include "client/vfs/zrmount.h"
#include "sim/sim_manager.h"

namespace {

constexpr int kTrips = 2000;
using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

struct Mount : qvbench::KernMount {
    uint8_t data[DMIG_CLI_DATA_SIZE];

    Mount()
    {
        DmigCliEventWriteD_t d{0x100, 4096, 512, 1};
        ZrByteWriter w(data, sizeof data);
        if (ZrEncodeFields(DmigCliEventReadDFields, d, w) != 0)
            abort();
    }
    double Trip()
    {
        auto t0 = Clock::now();
        if (send_dmig_event_msg(fc, DM_EVENT_WRITE, data, sizeof data) != ZR_OK)
            abort();
        return us_since(t0);
    }
};

Mount &mount()
{
    static Mount *m = new Mount;    // lives until the process ends
    return *m;
}

// The same event, framed by hand.
std::vector<uint8_t> raw_event()
{
    const uint32_t len = DMIG_CLI_EVENT_H_SIZE + DMIG_CLI_DATA_SIZE;
    std::vector<uint8_t> m(len, 0);
    zrfsmsg_t h = {};
    h.length = len;
    h.msgclass = DMIG_EVENT_CLASS;
    h.type = DMIG_CLI_EVENT_TYPE;
    h.subtype = DMIG_CLI_EVENT_SUBTYPE;
    DmigCliEventH_t eh{1ull << DM_EVENT_WRITE, DMIG_CLI_DATA_OFFSET, DMIG_CLI_DATA_SIZE};
    ZrByteWriter w(m.data(), m.size());
    w.seek(ZRFSMSG_HDR_SIZE);
    if (zrfsmsg_encode(&h, m.data(), m.size()) != ZRFSMSG_OK || ZrEncodeFields(DmigCliEventHFields, eh, w) != 0)
        abort();
    w.bytes(mount().data, DMIG_CLI_DATA_SIZE);
    return m;
}

struct Raw {
    int fd = -1;
    std::vector<uint8_t> req = raw_event();
    explicit Raw(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            abort();
    }
    ~Raw() { close(fd); }
    double Trip()
    {
        auto t0 = Clock::now();
        uint8_t buf[ZRFSMSG_HDR_SIZE];
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            recv(fd, buf, sizeof buf, MSG_WAITALL) != static_cast<ssize_t>(sizeof buf))
            abort();
        return us_since(t0);
    }
};

template <typename T> std::vector<double> trips(T &t)
{
    std::vector<double> lat;
    lat.reserve(kTrips);
    for (int i = 0; i < kTrips; i++)
        lat.push_back(t.Trip());
    return lat;
}

void BM_DmigEventRoundTrip(benchmark::State &state)
{
    Mount &m = mount();
    Raw raw(m.mgr.Port());
    (void)trips(m);     // warm both paths
    (void)trips(raw);
    std::vector<double> ev, rw;
    bool event_first = true;
    for (auto _ : state) {
        if (event_first) {
            ev = trips(m);
            rw = trips(raw);
        } else {
            rw = trips(raw);
            ev = trips(m);
        }
        event_first = !event_first;
        state.SetIterationTime(1);
    }
    double e50 = qvbench::pct(ev, 0.5), e99 = qvbench::pct(ev, 0.99);
    double r50 = qvbench::pct(rw, 0.5), r99 = qvbench::pct(rw, 0.99);
    state.counters["event_p50_us"] = e50;
    state.counters["event_p99_us"] = e99;
    state.counters["raw_p50_us"] = r50;
    state.counters["raw_p99_us"] = r99;
    state.counters["p50_x_raw"] = e50 / r50;
    state.counters["p99_x_raw"] = e99 / r99;
}

BENCHMARK(BM_DmigEventRoundTrip)->Iterations(3)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
