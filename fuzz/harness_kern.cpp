// The body of the kernel client's fuzz target (see harness.h): random byte
// streams into a connection's input thread, as a manager would send them:
// headers with any marker, length, flags and cookie, replies for requests
// waiting with reply buffers of several sizes (some taking cut replies),
// bodies to drain, and unsolicited messages dispatched to their handlers on
// the mount's unsolicited queue. The thread must end cleanly at the end of
// the stream, every reply it delivered must carry its request's cookie with
// nothing stale behind it, and nothing may leak. Built apart from the other
// bodies: it is kernel client code (ZR_KERNEL_BUILD).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmrecords.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"
#include "fuzz/harness.h"
#include "fuzz/seeds.h"

namespace {

constexpr int kReqs = 4;
constexpr size_t kHead = 6;

MountInfo_t g_mi;
int g_listen = -1;
uint16_t g_port = 0;
std::atomic<int> g_barrier{0};

void quiet(const char *) {}

void barrier() { g_barrier.store(1); }

// The zones, once for every target of the process.
bool zones_ready()
{
    static bool ok = [] {
        linuxif_test_set_log_hook(quiet);
        return zrZoneInit() == ZR_OK;
    }();
    return ok;
}

bool setup()
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
    if (!zones_ready())
        return false;
    g_mi.mi_magic = MI_MAGIC;
    linuxif_spinlock_init(&g_mi.mi_spinlock);
    linuxif_spinlock_init(&g_mi.mi_dirtylock);
    linuxif_spinlock_init(&g_mi.mi_px_spinlock);
    InitDmonQueue(&g_mi.mi_unsolicitq, "mi_unsolicitq");
    if (MdCreateDmons(1, "zrfsunslct", 0) != ZR_OK || ReleaseDmons(&g_mi.mi_unsolicitq, 1, DMON_RELEASE_BIND) != ZR_OK)
        return false;
    g_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    if (bind(g_listen, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(g_listen, 4) != 0 ||
        getsockname(g_listen, reinterpret_cast<sockaddr *>(&sa), &sl) != 0)
        return false;
    g_port = ntohs(sa.sin_port);
    return true;
}

// Waits until everything queued on the unsolicited queue so far has run.
void drain_unsolicited()
{
    g_barrier.store(0);
    if (_DebugDmonEnqReqSleep(&g_mi.mi_unsolicitq, barrier, "barrier", 0, nullptr, nullptr, nullptr, nullptr) != ZR_OK)
        __builtin_trap();
    while (g_barrier.load() == 0)
        usleep(10);
}

} // namespace

int FuzzSockInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready)
        __builtin_trap();
    if (size < kHead || size > 65536)
        return -1;

    FsmConnection_t *fc = nullptr;
    if (AllocFsmCon(nullptr, &fc) != ZR_OK)
        return -1;
    SetFsmMaxMsgSize(fc, 8192u + data[0] * 256u);
    fc->fc_mi = (data[5] & 1) ? &g_mi : nullptr;
    in46addr_t lo = {};
    lo.s6_addr[10] = lo.s6_addr[11] = 0xff;
    lo.s6_addr[12] = 127;
    lo.s6_addr[15] = 1;
    ZrSockInit(fc->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    if (ZrSockCreate(fc) != ZR_OK || ZrSockConnect(fc, &lo, g_port) != ZR_OK)
        __builtin_trap();
    int peer = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);

    // Requests waiting for cookies 0..3, as the exchange leaves them.
    FsmRequest_t *reqs[kReqs];
    for (int i = 0; i < kReqs; i++) {
        FsmMsgBuf_t *reply = nullptr;
        if (InitFsmReply(&reply, data[1 + i] & 0x7f, noZone) != ZR_OK)
            __builtin_trap();
        FsmRequest_t *r = static_cast<FsmRequest_t *>(zrZoneAlloc(sizeof(FsmRequest_t), ALLOC_NORM, FsmReqZone));
        (void)SetupFsmReq(r, nullptr, reply, fc);
        FsmReqSet(r, MsgSent | MsgSendBegun | MsgWaiting | ((data[1 + i] & 0x80) ? uint32_t{MsgTruncOK} : 0u));
        r->r_cookie = fc->fc_cookiecounter++;
        AppendNode(&fc->fc_replylist, &r->r_link);
        fc->fc_replycnt++;
        reqs[i] = r;
    }

    const uint8_t *stream = data + kHead;
    size_t left = size - kHead;
    while (left > 0) {
        ssize_t w = send(peer, stream, left, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        stream += w;
        left -= static_cast<size_t>(w);
    }
    shutdown(peer, SHUT_WR);

    bcastlock_t started;
    ZrBcastInit(&started);
    SockInput(fc, &started);      // runs until the stream ends
    ZrBcastDestroy(&started);
    if (fc->fc_flags & FC_SOCKIN_RUNNING || fc->fc_currentreq != nullptr)
        __builtin_trap();
    drain_unsolicited();

    int result = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_mi.mi_dirtylock, &fl);
    if (g_mi.mi_attr.last_lsn_synced != 0)
        result |= FUZZ_SI_KEEPALIVE;
    g_mi.mi_attr.last_lsn_synced = 0;
    linuxif_spinunlock_irqrestore(&g_mi.mi_dirtylock, fl);
    for (FsmRequest_t *r : reqs) {
        FsmMsgBuf_t *reply = r->r_reply;
        if ((r->r_state & MsgReplied) && r->r_error == ZR_E2BIG)
            result |= FUZZ_SI_TOOBIG;
        if ((r->r_state & MsgReplied) && r->r_error == ZR_OK) {
            result |= FUZZ_SI_REPLIED;
            zrfsmsg_t h;
            get_msgbuf_hdr(reply, &h);
            if (h.length < ZRFSMSG_HDR_SIZE || zrfsmsg_native_cookie(h.msg_cookie) != r->r_cookie)
                __builtin_trap();
            for (uint32_t b = h.length; b < reply->mb_msglen; b++)
                if (reply->mb_msgaddr[b] != 0)
                    __builtin_trap();
        }
        uint32_t flags = MSG_WAITREPLY | MSG_REQBUSY | MSG_REPLYBUSY;
        ZrError_t err = ZR_OK;
        FinishSend(r, fc, &flags, &err);
        cleanup_msgbufs(nullptr, reply, flags);
    }
    close(peer);
    fc->fc_flags |= FC_ZRFS_SHUTDOWN;
    FreeFsmCon(fc);
    return result;
}

// ---------------------------------------------------------------------------
// Seeds (see seeds.h), built with the client's own encoders.

namespace {

using Bytes = std::vector<uint8_t>;

Bytes prefix(uint8_t room, bool cut, bool mount)
{
    uint8_t r = static_cast<uint8_t>(room | (cut ? 0x80 : 0));
    return {0, r, r, r, r, static_cast<uint8_t>(mount ? 1 : 0)};
}

Bytes message(uint8_t type, uint16_t subtype, bool reply, uint64_t cookie, uint32_t len)
{
    Bytes m(len, 0);
    zrfsmsg_t h = {};
    h.length = len;
    h.type = type;
    h.subtype = subtype;
    h.flags = reply ? ZRFSMSG_FLAG_REPLY : 0;
    h.msg_cookie = zrfsmsg_native_cookie(cookie);
    if (zrfsmsg_encode(&h, m.data(), m.size()) != ZRFSMSG_OK)
        abort();
    for (size_t i = ZRFSMSG_HDR_SIZE; i < m.size(); i++)
        m[i] = static_cast<uint8_t>(i);
    return m;
}

template <typename T, typename F> Bytes notice(uint8_t type, uint16_t subtype, uint32_t len, F fields, const T &rec)
{
    Bytes m = message(type, subtype, false, 0, len);
    if (zrfsmsg_put_body(fields, rec, m.data(), m.size(), len) != 0)
        abort();
    return m;
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

namespace {

std::vector<FuzzSeed> sockinput_seeds(void)
{
    ClientHBH_t hb = {5};
    TokenInodeChgV5D_t node = {};
    node.file_cookie = 7;
    Brlop_asyncRD_t grant = {42, 1, 2, 0, 100, 4242, 1};
    Bytes bad = message(9, 0, true, 0, 24);
    bad[0] = 0;     // deliberately not a header
    return {
        {"reply", prefix(16, false, true) + message(9, 0, true, 0, 32), FUZZ_SI_REPLIED},
        {"reply-too-big", prefix(16, false, true) + message(9, 0, true, 1, 64), FUZZ_SI_TOOBIG},
        {"reply-cut", prefix(16, true, true) + message(9, 0, true, 2, 64), FUZZ_SI_REPLIED},
        {"replies-one-stray", prefix(8, false, false) + message(9, 0, true, 0, 24) + message(9, 0, true, 99, 40) +
                                  message(9, 0, true, 3, 32),
         FUZZ_SI_REPLIED},
        {"keepalive", prefix(0, false, true) + notice(13, 0, CLIENT_HB_SIZE, ClientHBHFields, hb),
         FUZZ_SI_KEEPALIVE},
        {"notices", prefix(0, false, true) + notice(4, 0x19, TOKEN_INODECHG_V5_SIZE, TokenInodeChgV5DFields, node) +
                        notice(20, 4, BRLOP_ASYNC_SIZE, BrlopAsyncRDFields, grant) + message(4, 0x11, false, 0, 40) +
                        message(4, 0x13, false, 0, 72) + message(4, 0x14, false, 0, 32) + message(16, 0, false, 0, 80),
         0},
        {"bad-marker", prefix(16, false, true) + bad + message(9, 0, true, 0, 32), 0},
    };
}

} // namespace

// ---------------------------------------------------------------------------
// Port-mapper and manager replies.

#define KR_CHECK(c)                                                                                                   \
    do {                                                                                                               \
        if (!(c))                                                                                                      \
            __builtin_trap();                                                                                          \
    } while (0)

namespace {

// A record behind the header: decoded, encoded again, decoded the same.
template <typename F, typename T> bool kr_round_trip(F fields, const uint8_t *msg, size_t len, size_t size)
{
    T a, b;
    if (zrfsmsg_get_body(fields, &a, msg, len, size) != 0)
        return false;
    std::vector<uint8_t> again(size, 0);
    KR_CHECK(zrfsmsg_put_body(fields, a, again.data(), again.size(), size) == 0);
    KR_CHECK(zrfsmsg_get_body(fields, &b, again.data(), again.size(), size) == 0);
    KR_CHECK(memcmp(&a, &b, sizeof a) == 0);
    return true;
}

} // namespace

int FuzzKernReplies(const uint8_t *data, size_t size)
{
    if (!zones_ready())
        __builtin_trap();
    if (size < 1 || size > 65536)
        return -1;
    uint32_t op = (data[0] & 1) ? PMDISK_PROXY : 0;
    const uint8_t *msg = data + 1;
    uint32_t len = static_cast<uint32_t>(size - 1);
    int result = 0;

    ListHdr_t list;
    InitHdr(&list);
    uint32_t taken = 0;
    ZrError_t err = GetPmDiskPage(msg, len, op, &list, &taken);
    uint32_t n = 0;
    for (Link_t *l = list.h_first; l != nullptr; l = l->n_next, n++) {
        const vhlabel_list_t *e = static_cast<const vhlabel_list_t *>(l->n_data);
        // Every text taken is ended inside its field.
        KR_CHECK(memchr(e->vh_label.vh_name, 0, sizeof e->vh_label.vh_name) != nullptr);
        KR_CHECK(memchr(e->vh_label.vh_serial_number, 0, sizeof e->vh_label.vh_serial_number) != nullptr);
        KR_CHECK(memchr(e->path_info.path_blkdevname, 0, sizeof e->path_info.path_blkdevname) != nullptr);
        KR_CHECK(memchr(e->path_info.path_rawdevname, 0, sizeof e->path_info.path_rawdevname) != nullptr);
        KR_CHECK(!(op & PMDISK_PROXY) || (e->path_info.path_state & PATH_STATE_PROXY));
    }
    KR_CHECK(n == taken);
    FreePmDiskList(&list);
    if (err == ZR_OK)
        result |= FUZZ_KR_PAGE;

    const size_t H = ZRFSMSG_HDR_SIZE;
    (void)kr_round_trip<decltype(FsmConnectV2RDFields), FsmConnectV2RD_t>(FsmConnectV2RDFields, msg, len,
                                                                          H + FSMCONNECT_RD_FIXED);
    (void)kr_round_trip<decltype(VopCapNegotiateDFields), VopCapNegotiateD_t>(VopCapNegotiateDFields, msg, len,
                                                                              H + VOPCAPNEGOTIATE_D_BODY);
    if (kr_round_trip<decltype(VfsFsStatV3RDFields), VfsFsStatV3RD_t>(VfsFsStatV3RDFields, msg, len,
                                                                      H + VFSFSSTAT_V3_BODY))
        result |= FUZZ_KR_STATFS;
    (void)kr_round_trip<decltype(VfsFsStatRDFields<true>), VfsFsStatRD_t>(VfsFsStatRDFields<true>, msg, len,
                                                                          H + VFSFSSTAT_V1_BODY);
    (void)kr_round_trip<decltype(VfsFsPartStatRDFields), VfsFsPartStatRD_t>(VfsFsPartStatRDFields, msg, len,
                                                                            H + VFSFSPARTSTAT_RD_BODY);
    (void)kr_round_trip<decltype(ATGetDeviceNameRDFields), ATGetDeviceNameRD_t>(ATGetDeviceNameRDFields, msg, len,
                                                                                ATGETDEVICENAME_RD_SIZE);
    return result;
}

namespace {

// A disk-list page of n records, built with the shared record lists.
Bytes disk_page(uint8_t op, int n, bool break_last)
{
    Bytes b(1 + FSMPM_OFF_FSMNAME, 0);
    b[0] = op;
    zrfsmsg_t h = {};
    h.flags = ZRFSMSG_FLAG_REPLY;
    if (zrfsmsg_encode(&h, b.data() + 1, b.size() - 1) != ZRFSMSG_OK)
        abort();
    FsmPortMapHead_t head = {PORTMAP_KCLIENT_DISKS, static_cast<uint16_t>(n), 0, 0, 1, static_cast<uint32_t>(n)};
    ZrByteWriter w(b.data() + 1, b.size() - 1);
    w.seek(FSMPM_OFF_TYPE);
    if (ZrEncodeFields(FsmPortMapHeadFields, head, w) != 0)
        abort();
    for (int i = 0; i < n; i++) {
        zrfsdsklabel_msg_t d = {};
        d.zrdi_size = 1000u + static_cast<uint64_t>(i);
        d.zrdi_sectorsize = 512;
        const char texts[] = "qvfs1_disk\0SN1\0/dev/sdq1\0/dev/raw/rawq1\0";
        Bytes r(DSKMSG_FIXED, 0);
        ZrByteWriter rw(r.data(), r.size());
        rw.be32(static_cast<uint32_t>(DSKMSG_FIXED + sizeof texts - 1));
        if (ZrEncodeFields(DskLabelMsgFixedFields, d, rw) != 0)
            abort();
        r.insert(r.end(), texts, texts + sizeof texts - 1);
        if (break_last && i == n - 1)
            r.pop_back();       // the last text not ended
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

std::vector<FuzzSeed> kreplies_seeds(void)
{
    VfsFsStatV3RD_t st = {};
    st.size = 144;
    st.partgroups = 2;
    Bytes stat(1 + ZRFSMSG_HDR_SIZE + VFSFSSTAT_V3_BODY, 0);
    if (zrfsmsg_put_body(VfsFsStatV3RDFields, st, stat.data() + 1, stat.size() - 1,
                         ZRFSMSG_HDR_SIZE + VFSFSSTAT_V3_BODY) != 0)
        abort();
    // Pages of two records and more are also long enough for a statistics
    // record (any 144 bytes are one).
    return {
        {"page", disk_page(0, 3, false), FUZZ_KR_PAGE | FUZZ_KR_STATFS},
        {"page-proxy", disk_page(1, 2, false), FUZZ_KR_PAGE | FUZZ_KR_STATFS},
        {"page-short", disk_page(0, 1, false), FUZZ_KR_PAGE},
        {"page-broken", disk_page(0, 2, true), FUZZ_KR_STATFS},
        {"statfs-v3", stat, FUZZ_KR_STATFS},
    };
}

} // namespace

const std::vector<FuzzTarget> &FuzzKernTargets(void)
{
    static const std::vector<FuzzTarget> targets = {
        {"fuzz_sockinput", FuzzSockInput, sockinput_seeds},
        {"fuzz_kreplies", FuzzKernReplies, kreplies_seeds},
    };
    return targets;
}
