// Shared fixtures of the messaging tests: a private configuration directory,
// the secret file, and a clock that lets waits "expire" at once.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <string>
#include <vector>
#include "authlib/qvauth.h"
#include "libfsmcomm/fsmcomm.h"
#include "libutil/zrenv.h"
#include "libutil/zrnet.h"
#include "libutil/zrsockio.h"
#include "sim/simcore.h"
#include "tests/support/seam_scope.h"
#include "tests/support/wait_until.h"

namespace fsmtest {

// The configuration directory is fixed before anything reads it, as the
// install roots are resolved once per process.
inline const std::string &ConfDir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qvfsmtest.XXXXXX";
        const char *d = mkdtemp(tmpl);
        setenv("ZRFSCONF", d, 1);
        atexit([] {
            const char *dir = getenv("ZRFSCONF");
            if (dir)
                nftw(dir, [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 8,
                     FTW_DEPTH | FTW_PHYS);
        });
        return std::string(d);
    }();
    return dir;
}
static const std::string &conf_dir_init = ConfDir();

inline std::string SecretPath() { return ConfDir() + "/.auth_secret"; }

inline void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    unlink(path.c_str());
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    chmod(path.c_str(), mode);
}
inline void WriteSecret(const std::string &line, mode_t mode = 0600) { WriteFile(SecretPath(), line + "\n", mode); }
inline void RemoveSecret()
{
    unlink(SecretPath().c_str());
    SecretRead.store(0);
}

// Log lines of the authentication code.
inline std::vector<std::string> &AuthLines()
{
    static std::vector<std::string> lines;
    return lines;
}
inline std::mutex &AuthLinesLock()
{
    static std::mutex mu;   // stand-in servers log from their own threads
    return mu;
}
inline void CaptureAuthLog()
{
    std::lock_guard<std::mutex> g(AuthLinesLock());
    AuthLines().clear();
    AuthLogFn.store([](int, const char *t) {
        std::lock_guard<std::mutex> g2(AuthLinesLock());
        AuthLines().push_back(t);
    });
}
inline bool Logged(const std::string &needle)
{
    std::lock_guard<std::mutex> g(AuthLinesLock());
    for (auto &l : AuthLines())
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

// A fake clock for the waits of the library. A wait with a limit moves the
// clock to the limit and reports a time-out once the peer is known to stay
// silent: a stand-in that chose not to answer (SimMarkSilent), or, with
// connects_hang, a connect still in progress (a listener whose queue is
// full). Otherwise it waits for real readiness, for as long as the grace
// allows: long by default, so a stand-in slowed by load is never taken for
// a silent one; a test may shorten it where no stand-in can say so. Waits
// without limit stay real.
struct FakeTime {
    static constexpr int kLongGraceMs = 20000;
    static inline std::atomic<uint64_t> now{1000000};
    static inline std::atomic<int> grace_ms{kLongGraceMs};
    static inline std::atomic<bool> connects_hang{false};
    static inline std::vector<int> poll_limits;
    static inline std::vector<unsigned> sleeps;
    static inline std::mutex mu;    // the vectors; stand-in threads may wait too

    static bool Silent(const struct pollfd *fds, nfds_t n)
    {
        for (nfds_t i = 0; i < n; i++) {
            struct sockaddr_storage ss = {};
            socklen_t sl = sizeof ss;
            if (getsockname(fds[i].fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0)
                continue;
            uint16_t port = 0;
            if (ss.ss_family == AF_INET)
                port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
            else if (ss.ss_family == AF_INET6)
                port = ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
            if (port != 0 && SimIsSilentPeer(port))
                return true;
            sl = sizeof ss;
            if (connects_hang.load() && getpeername(fds[i].fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0 &&
                errno == ENOTCONN)
                return true;
        }
        return false;
    }

    static int Poll(struct pollfd *fds, nfds_t n, int timeout)
    {
        {
            std::lock_guard<std::mutex> g(mu);
            poll_limits.push_back(timeout);
        }
        if (timeout < 0)
            return ::poll(fds, n, -1);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms.load());
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            int slice = left.count() < 10 ? static_cast<int>(left.count() < 0 ? 0 : left.count()) : 10;
            int rc = ::poll(fds, n, slice);
            if (rc != 0)
                return rc;
            if (slice < 10 || Silent(fds, n))
                break;
        }
        now += static_cast<uint64_t>(timeout);
        return 0;
    }
    static uint64_t Now() { return now.load(); }
    static uint64_t MonoUsec() { return now.load() * 1000u; }
    static void SleepUsec(uint64_t usec)
    {
        {
            std::lock_guard<std::mutex> g(mu);
            sleeps.push_back(static_cast<unsigned>(usec / 1000u));
        }
        now += usec / 1000u;
    }
    static void WallTime(struct timeval *tv)
    {
        tv->tv_sec = 1700000000 + static_cast<time_t>(now.load() / 1000);
        tv->tv_usec = 0;
    }
    static uint32_t Wall() { return 1700000000u + static_cast<uint32_t>(now.load() / 1000); }

    static constexpr zr_env_ops_t ops = {
        .gettimeofday_fn = WallTime, .monotonic_usec_fn = MonoUsec, .sleep_usec_fn = SleepUsec, .poll_fn = Poll};
    ScopedInstall<zr_env_ops_t> installed{ZrEnvInstall, &ops};
    explicit FakeTime(int grace = kLongGraceMs)
    {
        grace_ms = grace;
        poll_limits.clear();
        sleeps.clear();
    }
};

struct ScopedEnv {
    std::string name;
    ScopedEnv(const char *n, const char *v) : name(n)
    {
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~ScopedEnv() { unsetenv(name.c_str()); }
};

struct SockPair {
    int a = -1, b = -1;     // a: the library's end, b: the test's peer
    SockPair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~SockPair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    void ClosePeer()
    {
        close(b);
        b = -1;
    }
};

inline void Put(int fd, const std::vector<uint8_t> &bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// ::ffff:a.b.c.d from dotted text.
inline in46addr_t Mapped(const char *v4)
{
    in46addr_t a;
    struct in_addr x;
    inet_pton(AF_INET, v4, &x);
    ZrInToMapped(x, &a);
    return a;
}

// A connected socket to a stand-in on the loopback address, or -1.
inline int ConnectLoopback(uint16_t port)
{
    in46addr_t lo;
    GetLoopbackAddr(&lo);
    int err = 0;
    return SockConnect(&lo, port, &err);
}

// A listener whose accept queue is full: a first connection fills it and is
// never accepted, so every further connect stays in progress (the kernel
// drops its handshake) until the connecting side gives up.
struct FullListener {
    int lfd = -1, filler = -1;
    uint16_t port = 0;
    FullListener()
    {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t sl = sizeof sa;
        if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 0) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &sl) != 0)
            return;
        port = ntohs(sa.sin_port);
        filler = ConnectLoopback(port);
        FakeTime::connects_hang = true;
    }
    ~FullListener()
    {
        FakeTime::connects_hang = false;
        if (filler >= 0)
            close(filler);
        if (lfd >= 0)
            close(lfd);
    }
    bool Ready() const { return filler >= 0; }
};

// The big-endian number of n bytes at off.
inline uint32_t BE(const std::vector<uint8_t> &b, size_t off, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | b[off + i];
    return v;
}

}  // namespace fsmtest
