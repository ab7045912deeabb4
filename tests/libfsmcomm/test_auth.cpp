// Authentication: the seeded digest, key folding, the secret file checks,
// the token exchange on both sides, buffer signatures and the password.
#include <sys/stat.h>
#include <thread>
#include "fsmtest.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmportmap.h"
#include "libutil/zrpanic.h"

using namespace fsmtest;
using Bytes = std::vector<uint8_t>;

namespace {
// Init, update and finalize run in that order on a local context. The two seeds default to 0,
// which is the case that must match the plain MD5 values checked below.
std::string Md5Hex(const std::string &s, uint32_t seed1 = 0, uint32_t seed2 = 0)
{
    Hash_Context c;
    HashInit(&c, seed1, seed2);
    HashUpdate(&c, s.data(), s.size());
    uint32_t d[4];
    HashFinalize(d, &c);
    // 32 digits plus a terminator. Each snprintf also writes a NUL that the next one overwrites;
    // the last starts at offset 30 and leaves its NUL at hex[32].
    char hex[33];
    for (int i = 0; i < 4; i++)     // the standard digest is the state words, little-endian
        for (int j = 0; j < 4; j++)
            snprintf(hex + i * 8 + j * 2, 3, "%02x", (d[i] >> (8 * j)) & 0xff);
    return hex;
}

// The length is passed explicitly, so the folding itself sees an embedded newline and has to stop
// there.
QvfsSecretKey_t Fold(const std::string &s)
{
    QvfsSecretKey_t k;
    auth_fold_secret(s.data(), s.size(), &k);
    return k;
}
bool SameKey(const QvfsSecretKey_t &a, const QvfsSecretKey_t &b) { return memcmp(&a, &b, sizeof a) == 0; }

// Each test starts with the auth log captured and no secret file. TearDown also runs after a
// failed ASSERT, so a secret left by one test does not switch authentication on in the next.
class AuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CaptureAuthLog();
        RemoveSecret();
    }
    void TearDown() override { RemoveSecret(); }
};
}  // namespace

TEST(SeededHash, UnseededIsRfc1321Md5)
{
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // 80 characters, more than one 64-byte MD5 block, so the carry from the first block to the
    // next is covered.
    EXPECT_EQ(Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(SeededHash, EachSeedChangesTheDigest)
{
    std::string base = Md5Hex("abc");
    EXPECT_NE(Md5Hex("abc", 1, 0), base);
    EXPECT_NE(Md5Hex("abc", 0, 1), base);
    // Swapping the seeds must matter: a hash that merely added them together would pass the two
    // checks above but not this one.
    EXPECT_NE(Md5Hex("abc", 1, 0), Md5Hex("abc", 0, 1));
}

TEST(SecretKey, FoldingRules)
{
    QvfsSecretKey_t zero = {};
    EXPECT_TRUE(SameKey(Fold("!@#$%^&*()-_=+"), zero));                    // punctuation only
    EXPECT_TRUE(SameKey(Fold("ab-cd"), Fold("ab.cd")));                     // one punctuation for another
    // The dash takes up a place, so c and d sit at positions 3 and 4 in one secret and at 2 and 3
    // in the other.
    EXPECT_FALSE(SameKey(Fold("ab-cd"), Fold("abcd")));                     // positions count
    EXPECT_FALSE(SameKey(Fold("abcd"), Fold("abce")));
    std::string s64(64, 'k');
    EXPECT_TRUE(SameKey(Fold(s64), Fold(s64 + "extra")));                   // only the first 64
    // The limit seen from the other side: the 64th character still counts.
    EXPECT_FALSE(SameKey(Fold(s64.substr(0, 63)), Fold(s64)));
    EXPECT_TRUE(SameKey(Fold("secret\nmore"), Fold("secret")));             // first line only
}

// The refusals come one at a time: missing, directory, link, group-readable, other owner, empty. A
// good file comes last. Clearing the log between steps matters because several steps expect the
// same message, and an older line would satisfy the check.
TEST_F(AuthTest, SecretFileChecks)
{
    QvfsSecretKey_t k;
    EXPECT_EQ(auth_load_secret(SecretPath().c_str(), &k), -1);
    EXPECT_TRUE(Logged("failed to access secret file: " + SecretPath()));

    // Mode 0700 gives group and others nothing, so the refusal is about the file type; the message
    // is "invalid", not "insecure".
    mkdir(SecretPath().c_str(), 0700);
    EXPECT_EQ(auth_load_secret(SecretPath().c_str(), &k), -1);
    EXPECT_TRUE(Logged("invalid secret file"));
    rmdir(SecretPath().c_str());

    WriteFile(ConfDir() + "/real_secret", "target\n");
    ASSERT_EQ(symlink((ConfDir() + "/real_secret").c_str(), SecretPath().c_str()), 0);
    AuthLines().clear();
    EXPECT_EQ(auth_load_secret(SecretPath().c_str(), &k), -1);             // links are not followed
    EXPECT_TRUE(Logged("invalid secret file"));
    // This removes the link and leaves real_secret in place.
    unlink(SecretPath().c_str());

    // The group read bit alone is enough for a refusal.
    WriteSecret("groupreadable", 0640);
    AuthLines().clear();
    EXPECT_EQ(auth_load_secret(SecretPath().c_str(), &k), -1);
    EXPECT_TRUE(Logged("insecure secret file"));

    WriteSecret("notroots", 0600);
    // The mode is already 0600, so the owner is what gets refused. Giving a file to uid 1 takes
    // root privilege; without it the ASSERT ends the test here.
    ASSERT_EQ(chown(SecretPath().c_str(), 1, 1), 0);
    AuthLines().clear();
    EXPECT_EQ(auth_load_secret(SecretPath().c_str(), &k), -1);
    EXPECT_TRUE(Logged("insecure secret file"));

    WriteFile(SecretPath(), "", 0600);
    AuthLines().clear();
    // An empty file is reported as a read failure, not as an insecure or invalid file.
    EXPECT_EQ(auth_load_secret(SecretPath().c_str(), &k), -1);
    EXPECT_TRUE(Logged("failed to read secret file"));

    WriteSecret("Sesame0pen", 0600);
    AuthLines().clear();
    EXPECT_EQ(auth_load_secret(SecretPath().c_str(), &k), 0);
    EXPECT_TRUE(SameKey(k, Fold("Sesame0pen")));
    // The secret's text must not turn up in the log, even after a successful load.
    for (auto &l : AuthLines())
        EXPECT_EQ(l.find("Sesame0pen"), std::string::npos);
}

TEST_F(AuthTest, CheckFollowsTheFileAndAnnouncesOnlyInThePortMapper)
{
    EXPECT_EQ(authentication_check(), 0);
    WriteSecret("abc");
    // CallerName is process-wide and decides whether the announcement is logged. Only EXPECTs
    // stand between here and the restore, so a failed check still puts the old name back.
    const char *saved = CallerName;
    CallerName = "qvtool";
    EXPECT_EQ(authentication_check(), 1);
    EXPECT_FALSE(Logged("Enabling Network Authentication"));
    CallerName = "/usr/zrfs/bin/fsmpm";
    EXPECT_EQ(authentication_check(), 1);
    EXPECT_TRUE(Logged("Info: A .auth_secret file has been found. Enabling Network Authentication."));
    CallerName = saved;
    // AuthenticationInit carries the result of the check into the AuthenticateConnection flag.
    // Running it again after the file is removed must bring the flag back to 0.
    AuthenticationInit();
    EXPECT_EQ(AuthenticateConnection.load(), 1);
    RemoveSecret();
    AuthenticationInit();
    EXPECT_EQ(AuthenticateConnection.load(), 0);

    // Present but refused still switches it on: the exchanges fail then,
    // rather than going out without the check.
    WriteFile(ConfDir() + "/real_secret", "abc\n");
    ASSERT_EQ(symlink((ConfDir() + "/real_secret").c_str(), SecretPath().c_str()), 0);
    AuthenticationInit();
    EXPECT_EQ(AuthenticateConnection.load(), 1);
    char why[512];
    // The flag says that authentication is wanted, while this call says whether a key can be had.
    // The reason goes into the caller's buffer and names both the path and the cause.
    EXPECT_EQ(auth_key_ready(why, sizeof why), -1);
    EXPECT_EQ(std::string(why), "invalid secret file: " + SecretPath() + " (a symbolic link)");
    RemoveSecret();
}

TEST_F(AuthTest, KeyIsRebuiltAfterTheCheck)
{
    WriteSecret("first");
    qvfs_auth_token_t t = {};
    generate_challengeV1(&t, 1, 2);
    ASSERT_EQ(generate_signatureV1(&t), 0);
    EXPECT_EQ(validate_signature(&t), 1);
    // Rewriting the file does not touch the key already in memory, so the token signed under
    // "first" still validates.
    WriteSecret("second");
    EXPECT_EQ(validate_signature(&t), 1);           // key kept until the next check
    (void)authentication_check();
    // After the check the key comes from "second", so the same unchanged token fails.
    EXPECT_EQ(validate_signature(&t), 0);
}

namespace {
// Runs a full exchange: the library's client side on one end of a socket
// pair, the server side with the given key on the other.
struct Exchange {
    // -1 means that side produced no result; server_rc keeps it when the challenge cannot be sent.
    int client_rc = -1, server_rc = -1;
    Exchange(const std::string &server_secret)
    {
        SockPair sp;
        // The server's key is folded directly from the argument, while the client takes its key
        // from the secret file. That lets one process play two hosts with different secrets.
        QvfsSecretKey_t skey = Fold(server_secret);
        std::thread server([&] {
            // The caller holds the challenge between the two server calls, and the response is
            // checked against this value.
            uint64_t ch = 0;
            if (server_send_challenge_key(sp.b, &ch) < 0)
                return;
            server_rc = server_authenticate_response_key(sp.b, &skey, ch);
            // Closing both directions gives a client still waiting for a reply an end of stream.
            shutdown(sp.b, SHUT_RDWR);
        });
        client_rc = client_authenticate(sp.a);
        // Done before the join, so that a server still reading sees the end instead of holding up
        // the join. The results are read after the join, when the thread no longer writes them.
        shutdown(sp.a, SHUT_RDWR);
        server.join();
    }
};
}  // namespace

TEST_F(AuthTest, ExchangeSucceedsWithTheSameSecret)
{
    WriteSecret("sharedSecret42");
    Exchange x("sharedSecret42");
    EXPECT_EQ(x.client_rc, 1);
    EXPECT_EQ(x.server_rc, 1);
}

TEST_F(AuthTest, ExchangeFailsWithAnotherSecret)
{
    WriteSecret("sharedSecret42");
    Exchange x("otherSecret");
    EXPECT_EQ(x.client_rc, 0);
    EXPECT_EQ(x.server_rc, 0);
    // Both sides run in this process and share the captured log, so a message from either one is
    // accepted.
    EXPECT_TRUE(Logged("server_authenticate_response: CLIENT AUTH FAILED") ||
                Logged("client_authenticate: RECV ERROR"));
}

TEST_F(AuthTest, ExchangeFailsWithoutALocalSecret)
{
    Exchange x("sharedSecret42");
    EXPECT_EQ(x.client_rc, 0);
    EXPECT_TRUE(Logged("client_authenticate: SERVER AUTH FAILED"));
}

TEST_F(AuthTest, PlainServerFormsUseTheProcessKey)
{
    WriteSecret("sameProcess");
    SockPair sp;
    int srv = -1;
    // These forms take neither a key nor a challenge, so both ends rely on the one secret written
    // above. Sending returns 1 on success, and srv stays -1 if that step fails.
    std::thread server([&] {
        if (server_send_challenge(sp.b) == 1)
            srv = server_authenticate_response(sp.b);
    });
    // An EXPECT, not an ASSERT: returning before the join would destroy a running std::thread and
    // terminate the program.
    EXPECT_EQ(client_authenticate(sp.a), 1);
    server.join();
    EXPECT_EQ(srv, 1);
}

namespace {
// A hand-made server: sends a challenge, reads the client's answer, and
// sends back a token prepared by `answer` from the client's token.
template <typename F> int RunClientAgainst(F answer)
{
    SockPair sp;
    QvfsSecretKey_t key = Fold("sharedSecret42");
    std::thread server([&] {
        // A fixed version 1 challenge. On the wire a token is two 32-bit and four 64-bit fields, 2
        // * 4 + 4 * 8 = 40 bytes.
        qvfs_auth_token_t t = {1, 0, 0x1111222233334444ull, 0, 0, 0};
        uint8_t b[40];
        auth_token_encode(&t, b);
        // A client that gives up early makes the read come back short, and the thread ends without
        // answering.
        if (write(sp.b, b, 40) != 40 || read(sp.b, b, 40) != 40)
            return;
        // From here t holds the client's token, so the callback answers the client's own challenge
        // and edits it in place.
        auth_token_decode(b, &t);
        answer(&key, &t);
        auth_token_encode(&t, b);
        (void)!write(sp.b, b, 40);
    });
    int rc = client_authenticate(sp.a);
    server.join();
    return rc;
}
}  // namespace

TEST_F(AuthTest, ClientChecksTheAnswerToItsOwnChallenge)
{
    WriteSecret("sharedSecret42");
    EXPECT_EQ(RunClientAgainst([](const QvfsSecretKey_t *k, qvfs_auth_token_t *t) { auth_answer_token(k, t); }), 1);
    AuthLines().clear();
    EXPECT_EQ(RunClientAgainst([](const QvfsSecretKey_t *k, qvfs_auth_token_t *t) {
                  auth_answer_token(k, t);
                  // Set after the answer is computed, so the digest is that of an honest reply and
                  // the version alone is off.
                  t->version = 2;
              }),
              0);
    EXPECT_TRUE(Logged("client_authenticate: SERVER AUTH FAILED"));
    // A correct digest of some other challenge (a replayed answer) fails.
    EXPECT_EQ(RunClientAgainst([](const QvfsSecretKey_t *k, qvfs_auth_token_t *t) {
                  // One bit changes before the answer, so the right key signs a challenge the
                  // client did not send.
                  t->signature1 ^= 1;
                  auth_answer_token(k, t);
              }),
              0);
}

TEST_F(AuthTest, SilentPeerEndsAtTheDeadline)
{
    WriteSecret("sharedSecret42");
    FakeTime ft(0);
    SockPair sp;
    // No thread serves the other end, so the client must give up by itself.
    EXPECT_EQ(client_authenticate(sp.a), 0);
    EXPECT_TRUE(Logged("client_authenticate: RECV ERROR"));
    // Part of a token, then silence.
    Put(sp.b, Bytes(20, 0));
    AuthLines().clear();
    EXPECT_EQ(client_authenticate(sp.a), 0);
    EXPECT_TRUE(Logged("client_authenticate: RECV ERROR"));
}

TEST_F(AuthTest, ChallengesCarryTheTimeAndRandomBits)
{
    FakeTime ft;
    uint64_t a = 0, b = 0;
    ASSERT_EQ(auth_new_challenge(&a), 0);
    ASSERT_EQ(auth_new_challenge(&b), 0);
    // The upper 32 bits are the wall clock in seconds. The lower 32 are random, which keeps two
    // challenges made in the same second apart.
    EXPECT_EQ(a >> 32, FakeTime::Wall());
    EXPECT_NE(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
}

namespace {
// Builds a full-size encoded port mapper answer in which the status is the part that varies.
Bytes PmReply(uint16_t status)
{
    FsmPortMap p = {};
    p.type = PORTMAP_AUTH;
    p.status = status;
    Bytes r(FSMPM_SIZE);
    FsmPortMapEncode(&p, r.data());
    return r;
}
}  // namespace

TEST_F(AuthTest, OpeningRequestAndItsAnswers)
{
    {   // no authentication asked, and none configured here: accepted
        SockPair sp;
        // The answer is queued before the request goes out. The socket pair buffers it, so one
        // thread can play both ends.
        Put(sp.b, PmReply(PORTMAP_STATUS_NO_AUTH));
        EXPECT_GT(send_pm_auth(sp.a), 0);
        Bytes sent = Bytes(FSMPM_SIZE);
        ASSERT_EQ(read(sp.b, sent.data(), sent.size()), FSMPM_SIZE);
        // The 16-bit value 0x0013, high byte first, right behind the 24 bytes a message header
        // would take.
        EXPECT_EQ(sent[24], 0x00);
        EXPECT_EQ(sent[25], 0x13);
        for (int i = 0; i < 24; i++)
            EXPECT_EQ(sent[i], 0) << i;     // sent raw, without the header magic
    }
    WriteSecret("sharedSecret42");
    {   // the secret exists here: a port mapper waiving the check is refused
        SockPair sp;
        // The same answer that was accepted above. The local secret alone turns it into a refusal,
        // so a peer cannot talk this side out of the check.
        Put(sp.b, PmReply(PORTMAP_STATUS_NO_AUTH));
        EXPECT_EQ(send_pm_auth(sp.a), 0);
        EXPECT_TRUE(Logged("port mapper asks no authentication"));
    }
    {   // any other status fails
        SockPair sp;
        Put(sp.b, PmReply(3));
        EXPECT_EQ(send_pm_auth(sp.a), 0);
    }
    {   // a short answer fails
        SockPair sp;
        Put(sp.b, Bytes(100, 0));
        // Ending the write side makes the reader see the end of the stream instead of waiting for
        // the rest.
        shutdown(sp.b, SHUT_WR);
        EXPECT_EQ(send_pm_auth(sp.a), 0);
    }
}

TEST_F(AuthTest, BufferSignatures)
{
    WriteSecret("sharedSecret42");
    Bytes buf(64);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<uint8_t>(i * 7);
    // The last 8 bytes are the place of the signature and are zeroed before the checksum is taken.
    std::fill(buf.end() - 8, buf.end(), 0);
    EXPECT_EQ(auth_checksum_struct(buf.data(), 3), 0u);
    uint32_t sum = auth_checksum_struct(buf.data(), buf.size());
    ASSERT_EQ(auth_sign_data(sum, buf.data(), buf.size()), 0);
    Bytes copy = buf;
    size_t len = buf.size();
    EXPECT_EQ(auth_validate_signature(buf.data(), &len), 1);
    // Success cuts the length from 64 to 56, the data without its signature. A failure leaves it
    // as it was, as the altered copy shows.
    EXPECT_EQ(len, buf.size() - 8);
    copy[5] ^= 1;
    len = copy.size();
    EXPECT_EQ(auth_validate_signature(copy.data(), &len), 0);
    EXPECT_EQ(len, copy.size());
    // 4 bytes cannot hold an 8-byte signature. Signing has the same lower limit and refuses 7
    // bytes with -1.
    len = 4;
    EXPECT_EQ(auth_validate_signature(copy.data(), &len), 0);
    EXPECT_EQ(auth_sign_data(0, copy.data(), 7), -1);
    RemoveSecret();
    len = buf.size();
    // The buffer is still correctly signed. -1 says that no key could be had, as distinct from 0
    // for a signature that does not match.
    EXPECT_EQ(auth_validate_signature(buf.data(), &len), -1);
}

TEST_F(AuthTest, AdministrationPassword)
{
    WriteSecret("sharedSecret42");
    std::string pw_path = ConfDir() + "/.admin_password";
    unlink(pw_path.c_str());
    EXPECT_EQ(verify_password("letmein"), -1);
    EXPECT_TRUE(Logged("failed to open password file"));
    // A file that opens but does not parse gets its own message, and the result is -1 as for a
    // missing one.
    WriteFile(pw_path, "garbage\n");
    EXPECT_EQ(verify_password("letmein"), -1);
    EXPECT_TRUE(Logged("failed to read password file"));
    uint32_t d[4];
    ASSERT_EQ(generate_password_key("letmein", d), 0);
    char line[64];
    // The stored form is four hex words joined by colons. %x does not pad, so a word with leading
    // zeros comes out shorter than 8 digits and must still be read back.
    snprintf(line, sizeof line, "%x:%x:%x:%x\n", d[0], d[1], d[2], d[3]);
    WriteFile(pw_path, line);
    EXPECT_EQ(verify_password("letmein"), 1);
    // 0 is a wrong password, here by its last letter; -1 is kept for a password file that cannot
    // be used.
    EXPECT_EQ(verify_password("letmeim"), 0);
    EXPECT_EQ(verify_password(""), 0);
    // A FIFO in its place is refused at once instead of waiting for a writer.
    unlink(pw_path.c_str());
    ASSERT_EQ(mkfifo(pw_path.c_str(), 0600), 0);
    EXPECT_EQ(verify_password("letmein"), -1);
    EXPECT_TRUE(Logged("failed to open password file"));
    unlink(pw_path.c_str());
}
