// A mount against the stand-in manager's namespace whose files are reached
// the way a program reaches them: the user-space wrappers' request call
// (libutil/zrioctl.h) runs the file ioctl entry of the file's inode in this
// process, as the caller the test names.
#pragma once
#include <gtest/gtest.h>
#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>
#include "client/net/fsmextvops.h"
#include "client/vfs/extapi.h"
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/zrrw.h"
#include "extapi/zrapi.h"
#include "tests/client/twoclients_fixture.h"
#include "tests/support/inproc_fileioctl.h"
#include "tests/support/seam_scope.h"

namespace ft {

using nt::R;

constexpr uint32_t kUser = 1000, kOther = 1001, kGroup = 100;
constexpr uint32_t kBlock = 4096;

// Over one client (nt::Ns) or two (nt::TwoClients).
template <typename Base> class FcntlOn : public Base {
protected:
    inproc_fileioctl::Files files;
    std::unique_ptr<ScopedInstall<zr_ioctl_ops_t>> seam;
    std::vector<zrnode_t *> held;

    void SetUp() override
    {
        Base::SetUp();
        if (this->HasFatalFailure())
            return;
        linuxif_sb_set_fs_ops(this->mi.mi_machdep.milinux_sb, &zrfs_fs_ops);
        seam = std::make_unique<ScopedInstall<zr_ioctl_ops_t>>(ZrIoctlInstall, files.ops());
    }
    void TearDown() override
    {
        seam.reset();
        for (zrnode_t *z : held)
            Base::put(z);
        held.clear();
        Base::TearDown();
    }

    // A file (made at the manager when missing) looked up, with its inode
    // bound to the file entry points; the node stays held to the end.
    zrnode_t *file(const std::string &name, uint8_t type = VOP_FILETYPE_REG) { return file_in(this->root, name, type); }
    // The same through another client's root.
    zrnode_t *file_in(zrnode_t *f_root, const std::string &name, uint8_t type = VOP_FILETYPE_REG)
    {
        if (this->cookie_of(R, name) == 0) {
            if (type == VOP_FILETYPE_DIR)
                this->ns().Mkdir(R, name);
            else
                this->ns().Mkfile(R, name);
        }
        zrnode_t *z = nullptr;
        EXPECT_EQ(this->lookup(f_root, name, &z), ZR_OK);
        if (z == nullptr)
            return nullptr;
        EXPECT_NE(z->zr_ip, nullptr);
        linuxif_set_inode_ops(z->zr_ip, (type == VOP_FILETYPE_DIR ? 0040000u : 0100000u) | 0644u, 0, 0);
        held.push_back(z);
        return z;
    }
    // Edits the stand-in manager's answers.
    template <typename F> void Manager(F f)
    {
        SimAdminFixtures fx = this->mgr.Fixtures();
        f(fx);
        this->mgr.SetFixtures(fx);
    }
    // 4 KiB blocks on the given mounts.
    static void blocks4k(std::initializer_list<MountInfo_t *> f_mounts)
    {
        for (MountInfo_t *m : f_mounts) {
            m->mi_attr.fsblocksize = kBlock;
            m->mi_fsbbits = 12;
            m->mi_fsbmask = kBlock - 1;
        }
    }
    // A stripe group of the manager's allocator: one disk, 10000 blocks.
    void manager_group()
    {
        VfsFsPartStatRD_t g{};
        g.total_blocks = 10000;
        g.stripe_breadth = 4;
        g.stripe_depth = 1;
        g.flags = 0x1;
        snprintf(g.partname, sizeof g.partname, "sg0");
        Manager([&](SimAdminFixtures &fx) { fx.kclient.groups.push_back(g); });
    }
    // A descriptor for the file's inode.
    int fd(zrnode_t *z) { return files.open(z->zr_ip); }
    // The file's owner and mode as the client has them cached.
    void own(zrnode_t *z, uint32_t uid, uint32_t gid, uint32_t mode)
    {
        at::under(z, [&] {
            z->zr_attr.uid = uid;
            z->zr_attr.gid = gid;
            z->zr_attr.mode = mode;
            return 0;
        });
    }
    // A request's outcome as a program sees it: 0 or the errno.
    static int rc(int r) { return r == 0 ? 0 : errno; }
    // A raw request on a descriptor.
    static int req(int fd, unsigned long cmd, void *arg) { return ZrIoctl(fd, cmd, arg) < 0 ? errno : 0; }
};

using Fcntl = FcntlOn<nt::Ns>;

// Two clients: the second mount's files reach the file entry points too.
class FcntlTwo : public FcntlOn<nt::TwoClients> {
protected:
    void SetUp() override
    {
        FcntlOn<nt::TwoClients>::SetUp();
        if (HasFatalFailure())
            return;
        linuxif_sb_set_fs_ops(mi2.mi_machdep.milinux_sb, &zrfs_fs_ops);
    }
};

} // namespace ft
