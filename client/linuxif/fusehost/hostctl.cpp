#include "client/linuxif/fusehost/hostctl.h"
#include "client/linuxif/fusehost/fusell.h"
#include "client/linuxif/fusehost/hostpath.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include "client/linuxif/linuxif.h"
#include "client/linuxif/linuxif_module.h"
#include "include/zrhostmsg.h"
#include "libutil/zrsockio.h"

namespace {

struct Conn {
    int fd = -1;
    int pid = 0;                // the connecting process, for the log
    uint32_t uid = 0;           // the connecting user, for the limits
    std::thread th;
    bool done = false;          // the thread has ended (under the server lock)
    linuxif_task *busy = nullptr;   // set while a request runs for the caller
    int busy_pidfd = -1;            // the end of the process that sent it, watched
    uint64_t busy_id = 0;           // which request that is
    bool caller_gone = false;       // the watcher ended that request's wait
};

// Refusals of one user's connections, logged once in a while.
struct Refusals {
    uint64_t last_ms = 0;
    unsigned since = 0;
};

}  // namespace

struct HostMount {
    uint32_t dev;                   // the mount's device number, its name here
    std::string target;
    linuxif_super_block *sb;
    HostFuse *fuse;
};

struct HostCtlServer {
    std::string path;
    const linuxif_fs_type_t *ft = nullptr;
    std::string fstype;
    HostCtlLimits limits;
    std::mutex mount_lock;          // mounts and the device numbers
    std::list<HostMount> mounts;
    uint32_t next_dev = 1;
    int listen_fd = -1;
    int wake[2] = {-1, -1};     // tells the watcher that busy requests or mounts changed
    std::mutex lock;
    std::vector<uint32_t> gone;     // mounts unmounted from outside, to end
    std::list<Conn> conns;
    std::map<uint32_t, Refusals> refused;   // by user (accept thread only)
    std::vector<int> stale_pidfds;          // requests' watches, closed by the watcher
    uint64_t last_request = 0;              // numbers the requests watched
    bool stopping = false;
    std::thread acceptor, watcher;
};

namespace {

void Wake(HostCtlServer *s)
{
    char c = 1;
    (void)!write(s->wake[1], &c, 1);
}

// Stops serving a mount, then unmounts it in the client. A mount whose
// requests did not end is left as it is (its inodes are still in use):
// -EBUSY.
int Unmount(HostMount &m)
{
    if (!HostFuseUnmount(m.fuse)) {
        fprintf(stderr, "zrfs_host: %s: requests still running; the client's unmount was not done\n",
                m.target.c_str());
        return -EBUSY;
    }
    int rc = linuxif_umount(m.sb);
    fprintf(stderr, "zrfs_host: %s unmounted (%d)\n", m.target.c_str(), rc);
    return rc;
}

// Mounts whose mount point was unmounted from outside: the client's mount
// ends too, as a kernel ends a file system's mount at its umount(2).
void EndGoneMounts(HostCtlServer *s)
{
    std::vector<uint32_t> gone;
    {
        std::lock_guard<std::mutex> g(s->lock);
        gone.swap(s->gone);
    }
    for (uint32_t dev : gone) {
        std::lock_guard<std::mutex> g(s->mount_lock);
        for (auto it = s->mounts.begin(); it != s->mounts.end(); ++it)
            if (it->dev == dev) {
                fprintf(stderr, "zrfs_host: %s was unmounted from outside\n", it->target.c_str());
                // One whose requests did not end stays for the stop to try again.
                if (Unmount(*it) != -EBUSY)
                    s->mounts.erase(it);
                break;
            }
    }
}

// A caller that goes away while its request waits ends that wait, as the
// kernel ends the waits of a dying process: the process that sent the
// request ends, or nobody holds the connection any more.
void WatchLoop(HostCtlServer *s)
{
    constexpr nfds_t kMax = 1 + 2 * 512;
    for (;;) {
        struct pollfd fds[kMax];
        uint64_t ids[kMax];
        nfds_t n = 0;
        fds[n++] = {s->wake[0], POLLIN, 0};
        {
            std::lock_guard<std::mutex> g(s->lock);
            for (int fd : s->stale_pidfds)
                close(fd);
            s->stale_pidfds.clear();
            if (s->stopping)
                return;
            for (auto &c : s->conns)
                if (c.busy != nullptr && n + 2 <= kMax) {
                    ids[n] = ids[n + 1] = c.busy_id;
                    fds[n++] = {c.fd, POLLRDHUP, 0};
                    fds[n++] = {c.busy_pidfd, POLLIN, 0};
                }
        }
        if (poll(fds, n, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN) {
            char b[64];
            (void)!read(s->wake[0], b, sizeof b);
            EndGoneMounts(s);
        }
        // Only the request that was watched: its connection may carry
        // another one by now, or be gone.
        std::lock_guard<std::mutex> g(s->lock);
        for (nfds_t k = 1; k < n; k++)
            if (fds[k].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))
                for (auto &c : s->conns)
                    if (c.busy != nullptr && c.busy_id == ids[k]) {
                        linuxif_host_interrupt(c.busy);
                        c.busy = nullptr;
                        c.caller_gone = true;
                    }
    }
}

// The request of process pid runs on task t; nullptr ends it. false when
// that process cannot be watched (it is gone already).
bool SetBusy(HostCtlServer *s, Conn *c, linuxif_task *t, int pid)
{
    int pidfd = -1;
    if (t != nullptr) {
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            return false;
    }
    {
        std::lock_guard<std::mutex> g(s->lock);
        // The watcher may still poll the last one: it closes it itself.
        if (c->busy_pidfd >= 0)
            s->stale_pidfds.push_back(c->busy_pidfd);
        c->busy = t;
        c->busy_pidfd = pidfd;
        c->busy_id = ++s->last_request;
    }
    Wake(s);
    return true;
}

// The NUL-terminated texts of a payload; false when one is not terminated
// inside it or the count is wrong.
bool Texts(const std::string &p, size_t want, std::string *out)
{
    size_t at = 0;
    for (size_t i = 0; i < want; i++) {
        size_t nul = p.find('\0', at);
        if (nul == std::string::npos)
            return false;
        out[i] = p.substr(at, nul - at);
        at = nul + 1;
    }
    return at == p.size();
}

// The mount's data as the kernel takes it: up to a page from the caller,
// less when the caller's memory ends before the page does.
int CopyMountData(uint64_t addr, char *page)
{
    memset(page, 0, 4096);
    if (addr == 0)
        return 0;
    const void *from = reinterpret_cast<const void *>(static_cast<uintptr_t>(addr));
    if (linuxif_copy_from_user(page, from, 4096) == 0)
        return 0;
    size_t to_end = 4096 - static_cast<size_t>(addr & 4095);
    return linuxif_copy_from_user(page, from, to_end) == 0 ? 0 : -EFAULT;
}

int DoMount(HostCtlServer *s, const linuxif_caller_t &caller, uint64_t flags, uint64_t data, const std::string &p)
{
    std::string t[3];   // source, target, type
    // A relative mount point would be taken from this process's directory,
    // not the caller's.
    if (!Texts(p, 3, t) || t[1].empty() || t[1][0] != '/')
        return -EINVAL;
    if (t[2] != s->fstype)
        return -ENODEV;
    struct stat st;
    if (stat(t[1].c_str(), &st) != 0)
        return -errno;
    if (!S_ISDIR(st.st_mode))
        return -ENOTDIR;
    std::lock_guard<std::mutex> g(s->mount_lock);
    for (auto &m : s->mounts)
        if (m.target == t[1])
            return -EBUSY;
    static char page[4096];     // under mount_lock
    linuxif_host_enter(&caller);
    int rc = CopyMountData(data, page);
    linuxif_super_block *sb = nullptr;
    uint32_t dev = s->next_dev++;
    if (rc == 0)
        rc = linuxif_mount(s->ft, dev, static_cast<uint32_t>(flags), page, &sb);
    linuxif_host_leave();
    if (rc != 0)
        return rc;
    std::string why;
    auto gone = [s, dev] {
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->gone.push_back(dev);
        }
        Wake(s);
    };
    HostFuse *h = HostFuseMount(sb, t[1], t[0].empty() ? s->fstype : t[0], gone, &why);
    if (h == nullptr) {
        fprintf(stderr, "zrfs_host: %s not served at %s: %s\n", t[0].c_str(), t[1].c_str(), why.c_str());
        linuxif_host_enter(&caller);
        (void)linuxif_umount(sb);
        linuxif_host_leave();
        return -EIO;
    }
    s->mounts.push_back({dev, t[1], sb, h});
    fprintf(stderr, "zrfs_host: %s mounted on %s\n", t[0].c_str(), t[1].c_str());
    return 0;
}

int DoUmount(HostCtlServer *s, const linuxif_caller_t &caller, const std::string &p)
{
    std::string t[1];
    if (!Texts(p, 1, t))
        return -EINVAL;
    std::lock_guard<std::mutex> g(s->mount_lock);
    for (auto it = s->mounts.begin(); it != s->mounts.end(); ++it)
        if (it->target == t[0]) {
            linuxif_host_enter(&caller);
            int rc = Unmount(*it);
            linuxif_host_leave();
            if (rc != -EBUSY)
                s->mounts.erase(it);
            return rc;
        }
    return -EINVAL;
}

int DoServes(HostCtlServer *s, const std::string &p)
{
    std::string t[1];
    if (!Texts(p, 1, t))
        return -EINVAL;
    std::lock_guard<std::mutex> g(s->mount_lock);
    for (auto &m : s->mounts)
        if (m.target == t[0])
            return 0;
    return -ENOENT;
}

bool Answer(int fd, int rc)
{
    zrhost_ans_t a{ZRHOST_MAGIC, rc >= 0 ? rc : -1, rc >= 0 ? 0 : -rc};
    uint8_t b[ZRHOST_ANS_SIZE];
    zrhost_ans_encode(&a, b);
    return ZrSendAll(fd, b, sizeof b, ZR_NO_DEADLINE) == 0;
}

// One request's sender as the kernel named it when the bytes were sent:
// the process's number in our namespace and its ids.
struct Sender {
    int32_t pid = 0;
    uint32_t uid = 0, gid = 0;
};

enum {
    kRecvWhole = 1,
    kRecvEnd = 0,           // the connection ended before the first byte
    kRecvFailed = -1,       // an error, or an end part-way
    kRecvNoSender = -2,     // see RecvFromSender
    kRecvLate = -3,         // the deadline passed part-way
    kRecvIdle = -4,         // no request began in the idle time
    kRecvMalformed = -5,    // not a request of this version
};

// Reads exactly n bytes by the deadline, each piece with the credentials the
// kernel attached to it, all the same: kRecvWhole with them in *who, else
// kRecvEnd, kRecvFailed, kRecvLate, or kRecvNoSender for a piece without
// credentials (or a sender the kernel cannot name here), another sender's
// piece, or descriptors passed along.
int RecvFromSender(int fd, void *buf, size_t n, uint64_t deadline, Sender *who)
{
    size_t got = 0;
    while (got < n) {
        short rev = 0;
        if (ZrWaitFd(fd, POLLIN, 1, deadline, &rev) != 0)
            return errno == ETIMEDOUT ? kRecvLate : kRecvFailed;
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int))];
        iovec iov{static_cast<char *>(buf) + got, n - got};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        ssize_t r = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (r <= 0)
            return r == 0 && got == 0 ? kRecvEnd : kRecvFailed;
        bool have = false, rights = (mh.msg_flags & MSG_CTRUNC) != 0;
        ucred cr{};
        for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
            if (cm->cmsg_level != SOL_SOCKET)
                continue;
            if (cm->cmsg_type == SCM_CREDENTIALS && cm->cmsg_len == CMSG_LEN(sizeof cr)) {
                memcpy(&cr, CMSG_DATA(cm), sizeof cr);
                have = true;
            } else if (cm->cmsg_type == SCM_RIGHTS) {
                // Nothing here takes descriptors: they are closed unused.
                rights = true;
                size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < k; i++) {
                    int passed;
                    memcpy(&passed, CMSG_DATA(cm) + i * sizeof(int), sizeof passed);
                    close(passed);
                }
            }
        }
        if (!have || rights || cr.pid <= 0)
            return kRecvNoSender;
        if (got == 0) {
            who->pid = cr.pid;
            who->uid = cr.uid;
            who->gid = cr.gid;
        } else if (who->pid != cr.pid || who->uid != cr.uid || who->gid != cr.gid) {
            return kRecvNoSender;
        }
        got += static_cast<size_t>(r);
    }
    return kRecvWhole;
}

// A request and its payload, all from one sender, or why not (kRecv*).
struct Request {
    zrhost_req_t q{};
    std::string payload;
    Sender who;
};

// Waits for the next request (until idle_deadline), then reads it whole
// within the idle time: kRecvWhole, or why the connection ends.
int NextRequest(HostCtlServer *s, Conn *c, uint64_t idle_deadline, Request *r)
{
    short rev = 0;
    if (ZrWaitFd(c->fd, POLLIN, 1, idle_deadline, &rev) != 0)
        return errno == ETIMEDOUT ? kRecvIdle : kRecvFailed;
    uint64_t deadline = ZrDeadlineMs(s->limits.idle_ms);
    uint8_t b[ZRHOST_REQ_SIZE];
    int rc = RecvFromSender(c->fd, b, sizeof b, deadline, &r->who);
    if (rc != kRecvWhole)
        return rc;
    if (zrhost_req_decode(b, &r->q) != 0)
        return kRecvMalformed;
    r->payload.assign(r->q.paylen, '\0');
    if (r->q.paylen == 0)
        return kRecvWhole;
    Sender rest;
    rc = RecvFromSender(c->fd, r->payload.data(), r->q.paylen, deadline, &rest);
    if (rc == kRecvWhole && (rest.pid != r->who.pid || rest.uid != r->who.uid || rest.gid != r->who.gid))
        return kRecvNoSender;
    return rc == kRecvEnd ? kRecvFailed : rc;
}

void Serve(HostCtlServer *s, Conn *c)
{
    int ctl = -1;
    linuxif_caller_t opener{};      // who opened the device, for its close
    for (;;) {
        // A device root holds open may stay idle, as an open device file
        // may; anything else has the idle time to send its next request.
        bool held = ctl >= 0 && opener.fsuid == 0;
        Request r;
        int got = NextRequest(s, c, held ? ZR_NO_DEADLINE : ZrDeadlineMs(s->limits.idle_ms), &r);
        if (got == kRecvNoSender)
            fprintf(stderr, "zrfs_host: a request on the connection of process %d has no sender the kernel "
                    "names; connection closed\n", c->pid);
        else if (got == kRecvMalformed)
            fprintf(stderr, "zrfs_host: process %d sent a malformed request; connection closed\n", r.who.pid);
        else if (got == kRecvIdle)
            fprintf(stderr, "zrfs_host: the connection of process %d (user %u) was idle for %d ms; closed\n",
                    c->pid, c->uid, s->limits.idle_ms);
        else if (got == kRecvLate)
            fprintf(stderr, "zrfs_host: process %d (user %u) did not send a whole request within %d ms; "
                    "connection closed\n", c->pid, c->uid, s->limits.idle_ms);
        if (got != kRecvWhole)
            break;
        // The sender's identity, groups and session as they are now; its
        // memory is where its addresses point.
        linuxif_caller_t caller;
        int rc = linuxif_host_read_caller(r.who.pid, r.who.uid, r.who.gid, &caller);
        if (rc != 0) {
            rc = -EPERM;
        } else if (r.q.op == ZRHOST_OP_MOUNT || r.q.op == ZRHOST_OP_UMOUNT) {
            // mount(2) and umount(2) are the super-user's.
            if (r.who.uid != 0)
                rc = -EPERM;
            else if (r.q.op == ZRHOST_OP_MOUNT)
                rc = DoMount(s, caller, r.q.request, r.q.arg, r.payload);
            else
                rc = DoUmount(s, caller, r.payload);
        } else if (r.q.op == ZRHOST_OP_SERVES) {
            rc = DoServes(s, r.payload);
        } else if (r.q.op == ZRHOST_OP_CTL_OPEN) {
            if (ctl >= 0) {
                rc = -EBUSY;
            } else {
                linuxif_host_enter(&caller);
                rc = linuxif_ctldev_open();
                linuxif_host_leave();
                if (rc >= 0) {
                    ctl = rc;
                    opener = caller;
                    rc = 0;
                }
            }
        } else if (r.q.op == ZRHOST_OP_CTL_IOCTL) {
            if (ctl < 0) {
                rc = -EBADF;
            } else if (r.q.request > UINT_MAX) {
                rc = -EINVAL;
            } else if (!SetBusy(s, c, linuxif_current(), caller.tgid)) {
                rc = -EPERM;    // the sender is gone
            } else {
                linuxif_host_enter(&caller);
                {
                    HostPathServing paths(&caller);
                    rc = linuxif_ctldev_ioctl(ctl, static_cast<unsigned int>(r.q.request),
                                              static_cast<unsigned long>(r.q.arg));
                }
                linuxif_host_leave();
                (void)SetBusy(s, c, nullptr, 0);
                std::lock_guard<std::mutex> g(s->lock);
                if (c->caller_gone)
                    fprintf(stderr, "zrfs_host: process %d left during a request; the request ended (%d)\n",
                            caller.tgid, rc);
                c->caller_gone = false;
            }
        } else {
            rc = -EINVAL;
        }
        if (!Answer(c->fd, rc))
            break;
    }
    if (ctl >= 0) {
        linuxif_host_enter(&opener);
        (void)linuxif_ctldev_close(ctl);
        linuxif_host_leave();
    }
    // The peer sees the end now; the descriptor itself goes when reaped.
    shutdown(c->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> g(s->lock);
    c->done = true;
}

// Joins the threads of connections that have ended.
void Reap(HostCtlServer *s)
{
    std::list<Conn> gone;
    {
        std::lock_guard<std::mutex> g(s->lock);
        for (auto it = s->conns.begin(); it != s->conns.end();) {
            auto next = std::next(it);
            if (it->done)
                gone.splice(gone.end(), s->conns, it);
            it = next;
        }
    }
    for (auto &c : gone) {
        c.th.join();
        close(c.fd);
    }
}

// Whether one more connection of user uid fits the limits; the reason when
// not (s->lock held).
const char *Refuse(HostCtlServer *s, uint32_t uid)
{
    int all = 0, unpriv = 0, mine = 0;
    for (auto &c : s->conns) {
        if (c.done)
            continue;
        all++;
        unpriv += c.uid != 0;
        mine += c.uid == uid;
    }
    if (all >= s->limits.total)
        return "the host's connections are all taken";
    if (uid != 0 && mine >= s->limits.per_user)
        return "that user has all the connections one user may have";
    if (uid != 0 && unpriv >= s->limits.unprivileged)
        return "users other than root have all the connections they may have";
    return nullptr;
}

// One line per user for a run of refusals: the first at once, then at most
// one a minute with the count since (accept thread only).
void LogRefusal(HostCtlServer *s, const ucred &cr, const char *why)
{
    Refusals &r = s->refused[cr.uid];
    uint64_t now = ZrNowMs();
    if (r.last_ms != 0 && now - r.last_ms < 60000) {
        r.since++;
        return;
    }
    if (r.since != 0)
        fprintf(stderr, "zrfs_host: connection of process %d (user %u) refused: %s (and %u more since the last "
                "such line)\n", cr.pid, cr.uid, why, r.since);
    else
        fprintf(stderr, "zrfs_host: connection of process %d (user %u) refused: %s\n", cr.pid, cr.uid, why);
    r.last_ms = now;
    r.since = 0;
}

void AcceptLoop(HostCtlServer *s)
{
    for (;;) {
        int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        Reap(s);
        std::lock_guard<std::mutex> g(s->lock);
        if (s->stopping) {
            if (fd >= 0)
                close(fd);
            return;
        }
        if (fd < 0)
            continue;
        // The user who connected is counted against the limits; each request
        // then carries its own sender.
        ucred cr{};
        socklen_t cl = sizeof cr;
        int one = 1;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &cl) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
            close(fd);
            continue;
        }
        if (const char *why = Refuse(s, cr.uid)) {
            LogRefusal(s, cr, why);
            close(fd);
            continue;
        }
        s->conns.emplace_back();
        Conn *c = &s->conns.back();
        c->fd = fd;
        c->pid = cr.pid;
        c->uid = cr.uid;
        c->th = std::thread(Serve, s, c);
    }
}

}  // namespace

HostCtlServer *HostCtlStart(const std::string &path, const linuxif_fs_type_t *ft, const std::string &fstype,
                            std::string *why, const HostCtlLimits &limits)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        *why = "socket path too long: " + path;
        return nullptr;
    }
    memcpy(sa.sun_path, path.c_str(), path.size());
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        (void)mkdir(path.substr(0, slash).c_str(), 0755);
    // Only a stale socket is replaced, never another file.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *why = path + " exists and is not a socket";
            return nullptr;
        }
        unlink(path.c_str());
    }
    HostPathInstall();
    auto *s = new HostCtlServer;
    s->path = path;
    s->ft = ft;
    s->fstype = fstype;
    s->limits = limits;
    s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before any connection: bytes sent before the accept carry their
    // sender's credentials too, and accepted sockets inherit it.
    int one = 1;
    if (s->listen_fd < 0 || setsockopt(s->listen_fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
        bind(s->listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(s->listen_fd, 64) != 0 || pipe2(s->wake, O_CLOEXEC) != 0) {
        *why = path + ": " + strerror(errno);
        if (s->listen_fd >= 0)
            close(s->listen_fd);
        delete s;
        return nullptr;
    }
    // Anyone may connect, as anyone may open a device node: the client checks
    // the caller's identity, which comes with each request.
    (void)chmod(path.c_str(), 0666);
    s->watcher = std::thread(WatchLoop, s);
    s->acceptor = std::thread(AcceptLoop, s);
    return s;
}

bool HostCtlStop(HostCtlServer *s)
{
    if (s == nullptr)
        return true;
    bool whole = true;
    {
        std::lock_guard<std::mutex> g(s->mount_lock);
        for (auto &m : s->mounts)
            if (Unmount(m) == -EBUSY)
                whole = false;
        s->mounts.clear();
    }
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->stopping = true;
        for (auto &c : s->conns) {
            shutdown(c.fd, SHUT_RDWR);
            if (c.busy != nullptr)
                linuxif_host_interrupt(c.busy);
        }
    }
    // Shutting the listening socket down ends the accept, which then sees
    // the stop; a connection by path would not reach it once its file is
    // gone.
    (void)shutdown(s->listen_fd, SHUT_RDWR);
    Wake(s);
    s->acceptor.join();
    s->watcher.join();
    for (auto &c : s->conns) {
        c.th.join();
        close(c.fd);
        if (c.busy_pidfd >= 0)
            close(c.busy_pidfd);
    }
    for (int fd : s->stale_pidfds)
        close(fd);
    close(s->listen_fd);
    close(s->wake[0]);
    close(s->wake[1]);
    unlink(s->path.c_str());
    delete s;
    return whole;
}
