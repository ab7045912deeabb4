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
#include "client/net/fsmextvops.h"
#include "client/net/fsmrecon.h"
#include "client/net/fsmrecords.h"
#include "client/net/fsmtoken.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"
#include "fuzz/harness.h"
#include "fuzz/seeds.h"

// The directory block target's seeds (fuzz/harness_dirblk.cpp).
std::vector<FuzzSeed> dirblk_seeds(void);

namespace {

// Each of these requests takes one byte of the input's head, so a change here also changes kHead
// and prefix().
constexpr int kReqs = 4;
// Byte 0 sets the message limit, bytes 1 to 4 shape the four reply buffers, and bit 0 of byte 5
// attaches the mount. The stream starts at byte 6.
constexpr size_t kHead = 6;

// One mount serves all runs of the process, so whatever a run reads from it as a result must be
// cleared again before the next.
MountInfo_t g_mi;
int g_listen = -1;
uint16_t g_port = 0;
// Set on the queue's daemon and polled by the fuzzing thread, hence atomic.
std::atomic<int> g_barrier{0};

void quiet(const char *) {}

void barrier() { g_barrier.store(1); }

// The zones, once for every target of the process.
bool zones_ready()
{
    // The outcome is kept, so a failed zrZoneInit is not tried again; later callers get the same
    // false.
    static bool ok = [] {
        linuxif_test_set_log_hook(quiet);
        return zrZoneInit() == ZR_OK;
    }();
    return ok;
}

// No manager stands behind the stream: a stream the input thread must
// rebuild ends the run, as a reconnect that gives up does.
ZrError_t give_up(FsmConnection_t *fc)
{
    // ReconFailure is called with fc_spinlock held, and the lock is dropped before the error goes
    // back to the input thread.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    ReconFailure(fc, 0);
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    return ZR_ENOTCONN;
}
const FsmReconHooks_t kGiveUp = {nullptr, give_up, nullptr};

// Runs once, from the static in FuzzSockInput. The reconnect hook goes in before a connection
// exists, and the zones come up before the queue and its daemon. The listener, the mount and the
// daemon then stay for the life of the process.
bool setup()
{
    FsmReconTestHooks = &kGiveUp;
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
    if (!zones_ready())
        return false;
    g_mi.mi_magic = MI_MAGIC;
    linuxif_spinlock_init(&g_mi.mi_spinlock);
    linuxif_spinlock_init(&g_mi.mi_dirtylock);
    linuxif_spinlock_init(&g_mi.mi_px_spinlock);
    // Grant notices reach the mount's lock tree, set up as a mount does.
    zrInitRwlock(&g_mi.mi_brl_splay_mutex);
    ZrSplayInit(&g_mi.mi_brl_localSplay, nullptr, 2);
    InitDmonQueue(&g_mi.mi_unsolicitq, "mi_unsolicitq");
    // One daemon is created and bound to the queue. drain_unsolicited() relies on there being just
    // one: with a second, the barrier could run while an earlier handler was still busy.
    if (MdCreateDmons(1, "zrfsunslct", 0) != ZR_OK || ReleaseDmons(&g_mi.mi_unsolicitq, 1, DMON_RELEASE_BIND) != ZR_OK)
        return false;
    g_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left zero, so the system picks a free one and getsockname reads it back.
    // Parallel fuzzing processes therefore do not collide.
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
    // Cleared before the barrier is queued. Cleared afterwards, it could wipe out a barrier that
    // had already run, and the loop below would never end.
    g_barrier.store(0);
    if (_DebugDmonEnqReqSleep(&g_mi.mi_unsolicitq, barrier, "barrier", 0, nullptr, nullptr, nullptr, nullptr) != ZR_OK)
        __builtin_trap();
    while (g_barrier.load() == 0)
        usleep(10);
}

} // namespace

// Plays both ends of one connection in a single thread: connect, accept, queue four waiting
// requests, send the whole stream, then run the input thread's function to its end. The return
// value ORs the FUZZ_SI_ flags of what happened, or is -1 for input that was not run.
int FuzzSockInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready)
        __builtin_trap();
    // The upper bound also matters for the send loop: nothing reads until all bytes are sent, so
    // the stream has to fit in the socket buffers.
    if (size < kHead || size > 65536)
        return -1;

    FsmConnection_t *fc = nullptr;
    if (AllocFsmCon(nullptr, &fc) != ZR_OK)
        return -1;
    // The limit runs from 8192 for byte 0 up to 8192 + 255 * 256 = 73472, so some streams carry
    // lengths above it and others stay below.
    SetFsmMaxMsgSize(fc, 8192u + data[0] * 256u);
    fc->fc_mi = (data[5] & 1) ? &g_mi : nullptr;
    in46addr_t lo = {};
    lo.s6_addr[10] = lo.s6_addr[11] = 0xff;
    lo.s6_addr[12] = 127;
    lo.s6_addr[15] = 1;
    ZrSockInit(fc->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    if (ZrSockCreate(fc) != ZR_OK || ZrSockConnect(fc, &lo, g_port) != ZR_OK)
        __builtin_trap();
    // The connect above has already completed against the listen backlog, which is why one thread
    // can connect first and accept after.
    int peer = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);

    // Requests waiting for cookies 0..3, as the exchange leaves them.
    FsmRequest_t *reqs[kReqs];
    for (int i = 0; i < kReqs; i++) {
        FsmMsgBuf_t *reply = nullptr;
        // The low seven bits give the reply size, 0 to 127, and the top bit allows a cut reply.
        // Byte 0x90 thus means size 16 with cutting allowed.
        if (InitFsmReply(&reply, data[1 + i] & 0x7f, noZone) != ZR_OK)
            __builtin_trap();
        FsmRequest_t *r = static_cast<FsmRequest_t *>(zrZoneAlloc(sizeof(FsmRequest_t), ALLOC_NORM, FsmReqZone));
        (void)SetupFsmReq(r, nullptr, reply, fc);
        FsmReqSet(r, MsgSent | MsgSendBegun | MsgWaiting | ((data[1 + i] & 0x80) ? uint32_t{MsgTruncOK} : 0u));
        // Cookies are handed out in order, so a stream can name a waiting request by a small
        // number.
        r->r_cookie = fc->fc_cookiecounter++;
        AppendNode(&fc->fc_replylist, &r->r_link);
        // fc_replycnt counts the nodes of fc_replylist, so both change together.
        fc->fc_replycnt++;
        reqs[i] = r;
    }

    const uint8_t *stream = data + kHead;
    size_t left = size - kHead;
    // send may take fewer bytes than offered, so the rest is offered again. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a signal that would end the process.
    while (left > 0) {
        ssize_t w = send(peer, stream, left, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        stream += w;
        left -= static_cast<size_t>(w);
    }
    // Gives the reader its end of stream. Without it SockInput would wait for more bytes after the
    // last message.
    shutdown(peer, SHUT_WR);

    bcastlock_t started;
    ZrBcastInit(&started);
    // Called directly rather than as a thread of its own, so its return is the proof that it
    // ended, and nothing needs to wait on started.
    SockInput(fc, &started);      // runs until the stream ends
    ZrBcastDestroy(&started);
    // A request still held as the current one would be left pointing at memory given up below, so
    // the input thread must have let go of it.
    if (fc->fc_flags & FC_SOCKIN_RUNNING || fc->fc_currentreq != nullptr)
        __builtin_trap();
    // Handlers run on the daemon's thread. They must finish before the mount's fields are read and
    // before the connection is freed.
    drain_unsolicited();

    int result = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_mi.mi_dirtylock, &fl);
    if (g_mi.mi_attr.last_lsn_synced != 0)
        result |= FUZZ_SI_KEEPALIVE;
    // The mount outlives the run; a value left here would make the next run report a keepalive it
    // never received.
    g_mi.mi_attr.last_lsn_synced = 0;
    linuxif_spinunlock_irqrestore(&g_mi.mi_dirtylock, fl);
    for (FsmRequest_t *r : reqs) {
        FsmMsgBuf_t *reply = r->r_reply;
        // A reply larger than its buffer, with cutting not allowed, ends this way. It is a valid
        // outcome, so it is reported rather than trapped.
        if ((r->r_state & MsgReplied) && r->r_error == ZR_E2BIG)
            result |= FUZZ_SI_TOOBIG;
        if ((r->r_state & MsgReplied) && r->r_error == ZR_OK) {
            result |= FUZZ_SI_REPLIED;
            zrfsmsg_t h;
            get_msgbuf_hdr(reply, &h);
            if (h.length < ZRFSMSG_HDR_SIZE || zrfsmsg_native_cookie(h.msg_cookie) != r->r_cookie)
                __builtin_trap();
            // Buffer bytes past the reply's own length must be zero, or old memory would reach the
            // requester. When the length reaches mb_msglen or passes it, there is nothing behind
            // to check.
            for (uint32_t b = h.length; b < reply->mb_msglen; b++)
                if (reply->mb_msgaddr[b] != 0)
                    __builtin_trap();
        }
        // Answered and unanswered requests both leave through here. FinishSend gets the flags by
        // pointer, and cleanup_msgbufs must see them as it left them, so the two calls keep this
        // order.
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

// Builds the six head bytes, with the same room and cut bit for all four requests. The leading 0
// selects the smallest message limit, 8192.
Bytes prefix(uint8_t room, bool cut, bool mount)
{
    uint8_t r = static_cast<uint8_t>(room | (cut ? 0x80 : 0));
    return {0, r, r, r, r, static_cast<uint8_t>(mount ? 1 : 0)};
}

// Builds a message of len bytes in all, header included. Each body byte holds its offset modulo
// 256, so the body is mostly nonzero and leftovers behind a reply would show. A len too short for
// the header aborts.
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

// Starts from a patterned message with cookie 0 and writes the record over its body. A record that
// does not encode in len bytes aborts, so a broken seed shows up at once.
template <typename T, typename F> Bytes notice(uint8_t type, uint16_t subtype, uint32_t len, F fields, const T &rec)
{
    Bytes m = message(type, subtype, false, 0, len);
    if (zrfsmsg_put_body(fields, rec, m.data(), m.size(), len) != 0)
        abort();
    return m;
}

// Takes the left side by value and extends that copy, so head and messages can be chained into one
// stream without changing the named parts.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

namespace {

// The last value of a seed is the result expected from FuzzSockInput. With room 16 a 32-byte reply
// fits and a 64-byte one does not, so the latter gives FUZZ_SI_TOOBIG, or FUZZ_SI_REPLIED when
// cutting is allowed.
std::vector<FuzzSeed> sockinput_seeds(void)
{
    ClientHBH_t hb = {5};
    TokenInodeChgV5D_t node = {};
    node.file_cookie = 7;
    Brlop_asyncRD_t grant = {42, 1, 2, 0, 100, 4242, 1};
    Bytes bad = message(9, 0, true, 0, 24);
    bad[0] = 0;     // deliberately not a header
    // Cookie 99 matches no waiting request, so that body has to be drained for the reply behind it
    // to be found. After a bad marker the stream is given up, so the good reply that follows is
    // not delivered and the result is 0.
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
    // A refusal is an ordinary result for random bytes. Once the record has decoded, however,
    // failing to encode it or to read back the same record traps.
    if (zrfsmsg_get_body(fields, &a, msg, len, size) != 0)
        return false;
    std::vector<uint8_t> again(size, 0);
    KR_CHECK(zrfsmsg_put_body(fields, a, again.data(), again.size(), size) == 0);
    KR_CHECK(zrfsmsg_get_body(fields, &b, again.data(), again.size(), size) == 0);
    KR_CHECK(memcmp(&a, &b, sizeof a) == 0);
    return true;
}

} // namespace

// Hands the same bytes to several decoders in turn, none depending on another's success, so one
// input can set several result flags. Bit 0 of the first byte chooses between a plain and a proxy
// disk list.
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
    // Walked whatever err says: records taken before a broken one are still on the list, so they
    // are checked, counted against taken and freed as well.
    for (Link_t *l = list.h_first; l != nullptr; l = l->n_next, n++) {
        const vhlabel_list_t *e = static_cast<const vhlabel_list_t *>(l->n_data);
        // Every text taken is ended inside its field.
        KR_CHECK(memchr(e->vh_label.vh_name, 0, sizeof e->vh_label.vh_name) != nullptr);
        KR_CHECK(memchr(e->vh_label.vh_serial_number, 0, sizeof e->vh_label.vh_serial_number) != nullptr);
        KR_CHECK(memchr(e->path_info.path_blkdevname, 0, sizeof e->path_info.path_blkdevname) != nullptr);
        KR_CHECK(memchr(e->path_info.path_rawdevname, 0, sizeof e->path_info.path_rawdevname) != nullptr);
        // In a proxy list each path must be marked as proxy; in a plain list the state is not
        // checked.
        KR_CHECK(!(op & PMDISK_PROXY) || (e->path_info.path_state & PATH_STATE_PROXY));
    }
    KR_CHECK(n == taken);
    FreePmDiskList(&list);
    if (err == ZR_OK)
        result |= FUZZ_KR_PAGE;

    // kr_round_trip counts sizes from the start of the message, so H is added to constants that
    // cover a body alone. Of the records below, the version 3 statistics alone set a result flag;
    // the others run for the checks inside.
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

// Tries one message as a data token, an extent list and a stripe group. What the decoders accept
// is checked against the buffer, so a bad count or offset traps even if nothing has been read
// through it yet.
int FuzzTokenReplies(const uint8_t *data, size_t size)
{
    if (!zones_ready())
        __builtin_trap();
    if (size < 2 || size > 65536)
        return -1;
    // Gives versions 3 to 5; byte 2, as in the data-v5 seed, gives 5.
    int version = 3 + data[0] % 3;
    uint32_t room = data[1];
    const uint8_t *msg = data + 2;
    uint32_t len = static_cast<uint32_t>(size - 2);
    // The cookie the reply names, so that decoding goes past that check.
    uint64_t cookie = 0;
    // Read most significant byte first from offsets 24 to 31. A shorter message ends the loop
    // early.
    for (size_t i = 24; i < 32 && i < len; i++)
        cookie = cookie << 8 | msg[i];
    int result = 0;

    zrExtent_t ext[TOKEN_MAX_EXTENTS];
    TokenDataReply_t d;
    if (ZrDecodeDataTokenReply(msg, len, version, room, cookie, &d, ext) == ZR_OK) {
        // Held in 64 bits so that the products below cannot wrap and make an oversized count look
        // as if it fitted.
        uint64_t n = d.td.td_file_extents, g = d.td.td_npgroups;
        KR_CHECK(n <= room && n <= TOKEN_MAX_EXTENTS);
        // Extents of 32 bytes follow the fixed part, then groups of 8. With 3 extents and 2
        // groups, rsvd_off is 96 past the fixed part and the groups end 16 bytes later.
        KR_CHECK(d.rsvd_off == TOKEN_DATA_RD_FIXED + 32 * n && d.rsvd_off + 8 * g <= len);
        // Offset 0 stands for an absent part. Below version 5 the second quota record must be
        // absent; from 5 on, its 320 bytes must lie inside the message.
        KR_CHECK(version < 5 ? d.quota2_off == 0 : d.quota2_off + 320ull <= len);
        KR_CHECK(d.seqno_off == 0 || d.seqno_off + 8ull <= len);
        result |= FUZZ_TR_DATA;
    }
    TokenDataV2RD_t l;
    // No room is passed here, so the size of ext is the bound on what may be written, and the
    // first check below tests for it.
    if (ZrDecodeExtentListReply(msg, len, cookie, &l, ext) == ZR_OK) {
        KR_CHECK(l.td_file_extents <= TOKEN_MAX_EXTENTS);
        KR_CHECK(TOKEN_DATA_V2_RD_FIXED + 32ull * l.td_file_extents <= len);
        result |= FUZZ_TR_EXTLIST;
    }
    TokenPartV2RD_t p;
    if (ZrDecodePartTokenReply(msg, len, &p) == ZR_OK) {
        KR_CHECK(p.stripe_depth != 0 && p.stripe_breadth != 0);
        // The length must match exactly, not just suffice: 2 units and 2 keys take 8 + 16 = 24
        // bytes behind the fixed part.
        KR_CHECK(TOKEN_PART_RD_FIXED + 4ull * p.stripe_depth + 8ull * p.num_native_keys == len);
        KR_CHECK(memchr(p.partname, 0, sizeof p.partname) != nullptr);
        nativekey_t *keys = nullptr;
        // The keys start behind the 4-byte units. Success means a full list of nonzero keys;
        // failure must leave keys null, so no partial list is left behind.
        if (zrGetKeys(p.num_native_keys, &keys, msg + TOKEN_PART_RD_FIXED + 4 * p.stripe_depth) == ZR_OK) {
            uint32_t n = 0;
            for (nativekey_t *k = keys; k != nullptr; k = k->next, n++)
                KR_CHECK(k->nativekey != 0);
            KR_CHECK(n == p.num_native_keys);
        } else {
            KR_CHECK(keys == nullptr);
        }
        zrFreeKeyList(keys);
        result |= FUZZ_TR_PART;
    }
    return result;
}

// Three head bytes steer three decoders over the same message. Byte 0 picks the framing, byte 1
// the room in units of 16 as well as the number of affinity keys, and byte 2 the name length.
int FuzzExtReplies(const uint8_t *data, size_t size)
{
    if (!zones_ready())
        __builtin_trap();
    if (size < 3 || size > 65536)
        return -1;
    // With bit 0 set the record starts at the message's first byte; otherwise it follows the
    // header.
    uint32_t rec = (data[0] & 1) ? 0 : ZRFSMSG_HDR_SIZE;
    bool fixed = (data[0] & 2) != 0;
    uint32_t room = 16u * data[1];
    uint32_t namelen = data[2];
    const uint8_t *msg = data + 3;
    uint32_t len = static_cast<uint32_t>(size - 3);
    int result = 0;

    uint32_t dlen = 0;
    const uint8_t *value = nullptr;
    if (ZrDecodeXattrReply(msg, len, rec, fixed, namelen, room, &dlen, &value) == ZR_OK) {
        // value points into msg rather than to a copy, so both its ends must lie inside the
        // message.
        KR_CHECK(dlen <= room && value >= msg && value + dlen <= msg + len);
        result |= FUZZ_XR_XATTR;
    }
    // The room exactly: a write past it is caught by the sanitizers.
    std::vector<uint8_t> out(room);
    uint32_t field = 0, got = 0, count = 0;
    if (ZrDecodeExtRepReply(msg, len, room, &field, &got, out.data(), &count) == ZR_OK) {
        // An entry takes 32 bytes plus its field rounded up to 8: a field of 5 gives 40, and two
        // entries give 80. Widening field before adding 7 keeps a huge value from wrapping to a
        // small one.
        KR_CHECK(got <= room && uint64_t{count} * (32 + ((uint64_t{field} + 7) & ~7ull)) <= got);
        result |= FUZZ_XR_EXTREP;
    }
    std::vector<uint64_t> keys(data[1]);
    // Goes in as the number of keys the array can hold and comes back as the number received.
    uint32_t n = data[1];
    if (ZrDecodeAffinityListReply(msg, len, keys.data(), &n) == ZR_OK) {
        KR_CHECK(n <= data[1] && n <= VOP_AFFINITY_LIST_MAX);
        result |= FUZZ_XR_AFFINITY;
    }
    return result;
}

namespace {

// A disk-list page of n records, built with the shared record lists.
Bytes disk_page(uint8_t op, int n, bool break_last)
{
    // The op byte, then the message up to where its records begin; the records are appended
    // behind.
    Bytes b(1 + FSMPM_OFF_FSMNAME, 0);
    b[0] = op;
    zrfsmsg_t h = {};
    h.flags = ZRFSMSG_FLAG_REPLY;
    if (zrfsmsg_encode(&h, b.data() + 1, b.size() - 1) != ZRFSMSG_OK)
        abort();
    FsmPortMapHead_t head = {PORTMAP_KCLIENT_DISKS, static_cast<uint16_t>(n), 0, 0, 1, static_cast<uint32_t>(n)};
    // The writer points into b, so it must be finished before the inserts below, which may move
    // the buffer.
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
        // The length covers the fixed part and the texts. sizeof counts the zero added by the
        // compiler, so one is taken off; the fourth text is ended by the zero written in the
        // literal.
        rw.be32(static_cast<uint32_t>(DSKMSG_FIXED + sizeof texts - 1));
        if (ZrEncodeFields(DskLabelMsgFixedFields, d, rw) != 0)
            abort();
        r.insert(r.end(), texts, texts + sizeof texts - 1);
        // The length was written before this, so the last record now claims one byte more than the
        // page holds.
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
    // The extra first byte is the op byte of FuzzKernReplies; the message itself starts at
    // stat.data() + 1.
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


// Replies of the token requests behind the version and room bytes.
Bytes token_reply(uint8_t version_byte, uint8_t room, size_t size)
{
    // Bytes not filled in by the caller stay zero, so counts and offsets left alone read as 0.
    Bytes b(2 + size, 0);
    b[0] = version_byte;
    b[1] = room;
    zrfsmsg_t h = {};
    h.length = static_cast<uint32_t>(size);
    h.flags = ZRFSMSG_FLAG_REPLY;
    if (zrfsmsg_encode(&h, b.data() + 2, size) != ZRFSMSG_OK)
        abort();
    return b;
}

std::vector<FuzzSeed> treplies_seeds(void)
{
    // A version 5 data token: 3 extents, 2 groups, the quota records and
    // the size sequence number.
    size_t dsize = TOKEN_DATA_RD_FIXED + 3 * 32 + 2 * 8 + 320 + 8;
    // Version byte 2 selects version 5, and room 24 is ample for the 3 extents.
    Bytes data = token_reply(2, 24, dsize);
    TokenDataV3RD_t rd = {};
    rd.td_file_cookie = 0x1234;
    rd.td_file_extents = 3;
    rd.td_npgroups = 2;
    if (zrfsmsg_put_body(TokenDataV3RDFields, rd, data.data() + 2, dsize, TOKEN_DATA_RD_FIXED) != 0)
        abort();
    // An extent list of 24.
    size_t lsize = TOKEN_DATA_V2_RD_FIXED + 24 * 32;
    Bytes list = token_reply(0, 0, lsize);
    TokenDataV2RD_t lr = {0x1234, 0, 24, 0};
    if (zrfsmsg_put_body(TokenDataV2RDFields, lr, list.data() + 2, lsize, TOKEN_DATA_V2_RD_FIXED) != 0)
        abort();
    // A stripe group of 2 units and 2 keys.
    size_t psize = TOKEN_PART_RD_FIXED + 2 * 4 + 2 * 8;
    Bytes part = token_reply(0, 0, psize);
    TokenPartV2RD_t pr = {};
    pr.stripe_breadth = 4;
    pr.stripe_depth = 2;
    pr.num_native_keys = 2;
    // Copies no closing zero; the zeroed record supplies it.
    memcpy(pr.partname, "sg0", 3);
    if (zrfsmsg_put_body(TokenPartV2RDFields, pr, part.data() + 2, psize, TOKEN_PART_RD_FIXED) != 0)
        abort();
    // Past the 2 head bytes, the fixed part and 8 bytes of units, offset 7 is the low byte of a
    // big-endian 8-byte key. The keys become 1 and 2, as a zero key would not be accepted.
    part[2 + TOKEN_PART_RD_FIXED + 8 + 7] = 1;
    part[2 + TOKEN_PART_RD_FIXED + 16 + 7] = 2;
    return {
        // Its first extents also read as an extent list.
        {"data-v5", data, FUZZ_TR_DATA | FUZZ_TR_EXTLIST},
        {"extent-list", list, FUZZ_TR_EXTLIST},
        // Its flags (0) also read as the count of an empty data token and
        // of an empty extent list.
        {"stripe-group", part, FUZZ_TR_PART | FUZZ_TR_DATA | FUZZ_TR_EXTLIST},
    };
}


// Extended node replies behind the framing, room and name-length bytes.
Bytes ext_reply(uint8_t framing, uint8_t room16, uint8_t namelen, size_t size)
{
    Bytes b(3 + size, 0);
    b[0] = framing;
    b[1] = room16;
    b[2] = namelen;
    zrfsmsg_t h = {};
    h.length = static_cast<uint32_t>(size);
    h.flags = ZRFSMSG_FLAG_REPLY;
    if (zrfsmsg_encode(&h, b.data() + 3, size) != ZRFSMSG_OK)
        abort();
    return b;
}

std::vector<FuzzSeed> xreplies_seeds(void)
{
    // A compact value of 5 bytes behind a 2-byte name, record at byte 0.
    Bytes x = ext_reply(1, 4, 2, 40 + 2 + 5);
    // Name length 2 and value length 5 match the 40 + 2 + 5 bytes of the message, and the room of
    // 4 * 16 = 64 holds the value.
    VopXattrHead_t h = {0x1234, 0, 0, 0, 2, 5};
    ZrByteWriter w(x.data() + 3, x.size() - 3);
    w.seek(24);
    if (ZrEncodeFields(VopXattrHeadFields, h, w) != 0)
        abort();
    // Two entries of 5 bytes (40 each) in a room of 96.
    Bytes e = ext_reply(0, 6, 0, 32 + 80);
    ZrByteWriter ew(e.data() + 3, e.size() - 3);
    ew.seek(24);
    // 80 bytes of entries with a field of 5 pass the size check in FuzzExtReplies, since 2 * 40 =
    // 80 fits the room of 6 * 16 = 96.
    if (ZrEncodeFields(VopGetExternalRepRFields, VopGetExternalRepR_t{80, 5}, ew) != 0)
        abort();
    // Ten keys.
    Bytes a = ext_reply(0, 16, 0, 32 + 80);
    // Byte 27 of the message is the low byte of the big-endian count at offset 24. Room byte 16
    // allows 16 keys, so ten fit.
    a[3 + 27] = 10;
    return {
        // Its head's leading zeros also read as an empty representation
        // and an affinity list of none.
        {"xattr-compact", x, FUZZ_XR_XATTR | FUZZ_XR_EXTREP | FUZZ_XR_AFFINITY},
        {"extrep", e, FUZZ_XR_EXTREP | FUZZ_XR_AFFINITY | FUZZ_XR_XATTR},
        {"affinity", a, FUZZ_XR_AFFINITY | FUZZ_XR_XATTR | FUZZ_XR_EXTREP},
    };
}

} // namespace

std::vector<FuzzSeed> dmigfunc_seeds(void);
std::vector<FuzzSeed> dmighandle_seeds(void);
std::vector<FuzzSeed> dmigreplies_seeds(void);
std::vector<FuzzSeed> dmigwrite_seeds(void);
std::vector<FuzzSeed> pxconnect_seeds(void);
std::vector<FuzzSeed> pxstream_seeds(void);
std::vector<FuzzSeed> pxsrvstream_seeds(void);
std::vector<FuzzSeed> pxlist_seeds(void);
std::vector<FuzzSeed> pxprobe_seeds(void);

// Each row ties a target's name to its body and its seed builder. The builders are stored, not
// called, so no seed is made until someone asks for it. The table is built on the first call and
// lives as long as the process, so the reference stays valid.
const std::vector<FuzzTarget> &FuzzKernTargets(void)
{
    static const std::vector<FuzzTarget> targets = {
        {"fuzz_sockinput", FuzzSockInput, sockinput_seeds},
        {"fuzz_kreplies", FuzzKernReplies, kreplies_seeds},
        {"fuzz_treplies", FuzzTokenReplies, treplies_seeds},
        {"fuzz_xreplies", FuzzExtReplies, xreplies_seeds},
        {"fuzz_dirblk", FuzzDirBlocks, dirblk_seeds},
        {"fuzz_dmigfunc", FuzzDmigFunc, dmigfunc_seeds},
        {"fuzz_dmighandle", FuzzDmigHandle, dmighandle_seeds},
        {"fuzz_dmigreplies", FuzzDmigReplies, dmigreplies_seeds},
        {"fuzz_dmigwrite", FuzzDmigWrite, dmigwrite_seeds},
        {"fuzz_pxconnect", FuzzPxConnect, pxconnect_seeds},
        {"fuzz_pxstream", FuzzPxStream, pxstream_seeds},
        {"fuzz_pxsrvstream", FuzzPxSrvStream, pxsrvstream_seeds},
        {"fuzz_pxlist", FuzzPxListReplies, pxlist_seeds},
        {"fuzz_pxprobe", FuzzPxProbeAnswer, pxprobe_seeds},
    };
    return targets;
}
