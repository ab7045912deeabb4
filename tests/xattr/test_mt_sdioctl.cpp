// Security descriptors and the attribute set with the modification time
// through the user-space wrappers' request call on a mounted qvfs1: the
// file ioctl entry, the dispatcher's locking and rights, then the handler,
// as a program reaches them. Each request's result is the errno it sees.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "client/linuxif/linuxif_errno.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrsecdesc.h"
#include "extapi/zrapi.h"
#include "include/zrextapi.h"
#include "tests/support/inproc_fileioctl.h"
#include "tests/support/seam_scope.h"
#include "tests/xattr/xattr_fixture.h"

namespace {

constexpr uint32_t kOwner = 1000, kOther = 1001, kGroup = 100;
const linuxif_vfs_cred_t kRoot{0, 0, 0, nullptr};

class SdIoctl : public xt::Mounted {
protected:
    inproc_fileioctl::Files files;
    std::unique_ptr<ScopedInstall<zr_ioctl_ops_t>> seam;
    std::vector<linuxif_file *> opens;

    void SetUp() override
    {
        xt::Mounted::SetUp();
        if (HasFatalFailure())
            return;
        seam = std::make_unique<ScopedInstall<zr_ioctl_ops_t>>(ZrIoctlInstall, files.ops());
    }
    void TearDown() override
    {
        seam.reset();
        pm_flag(false);
        for (linuxif_file *fp : opens)
            linuxif_vfs_release(fp, &kRoot);
        opens.clear();
        xt::Mounted::TearDown();
    }
    // A descriptor for a new manager file of the owner, open once.
    int Open(const std::string &name, uint64_t *cookie = nullptr)
    {
        uint64_t c = 0;
        linuxif_inode *ip = File(name, 0644, &c);
        EXPECT_NE(ip, nullptr);
        linuxif_file *fp = nullptr;
        EXPECT_EQ(linuxif_vfs_open(ip, LINUXIF_O_RDWR, &kRoot, &fp), 0);
        opens.push_back(fp);
        zrnode_t *z = Node(ip);
        Locked(z, [&] { return z->zr_attr.uid = kOwner; });
        if (cookie != nullptr)
            *cookie = c;
        return files.open(ip);
    }
    // The port mapper's flag that allows the attribute set.
    static void pm_flag(bool on)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_flags = on ? (FsList.fi_flags | FI_PMFLAG2) : (FsList.fi_flags & ~FI_PMFLAG2);
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    }
};

// Set then get by the superuser; the key the wrappers hand back is the one
// the manager stores; a buffer too small learns the length.
TEST_F(SdIoctl, DescriptorSetAndGetThroughTheRequestCall)
{
    uint64_t cookie = 0;
    int f = Open("sd", &cookie);
    std::string sd = "O:BAG:BAD:(A;;FA;;;WD)";
    NTSecurityInfo_t set = {static_cast<uint32_t>(sd.size()), 0, 0, reinterpret_cast<uint64_t>(sd.data())};
    ASSERT_EQ(ZrApi_SetNTSecurity(f, &set), 0);
    EXPECT_EQ(set.nt_key, _SecDescSdToKey(reinterpret_cast<const uint8_t *>(sd.data()), static_cast<uint32_t>(sd.size())));
    SimNode n;
    ASSERT_TRUE(mgr.Namespace().Get(cookie, &n));
    EXPECT_EQ(n.attr.nt_sd_key, set.nt_key);

    std::vector<char> buf(sd.size() + 4, '#');
    NTSecurityInfo_t get = {static_cast<uint32_t>(sd.size() - 1), 0, 0, reinterpret_cast<uint64_t>(buf.data())};
    EXPECT_EQ(ZrApi_GetNTSecurity(f, &get), ERANGE);
    EXPECT_EQ(get.nt_outsize, sd.size());
    EXPECT_EQ(buf, std::vector<char>(sd.size() + 4, '#'));
    get.nt_insize = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(ZrApi_GetNTSecurity(f, &get), 0);
    EXPECT_EQ(std::string(buf.data(), sd.size()), sd);
    EXPECT_EQ(get.nt_key, set.nt_key);
    // A record the kernel cannot read.
    xt::arm_bad();
    EXPECT_EQ(ZrApi_SetNTSecurity(f, reinterpret_cast<NTSecurityInfo_t *>(xt::g_bad)), EFAULT);
}

// Who may do what, caller by request, on a file of kOwner that others may
// only read.
TEST_F(SdIoctl, RightsByCallerAndRequest)
{
    int f = Open("rights");
    std::string sd = "D:(A;;FR;;;WD)";
    std::vector<char> buf(64, 0);
    pm_flag(true);
    struct Case {
        const char *what;
        uint32_t uid;
        int request;        // 0 set, 1 get, 2 attribute set
        int err;
    } cases[] = {
        {"superuser sets", 0, 0, 0},
        {"superuser gets", 0, 1, 0},
        {"owner sets: descriptors are the superuser's", kOwner, 0, EPERM},
        {"owner gets", kOwner, 1, EPERM},
        {"other sets: no right to change the file", kOther, 0, EACCES},
        {"owner sets an attribute", kOwner, 2, 0},
        {"other sets an attribute", kOther, 2, EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        files.as(c.uid, kGroup);
        NTSecurityInfo_t rec = {static_cast<uint32_t>(c.request == 0 ? sd.size() : buf.size()), 0, 0,
                                reinterpret_cast<uint64_t>(c.request == 0 ? sd.data() : buf.data())};
        int got = c.request == 0   ? ZrApi_SetNTSecurity(f, &rec)
                  : c.request == 1 ? ZrApi_GetNTSecurity(f, &rec)
                                   : ZrApi_AtomicSetxattr(f, 1700000000, 0, 5, "user.abc", "hello");
        EXPECT_EQ(got, c.err);
    }
    files.as(0, 0);
    // Without the port mapper's flag the attribute set is not offered.
    size_t sent = Vops(VOP_XATTR_COMPACT);
    pm_flag(false);
    EXPECT_EQ(ZrApi_AtomicSetxattr(f, 1700000000, 0, 5, "user.abc", "hello"), LINUXIF_ENOTSUPP);
    EXPECT_EQ(Vops(VOP_XATTR_COMPACT), sent);
}

} // namespace
