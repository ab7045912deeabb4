// Manager round trip through the request engine, against a raw loopback TCP
// ping-pong of the same message size measured in the same run (targets: the
// engine's p50 at most 1.2x and its p99 at most 1.5x the raw ones). The two
// take turns, one of each per iteration and never at the same time, so drift
// on a shared machine hits both alike.
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmcomm.h"

namespace {
bool read_full(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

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
                if (!read_full(fd, buf.data(), 24))
                    break;
                zrfsmsg_t h;
                (void)zrfsmsg_decode(buf.data(), 24, &h);
                size_t len = h.length < 24 ? 24 : h.length;
                if (len > buf.size() || !read_full(fd, buf.data() + 24, len - 24))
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
    std::vector<double> eng_us, raw_us;
    using clk = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = clk::now();
        uint32_t err = 0;
        if (SendRcvMsg(s, msg.data(), size, size, &err) != 0)
            state.SkipWithError("exchange failed");
        auto t1 = clk::now();
        if (write(s, raw.data(), size) != static_cast<ssize_t>(size) || !read_full(s, raw.data(), size))
            state.SkipWithError("raw ping-pong failed");
        auto t2 = clk::now();
        eng_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        raw_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    close(s);
    if (eng_us.empty())
        return;
    double e50 = qvbench::pct(eng_us, 0.5), r50 = qvbench::pct(raw_us, 0.5);
    double e99 = qvbench::pct(eng_us, 0.99), r99 = qvbench::pct(raw_us, 0.99);
    state.counters["engine_p50_us"] = e50;
    state.counters["raw_tcp_p50_us"] = r50;
    state.counters["engine_p99_us"] = e99;
    state.counters["raw_tcp_p99_us"] = r99;
    state.counters["p50_over_raw"] = e50 / r50;
    state.counters["p99_over_raw"] = e99 / r99;
}
}  // namespace

BENCHMARK(BM_RoundTrip)->Arg(24)->Arg(1024)->Iterations(20000)->UseRealTime();
BENCHMARK_MAIN();
