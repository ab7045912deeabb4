#include "libutil/zrhostcall.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <initializer_list>
#include <mutex>
#include <string>
#include "include/zrhostmsg.h"
#include "libutil/zrenv.h"
#include "libutil/zrsockio.h"

namespace {

// Descriptors opened through the host. A handful per process at most.
std::mutex owned_lock;
constexpr int kMaxOwned = 64;
int owned[kMaxOwned];
int nowned;

bool Own(int fd)
{
    std::lock_guard<std::mutex> g(owned_lock);
    if (nowned == kMaxOwned)
        return false;
    owned[nowned++] = fd;
    return true;
}

bool Disown(int fd)
{
    std::lock_guard<std::mutex> g(owned_lock);
    for (int i = 0; i < nowned; i++)
        if (owned[i] == fd) {
            owned[i] = owned[--nowned];
            return true;
        }
    return false;
}

// Sends all of buf, every piece with this process's credentials as the
// kernel checks them: the host acts for the process that sends (a child
// that inherited the descriptor, a process that gave up its privileges
// since the connect), with its effective ids as a system call would be.
// The kernel refuses ids not the process's own, so no seam stands in here.
int SendAsSelf(int fd, const uint8_t *buf, size_t len)
{
    ucred cr{getpid(), geteuid(), getegid()};
    size_t done = 0;
    while (done < len) {
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof cr)] = {};
        iovec iov{const_cast<uint8_t *>(buf) + done, len - done};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_CREDENTIALS;
        cm->cmsg_len = CMSG_LEN(sizeof cr);
        memcpy(CMSG_DATA(cm), &cr, sizeof cr);
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// One exchange; no deadline: a request may wait as long as in a kernel.
// The request and its payload leave in one send.
int Exchange(int fd, uint16_t op, unsigned long request, void *arg, const void *payload = nullptr,
             uint32_t paylen = 0)
{
    zrhost_req_t q{ZRHOST_MAGIC, ZRHOST_VERSION, op, request, reinterpret_cast<uintptr_t>(arg), paylen};
    std::string b(ZRHOST_REQ_SIZE, '\0');
    zrhost_req_encode(&q, reinterpret_cast<uint8_t *>(b.data()));
    if (paylen != 0)
        b.append(static_cast<const char *>(payload), paylen);
    if (SendAsSelf(fd, reinterpret_cast<const uint8_t *>(b.data()), b.size()) != 0) {
        errno = EIO;
        return -1;
    }
    uint8_t a[ZRHOST_ANS_SIZE];
    zrhost_ans_t ans;
    if (ZrRecvExact(fd, a, sizeof a, 1, ZR_NO_DEADLINE) != ZRHOST_ANS_SIZE || zrhost_ans_decode(a, &ans) != 0) {
        errno = EIO;
        return -1;
    }
    if (ans.result < 0) {
        errno = ans.error > 0 ? ans.error : EIO;
        return -1;
    }
    return ans.result;
}

// A connection to the host: the descriptor, or -1 with errno (ENOENT when
// no host listens).
int Connect(void)
{
    const char *path = ZrHostSocketPath();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        int e = errno;
        close(fd);
        errno = e == ECONNREFUSED ? ENOENT : e;
        return -1;
    }
    return fd;
}

// Texts one after the other, each with its NUL; false when they do not fit.
bool Pack(std::string *out, std::initializer_list<const char *> texts)
{
    for (const char *t : texts) {
        out->append(t ? t : "");
        out->push_back('\0');
    }
    return out->size() <= ZRHOST_PAYLOAD_MAX;
}

// One request on a connection of its own: 0 or the errno.
int OneShot(uint16_t op, unsigned long request, const void *arg, const std::string &payload)
{
    int fd = Connect();
    if (fd < 0)
        return errno;
    int rc = Exchange(fd, op, request, const_cast<void *>(arg), payload.data(), static_cast<uint32_t>(payload.size()));
    int e = errno;
    close(fd);
    return rc < 0 ? e : 0;
}

}  // namespace

int ZrHostMount(const char *source, const char *target, const char *fstype, unsigned long flags, const void *data)
{
    std::string p;
    if (!Pack(&p, {source, target, fstype}))
        return ENAMETOOLONG;
    return OneShot(ZRHOST_OP_MOUNT, flags, data, p);
}

int ZrHostUmount(const char *target)
{
    std::string p;
    if (!Pack(&p, {target}))
        return ENAMETOOLONG;
    return OneShot(ZRHOST_OP_UMOUNT, 0, nullptr, p);
}

int ZrHostServes(const char *target)
{
    std::string p;
    if (!Pack(&p, {target}))
        return ENAMETOOLONG;
    return OneShot(ZRHOST_OP_SERVES, 0, nullptr, p);
}

const char *ZrHostSocketPath(void)
{
    const char *p = ZrGetenv(ZRHOST_SOCKET_ENV);
    return p && *p ? p : ZRHOST_SOCKET_DEFAULT;
}

int ZrHostCtlOpen(void)
{
    int fd = Connect();
    if (fd < 0)
        return -1;
    if (Exchange(fd, ZRHOST_OP_CTL_OPEN, 0, nullptr) < 0 || !Own(fd)) {
        int e = errno ? errno : EMFILE;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int ZrHostCtlOwns(int fd)
{
    std::lock_guard<std::mutex> g(owned_lock);
    for (int i = 0; i < nowned; i++)
        if (owned[i] == fd)
            return 1;
    return 0;
}

int ZrHostCtlIoctl(int fd, unsigned long request, void *arg)
{
    return Exchange(fd, ZRHOST_OP_CTL_IOCTL, request, arg);
}

int ZrHostCtlClose(int fd)
{
    (void)Disown(fd);
    return close(fd);
}

int ZrHostIsOurFsType(const char *type)
{
    return type != nullptr && (strcmp(type, "zrfs") == 0 || strcmp(type, "fuse.qvfs") == 0);
}
