#include "client/linuxif/fusehost/hostctl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include "client/linuxif/linuxif.h"
#include "client/linuxif/linuxif_module.h"
#include "include/zrhostmsg.h"
#include "libutil/zrsockio.h"

namespace {

struct Conn {
    int fd = -1;
    int pid = 0;                // the connected process
    std::thread th;
    bool done = false;          // the thread has ended (under the server lock)
    linuxif_task *busy = nullptr;   // set while a request runs for the caller
    bool caller_gone = false;       // the watcher ended that request's wait
};

}  // namespace

struct HostCtlServer {
    std::string path;
    int listen_fd = -1;
    int wake[2] = {-1, -1};     // tells the watcher that busy requests changed
    std::mutex lock;
    std::list<Conn> conns;
    bool stopping = false;
    std::thread acceptor, watcher;
};

namespace {

void Wake(HostCtlServer *s)
{
    char c = 1;
    (void)!write(s->wake[1], &c, 1);
}

// A caller that goes away while its request waits ends that wait, as the
// kernel ends the waits of a dying process.
void WatchLoop(HostCtlServer *s)
{
    for (;;) {
        struct pollfd fds[256];
        linuxif_task *tasks[256];
        nfds_t n = 0;
        fds[n++] = {s->wake[0], POLLIN, 0};
        {
            std::lock_guard<std::mutex> g(s->lock);
            if (s->stopping)
                return;
            for (auto &c : s->conns)
                if (c.busy != nullptr && n < 256) {
                    tasks[n] = c.busy;
                    fds[n++] = {c.fd, POLLRDHUP, 0};
                }
        }
        if (poll(fds, n, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN) {
            char b[64];
            (void)!read(s->wake[0], b, sizeof b);
        }
        std::lock_guard<std::mutex> g(s->lock);
        for (nfds_t k = 1; k < n; k++)
            if (fds[k].revents & (POLLRDHUP | POLLHUP | POLLERR))
                for (auto &c : s->conns)
                    if (c.busy == tasks[k]) {
                        linuxif_host_interrupt(c.busy);
                        c.busy = nullptr;
                        c.caller_gone = true;
                    }
    }
}

void SetBusy(HostCtlServer *s, Conn *c, linuxif_task *t)
{
    {
        std::lock_guard<std::mutex> g(s->lock);
        c->busy = t;
    }
    Wake(s);
}

bool Answer(int fd, int rc)
{
    zrhost_ans_t a{ZRHOST_MAGIC, rc >= 0 ? rc : -1, rc >= 0 ? 0 : -rc};
    uint8_t b[ZRHOST_ANS_SIZE];
    zrhost_ans_encode(&a, b);
    return ZrSendAll(fd, b, sizeof b, ZR_NO_DEADLINE) == 0;
}

void Serve(HostCtlServer *s, Conn *c)
{
    ucred cr{};
    socklen_t cl = sizeof cr;
    linuxif_caller_t caller;
    int ctl = -1;
    if (getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &cr, &cl) != 0 ||
        linuxif_host_read_caller(cr.pid, cr.uid, cr.gid, &caller) != 0)
        goto out;
    {
        std::lock_guard<std::mutex> g(s->lock);
        c->pid = cr.pid;
    }
    for (;;) {
        uint8_t b[ZRHOST_REQ_SIZE];
        if (ZrRecvExact(c->fd, b, sizeof b, 1, ZR_NO_DEADLINE) != ZRHOST_REQ_SIZE)
            break;
        zrhost_req_t q;
        if (zrhost_req_decode(b, &q) != 0) {
            fprintf(stderr, "zrfs_host: process %d sent a malformed request; connection closed\n", cr.pid);
            break;
        }
        int rc;
        if (q.op == ZRHOST_OP_CTL_OPEN) {
            if (ctl >= 0) {
                rc = -EBUSY;
            } else {
                linuxif_host_enter(&caller);
                rc = linuxif_ctldev_open();
                linuxif_host_leave();
                if (rc >= 0) {
                    ctl = rc;
                    rc = 0;
                }
            }
        } else if (q.op == ZRHOST_OP_CTL_IOCTL) {
            if (ctl < 0) {
                rc = -EBADF;
            } else if (q.request > UINT_MAX) {
                rc = -EINVAL;
            } else {
                SetBusy(s, c, linuxif_current());
                linuxif_host_enter(&caller);
                rc = linuxif_ctldev_ioctl(ctl, static_cast<unsigned int>(q.request), static_cast<unsigned long>(q.arg));
                linuxif_host_leave();
                SetBusy(s, c, nullptr);
                std::lock_guard<std::mutex> g(s->lock);
                if (c->caller_gone)
                    fprintf(stderr, "zrfs_host: process %d left during a request; the request ended (%d)\n", c->pid,
                            rc);
            }
        } else {
            rc = -EINVAL;
        }
        if (!Answer(c->fd, rc))
            break;
    }
out:
    if (ctl >= 0) {
        linuxif_host_enter(&caller);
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
        s->conns.emplace_back();
        Conn *c = &s->conns.back();
        c->fd = fd;
        c->th = std::thread(Serve, s, c);
    }
}

}  // namespace

HostCtlServer *HostCtlStart(const std::string &path, std::string *why)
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
    auto *s = new HostCtlServer;
    s->path = path;
    s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_fd < 0 || bind(s->listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(s->listen_fd, 64) != 0 || pipe2(s->wake, O_CLOEXEC) != 0) {
        *why = path + ": " + strerror(errno);
        if (s->listen_fd >= 0)
            close(s->listen_fd);
        delete s;
        return nullptr;
    }
    // Anyone may connect, as anyone may open a device node: the client checks
    // the caller's identity, which comes from the peer credentials.
    (void)chmod(path.c_str(), 0666);
    s->watcher = std::thread(WatchLoop, s);
    s->acceptor = std::thread(AcceptLoop, s);
    return s;
}

void HostCtlStop(HostCtlServer *s)
{
    if (s == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->stopping = true;
        for (auto &c : s->conns) {
            shutdown(c.fd, SHUT_RDWR);
            if (c.busy != nullptr)
                linuxif_host_interrupt(c.busy);
        }
    }
    // A connection of our own wakes the accept; it sees the stop and ends.
    int poke = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, s->path.c_str(), s->path.size());
    if (poke >= 0)
        (void)connect(poke, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    Wake(s);
    s->acceptor.join();
    if (poke >= 0)
        close(poke);
    s->watcher.join();
    for (auto &c : s->conns) {
        c.th.join();
        close(c.fd);
    }
    close(s->listen_fd);
    close(s->wake[0]);
    close(s->wake[1]);
    unlink(s->path.c_str());
    delete s;
}
