#include "client/linuxif/fusehost/hostctl.h"
#include "client/linuxif/fusehost/fusell.h"
#include "client/linuxif/fusehost/hostpath.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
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
    int pid = 0;                // the connected process
    std::thread th;
    bool done = false;          // the thread has ended (under the server lock)
    linuxif_task *busy = nullptr;   // set while a request runs for the caller
    bool caller_gone = false;       // the watcher ended that request's wait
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
    std::mutex mount_lock;          // mounts and the device numbers
    std::list<HostMount> mounts;
    uint32_t next_dev = 1;
    int listen_fd = -1;
    int wake[2] = {-1, -1};     // tells the watcher that busy requests or mounts changed
    std::mutex lock;
    std::vector<uint32_t> gone;     // mounts unmounted from outside, to end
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

// Stops serving a mount, then unmounts it in the client.
int Unmount(HostMount &m)
{
    HostFuseUnmount(m.fuse);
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
                (void)Unmount(*it);
                s->mounts.erase(it);
                break;
            }
    }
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
            EndGoneMounts(s);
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
        std::string payload(q.paylen, '\0');
        if (q.paylen != 0 && ZrRecvExact(c->fd, payload.data(), q.paylen, 1, ZR_NO_DEADLINE) != static_cast<ssize_t>(q.paylen))
            break;
        int rc;
        if (q.op == ZRHOST_OP_MOUNT || q.op == ZRHOST_OP_UMOUNT) {
            // mount(2) and umount(2) are the super-user's.
            if (cr.uid != 0)
                rc = -EPERM;
            else if (q.op == ZRHOST_OP_MOUNT)
                rc = DoMount(s, caller, q.request, q.arg, payload);
            else
                rc = DoUmount(s, caller, payload);
        } else if (q.op == ZRHOST_OP_SERVES) {
            rc = DoServes(s, payload);
        } else if (q.op == ZRHOST_OP_CTL_OPEN) {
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
                {
                    HostPathServing paths(&caller);
                    rc = linuxif_ctldev_ioctl(ctl, static_cast<unsigned int>(q.request),
                                              static_cast<unsigned long>(q.arg));
                }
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

HostCtlServer *HostCtlStart(const std::string &path, const linuxif_fs_type_t *ft, const std::string &fstype,
                            std::string *why)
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
        std::lock_guard<std::mutex> g(s->mount_lock);
        for (auto &m : s->mounts)
            (void)Unmount(m);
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
