// The site key on proxy data connections: with a key both ends announce it
// in the connect message and answer each other's challenge before the
// server answers the connect; a peer without the key, with another key, or
// replaying an answer to an older challenge is dropped. Without a key the
// connect message is the one clients have always sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <thread>
#include "authlib/qvauth.h"
#include "client/net/zrpxauth.h"
#include "tests/proxy/pxserve_fixture.h"

namespace pt {
namespace {

QvfsSecretKey_t Key(const char *line)
{
    QvfsSecretKey_t k;
    auth_fold_secret(line, strlen(line), &k);
    return k;
}
const QvfsSecretKey_t kSiteKey = Key("qvfs1-site-secret-0123456789");
const QvfsSecretKey_t kOtherKey = Key("some-other-site-secret-98765");

bool SendToken(RawClient &c, const qvfs_auth_token_t &t)
{
    uint8_t b[QVAUTH_TOKEN_SIZE];
    auth_token_encode(&t, b);
    return c.Send(b, sizeof b);
}

bool RecvToken(RawClient &c, qvfs_auth_token_t *t, std::vector<uint8_t> *raw = nullptr)
{
    std::vector<uint8_t> b = c.Recv(QVAUTH_TOKEN_SIZE);
    if (raw != nullptr)
        *raw = b;
    if (b.size() != QVAUTH_TOKEN_SIZE)
        return false;
    auth_token_decode(b.data(), t);
    return true;
}

bool SendHello(RawClient &c, uint32_t caps)
{
    ProxyConnectH_t h{};
    memcpy(h.pc_id, kClientPeerId.s6_addr, 16);
    h.pc_caps = caps;
    uint8_t m[PX_CONNECT_SIZE];
    return PxConnectEncode(&h, 0, m, sizeof m) == 0 && c.Send(m, sizeof m);
}

// The server's connect answer, or caps 0 when none came.
uint32_t ConnectAnswerCaps(RawClient &c)
{
    std::vector<uint8_t> a = c.Recv(PX_CONNECT_SIZE);
    zrfsmsg_t h;
    ProxyConnectH_t back{};
    if (a.size() != PX_CONNECT_SIZE || PxConnectDecode(a.data(), a.size(), &h, &back) != 0 ||
        !(h.flags & ZRFSMSG_FLAG_REPLY))
        return 0;
    return back.pc_caps;
}

// ---------------------------------------------------------------------------
// The server's side.

class KeyedServer : public Serve {
protected:
    void SetUp() override
    {
        PxAuthSetKey(&kSiteKey);
        Serve::SetUp();
    }
    void TearDown() override
    {
        Serve::TearDown();
        PxAuthSetKey(nullptr);
    }

    // The client's half of the exchange with key k, up to the server's
    // answer to the client's challenge; the token the client sent in t2.
    bool Prove(RawClient &c, const QvfsSecretKey_t &k, qvfs_auth_token_t *t2 = nullptr)
    {
        qvfs_auth_token_t t;
        if (!SendHello(c, PX_CAP_DEFAULT | PX_CAP_AUTH) || !RecvToken(c, &t))
            return false;
        auth_answer_token(&k, &t);
        t.signature1 = 0x5a5a000012345678ull ^ static_cast<uint64_t>(c.fd());
        if (t2 != nullptr)
            *t2 = t;
        qvfs_auth_token_t r;
        return SendToken(c, t) && RecvToken(c, &r) && auth_token_valid(&k, &r, t.signature1);
    }
};

TEST_F(KeyedServer, AClientWithTheKeyIsChallengedThenServed)
{
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(SendHello(c, PX_CAP_DEFAULT | PX_CAP_AUTH));
    // The challenge: version 1, the time, the time again in the upper half
    // of the challenge beside 32 random bits, nothing answered yet.
    qvfs_auth_token_t t;
    std::vector<uint8_t> raw;
    ASSERT_TRUE(RecvToken(c, &t, &raw));
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(t.signature1 >> 32, t.timestamp);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 16, raw.end()), std::vector<uint8_t>(24, 0));
    auth_answer_token(&kSiteKey, &t);
    t.signature1 = 0x0102030405060708ull;
    ASSERT_TRUE(SendToken(c, t));
    qvfs_auth_token_t r;
    ASSERT_TRUE(RecvToken(c, &r));
    EXPECT_TRUE(auth_token_valid(&kSiteKey, &r, 0x0102030405060708ull)) << "the server proves it holds the key";
    EXPECT_EQ(ConnectAnswerCaps(c), uint32_t{PX_CAP_DEFAULT | PX_CAP_AUTH});
    PxIoReq_t rep = Exchange(c, Req(true, 0, 4096, 0, 5));
    EXPECT_EQ(rep.iq_ioerror, 0u);
    EXPECT_EQ(c.Recv(4096).size(), 4096u);
}

TEST_F(KeyedServer, TwoChallengesAreNeverTheSame)
{
    RawClient a, b;
    ASSERT_TRUE(a.Open(port));
    ASSERT_TRUE(b.Open(port));
    ASSERT_TRUE(SendHello(a, PX_CAP_DEFAULT | PX_CAP_AUTH));
    ASSERT_TRUE(SendHello(b, PX_CAP_DEFAULT | PX_CAP_AUTH));
    qvfs_auth_token_t ta, tb;
    ASSERT_TRUE(RecvToken(a, &ta));
    ASSERT_TRUE(RecvToken(b, &tb));
    EXPECT_NE(ta.signature1, tb.signature1);
}

// Each way a client fails: dropped before the connect answer, without a
// byte of I/O; the server goes on serving clients that hold the key.
enum class Fault { NoCapability, WrongKey, MissingAnswer, ReplayedAnswer, ChallengeEchoed };
struct AuthFault {
    const char *name;
    Fault fault;
};

class KeyedServerDrops : public KeyedServer, public ::testing::WithParamInterface<AuthFault> {};

TEST_P(KeyedServerDrops, TheClient)
{
    const Fault f = GetParam().fault;
    // An earlier client's exchange, whose answer a replay reuses.
    qvfs_auth_token_t old{};
    {
        RawClient first;
        ASSERT_TRUE(first.Open(port));
        ASSERT_TRUE(Prove(first, kSiteKey, &old));
        EXPECT_NE(ConnectAnswerCaps(first), 0u);
    }
    RawClient c;
    ASSERT_TRUE(c.Open(port));
    ASSERT_TRUE(SendHello(c, f == Fault::NoCapability ? PX_CAP_DEFAULT : PX_CAP_DEFAULT | PX_CAP_AUTH));
    if (f != Fault::NoCapability) {
        qvfs_auth_token_t t;
        ASSERT_TRUE(RecvToken(c, &t));
        switch (f) {
        case Fault::WrongKey:
            auth_answer_token(&kOtherKey, &t);
            ASSERT_TRUE(SendToken(c, t));
            break;
        case Fault::MissingAnswer:
            shutdown(c.fd(), SHUT_WR);
            break;
        case Fault::ReplayedAnswer:
            ASSERT_TRUE(SendToken(c, old));
            break;
        case Fault::ChallengeEchoed:
            ASSERT_TRUE(SendToken(c, t));
            break;
        default:
            break;
        }
    }
    // Nothing more comes: no answer to a challenge, no connect answer.
    EXPECT_TRUE(c.Closed());
    RawClient good;
    ASSERT_TRUE(good.Open(port));
    ASSERT_TRUE(Prove(good, kSiteKey));
    EXPECT_EQ(ConnectAnswerCaps(good), uint32_t{PX_CAP_DEFAULT | PX_CAP_AUTH});
}

INSTANTIATE_TEST_SUITE_P(Clients, KeyedServerDrops,
                         ::testing::Values(AuthFault{"WithoutTheCapability", Fault::NoCapability},
                                           AuthFault{"WithAnotherKey", Fault::WrongKey},
                                           AuthFault{"WithoutAnswer", Fault::MissingAnswer},
                                           AuthFault{"ReplayingAnOldAnswer", Fault::ReplayedAnswer},
                                           AuthFault{"EchoingTheChallenge", Fault::ChallengeEchoed}),
                         [](const ::testing::TestParamInfo<AuthFault> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The client's side, against a server played by the test.

enum class SrvMode { Keyed, OtherKey, NoKey, Silent };

class ScriptedServer {
public:
    explicit ScriptedServer(SrvMode mode) : mode_(mode)
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd_, 1) != 0 ||
            getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        th_ = std::thread([this] { Run(); });
    }
    ~ScriptedServer()
    {
        if (lfd_ >= 0)
            shutdown(lfd_, SHUT_RDWR);
        if (th_.joinable())
            th_.join();
        if (lfd_ >= 0)
            close(lfd_);
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t Port() const { return port_; }
    // Set once the script has run to its end.
    std::atomic<bool> done{false};
    std::atomic<bool> client_answered{false};    // the client's answer was right
    std::atomic<bool> client_closed{false};      // the client dropped the connection
    std::vector<uint8_t> hello;                  // read after done
    std::atomic<bool> heard{false};              // the connect message came (silent server)

    // True once the client's end of the connection is shut (the silent
    // server's connection; looked at without waiting).
    bool PeerShut() const
    {
        uint8_t b;
        int fd = fd_.load();
        return fd >= 0 && recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

private:
    void Run()
    {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0) {
            done = true;
            return;
        }
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        RawClient c;       // the same byte helpers over the accepted socket
        c.Adopt(fd);
        hello = c.Recv(PX_CONNECT_SIZE);
        if (mode_ == SrvMode::Silent) {
            // Takes the connection and says nothing until the client goes;
            // a second descriptor of it stays open for the test to look at.
            fd_ = dup(fd);
            heard = true;
            client_closed = c.Closed();
            done = true;
            return;
        }
        if (mode_ != SrvMode::NoKey) {
            const QvfsSecretKey_t &k = mode_ == SrvMode::Keyed ? kSiteKey : kOtherKey;
            qvfs_auth_token_t t{};
            t.version = QVAUTH_TOKEN_VERSION;
            t.signature1 = 0x1122334455667788ull;
            qvfs_auth_token_t r;
            if (SendToken(c, t) && RecvToken(c, &r)) {
                client_answered = auth_token_valid(&kSiteKey, &r, t.signature1);
                auth_answer_token(&k, &r);
                (void)SendToken(c, r);
            }
        }
        ProxyConnectH_t a{};
        a.pc_caps = PX_CAP_DEFAULT | (mode_ == SrvMode::NoKey ? 0 : PX_CAP_AUTH);
        uint8_t m[PX_CONNECT_SIZE];
        if (PxConnectEncode(&a, 1, m, sizeof m) == 0)
            (void)c.Send(m, sizeof m);
        client_closed = c.Closed();
        done = true;
    }
    SrvMode mode_;
    std::atomic<int> fd_{-1};
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::thread th_;
};

class KeyedClient : public Px {
protected:
    bool keyed = true;
    void SetUp() override
    {
        Px::SetUp();
        if (keyed)
            PxAuthSetKey(&kSiteKey);
    }
    void TearDown() override
    {
        PxAuthSetKey(nullptr);
        Px::TearDown();
    }

    void Dial(uint16_t port)
    {
        ProxyNicArgs_t nic = Nic();
        PxIpAddr_t a{};
        a.pa_addr = kt::mapped(127, 0, 0, 1);
        a.pa_port = port;
        PxCon_t *pc = nullptr;
        // Daemons are made on a real clock: their start is a timed wait.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        EXPECT_EQ(PxClntConnect(pxi, &a, &nic, 0, nullptr, &pc), ZR_OK);
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    }

    // What a client sends first, with the given capabilities.
    static std::vector<uint8_t> Hello(uint32_t caps)
    {
        ProxyConnectH_t h{};
        in46addr_t id;
        GetClientId(&id);
        memcpy(h.pc_id, id.s6_addr, 16);
        h.pc_caps = caps;
        std::vector<uint8_t> m(PX_CONNECT_SIZE);
        EXPECT_EQ(PxConnectEncode(&h, 0, m.data(), m.size()), 0);
        return m;
    }

    void Finish(ScriptedServer &s)
    {
        ShutdownAllPxcon(pxi, PXCON_SHUTDOWN, 0);
        EXPECT_TRUE(wait_until([&] { return s.done.load(); }, kWaitBound, "the server's end"));
    }
};

TEST_F(KeyedClient, AnswersTheChallengeAndTakesAServerWithTheKey)
{
    ScriptedServer s(SrvMode::Keyed);
    ASSERT_NE(s.Port(), 0);
    Dial(s.Port());
    ASSERT_TRUE(wait_until([&] { return Activated() == 1; }, kWaitBound, "the connection's activation"));
    EXPECT_TRUE(s.client_answered.load());
    Finish(s);
    // The connect message of old but for the announced key.
    std::vector<uint8_t> want = Hello(PX_CAP_DEFAULT | PX_CAP_AUTH);
    EXPECT_EQ(s.hello, want);
    EXPECT_EQ(std::vector<uint8_t>(want.begin() + 40, want.begin() + 44), (std::vector<uint8_t>{0, 0, 1, 1}));
}

// A server without the key, or with another, never gets the connection.
class KeyedClientDrops : public KeyedClient, public ::testing::WithParamInterface<SrvMode> {};

TEST_P(KeyedClientDrops, TheServer)
{
    ScriptedServer s(GetParam());
    ASSERT_NE(s.Port(), 0);
    Dial(s.Port());
    ASSERT_TRUE(wait_until([&] { return s.done.load(); }, kWaitBound, "the server's end"));
    EXPECT_TRUE(s.client_closed.load());
    EXPECT_TRUE(wait_until([&] { return Connections() == 0; }, kWaitBound, "the connection's end"));
    EXPECT_EQ(Activated(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, KeyedClientDrops, ::testing::Values(SrvMode::OtherKey, SrvMode::NoKey),
                         [](const ::testing::TestParamInfo<SrvMode> &i) {
                             return std::string(i.param == SrvMode::OtherKey ? "WithAnotherKey" : "WithoutKey");
                         });

// A server that takes the connection and never sends its challenge: the
// connection stays pending, its receive waiting for the challenge, until a
// full scan of the reconnect thread finds it 45 s old and stops it; the
// write waiting for a connection meanwhile neither fails nor hangs (the
// unmount ends it), and nothing of the connection is left. The clock moves
// a second at a time, each step a round of the reconnect thread.
TEST_F(KeyedClient, AServerThatNeverChallengesIsDroppedAfterTheConnectBound)
{
    const uint64_t len = 16 * 1024;
    extent(0, len, 8 * dt::kBlock);
    mi.mi_io_retry_time = 1;   // no second attempt
    ScriptedServer s(SrvMode::Silent);
    ASSERT_NE(s.Port(), 0);
    Dial(s.Port());
    ASSERT_TRUE(wait_until([&] { return s.heard.load(); }, kWaitBound, "the connect message"));
    EXPECT_EQ(s.hello, Hello(PX_CAP_DEFAULT | PX_CAP_AUTH));
    EXPECT_EQ(Connections(), 1u);
    dt::Mem out(len);
    std::atomic<int> rc{-1};
    std::thread io([&] { rc = AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | zrKERNELSPACE); });
    // The clock moves only once the write sleeps waiting for a connection:
    // a write stamped after the last step would find no time passed at the
    // unmount and wait for a retry on a clock that no longer moves. A count
    // of holds does not tell: the connection's own threads take theirs
    // after the server heard the connect message.
    ASSERT_TRUE(wait_until([&] { return IoWaitsForConnection(); }, kWaitBound, "the write waiting for a connection"));
    StartRecon(LINUXIF_CLOCK_MANUAL);
    int steps = StepRecon([&] { return s.PeerShut(); }, 120);
    // Stopped by the first full scan (every 30 s) at least 45 s after the
    // connection was made.
    EXPECT_GE(steps, 45);
    EXPECT_LE(steps, 76);
    ASSERT_TRUE(wait_until([&] { return s.done.load(); }, kWaitBound, "the server's end"));
    EXPECT_TRUE(s.client_closed.load());
    EXPECT_TRUE(wait_until([&] { return Connections() == 0; }, kWaitBound, "the connection's end"));
    EXPECT_EQ(Activated(), 0u);
    EXPECT_EQ(rc.load(), -1);
    PxMntShutdown1(&mi);
    io.join();
    EXPECT_EQ(rc.load(), ZR_EHOSTUNREACH);
}

// Without a key nothing changes on the wire.
class UnkeyedClient : public KeyedClient {
protected:
    void SetUp() override
    {
        keyed = false;
        KeyedClient::SetUp();
    }
};

TEST_F(UnkeyedClient, SendsTheConnectMessageOfOld)
{
    ScriptedServer s(SrvMode::NoKey);
    ASSERT_NE(s.Port(), 0);
    Dial(s.Port());
    ASSERT_TRUE(wait_until([&] { return Activated() == 1; }, kWaitBound, "the connection's activation"));
    Finish(s);
    std::vector<uint8_t> want = Hello(PX_CAP_DEFAULT);
    EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.begin() + 24),
              (std::vector<uint8_t>{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 0x40, 7, 0x15, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0}));
    EXPECT_EQ(s.hello, want);
}

} // namespace
} // namespace pt
