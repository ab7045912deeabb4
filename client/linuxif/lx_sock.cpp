// Kernel sockets over the host's TCP sockets, with the socket fault points.
//
// The kernel's socket calls and the host's agree on option numbers and error
// values on this platform; the layer still names every one it accepts, so a
// client bug shows as -EINVAL here rather than as a surprise option.
#include "client/linuxif/lx_internal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Implements the layer's stream sockets on host file descriptors: create and accept wrap a
// descriptor in a heap object, the other calls act on it, and release closes and frees it.
// Addresses and I/O vectors are converted to host form on the way in, and failures come back as
// negative error numbers. Send and receive work on a private copy of the vectors, which they move
// forward after partial transfers. Fault points let create, connect, send and receive fail without
// the host being asked. An atomic count of live sockets is kept for tests.
static_assert(LINUXIF_ECONNRESET == ECONNRESET && LINUXIF_EPIPE == EPIPE && LINUXIF_EINVAL == EINVAL &&
                  LINUXIF_ECONNREFUSED == ECONNREFUSED && LINUXIF_EADDRINUSE == EADDRINUSE,
              "host error numbers are the kernel's");
static_assert(int{LINUXIF_MSG_WAITALL} == int{MSG_WAITALL}, "wait-for-all flag");

struct linuxif_socket {
    int so_fd;
    int so_family;      // LINUXIF_AF_*
    long so_sends;      // send calls made (atomic; for tests)
};

namespace {

long g_live = 0;        // atomic

// Call it straight after the failed host call, before anything else can change errno. The fallback
// to EIO keeps a failure from being returned as 0.
int neg_errno() { return errno > 0 ? -errno : -LINUXIF_EIO; }

int host_family(int af)
{
    if (af == LINUXIF_AF_INET)
        return AF_INET;
    if (af == LINUXIF_AF_INET6)
        return AF_INET6;
    return -1;
}

// The host form of a layer address; its length, or 0 for an unknown family.
socklen_t to_host(const linuxif_sockaddr_t *a, sockaddr_storage *ss)
{
    // Zeroing also settles the fields not set below, such as the IPv6 flow label and scope id, so
    // a scope is not carried over from the layer's address.
    memset(ss, 0, sizeof *ss);
    if (a->sa_family == LINUXIF_AF_INET) {
        sockaddr_in *s4 = reinterpret_cast<sockaddr_in *>(ss);
        s4->sin_family = AF_INET;
        // The layer keeps the port in host byte order, but the address bytes are already in
        // network order and are copied as they stand.
        s4->sin_port = htons(a->sa_port);
        memcpy(&s4->sin_addr, a->sa_addr, 4);
        return sizeof *s4;
    }
    if (a->sa_family == LINUXIF_AF_INET6) {
        sockaddr_in6 *s6 = reinterpret_cast<sockaddr_in6 *>(ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a->sa_port);
        memcpy(&s6->sin6_addr, a->sa_addr, 16);
        return sizeof *s6;
    }
    return 0;
}

int from_host(const sockaddr_storage *ss, linuxif_sockaddr_t *a)
{
    memset(a, 0, sizeof *a);
    if (ss->ss_family == AF_INET) {
        const sockaddr_in *s4 = reinterpret_cast<const sockaddr_in *>(ss);
        a->sa_family = LINUXIF_AF_INET;
        a->sa_port = ntohs(s4->sin_port);
        memcpy(a->sa_addr, &s4->sin_addr, 4);
        return 0;
    }
    if (ss->ss_family == AF_INET6) {
        const sockaddr_in6 *s6 = reinterpret_cast<const sockaddr_in6 *>(ss);
        a->sa_family = LINUXIF_AF_INET6;
        a->sa_port = ntohs(s6->sin6_port);
        memcpy(a->sa_addr, &s6->sin6_addr, 16);
        return 0;
    }
    return -LINUXIF_EINVAL;
}

bool known_option(int level, int name)
{
    // Accepted names are passed to the host unchanged, so a new one belongs in this list only if
    // its number is the host's as well.
    if (level == LINUXIF_SOL_SOCKET)
        return name == LINUXIF_SO_REUSEADDR || name == LINUXIF_SO_SNDBUF || name == LINUXIF_SO_RCVBUF ||
               name == LINUXIF_SO_KEEPALIVE || name == LINUXIF_SO_SNDBUFFORCE || name == LINUXIF_SO_RCVBUFFORCE;
    return level == LINUXIF_SOL_TCP && name == LINUXIF_TCP_NODELAY;
}

// Takes over fd only on success; after a null return the caller still owns it and must close it.
// Raising the live count here covers both created and accepted sockets, and release lowers it.
linuxif_socket *wrap(int fd, int family)
{
    linuxif_socket *so = static_cast<linuxif_socket *>(malloc(sizeof *so));
    if (so == nullptr)
        return nullptr;
    so->so_fd = fd;
    so->so_family = family;
    so->so_sends = 0;
    __atomic_add_fetch(&g_live, 1, __ATOMIC_RELAXED);
    return so;
}

// Vectors of the layer as the host's. A kernel socket takes up to 1024
// (the proxy path passes its header and one vector per pinned page); up to
// 8 stay on the stack.
constexpr int kMaxIov = 1024;

// v points either at small or at a malloc'ed array, and the destructor frees only the latter.
// Copying is deleted because a copied v would point into the other object or be freed twice.
struct HostIov {
    struct iovec small[8];
    struct iovec *v = small;
    HostIov() = default;
    HostIov(const HostIov &) = delete;
    HostIov &operator=(const HostIov &) = delete;
    ~HostIov()
    {
        if (v != small)
            free(v);
    }
};

// Copies vectors until they cover len bytes and returns how many were used, or a negative error.
// The vectors may hold more than len but not less: lengths 100 and 200 with len 150 give entries
// of 100 and 50, while len 400 gives -EINVAL. A len of 0 gives 0 entries, though iovcnt must still
// be at least 1.
int host_iov(const linuxif_iovec_t *iov, int iovcnt, size_t len, HostIov *h)
{
    if (iovcnt < 1 || iovcnt > kMaxIov)
        return -LINUXIF_EINVAL;
    if (iovcnt > 8) {
        h->v = static_cast<struct iovec *>(malloc(sizeof(struct iovec) * static_cast<size_t>(iovcnt)));
        if (h->v == nullptr) {
            h->v = h->small;
            return -LINUXIF_ENOMEM;
        }
    }
    struct iovec *out = h->v;
    size_t left = len;
    int n = 0;
    for (int i = 0; i < iovcnt && left > 0; i++) {
        size_t take = iov[i].iov_len < left ? static_cast<size_t>(iov[i].iov_len) : left;
        out[n].iov_base = iov[i].iov_base;
        out[n].iov_len = take;
        left -= take;
        n++;
    }
    if (left != 0)
        return -LINUXIF_EINVAL;
    return n;
}

// Moves the vectors past `done` bytes.
int advance(struct iovec *v, int n, size_t done)
{
    // Returns how many vectors are used up and trims the next one in place, which is why callers
    // pass their own copy. With lengths 100 and 50 and done 120, it returns 1 and leaves v[1]
    // starting 20 bytes further on with 30 to go.
    int i = 0;
    while (i < n && done >= v[i].iov_len) {
        done -= v[i].iov_len;
        i++;
    }
    if (i < n) {
        v[i].iov_base = static_cast<char *>(v[i].iov_base) + done;
        v[i].iov_len -= done;
    }
    return i;
}

} // namespace

int linuxif_sock_create(int af, int type, int proto, linuxif_socket **sop)
{
    *sop = nullptr;
    int hf = host_family(af);
    if (hf < 0 || type != LINUXIF_SOCK_STREAM)
        return -LINUXIF_EINVAL;
    if (lx_fault_fire(LINUXIF_FAULT_SOCK_CREATE))
        return -LINUXIF_ENOBUFS;
    int fd = socket(hf, SOCK_STREAM | SOCK_CLOEXEC, proto);
    if (fd < 0)
        return neg_errno();
    linuxif_socket *so = wrap(fd, af);
    if (so == nullptr) {
        close(fd);
        return -LINUXIF_ENOMEM;
    }
    *sop = so;
    return 0;
}

int linuxif_sock_bind(linuxif_socket *so, const linuxif_sockaddr_t *addr)
{
    sockaddr_storage ss;
    socklen_t sl = to_host(addr, &ss);
    if (sl == 0)
        return -LINUXIF_EINVAL;
    return bind(so->so_fd, reinterpret_cast<sockaddr *>(&ss), sl) == 0 ? 0 : neg_errno();
}

int linuxif_sock_setsockopt(linuxif_socket *so, int level, int name, const void *val, int len)
{
    if (!known_option(level, name) || val == nullptr || len < 0)
        return -LINUXIF_EINVAL;
    int hl = level == LINUXIF_SOL_SOCKET ? SOL_SOCKET : IPPROTO_TCP;
    if (setsockopt(so->so_fd, hl, name, val, static_cast<socklen_t>(len)) == 0)
        return 0;
    // The FORCE forms need a privilege an ordinary process lacks. The plain option is tried
    // instead, and the host may cap the size it grants.
    if (errno == EPERM && (name == LINUXIF_SO_SNDBUFFORCE || name == LINUXIF_SO_RCVBUFFORCE)) {
        int plain = name == LINUXIF_SO_SNDBUFFORCE ? SO_SNDBUF : SO_RCVBUF;
        return setsockopt(so->so_fd, SOL_SOCKET, plain, val, static_cast<socklen_t>(len)) == 0 ? 0 : neg_errno();
    }
    return neg_errno();
}

int linuxif_sock_getsockopt(linuxif_socket *so, int level, int name, void *val, int *len)
{
    if (!known_option(level, name) || val == nullptr || len == nullptr || *len < 0)
        return -LINUXIF_EINVAL;
    int hl = level == LINUXIF_SOL_SOCKET ? SOL_SOCKET : IPPROTO_TCP;
    // *len is the buffer size on entry and the size the host wrote on return; after an error it is
    // unchanged.
    socklen_t sl = static_cast<socklen_t>(*len);
    if (getsockopt(so->so_fd, hl, name, val, &sl) != 0)
        return neg_errno();
    *len = static_cast<int>(sl);
    return 0;
}

int linuxif_sock_connect(linuxif_socket *so, const linuxif_sockaddr_t *addr, int flags)
{
    if (flags != 0)
        return -LINUXIF_EINVAL;
    linuxif_might_sleep("linuxif_sock_connect");
    sockaddr_storage ss;
    socklen_t sl = to_host(addr, &ss);
    if (sl == 0)
        return -LINUXIF_EINVAL;
    if (lx_fault_fire(LINUXIF_FAULT_SOCK_CONNECT))
        return -LINUXIF_ECONNREFUSED;
    // On Linux a repeated connect on a blocking socket goes on waiting for the attempt already
    // under way, so a signal does not end it.
    for (;;) {
        if (connect(so->so_fd, reinterpret_cast<sockaddr *>(&ss), sl) == 0)
            return 0;
        if (errno != EINTR)
            return neg_errno();
    }
}

int linuxif_sock_listen(linuxif_socket *so, int backlog)
{
    return listen(so->so_fd, backlog) == 0 ? 0 : neg_errno();
}

int linuxif_sock_accept(linuxif_socket *so, linuxif_socket **newsop, int flags)
{
    *newsop = nullptr;
    if (flags != 0)
        return -LINUXIF_EINVAL;
    linuxif_might_sleep("linuxif_sock_accept");
    int fd;
    do {
        // Close-on-exec is not inherited from the listener, so it is asked for again here.
        fd = accept4(so->so_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return neg_errno();
    linuxif_socket *ns = wrap(fd, so->so_family);
    if (ns == nullptr) {
        close(fd);
        return -LINUXIF_ENOMEM;
    }
    *newsop = ns;
    return 0;
}

namespace {
// getpeername and getsockname have the same signature, so one body serves both. An address that is
// neither IPv4 nor IPv6 gives -EINVAL with *addr zeroed.
int sock_name(linuxif_socket *so, linuxif_sockaddr_t *addr, int (*get)(int, sockaddr *, socklen_t *))
{
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (get(so->so_fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0)
        return neg_errno();
    return from_host(&ss, addr);
}
} // namespace

int linuxif_sock_getpeername(linuxif_socket *so, linuxif_sockaddr_t *addr) { return sock_name(so, addr, getpeername); }
int linuxif_sock_getname(linuxif_socket *so, linuxif_sockaddr_t *addr) { return sock_name(so, addr, getsockname); }

// Returns len, or a smaller count if an error stops the transfer partway; that short count is then
// the caller's only sign of the error. A negative value means nothing was sent.
long linuxif_sock_sendmsg(linuxif_socket *so, const linuxif_iovec_t *iov, int iovcnt, size_t len, int flags)
{
    if (flags != 0)
        return -LINUXIF_EINVAL;
    HostIov hv;
    int n = host_iov(iov, iovcnt, len, &hv);
    struct iovec *v = hv.v;
    if (n < 0)
        return n;
    if (lx_fault_fire(LINUXIF_FAULT_SOCK_SEND))
        return -LINUXIF_EPIPE;
    // Counted once per call, however many host calls the loop makes. Rejected arguments and the
    // injected failure above are not counted.
    __atomic_add_fetch(&so->so_sends, 1, __ATOMIC_RELAXED);
    // A kernel send on a blocking stream goes on until everything is queued;
    // the host may stop early on a signal, so the layer carries on for it.
    size_t done = 0;
    int first = 0;
    while (done < len) {
        struct msghdr mh = {};
        mh.msg_iov = v + first;
        mh.msg_iovlen = static_cast<size_t>(n - first);
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which by
        // default kills the process, instead of returning EPIPE.
        ssize_t w = sendmsg(so->so_fd, &mh, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? static_cast<long>(done) : neg_errno();
        }
        done += static_cast<size_t>(w);
        // advance counts from the pointer it is given, so its result is added to first rather than
        // replacing it.
        first += advance(v + first, n - first, static_cast<size_t>(w));
    }
    return static_cast<long>(done);
}

// A peek or no-wait call makes one successful host call, a plain receive returns with the first
// data, and WAITALL loops until len bytes, end of stream or an error. With a nonzero len, 0 means
// the peer has finished sending.
long linuxif_sock_recvmsg(linuxif_socket *so, const linuxif_iovec_t *iov, int iovcnt, size_t len, int flags)
{
    if ((flags & ~(LINUXIF_MSG_WAITALL | LINUXIF_MSG_PEEK | LINUXIF_MSG_DONTWAIT)) != 0)
        return -LINUXIF_EINVAL;
    HostIov hv;
    int n = host_iov(iov, iovcnt, len, &hv);
    struct iovec *v = hv.v;
    if (n < 0)
        return n;
    // This branch leaves before the receive fault point and ignores WAITALL if it is also set.
    if ((flags & (LINUXIF_MSG_PEEK | LINUXIF_MSG_DONTWAIT)) != 0) {
        // A look at what has arrived: one call, nothing waited for.
        struct msghdr mh = {};
        mh.msg_iov = v;
        mh.msg_iovlen = static_cast<size_t>(n);
        int hf = ((flags & LINUXIF_MSG_PEEK) ? MSG_PEEK : 0) | ((flags & LINUXIF_MSG_DONTWAIT) ? MSG_DONTWAIT : 0);
        ssize_t r;
        do {
            r = recvmsg(so->so_fd, &mh, hf);
        } while (r < 0 && errno == EINTR);
        return r < 0 ? neg_errno() : static_cast<long>(r);
    }
    if (lx_fault_fire(LINUXIF_FAULT_SOCK_RECV)) {
        // The real connection is shut down too, so the peer and later calls on this socket also
        // find it broken.
        shutdown(so->so_fd, SHUT_RDWR);
        return -LINUXIF_ECONNRESET;
    }
    bool all = (flags & LINUXIF_MSG_WAITALL) != 0;
    size_t done = 0;
    int first = 0;
    while (done < len) {
        struct msghdr mh = {};
        mh.msg_iov = v + first;
        mh.msg_iovlen = static_cast<size_t>(n - first);
        // Even with MSG_WAITALL the host may return short, for example on a signal, so the loop
        // asks for the rest.
        ssize_t r = recvmsg(so->so_fd, &mh, all ? MSG_WAITALL : 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // Bytes already taken off the stream must be reported, or the caller would lose its
            // place in it.
            return done > 0 ? static_cast<long>(done) : neg_errno();
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
        if (!all)
            break;
        first += advance(v + first, n - first, static_cast<size_t>(r));
    }
    return static_cast<long>(done);
}

int linuxif_sock_shutdown(linuxif_socket *so, int how)
{
    // An out-of-range how maps to SHUT_RDWR here, but the check below rejects it before h is used.
    int h = how == LINUXIF_SHUT_RD ? SHUT_RD : how == LINUXIF_SHUT_WR ? SHUT_WR : SHUT_RDWR;
    if (how < LINUXIF_SHUT_RD || how > LINUXIF_SHUT_RDWR)
        return -LINUXIF_EINVAL;
    // A stream never connected has nothing to shut down; a listener still
    // has its waiting accept woken.
    if (shutdown(so->so_fd, h) == 0 || errno == ENOTCONN)
        return 0;
    return neg_errno();
}

// Accepts null. No other thread may still be using the socket: the object is freed, and the host
// can give the same descriptor number to the next file opened.
void linuxif_sock_release(linuxif_socket *so)
{
    if (so == nullptr)
        return;
    close(so->so_fd);
    free(so);
    __atomic_sub_fetch(&g_live, 1, __ATOMIC_RELAXED);
}

// Once every created and accepted socket has been released this is back at 0, so a test can use it
// to find leaks.
long linuxif_test_sock_live(void) { return __atomic_load_n(&g_live, __ATOMIC_RELAXED); }

long linuxif_test_sock_sends(linuxif_socket *so) { return __atomic_load_n(&so->so_sends, __ATOMIC_RELAXED); }
