// With a shared secret in the configuration directory, every connection to
// the daemon answers a challenge before its request is read, and the daemon
// answers the sender's: commands and the peer exchange keep working, a
// sender without the secret gets nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "authlib/qvauth.h"
#include "libutil/zrpanic.h"
#include "libutil/zrsockio.h"
#include "tests/qvhamgr/hm_fixture.h"

namespace hmtest {
namespace {

// A configuration directory of our own for this process, set before
// anything resolves it and taken out of the environment again once
// resolved, so the programs other tests start keep theirs.
const std::string &ConfDir()
{
    // Runs once, at the first call; later calls return the same string.
    static const std::string dir = [] {
        // A directory that was set from outside is used as it is and not removed at exit.
        if (const char *set = getenv("ZRFSCONF"))
            return std::string(set);
        // Static because the exit handler below runs long after this function has returned, and
        // because a lambda passed to atexit can capture nothing.
        static char tmpl[] = "/tmp/qvhmauth.XXXXXX";
        const char *d = mkdtemp(tmpl);
        // If no directory could be made, a path that does not exist is used rather than the host's
        // own configuration.
        setenv("ZRFSCONF", d ? d : "/nonexistent", 1);
        std::string resolved = GetZrfsConfigDir();
        unsetenv("ZRFSCONF");
        atexit([] {
            std::string rm = std::string("rm -rf '") + tmpl + "'";
            (void)system(rm.c_str());
        });
        return resolved;
    }();
    return dir;
}
// Initialised at program start, which calls ConfDir before main runs a test.
const std::string &conf_dir_init = ConfDir();

constexpr char kSecret[] = "qvfs1 pair secret";

// The base SetUp makes no daemon, so each test first writes its secret and then calls Boot. Status
// goes through the library, which authenticates by itself; Connect gives a bare connection on
// which a test plays the sender's part by hand.
class HmAuthTest : public HmDaemonTest {
protected:
    std::string secret;

    void SetUp() override
    {
        HmDaemonTest::SetUp();
        if (::testing::Test::HasFatalFailure())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "the secret must be root's, and local requests are taken only from root's sockets";
        char p[1024];
        auth_secret_path(p, sizeof p);
        secret = p;
        struct stat st;
        if (lstat(secret.c_str(), &st) == 0)
            GTEST_SKIP() << "a secret not ours is at " << secret;
        // Marks the secret as not read, so one loaded during an earlier test is not carried into
        // this one.
        SecretRead.store(0);
    }
    void TearDown() override
    {
        // The daemon is stopped first, so it no longer serves anyone when SecretRead is cleared.
        HmDaemonTest::TearDown();
        if (!secret.empty())
            unlink(secret.c_str());
        SecretRead.store(0);
    }
    // chmod sets the mode exactly, whatever the umask: 0600 makes a usable secret, 0644 one that
    // is refused.
    void WriteSecret(const std::string &line, mode_t mode)
    {
        Touch(secret, line + "\n");
        ASSERT_EQ(0, chmod(secret.c_str(), mode));
    }

    int Status() { return LocalStatus(d->port); }

    // Only connects. The daemon's challenge is left unread for the caller.
    int Connect()
    {
        in46addr_t lo;
        GetLoopbackAddr(&lo);
        int err = 0;
        return ZrConnectBefore(&lo, d->port, ZrDeadlineMs(30000), &err);
    }
    // False when the connection closes early or 30 seconds pass without a whole token.
    static bool RecvToken(int fd, qvfs_auth_token_t *t)
    {
        uint8_t b[QVAUTH_TOKEN_SIZE];
        if (ZrRecvExact(fd, b, sizeof b, 1, ZrDeadlineMs(30000)) != QVAUTH_TOKEN_SIZE)
            return false;
        auth_token_decode(b, t);
        return true;
    }
    static void SendToken(int fd, const qvfs_auth_token_t &t)
    {
        uint8_t b[QVAUTH_TOKEN_SIZE];
        auth_token_encode(&t, b);
        ASSERT_EQ(0, ZrSendAll(fd, b, sizeof b, ZrDeadlineMs(30000)));
    }
    // Bytes of an answer to a status request on fd: 256, or 0 when closed.
    static ssize_t AskStatus(int fd)
    {
        HAMgrMsg m = NewRequest(HM_GET_STATUS, HM_FLAG_LOCAL);
        uint8_t b[HAMGR_MSG_SIZE];
        HAMgrMsgEncode(&m, b);
        // When the daemon has closed the connection, either the send or the receive may be what
        // fails; both count as no answer.
        if (ZrSendAll(fd, b, sizeof b, ZrDeadlineMs(30000)) != 0)
            return 0;
        ssize_t n = ZrRecvExact(fd, b, sizeof b, 1, ZrDeadlineMs(30000));
        return n < 0 ? 0 : n;
    }
};

TEST_F(HmAuthTest, CommandsAndThePeerExchangeAuthenticate)
{
    // Written before Boot, since the daemon's auth_on and auth_key_ok are checked right after it.
    WriteSecret(kSecret, 0600);
    Boot(true);
    ASSERT_TRUE(d->auth_on && d->auth_key_ok);
    ASSERT_EQ(0, Status());
    EXPECT_GE(peer.Count(HM_GET_STATUS), 1u) << "the status asks the peer";
    EXPECT_GE(peer.Authenticated(), 1u) << "the daemon answered the peer's challenge first";
}

TEST_F(HmAuthTest, SendersWithoutTheSecretGetNothing)
{
    WriteSecret(kSecret, 0600);
    Boot(true);
    QvfsSecretKey_t good, other;
    auth_fold_secret(kSecret, strlen(kSecret), &good);
    // 14 is the length of the text without its terminator, as strlen gives for the good one.
    auth_fold_secret("another secret", 14, &other);
    // Holds the challenge of the connection before, so the replay case has to come after another
    // case.
    uint64_t old_challenge = 0;
    enum How { kRequestAtOnce, kOtherKey, kOldChallenge, kProper };
    struct {
        const char *what;
        How how;
        bool answered;
    } cases[] = {
        {"a request sent without answering the challenge", kRequestAtOnce, false},
        {"an answer made with another secret", kOtherKey, false},
        {"a proper answer, to be replayed next", kProper, true},
        {"the answer to an earlier connection's challenge", kOldChallenge, false},
    };
    for (auto &c : cases) {
        int fd = Connect();
        ASSERT_GE(fd, 0) << c.what;
        qvfs_auth_token_t ch;
        ASSERT_TRUE(RecvToken(fd, &ch)) << c.what << ": the challenge comes first";
        if (c.how != kRequestAtOnce) {
            qvfs_auth_token_t t = ch;
            // The answer is made with the right key but for the challenge of an earlier
            // connection, so only the stale challenge can be the cause of the refusal.
            if (c.how == kOldChallenge)
                t.signature1 = old_challenge;
            auth_answer_token(c.how == kOtherKey ? &other : &good, &t);
            uint64_t mine = 0;
            ASSERT_EQ(0, auth_new_challenge(&mine));
            // signature1 carries the daemon's challenge until auth_answer_token has used it; only
            // then may our own challenge take its place.
            t.signature1 = mine;
            SendToken(fd, t);
            // A refused sender gets no token back, so there is nothing to read in those cases.
            if (c.answered) {
                qvfs_auth_token_t r;
                ASSERT_TRUE(RecvToken(fd, &r)) << c.what;
                EXPECT_TRUE(auth_token_valid(&good, &r, mine)) << c.what << ": the daemon proves it has the secret";
            }
        }
        EXPECT_EQ(c.answered ? HAMGR_MSG_SIZE : 0, AskStatus(fd)) << c.what;
        close(fd);
        old_challenge = ch.signature1;
        // Sent after each case, to show that a refusal ends one connection and not the service.
        EXPECT_EQ(0, Status()) << c.what << ": others are still served";
    }
    // None of the refused senders changed the state.
    EXPECT_EQ(HM_MODE_DEFAULT, HmDaemonState(d).hm_lmode);
}

TEST_F(HmAuthTest, UnusableSecretRefusesEveryConnection)
{
    // Readable by others: refused as a secret, and its presence alone keeps
    // authentication on, so nothing goes through unauthenticated.
    WriteSecret(kSecret, 0644);
    Boot(true);
    ASSERT_TRUE(d->auth_on);
    // Authentication is on but has no key, so neither the library's request nor the bare
    // connection below can get through.
    EXPECT_FALSE(d->auth_key_ok);
    EXPECT_NE(0, Status());
    int fd = Connect();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, AskStatus(fd));
    close(fd);
}

}  // namespace
}  // namespace hmtest
