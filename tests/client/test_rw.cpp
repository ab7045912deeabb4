// The read/write core against the stand-in manager: the entries' checks and
// clipping, the transfer choice, repeats after ZR_EAGAIN and after the
// no-space event, the zeroing of a gap before a sparse write, the I/O
// bracket, the zero fill, the I/O tokens and the performance tags. This
// program replaces the transfer paths with a recorder, so that each case sees
// what was moved and how.
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrrw.h"
#include "tests/client/tokens_fixture.h"
#include "tests/support/wait_until.h"

namespace rwt {

// One recorded transfer. The offset and base are those it started from, and len counts the bytes
// really moved, so a scripted failure shows its partial count and not the length asked for.
struct Xfer {
    uint64_t off;
    uint64_t len;
    uint32_t iodesc;
    bool buffered;
    bool zeros;
    const void *base;
};
// Guards the recorder's list and script below. The replaced functions take it on each call, and
// the tests take it to set up a script.
std::mutex g_mu;
std::vector<Xfer> g_xfers;
// The next transfer moves g_partial bytes, then answers g_fail.
ZrError_t g_fail = ZR_OK;
// Used only while g_fail is not ZR_OK. SetUp does not reset it, so a test that scripts a failure
// sets both.
uint64_t g_partial = 0;
ZrError_t g_nospace_answer = ZR_OK;
int g_nospace_calls = 0;

// A length of 0 counts as all zeros, so a failed write that moved nothing is recorded with zeros
// set.
bool all_zero(const void *p, uint64_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (uint64_t i = 0; i < n; i++)
        if (b[i] != 0)
            return false;
    return true;
}

// Moves n bytes of the uio's vectors; answers the scripted failure once.
ZrError_t move(zr_uio_t *u, uint64_t n, uint32_t iodesc, bool buffered)
{
    std::lock_guard<std::mutex> g(g_mu);
    ZrError_t fail = g_fail;
    // The script fires once: clearing g_fail here lets the caller's repeat of the transfer
    // succeed, which is what the retry tests count on.
    if (fail != ZR_OK) {
        n = g_partial;
        g_fail = ZR_OK;
    }
    // Only a write's memory holds meaningful content at this point; a read's target has not been
    // filled. Only the first vector is examined, for all n bytes, so a write must have its n bytes
    // in that vector.
    bool zeros = (iodesc & zrWRITE) && u->uio_iovcnt > 0 && all_zero(u->uio_iov[0].iov_base, n);
    // Recorded before zr_uio_update, which moves the position on; afterwards the starting offset
    // would be lost.
    g_xfers.push_back({u->uio_offset, n, iodesc, buffered, zeros, u->uio_iov[0].iov_base});
    zr_uio_update(u, n);
    return fail;
}

} // namespace rwt

// The transfer paths, recorded.
ZrError_t rwbufzrp(zrnode_t *, zr_uio_t *f_uio, uint32_t f_iodesc, int)
{
    // The buffered path takes all that is left in the uio as one transfer, so one call gives one
    // record.
    return rwt::move(f_uio, static_cast<uint64_t>(f_uio->uio_resid), f_iodesc, true);
}
// Moves a single vector. Progress goes back through f_file_offset and f_bytesleft; the caller's
// uio itself is left as it was, since the work is done on a copy.
ZrError_t rwzrp_do_iov_dma(MountInfo_t *, zrnode_t *, zr_uio_t *f_uio, iovec_t *f_iov, uint32_t f_iodesc, uint32_t,
                           uint64_t, int, uint32_t, void **, void **, uint32_t *, void **, int, int,
                           uint64_t *f_file_offset, int64_t *f_bytesleft)
{
    // The request may end inside the vector, so the smaller of the two lengths counts.
    uint64_t n = std::min<uint64_t>(f_iov->iov_len, static_cast<uint64_t>(*f_bytesleft));
    zr_uio_t one = *f_uio;
    one.uio_offset = *f_file_offset;
    one.uio_iov = f_iov;
    one.uio_iovcnt = 1;
    one.uio_resid = static_cast<int64_t>(n);
    // The copied uio still points at the caller's vector, so updating it could change that vector.
    // It is put back below, and the caller alone decides how to step on.
    iovec_t keep = *f_iov;
    ZrError_t err = rwt::move(&one, n, f_iodesc, false);
    // Taken from what is left, not from n, so that a scripted partial failure advances the caller
    // by just the bytes moved: with n at 4096 and 100 moved, 3996 remain and the offset grows by
    // 100.
    uint64_t moved = n - static_cast<uint64_t>(one.uio_resid);
    *f_iov = keep;
    *f_file_offset += moved;
    *f_bytesleft -= static_cast<int64_t>(moved);
    return err;
}
namespace rwt {
int g_prealloc_calls = 0;
uint64_t g_prealloc_len = 0;
ZrError_t g_prealloc_answer = ZR_OK;
} // namespace rwt
// Stands in for the allocation that a deferred preallocation asks for. It allocates nothing: it
// checks that the request is a write from offset 0, notes the length and gives the scripted
// answer.
ZrError_t VerifyAlloc(zrnode_t *, uint64_t f_offset, uint64_t f_len, int, uint32_t f_iodesc, int *,
                      zr_rb4w_extent_t *, uint32_t f_flags)
{
    EXPECT_EQ(f_offset, 0u);
    EXPECT_EQ(f_iodesc, zrWRITE);
    EXPECT_EQ(f_flags, 0x20u);
    std::lock_guard<std::mutex> g(rwt::g_mu);
    rwt::g_prealloc_calls++;
    rwt::g_prealloc_len = f_len;
    return rwt::g_prealloc_answer;
}
// Stands in for the wait for the application. Event 21 is the one the tests switch on with bit 1u
// << 21 in the node's event mask.
ZrError_t FsmDmigEventNoSpace(zrnode_t *, uint32_t f_event)
{
    EXPECT_EQ(f_event, 21u);
    std::lock_guard<std::mutex> g(rwt::g_mu);
    rwt::g_nospace_calls++;
    return rwt::g_nospace_answer;
}

namespace {

using tk::kBlock;
using rwt::Xfer;

// Adds to the token fixture a mount set up for I/O and an empty recorder. Tests make their nodes
// with sized(), run an entry point on a uio and then compare xfers() with what they expect.
class RwCore : public tk::Tokens {
protected:
    // Filled with a non-zero byte, so that the caller's data can never pass for a zero fill in
    // Xfer::zeros.
    std::vector<char> data = std::vector<char>(64 * kBlock, 'q');

    void SetUp() override
    {
        tk::Tokens::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so without this test the
        // code below would go on with a half-prepared mount.
        if (HasFatalFailure())
            return;
        mi.mi_mnt_opt |= MI_OPT_BUFCACHE;
        mi.mi_sectorsize = 512;
        mi.mi_sectormask = 511;
        mi.mi_memalign = 512;
        mi.mi_memalignmask = 511;
        // One byte over 1 MiB: a request of exactly 1 MiB stays below the limit for direct
        // transfer, and one of 0x100200 bytes passes it.
        mi.mi_auto_dma_read_length = 0x100001;
        mi.mi_auto_dma_write_length = 0x100001;
        mi.mi_blkbufsize = 1 << 20;
        linuxif_spinlock_init(&mi.mi_io_spinlock);
        linuxif_init_waitqueue_head(&mi.mi_io_wait_sema);
        // The recorder is global to the program, so what an earlier test left in it has to go
        // before this one starts.
        std::lock_guard<std::mutex> g(rwt::g_mu);
        rwt::g_xfers.clear();
        rwt::g_fail = ZR_OK;
        rwt::g_nospace_calls = 0;
        rwt::g_nospace_answer = ZR_OK;
    }
    void TearDown() override
    {
        // The limit is set on the current task, not on the mount, and would otherwise carry over
        // into the next test.
        linuxif_test_set_rfs_limit(linuxif_current(), ~uint64_t{0});
        for (auto &z : owned) {
            {
                // Size changes queued the node for the attribute flush.
                linuxif_irqflags_t fl;
                // The list and its count change together under the dirty lock. A node still linked
                // when the base fixture tears down would leave the list pointing at it.
                linuxif_spinlock_irqsave(&mi.mi_dirtylock, &fl);
                if (z->zr_dirtylink.n_data != nullptr && MemberNodeHdr(&mi.mi_dirtyzrps, &z->zr_dirtylink)) {
                    RemoveNode(&mi.mi_dirtyzrps, &z->zr_dirtylink);
                    mi.mi_dirtycnt--;
                }
                linuxif_spinunlock_irqrestore(&mi.mi_dirtylock, fl);
            }
            // Every test must leave its nodes at rest: no I/O counted, the file lock free, and
            // extents that can be released. An early return in the code under test that skips its
            // cleanup shows up here.
            EXPECT_EQ(z->zr_in_io, 0);
            EXPECT_EQ(zrLockState(&z->zr_rwlock), static_cast<uint32_t>(RW_IDLE));
            EXPECT_EQ(RelAllExtents(z.get(), 1), ZR_OK);
        }
        tk::Tokens::TearDown();
    }

    std::vector<Xfer> xfers()
    {
        // Hands out a copy made under the lock, so that a test can walk it while the list itself
        // may still change.
        std::lock_guard<std::mutex> g(rwt::g_mu);
        return rwt::g_xfers;
    }
    void clear()
    {
        // Drops the records only; a scripted failure and the call counters stay as they are.
        std::lock_guard<std::mutex> g(rwt::g_mu);
        rwt::g_xfers.clear();
    }

    // One vector over the test's buffer.
    static zr_uio_t *uio(int rw, uint64_t off, void *base, uint64_t len)
    {
        return zr_uio_allocate_one(UIO_USERSPACE, rw ? UIO_WRITE : UIO_READ, off, base, len);
    }
    zrnode_t *sized(const char *name, uint64_t size)
    {
        zrnode_t *z = file(name, size);
        // The size is set on the node itself too, since the tests compare and alter the node's own
        // attribute.
        z->zr_attr.size = size;
        // As current as the manager's record: an open finds nothing to
        // fetch again.
        SimNode n;
        EXPECT_TRUE(ns().Get(z->zr_cookie, &n));
        z->zr_attr_seqno = n.attr.seqno;
        // Ties the link to its node. TearDown tests n_data before it looks for the node on the
        // dirty list.
        InitNode(&z->zr_dirtylink, z);
        return z;
    }
};

TEST_F(RwCore, EntriesCheckAndClipTheRequest)
{
    struct Case {
        const char *what;
        int rw;
        uint64_t off, len;
        uint32_t fileflags;
        // Runs after the node is made and just before the request, to put the mount, the node or
        // the task's limit into the state the case needs.
        void (*prep)(MountInfo_t *, zrnode_t *);
        ZrError_t err;
        int64_t resid;                   // left in the uio
        std::vector<uint64_t> moved;     // offset, length pairs
        uint64_t size;                   // the file's size afterwards
    } cases[] = {
        {"read at the end of file", 0, 10 * kBlock, kBlock, 0, nullptr, ZR_OK, kBlock, {}, 10 * kBlock},
        {"read past the end of file", 0, 12 * kBlock, kBlock, 0, nullptr, ZR_OK, kBlock, {}, 10 * kBlock},
        {"read across the end of file", 0, 9 * kBlock + 100, kBlock, 0, nullptr, ZR_OK, 100,
         {9 * kBlock + 100, kBlock - 100}, 10 * kBlock},
        {"write grows the file", 1, 10 * kBlock, kBlock, 0, nullptr, ZR_OK, 0, {10 * kBlock, kBlock}, 11 * kBlock},
        {"append writes at the end, wherever the caller was", 1, 0, kBlock, ZR_O_APPEND, nullptr, ZR_OK, 0,
         {10 * kBlock, kBlock}, 11 * kBlock},
        {"write past the caller's file-size limit", 1, 4 * kBlock, 2 * kBlock, 0,
         [](MountInfo_t *, zrnode_t *) { linuxif_test_set_rfs_limit(linuxif_current(), 5 * kBlock); }, ZR_EFBIG,
         2 * kBlock, {}, 10 * kBlock},
        {"write on a read-only mount", 1, 0, kBlock, 0,
         [](MountInfo_t *m, zrnode_t *) { m->mi_mnt_opt |= MI_OPT_RDONLY; }, ZR_EROFS, kBlock, {}, 10 * kBlock},
        {"read of a directory", 0, 0, kBlock, 0,
         [](MountInfo_t *, zrnode_t *z) { z->zr_attr.filetype = VOP_FILETYPE_DIR; }, ZR_EINVAL, kBlock, {},
         10 * kBlock},
        {"write after an asynchronous write failed", 1, 0, kBlock, 0,
         [](MountInfo_t *, zrnode_t *z) { z->zr_flags2 |= ZR_EIO_PENDING; }, ZR_EIO, kBlock, {}, 10 * kBlock},
    };
    int k = 0;
    // Example of clipping: a read of kBlock at 9 * kBlock + 100 in a file of 10 blocks moves
    // kBlock - 100 bytes and leaves 100 in the uio. A write from block 4 to 6 under a limit of 5
    // blocks is not clipped but refused whole, with nothing moved.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh node for each case, because writes change the size and a case may leave flags
        // set.
        zrnode_t *z = sized(("e" + std::to_string(k++)).c_str(), 10 * kBlock);
        // Saved because the read-only case sets a mount option that would make the later writes
        // fail.
        uint64_t opt = mi.mi_mnt_opt;
        if (c.prep != nullptr)
            c.prep(&mi, z);
        clear();
        zr_uio_t *u = uio(c.rw, c.off, data.data(), c.len);
        ZrError_t err = c.rw ? write_zrp(z, u, c.fileflags, 0, nullptr) : read_zrp(z, u, c.fileflags, 0, nullptr);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(u->uio_resid, c.resid);
        std::vector<uint64_t> moved;
        for (const Xfer &x : xfers()) {
            moved.push_back(x.off);
            moved.push_back(x.len);
            EXPECT_TRUE(x.buffered);
        }
        EXPECT_EQ(moved, c.moved);
        EXPECT_EQ(z->zr_attr.size, c.size);
        zr_uio_free(u);
        mi.mi_mnt_opt = opt;
        linuxif_test_set_rfs_limit(linuxif_current(), ~uint64_t{0});
        z->zr_attr.filetype = VOP_FILETYPE_REG;
    }
}

TEST_F(RwCore, TransferChoiceByMountFileAndShape)
{
    struct Case {
        const char *what;
        int rw;
        bool bufcache;
        uint32_t zflags, iodesc;
        uint64_t off;
        // The addresses are plain numbers chosen for their alignment. No transfer is started in
        // this test, so nothing is read or written there.
        std::vector<std::pair<uint64_t, uint64_t>> vecs;   // memory address, length
        int align;
        uint32_t sectorsize, blkbufsize;
    } cases[] = {
        {"1 MiB read: buffer cache", 0, true, 0, 0, 0, {{0x100000, 1 << 20}}, ZR_BUFFERED, 512, 4096},
        {"large aligned read: direct", 0, true, 0, 0, 0, {{0x100000, 0x100200}}, 0, 512, 1 << 20},
        {"large read misaligned in file and memory: buffer cache", 0, true, 0, 0, 100, {{0x100000, 2 << 20}}, 0x1B,
         512, 1 << 20},
        {"the same with direct I/O asked: bounce buffers", 0, true, 0, zrDIRECTIO, 100, {{0x100000, 2 << 20}}, 0x1A,
         512, 1 << 20},
        {"large total of small vectors: buffer cache", 0, true, 0, 0, 0,
         {{0x100000, 0x80000}, {0x200000, 0x80000}, {0x300000, 0x80000}, {0x400000, 0x80000}}, ZR_BUFFERED, 512,
         0x80000},
        {"no buffer cache: direct", 0, false, 0, 0, 0, {{0x100000, 4096}}, 0, 512, 4096},
        {"real-time file: direct", 0, true, ZR_REALTIME, 0, 0, {{0x100000, 4096}}, 0, 512, 4096},
        {"shared-write file: direct through bounce buffers", 0, true, ZR_SHARED_WRITE, 0, 10, {{0x100000, 4096}},
         0x1A, 512, 4096},
        {"small write: buffer cache", 1, true, 0, 0, 512, {{0x100000, 8192}}, ZR_BUFFERED, 4096, 4096},
        {"direct write off a block: block granularity", 1, true, 0, zrDIRECTIO, 512, {{0x100000, 8192}}, 0x18,
         4096, 8192},
        {"direct write of a huge vector: bounce buffer at its limit", 1, true, 0, zrDIRECTIO, 0,
         {{0x100000, 3 << 20}}, 0, 4096, 1 << 20},
    };
    zrnode_t *z = sized("x", 64 << 20);
    // Size alone does not decide. Four vectors of 0x80000 bytes make 2 MiB, above the 0x100001
    // limit, yet they go through the buffer cache because each vector is small; one vector of
    // 0x100200 bytes goes direct.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bufcache)
            mi.mi_mnt_opt |= MI_OPT_BUFCACHE;
        else
            mi.mi_mnt_opt &= ~MI_OPT_BUFCACHE;
        // Assigned, not added, so that the real-time or shared-write flag of one case does not
        // reach the next.
        z->zr_flags = ZRATTR_CACHED | c.zflags;
        zr_uio_t *u = zr_uio_allocate(static_cast<int>(c.vecs.size()), UIO_USERSPACE, c.rw ? UIO_WRITE : UIO_READ,
                                      c.off);
        for (auto &v : c.vecs)
            ASSERT_EQ(zr_uio_addiov(u, reinterpret_cast<void *>(v.first), v.second), ZR_OK);
        // CheckXfer gets these by address. The sizes start at 0, so the values compared below must
        // come from the call.
        uint32_t iodesc = c.iodesc | (c.rw ? zrWRITE : zrREAD), bb = 0, ss = 0;
        uint64_t sm = 0;
        EXPECT_EQ(CheckXfer(&mi, z, u, c.rw, &iodesc, &bb, &ss, &sm), c.align);
        EXPECT_EQ(ss, c.sectorsize);
        EXPECT_EQ(sm, uint64_t{c.sectorsize} - 1);
        EXPECT_EQ(bb, c.blkbufsize);
        zr_uio_free(u);
    }
    z->zr_flags = ZRATTR_CACHED;
}

TEST_F(RwCore, AnswerToTryAgainRepeatsTheWholeTransfer)
{
    zrnode_t *z = sized("t", 10 * kBlock);
    {
        std::lock_guard<std::mutex> g(rwt::g_mu);
        // The first attempt moves 100 bytes and then asks for a repeat. Had the position not been
        // restored, the second would start at kBlock + 100 and 100 bytes into the buffer.
        rwt::g_fail = ZR_EAGAIN;
        rwt::g_partial = 100;
    }
    zr_uio_t *u = uio(0, kBlock, data.data(), 2 * kBlock);
    ASSERT_EQ(read_zrp(z, u, 0, 0, nullptr), ZR_OK);
    EXPECT_EQ(u->uio_offset, 3 * kBlock);
    EXPECT_EQ(u->uio_resid, 0);
    auto x = xfers();
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0].len, 100u);
    EXPECT_EQ(x[1].off, kBlock);         // from the saved position
    EXPECT_EQ(x[1].len, 2 * kBlock);
    EXPECT_EQ(x[1].base, data.data());   // into the caller's memory from its start
    zr_uio_free(u);
}

TEST_F(RwCore, NoSpaceWaitsForTheApplicationWhenTheEventIsOn)
{
    struct Case {
        const char *what;
        uint32_t events;
        ZrError_t answer;
        ZrError_t err;
        int calls;
        size_t xfers;
    } cases[] = {
        {"event off: the write fails", 0, ZR_OK, ZR_ENOSPC, 0, 1},
        {"space made: the write is repeated", 1u << 21, ZR_OK, ZR_OK, 1, 2},
        {"try again: repeated from where it stopped", 1u << 21, ZR_EAGAIN, ZR_OK, 1, 2},
        {"refused: the application's answer", 1u << 21, ZR_EIO, ZR_EIO, 1, 1},
    };
    // Two transfers mean the failed one and its repeat; one means the write gave up after the
    // failure. The call count tells whether the application was asked at all.
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zrnode_t *z = sized(("n" + std::to_string(k++)).c_str(), 0);
        z->zr_attr.events = c.events;
        clear();
        {
            std::lock_guard<std::mutex> g(rwt::g_mu);
            rwt::g_fail = ZR_ENOSPC;
            // The failed attempt moves nothing, so a repeat from the start and one from the
            // stopping point cover the same bytes here.
            rwt::g_partial = 0;
            rwt::g_nospace_calls = 0;
            rwt::g_nospace_answer = c.answer;
        }
        zr_uio_t *u = uio(1, 0, data.data(), kBlock);
        EXPECT_EQ(write_zrp(z, u, 0, 0, nullptr), c.err);
        EXPECT_EQ(rwt::g_nospace_calls, c.calls);
        EXPECT_EQ(xfers().size(), c.xfers);
        zr_uio_free(u);
    }
}

TEST_F(RwCore, SparseWriteZeroesAllocatedSpaceInTheGapFirst)
{
    for (bool sparse : {true, false}) {
        SCOPED_TRACE(sparse ? "sparse files" : "no sparse files");
        zrnode_t *z = sized(sparse ? "s1" : "s0", 0);
        // Space allocated beyond the size: blocks 0 to 15.
        ASSERT_EQ(zrAcqWriteLock(&z->zr_resextentlock, 0), ZR_OK);
        ASSERT_EQ(GetallExtents(z, ZR_IO_WRITE, 0, 16 * kBlock, nullptr, nullptr, nullptr, 0), ZR_OK);
        zrRelLock(&z->zr_resextentlock);
        // Set after the allocation, which leaves blocks 6 to 15 allocated but beyond the end of
        // the file.
        z->zr_attr.size = 6 * kBlock;
        if (sparse)
            mi.mi_mnt_opt |= MI_OPT_SPARSE;
        else
            mi.mi_mnt_opt &= ~MI_OPT_SPARSE;
        clear();
        zr_uio_t *u = uio(1, 20 * kBlock, data.data(), kBlock);
        ASSERT_EQ(write_zrp(z, u, 0, 0, nullptr), ZR_OK);
        zr_uio_free(u);
        auto x = xfers();
        ASSERT_FALSE(x.empty());
        uint64_t zeroed = 0;
        // All transfers but the last must be zeros, each starting where the one before ended. The
        // gap runs from block 6 to 19, but only 6 to 15 have space, so 10 blocks are zeroed;
        // without sparse files this test expects none here.
        for (size_t i = 0; i + 1 < x.size(); i++) {
            EXPECT_TRUE(x[i].zeros);
            EXPECT_EQ(x[i].off, 6 * kBlock + zeroed);
            EXPECT_EQ(x[i].iodesc & zrDIRECTXFER, 0u);
            zeroed += x[i].len;
        }
        EXPECT_EQ(zeroed, sparse ? 10 * kBlock : 0);
        // The caller's data comes last, after the gap has been dealt with, and the size then ends
        // at block 20 + 1.
        EXPECT_EQ(x.back().off, 20 * kBlock);
        EXPECT_FALSE(x.back().zeros);
        EXPECT_EQ(z->zr_attr.size, 21 * kBlock);
        // Both flags serve only while the write runs and must not stay on the node.
        EXPECT_EQ(z->zr_flags2 & ZR_NOSTRIPEALGN, 0u);
        EXPECT_EQ(z->zr_flags & ZR_ZEROFILL, 0u);
    }
}

TEST_F(RwCore, IoBracketOpensAndClosesOnlyWhatItOpened)
{
    struct Case {
        const char *what;
        uint32_t flags2;
        int32_t opencnt;
        uint32_t flags2_after;
        int32_t opencnt_after;
    } cases[] = {
        // The I/O's close may be deferred: the manager's open stays.
        {"not open: opened for the read, its close deferred", 0, 0, ZR_READ_OPEN | ZR_OPEN_USED, 0},
        {"open for writing: serves a read", ZR_WRITE_OPEN, 1, ZR_WRITE_OPEN, 1},
        {"deferred close: taken back, then closed", ZR_READ_OPEN | ZR_OPEN_USED, 1, ZR_READ_OPEN, 1},
    };
    int k = 0;
    // The open state is forced into the node by hand, so each case starts from an exact pair of
    // flags and count without a real open having been made.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zrnode_t *z = sized(("o" + std::to_string(k++)).c_str(), 10 * kBlock);
        z->zr_flags2 = c.flags2;
        z->zr_opencnt = c.opencnt;
        zr_uio_t *u = uio(0, 0, data.data(), kBlock);
        ASSERT_EQ(read_zrp(z, u, 0, 0, nullptr), ZR_OK);
        zr_uio_free(u);
        // ZR_IO_OPENED is in the mask though no case expects it: if the read left it set, the
        // comparison would fail.
        EXPECT_EQ(z->zr_flags2 & (ZR_READ_OPEN | ZR_WRITE_OPEN | ZR_IO_OPENED | ZR_OPEN_USED), c.flags2_after);
        EXPECT_EQ(z->zr_opencnt, c.opencnt_after);
        EXPECT_EQ(z->zr_in_io, 0);
    }
}

TEST_F(RwCore, ZeroFillWritesZerosInPiecesOfItsBuffer)
{
    struct Size {
        uint64_t len;
        uint32_t buf;
    } sizes[] = {{0, 4096}, {10, 4096}, {4096, 4096}, {4097, 8192}, {20 << 20, 16 << 20}};
    // The buffer is never below 4096 bytes, even for length 0; one byte more than 4096 gives 8192,
    // and 20 MiB is held to 16 MiB.
    for (const Size &s : sizes)
        EXPECT_EQ(ZrZeroBufSize(s.len), s.buf) << s.len;
    zrnode_t *z = sized("z", 0);
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    // Tells ZrZeroFile that the caller holds the file lock. It is passed by address, so the test
    // checks that it still says 1 before releasing the lock itself.
    int filelocked = 1;
    ASSERT_EQ(ZrZeroFile(z, 20 << 20, kBlock, nullptr, &filelocked, 0), ZR_OK);
    EXPECT_EQ(filelocked, 1);
    zrRelLock(&z->zr_rwlock);
    auto x = xfers();
    // 20 MiB through a buffer of 16 MiB makes two pieces, 16 MiB and 4 MiB, the second following
    // directly on the first.
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0].off, kBlock);
    EXPECT_EQ(x[0].len, 16u << 20);
    EXPECT_EQ(x[1].off, kBlock + (16 << 20));
    EXPECT_EQ(x[1].len, 4u << 20);
    for (const Xfer &t : x)
        EXPECT_TRUE(t.zeros);
    // The zero fill does not grow the file; its caller decides the size.
    EXPECT_EQ(z->zr_attr.size, 0u);
    EXPECT_EQ(z->zr_flags & ZR_ZEROFILL, 0u);
}

TEST_F(RwCore, IoTokenWaiterSleepsUntilTheCountIsPositiveAndTakesNothing)
{
    release_io_token(&mi, 5, 0);                 // without the option: nothing
    EXPECT_EQ(mi.mi_io_count, 0);
    mi.mi_mnt_opt |= MI_OPT_IOTOKENS;
    // With 0 as the last argument the call does not wait: it takes its 4 from a count of 0 at
    // once. The waiter below passes 1.
    obtain_io_token(&mi, 4, 0);
    EXPECT_EQ(mi.mi_io_count, -4);               // may go negative
    std::thread waiter([&] { obtain_io_token(&mi, 3, 1); });
    // The releases must not start before the waiter sleeps, or it could find a positive count and
    // return without ever waiting. The waiter count is read under the same lock that guards it.
    ASSERT_TRUE(wait_until(
        [&] {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&mi.mi_io_spinlock, &fl);
            bool asleep = mi.mi_io_waiters == 1;
            linuxif_spinunlock_irqrestore(&mi.mi_io_spinlock, fl);
            return asleep;
        },
        kWaitBound, "the waiter to sleep"));
    release_io_token(&mi, 4, 0);                 // back to 0: still asleep
    // The count goes from 0 to 2, which is enough to wake the waiter although it asked for 3. It
    // takes nothing, so 2 remain after the join.
    release_io_token(&mi, 2, 0);
    waiter.join();
    EXPECT_EQ(mi.mi_io_count, 2);
    EXPECT_EQ(mi.mi_io_waiters, 0u);
}

TEST_F(RwCore, DeferredPreallocationRunsOnceWhenWanted)
{
    bufinfo_t bc = {};
    bc.bi_bufsize = 64 * 1024;
    // The mount now points at a local object, so the pointer is cleared at the end of the test,
    // before that object goes out of scope.
    mi.mi_buff_cache = &bc;
    struct Case {
        const char *what;
        uint64_t size, blocks, off, len, opt;
        ZrError_t answer;
        int calls;
        bool pending_after;
    } cases[] = {
        {"large file", 0x8000001, 0, 100, 10, 0, ZR_OK, 1, false},
        {"small file, write of whole buffers", 4096, 0, 0x10000, 0x20000, 0, ZR_OK, 1, false},
        {"small file, partial buffer: not wanted", 4096, 0, 100, 10, 0, ZR_OK, 0, false},
        {"file with blocks: not wanted", 0x8000001, 8, 0, 0x10000, 0, ZR_OK, 0, false},
        {"superuser only", 0x8000001, 0, 0, 0x10000, MI_OPT_PROTECT_ALLOC, ZR_OK, 0, false},
        {"failure keeps the mark", 0x8000001, 0, 0, 0x10000, 0, ZR_ENOSPC, 1, true},
    };
    int k = 0;
    // With buffers of 64 KiB, the write at 0x10000 of 0x20000 bytes covers exactly two whole
    // buffers and so wants the allocation even for a small file; 10 bytes at offset 100 do not.
    // The large file, one byte over 128 MiB, wants it for that same small write.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zrnode_t *z = sized(("p" + std::to_string(k++)).c_str(), c.size);
        z->zr_attr.blocks = c.blocks;
        z->zr_flags2 |= ZR_PREALLOC_PENDING;
        uint64_t opt = mi.mi_mnt_opt;
        mi.mi_mnt_opt |= c.opt;
        {
            std::lock_guard<std::mutex> g(rwt::g_mu);
            rwt::g_prealloc_calls = 0;
            rwt::g_prealloc_answer = c.answer;
        }
        zr_uio_t *u = uio(1, c.off, data.data(), c.len);
        // Called directly, with no write following, so the result is the allocation's answer, or
        // ZR_OK where no allocation was wanted.
        EXPECT_EQ(rwzrp_do_deferred_preallocate(&mi, z, u), c.answer);
        zr_uio_free(u);
        EXPECT_EQ(rwt::g_prealloc_calls, c.calls);
        // The recorded length is not reset between cases, so it means something only when a call
        // was made. The whole file size is asked for, not the length of the write.
        if (c.calls != 0) {
            EXPECT_EQ(rwt::g_prealloc_len, c.size);
        }
        // The mark goes only when the allocation succeeded; where it failed or was not wanted, the
        // flag's state is checked against the case.
        EXPECT_EQ((z->zr_flags2 & ZR_PREALLOC_PENDING) != 0, c.pending_after);
        mi.mi_mnt_opt = opt;
    }
    mi.mi_buff_cache = nullptr;
}

TEST_F(RwCore, PerformanceTagsKeepOnlyWhatFits)
{
    perfbuf_t p;
    perfbuf_reset(&p, nullptr);
    perfbuf_add(&p, "Buf", 3);
    EXPECT_EQ(p.ndx, 0);                         // no start time: no tags
    uint64_t t0 = 0;
    // It is the pointer that turns the tags on, not the time: t0 holds 0 and tags are still kept.
    perfbuf_reset(&p, &t0);
    perfbuf_add(&p, "ABCDEFGHIJKLMNOPQRST", 20);
    // A tag that does not fit is dropped whole and not cut, and it does not close the buffer: the
    // 2 bytes added next bring it to 22 and are kept.
    perfbuf_add(&p, "Dmax", 4);                  // would reach 24
    EXPECT_STREQ(p.zr_buf, "ABCDEFGHIJKLMNOPQRST");
    perfbuf_add(&p, "Rt", 2);
    EXPECT_STREQ(p.zr_buf, "ABCDEFGHIJKLMNOPQRSTRt");
}

} // namespace
