// A mount's manager connection to the stand-in manager, with its input and
// reconnect threads on the mount's daemon queue, for the request engine's
// tests. The clock is manual: a request waits until its reply wakes it or
// the test moves time.
#pragma once
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <semaphore>
#include <thread>
#include <vector>
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmrecords.h"
#include "client/net/fsmrecon.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "sim/sim_manager.h"
#include "tests/client/client_fixture.h"
#include "tests/support/wait_until.h"

namespace et {

constexpr uint8_t kType = 9;                     // requests of the tests: class 0, type 9
constexpr uint32_t kCode = SimMgrCode(MSGCLASS_FSM, kType);

inline in46addr_t loopback()
{
    in46addr_t a = {};
    a.s6_addr[10] = 0xff;
    a.s6_addr[11] = 0xff;
    a.s6_addr[12] = 127;
    a.s6_addr[15] = 1;
    return a;
}

// A message from the manager: header (flags as given) and a body encoded
// through a record's field list at byte 24.
template <typename T, typename F>
std::vector<uint8_t> message(uint8_t type, uint16_t subtype, uint8_t flags, uint32_t len, F fields, const T &rec)
{
    std::vector<uint8_t> m(len, 0);
    zrfsmsg_t h = {};
    h.length = len;
    h.type = type;
    h.subtype = subtype;
    h.flags = flags;
    EXPECT_EQ(zrfsmsg_encode(&h, m.data(), m.size()), ZRFSMSG_OK);
    EXPECT_EQ(zrfsmsg_put_body(fields, rec, m.data(), m.size(), len), 0);
    return m;
}
// The same with a body of zeros.
inline std::vector<uint8_t> bare(uint8_t type, uint16_t subtype, uint8_t flags, uint32_t len)
{
    struct None {
    } n;
    return message(type, subtype, flags, len, [len](auto &io, auto &) { io.pad(len - ZRFSMSG_HDR_SIZE); }, n);
}

// The engine runs without a port mapper, so a lost connection cannot be
// rebuilt: the reconnect gives up at once, as it does for a manager that
// stays away, unless a test plays the reconnect itself.
inline ZrError_t no_reconnect(FsmConnection_t *fc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    bool shut = (fc->fc_flags & FC_ZRFS_SHUTDOWN) != 0;
    ReconFailure(fc, 0);
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    return shut ? ZR_EINTR : ZR_ENOTCONN;
}
inline const FsmReconHooks_t kNoReconnect = {nullptr, no_reconnect, nullptr};

// What a reconnect double does once the stand-in has dropped the connection:
// a new socket to the manager's port, then the requests that wait for replies
// are told to send again (ZR_EAGAIN); when no socket can be made they are
// told to give up (21). 0 or the error.
inline ZrError_t rebuild_socket(FsmConnection_t *fsmcon, uint16_t port)
{
    in46addr_t lo = loopback();
    ZrSockInit(fsmcon->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    ZrError_t err = ZrSockCreate(fsmcon);
    if (err == ZR_OK) {
        err = ZrSockConnect(fsmcon, &lo, port);
        if (err != ZR_OK)
            (void)ZrSockClose(fsmcon);
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    if (err == ZR_OK) {
        fsmcon->fc_flags |= FC_CONNECTED;
        fsmcon->fc_rgen++;
        fsmcon->fc_remoteport = port;
        WakeupFsmReq(fsmcon, ZR_EAGAIN);
    } else {
        fsmcon->fc_flags |= FC_FSM_RECONFAILED;
        WakeupFsmReq(fsmcon, ZR_EINTR);
    }
    ZrBcastRelease(&fsmcon->fc_reconwait);
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    return err;
}

struct Result {
    ZrError_t err = ZR_OK;
    ZrError_t status = ZR_OK;     // the reply's own
    uint32_t flags = 0;
    std::vector<uint8_t> reply;   // the bytes of the reply buffer the header covers
};

struct Options {
    bool hard = false;
    uint16_t retrans = 2;
    uint16_t timeout = 10;        // tenths of a second
};

class Engine : public ::testing::Test {
protected:
    SimManager mgr;
    MountInfo_t mi{};
    FsmConnection_t *fc = nullptr;
    long socks0 = 0, reqs0 = 0;
    static constexpr int kMountDmons = 4, kUnsolDmons = 2;

    bool own_hooks_ = false;
    bool input_stopped_ = false;

    void SetUp() override
    {
        if (FsmReconTestHooks == nullptr) {
            FsmReconTestHooks = &kNoReconnect;
            own_hooks_ = true;
        }
        kt::reset_layer();
        InitSyslog(7);
        // Binding daemons waits with a time limit: real time until running.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        // Host-wide flags other tests of the program may have left set.
        linuxif_irqflags_t gfl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &gfl);
        FsList.fi_flags &= ~(FI_UNMOUNTALL | FI_PMFLAG2);
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, gfl);
        socks0 = linuxif_test_sock_live();
        reqs0 = linuxif_test_cache_live("zrfs_fsm_req");
        mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&mi.mi_dirtylock);
        linuxif_spinlock_init(&mi.mi_px_spinlock);
        InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
        InitDmonQueue(&mi.mi_unsolicitq, "mi_unsolicitq");
        ASSERT_EQ(MdCreateDmons(kMountDmons + kUnsolDmons + 2, "zrfstest", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&mi.mi_dmonq, kMountDmons, DMON_RELEASE_BIND), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&mi.mi_unsolicitq, kUnsolDmons, DMON_RELEASE_BIND), ZR_OK);
        ASSERT_EQ(mgr.Start(), 0);
        Open(Opts());
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    }

    virtual Options Opts() { return {}; }

    void TearDown() override
    {
        // As an unmount does: no more input, the queued callbacks run to
        // their end, and only then is the connection they read freed.
        StopInput();
        StopDmons(&mi.mi_dmonq, 0);
        StopDmons(&mi.mi_unsolicitq, 0);
        Close();
        DestroyDmonQueue(&mi.mi_dmonq);
        DestroyDmonQueue(&mi.mi_unsolicitq);
        mgr.Stop();
        int32_t idle = 0;
        (void)DmonCtl(0, DMONCTL_COUNT, &idle);
        (void)ReleaseDmons(nullptr, idle, DMON_RELEASE_END);
        linuxif_test_join_threads();
        EXPECT_EQ(Jsocks, 0);
        EXPECT_EQ(linuxif_test_sock_live(), socks0);
        EXPECT_EQ(linuxif_test_cache_live("zrfs_fsm_req"), reqs0);
        zrZoneDestroyAll();
        InitSyslog(6);
        linuxif_test_reset();
        if (own_hooks_)
            FsmReconTestHooks = nullptr;
    }

    // A connected manager connection with its threads running.
    void Open(const Options &o) { OpenFor(&mi, &fc, o, "127.0.0.1"); }

    // The same for a mount of the test's own (a second client).
    void OpenFor(MountInfo_t *m, FsmConnection_t **out, const Options &o, const char *ipaddr)
    {
        // A send daemon binds from the pool; keep one idle thread for it.
        ASSERT_EQ(MdCreateDmons(1, "zrfstest", 0), ZR_OK);
        mntargs_t ma = {};
        ma.ma_mountoptions = o.hard ? 0x2 : 0;
        ma.ma_retrans = o.retrans;
        ma.ma_mntretrans = o.retrans;
        ma.ma_timeout = o.timeout;
        FsmConnection_t *c = nullptr;
        ASSERT_EQ(AllocFsmCon(&ma, &c), ZR_OK);
        *out = c;
        c->fc_mi = m;
        m->mi_fsmcon = c;
        linuxif_strcpy(c->fc_fsname, "qvfs1");
        linuxif_strcpy(c->fc_ipaddr, ipaddr);
        c->fc_remoteaddress = loopback();
        c->fc_remoteport = mgr.Port();
        ZrSockInit(c->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
        ASSERT_EQ(ZrSockCreate(c), ZR_OK);
        size_t served = mgr.ConnectionsServed();
        ASSERT_EQ(ZrSockConnect(c, &c->fc_remoteaddress, c->fc_remoteport), ZR_OK);
        // The manager can speak first once it serves the connection.
        ASSERT_TRUE(wait_until([&] { return mgr.ConnectionsServed() > served; },
                               kWaitBound, "the manager serving the connection"));
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&c->fc_spinlock, &fl);
        c->fc_flags |= FC_CONNECTED;     // the handshake is not this engine's
        linuxif_spinunlock_irqrestore(&c->fc_spinlock, fl);
        ASSERT_EQ(InitSockHandlers(c), ZR_OK);
    }

    // Shuts the connection down, waits for its threads to end and frees it.
    // Stops the connection's threads; the connection stays allocated.
    void StopInput()
    {
        if (fc == nullptr || input_stopped_)
            return;
        int mode = LINUXIF_CLOCK_AUTO;
        linuxif_test_clock_mode(mode, 1);     // the shutdown's pauses pass at once
        KillSockHandlers(fc);
        ASSERT_TRUE(wait_until([&] { return (Flags() & (FC_SOCKIN_RUNNING | FC_RECON_RUNNING)) == 0; },
                               kWaitBound, "connection threads"));
        input_stopped_ = true;
    }

    void Close()
    {
        if (fc == nullptr)
            return;
        StopInput();
        input_stopped_ = false;
        FreeFsmCon(fc);
        fc = nullptr;
        mi.mi_fsmcon = nullptr;
    }

    uint64_t Flags()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        uint64_t f = fc->fc_flags;
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        return f;
    }

    void SetFlags(uint64_t set, uint64_t clear)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        fc->fc_flags = (fc->fc_flags | set) & ~clear;
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    }

    template <typename F> auto Locked(F f)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        auto r = f();
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        return r;
    }

    // Requests on the reply list whose requesters sleep for their replies.
    int Waiting()
    {
        return Locked([&] {
            int n = 0;
            for (Link_t *l = fc->fc_replylist.h_first; l != nullptr; l = l->n_next) {
                FsmRequest_t *r = static_cast<FsmRequest_t *>(l->n_data);
                linuxif_irqflags_t rfl;
                linuxif_spinlock_irqsave(&r->r_spinlock, &rfl);
                n += (r->r_state & MsgWaiting) != 0;
                linuxif_spinunlock_irqrestore(&r->r_spinlock, rfl);
            }
            return n;
        });
    }

    uint64_t Period() { return Locked([&] { return uint64_t{fc->fc_timeoutus}; }); }

    // A keep-alive answer of the mount is being sent.
    bool AnswerInFlight()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        bool busy = (mi.mi_flags & MI_KEEPALIVE) != 0;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
        return busy;
    }

    // Messages of a type the manager received (requests and answers).
    size_t Received(uint8_t type)
    {
        size_t n = 0;
        for (const SimMsg &m : mgr.Messages())
            n += m.type == type;
        return n;
    }

    // One exchange as a request stub makes it: body into a new request,
    // a reply buffer with room bytes of body unless one-way.
    Result Exchange(const std::vector<uint8_t> &body, uint32_t room, uint32_t flags, uint8_t type = kType)
    {
        Result r;
        FsmMsgBuf_t *q = nullptr, *p = nullptr;
        EXPECT_EQ(InitFsmRequest(&q, ZRFSMSG_HDR_SIZE, static_cast<uint32_t>(body.size()), noZone, type, 0), ZR_OK);
        if (!body.empty())
            memcpy(q->mb_msgaddr + ZRFSMSG_HDR_SIZE, body.data(), body.size());
        if (!(flags & MSG_NOREPLY)) {
            EXPECT_EQ(InitFsmReply(&p, room, noZone), ZR_OK);
        }
        r.flags = flags;
        r.err = SendFsmMsg(fc, q, p, &r.flags);
        if (r.err == ZR_OK && p != nullptr) {
            r.status = get_msgbuf_error(p);
            uint32_t len = get_msgbuf_len(p);
            len = len < p->mb_msglen ? len : p->mb_msglen;
            r.reply.assign(p->mb_msgaddr, p->mb_msgaddr + len);
        }
        cleanup_msgbufs(q, p, r.flags);
        return r;
    }

    // The same on a thread of its own; its task is published for signals.
    // The requester's task is freed when its thread ends: the thread stays
    // until the join, so a test may read the task while it checks `done`.
    struct Async {
        std::thread t;
        std::atomic<bool> done{false};
        std::atomic<linuxif_task *> task{nullptr};
        std::binary_semaphore joined{0};
        Result r;
        void Join()
        {
            joined.release();
            t.join();
        }
    };
    void Start(Async &a, std::vector<uint8_t> body, uint32_t room, uint32_t flags)
    {
        a.t = std::thread([this, &a, body, room, flags] {
            a.task = linuxif_current();
            a.r = Exchange(body, room, flags);
            a.done = true;
            a.joined.acquire();
        });
    }
};

} // namespace et
