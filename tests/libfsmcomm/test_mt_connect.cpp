// Finding and connecting to managers against the stand-in alternate port
// map, port mapper and manager on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libfsmcomm/fsmportmap.h"
#include "pmtest.h"
#include "sim/sim.h"

using namespace fsmtest;

namespace {
const uint32_t AT_CODE = MSGCLASS_ADMIN << 8 | AT_CONNECT_TYPE;
const uint32_t CLIENT_CODE = MSGCLASS_FSM << 8 | FSM_CONNECT_TYPE;

class ConnectTest : public ::testing::Test {
protected:
    SimAltPmap alt;
    SimPortMapper pm;
    SimManager fsm;
    char why[256] = "";

    void SetUp() override
    {
        CaptureAuthLog();
        RemoveSecret();
        AuthenticateConnection.store(0);
        alt_forget_port();
        // The servers start from the far end of the chain, because each one has to be told the
        // port of the next, which is read only after that one has started.
        ASSERT_EQ(fsm.Start(), 0);
        ASSERT_EQ(pm.Start(), 0);
        ASSERT_EQ(alt.Start(), 0);
        alt.pm_port = pm.Port();
        pm.AddManager("fs1", fsm.Port());
    }
    void TearDown() override
    {
        alt.Stop();
        pm.Stop();
        fsm.Stop();
        RemoveSecret();
        AuthenticateConnection.store(0);
    }
    int Get(const char *fsname, int activate = 0, int isAT = 1, uint32_t *caps = nullptr,
            const char *host = "127.0.0.1")
    {
        return FsmGetSocketMsecs(host, fsname, activate, why, sizeof why, isAT, caps, 5000, alt.Port());
    }
    std::vector<uint32_t> PmCodes() { return MessageCodes(pm); }
};
}  // namespace

TEST_F(ConnectTest, AdminTapThroughTheAlternatePortMap)
{
    uint32_t caps = 0;
    int s = Get("fs1", 0, 1, &caps);
    ASSERT_GE(s, 0) << why;
    EXPECT_EQ(caps, SimManager::FSM_CAPS_DEFAULT);
    // The socket stays usable for further exchanges.
    uint32_t err = 0;
    EXPECT_EQ(send_at_connect(s, &err, &caps), 0);
    close(s);

    auto q = alt.Messages();
    ASSERT_EQ(q.size(), 1u);
    const uint8_t want[16] = {'a', 'p', 0, 2, 'Z', 'R', 'F', 'S', 0, 0, 0, 47, 0, 0, 0, 6};
    EXPECT_EQ(0, memcmp(q[0].bytes.data(), want, 16));
    auto p = pm.Messages();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].code, PORTMAP_LOOKUP);
    EXPECT_EQ(p[0].name, "fs1");
    EXPECT_FALSE(p[0].raw);
    auto f = fsm.Messages();
    // One message comes from the connect itself and one from the extra exchange above, both on the
    // same socket.
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].code, AT_CODE);
    EXPECT_EQ(f[0].bytes.size(), size_t{AT_CONNECT_SIZE});
}

TEST_F(ConnectTest, ClientConnectWithLookupAndActivate)
{
    // With isAT 0 the manager is sent the client connect instead of the admin tap, and activate 1
    // changes the code sent to the port mapper. No capabilities are asked for, so the pointer may
    // be null.
    int s = Get("fs1", 1, 0, nullptr, nullptr);     // no host: this host's loopback address
    ASSERT_GE(s, 0) << why;
    close(s);
    EXPECT_EQ(PmCodes(), std::vector<uint32_t>{PORTMAP_LOOKUP_ACTIVATE});
    auto f = fsm.Messages();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, CLIENT_CODE);
    ASSERT_EQ(f[0].bytes.size(), size_t{FSM_CONNECT_V2_SIZE});
    EXPECT_EQ(f[0].bytes[31], 47);
}

TEST_F(ConnectTest, RefusedCodeFallsBackToTheOlderOne)
{
    struct {
        int activate;
        uint32_t newer, older;
    } cases[] = {{0, PORTMAP_LOOKUP, PORTMAP_LOOKUP_OLD}, {1, PORTMAP_LOOKUP_ACTIVATE, PORTMAP_LOOKUP_ACTIVATE_OLD}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.activate);
        pm.AddRule(c.newer, SIM_REFUSE, 1);
        // The recorded messages pile up over both rounds, so each round counts from here. The
        // second starts with two messages already there and looks at entries 2 and 3.
        size_t before = pm.Messages().size();
        int s = Get("fs1", c.activate);
        ASSERT_GE(s, 0) << why;
        close(s);
        auto codes = PmCodes();
        ASSERT_EQ(codes.size(), before + 2);
        EXPECT_EQ(codes[before], c.newer);
        EXPECT_EQ(codes[before + 1], c.older);
    }
}

TEST_F(ConnectTest, OlderReplyTakesTheAddressFromItsIPv4Field)
{
    // The stand-in fills the newer address field with an address where
    // nothing listens, so only the older field leads to the manager.
    pm.AddRule(PORTMAP_LOOKUP, SIM_REFUSE, 1);
    int s = Get("fs1");
    ASSERT_GE(s, 0) << why;
    close(s);
    auto p = pm.Messages();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].code, PORTMAP_LOOKUP_OLD);
}

TEST_F(ConnectTest, RefusedTwiceIsUnsupported)
{
    pm.AddRule(PORTMAP_LOOKUP, SIM_REFUSE);
    pm.AddRule(PORTMAP_LOOKUP_OLD, SIM_REFUSE);
    EXPECT_EQ(Get("fs1"), -1);
    EXPECT_STREQ(why, "unsupported request");
    // Each code is tried once and there is no further round. The manager hears nothing, because no
    // address was ever obtained.
    EXPECT_EQ(PmCodes(), (std::vector<uint32_t>{PORTMAP_LOOKUP, PORTMAP_LOOKUP_OLD}));
    EXPECT_TRUE(fsm.Messages().empty());
}

TEST_F(ConnectTest, StandbyWaitWithActivate)
{
    FakeTime ft;
    // The port mapper reports standby three times and then answers normally. That makes four
    // requests with a one-second sleep between them, three sleeps in all.
    pm.AddManager("fs2", fsm.Port(), 3);
    int s = Get("fs2", 1);
    ASSERT_GE(s, 0) << why;
    close(s);
    EXPECT_EQ(PmCodes().size(), 4u);
    EXPECT_EQ(FakeTime::sleeps, (std::vector<unsigned>{1000, 1000, 1000}));
}

TEST_F(ConnectTest, StandbyForeverGivesUpAfterThirtyRequests)
{
    FakeTime ft;
    pm.AddManager("fs3", fsm.Port(), -1);
    EXPECT_EQ(Get("fs3", 1), -1);
    EXPECT_STREQ(why, "File System Manager \"fs3\" on 127.0.0.1 is in standby mode.\n");
    EXPECT_EQ(PmCodes().size(), 30u);
    // There is one sleep fewer than requests, because the code gives up right after the thirtieth
    // answer instead of waiting once more.
    EXPECT_EQ(FakeTime::sleeps.size(), 29u);
}

TEST_F(ConnectTest, StandbyWithoutActivateFailsAtOnce)
{
    FakeTime ft;
    pm.AddManager("fs3", fsm.Port(), -1);
    // Without activation a standby answer is final: the reason text is the same as after the long
    // wait, but there is one request and no sleep.
    EXPECT_EQ(Get("fs3", 0), -1);
    EXPECT_STREQ(why, "File System Manager \"fs3\" on 127.0.0.1 is in standby mode.\n");
    EXPECT_EQ(PmCodes().size(), 1u);
    EXPECT_TRUE(FakeTime::sleeps.empty());
}

TEST_F(ConnectTest, FailuresAndTheirReasons)
{
    EXPECT_EQ(Get("nofs"), -1);
    EXPECT_STREQ(why, "Could not find File System Manager for \"nofs\" on 127.0.0.1.\n");

    // A null name has to be turned down with -1. The reason text is not checked for it.
    EXPECT_EQ(Get(nullptr), -1);

    // The rules in this test carry a count of 1, so each spoils a single exchange and the next
    // step starts from normal behaviour. A new step should do the same, or it changes the ones
    // after it.
    pm.AddRule(PORTMAP_LOOKUP, SIM_SHORT, 1);
    EXPECT_EQ(Get("fs1"), -1);
    EXPECT_STREQ(why, "fsmportmapper request failed: [errno 104]: Connection reset by peer");

    fsm.AddRule(AT_CODE, SIM_CLOSE, 1);
    EXPECT_EQ(Get("fs1"), -1);
    // A manager that drops the connection gets the extra hint about an abnormal end. The bad magic
    // case further down, where a reply did arrive, must not have it.
    EXPECT_STREQ(why, "Admin Tap Connection to FSM failed: [errno 104]: Connection reset by peer\n"
                      "FSM may have ended abnormally. Check the zrlog for details.\n");

    fsm.AddRule(CLIENT_CODE, SIM_REFUSE, 1);
    EXPECT_EQ(Get("fs1", 0, 0), -1);
    EXPECT_STREQ(why, "Connection to FSM failed: [errno 1]: Operation not permitted");

    fsm.AddRule(AT_CODE, SIM_BADMAGIC, 1);
    EXPECT_EQ(Get("fs1"), -1);
    EXPECT_STREQ(why, "Admin Tap Connection to FSM failed: [errno 22]: Invalid argument");

    pm.AddManager("gone", 1);   // nothing listens on port 1
    EXPECT_EQ(Get("gone"), -1);
    EXPECT_STREQ(why, "Connect to FSM failed: [errno 111]: Connection refused");
}

TEST_F(ConnectTest, DroppedOrHalfRepliesEndAtTheDeadline)
{
    FakeTime ft;
    pm.AddRule(PORTMAP_LOOKUP, SIM_DROP, 1);
    EXPECT_EQ(Get("fs1"), -1);
    EXPECT_STREQ(why, "fsmportmapper request failed: [errno 110]: Connection timed out");

    // The port mapper's rule was used up by the first call, so this one gets through the lookup
    // and the deadline is met in the manager exchange instead.
    fsm.AddRule(AT_CODE, SIM_HALFHEADER, 1);
    EXPECT_EQ(Get("fs1"), -1);
    EXPECT_STREQ(why, "Admin Tap Connection to FSM failed: [errno 110]: Connection timed out");
}

TEST_F(ConnectTest, DelayedAndOversizedRepliesStillWork)
{
    fsm.AddRule(AT_CODE, SIM_DELAY, 1, 20);
    fsm.AddRule(AT_CODE, SIM_OVERSIZE, 1);
    uint32_t caps = 0;
    int s = Get("fs1", 0, 1, &caps);
    ASSERT_GE(s, 0) << why;
    // The oversized reply is drained: the next exchange on the same socket
    // reads its own reply.
    uint32_t err = 0;
    caps = 0;
    // The capabilities change before each exchange, first to 7 and then to 9. A leftover from an
    // earlier reply would show up as the wrong value or as a broken header.
    fsm.capabilities = 0x7;
    EXPECT_EQ(send_at_connect(s, &err, &caps), 0);
    EXPECT_EQ(caps, 0x7u);
    fsm.capabilities = 0x9;
    EXPECT_EQ(send_at_connect(s, &err, &caps), 0);
    EXPECT_EQ(caps, 0x9u);
    close(s);
}

TEST_F(ConnectTest, RepliesTooShortForTheirFieldsAreRefused)
{
    // The request still sits in the buffer behind a bare header; its bytes
    // must not be taken for the reply's status, address or capabilities.
    pm.AddRule(PORTMAP_LOOKUP, SIM_HEADER_ONLY, 1);
    EXPECT_EQ(Get("fs1"), -1);
    EXPECT_STREQ(why, "fsmportmapper request failed: [errno 22]: Invalid argument");
    fsm.AddRule(AT_CODE, SIM_HEADER_ONLY, 1);
    EXPECT_EQ(Get("fs1"), -1);
    EXPECT_STREQ(why, "Admin Tap Connection to FSM failed: [errno 22]: Invalid argument");
}

TEST_F(ConnectTest, FailedReplyWithoutErrorIsNotSuccess)
{
    // 28 is the system's own "generic" number here, not the errno ENOSPC.
    fsm.AddRule(CLIENT_CODE, SIM_FAIL_NOERR, 1);
    EXPECT_EQ(Get("fs1", 0, 0), -1);
    EXPECT_STREQ(why, "Connection to FSM failed: [errno 28]: Generic os error");
}

TEST_F(ConnectTest, AlternatePortMapAnswersThatStopTheConnection)
{
    // The last column is how many requests the alternate port map may see. A bad or absent
    // greeting must stop the client before it sends, giving 0, while a bad answer is noticed only
    // after one request.
    struct {
        const char *what;
        uint32_t kind, param0, reply_kind, pm_port;
        bool greet;
        size_t requests;
    } cases[] = {
        {"greeting parameter 0", 1, 0, 3, 1, true, 0},
        {"greeting of the wrong kind", 2, 1, 3, 1, true, 0},
        {"no greeting", 1, 1, 3, 1, false, 0},
        {"reply of the wrong kind", 1, 1, 1, 1, true, 1},
        {"no port for the program", 1, 1, 3, 0, true, 1},
    };
    FakeTime ft;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        SimAltPmap a;
        ASSERT_EQ(a.Start(), 0);
        a.greeting_kind = c.kind;
        a.greeting_param0 = c.param0;
        a.reply_kind = c.reply_kind;
        a.greet = c.greet;
        // The table value is only a switch: 1 becomes the real port mapper's port, so that a
        // client which wrongly carried on would reach it and be seen below. 0 stays 0.
        a.pm_port = c.pm_port ? pm.Port() : 0;
        alt_forget_port();
        EXPECT_EQ(FsmPMConnectMsecs("127.0.0.1", why, sizeof why, 5000, a.Port()), -1);
        EXPECT_STREQ(why, "The File System Services on 127.0.0.1 may be stopped.");
        // Stopped before its messages are counted, so the number can no longer change.
        a.Stop();
        EXPECT_EQ(a.Messages().size(), c.requests);
    }
    EXPECT_TRUE(pm.Messages().empty());
}

TEST_F(ConnectTest, AlternatePortIsChosenOncePerProcess)
{
    alt_forget_port();
    // 0x10000 | 7000 is 72536, and cutting it to 16 bits leaves 7000. That first choice then wins
    // over 8000 and over 0 until it is forgotten.
    EXPECT_EQ(alt_choose_port(0x10000 | 7000), 7000);   // only the low 16 bits count
    EXPECT_EQ(alt_choose_port(8000), 7000);
    EXPECT_EQ(alt_choose_port(0), 7000);

    std::string ports = ConfDir() + "/fsports";
    alt_forget_port();
    EXPECT_EQ(alt_choose_port(0), ALTPMAP_DEFAULT_PORT);
    WriteFile(ports, "# ports\nminport 40000\naltpmap 6000\n");
    // Writing the file is not enough: the default chosen just before is still remembered and would
    // be returned again.
    alt_forget_port();
    EXPECT_EQ(alt_choose_port(0), 6000);
    alt_forget_port();
    EXPECT_EQ(alt_choose_port(6500), 6500);             // the caller's port first
    unlink(ports.c_str());
    alt_forget_port();
}

TEST_F(ConnectTest, AuthenticatedPortMapper)
{
    WriteSecret("sharedSecret42");
    // Has to follow the writing of the secret, since this call is what turns the authentication
    // flag on.
    AuthenticationInit();
    ASSERT_EQ(AuthenticateConnection.load(), 1);
    pm.SetSecret("sharedSecret42");
    int s = Get("fs1");
    ASSERT_GE(s, 0) << why;
    close(s);
    EXPECT_EQ(pm.auth_successes.load(), 1);
    auto p = pm.Messages();
    // The authentication request comes first and the lookup follows it.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].code, PORTMAP_AUTH);
    EXPECT_TRUE(p[0].raw);
    EXPECT_EQ(p[1].code, PORTMAP_LOOKUP);
}

TEST_F(ConnectTest, WrongSecretIsRefused)
{
    WriteSecret("sharedSecret42");
    AuthenticationInit();
    pm.SetSecret("anotherSecret");
    EXPECT_EQ(Get("fs1"), -1);
    EXPECT_STREQ(why, "Authentication Failed");
    EXPECT_EQ(pm.auth_successes.load(), 0);
    EXPECT_TRUE(fsm.Messages().empty());
}

TEST_F(ConnectTest, PortMapperWithoutSecretIsRefusedWhileWeHaveOne)
{
    WriteSecret("sharedSecret42");
    AuthenticationInit();
    // Having a secret means the port mapper must prove itself as well. The client stops after the
    // opening request, and the file system's name is never sent in a lookup.
    EXPECT_EQ(Get("fs1"), -1);          // it answers "no authentication needed"
    EXPECT_STREQ(why, "Authentication Failed");
    EXPECT_EQ(PmCodes(), std::vector<uint32_t>{PORTMAP_AUTH});
}

TEST_F(ConnectTest, ClientWithoutSecretGetsNothingFromAGuardedPortMapper)
{
    // The fixture removed the secret file, so this leaves authentication off and the client goes
    // straight to the lookup. The guarded port mapper answers by dropping the connection, which
    // the client sees as a reset.
    AuthenticationInit();
    ASSERT_EQ(AuthenticateConnection.load(), 0);
    pm.SetSecret("sharedSecret42");
    EXPECT_EQ(Get("fs1"), -1);
    EXPECT_STREQ(why, "fsmportmapper request failed: [errno 104]: Connection reset by peer");
    EXPECT_EQ(PmCodes(), std::vector<uint32_t>{PORTMAP_LOOKUP});     // no opening request was sent
}

// A secret file that is there but refused keeps authentication on: every
// connection fails, says why, and sends nothing.
TEST_F(ConnectTest, RefusedSecretFailsEveryExchange)
{
    pm.SetSecret("sharedSecret42");
    const struct {
        const char *what;
        std::function<void()> make;
        const char *reason, *detail;
    } cases[] = {
        {"readable by others", [] { WriteSecret("sharedSecret42", 0644); }, "insecure secret file: ",
         "(must be owned by root"},
        {"a symbolic link",
         [] {
             WriteFile(ConfDir() + "/real_secret", "sharedSecret42\n");
             // symlink and the mkdir of the next case fail if the path already exists, so these
             // makers depend on the clean-up at the end of each round.
             ASSERT_EQ(symlink((ConfDir() + "/real_secret").c_str(), SecretPath().c_str()), 0);
         },
         "invalid secret file: ", "(a symbolic link)"},
        {"a directory", [] { ASSERT_EQ(mkdir(SecretPath().c_str(), 0700), 0); }, "invalid secret file: ",
         "(not a regular file)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        AuthenticationInit();
        // The flag must be 1 even though no secret could be loaded. With 0 the client would carry
        // on without authentication.
        ASSERT_EQ(AuthenticateConnection.load(), 1);
        EXPECT_EQ(Get("fs1"), -1);
        // rfind with start position 0 can match only at the beginning, so this checks that the
        // reason starts with the expected text and path.
        EXPECT_EQ(std::string(why).rfind(std::string("Authentication Failed: ") + c.reason + SecretPath(), 0), 0u)
            << why;
        EXPECT_NE(strstr(why, c.detail), nullptr) << why;
        EXPECT_TRUE(PmCodes().empty());
        EXPECT_TRUE(fsm.Messages().empty());
        // Removes the directory of the last case. On a file or a link rmdir fails, and
        // RemoveSecret deals with those.
        rmdir(SecretPath().c_str());
        RemoveSecret();
    }
}

TEST_F(ConnectTest, TestLinkOpensAndOptionallyKeepsTheSocket)
{
    in46addr_t lo;
    GetLoopbackAddr(&lo);
    char fail[256];
    // With a null pointer only the result is reported. With a pointer the open socket is handed
    // over, and the caller has to close it.
    EXPECT_EQ(TestLink(&lo, fsm.Port(), nullptr, fail), 0);
    int keep = -1;
    ASSERT_EQ(TestLink(&lo, fsm.Port(), &keep, fail), 0);
    ASSERT_GE(keep, 0);
    int fl = fcntl(keep, F_GETFL);
    EXPECT_EQ(fl & O_NONBLOCK, 0);          // handed back blocking
    uint32_t err = 0, caps = 0;
    EXPECT_EQ(send_at_connect(keep, &err, &caps), 0);
    close(keep);

    EXPECT_EQ(TestLink(&lo, 1, &keep, fail), -1);
    // The variable still held the number of the socket closed above. A failed call must overwrite
    // it with -1, or a caller could use or close a stale descriptor.
    EXPECT_EQ(keep, -1);
    // A refusal can be returned by connect itself or be found later through SO_ERROR, so either
    // text is accepted. The lengths 27 and 39 cover the whole of each prefix.
    EXPECT_TRUE(strncmp(fail, "Connect failed: [errno 111]", 27) == 0 ||
                strncmp(fail, "getsockopt(SO_ERROR) returned error 111", 39) == 0)
        << fail;
}

TEST_F(ConnectTest, TestLinkTimesOutAfterHalfASecond)
{
    FullListener full;
    ASSERT_TRUE(full.Ready());
    FakeTime ft(0);
    in46addr_t lo;
    GetLoopbackAddr(&lo);
    char fail[256];
    EXPECT_EQ(TestLink(&lo, full.port, nullptr, fail), -1);
    EXPECT_STREQ(fail, "Connect timed out");
    ASSERT_FALSE(FakeTime::poll_limits.empty());
    EXPECT_EQ(FakeTime::poll_limits[0], 500);
}

// A port mapper or manager whose accept queue is full holds a connect for the
// kernel's retries (minutes); the connect ends at the exchange's limit and
// says which address did not answer.
TEST_F(ConnectTest, ConnectsEndAtTheExchangeLimit)
{
    FullListener full;
    ASSERT_TRUE(full.Ready());
    ScopedEnv wait("TIMEDWAIT_VALUE", "7");
    FakeTime ft;
    char want[256];

    // First the port mapper's place is taken by the listener that never accepts. Later the real
    // port mapper is put back and only the manager's port is stuck, so both connects are tested.
    alt.pm_port = full.port;
    EXPECT_EQ(FsmPMConnectMsecs("127.0.0.1", why, sizeof why, 5000, alt.Port()), -1);
    snprintf(want, sizeof want,
             "Cannot open socket: [errno 110]: Connection timed out (no answer from 127.0.0.1 port %u within 7000 ms)",
             full.port);
    EXPECT_STREQ(why, want);

    alt.pm_port = pm.Port();
    pm.AddManager("stuck", full.port);
    EXPECT_EQ(Get("stuck"), -1);
    snprintf(want, sizeof want,
             "Connect to FSM failed: [errno 110]: Connection timed out (no answer from 127.0.0.1 port %u within 7000 ms)",
             full.port);
    EXPECT_STREQ(why, want);
}

TEST_F(ConnectTest, SocketsAreCloseOnExec)
{
    int pm_fd = FsmPMConnectMsecs("127.0.0.1", why, sizeof why, 5000, alt.Port());
    ASSERT_GE(pm_fd, 0) << why;
    int fsm_fd = Get("fs1");
    ASSERT_GE(fsm_fd, 0) << why;
    for (int fd : {pm_fd, fsm_fd}) {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);     // handed back blocking
        close(fd);
    }
}

// A stand-in joins the threads of connections that have ended: before, each
// connection left a thread behind until the server stopped, and a long demo
// or test run ran out of threads.
TEST_F(ConnectTest, StandInsJoinFinishedConnections)
{
    enum { ROUNDS = 100 };
    for (int i = 0; i < ROUNDS; i++) {
        int s = ConnectLoopback(pm.Port());
        ASSERT_GE(s, 0);
        char reason[256];
        EXPECT_EQ(FsmPMPing(s, reason, sizeof reason), 0) << reason;
        close(s);
    }
    EXPECT_GE(pm.Connections(), size_t{ROUNDS});
    // Only the threads that ended after the last connection came are left.
    EXPECT_TRUE(wait_until([&] { return pm.ThreadsHeld() <= 8; })) << pm.ThreadsHeld();
}
