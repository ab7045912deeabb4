// Points the user-space libraries' per-file requests (libutil/zrioctl.h) at
// the kernel client's file entry points in this process: a test hands out
// a descriptor for an inode of a mount (`open`), and requests on it run the
// file's ioctl entry through the layer's host call, as the caller the test
// names (`as`), with the layer's negative errors turned into -1 and errno
// as a system call gives them. Other descriptors pass to the system.
//
//     inproc_fileioctl::Files files;
//     ScopedInstall<zr_ioctl_ops_t> ctl(ZrIoctlInstall, files.ops());
//     int fd = files.open(ip);
//     files.as(1000, 1000);
//     ZrApi_ZrFstat(fd, &st);
#pragma once
#include <cerrno>
#include <map>
#include <mutex>
#include "client/linuxif/linuxif.h"
#include "libutil/zrioctl.h"

namespace inproc_fileioctl {

class Files {
public:
    Files() { ops_ = {this, open_fn, ioctl_fn, close_fn}; }
    Files(const Files &) = delete;
    Files &operator=(const Files &) = delete;

    const zr_ioctl_ops_t *ops() const { return &ops_; }

    // A descriptor for the inode (the test keeps its reference).
    int open(linuxif_inode *ip)
    {
        std::lock_guard<std::mutex> g(mu_);
        int fd = next_++;
        files_[fd] = ip;
        return fd;
    }
    // Requests from now on run as this caller.
    void as(uint32_t uid, uint32_t gid)
    {
        std::lock_guard<std::mutex> g(mu_);
        cred_ = {uid, gid, 0, nullptr};
    }

private:
    static constexpr int kFirstFd = 1 << 20;   // far above what the process opens

    zr_ioctl_ops_t ops_;
    std::mutex mu_;
    std::map<int, linuxif_inode *> files_;
    int next_ = kFirstFd;
    linuxif_vfs_cred_t cred_ = {0, 0, 0, nullptr};

    linuxif_inode *find(int fd, linuxif_vfs_cred_t *cred)
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = files_.find(fd);
        *cred = cred_;
        return it == files_.end() ? nullptr : it->second;
    }
    static int open_fn(void *, const char *path, int flags) { return ZrIoctlDefaults()->open(nullptr, path, flags); }
    static int ioctl_fn(void *ctx, int fd, unsigned long request, void *arg)
    {
        linuxif_vfs_cred_t cred;
        linuxif_inode *ip = static_cast<Files *>(ctx)->find(fd, &cred);
        if (ip == nullptr)
            return ZrIoctlDefaults()->ioctl(nullptr, fd, request, arg);
        int r = linuxif_vfs_ioctl(ip, nullptr, static_cast<unsigned int>(request), reinterpret_cast<unsigned long>(arg),
                                  &cred);
        if (r >= 0)
            return r;
        errno = -r;
        return -1;
    }
    static int close_fn(void *ctx, int fd)
    {
        Files *self = static_cast<Files *>(ctx);
        {
            std::lock_guard<std::mutex> g(self->mu_);
            if (self->files_.erase(fd) != 0)
                return 0;
        }
        return ZrIoctlDefaults()->close(nullptr, fd);
    }
};

} // namespace inproc_fileioctl
