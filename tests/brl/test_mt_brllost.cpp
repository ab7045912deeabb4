// The stand-in manager's locks of a client whose connection ends: its
// blocked requests go at once, its locks are kept for the lock resync time
// so that it can restore them from its next connection, then they go and
// the requests they held back are told; an owner of 0 clears only the
// asking client's locks. The other client is a raw connection speaking
// the lock requests through the record codec.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "client/net/fsmbrl.h"
#include "client/net/zrsock.h"
#include "tests/brl/brl_waiter.h"
#include "tests/client/engine_fixture.h"

namespace {

constexpr uint64_t kFile = 0x4343;

// Another host's connection to the manager: one lock request at a time.
class Peer {
public:
    explicit Peer(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Peer() { Close(); }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    // The reply status of one request (-1 when none came).
    int Ask(uint16_t subtype, uint64_t pid, uint32_t type, uint64_t start, uint64_t end,
            uint32_t flags = BRL_FLAGS_POSIX)
    {
        Brlop_setlockH_t q{kFile, flags, type, start, end, pid, 0};
        std::vector<uint8_t> m(BRLOP_REQ_SIZE + BRLOP_REQ_PAD);
        zrfsmsg_t h{};
        h.length = static_cast<uint32_t>(m.size());
        h.type = FSM_MSGTYPE_BRL;
        h.subtype = subtype;
        h.msg_cookie = ++cookie_;
        if (zrfsmsg_encode(&h, m.data(), m.size()) != ZRFSMSG_OK ||
            zrfsmsg_put_body(BrlopSetlockHFields, q, m.data(), m.size(), BRLOP_REQ_SIZE) != 0 ||
            write(fd_, m.data(), m.size()) != static_cast<ssize_t>(m.size()))
            return -1;
        std::vector<uint8_t> r(BRLOP_STATUS_RD_SIZE);
        size_t got = 0;
        while (got < r.size()) {
            ssize_t n = read(fd_, r.data() + got, r.size() - got);
            if (n <= 0)
                return -1;
            got += static_cast<size_t>(n);
        }
        Brlop_setlockRD_t d{};
        return zrfsmsg_get_body(BrlopSetlockRDFields, &d, r.data(), r.size(), BRLOP_STATUS_RD_SIZE) == 0
                   ? static_cast<int>(d.status)
                   : -1;
    }

private:
    int fd_ = -1;
    uint64_t cookie_ = 0;
};

class BrlLost : public et::Engine {
protected:
    zrnode_t node{};
    uint64_t cookie = kFile;

    void SetUp() override
    {
        et::Engine::SetUp();
        zrInitRwlock(&mi.mi_brl_splay_mutex);
        BrlFsm_localinit(&mi);
        node.zr_mi = &mi;
        Resync(60);
    }
    void TearDown() override
    {
        (void)BrlFsm_unmount(&mi);
        zrDelRwlock(&mi.mi_brl_splay_mutex);
        et::Engine::TearDown();
    }
    void Resync(uint64_t secs)
    {
        SimAdminFixtures fx = mgr.Fixtures();
        fx.brl.resync_us = secs * 1000000;
        mgr.SetFixtures(fx);
    }
    SimBrlState manager() { return mgr.Fixtures().brl; }
    static zrbrl_range_t *range(uint64_t pid, uint32_t type, uint64_t start, uint64_t end)
    {
        zrbrl_range_t *r = BrlRangeAlloc();
        r->range_flags = BRL_FLAGS_POSIX;
        r->range_type = type;
        r->range_start = start;
        r->range_end = end;
        r->range_id = pid;
        return r;
    }
    ZrError_t set(uint64_t pid, uint64_t start, uint64_t end)
    {
        zrbrl_range_t *r = range(pid, BRL_TYPE_EXCL, start, end);
        int free_it = 1;
        ZrError_t err = BrlFsm_setlock(&node, r, &cookie, &free_it);
        if (free_it)
            BrlRangeFree(r);
        return err;
    }
    // The stand-in has seen the end of every connection but this client's.
    bool Lost(size_t n)
    {
        size_t lost = 0;
        for (const SimBrlLock &l : manager().locks)
            lost += l.lost_us != 0;
        return lost == n;
    }
};

TEST_F(BrlLost, ALostClientsLocksWaitForItsRestoreThenGo)
{
    Peer other(mgr.Port());
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(other.Ask(BRLOP_SETLOCK, 77, BRL_TYPE_EXCL, 0, 99), BrlopStatusSuccess);
    other.Close();
    ASSERT_TRUE(wait_until([&] { return Lost(1); }, kWaitBound, "the connection's end seen"));
    EXPECT_EQ(set(10, 0, 49), ZR_EWOULDBLOCK) << "kept for the client to restore";

    // Back on a new connection, the client restores it: its own again.
    Peer back(mgr.Port());
    ASSERT_EQ(back.Ask(BRLOP_RESTORELOCK, 77, BRL_TYPE_EXCL, 0, 99), BrlopStatusSuccess);
    EXPECT_TRUE(Lost(0));
    ASSERT_EQ(manager().locks.size(), 1u);
    back.Close();
    ASSERT_TRUE(wait_until([&] { return Lost(1); }, kWaitBound, "the second end seen"));

    // Not back within the resync time: gone at the next request.
    Resync(0);
    EXPECT_EQ(set(10, 0, 49), ZR_OK);
    EXPECT_EQ(manager().locks.size(), 1u);
}

TEST_F(BrlLost, AWaiterIsToldWhenTheHolderDies)
{
    Resync(0);
    Peer other(mgr.Port());
    ASSERT_EQ(other.Ask(BRLOP_SETLOCK, 77, BRL_TYPE_EXCL, 0, 99), BrlopStatusSuccess);
    // The other client's own blocked request goes with it.
    ASSERT_EQ(other.Ask(BRLOP_SETLOCK, 78, BRL_TYPE_EXCL, 0, 9, BRL_FLAGS_WAIT), BrlopStatusBlock);

    bw::Waiter w;
    w.node = &node;
    w.cookie = &cookie;
    w.r = range(20, BRL_TYPE_EXCL, 0, 49);
    ASSERT_GT(linuxif_kernel_thread(bw::wait_thread, &w, 0, "brlwait"), 0);
    ASSERT_TRUE(wait_until([&] { return manager().waiters.size() == 2; }, kWaitBound, "queued at the manager"));
    // A newer connection: the notice must still reach the waiter's.
    Peer newest(mgr.Port());
    ASSERT_EQ(newest.Ask(BRLOP_SETLOCK, 88, BRL_TYPE_EXCL, 200, 299), BrlopStatusSuccess);

    other.Close();
    ASSERT_TRUE(wait_until([&] { return w.done.load() == 1; }, kWaitBound, "the waiter granted"));
    EXPECT_EQ(w.result.load(), ZR_OK);
    if (w.free_it)
        BrlRangeFree(w.r);
    EXPECT_TRUE(manager().waiters.empty());
}

TEST_F(BrlLost, OwnerZeroClearsOnlyTheAskingClientsLocks)
{
    Peer other(mgr.Port());
    ASSERT_EQ(other.Ask(BRLOP_SETLOCK, 77, BRL_TYPE_EXCL, 200, 299), BrlopStatusSuccess);
    ASSERT_EQ(set(10, 0, 99), ZR_OK);
    ASSERT_EQ(BrlFsm_clearall(&node, nullptr, 0, &cookie), ZR_OK);
    SimBrlState s = manager();
    ASSERT_EQ(s.locks.size(), 1u);
    EXPECT_EQ(s.locks[0].pid, 77u);
    EXPECT_EQ(set(10, 250, 259), ZR_EWOULDBLOCK);
}

}  // namespace
