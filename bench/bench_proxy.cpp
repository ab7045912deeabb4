// The LAN proxy client's request path against the stand-in proxy server
// serving from memory, beside a raw TCP stream to the same server of the
// same messages (a 72-byte request and its data, the 72-byte reply and its
// data), one request at a time, in the same run. The client's path: the
// descriptor tree, path choice, the strategy's split and queueing, the send
// thread's vector write from pinned pages, the receive thread's read into
// them, completion and wait. Target: x_rawtcp at least 0.8 at 256 KiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "bench/bench_support.h"
#include "client/net/zrpxinfo.h"
#include "client/vfs/vfsops.h"
#include "libutil/zrsockio.h"
#include "sim/sim_proxy.h"

namespace {

constexpr uint64_t kArea = 64ull << 20;
constexpr uint32_t kXfer = 256 * 1024;

struct Rig : qvbench::DataRig {
    SimProxyServer server;
    char *buf = nullptr;
    int raw = -1;

    Rig() : DataRig(64, kArea, 0, PATH_ACTIVE | PATH_OPEN | PATH_PROXY)    // 256 KiB stripe units
    {
        server.ServeFromMemory(kArea);
        if (!server.Start())
            abort();
        mi.mi_mnt_opt |= MI_OPT_PXCLIENT;
        InitDmonQueue(&mi.mi_dmonpxq, "mi_dmonpxq");
        InitDmonQueue(&mi.mi_dmonpxrxq, "mi_dmonpxrxq");
        mntargs_t ma = {};
        if (InitPxInfo(&mi, &ma) != ZR_OK)
            abort();
        ProxyNicArgs_t nic = {};
        nic.pn_sbsize = kXfer / 1024;
        PxNicSettings(&mi, &nic);
        PxIpAddr_t a = {};
        a.pa_addr.s6_addr[10] = a.pa_addr.s6_addr[11] = 0xff;
        a.pa_addr.s6_addr[12] = 127;
        a.pa_addr.s6_addr[15] = 1;
        a.pa_port = server.Port();
        if (PxClntConnect(mi.mi_pxinfo, &a, &nic, 0, nullptr, nullptr) != ZR_OK)
            abort();
        while (mi.mi_pxinfo->px_num_activated == 0)
            usleep(100);

        buf = qvbench::pinned(kXfer, 0x5a);
        in46addr_t lo = a.pa_addr;
        int e = 0;
        raw = ZrConnectBefore(&lo, server.Port(), ZR_NO_DEADLINE, &e);
        if (raw < 0)
            abort();
        int one = 1;
        (void)setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
};

Rig &rig()
{
    static Rig *r = new Rig();
    return *r;
}

double client_seq(uint32_t f_word)
{
    Rig &r = rig();
    auto t0 = qvbench::clk::now();
    for (uint64_t off = 0; off < kArea; off += kXfer) {
        ZrError_t err = AlignedIO(&r.zr, nullptr, r.buf, kXfer, off, f_word);
        if (err != ZR_OK) {
            fprintf(stderr, "client transfer at %llu: error %d\n", static_cast<unsigned long long>(off), err);
            abort();
        }
    }
    return qvbench::seconds(t0, qvbench::clk::now());
}

// The same messages on a plain socket, one exchange at a time.
double raw_seq(bool f_write)
{
    Rig &r = rig();
    static std::vector<uint8_t> data(kXfer, 0x5a);
    auto t0 = qvbench::clk::now();
    uint64_t cookie = 0;
    for (uint64_t off = 0; off < kArea; off += kXfer) {
        PxIoReq_t q = {};
        q.iq_hdr = PxMsgHeader(f_write ? PX_SUBTYPE_IO_WRITE : PX_SUBTYPE_IO_READ, 0, PxNextCookie(&cookie));
        q.iq_poffset = off;
        q.iq_length = kXfer;
        uint8_t h[PX_IOREQ_SIZE];
        if (PxIoReqEncode(&q, h, sizeof h) != 0)
            abort();
        iovec iov[2] = {{h, sizeof h}, {data.data(), data.size()}};
        msghdr m = {};
        m.msg_iov = iov;
        m.msg_iovlen = f_write ? 2 : 1;
        size_t want = sizeof h + (f_write ? data.size() : 0);
        size_t sent = 0;
        while (sent < want) {
            ssize_t n = sendmsg(r.raw, &m, MSG_NOSIGNAL);
            if (n <= 0)
                abort();
            sent += static_cast<size_t>(n);
            while (n > 0 && m.msg_iovlen > 0) {
                size_t k = std::min(static_cast<size_t>(n), m.msg_iov[0].iov_len);
                m.msg_iov[0].iov_base = static_cast<char *>(m.msg_iov[0].iov_base) + k;
                m.msg_iov[0].iov_len -= k;
                n -= static_cast<ssize_t>(k);
                if (m.msg_iov[0].iov_len == 0) {
                    m.msg_iov++;
                    m.msg_iovlen--;
                }
            }
        }
        if (ZrRecvExact(r.raw, h, sizeof h, 1, ZR_NO_DEADLINE) != static_cast<ssize_t>(sizeof h))
            abort();
        if (!f_write && ZrRecvExact(r.raw, r.buf, kXfer, 1, ZR_NO_DEADLINE) != static_cast<ssize_t>(kXfer))
            abort();
    }
    return qvbench::seconds(t0, qvbench::clk::now());
}

void BM_Seq256KiBWrite(benchmark::State &state)
{
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"client", [] { return client_seq(zrWRITE | zrUSERSPACE); }},
                      {"rawtcp", [] { return raw_seq(true); }}});
}

void BM_Seq256KiBRead(benchmark::State &state)
{
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"client", [] { return client_seq(zrREAD | zrUSERSPACE); }},
                      {"rawtcp", [] { return raw_seq(false); }}});
}

BENCHMARK(BM_Seq256KiBWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seq256KiBRead)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
