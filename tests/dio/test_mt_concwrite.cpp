// Writers of a node open for concurrent writes share its lock: two of them
// append past the end of the file at once, each with a partial sector that
// it reads, merges and writes back whole. Neither may take the file size
// for the effective size while the other's bytes past that size are on the
// disks and not yet covered by its size update: the edge sector would be
// built from zeros over them. A reader running meanwhile takes the size too.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>
#include "tests/dio/dio_fixture.h"

namespace {

using dt::kBlock;
using dt::Mem;

class ConcWrite : public dt::Dio {
protected:
    static constexpr uint64_t kFile = 128 * kBlock;
    ZrCred_t cred{};

    void SetUp() override
    {
        dt::Dio::SetUp();
        if (HasFatalFailure())
            return;
        zr->zr_attr.filetype = VOP_FILETYPE_REG;
        zr->zr_flags |= ZR_CONCWRITE;
        InitNode(&zr->zr_dirtylink, zr.get());
        linuxif_spinlock_init(&mi.mi_dirtylock);
        InitHdr(&mi.mi_dirtyzrps);
        extent(0, kFile, 0);
        // Old bytes on the disks: a byte lost to a zero-built sector shows.
        Mem old(kFile);
        dt::tag(old.p, 0, kFile, 0xEE);
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, old.p, kFile, 0, zrWRITE | zrKERNELSPACE), ZR_OK);
        size(0);
    }
    void TearDown() override
    {
        // No attribute flush runs here to take the node off the dirty list.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_dirtylock, &fl);
        if (MemberNodeHdr(&mi.mi_dirtyzrps, &zr->zr_dirtylink)) {
            RemoveNode(&mi.mi_dirtyzrps, &zr->zr_dirtylink);
            mi.mi_dirtycnt--;
        }
        linuxif_spinunlock_irqrestore(&mi.mi_dirtylock, fl);
        dt::Dio::TearDown();
    }

    // One direct transfer through the read/write core, under the node lock
    // held shared as a concurrent writer holds it.
    ZrError_t transfer(int f_rw, char *f_mem, uint64_t f_off, uint64_t f_len)
    {
        zr_uio_t *u = zr_uio_allocate_one(UIO_SYSSPACE, f_rw ? UIO_WRITE : UIO_READ, f_off, f_mem, f_len);
        if (u == nullptr)
            return ZR_ENOMEM;
        ZrError_t err = zrAcqReadLock(&zr->zr_rwlock, ZR_LOCK_NOINTR);
        if (err == ZR_OK) {
            int filelocked = 1;
            err = rwzrp(zr.get(), u, f_rw, ZR_O_DIRECT, 0, reinterpret_cast<struct _ZrCred *>(&cred), &filelocked,
                        nullptr);
            if (filelocked)
                zrRelLock(&zr->zr_rwlock);
        }
        zr_uio_free(u);
        return err;
    }
};

TEST_F(ConcWrite, TwoAppendersPastTheEndKeepEachOthersBytes)
{
    constexpr uint64_t kEach = 100;
    constexpr int kRounds = 1500;
    const struct {
        const char *what;
        bool reader;
    } cases[] = {
        {"two writers", false},
        {"two writers and a reader", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size(0);
        const uint64_t span = 2 * kEach * kRounds;
        ASSERT_LE(span, kFile);
        std::vector<char> model(span);
        dt::tag(model.data(), 0, span, c.reader ? 0x21 : 0x12);
        std::atomic<int> round{0}, arrived{0}, failures{0};
        std::atomic<bool> stop{false};
        auto writer = [&](int w) {
            Mem m(4096);
            for (int r = 0; r < kRounds && failures.load() == 0; r++) {
                // Both start a round once the size covers the last one.
                arrived++;
                while (arrived.load() < 2 * (r + 1) && failures.load() == 0)
                    std::this_thread::yield();
                uint64_t off = 2 * kEach * static_cast<uint64_t>(r) + kEach * static_cast<uint64_t>(w);
                memcpy(m.p, model.data() + off, kEach);
                if (transfer(1, m.p, off, kEach) != ZR_OK)
                    failures++;
                round++;
                while (round.load() < 2 * (r + 1) && failures.load() == 0)
                    std::this_thread::yield();
            }
        };
        std::thread reader;
        if (c.reader)
            reader = std::thread([&] {
                Mem m(span + 4096);
                while (!stop.load())
                    if (transfer(0, m.p, 0, span) != ZR_OK)
                        failures++;
            });
        std::thread a(writer, 0), b(writer, 1);
        a.join();
        b.join();
        stop = true;
        if (reader.joinable())
            reader.join();
        ASSERT_EQ(failures.load(), 0);
        EXPECT_EQ(zr->zr_attr.size, span);
        Mem all(kFile);
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, all.p, kFile, 0, zrREAD | zrKERNELSPACE), ZR_OK);
        int lost = 0;
        for (int r = 0; r < kRounds; r++)
            if (memcmp(all.p + 2 * kEach * r, model.data() + 2 * kEach * r, 2 * kEach) != 0)
                lost++;
        EXPECT_EQ(lost, 0) << "rounds whose bytes the disks do not hold";
    }
}

} // namespace
