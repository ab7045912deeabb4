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
#include "bench/bench_common.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/zrpxinfo.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zriodesc.h"
#include "libutil/zrsockio.h"
#include "sim/sim_proxy.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kArea = 64ull << 20;
constexpr uint32_t kXfer = 256 * 1024;

struct Rig {
    MountInfo_t mi{};
    PartInfo_t part{};
    PartInfo_t *ptab[1] = {&part};
    uint32_t unitmap[1] = {0};
    mi_disktab_t table{};
    DiskInfo_t disk{};
    DiskPath_t path{};
    DiskInfo_t *disks[1] = {&disk};
    zrnode_t zr{};
    SimProxyServer server;
    char *buf = nullptr;
    int raw = -1;

    Rig()
    {
        if (zrZoneInit() != ZR_OK)
            abort();
        mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&mi.mi_disklock);
        linuxif_spinlock_init(&mi.mi_io_spinlock);
        zrInitRwlock(&mi.mi_disk_rwlock);
        mi.mi_fsbbits = 12;
        mi.mi_fsbmask = kBlock - 1;
        mi.mi_sectorsize = 512;
        mi.mi_sectormask = 511;
        mi.mi_sectorbits = 9;
        mi.mi_memalign = 512;
        mi.mi_memalignmask = 511;
        mi.mi_machdep.milinux_max_dma = 1 << 20;
        mi.mi_machdep.milinux_max_dev = 1 << 20;
        mi.mi_io_penalty_time = 300;
        part.pi_breadth = 64;                // 256 KiB stripe units
        part.pi_depth = 1;
        part.pi_fsmflags = PI_STATE_UP;
        part.pi_status = PI_TOKEN_KNOWN | PI_UP;
        part.pi_device_flags = 0x3;
        part.pi_mi = &mi;
        part.pi_unitmap = unitmap;
        linuxif_spinlock_init(&part.pi_spinlock);
        linuxif_spinlock_init(&part.pi_spacelock);
        mi.mi_ptab = ptab;
        mi.mi_ptabsize = 1;
        mi.mi_npgroups = 1;
        disk.d_npaths = 1;
        disk.d_apaths = 1;
        disk.d_paths = &path;
        linuxif_spinlock_init(&path.d_path_lock);
        path.d_info.path_state = PATH_ACTIVE | PATH_OPEN | PATH_PROXY;
        path.d_diskinfo = &disk;
        table.mi_di = disks;
        table.mi_ndisks = 1;
        table.mi_mount = &mi;
        mi.mi_disks = &table;

        zr.zr_magic = ZR_MAGIC;
        zrInitRwlock(&zr.zr_rwlock);
        zrInitRwlock(&zr.zr_resextentlock);
        linuxif_spinlock_init(&zr.zr_spinlock);
        ZrInitExtentTree(&zr);
        zr.zr_mi = &mi;
        zrExtent_t t = {};
        t.e_fsmflags = EXT_NORMAL;
        t.e_partgroup = 1u << 9;
        t.e_pendblk = kArea / kBlock - 1;
        if (AddExtent(&zr, &t, nullptr, ZR_IO_WRITE) != ZR_OK)
            abort();

        int want = MdNumCpus();
        want = (want > 16 ? 16 : want) + 1;
        if (MdCreateDmons(want, "zrfsbench", 0) != ZR_OK || ReleaseDmons(&FsList.fi_dmonq, want, DMON_RELEASE_BIND) != ZR_OK)
            abort();
        io_retry_setup();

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
        if (PxClntConnect(mi.mi_pxinfo, &a, &nic, 0, nullptr) != ZR_OK)
            abort();
        while (mi.mi_pxinfo->px_num_activated == 0)
            usleep(100);

        buf = static_cast<char *>(aligned_alloc(4096, kXfer));
        memset(buf, 0x5a, kXfer);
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
    for (uint64_t off = 0; off < kArea; off += kXfer)
        if (AlignedIO(&r.zr, nullptr, r.buf, kXfer, off, f_word) != ZR_OK)
            abort();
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
