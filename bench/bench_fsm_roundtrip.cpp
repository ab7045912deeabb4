// Manager round trip through the request engine, against a raw loopback TCP
// ping-pong of the same message size measured in the same run (targets: the
// engine's p50 at most 1.2x and its p99 at most 1.5x the raw ones), and
// beside the same ping-pong waiting through poll first, as a bounded wait
// must. They take turns, one of each per iteration and never at the same
// time, so drift on a shared machine hits all alike; which goes first rotates.
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmcomm.h"

namespace {
// Echo server: answers every framed message with one of the same length and
// status 0, as a manager answers a request.
struct Echo {
    int lfd = -1, port = 0;
    std::thread thr;
    Echo()
    {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t sl = sizeof sa;
        if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 4) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &sl) != 0)
            abort();
        port = ntohs(sa.sin_port);
        thr = std::thread([this] {
            int fd = accept(lfd, nullptr, nullptr);
            std::vector<uint8_t> buf(1 << 16);
            for (;;) {
                if (!qvbench::read_full(fd, buf.data(), 24))
                    break;
                zrfsmsg_t h;
                (void)zrfsmsg_decode(buf.data(), 24, &h);
                size_t len = h.length < 24 ? 24 : h.length;
                if (len > buf.size() || !qvbench::read_full(fd, buf.data() + 24, len - 24))
                    break;
                buf[11] = 0;
                if (write(fd, buf.data(), len) != static_cast<ssize_t>(len))
                    break;
            }
            close(fd);
        });
    }
    ~Echo()
    {
        thr.join();
        close(lfd);
    }
    int Connect() const
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            abort();
        return s;
    }
};

void BM_RoundTrip(benchmark::State &state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    Echo echo;
    int s = echo.Connect();
    std::vector<uint8_t> msg(size, 0), raw(size, 0);
    zrfsmsg_t h = {};
    h.length = static_cast<uint32_t>(size);
    (void)zrfsmsg_encode(&h, raw.data(), raw.size());
    // Three ways of one round trip: the engine; the raw ping-pong (write,
    // blocking read), the reference; and the raw ping-pong with the wait
    // bounded as the engine must bound it (poll, then read), for reading how
    // much of the difference the bounded wait alone costs.
    enum { kEngine, kRaw, kRawPoll, kWays };
    std::vector<double> us[kWays];
    using clk = std::chrono::steady_clock;
    int first = 0;  // rotates from iteration to iteration (bench_common.h)
    for (auto _ : state) {
        for (int k = 0; k < kWays; k++) {
            int way = (first + k) % kWays;
            auto t0 = clk::now();
            bool ok;
            if (way == kEngine) {
                uint32_t err = 0;
                ok = SendRcvMsg(s, msg.data(), size, size, &err) == 0;
            } else {
                ok = write(s, raw.data(), size) == static_cast<ssize_t>(size);
                if (ok && way == kRawPoll) {
                    struct pollfd p = {s, POLLIN, 0};
                    ok = poll(&p, 1, 30000) == 1;
                }
                ok = ok && qvbench::read_full(s, raw.data(), size);
            }
            if (!ok)
                state.SkipWithError("round trip failed");
            us[way].push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
        }
        first = (first + 1) % kWays;
    }
    close(s);
    if (us[kEngine].empty())
        return;
    const char *names[kWays] = {"engine", "raw_tcp", "raw_poll"};
    for (int w = 0; w < kWays; w++) {
        state.counters[std::string(names[w]) + "_p50_us"] = qvbench::pct(us[w], 0.5);
        state.counters[std::string(names[w]) + "_p99_us"] = qvbench::pct(us[w], 0.99);
    }
    for (double p : {0.5, 0.99}) {
        std::string q = p == 0.5 ? "p50" : "p99";
        double e = qvbench::pct(us[kEngine], p);
        state.counters[q + "_over_raw"] = e / qvbench::pct(us[kRaw], p);
        state.counters[q + "_over_raw_poll"] = e / qvbench::pct(us[kRawPoll], p);
    }
}
}  // namespace

BENCHMARK(BM_RoundTrip)->Arg(24)->Arg(1024)->Iterations(20000)->UseRealTime();
BENCHMARK_MAIN();
