// The stand-in manager serves its connections side by side: what it
// writes to a client that reads nothing (its own pushes, the notices of
// other clients' changes) waits for that client alone, while every other
// client's requests are still answered; and it keeps the order in which a
// client reads answers and notices.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "fsmtest.h"
#include "sim/sim.h"
#include "sim/sim_namespace.h"
#include "tests/support/raw_lookup.h"
#include "tests/support/wait_until.h"

using namespace fsmtest;

namespace {

// Reads one whole message, waiting at most kWaitBound for each part:
// false when none came.
bool ReadOne(int s, zrfsmsg_t *h)
{
    std::vector<uint8_t> r(ZRFSMSG_HDR_SIZE);
    size_t want = r.size(), got = 0;
    while (got < want) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kWaitBound.count())) != 1)
            return false;
        ssize_t n = recv(s, r.data() + got, want - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
        if (got == ZRFSMSG_HDR_SIZE && want == ZRFSMSG_HDR_SIZE) {
            if (zrfsmsg_decode(r.data(), r.size(), h) != ZRFSMSG_OK || h->length < ZRFSMSG_HDR_SIZE)
                return false;
            want = h->length;
            r.resize(want);
        }
    }
    return true;
}

bool Send(int s, const std::vector<uint8_t> &q)
{
    return !q.empty() && send(s, q.data(), q.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(q.size());
}

// Asks a lookup and reads its whole reply: true when a reply came.
bool Ask(int s)
{
    zrfsmsg_t h{};
    return Send(s, RawLookupRequest(SimNamespace::kRoot, "none")) && ReadOne(s, &h);
}

// Reads n bytes: false when they did not come within the bound.
bool ReadBytes(int s, size_t n)
{
    std::vector<uint8_t> sink(1 << 16);
    while (n > 0) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kWaitBound.count())) != 1)
            return false;
        ssize_t got = recv(s, sink.data(), std::min(n, sink.size()), 0);
        if (got <= 0)
            return false;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Reads until the stand-in ends the connection: true at its end, false
// when the bytes stopped coming with the connection still open.
bool ReadToEnd(int s)
{
    std::vector<uint8_t> sink(1 << 16);
    for (;;) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kWaitBound.count())) != 1)
            return false;
        ssize_t got = recv(s, sink.data(), sink.size(), 0);
        if (got <= 0)
            return true;
    }
}

// Two node clients of one stand-in manager whose root holds kFiles files;
// the newer one, slow, reads nothing while a push far larger than the
// sockets hold waits inside its write for it.
class StandInSlowClient : public ::testing::Test {
protected:
    static constexpr int kFiles = 20;
    static constexpr size_t kPush = 16 << 20;
    SimManager mgr;
    int other = -1, slow = -1;
    std::thread pusher;

    void SetUp() override
    {
        ASSERT_EQ(0, mgr.Start());
        for (int i = 0; i < kFiles; i++)
            ASSERT_NE(0u, mgr.Namespace().Mkfile(SimNamespace::kRoot, "f" + std::to_string(i)));
        other = ConnectLoopback(mgr.Port());
        ASSERT_GE(other, 0);
        ASSERT_TRUE(Ask(other));
        // The newest connection: the one a push goes to.
        slow = ConnectLoopback(mgr.Port());
        ASSERT_GE(slow, 0);
        // A fixed buffer: no growth past what the push fills, and one that
        // reopens as soon as the client reads.
        int fixed = 1 << 18;
        ASSERT_EQ(0, setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &fixed, sizeof fixed));
        ASSERT_TRUE(Ask(slow));
        pusher = std::thread([this] { (void)mgr.Push(std::vector<uint8_t>(kPush, 0x5a)); });
        ASSERT_TRUE(wait_until(
            [&] {
                int queued = 0;
                return ioctl(slow, FIONREAD, &queued) == 0 && queued > 0;
            },
            kWaitBound, "the push under way"));
    }
    void TearDown() override
    {
        close(slow);    // a write to it fails now
        if (pusher.joinable())
            pusher.join();
        close(other);
        mgr.Stop();
    }
    // other removes every file, each answered in turn.
    void RemoveAll()
    {
        for (int i = 0; i < kFiles; i++) {
            std::string name = "f" + std::to_string(i);
            ASSERT_TRUE(Send(other, RawRemoveRequest(SimNamespace::kRoot, name.c_str())));
            zrfsmsg_t h{};
            ASSERT_TRUE(ReadOne(other, &h)) << "the removal of " << name << " waited for the slow client";
            ASSERT_TRUE(h.flags & ZRFSMSG_FLAG_REPLY);
        }
    }
};

TEST_F(StandInSlowClient, ItsPushesHoldUpNoOtherClient)
{
    EXPECT_TRUE(Ask(other)) << "the other client's request waited for the push";
    // A second push waits for the first (one message at a time) without
    // holding up the server.
    std::thread second([this] { (void)mgr.Push(std::vector<uint8_t>(64, 0x33)); });
    EXPECT_TRUE(wait_until([&] { return mgr.Writing() == 2; }, kWaitBound, "both pushes under way"));
    EXPECT_TRUE(Ask(other)) << "the other client's request waited for the second push";
    close(slow);
    slow = -1;
    second.join();
}

// The notices of other clients' changes wait for the slow client alone,
// and reach it in order once it reads.
TEST_F(StandInSlowClient, NoticesForItHoldUpNoOtherClient)
{
    ASSERT_NO_FATAL_FAILURE(RemoveAll());
    EXPECT_TRUE(Ask(other));
    ASSERT_TRUE(ReadBytes(slow, kPush)) << "the push did not come whole";
    pusher.join();
    for (int notices = 0; notices < kFiles; notices++) {
        zrfsmsg_t h{};
        ASSERT_TRUE(ReadOne(slow, &h)) << "after " << notices << " notices of the removals";
        ASSERT_FALSE(h.flags & ZRFSMSG_FLAG_REPLY);
    }
    EXPECT_TRUE(Ask(slow)) << "the slow client is served once it reads";
}

// A client that reads nothing while notices pile up for it past the limit
// is cut off; the others are served on.
TEST_F(StandInSlowClient, ItIsCutOffWhenTooManyNoticesWaitForIt)
{
    mgr.SetOutboxLimit(4);
    ASSERT_NO_FATAL_FAILURE(RemoveAll());
    EXPECT_TRUE(ReadToEnd(slow)) << "the slow client was not cut off";
    pusher.join();
    EXPECT_TRUE(Ask(other));
}

// Two clients of one stand-in manager whose root holds "first" and
// "later": b removes "first", its answer held back by a delay, then a
// removes "later".
class StandInOrder : public ::testing::Test {
protected:
    SimManager mgr;
    int a = -1, b = -1;

    void SetUp() override
    {
        ASSERT_EQ(0, mgr.Start());
        ASSERT_NE(0u, mgr.Namespace().Mkfile(SimNamespace::kRoot, "first"));
        ASSERT_NE(0u, mgr.Namespace().Mkfile(SimNamespace::kRoot, "later"));
        a = ConnectLoopback(mgr.Port());
        b = ConnectLoopback(mgr.Port());
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
    }
    void TearDown() override
    {
        close(a);
        close(b);
        mgr.Stop();
    }
    // b's removal is carried out at once and answered delay_ms later; a's
    // is sent once b's is carried out and its answer has taken the delay
    // (a's must not take it).
    void BothRemove(int delay_ms)
    {
        SimNamespace &ns = mgr.Namespace();
        const uint32_t vop = SimMgrCode(MSGCLASS_FSM, FSM_MSGTYPE_VOP);
        mgr.AddRule(vop, SIM_DELAY, 1, delay_ms);
        ASSERT_TRUE(Send(b, RawRemoveRequest(SimNamespace::kRoot, "first")));
        ASSERT_TRUE(wait_until(
            [&] { return ns.Lookup(SimNamespace::kRoot, "first") == 0 && mgr.RuleUsesLeft(vop) == 0; },
            kWaitBound, "the first removal carried out and its answer delayed"));
        ASSERT_TRUE(Send(a, RawRemoveRequest(SimNamespace::kRoot, "later")));
    }
};

// A client whose answer is still on its way while another client changes
// the namespace reads its answer before the notice of that later change:
// the notice tells of a newer state than the answer, and a client takes
// the last it reads as the newest.
TEST_F(StandInOrder, AnAnswerGoesBeforeTheNoticeOfALaterChange)
{
    // a may hear of b's removal before its own answer, as it should: what
    // b reads is checked.
    ASSERT_NO_FATAL_FAILURE(BothRemove(300));
    // What b reads: its own answer, then the notices of a's removal.
    zrfsmsg_t h{};
    ASSERT_TRUE(ReadOne(b, &h));
    EXPECT_TRUE(h.flags & ZRFSMSG_FLAG_REPLY) << "a notice came before the answer";
    EXPECT_EQ(VOP_REMOVE, h.subtype);
    ASSERT_TRUE(ReadOne(b, &h)) << "no notice of the later removal";
    EXPECT_FALSE(h.flags & ZRFSMSG_FLAG_REPLY);
}

// A client's answer held back holds back no other client's answer: the
// notice of its change that goes before the other's answer is written by
// the other's own thread or its outbox's writer.
TEST_F(StandInOrder, AnAnswerHeldBackHoldsUpNoOtherClientsAnswer)
{
    ASSERT_TRUE(Ask(a));    // a is told of others' changes from now on
    // b's answer waits out the bound (the stop at the end cuts it short).
    ASSERT_NO_FATAL_FAILURE(BothRemove(static_cast<int>(kWaitBound.count())));
    // a reads the notices of b's removal, then its answer.
    zrfsmsg_t h{};
    int notices = 0;
    for (;;) {
        ASSERT_TRUE(ReadOne(a, &h)) << "no answer to a";
        if (h.flags & ZRFSMSG_FLAG_REPLY)
            break;
        notices++;
    }
    EXPECT_GT(notices, 0) << "no notice of b's removal before a's answer";
    int queued = -1;
    ASSERT_EQ(0, ioctl(b, FIONREAD, &queued));
    EXPECT_EQ(0, queued) << "a's answer waited for b's";
}

// Two clients each hold a file open for writing and open the other's:
// each open waits for the other client's answer to its revoke. Each
// answers with a close on its own connection, where its own open waits:
// the stand-in reads on while an open waits, so both opens go on as soon
// as both closes are sent, and no revoke waits out the bound.
TEST_F(StandInOrder, TwoOpensWaitingOnEachOthersRevokesBothGoOn)
{
    const uint64_t first = mgr.Namespace().Lookup(SimNamespace::kRoot, "first");
    const uint64_t later = mgr.Namespace().Lookup(SimNamespace::kRoot, "later");
    // What a client reads until a message that matches: false when none
    // came.
    auto read_until = [](int s, auto match) {
        zrfsmsg_t h{};
        while (ReadOne(s, &h))
            if (match(h))
                return true;
        return false;
    };
    auto answer_to = [](uint16_t subtype) {
        return [subtype](const zrfsmsg_t &h) { return (h.flags & ZRFSMSG_FLAG_REPLY) && h.subtype == subtype; };
    };
    auto revoke = [](const zrfsmsg_t &h) {
        return !(h.flags & ZRFSMSG_FLAG_REPLY) && h.type == FSM_MSGTYPE_TOKEN && h.subtype == FSM_TOKEN_OPENCHG;
    };
    ASSERT_TRUE(Send(a, RawOpenForWriteRequest(first)));
    ASSERT_TRUE(read_until(a, answer_to(VOP_OPEN)));
    ASSERT_TRUE(Send(b, RawOpenForWriteRequest(later)));
    ASSERT_TRUE(read_until(b, answer_to(VOP_OPEN)));

    // Both opens wait before either revoke is answered.
    ASSERT_TRUE(Send(a, RawOpenForWriteRequest(later)));
    ASSERT_TRUE(read_until(b, revoke)) << "no revoke of b's open";
    ASSERT_TRUE(Send(b, RawOpenForWriteRequest(first)));
    ASSERT_TRUE(read_until(a, revoke)) << "no revoke of a's open";
    ASSERT_TRUE(Send(a, RawCloseRequest(first)));
    ASSERT_TRUE(Send(b, RawCloseRequest(later)));

    EXPECT_TRUE(read_until(a, answer_to(VOP_OPEN))) << "no answer to a's open";
    EXPECT_TRUE(read_until(b, answer_to(VOP_OPEN))) << "no answer to b's open";
    EXPECT_EQ(2u, mgr.share.Revokes());
    EXPECT_EQ(0u, mgr.share.Unanswered()) << "an open went on only once the bound was out";
}

}  // namespace
