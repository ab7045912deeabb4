// A mounted qvfs1 on the stand-in manager for the attribute, descriptor and
// fence tests: files made on the manager and reached through handles, the
// manager's node requests counted by subtype.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "client/linuxif/linuxif.h"
#include "client/vfs/linux26/md_vfsops.h"
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"
#include "include/zrfsmsg.h"
#include "include/zrvoprec.h"
#include "sim/sim_namespace.h"
#include "tests/client/mount_fixture.h"
#include "tests/client/tokens_fixture.h"

namespace xt {

// Capabilities of the manager: the compact attribute form.
constexpr uint64_t kCapCompactXattr = 0x10000ull;
// File-system flag: files carry NT security descriptors.
constexpr uint32_t kStatNtsd = 0x4;

inline VfsFsStatV3RD_t fs_stat(uint32_t extra_flags)
{
    VfsFsStatV3RD_t s = {};
    s.size = 144;
    s.flags = 0x1 | 0x80 | 0x100 | 0x200 | extra_flags;
    s.partgroups = 1;
    s.fsblocksize = 4096;
    s.mbufsize = 65536;
    s.fstat_epoch = 0x1122334455667788ull;
    s.nodes_configured = 1000;
    s.nodes_free = 900;
    s.total_blocks = 1u << 20;
    s.blocks_free = 1u << 19;
    return s;
}

// A per-file request handler as the dispatcher calls it.
using Handler = ZrError_t (*)(zrnode_t *, unsigned long, ZrCred_t *, int *);

// The calling task's file-system user for one scope.
struct AsUser {
    explicit AsUser(uint32_t uid) { linuxif_test_set_fsuid(linuxif_current(), uid); }
    ~AsUser() { linuxif_test_set_fsuid(linuxif_current(), 0); }
    AsUser(const AsUser &) = delete;
    AsUser &operator=(const AsUser &) = delete;
};

// Caller memory whose every copy faults once armed.
inline uint8_t g_bad[128];
inline void arm_bad() { linuxif_test_user_fault(g_bad, sizeof g_bad); }

class Mounted : public mt::MountHost {
protected:
    linuxif_super_block *sb = nullptr;
    MountInfo_t *mi = nullptr;
    std::vector<linuxif_inode *> held;
    uint64_t mount_options = 0;     // mount arguments' option bits besides the defaults

    void SetUp() override
    {
        mt::MountHost::SetUp();
        if (HasFatalFailure())
            return;
        pm.AddCctl("qvfs1", MI_CCTL_ANY);
        Manager([](SimAdminFixtures &fx) {
            fx.kclient.root_cookie = SimNamespace::kRoot;
            fx.kclient.stat = fs_stat(kStatNtsd);
            fx.kclient.groups = {tk::group("sg0", 1)};
            fx.kclient.caps |= kCapCompactXattr;
        });
        ASSERT_NO_FATAL_FAILURE(MountNow());
    }

    void MountNow()
    {
        snprintf(optbuf, sizeof optbuf, "noatime");
        args.ma_timeout = pt::kLoadedReplyTimeout;
        args.ma_mountoptions |= mount_options;
        linuxif_test_clock_mode(LINUXIF_CLOCK_ACCEL, 10);
        int rc = linuxif_mount(&zrfs_fs_type, 7, 0, &args, &sb);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(rc, 0);
        mi = static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(sb));
    }

    void TearDown() override
    {
        for (linuxif_inode *ip : held)
            linuxif_vfs_forget(ip, 1);
        held.clear();
        if (sb != nullptr) {
            linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
            EXPECT_EQ(linuxif_umount(sb), 0);
            linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        }
        mt::MountHost::TearDown();
    }

    // The inode of a manager file, held until the test ends.
    linuxif_inode *ByHandle(uint64_t cookie)
    {
        uint32_t fh[2] = {static_cast<uint32_t>(cookie), static_cast<uint32_t>(cookie >> 32)};
        linuxif_dentry *d = linuxif_decode_fh(sb, fh, 2, LINUXIF_FH_OBJECT);
        if (linuxif_IS_ERR(d))
            return nullptr;
        linuxif_inode *ip = linuxif_igrab(linuxif_dentry_inode(d));
        linuxif_dput(d);
        held.push_back(ip);
        return ip;
    }
    linuxif_inode *File(const std::string &name, uint32_t mode = 0644, uint64_t *cookie = nullptr)
    {
        uint64_t c = mgr.Namespace().Mkfile(SimNamespace::kRoot, name, mode, 0);
        if (cookie != nullptr)
            *cookie = c;
        return c == 0 ? nullptr : ByHandle(c);
    }
    zrnode_t *Node(linuxif_inode *ip) { return zrfs_node_of(ip); }

    // Reads node fields under the node's spin lock, as their writers hold it.
    template <typename F> auto Spun(zrnode_t *z, F f)
    {
        ZrSpinHold s(&z->zr_spinlock);
        return f();
    }
    // Runs f with the node locked for writing, as the dispatcher and the
    // attribute cache's users hold it.
    template <typename F> auto Locked(zrnode_t *z, F f)
    {
        EXPECT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
        auto r = f();
        zrRelLock(&z->zr_rwlock);
        return r;
    }

    // A handler run on the node locked for writing, with the record in
    // caller memory.
    ZrError_t Call(Handler h, zrnode_t *z, const void *rec)
    {
        ZrCred_t cred = {ZRFS_CRED_CALLER};
        int filelocked = 1;
        return Locked(z, [&] { return h(z, reinterpret_cast<unsigned long>(rec), &cred, &filelocked); });
    }

    // Node requests of the subtype the manager received so far.
    size_t Vops(uint16_t subtype)
    {
        size_t n = 0;
        for (const SimMsg &m : mgr.Messages()) {
            zrfsmsg_t h;
            if (m.msgclass == MSGCLASS_FSM && m.type == FSM_MSGTYPE_VOP &&
                zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h) == ZRFSMSG_OK && h.subtype == subtype)
                n++;
        }
        return n;
    }
};

}  // namespace xt
