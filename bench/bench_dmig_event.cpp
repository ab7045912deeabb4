// A client data-management event (a write event, 72 bytes out, a bare
// header back) through the kernel client's request engine to the stand-in
// manager, which answers at once; beside it, in the same run, the raw
// loopback TCP ping-pong of the same message to the same stand-in. Reported:
// p50 and p99 of each and the event's p50 and p99 as ratios of the raw ones
// (target: p50 <= 1.3x). The two alternate within each repetition and never
// overlap.
#include <benchmark/benchmark.h>
#include "bench/bench_support.h"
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
        auto t0 = qvbench::clk::now();
        if (send_dmig_event_msg(fc, DM_EVENT_WRITE, data, sizeof data) != ZR_OK)
            abort();
        return qvbench::us_since(t0);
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
        auto t0 = qvbench::clk::now();
        uint8_t buf[ZRFSMSG_HDR_SIZE];
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            recv(fd, buf, sizeof buf, MSG_WAITALL) != static_cast<ssize_t>(sizeof buf))
            abort();
        return qvbench::us_since(t0);
    }
};

void BM_DmigEventRoundTrip(benchmark::State &state)
{
    Mount &m = mount();
    Raw raw(m.mgr.Port());
    qvbench::latency_pair(state, m, "event", raw, "raw", kTrips);
}

BENCHMARK(BM_DmigEventRoundTrip)->Iterations(3)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
