// The exchange engine against a scripted peer on a socket pair: the reply
// is queued before the call, so nothing depends on timing.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <atomic>
#include <thread>
#include "fsmtest.h"
#include "include/zrerror.h"

using namespace fsmtest;
using Bytes = std::vector<uint8_t>;

namespace {
// The declared length and the body size are separate, so a case can promise more than it sends:
// Reply(100, 0, 0, 20) says 100 but queues only 44 bytes. The body keeps the fill byte because
// only the 24-byte header is encoded over it.
Bytes Reply(uint32_t length, uint8_t status, uint16_t exterr, size_t body = 0, uint8_t fill = 0xAB)
{
    Bytes b(24 + body, fill);
    zrfsmsg_t h = {};
    h.length = length;
    h.status = status;
    h.extended_error = exterr;
    h.flags = 1;
    (void)zrfsmsg_encode(&h, b.data(), b.size());
    return b;
}

// Bytes after the 24-byte header stay 0x5A, which lets a test recognise the payload on the peer's
// side. The size must leave room for the header, so callers pass 24 or more.
Bytes Request(size_t size)
{
    Bytes b(size, 0x5A);
    zrfsmsg_t h = {};
    h.msgclass = 2;
    h.type = 9;
    h.subtype = 0x0102;
    h.status = 99;              // the engine clears it
    h.extended_error = 77;      // and this
    h.msg_cookie = 0xC00C1E;
    (void)zrfsmsg_encode(&h, b.data(), b.size());
    return b;
}

// One read is expected to return all n bytes. That holds because the exchange has already
// returned, so the whole request is waiting in the socket.
Bytes Drain(int fd, size_t n)
{
    Bytes b(n);
    EXPECT_EQ(read(fd, b.data(), n), static_cast<ssize_t>(n));
    return b;
}
}  // namespace

TEST(Exchange, SendsTheRequestWithMagicLengthAndClearedStatus)
{
    SockPair sp;
    Put(sp.b, Reply(24, 0, 0));
    Bytes buf = Request(40);
    // The message is 40 bytes but the capacity becomes 64, so the test can tell the two sizes
    // apart: only 40 may go out.
    buf.resize(64);
    // Starts non-zero so that the later check for 0 proves the call wrote it.
    uint32_t err = 99;
    ASSERT_EQ(SendRcvMsg(sp.a, buf.data(), 40, buf.size(), &err), 0);
    EXPECT_EQ(err, 0u);
    Bytes sent = Drain(sp.b, 40);
    zrfsmsg_t h;
    ASSERT_EQ(zrfsmsg_decode(sent.data(), sent.size(), &h), ZRFSMSG_OK);
    EXPECT_EQ(h.length, 40u);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.extended_error, 0);
    EXPECT_EQ(h.msgclass, 2);
    EXPECT_EQ(h.type, 9);
    EXPECT_EQ(h.subtype, 0x0102);
    EXPECT_EQ(h.msg_cookie, 0xC00C1Eu);
    EXPECT_EQ(sent[39], 0x5A);
}

// Each case: what the peer sends, the buffer size, the expected result and
// error, and how many of the queued bytes must remain unread afterwards.
struct ReplyCase {
    const char *what;
    Bytes peer;
    size_t isize;
    int rc;
    uint32_t err;
    size_t left_unread;
};

TEST(Exchange, RepliesTable)
{
    // These two bytes stand behind a reply and must survive the exchange. If the engine read past
    // the message boundary, fewer than two would be left.
    Bytes next = {0xC0, 0xC1};     // start of a following message
    auto with_next = [&](Bytes b) {
        b.insert(b.end(), next.begin(), next.end());
        return b;
    };
    // In the oversized case the capacity is 32, so 8 of the 5000 body bytes fit and the other 4992
    // have to be read and thrown away. In the length 10 case the full 24-byte header is still
    // consumed.
    const ReplyCase cases[] = {
        {"header-only reply reads nothing more", with_next(Reply(24, 0, 0)), 64, 0, 0, 2},
        {"length below 24 counts as header only", with_next(Reply(10, 0, 0)), 64, 0, 0, 2},
        {"reply with body", with_next(Reply(40, 0, 0, 16)), 64, 0, 0, 2},
        {"oversized reply is drained to the boundary", with_next(Reply(24 + 5000, 0, 0, 5000)), 32, 0, 0, 2},
        {"refused code", Reply(24, 255, 1), 64, -1, 1, 0},
        {"failure with extended error", Reply(24, 255, 27), 64, -1, 27, 0},
        {"failure without extended error is generic", Reply(24, 7, 0), 64, -1, ZR_EGENERIC, 0},
        {"bad magic", Bytes(24, 0x11), 64, -1, 22, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SockPair sp;
        Put(sp.b, c.peer);
        Bytes buf = Request(24);
        buf.resize(c.isize);
        uint32_t err = 0;
        EXPECT_EQ(SendRcvMsg(sp.a, buf.data(), 24, buf.size(), &err), c.rc);
        EXPECT_EQ(err, c.err);
        int avail = -1;
        // Switched on only after the exchange. The peer is still open, so a blocking read on an
        // empty socket would hang the cases that expect nothing left.
        fcntl(sp.a, F_SETFL, O_NONBLOCK);
        uint8_t rest[16];
        ssize_t n = read(sp.a, rest, sizeof rest);
        avail = n < 0 ? 0 : static_cast<int>(n);
        EXPECT_EQ(static_cast<size_t>(avail), c.left_unread);
    }
}

TEST(Exchange, OversizedReplyFillsTheBufferWithItsStart)
{
    SockPair sp;
    Bytes r = Reply(24 + 100, 0, 0, 100);
    // Each body byte depends on its position, so a buffer filled from the wrong part of the reply,
    // such as its end, would not compare equal.
    for (size_t i = 24; i < r.size(); i++)
        r[i] = static_cast<uint8_t>(i);
    Put(sp.b, r);
    Bytes buf = Request(24);
    buf.resize(48);
    buf.push_back(0x77);        // guard byte outside the capacity
    uint32_t err = 0;
    // The capacity is given as 48, not buf.size(), which is 49 with the guard byte. The buffer
    // then holds the 24 header bytes as received and the first 24 of the body.
    ASSERT_EQ(SendRcvMsg(sp.a, buf.data(), 24, 48, &err), 0);
    EXPECT_EQ(0, memcmp(buf.data(), r.data(), 48));
    EXPECT_EQ(buf[48], 0x77);
}

TEST(Exchange, PeerClosingInsideHeaderOrBodyIsReset)
{
    Bytes half = Reply(24, 0, 0);
    half.resize(10);
    Bytes cut_body = Reply(100, 0, 0, 20);
    for (const Bytes &peer : {half, cut_body, Bytes{}}) {
        SockPair sp;
        if (!peer.empty())
            Put(sp.b, peer);
        // Only the peer's sending side is closed. The request can still be written, so the failure
        // comes from the reply's early end and not from the send, which would give EPIPE.
        shutdown(sp.b, SHUT_WR);
        Bytes buf = Request(24);
        buf.resize(128);
        uint32_t err = 0;
        EXPECT_EQ(SendRcvMsg(sp.a, buf.data(), 24, buf.size(), &err), -1);
        EXPECT_EQ(err, static_cast<uint32_t>(ECONNRESET));
    }
}

TEST(Exchange, HugeDeclaredLengthDrainsWithoutTrustingIt)
{
    SockPair sp;
    // The header declares 16777215 bytes, but 1024 are sent in all. Draining has to stop at the
    // end of the stream and report a reset, although the 64-byte buffer was filled long before.
    Put(sp.b, Reply(0xFFFFFF, 0, 0, 1000));
    shutdown(sp.b, SHUT_WR);
    Bytes buf = Request(24);
    buf.resize(64);
    uint32_t err = 0;
    EXPECT_EQ(SendRcvMsg(sp.a, buf.data(), 24, buf.size(), &err), -1);
    EXPECT_EQ(err, static_cast<uint32_t>(ECONNRESET));
}

TEST(Exchange, NoReplyTimesOutAfterTheLimit)
{
    // Unset, zero, negative and non-numeric values all give the default of 30000 ms. A number with
    // trailing text counts by its leading digits, so "2x" gives 2000.
    struct {
        const char *value;
        int limit_ms;
    } cases[] = {{nullptr, 30000}, {"5", 5000}, {"0", 30000}, {"-3", 30000}, {"abc", 30000}, {"2x", 2000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv env("TIMEDWAIT_VALUE", c.value);
        FakeTime ft(0);
        SockPair sp;
        Bytes buf = Request(24);
        uint32_t err = 0;
        EXPECT_EQ(SendRcvMsg(sp.a, buf.data(), 24, buf.size(), &err), -1);
        EXPECT_EQ(err, static_cast<uint32_t>(ETIMEDOUT));
        ASSERT_FALSE(FakeTime::poll_limits.empty());
        EXPECT_EQ(FakeTime::poll_limits[0], c.limit_ms);
    }
}

TEST(Exchange, HalfHeaderThenSilenceEndsAtTheDeadline)
{
    FakeTime ft(0);
    SockPair sp;
    Bytes half = Reply(24, 0, 0);
    half.resize(12);
    Put(sp.b, half);            // the peer keeps the connection open
    Bytes buf = Request(24);
    uint32_t err = 0;
    EXPECT_EQ(SendRcvMsg(sp.a, buf.data(), 24, buf.size(), &err), -1);
    EXPECT_EQ(err, static_cast<uint32_t>(ETIMEDOUT));
}

TEST(Exchange, WithoutTimeoutTheWaitHasNoLimit)
{
    FakeTime ft(0);
    SockPair sp;
    Put(sp.b, Reply(24, 0, 0));
    Bytes buf = Request(24);
    uint32_t err = 0;
    EXPECT_EQ(_sendrcvmsg(sp.a, buf.data(), 24, buf.size(), &err, 0), 0);
    ASSERT_FALSE(FakeTime::poll_limits.empty());
    // A limit of -1 makes poll wait indefinitely. The call still returns here because the reply
    // was queued first.
    EXPECT_EQ(FakeTime::poll_limits[0], -1);
}

TEST(Exchange, RejectsBadSizes)
{
    SockPair sp;
    Bytes buf(64, 0);
    uint32_t err = 0;
    EXPECT_EQ(SendRcvMsg(sp.a, buf.data(), 23, 64, &err), -1);
    EXPECT_EQ(err, static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(SendRcvMsg(sp.a, buf.data(), 24, 23, &err), -1);
    // 1 << 24 is one more than the largest 24-bit length. The buffer has only 64 bytes, so the
    // size must be refused before anything is sent from it.
    EXPECT_EQ(SendRcvMsg(sp.a, buf.data(), size_t{1} << 24, 64, &err), -1);
}

TEST(Exchange, SendFailureReportsItsErrno)
{
    SockPair sp;
    sp.ClosePeer();
    Bytes buf = Request(24);
    uint32_t err = 0;
    EXPECT_EQ(SendRcvMsg(sp.a, buf.data(), 24, buf.size(), &err), -1);
    EXPECT_EQ(err, static_cast<uint32_t>(EPIPE));
}

TEST(Rerecv, ReadsExactlyOrUntilClose)
{
    SockPair sp;
    uint8_t b[8];
    // Nothing is queued yet and the socket blocks, so a count of zero or less must return before
    // any read.
    EXPECT_EQ(rerecv(sp.a, b, 0, 1), 0);
    EXPECT_EQ(rerecv(sp.a, b, -5, 1), 0);
    Put(sp.b, {1, 2, 3});
    shutdown(sp.b, SHUT_WR);
    // A close before the full count gives the short count, 3 of 8, rather than -1, so callers must
    // compare the result with what they asked for.
    EXPECT_EQ(rerecv(sp.a, b, 8, 1), 3);
}

TEST(Rerecv, NonBlockingSocketWaitsForData)
{
    SockPair sp;
    fcntl(sp.a, F_SETFL, O_NONBLOCK);
    // The bytes come one at a time with pauses, so rerecv has to collect several partial reads and
    // wait whenever the socket is empty.
    std::thread writer([&] {
        uint8_t one = 1;
        for (int i = 0; i < 4; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(write(sp.b, &one, 1), 1);
        }
    });
    uint8_t b[4];
    EXPECT_EQ(rerecv(sp.a, b, 4, 1), 4);
    writer.join();
}

namespace {
// The handler does nothing but has to exist: an ignored signal would not interrupt the read, and
// the default action would end the process.
void on_signal(int) {}

// A reader blocked in rerecv on a blocking socket, hit by signals that do not
// restart system calls, until it returns.
struct InterruptedRead {
    SockPair sp;
    std::atomic<bool> done{false};
    ssize_t rc = 0;
    int err = 0;
    struct sigaction old = {};

    // The whole run happens in the constructor, which joins the reader before it returns. After
    // that rc and err can be read without a lock.
    explicit InterruptedRead(int allow_eintr, bool then_write)
    {
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sa.sa_flags = 0;    // no SA_RESTART: the read sees EINTR
        sigaction(SIGUSR1, &sa, &old);
        std::thread reader([&] {
            uint8_t b[4];
            rc = rerecv(sp.a, b, sizeof b, allow_eintr);
            // errno belongs to each thread, so it has to be copied here in the reader and not
            // after the join.
            err = errno;
            done = true;
        });
        // A signal that lands before the read begins interrupts nothing;
        // keep signalling until the reader returns (or, when interruptions
        // are retried, for a while, then let the data in).
        for (int i = 0; i < 2000 && !done; i++) {
            pthread_kill(reader.native_handle(), SIGUSR1);
            usleep(1000);
            // After about 50 ms of signals the four bytes the reader wants are sent, so a retrying
            // reader finishes with 4.
            if (then_write && i == 50)
                Put(sp.b, {1, 2, 3, 4});
        }
        if (!done)
            shutdown(sp.b, SHUT_WR);    // a reader that never gave up ends here
        reader.join();
        sigaction(SIGUSR1, &old, nullptr);
    }
};
}  // namespace

TEST(Rerecv, InterruptionFailsUnlessAllowed)
{
    InterruptedRead strict(0, false);
    EXPECT_EQ(strict.rc, -1);
    EXPECT_EQ(strict.err, EINTR);
    InterruptedRead lenient(1, true);
    EXPECT_EQ(lenient.rc, 4);
}
