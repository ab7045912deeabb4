// The bodies of the LAN proxy client's fuzz targets (see harness.h): any
// bytes as the connect message, and any bytes as what a proxy server sends
// on a client connection with requests pending. Kernel client code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrsock.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zriodesc.h"
#include "fuzz/harness.h"
#include "fuzz/harness_pxnet.h"
#include "fuzz/seeds.h"

namespace {

// pxstream_seeds writes cookies 1 to 3 and direction bytes 7 and 3 by hand for these three
// requests, so a change of kReqs has to be carried over there.
constexpr int kReqs = 3;
constexpr uint32_t kLen = 4096;

MountInfo_t g_mi;
zrnode_t g_zr;
int g_listen = -1;
uint16_t g_port = 0;

// Runs once, through the static in FuzzPxStream, and all later runs share the mount and the
// listener it leaves. A failure is remembered and traps on each run.
bool setup()
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
    // The zones belong to the process, so a non-zero z_allocsize means they are set up already and
    // must not be made again.
    if (zrZones[rawZone].z_allocsize == 0 && zrZoneInit() != ZR_OK)
        return false;
    g_mi.mi_magic = MI_MAGIC;
    g_mi.mi_mnt_opt = MI_OPT_PXCLIENT;
    linuxif_spinlock_init(&g_mi.mi_spinlock);
    mntargs_t ma = {};
    if (InitPxInfo(&g_mi, &ma) != ZR_OK)
        return false;
    g_zr.zr_mi = &g_mi;
    g_zr.zr_cookie = 0x1234;
    g_listen = px_fuzz_listener(&g_port);
    return g_listen >= 0;
}

// A child of kLen bytes over mem with its request queued and written.
iodesc_t *pending_child(PxCon_t *pc, char *mem, bool read, uint64_t poff)
{
    iodesc_t *c = __alloc_new_iodesc(&g_zr, poff, kLen, md_proxy_iodone);
    // The descriptor is its own master, so FuzzPxStream can read the outcome from the same object
    // it got back.
    c->io_master = c;
    c->io_container = mem;
    c->io_poffset = poff;
    c->io_desc = (read ? zrREAD : zrWRITE) | zrKERNELSPACE;
    c->io_flags = IO_MEMORY | IO_PROXY | IO_BUF_ALLOC | (read ? 0 : IO_WRITE);
    zr_buf_t *bp = zr_buf_get(&g_mi, 0);
    bp->b_flags = read ? B_READ : 0;
    bp->b_dmaaddr = mem;
    bp->b_bcount = kLen;
    bp->zrb_ioptr = c;
    bp->zrb_iodesc = c->io_desc;
    c->io_buffer = bp;
    c->io_end_io_arg = bp;
    auto *req = static_cast<PxReq_t *>(zrZoneAlloc(sizeof(PxReq_t), ALLOC_NORM, rawZone));
    // The clearing has to come before the lock and the link are set up, or it would wipe both.
    memset(req, 0, sizeof *req);
    linuxif_spinlock_init(&req->p_spinlock);
    InitNode(&req->p_link, req);
    req->p_zrbp = bp;
    bp->zrb_pxreq = req;
    PxReqInit(req, pc);
    req->p_req.iq_length = kLen;
    req->p_req.iq_poffset = poff;
    // Only the direction depends on the input here, so a failure is the set-up's and traps instead
    // of counting as a refused input.
    if (MdMapNetXfer(pc, bp) != ZR_OK || PxAddLists(pc, req) != ZR_OK)
        __builtin_trap();
    // As the send thread leaves it: written, awaiting the reply.
    linuxif_irqflags_t fl;
    // Both queue moves happen under one hold of the lock, so nobody else taking it finds the
    // request on neither queue.
    linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
    RemoveNode(&pc->pc_send_queue, &req->p_link);
    AppendNode(&pc->pc_recv_queue, &req->p_link);
    req->p_sendtime = zrGetPerfTime();
    linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
    return c;
}

} // namespace

// Decodes the message, encodes the result again and compares. Returns 1 for a message that was
// taken and 0 for a refused one.
int FuzzPxConnect(const uint8_t *data, size_t size)
{
    zrfsmsg_t h;
    ProxyConnectH_t c;
    if (PxConnectDecode(data, size, &h, &c) != 0)
        return 0;
    uint8_t out[PX_CONNECT_SIZE];
    if (PxConnectEncode(&c, h.flags & ZRFSMSG_FLAG_REPLY, out, sizeof out) != 0)
        __builtin_trap();
    // Only the body has to match. The header is built anew from the reply flag alone, so its other
    // fields may differ from the input's.
    if (memcmp(out + ZRFSMSG_HDR_SIZE, data + ZRFSMSG_HDR_SIZE, size_t{PX_CONNECT_SIZE} - ZRFSMSG_HDR_SIZE) != 0)
        __builtin_trap();
    return 1;
}

int FuzzPxStream(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready)
        __builtin_trap();
    // Byte 0 is needed for the directions. The upper limit matters because the whole stream is
    // sent before PxClientInput reads any of it on this same thread: more than the socket buffers
    // hold would block for good.
    if (size < 1 || size > 65536)
        return -1;
    ProxyNicArgs_t nic = {};
    nic.pn_sbsize = 65536;
    FsmConnection_t *fc = nullptr;
    PxCon_t *pc = nullptr;
    int peer = px_fuzz_connection(&g_mi, "(pxclnt)", &nic, g_listen, g_port, &fc, &pc);
    if (peer < 0)
        return -1;
    ZrSbCtl_t *sb = &fc->fc_sock->s_sbctl;

    // Cookies 1..3: reads and writes by the first byte.
    static char mem[kReqs][kLen] __attribute__((aligned(4096)));
    iodesc_t *kids[kReqs];
    // Bit i makes request i a read: a first byte of 3 gives reads at offsets 0 and 4096 and a
    // write at 8192.
    for (int i = 0; i < kReqs; i++)
        kids[i] = pending_child(pc, mem[i], (data[0] >> i) & 1, uint64_t(i) * kLen);

    px_fuzz_feed(peer, data + 1, size - 1);
    // This hold is taken before PxClientInput shuts the connection down, so the records last until
    // the final SbRele.
    if (SbHold(sb, __FILE__, __LINE__) != ZR_OK)
        __builtin_trap();
    PxClientInput(fc);   // runs until the stream ends; shuts the connection down

    int result = 0;
    for (iodesc_t *c : kids) {
        // Every request completed exactly once, never with more bytes
        // than asked.
        if (c->io_components != 0 || !(c->io_flags & IO_DONE) || c->io_transferred > c->io_length)
            __builtin_trap();
        // One request finished in full is enough for this flag. A success with fewer bytes sets
        // none, and neither does ZR_ENOTCONN, which tells of the lost connection and not of an
        // error the server sent.
        if (c->io_error == ZR_OK && c->io_transferred == kLen)
            result |= FUZZ_PX_COMPLETED;
        if (c->io_error != ZR_OK && c->io_error != ZR_ENOTCONN)
            result |= FUZZ_PX_SERVERERROR;
        iodesc_free(c);
    }
    close(peer);
    SbRele(sb, __FILE__, __LINE__);   // the creator's: frees the records
    return result;
}

std::vector<FuzzSeed> pxconnect_seeds(void)
{
    ProxyConnectH_t c = {};
    memset(c.pc_id, 0x42, sizeof c.pc_id);
    c.pc_caps = 1;
    std::vector<uint8_t> b(PX_CONNECT_SIZE);
    (void)PxConnectEncode(&c, 1, b.data(), b.size());
    return {{"answer", b, 1}, {"short", std::vector<uint8_t>(b.begin(), b.begin() + 40), 0}};
}

std::vector<FuzzSeed> pxstream_seeds(void)
{
    auto reply = [](uint16_t sub, uint64_t cookie, uint32_t err, uint8_t status, bool data) {
        PxIoReq_t r = {};
        r.iq_hdr = PxMsgHeader(sub, ZRFSMSG_FLAG_REPLY, cookie);
        r.iq_hdr.status = status;
        r.iq_length = kLen;
        // Matches the offsets FuzzPxStream gives its requests: cookie 3 is request 2, at 8192.
        r.iq_poffset = (cookie - 1) * kLen;
        r.iq_ioerror = err;
        std::vector<uint8_t> b(PX_IOREQ_SIZE);
        (void)PxIoReqEncode(&r, b.data(), b.size());
        if (data)
            b.resize(b.size() + kLen, 0x6b);
        return b;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts, uint8_t reads) {
        std::vector<uint8_t> s{reads};
        for (const auto &p : parts)
            s.insert(s.end(), p.begin(), p.end());
        return s;
    };
    PxIoReq_t hb = PxHeartbeat();
    std::vector<uint8_t> hbb(PX_IOREQ_SIZE);
    (void)PxIoReqEncode(&hb, hbb.data(), hbb.size());
    ProxyConnectH_t c = {};
    c.pc_caps = 1;
    std::vector<uint8_t> conn(PX_CONNECT_SIZE);
    (void)PxConnectEncode(&c, 1, conn.data(), conn.size());
    // The last argument of cat is the direction byte: 0 for three writes, 7 for three reads, 3 for
    // two reads and a write that gets no reply. In the error seed the first reply has status 0 and
    // still brings its 4096 bytes, while the second has status 1 and ends after its header part.
    return {
        {"writes-in-reverse",
         cat({reply(4, 3, 0, 0, false), hbb, reply(4, 1, 0, 0, false), reply(4, 2, 0, 0, false)}, 0),
         FUZZ_PX_COMPLETED},
        {"reads-with-connect", cat({conn, reply(5, 1, 0, 0, true), reply(5, 2, 0, 0, true), reply(5, 3, 0, 0, true)}, 7),
         FUZZ_PX_COMPLETED},
        {"read-errors", cat({reply(5, 1, 27, 0, true), reply(5, 2, 5, 1, false)}, 3), FUZZ_PX_SERVERERROR},
    };
}
