// A file's allocation through the user-space wrappers against the stand-in
// manager's allocator: preallocation, the extent list across manager
// answers, freeing a range, the perfect-fit status, and the requests that
// have nothing to do.
#include <cstring>
#include <vector>
#include "sim/sim_alloc.h"
#include "tests/fcntl/fcntl_fixture.h"

namespace {

using ft::Fcntl;

constexpr uint64_t kBlock = ft::kBlock;

class Space : public Fcntl {
protected:
    void SetUp() override
    {
        // A fatal assertion in the base SetUp returns from that function alone, so the failure is
        // checked here before the mount and the manager are touched.
        Fcntl::SetUp();
        if (HasFatalFailure())
            return;
        blocks4k({&mi});
        manager_group();
    }
    // Data-token requests the manager received.
    size_t sent_tokens()
    {
        size_t n = 0;
        for (const SimMsg &m : mgr.Messages())
            if (m.type == FSM_MSGTYPE_TOKEN && !(header(m.bytes).flags & ZRFSMSG_FLAG_REPLY))
                n++;
        return n;
    }
    // Blocks the manager holds for the file.
    uint64_t blocks(zrnode_t *z)
    {
        // An extent's base and end are both inclusive, hence the + 1: an extent from 8 to 8 counts
        // as one block.
        uint64_t n = 0;
        for (auto &e : mgr.alloc.Extents(z->zr_cookie))
            n += e.second.end - e.second.base + 1;
        return n;
    }
};

TEST_F(Space, PreallocationAndTheExtentListAcrossAnswers)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    // 27 extents: every other block.
    for (uint64_t i = 0; i < 27; i++) {
        // Both values are passed by address and may be rewritten by the call, so each round sets
        // them afresh. The factor 2 leaves a free block between neighbours; adjacent blocks could
        // be held as one extent and the count of 27 would not be reached.
        uint64_t size = kBlock, offset = 2 * i * kBlock;
        ASSERT_EQ(ZrApi_AllocSpace(f, &size, &offset, 0, 0), 0) << i;
        EXPECT_EQ(size, kBlock) << "bytes allocated";
        EXPECT_EQ(offset, 2 * i * kBlock);
    }
    EXPECT_EQ(blocks(z), 27u);
    EXPECT_EQ(at::attr(z).blocks, 27u * kBlock / 512) << "in 512-byte units";

    // Thirty slots: 27 entries in two answers, the last three zeroed.
    std::vector<ZrExternalExtent_t> out(31);
    // The array has one element more than the call is told about. The 0xee fill shows both that
    // unused slots are really zeroed and that the 31st element is left alone.
    memset(out.data(), 0xee, out.size() * sizeof out[0]);
    size_t lists = sent_tokens();
    uint32_t n = 30;
    ASSERT_EQ(ZrApi_GetExtList(f, 0, &n, out.data()), 0);
    EXPECT_EQ(n, 27u);
    EXPECT_EQ(sent_tokens(), lists + 2);
    for (uint32_t i = 0; i < 27; i++) {
        EXPECT_EQ(out[i].ex_frbase, 2 * i * kBlock) << i;
        EXPECT_EQ(out[i].ex_end - out[i].ex_base, kBlock - 1) << i;
        EXPECT_EQ(out[i].ex_sg, 0u);
    }
    for (uint32_t i = 27; i < 30; i++)
        EXPECT_EQ(out[i].ex_frbase | out[i].ex_base | out[i].ex_end, 0u) << i;
    EXPECT_EQ(out[30].ex_frbase, 0xeeeeeeeeeeeeeeeeull) << "nothing past the caller's array";

    // Past the last extent: no entries, not found.
    GetExtListReqReply_t past;
    // The last extent starts at block 2 * 26 = 52, so a search from block 60 finds nothing.
    past.req = {60 * kBlock, 4, 0, reinterpret_cast<uintptr_t>(out.data())};
    EXPECT_EQ(req(f, F_GETEXTLIST, &past), ENOENT);
    EXPECT_EQ(past.reply.gr_numreturned, 0u);
    // An empty array.
    GetExtListReq_t q = {0, 0, 0, reinterpret_cast<uintptr_t>(out.data())};
    EXPECT_EQ(req(f, F_GETEXTLIST, &q), EINVAL);
}

TEST_F(Space, AllocationFlagsAndTheProtectedMount)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    uint64_t size = kBlock, offset = 0;
    EXPECT_EQ(rc(ZrApi_AllocSpace(f, &size, &offset, 0, 0x10 | 0x40)), EINVAL);
    EXPECT_EQ(blocks(z), 0u);
    mi.mi_mnt_opt |= MI_OPT_PROTECT_ALLOC;
    files.as(ft::kUser, ft::kGroup);
    // The caller owns the file and 0644 lets the owner write, so the EPERM results below come from
    // the mount option and not from the file's mode.
    own(z, ft::kUser, ft::kGroup, 0644);
    struct Case {
        const char *what;
        int r;
    } cases[] = {
        {"allocate", rc(ZrApi_AllocSpace(f, &size, &offset, 0, 0))},
        {"verify", rc(ZrApi_VerifyAlloc(f, 0, kBlock, 0))},
        {"set size", rc(ZrApi_SetFileSize(f, 0))},
    };
    // The three calls already ran, in order, while the array was being filled and the option was
    // set. This loop only compares their results.
    for (const Case &c : cases)
        EXPECT_EQ(c.r, EPERM) << c.what;
    files.as(0, 0);
    mi.mi_mnt_opt &= ~MI_OPT_PROTECT_ALLOC;
    EXPECT_EQ(blocks(z), 0u);
}

TEST_F(Space, PunchHoleFreesWholeBlocks)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    uint64_t size = 4 * kBlock, offset = 0;
    ASSERT_EQ(ZrApi_AllocSpace(f, &size, &offset, 0, 0), 0);
    ASSERT_EQ(blocks(z), 4u);
    // The end is inclusive: from kBlock to 3 * kBlock - 1 covers blocks 1 and 2 of the four, which
    // leaves blocks 0 and 3.
    uint64_t start = kBlock, end = 3 * kBlock - 1, nblks = 0, freed = 0;
    ASSERT_EQ(ZrApi_PunchHole(f, &start, &end, &nblks, &freed), 0);
    EXPECT_EQ(freed, 2u * kBlock / 512) << "in 512-byte units";
    EXPECT_EQ(nblks, 2u * kBlock / 512);
    EXPECT_EQ(blocks(z), 2u);
    // Without write permission nothing is freed.
    own(z, ft::kUser, ft::kGroup, 0644);
    files.as(ft::kOther, ft::kOther);
    // The range now spans the whole file, so a permission check that came too late would show as a
    // count below 2.
    start = 0, end = 4 * kBlock - 1;
    EXPECT_EQ(rc(ZrApi_PunchHole(f, &start, &end, &nblks, &freed)), EACCES);
    files.as(0, 0);
    EXPECT_EQ(blocks(z), 2u);
}

TEST_F(Space, PerfectFitStatusLivesAtTheManager)
{
    int f = fd(file("f"));
    // Starting from -1 shows that the 0 checked below was written by the call.
    int status = -1;
    ASSERT_EQ(ZrApi_GetPerfectFitStatus(f, &status), 0);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(ZrApi_SetPerfectFitStatus(f, 1), 0);
    ASSERT_EQ(ZrApi_GetPerfectFitStatus(f, &status), 0);
    EXPECT_EQ(status, 1);
}

TEST_F(Space, RequestsWithNothingToDoAskNoOne)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    // Only the node's size is set; no block is allocated. The size gives LoadExtents an end of
    // file to compare with: a start of exactly 3 * kBlock is accepted and one byte more is
    // refused.
    at::under(z, [&] { return z->zr_attr.size = 3 * kBlock; });
    size_t tokens = sent_tokens();
    EXPECT_EQ(ZrApi_VerifyAlloc(f, kBlock, 0, 0), 0) << "no length";
    EXPECT_EQ(ZrApi_LoadExtents(f, 0, 3 * kBlock), 0) << "from the end of the file";
    EXPECT_EQ(rc(ZrApi_LoadExtents(f, 0, 3 * kBlock + 1)), EINVAL) << "past the end";
    GetAllocatedRangeReqReply_t r;
    memset(&r, 0, sizeof r);
    // The rest of the request is zero, its length included. The 77 is a marker that any answer
    // written over the request would replace.
    r.req.aq_offset = 77;
    ASSERT_EQ(req(f, F_GETALLOCATEDRANGE, &r), 0);
    EXPECT_EQ(r.req.aq_offset, 77u) << "nothing written";
    // The count was taken before the first call, so this one check covers all four requests, the
    // refused one included.
    EXPECT_EQ(sent_tokens(), tokens);
}

} // namespace
