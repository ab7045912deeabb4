// Data-management sessions in the kernel client, in-process:
// - a synchronous event's round trip through the manager channel: a
//   rename event (584 bytes) written, delivered to a session whose thread
//   answers at once, its outcome read by the manager's reader thread, the
//   write returning; beside it, in the same run, a raw UNIX-socket round
//   trip of the same 584 bytes to an echo thread. Reported: p50 and p99 of
//   each and the ratios (target: p50 <= 3x). The two alternate and never
//   overlap.
// - get-events throughput with 1 to 8 sessions, one reader thread each,
//   draining asynchronous events queued beforehand.
#include <benchmark/benchmark.h>
#include "bench/bench_support.h"
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrmemzone.h"
#include "sim/sim_dmmgr.h"

namespace {

constexpr int kTrips = 2000;
constexpr uint64_t kFsid = 0x0100000000000051ull;
ZrError_t rec(int32_t f_func, std::vector<uint8_t> &f_r)
{
    return DmigFunc(f_func, f_r.data(), static_cast<uint32_t>(f_r.size()));
}

uint32_t new_session()
{
    std::vector<uint8_t> cs(DM_CREATE_SESS_SIZE, 0);
    if (rec(DMIG_CREATE_SESS, cs) != ZR_OK)
        abort();
    return DmGet32(cs.data(), cs.size(), DM_CS_NEW);
}

void take(uint32_t f_sid, uint64_t f_fsid, uint64_t f_set)
{
    std::vector<uint8_t> sd(DM_SET_DISP_SIZE, 0);
    DmPut32(sd.data(), sd.size(), DM_SD_SID, f_sid);
    DmPut32(sd.data(), sd.size(), DM_SD_MAXEVENT, DM_EVENT_MAX);
    DmPut32(sd.data(), sd.size(), DM_SD_HANDLE_LEN, DM_FSHANDLE_LEN);
    DmPut64(sd.data(), sd.size(), DM_SD_EVENTSET, f_set);
    memcpy(sd.data() + DM_SD_HANDLE, &f_fsid, 8);
    if (rec(DMIG_SET_DISP, sd) != ZR_OK)
        abort();
}

// One get-events: the error, and the token in *f_token.
ZrError_t get_event(uint32_t f_sid, bool f_wait, int32_t *f_token)
{
    uint8_t buf[1024];
    std::vector<uint8_t> ge(DM_GET_EVENTS_SIZE, 0);
    DmPut32(ge.data(), ge.size(), DM_GEV_SID, f_sid);
    DmPut32(ge.data(), ge.size(), DM_GEV_FLAGS, f_wait ? 1 : 0);
    DmPut64(ge.data(), ge.size(), DM_GEV_BUFLEN, sizeof buf);
    DmPut64(ge.data(), ge.size(), DM_GEV_BUFP, reinterpret_cast<uintptr_t>(buf));
    ZrError_t err = rec(DMIG_GET_EVENTS, ge);
    *f_token = static_cast<int32_t>(DmGet32(buf, sizeof buf, DM_EVMSG_TOKEN));
    return err;
}

// The kernel side set up once: the manager registered with a reader
// thread, a session holding the rename event with a thread answering.
struct Kernel {
    uint32_t sid = 0;
    std::vector<uint8_t> msg;

    Kernel()
    {
        if (zrZoneInit() != ZR_OK)
            abort();
        DmigFsMsghInit();
        uint64_t list;
        if (DmigInitFsm(kFsid, &list) != ZR_OK)
            abort();
        sid = new_session();
        take(sid, kFsid, 1ull << DM_EVENT_RENAME);
        SimDmEventDesc s;
        s.event = DM_EVENT_RENAME;
        s.ino2 = 0x99;
        msg = SimDmEventMsg(s);
        std::thread([] {
            std::vector<uint8_t> buf(DMIGFS_MAXBUF);
            for (;;)
                (void)dmfs_read(kFsid, buf.data(), static_cast<uint32_t>(buf.size()));
        }).detach();
        std::thread([this] {
            for (;;) {
                int32_t tok = 0;
                if (get_event(sid, true, &tok) != ZR_OK)
                    continue;
                std::vector<uint8_t> re(DM_RESPOND_EVENT_SIZE, 0);
                DmPut32(re.data(), re.size(), DM_RE_SID, sid);
                DmPut32(re.data(), re.size(), DM_RE_TOKEN, static_cast<uint32_t>(tok));
                DmPut16(re.data(), re.size(), DM_RE_RESPONSE, DM_RESP_CONTINUE);
                (void)rec(DMIG_RESPOND_EVENT, re);
            }
        }).detach();
    }
    double Trip()
    {
        auto t0 = qvbench::clk::now();
        if (DmigFsFunc(nullptr, kFsid, DMIG_EVENT_CLASS, DMIGFS_WRITE, msg.data(), static_cast<uint32_t>(msg.size()),
                       0) != ZR_OK)
            abort();
        return qvbench::us_since(t0);
    }
};

Kernel &kernel()
{
    static Kernel *k = new Kernel;    // lives until the process ends
    return *k;
}

struct Raw {
    int fd[2] = {-1, -1};
    std::vector<uint8_t> req, back;    // made once: no allocation per trip
    explicit Raw(size_t f_size) : req(f_size, 0x5A), back(f_size)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
            abort();
        std::thread([this, f_size] {
            std::vector<uint8_t> b(f_size);
            while (recv(fd[1], b.data(), b.size(), MSG_WAITALL) == static_cast<ssize_t>(b.size()))
                if (send(fd[1], b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
                    break;
        }).detach();
    }
    double Trip()
    {
        auto t0 = qvbench::clk::now();
        if (send(fd[0], req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            recv(fd[0], back.data(), back.size(), MSG_WAITALL) != static_cast<ssize_t>(back.size()))
            abort();
        return qvbench::us_since(t0);
    }
};

void BM_DmigSyncEventRoundTrip(benchmark::State &state)
{
    Kernel &k = kernel();
    Raw raw(k.msg.size());
    qvbench::latency_pair(state, k, "event", raw, "raw", kTrips);
}
BENCHMARK(BM_DmigSyncEventRoundTrip)->Iterations(3)->UseManualTime();

// Sessions, one per file system, each with its destroy events queued; one
// reader thread per session drains its queue.
void BM_DmigGetEvents(benchmark::State &state)
{
    (void)kernel();
    const int n = static_cast<int>(state.range(0));
    constexpr int kEvents = 2000;
    std::vector<uint32_t> sids;
    std::vector<uint64_t> fsids;
    for (int i = 0; i < n; i++) {
        uint64_t fsid = kFsid + 0x100 + static_cast<uint64_t>(i), list;
        if (DmigInitFsm(fsid, &list) != ZR_OK)
            abort();
        fsids.push_back(fsid);
        sids.push_back(new_session());
        take(sids.back(), fsid, 1ull << DM_EVENT_DESTROY);
    }
    double secs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint8_t name[8] = {'Q', 'V', 'D', 'M'}, copy[128] = {};
        for (int i = 0; i < n; i++)
            for (int e = 0; e < kEvents; e++)
                if (dmig_send_destroy_event(fsids[static_cast<size_t>(i)], DM_EVENT_DESTROY, 0x1000 + e, 1, name, copy,
                                            4, DM_MSGTYPE_ASYNC_MSG) != ZR_OK)
                    abort();
        state.ResumeTiming();
        secs += qvbench::run_threads(n, [&](int t) {
            int32_t tok;
            for (int e = 0; e < kEvents; e++)
                if (get_event(sids[static_cast<size_t>(t)], false, &tok) != ZR_OK)
                    abort();
        });
    }
    state.counters["events_per_s"] =
        static_cast<double>(n) * kEvents * static_cast<double>(state.iterations()) / (secs > 0 ? secs : 1);
}
BENCHMARK(BM_DmigGetEvents)->DenseRange(1, 8)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
