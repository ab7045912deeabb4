#include "client/linuxif/fusehost/hostpath.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <thread>
#include "client/linuxif/fusehost/fusell.h"

namespace {

thread_local const linuxif_caller_t *t_serving = nullptr;

// What the walk found: the open file (O_PATH) that pins it while the
// client's inode is taken, its device and FUSE node id.
struct Walk {
    int err = 0;
    int fd = -1;
    dev_t dev = 0;
    uint64_t nodeid = 0;
    bool have_node = false;
};

// FUSE encodes a file as its 64-bit node id (high word first) and
// generation, with the parent's after it when asked for.
constexpr int kFuseFhIno64Gen = 0x81;
constexpr int kFuseFhIno64GenParent = 0x82;

// On a thread of its own (its root, directory and identity change and end
// with it): takes on the caller's root, current directory, groups and
// file-system ids, and opens the path without opening the file itself.
void WalkAs(const linuxif_caller_t *c, int rootfd, int cwdfd, const char *path, int follow, Walk *w)
{
    gid_t groups[32];
    int n = c->ngroups < 0 ? 0 : c->ngroups > 32 ? 32 : c->ngroups;
    for (int i = 0; i < n; i++)
        groups[i] = c->groups[i];
    // Raw system calls: the C library would change every thread's ids.
    if (unshare(CLONE_FS) != 0 || fchdir(rootfd) != 0 || chroot(".") != 0 || fchdir(cwdfd) != 0 ||
        syscall(SYS_setgroups, n, groups) != 0) {
        w->err = errno == EPERM ? EACCES : errno;
        return;
    }
    syscall(SYS_setfsgid, c->fsgid);
    syscall(SYS_setfsuid, c->fsuid);
    // Each answers the id in force; an id that did not take is refused.
    if (static_cast<uint32_t>(syscall(SYS_setfsgid, -1)) != c->fsgid ||
        static_cast<uint32_t>(syscall(SYS_setfsuid, -1)) != c->fsuid) {
        w->err = EACCES;
        return;
    }
    w->fd = open(path, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    // The device as the kernel has it, asking no file system (another
    // host's mount may be slow to answer, and it is not ours anyway).
    struct statx stx;
    if (w->fd < 0 || statx(w->fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &stx) != 0) {
        w->err = errno;
        return;
    }
    w->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    union {
        file_handle fh;
        char room[sizeof(file_handle) + MAX_HANDLE_SZ];
    } u;
    u.fh.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (name_to_handle_at(w->fd, "", &u.fh, &mount_id, AT_EMPTY_PATH) == 0 && u.fh.handle_bytes >= 8 &&
        (u.fh.handle_type == kFuseFhIno64Gen || u.fh.handle_type == kFuseFhIno64GenParent)) {
        uint32_t word[2];
        memcpy(word, u.fh.f_handle, sizeof word);
        w->nodeid = (static_cast<uint64_t>(word[0]) << 32) | word[1];
        w->have_node = true;
    }
}

int Resolve(const char *path, int follow, linuxif_inode **ipp)
{
    *ipp = nullptr;
    const linuxif_caller_t *c = t_serving;
    if (c == nullptr || path[0] == '\0')
        return -ENOENT;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/%d/root", c->pid);
    int rootfd = open(proc, O_PATH | O_DIRECTORY | O_CLOEXEC);
    snprintf(proc, sizeof proc, "/proc/%d/cwd", c->pid);
    int cwdfd = open(proc, O_PATH | O_DIRECTORY | O_CLOEXEC);
    Walk w;
    if (rootfd < 0 || cwdfd < 0)
        w.err = ESRCH;      // the caller is gone
    else
        std::thread(WalkAs, c, rootfd, cwdfd, path, follow, &w).join();
    if (rootfd >= 0)
        close(rootfd);
    if (cwdfd >= 0)
        close(cwdfd);
    if (w.err != 0) {
        if (w.fd >= 0)
            close(w.fd);
        return -w.err;
    }
    bool ours = false;
    // Node id 0 names nothing: a file of ours without one is stale.
    linuxif_inode *ip = HostFuseGrabNode(w.dev, w.have_node ? w.nodeid : 0, &ours);
    // Only now may the kernel let go of the node.
    close(w.fd);
    if (!ours)
        return -EINVAL;     // not a file of this client
    if (ip == nullptr)
        return -ESTALE;
    *ipp = ip;
    return 0;
}

}  // namespace

void HostPathInstall() { (void)linuxif_set_path_resolver(Resolve); }

HostPathServing::HostPathServing(const linuxif_caller_t *c) : prev_(t_serving) { t_serving = c; }

HostPathServing::~HostPathServing() { t_serving = prev_; }
