// The bodies of the LAN proxy server's fuzz targets and of the client's
// server discovery (see harness.h): any bytes as what a client host sends
// to a server mount, as the manager's proxy list replies, and as the port
// mapper's probe answer. Kernel client code.
#include <time.h>
#include <unistd.h>
#include <cstring>
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrpxsrv.h"
#include "client/net/zrsock.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrsgroup.h"
#include "fuzz/harness.h"
#include "fuzz/harness_pxnet.h"
#include "fuzz/seeds.h"
#include "include/fsmpmrec.h"

namespace {

constexpr uint32_t kPool = 2;          // receive buffers asked for
constexpr uint32_t kSbKiB = 64;

bool zones()
{
    static bool ok = zrZones[rawZone].z_allocsize != 0 || zrZoneInit() == ZR_OK;
    return ok;
}

// A server mount of one stripe group of two units whose disks it does not
// have: every request reaches the worker's checks and is refused there, so
// no disk is touched.
struct Server {
    MountInfo_t mi;
    PartInfo_t pi;
    PartInfo_t *ptab[1];
    uint32_t unitmap[2] = {0, 1};
    ProxyNicArgs_t nic;
    int lfd = -1;
    uint16_t port = 0;
    uint32_t pool = 0;         // receive buffers made (the settings may round the count)
};

Server *server()
{
    static Server *s = [] {
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        if (!zones())
            return static_cast<Server *>(nullptr);
        static Server v;
        memset(&v.mi, 0, sizeof v.mi);
        memset(&v.pi, 0, sizeof v.pi);
        memset(&v.nic, 0, sizeof v.nic);
        v.mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&v.mi.mi_spinlock);
        linuxif_spinlock_init(&v.mi.mi_disklock);
        InitDmonQueue(&v.mi.mi_dmonpxq, "mi_dmonpxq");
        InitDmonQueue(&v.mi.mi_dmonpxrxq, "mi_dmonpxrxq");
        // The context is made without interfaces (whose addresses would need
        // a port mapper) and then given the one interface of a server.
        v.mi.mi_mnt_opt = MI_OPT_PXCLIENT;
        mntargs_t ma = {};
        if (InitPxInfo(&v.mi, &ma) != ZR_OK)
            return static_cast<Server *>(nullptr);
        v.mi.mi_mnt_opt = MI_OPT_PXSERVER;
        v.nic.pn_flags = 1;
        v.nic.pn_sbsize = kSbKiB;
        v.nic.pn_lbcount = kPool;
        PxNicSettings(&v.mi, &v.nic);
        PxInfo_t *pxi = v.mi.mi_pxinfo;
        pxi->px_numnics = 1;
        pxi->px_nicargs = &v.nic;
        pxi->px_max_sbsize = v.nic.pn_sbsize;
        if (PxAllocateRxBuffers(&v.mi, pxi) != ZR_OK)
            return static_cast<Server *>(nullptr);
        v.pool = pxi->px_numnics * v.nic.pn_lbcount;
        v.pi.pi_depth = 2;
        v.pi.pi_unitmap = v.unitmap;
        v.ptab[0] = &v.pi;
        v.mi.mi_npgroups = 1;
        v.mi.mi_ptab = v.ptab;
        if (MdCreateDmons(2, "zrfspxd", 0) != ZR_OK || ReleaseDmons(&v.mi.mi_dmonpxq, 2, DMON_RELEASE_BIND) != ZR_OK)
            return static_cast<Server *>(nullptr);
        v.lfd = px_fuzz_listener(&v.port);
        if (v.lfd < 0)
            return static_cast<Server *>(nullptr);
        return &v;
    }();
    return s;
}

uint32_t pool_free(Server *s)
{
    PxInfo_t *pxi = s->mi.mi_pxinfo;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&s->mi.mi_px_spinlock, &fl);
    uint32_t n = 0;
    for (Link_t *l = pxi->px_rxbuffer.fp_hdr.h_first; l != nullptr; l = l->n_next)
        n += l->n_data != nullptr;
    linuxif_spinunlock_irqrestore(&s->mi.mi_px_spinlock, fl);
    return n;
}

} // namespace

int FuzzPxSrvStream(const uint8_t *data, size_t size)
{
    Server *s = server();
    if (s == nullptr)
        __builtin_trap();
    if (size < 1 || size > 65536)
        return -1;
    MountInfo_t *mi = &s->mi;
    PxInfo_t *pxi = mi->mi_pxinfo;
    // The settings of the mount's interface, as a listener's connections
    // take them.
    const ProxyNicArgs_t *nic = &pxi->px_nicargs[0];
    FsmConnection_t *fc = nullptr;
    PxCon_t *pc = nullptr;
    int peer = px_fuzz_connection(mi, "(pxsrv)", nic, s->lfd, s->port, &fc, &pc);
    if (peer < 0)
        return -1;
    // Byte 0 bit 0: the client was admitted already (its connect message
    // came before); otherwise a request ends the connection.
    if (data[0] & 1)
        pc->pc_flags |= PC_ADMITTED;
    ZrSbCtl_t *sb = &fc->fc_sock->s_sbctl;

    px_fuzz_feed(peer, data + 1, size - 1);
    if (SbHold(sb, __FILE__, __LINE__) != ZR_OK)
        __builtin_trap();
    PxServerInput(fc);   // runs until the stream ends; shuts the connection down
    // Requests the receive thread handed to a worker. (Their replies race
    // with the shut-down that the stream's end brings.)
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
    bool taken = pc->pc_path_reads + pc->pc_path_writes != 0;
    linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);

    // Every receive buffer comes back once the workers have answered.
    for (int i = 0; pool_free(s) != s->pool; i++) {
        if (i > 10000)
            __builtin_trap();
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    // Whatever came back is whole replies, each refusing its request (the
    // mount has no disk), a read's without data.
    int result = taken ? FUZZ_PXS_TAKEN : 0;
    uint8_t r[PX_IOREQ_SIZE];
    for (;;) {
        size_t got = 0;
        while (got < sizeof r) {
            ssize_t n = recv(peer, r + got, sizeof r - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got == 0)
            break;
        PxIoReq_t q;
        if (got != sizeof r || PxIoReqDecode(r, sizeof r, &q) != 0 || !(q.iq_hdr.flags & ZRFSMSG_FLAG_REPLY) ||
            q.iq_ioerror == 0 || (q.iq_hdr.subtype == PX_SUBTYPE_IO_READ && q.iq_hdr.status == 0))
            __builtin_trap();
    }
    close(peer);
    SbRele(sb, __FILE__, __LINE__);   // the creator's: frees the records
    return result;
}

int FuzzPxListReplies(const uint8_t *data, size_t size)
{
    if (!zones())
        __builtin_trap();
    if (size > 65536)
        return -1;
    static MountInfo_t mi;
    static bool ready = [] {
        mi.mi_magic = MI_MAGIC;
        mi.mi_mnt_opt = MI_OPT_PXCLIENT;
        linuxif_spinlock_init(&mi.mi_spinlock);
        mntargs_t ma = {};
        return InitPxInfo(&mi, &ma) == ZR_OK;
    }();
    if (!ready)
        __builtin_trap();
    PxInfo_t *pxi = mi.mi_pxinfo;
    int result = 0;
    uint32_t decoded = 0;
    // Each reply as the list request decodes it, taken as the refresh takes
    // it; the header's generation word stands in for the walk's.
    for (size_t off = 0; off + ATPROXY_RD_SIZE <= size; off += ATPROXY_RD_SIZE) {
        ATProxyRD_t r;
        if (zrfsmsg_get_body(ATProxyRDFields, &r, data + off, ATPROXY_RD_SIZE, ATPROXY_RD_SIZE) != 0)
            continue;
        decoded++;
        if (PxSrvTakeListEntry(pxi, &r, r.gen) != ZR_OK)
            __builtin_trap();
    }
    // No two entries for one address; only usable transfer sizes; the
    // count kept is the list's.
    uint32_t n = 0;
    for (Link_t *l = pxi->px_srvaddrs.fp_hdr.h_first; l != nullptr; l = l->n_next) {
        const PxSrvAddr_internal_t &a = static_cast<PxSrvAddr_t *>(l->n_data)->sx_internal;
        if (a.sxi_sbsize == 0 || a.sxi_sbsize % 512 != 0)
            __builtin_trap();
        for (Link_t *m = l->n_next; m != nullptr; m = m->n_next) {
            const PxSrvAddr_internal_t &b = static_cast<PxSrvAddr_t *>(m->n_data)->sx_internal;
            if (memcmp(a.sxi_id, b.sxi_id, 16) == 0 && memcmp(&a.sxi_addr.ip_addr, &b.sxi_addr.ip_addr, 16) == 0 &&
                a.sxi_addr.ip_port == b.sxi_addr.ip_port && a.sxi_addr.ip_pmport == b.sxi_addr.ip_pmport)
                __builtin_trap();
        }
        n++;
    }
    if (n != pxi->px_num_srvaddrs || n > decoded)
        __builtin_trap();
    if (n > 0)
        result |= FUZZ_PXL_TAKEN;
    if (n < decoded)
        result |= FUZZ_PXL_SKIPPED;
    FreeAllPxSrv(pxi, 1);
    if (pxi->px_num_srvaddrs != 0)
        __builtin_trap();
    // The same bytes as the answer to a registration: only its header
    // counts, and it must decode or be refused whole.
    zrfsmsg_t h;
    (void)zrfsmsg_decode(data, size, &h);
    return result;
}

int FuzzPxProbeAnswer(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return -1;
    PxSrvAddr_internal_t a;
    ZrError_t err = PxProbeAnswer(data, static_cast<uint32_t>(size), &a);
    if (err == ZR_ENOENT)
        return FUZZ_PXP_REFUSED;
    if (err != ZR_OK)
        return 0;
    // What was taken encodes back to the bytes it came from.
    uint8_t once[PX_SRVADDR_WIRE_SIZE], twice[PX_SRVADDR_WIRE_SIZE];
    ZrByteWriter w1(once, sizeof once);
    if (ZrEncodeFields(PxSrvAddrInternalFields, a, w1) != 0)
        __builtin_trap();
    PxSrvAddr_internal_t b;
    ZrByteReader r(once, sizeof once);
    if (ZrDecodeFields(PxSrvAddrInternalFields, b, r) != 0)
        __builtin_trap();
    ZrByteWriter w2(twice, sizeof twice);
    if (ZrEncodeFields(PxSrvAddrInternalFields, b, w2) != 0 || memcmp(once, twice, sizeof once) != 0)
        __builtin_trap();
    return FUZZ_PXP_TAKEN;
}

std::vector<FuzzSeed> pxsrvstream_seeds(void)
{
    auto req = [](uint16_t sub, uint64_t cookie, uint64_t len, uint32_t iodesc, bool with_data = true) {
        PxIoReq_t q = {};
        q.iq_hdr = PxMsgHeader(sub, 0, cookie);
        q.iq_length = len;
        q.iq_poffset = cookie * 4096;
        q.iq_iodesc = iodesc;
        std::vector<uint8_t> b(PX_IOREQ_SIZE);
        (void)PxIoReqEncode(&q, b.data(), b.size());
        if (sub == PX_SUBTYPE_IO_WRITE && with_data)
            b.resize(b.size() + len, 0x3c);
        return b;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts, uint8_t admitted) {
        std::vector<uint8_t> s{admitted};
        for (const auto &p : parts)
            s.insert(s.end(), p.begin(), p.end());
        return s;
    };
    ProxyConnectH_t c = {};
    c.pc_caps = 1;
    std::vector<uint8_t> conn(PX_CONNECT_SIZE);
    (void)PxConnectEncode(&c, 0, conn.data(), conn.size());
    return {
        {"reads-and-writes", cat({req(5, 1, 4096, 1), req(4, 2, 8192, 2), req(5, 3, 512, 1)}, 1),
         FUZZ_PXS_TAKEN},
        {"forged-direction", cat({req(4, 1, 4096, 1), req(5, 2, 4096, 2)}, 1), FUZZ_PXS_TAKEN},
        {"before-connect", cat({req(5, 1, 4096, 1)}, 0), 0},
        {"unlisted-connect", cat({conn, req(5, 1, 4096, 1)}, 0), 0},
        {"write-beyond-pool", cat({req(4, 1, 1 << 20, 2, false)}, 1), 0},
    };
}

std::vector<FuzzSeed> pxlist_seeds(void)
{
    auto reply = [](uint32_t id, uint8_t host, uint32_t port, uint32_t sbsize) {
        ATProxyRD_t r = {};
        r.id = id;
        r.gen = 3;
        r.pxid[15] = host;
        r.pxipaddr.s6_addr[10] = r.pxipaddr.s6_addr[11] = 0xff;
        r.pxipaddr.s6_addr[12] = 127;
        r.pxipaddr.s6_addr[15] = host;
        r.pxport = port;
        r.pxpmport = 7000;
        r.sbsize = sbsize;
        r.sbcount = 16;
        std::vector<uint8_t> b(ATPROXY_RD_SIZE);
        zrfsmsg_t h = {};
        h.msgclass = MSGCLASS_ADMIN;
        h.type = PX_LIST_TYPE;
        h.flags = ZRFSMSG_FLAG_REPLY;
        h.length = ATPROXY_RD_SIZE;
        (void)zrfsmsg_encode(&h, b.data(), b.size());
        (void)zrfsmsg_put_body(ATProxyRDFields, r, b.data(), b.size(), ATPROXY_RD_SIZE);
        return b;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> s;
        for (const auto &p : parts)
            s.insert(s.end(), p.begin(), p.end());
        return s;
    };
    return {
        {"two-servers", cat({reply(1, 2, 5001, 65536), reply(2, 3, 5002, 131072)}), FUZZ_PXL_TAKEN},
        {"repeated", cat({reply(1, 2, 5001, 65536), reply(2, 2, 5001, 65536)}), FUZZ_PXL_TAKEN | FUZZ_PXL_SKIPPED},
        {"unusable-sizes", cat({reply(1, 2, 5001, 0), reply(2, 3, 5002, 1000)}), FUZZ_PXL_SKIPPED},
    };
}

std::vector<FuzzSeed> pxprobe_seeds(void)
{
    auto answer = [](uint16_t status) {
        FsmPortMap rec;
        memset(&rec, 0, sizeof rec);
        rec.type = PX_PROBE_TYPE;
        rec.status = status;
        PxSrvAddr_internal_t a = {};
        a.sxi_addr.ip_port = 5001;
        a.sxi_flags = 0x6;
        a.sxi_server_count = 2;
        a.sxi_sbsize = 65536;
        ZrByteWriter w(rec.msg, sizeof rec.msg);
        (void)ZrEncodeFields(PxSrvAddrInternalFields, a, w);
        std::vector<uint8_t> b(FSMPM_SIZE);
        zrfsmsg_t h = {};
        h.flags = ZRFSMSG_FLAG_REPLY;
        h.length = FSMPM_SIZE;
        (void)zrfsmsg_encode(&h, b.data(), b.size());
        (void)zrfsmsg_put_body(FsmPortMapFields, rec, b.data(), b.size(), FSMPM_SIZE);
        return b;
    };
    return {{"tested", answer(0), FUZZ_PXP_TAKEN}, {"refused", answer(1), FUZZ_PXP_REFUSED}};
}
