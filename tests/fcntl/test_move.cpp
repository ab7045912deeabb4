// Moving and swapping allocation between files through the user-space
// wrappers: who may, which ranges are refused before anything changes, and
// what a second client sees of the moved extents.
#include <cstring>
#include <vector>
#include "sim/sim_alloc.h"
#include "tests/fcntl/fcntl_fixture.h"

namespace {

using ft::kGroup;
using ft::kOther;
using ft::kUser;

constexpr uint64_t kBlock = ft::kBlock;

template <typename Base> class MoveOn : public Base {
protected:
    std::vector<zrnode_t *> opened;

    void SetUp() override
    {
        Base::SetUp();
        if (this->HasFatalFailure())
            return;
        for (MountInfo_t *m : mounts())
            this->blocks4k({m});
        this->manager_group();
    }
    void TearDown() override
    {
        for (zrnode_t *z : opened)
            at::under(z, [&] {
                z->zr_opencnt = 0;
                return z->zr_flags2 &= ~ZR_WRITE_OPEN;
            });
        opened.clear();
        Base::TearDown();
    }
    virtual std::vector<MountInfo_t *> mounts() { return {&this->mi}; }
    // A file with blocks at the manager, open for writing on its client
    // (the local open state only: what the requests check).
    zrnode_t *writable(zrnode_t *z, uint64_t nblocks)
    {
        if (nblocks > 0) {
            uint64_t size = nblocks * kBlock, offset = 0;
            EXPECT_EQ(ZrApi_AllocSpace(this->fd(z), &size, &offset, 0, 0), 0);
        }
        at::under(z, [&] {
            z->zr_opencnt = 1;
            z->zr_flags2 |= ZR_WRITE_OPEN;
            return z->zr_attr.size = nblocks * kBlock;
        });
        opened.push_back(z);
        return z;
    }
    uint64_t blocks_of(zrnode_t *z)
    {
        uint64_t n = 0;
        for (auto &e : this->mgr.alloc.Extents(z->zr_cookie))
            n += e.second.end - e.second.base + 1;
        return n;
    }
};

using Move = MoveOn<ft::Fcntl>;

TEST_F(Move, RangesAreCheckedBeforeAnythingMoves)
{
    zrnode_t *s = writable(file("s"), 4);
    zrnode_t *t = writable(file("t"), 2);
    int f = fd(s);
    const uint64_t tc = t->zr_cookie;
    tmspec_t none = {0, 0}, some = {1, 0};
    struct Case {
        const char *what;
        uint64_t target;
        uint64_t src, dst, len;
        tmspec_t smsec;
        uint32_t flags;
        int err;
    } cases[] = {
        {"no target", 0, 0, 0, kBlock, none, 0, EINVAL},
        {"unaligned source", tc, 1, 0, kBlock, none, 0, EINVAL},
        {"source past the end", tc, 4 * kBlock, 0, kBlock, none, 0, EINVAL},
        {"unaligned target", tc, 0, 7, kBlock, none, 0, EINVAL},
        {"unaligned length", tc, 0, 0, kBlock + 1, none, 0, EINVAL},
        {"range past the end", tc, 2 * kBlock, 0, 3 * kBlock, none, 0, EINVAL},
        {"append below the target's end", tc, 0, kBlock, kBlock, none, 0x2, EINVAL},
        {"a time given", tc, 0, 0, kBlock, some, 0, EINVAL},
        {"an unknown flag", tc, 0, 0, kBlock, none, 0x4, EINVAL},
        {"append with an unaligned length", tc, 0, 2 * kBlock, kBlock + 5, none, 0x2, 0},
        {"a whole block", tc, 2 * kBlock, 4 * kBlock, kBlock, none, 0, 0},
    };
    for (const Case &c : cases) {
        size_t moves = sent(VOP_MOVERANGE).size();
        MoveRangeReqReply_t r;
        r.req = {c.target, c.src, c.dst, c.len, c.smsec, none, c.flags, 0};
        EXPECT_EQ(req(f, F_MOVERANGE, &r), c.err) << c.what;
        EXPECT_EQ(sent(VOP_MOVERANGE).size(), moves + (c.err == 0 ? 1 : 0)) << c.what;
        if (c.err == 0) {
            EXPECT_EQ(r.reply.mr_next_offset, c.src + c.len) << c.what;
        }
        // The target's size as the append check reads it.
        at::under(t, [&] { return t->zr_attr.size = 2 * kBlock; });
        at::under(s, [&] { return s->zr_attr.size = 4 * kBlock; });
    }
}

TEST_F(Move, WhoMayMoveOrSwap)
{
    zrnode_t *s = writable(file("s"), 2);
    zrnode_t *t = writable(file("t"), 0);
    zrnode_t *c = file("closed");
    int f = fd(s);
    tmspec_t none = {0, 0};
    uint64_t next = 0;
    // Moving is the superuser's, and only where the mount allows it.
    files.as(kUser, kGroup);
    own(s, kUser, kGroup, 0644);
    EXPECT_EQ(rc(ZrApi_MoveRange(f, t->zr_cookie, 0, 0, kBlock, none, none, 0, &next)), EPERM);
    files.as(0, 0);
    mi.mi_stat_flags &= ~MI_STAT_SUOPS;
    EXPECT_EQ(rc(ZrApi_MoveRange(f, t->zr_cookie, 0, 0, kBlock, none, none, 0, &next)), EPERM);
    mi.mi_stat_flags |= MI_STAT_SUOPS;
    // Both files must be open for writing here.
    EXPECT_EQ(rc(ZrApi_MoveRange(f, c->zr_cookie, 0, 0, kBlock, none, none, 0, &next)), EBADF);
    EXPECT_EQ(rc(ZrApi_MoveRange(fd(c), s->zr_cookie, 0, 0, kBlock, none, none, 0, &next)), EBADF);
    EXPECT_EQ(sent(VOP_MOVERANGE).size(), 0u);

    // Swapping: the owner of both files; a single open when asked.
    own(t, kUser, kGroup, 0644);
    files.as(kUser, kGroup);
    EXPECT_EQ(rc(ZrApi_SwapRange(f, t->zr_cookie, 0, kBlock, none, 0, &next)), EPERM)
        << "the manager's record of the other file has another owner";
    files.as(0, 0);
    at::under(s, [&] { return ++s->zr_opencnt; });
    EXPECT_EQ(rc(ZrApi_SwapRange(f, t->zr_cookie, 0, kBlock, none, 0x1, &next)), EBUSY);
    EXPECT_EQ(rc(ZrApi_SwapExtents(f, t->zr_cookie, 0)), EBUSY);
    at::under(s, [&] { return --s->zr_opencnt; });
    EXPECT_EQ(sent(VOP_SWAPRANGE).size() + sent(VOP_SWAPEXTENTS).size(), 0u);
    // Allowed: the blocks trade places.
    ASSERT_EQ(ZrApi_SwapRange(f, t->zr_cookie, 0, 2 * kBlock, none, 0, &next), 0);
    EXPECT_EQ(next, 2 * kBlock);
    EXPECT_EQ(blocks_of(s), 0u);
    EXPECT_EQ(blocks_of(t), 2u);
    ASSERT_EQ(ZrApi_SwapExtents(f, t->zr_cookie, 0), 0);
    EXPECT_EQ(blocks_of(s), 2u);
    EXPECT_TRUE(at::flags2(s) & ZR_ATTRS_STALE);
    (void)kOther;
}

class MoveTwo : public MoveOn<ft::FcntlTwo> {
protected:
    std::vector<MountInfo_t *> mounts() override { return {&mi, &mi2}; }
};

TEST_F(MoveTwo, TheOtherClientSeesTheMovedExtents)
{
    zrnode_t *s = file("s"), *t = file("t");
    // The second client opens first: the manager's notices of its opens
    // refresh the first client's attributes, which would undo the sizes
    // set below.
    int s2 = fd(file_in(root2, "s")), t2 = fd(file_in(root2, "t"));
    writable(s, 3);
    writable(t, 0);
    uint64_t next = 0;
    tmspec_t none = {0, 0};
    ASSERT_EQ(ZrApi_MoveRange(fd(s), t->zr_cookie, 0, 0, 3 * kBlock, none, none, 0x2, &next), 0);
    std::vector<ZrExternalExtent_t> out(4);
    uint32_t n = 4;
    ASSERT_EQ(ZrApi_GetExtList(t2, 0, &n, out.data()), 0);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(out[0].ex_frbase, 0u);
    GetExtListReqReply_t q;
    q.req = {0, 4, 0, reinterpret_cast<uintptr_t>(out.data())};
    EXPECT_EQ(req(s2, F_GETEXTLIST, &q), ENOENT) << "nothing left in the source";
}

} // namespace
