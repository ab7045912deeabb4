#include "libutil/zrhostcall.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <mutex>
#include "include/zrhostmsg.h"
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

// One exchange; no deadline: a request may wait as long as in a kernel.
int Exchange(int fd, uint16_t op, unsigned long request, void *arg)
{
    zrhost_req_t q{ZRHOST_MAGIC, ZRHOST_VERSION, op, request, reinterpret_cast<uintptr_t>(arg)};
    uint8_t b[ZRHOST_REQ_SIZE];
    zrhost_req_encode(&q, b);
    if (ZrSendAll(fd, b, sizeof b, ZR_NO_DEADLINE) != 0) {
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

}  // namespace

const char *ZrHostSocketPath(void)
{
    const char *p = getenv(ZRHOST_SOCKET_ENV);
    return p && *p ? p : ZRHOST_SOCKET_DEFAULT;
}

int ZrHostCtlOpen(void)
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
