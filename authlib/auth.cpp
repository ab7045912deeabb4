// Shared-secret authentication: key derivation, the token exchange (client
// and server side), keyed buffer signatures and the administration password.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include "authlib/qvauth.h"
#include "include/bytecodec.h"
#include "libutil/zrenv.h"
#include "libutil/zrfile.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "libutil/zrsockio.h"

// Turns a secret file in the configuration directory into one process-wide key and uses it for the
// mutual token exchange, buffer signatures and the password check. load_secret vets and reads the
// file, auth_fold_secret packs the line into key words, and build_key stores the result under
// key_lock and then sets SecretRead. The key is built on first need: process_key hands out copies,
// which the callers wipe after use. AuthenticationInit records only whether the file exists, and
// authentication_check clears SecretRead so that the next use reads the file again. In an exchange
// the server sends a challenge first, and the client answers it and adds its own.
std::atomic<int> AuthenticateConnection{0};
std::atomic<int> SecretRead{0};

// The text is passed as an argument, not as the format, so a percent sign in a path or message is
// printed as it stands.
static void syslog_writer(int priority, const char *text) { syslog(priority, "%s", text); }
std::atomic<auth_log_fn_t> AuthLogFn{syslog_writer};

// The process key; guarded by key_lock, with SecretRead telling whether it
// has been built since the last authentication_check.
static QvfsSecretKey_t QvfsSecretKey;
static std::mutex key_lock;

// Challenge most recently sent by server_send_challenge on this thread, for
// server_authenticate_response (which is given only the socket).
static thread_local struct {
    int fd;
    uint64_t challenge;
    bool valid;
} last_server_challenge = {-1, 0, false};

// Messages longer than 1023 characters are cut. The writer is loaded once into fn, so a change of
// AuthLogFn between the test and the call cannot make it call null; a null writer drops the
// message.
void auth_log(int priority, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    auth_log_fn_t fn = AuthLogFn.load();
    if (fn)
        fn(priority, text);
}

void auth_secret_path(char *path, size_t pathsz) { snprintf(path, pathsz, "%s/.auth_secret", GetZrfsConfigDir()); }

// Characters are added into the word and at the shift chosen by their position in the line. A
// skipped character still uses up its position: in "ab-c" the dash adds nothing and c is folded at
// index 3, not 2.
void auth_fold_secret(const char *line, size_t len, QvfsSecretKey_t *key)
{
    memset(key, 0, sizeof *key);
    for (size_t i = 0; i < len && i < QVAUTH_SECRET_CHARS; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '\n' || c == 0)
            break;
        // The ASCII test comes first so that a locale in which isalnum accepts high bytes cannot
        // change the key.
        if (c < 0x80 && isalnum(c))
            key->words[qvauth_key_word(static_cast<unsigned>(i))] += static_cast<uint32_t>(c)
                                                                      << qvauth_key_shift(static_cast<unsigned>(i));
    }
}

// The reason goes to the authentication log and, when asked for, to why.
static int refuse(char *why, size_t whysz, int priority, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// Returns -1 in all cases, so a caller can log, fill why and fail in a single return statement.
static int refuse(char *why, size_t whysz, int priority, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    auth_log(priority, "%s", text);
    if (why && whysz)
        ZrSnprintf(why, whysz, "%s", text);
    return -1;
}

// The lstat checks give a precise reason for the refusal; the checks after open decide, because
// they look at the file actually opened. On failure the key is left unwritten.
static int load_secret(const char *path, QvfsSecretKey_t *key, char *why, size_t whysz)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return refuse(why, whysz, LOG_INFO, "failed to access secret file: %s", path);
    if (S_ISLNK(st.st_mode))
        return refuse(why, whysz, LOG_INFO, "invalid secret file: %s (a symbolic link)", path);
    if (!S_ISREG(st.st_mode))
        return refuse(why, whysz, LOG_INFO, "invalid secret file: %s (not a regular file)", path);
    // O_NOFOLLOW refuses a link put in place since the lstat, and O_NONBLOCK keeps the open from
    // waiting for a writer if a FIFO has taken the name.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuse(why, whysz, LOG_INFO, "failed to open secret file: %s", path);
    // Judge the file that is open, not the name: it may have been swapped.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return refuse(why, whysz, LOG_INFO, "invalid secret file: %s (not a regular file)", path);
    }
    // The mask is 077: mode 0600 gives 0 and passes, while 0640 leaves 040 and is refused.
    if (st.st_uid != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        close(fd);
        return refuse(why, whysz, LOG_ERR,
                      "insecure secret file: %s (must be owned by root and not accessible by group or others)",
                      path);
    }
    char line[256];
    size_t got = 0;
    while (got < sizeof line) {
        ssize_t n = read(fd, line + got, sizeof line - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        // Reading can stop at a newline or past the character limit, since auth_fold_secret
        // ignores what follows either one. A last line without a newline is accepted too.
        if (memchr(line, '\n', got) || got > QVAUTH_SECRET_CHARS)
            break;
    }
    close(fd);
    if (got == 0)
        return refuse(why, whysz, LOG_INFO, "failed to read secret file: %s", path);
    auth_fold_secret(line, got, key);
    // A plain memset here could be dropped by the compiler, as line is not read again.
    explicit_bzero(line, sizeof line);
    return 0;
}

int auth_load_secret(const char *path, QvfsSecretKey_t *key) { return load_secret(path, key, nullptr, 0); }

// Uses lstat so that a dangling symbolic link also counts as present.
bool auth_secret_present(void)
{
    char path[1024];
    struct stat st;
    auth_secret_path(path, sizeof path);
    return lstat(path, &st) == 0;
}

int authentication_check(void)
{
    SecretRead.store(0);
    if (!auth_secret_present())
        return 0;
    const char *name = CallerName;
    size_t nl = name ? strlen(name) : 0;
    // The length test keeps name + nl - 5 from pointing before the start of a short name.
    if (nl >= 5 && strcmp(name + nl - 5, "fsmpm") == 0)
        auth_log(LOG_INFO, "Info: A .auth_secret file has been found. Enabling Network Authentication.");
    return 1;
}

void AuthenticationInit(void) { AuthenticateConnection.store(authentication_check()); }

static int build_key(char *why, size_t whysz)
{
    char path[1024];
    auth_secret_path(path, sizeof path);
    QvfsSecretKey_t k;
    if (load_secret(path, &k, why, whysz) != 0)
        return -1;
    // The file is read before the lock is taken, so slow I/O does not block other users of the
    // key. SecretRead is set only after the key is stored; a failed load returns earlier and
    // changes neither.
    std::lock_guard<std::mutex> g(key_lock);
    QvfsSecretKey = k;
    explicit_bzero(&k, sizeof k);
    SecretRead.store(1);
    return 0;
}

int read_secret_file(void) { return build_key(nullptr, 0); }

int auth_key_ready(char *why, size_t whysz)
{
    // Cleared first, so that why is an empty string on success.
    if (why && whysz)
        why[0] = 0;
    return SecretRead.load() ? 0 : build_key(why, whysz);
}

// A copy of the process key, built first when needed. 0 or -1.
static int process_key(QvfsSecretKey_t *out)
{
    if (auth_key_ready(nullptr, 0) != 0)
        return -1;
    // Copying under the lock lets callers hash and wait on sockets without holding it.
    std::lock_guard<std::mutex> g(key_lock);
    *out = QvfsSecretKey;
    return 0;
}

// Seconds go in the high half and random bits in the low half: second 1000 with random value 5
// gives 1000 * 2^32 + 5 = 4294967296005.
int auth_new_challenge(uint64_t *challenge)
{
    uint32_t rnd = 0;
    uint8_t *p = reinterpret_cast<uint8_t *>(&rnd);
    size_t got = 0;
    while (got < sizeof rnd) {
        ssize_t n = getrandom(p + got, sizeof rnd - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += static_cast<size_t>(n);
    }
    *challenge = static_cast<uint64_t>(ZrWallUsec() / 1000000u) << 32 | rnd;
    return 0;
}

// Sets only version, timestamp and signature1, so the client can add its challenge to a token that
// already carries its answer.
static bool fresh_challenge(qvfs_auth_token_t *t)
{
    t->version = QVAUTH_TOKEN_VERSION;
    t->timestamp = static_cast<uint32_t>(ZrWallUsec() / 1000000u);
    return auth_new_challenge(&t->signature1) == 0;
}

static bool recv_token(int fd, qvfs_auth_token_t *t)
{
    uint8_t b[QVAUTH_TOKEN_SIZE];
    ssize_t n = ZrRecvExact(fd, b, sizeof b, 1, ZrDeadlineMs(ZrExchangeWaitMs()));
    if (n != QVAUTH_TOKEN_SIZE)
        return false;
    auth_token_decode(b, t);
    return true;
}

static bool send_token(int fd, const qvfs_auth_token_t *t)
{
    uint8_t b[QVAUTH_TOKEN_SIZE];
    auth_token_encode(t, b);
    return ZrSendAll(fd, b, sizeof b, ZrDeadlineMs(ZrExchangeWaitMs())) == 0;
}

int client_authenticate(int socket_fd)
{
    qvfs_auth_token_t t;
    if (!recv_token(socket_fd, &t)) {
        auth_log(LOG_INFO, "client_authenticate: RECV ERROR");
        return 0;
    }
    QvfsSecretKey_t key;
    if (process_key(&key) != 0) {
        auth_log(LOG_INFO, "client_authenticate: SERVER AUTH FAILED");
        return 0;
    }
    // The answer must come before fresh_challenge, which overwrites the server's challenge in
    // signature1.
    auth_answer_token(&key, &t);
    if (!fresh_challenge(&t)) {
        auth_log(LOG_ERR, "client_authenticate: no random challenge available");
        explicit_bzero(&key, sizeof key);
        return 0;
    }
    // Kept aside because the server's reply has to be checked against the challenge sent here.
    uint64_t mine = t.signature1;
    if (!send_token(socket_fd, &t)) {
        auth_log(LOG_INFO, "client_authenticate: SEND ERROR");
        explicit_bzero(&key, sizeof key);
        return 0;
    }
    qvfs_auth_token_t r;
    if (!recv_token(socket_fd, &r)) {
        auth_log(LOG_INFO, "client_authenticate: RECV ERROR");
        explicit_bzero(&key, sizeof key);
        return 0;
    }
    bool ok = auth_token_valid(&key, &r, mine);
    explicit_bzero(&key, sizeof key);
    if (!ok) {
        auth_log(LOG_INFO, "client_authenticate: SERVER AUTH FAILED");
        return 0;
    }
    return 1;
}

int server_send_challenge_key(int socket_fd, uint64_t *challenge)
{
    // Zeroed so that the fields fresh_challenge does not set go out as zeros, not as stack
    // contents.
    qvfs_auth_token_t t = {};
    if (!fresh_challenge(&t) || !send_token(socket_fd, &t)) {
        auth_log(LOG_ERR, "server_send_challenge: SEND CHAL ERROR");
        return -1;
    }
    *challenge = t.signature1;
    return 1;
}

int server_authenticate_response_key(int socket_fd, const QvfsSecretKey_t *key, uint64_t challenge)
{
    qvfs_auth_token_t t;
    if (!recv_token(socket_fd, &t)) {
        auth_log(LOG_INFO, "server_authenticate_response: RECV RESP ERROR");
        return 0;
    }
    // The client is checked before its own challenge is answered, so a peer that fails gets no
    // keyed reply.
    if (!auth_token_valid(key, &t, challenge)) {
        auth_log(LOG_INFO, "server_authenticate_response: CLIENT AUTH FAILED");
        return 0;
    }
    auth_answer_token(key, &t);
    if (!send_token(socket_fd, &t)) {
        auth_log(LOG_INFO, "server_authenticate_response: SEND ERROR");
        return 0;
    }
    return 1;
}

int server_send_challenge(int socket_fd)
{
    uint64_t ch = 0;
    // Cleared before sending, so a failed send leaves no earlier challenge that could still be
    // answered.
    last_server_challenge.valid = false;
    if (server_send_challenge_key(socket_fd, &ch) < 0)
        return -1;
    last_server_challenge = {socket_fd, ch, true};
    return 1;
}

int server_authenticate_response(int socket_fd)
{
    // Only the latest challenge is remembered: after sending on sockets 5 and then 6, a response
    // on 5 is refused.
    if (!last_server_challenge.valid || last_server_challenge.fd != socket_fd) {
        auth_log(LOG_INFO, "server_authenticate_response: CLIENT AUTH FAILED");
        return 0;
    }
    uint64_t ch = last_server_challenge.challenge;
    // A challenge serves one attempt, whatever the outcome; another attempt needs a new
    // server_send_challenge.
    last_server_challenge.valid = false;
    QvfsSecretKey_t key;
    if (process_key(&key) != 0) {
        auth_log(LOG_INFO, "server_authenticate_response: CLIENT AUTH FAILED");
        return 0;
    }
    int rc = server_authenticate_response_key(socket_fd, &key, ch);
    explicit_bzero(&key, sizeof key);
    return rc;
}

// key1 becomes the high half: 1 and 2 give 0x100000002. The timestamp is left for the caller to
// set.
void generate_challengeV1(qvfs_auth_token_t *auth_token, uint32_t key1, uint32_t key2)
{
    auth_token->version = QVAUTH_TOKEN_VERSION;
    auth_token->signature1 = static_cast<uint64_t>(key1) << 32 | key2;
}

int generate_signatureV1(qvfs_auth_token_t *auth_token)
{
    QvfsSecretKey_t key;
    if (process_key(&key) != 0)
        return -1;
    auth_answer_token(&key, auth_token);
    explicit_bzero(&key, sizeof key);
    return 0;
}

int validate_signature(const qvfs_auth_token_t *auth_token)
{
    QvfsSecretKey_t key;
    if (process_key(&key) != 0)
        return 0;
    // The expected challenge is the token's own signature4, so this checks the token against the
    // key alone; the exchange functions pass the challenge they sent.
    bool ok = auth_token_valid(&key, auth_token, auth_token->signature4);
    explicit_bzero(&key, sizeof key);
    return ok ? 1 : 0;
}

// Adds big-endian 32-bit words modulo 2^32, so the result does not depend on the host's byte
// order. Bytes 00 00 00 01 00 00 00 02 give 3.
uint32_t auth_checksum_struct(const void *buf, size_t len)
{
    ZrByteReader r(buf, len);
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= len; i += 4)
        sum += r.be32();
    return sum;
}

// Overwrites the last 8 bytes of buf with the signature. The sum must have been taken over the
// whole buffer with those 8 bytes zero, because auth_validate_signature computes it that way.
int auth_sign_data(uint32_t sum, void *buf, size_t len)
{
    if (len < 8)
        return -1;
    QvfsSecretKey_t key;
    if (process_key(&key) != 0)
        return -1;
    uint32_t d[4];
    auth_keyed_digest(&key, sum, sum, d);
    explicit_bzero(&key, sizeof key);
    ZrByteWriter w(buf, len);
    w.seek(len - 8);
    w.be32(d[1]);
    w.be32(d[0]);
    return 0;
}

// Returns 1 for a match, 0 for a mismatch or a buffer under 8 bytes, and -1 when no key can be
// built, so compare the result with 1. A match shortens *len by 8, say from 72 to 64, and leaves
// the signature bytes zeroed; otherwise they are put back.
int auth_validate_signature(void *buf, size_t *len)
{
    if (!len || *len < 8)
        return 0;
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint8_t saved[8];
    memcpy(saved, p + *len - 8, 8);
    memset(p + *len - 8, 0, 8);
    uint32_t sum = auth_checksum_struct(buf, *len);
    QvfsSecretKey_t key;
    if (process_key(&key) != 0) {
        memcpy(p + *len - 8, saved, 8);
        return -1;
    }
    uint32_t d[4];
    auth_keyed_digest(&key, sum, sum, d);
    explicit_bzero(&key, sizeof key);
    uint8_t want[8];
    ZrByteWriter w(want, sizeof want);
    w.be32(d[1]);
    w.be32(d[0]);
    if (!auth_ct_equal(want, saved, sizeof want)) {
        memcpy(p + *len - 8, saved, 8);
        return 0;
    }
    *len -= 8;
    return 1;
}

// Two position-weighted sums of the password, wrapping at 32 bits, seed the keyed digest. A null
// password gives the same result as an empty one. The result depends on the process key, so a new
// secret invalidates a stored password digest.
int generate_password_key(const char *password, uint32_t key_list[4])
{
    uint32_t s1 = 0, s2 = 0;
    for (unsigned i = 0; password && password[i]; i++) {
        uint32_t c = static_cast<unsigned char>(password[i]);
        s1 += c << qvauth_pw_shift1(i);
        if (qvauth_pw_in_seed2(i))
            s2 += c << qvauth_pw_shift2(i);
    }
    QvfsSecretKey_t key;
    if (process_key(&key) != 0)
        return -1;
    auth_keyed_digest(&key, s1, s2, key_list);
    explicit_bzero(&key, sizeof key);
    return 0;
}

// Returns 1 on a match and -1 when the password file cannot be opened or parsed. A process key
// that cannot be built gives 0, the same as a wrong password.
int verify_password(const char *password)
{
    char path[1024];
    snprintf(path, sizeof path, "%s/.admin_password", GetZrfsConfigDir());
    // A FIFO in the password file's place must not hang the check.
    int err = 0;
    FILE *f = FopenRegular(path, &err);
    if (!f) {
        auth_log(LOG_INFO, "failed to open password file: %s", path);
        return -1;
    }
    unsigned w[4];
    int n = fscanf(f, "%x:%x:%x:%x", &w[0], &w[1], &w[2], &w[3]);
    fclose(f);
    if (n != 4) {
        auth_log(LOG_ERR, "failed to read password file");
        return -1;
    }
    uint32_t d[4];
    if (generate_password_key(password, d) != 0)
        return 0;
    uint32_t filew[4] = {w[0], w[1], w[2], w[3]};
    return auth_ct_equal(filew, d, sizeof d) ? 1 : 0;
}
