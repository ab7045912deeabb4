// A mount connected to the stand-in manager with stripe groups, the
// allocator behind them, the disk lock and the quota cache: for the token,
// space and quota requests.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "client/net/fsmextvops.h"
#include "client/net/fsmtoken.h"
#include "client/vfs/zrquota.h"
#include "tests/client/vops_fixture.h"

namespace tk {

// Sets up a mount with two small stripe groups, each 10000 free blocks, against a simulated
// manager, and lets tests ask for tokens and check the raw requests. SetUp gives the manager its
// groups before it asks for a partition token for each one. A test then makes files, takes write
// tokens on them and reads the recorded messages back through the typed filters and the big-endian
// reader. TearDown frees what the groups hold before the base fixture goes.
constexpr uint64_t R = SimNamespace::kRoot;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBreadth = 4;

inline VfsFsPartStatRD_t group(const char *name, uint32_t flags, uint64_t blocks = 10000, uint32_t depth = 2)
{
    VfsFsPartStatRD_t g = {};
    g.total_blocks = blocks;
    g.free_blocks = blocks;
    g.stripe_breadth = kBreadth;
    g.stripe_depth = depth;
    g.stripe_clusters = 8;
    g.flags = flags;
    g.alloc_type_mask = 0x5;
    g.device_flags = 0x3;
    snprintf(g.partname, sizeof g.partname, "%s", name);
    return g;
}

class Tokens : public vt::Vops {
protected:
    PartInfo_t *ptab[4] = {};
    PartInfo_t parts[2] = {};

    void SetUp() override
    {
        vt::Vops::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so the failure has to be
        // tested here before the mount is used.
        if (HasFatalFailure())
            return;
        zrInitRwlock(&mi.mi_disk_rwlock);
        ZrQuotaInitMount(&mi);
        mi.mi_attr.fsblocksize = kBlock;
        // Shift and mask must agree with kBlock: 1 << 12 is 4096, so byte 10000 lies in block 2 at
        // offset 1808.
        mi.mi_fsbbits = 12;
        mi.mi_fsbmask = kBlock - 1;
        Fixtures([](SimAdminFixtures &fx) {
            fx.kclient.stat.fsblocksize = kBlock;
            fx.kclient.groups = {group("sg0", 1), group("sg1", 1)};
        });
        mi.mi_ptab = ptab;
        mi.mi_ptabsize = 4;
        mi.mi_npgroups = 2;
        // Only the first two of the four table slots are filled; slots 2 and 3 stay null.
        for (uint32_t i = 0; i < 2; i++) {
            PartInfo_t *p = &parts[i];
            linuxif_spinlock_init(&p->pi_spacelock);
            linuxif_spinlock_init(&p->pi_spinlock);
            p->pi_mi = &mi;
            p->pi_ordinal = i;
            ptab[i] = p;
            ASSERT_EQ(FsmPartToken(fc, i, p), ZR_OK);
            // Set after the token call and by plain assignment, so it replaces whatever status
            // bits were there.
            p->pi_status = PI_TOKEN_KNOWN | PI_UP;
            p->pi_bpsize = 1;
        }
    }

    void TearDown() override
    {
        for (PartInfo_t &p : parts) {
            zrFreeKeys(&p);
            if (p.pi_unitmap != nullptr)
                zrZoneFree(p.pi_unitmap, 4 * p.pi_depth, noZone);
            p.pi_unitmap = nullptr;
        }
        ZrQuotaFiniMount(&mi);
        zrDelRwlock(&mi.mi_disk_rwlock);
        vt::Vops::TearDown();
    }

    // Edits a copy and hands it back whole, so fields that edit leaves alone keep their values and
    // nothing changes before SetFixtures.
    template <typename F> void Fixtures(F edit)
    {
        SimAdminFixtures fx = mgr.Fixtures();
        edit(fx);
        mgr.SetFixtures(fx);
    }

    SimAlloc &alloc() { return mgr.alloc; }

    // A file in the namespace with a node the stubs may use.
    zrnode_t *file(const std::string &name, uint64_t size = 0)
    {
        uint64_t c = ns().Mkfile(R, name, 0644, size);
        EXPECT_NE(c, 0u);
        zrnode_t *z = node(c);
        // node() sets up zr_rwlock and the spinlock only; write_token needs this lock as well.
        zrInitRwlock(&z->zr_resextentlock);
        z->zr_attr.size = size;
        return z;
    }

    // A write token under the node's reserved-extent lock.
    ZrError_t write_token(zrnode_t *z, uint64_t off, uint64_t len, zrExtent_t *ext, int *n, uint16_t flags = 0,
                          uint32_t iodesc = TOKEN_IO_WRITE)
    {
        // Nothing between lock and unlock returns early, so the lock is released when the token is
        // refused too, and the caller gets the error.
        EXPECT_EQ(zrAcqWriteLock(&z->zr_resextentlock, 0), ZR_OK);
        ZrError_t err = FsmDataToken(z, off, len, ext, iodesc, n, nullptr, flags);
        zrRelLock(&z->zr_resextentlock);
        return err;
    }

    // Requests of a type and subtype the manager received, oldest first.
    std::vector<std::vector<uint8_t>> sent_typed(uint8_t type, uint16_t subtype)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const SimMsg &m : mgr.Messages()) {
            zrfsmsg_t h;
            if (m.msgclass != MSGCLASS_FSM || m.type != type ||
                zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h) != ZRFSMSG_OK)
                continue;
            // Replies can carry the same subtype, so the flag keeps them out.
            if (h.subtype == subtype && !(h.flags & ZRFSMSG_FLAG_REPLY))
                out.push_back(m.bytes);
        }
        return out;
    }
    std::vector<uint8_t> last_typed(uint8_t type, uint16_t subtype)
    {
        auto v = sent_typed(type, subtype);
        return v.empty() ? std::vector<uint8_t>() : v.back();
    }
};

inline uint64_t be(const std::vector<uint8_t> &m, size_t off, size_t n)
{
    uint64_t v = 0;
    // Bytes 01 02 with n = 2 give 0x0102, or 258. A message too short, or the empty one last_typed
    // returns when nothing matched, makes at() throw.
    for (size_t i = 0; i < n; i++)
        v = v << 8 | m.at(off + i);
    return v;
}

} // namespace tk
