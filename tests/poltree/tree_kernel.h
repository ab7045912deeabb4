// The kernel side of a scratch tree standing for a mounted file system: the
// data-management stand-in answers the control device, handle paths and
// per-file requests (keyed by the real inode numbers), while plain paths
// open the real files. Installed as the kernel-call seam for its lifetime.
// Shared by the walk tests and the walk benchmark.
#pragma once
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include "libutil/zrioctl.h"
#include "tests/support/seam_scope.h"
#include "tests/zrdmapi/dm_standin.h"

struct TreeKernel {
    DmStandin &k;
    // Requests seen first (real: on a descriptor the stand-in did not hand
    // out): the answer, or -2 to pass them on to the stand-in (which keys
    // real descriptors by inode).
    std::function<int(int fd, unsigned long req, void *arg, bool real)> request;

    explicit TreeKernel(DmStandin &standin) : k(standin), in(ZrIoctlInstall, &ops) {}

    // Every path below root (root included) resolves to its handle in file
    // system fsid; directories also with a trailing "/".
    void enroll(const std::string &root, dm_fsid_t fsid)
    {
        auto add = [&](const std::string &path) {
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                return;
            k.add_path(path, fsid, st.st_ino, 1);
            k.set_full_path(st.st_ino, path.substr(root.size()));
            if (S_ISDIR(st.st_mode))
                k.add_path(path + "/", fsid, st.st_ino, 1);
        };
        add(root);
        for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it)
            add(it->path().string());
    }

private:
    std::mutex mu;
    std::set<int> real_fds;  // plain files opened through the seam

    static int t_open(void *ctx, const char *path, int flags)
    {
        auto *t = static_cast<TreeKernel *>(ctx);
        if (strcmp(path, ZRFSCTL_DEVICE) == 0 || strcmp(path, ZRFSCTL_DEVICE0) == 0 ||
            strstr(path, "/__ZRFS_Handle.") != nullptr)
            return t->k.open(path, flags);
        int fd = ::open(path, flags | O_CLOEXEC);
        if (fd >= 0) {
            std::lock_guard<std::mutex> g(t->mu);
            t->real_fds.insert(fd);
        }
        return fd;
    }
    static int t_close(void *ctx, int fd)
    {
        auto *t = static_cast<TreeKernel *>(ctx);
        {
            std::lock_guard<std::mutex> g(t->mu);
            if (t->real_fds.erase(fd) != 0)
                return ::close(fd);
        }
        return t->k.close(fd);
    }
    static int t_ioctl(void *ctx, int fd, unsigned long req, void *arg)
    {
        auto *t = static_cast<TreeKernel *>(ctx);
        if (t->request) {
            int r = t->request(fd, req, arg, fd >= 0 && t->k.open_fds().count(fd) == 0);
            if (r != -2)
                return r;
        }
        return t->k.ioctl(fd, req, arg);
    }
    zr_ioctl_ops_t ops{this, t_open, t_ioctl, t_close};
    ScopedInstall<zr_ioctl_ops_t> in;
};
