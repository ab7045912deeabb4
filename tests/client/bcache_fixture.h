// A buffer cache over a temporary file standing in for a disk: one mount
// record with its buffer I/O threads, the cache's flusher on the global
// daemon queue, and files ("nodes") whose data lives in 1 MiB regions of
// the disk, one per cookie.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrrw.h"
#include "tests/client/client_fixture.h"
#include "tests/support/wait_until.h"

namespace bt {

constexpr uint32_t kBufSize = 16384;
constexpr uint32_t kBufShift = 14;
constexpr uint32_t kFsbBits = 12;
constexpr uint64_t kRegion = 1u << 20;
constexpr int kFlusherDmons = 3;

inline linuxif_bdev *g_disk = nullptr;

// File byte f_off of node cookie c lives at c * 1 MiB + f_off.
inline ZrError_t region_map(zrnode_t *f_zrp, uint64_t f_off, uint32_t f_len, int, linuxif_bdev **f_bdev,
                            uint64_t *f_sector, uint32_t *f_contig)
{
    *f_bdev = g_disk;
    *f_sector = ((f_zrp->zr_cookie & 0xf) * kRegion + f_off) >> 9;
    *f_contig = f_len;
    return ZR_OK;
}

// The unmount's end of a mount's buffer I/O threads: they drain their
// queue and leave.
inline void stop_bufiods(MountInfo_t *f_mi, FsmConnection_t *f_fc)
{
    if (f_fc != nullptr)
        FsmConFlagsChange(f_fc, FC_ZRFS_SHUTDOWN, FC_CONNECTED);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_iorspinlock, &fl);
    while (f_mi->mi_buffercache_iods > 0) {
        ZrBcastRelease(&f_mi->mi_bufio_req_lock);
        (void)ZrBcastWait(&f_mi->mi_bcdone, 0, &f_mi->mi_iorspinlock, fl, 0);
        linuxif_spinlock_irqsave(&f_mi->mi_iorspinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_iorspinlock, fl);
}

inline int32_t idle_dmons()
{
    int32_t idle = 0;
    EXPECT_EQ(DmonCtl(0, DMONCTL_COUNT, &idle), ZR_OK);
    return idle;
}

class BufCache : public ::testing::Test {
protected:
    std::string dir, path;
    MountInfo_t mi{};
    std::unique_ptr<FsmConnection_t> fc;
    bufinfo_t *bip = nullptr;
    std::vector<std::unique_ptr<zrnode_t>> nodes;
    zrbufmap_fn prev_map = nullptr;
    int iods = 3;
    bool queue_ready = false;

    // The cache's size in MiB and its water marks (0: defaults).
    virtual uint32_t CapMiB() { return 1; }
    virtual uint32_t LowMiB() { return 0; }
    virtual uint32_t HighMiB() { return 0; }

    void SetUp() override
    {
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        force_sync_io = 0;
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t != nullptr && *t ? t : "/tmp") + "/bcache.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = dir + "/disk";
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
        close(fd);
        ASSERT_EQ(linuxif_bdev_open(path.c_str(), 0, nullptr, &g_disk), 0);
        prev_map = zrBufSetMapper(region_map);

        fc = std::make_unique<FsmConnection_t>();
        std::memset(fc.get(), 0, sizeof(FsmConnection_t));
        linuxif_spinlock_init(&fc->fc_spinlock);
        fc->fc_flags = FC_CONNECTED;
        std::strcpy(fc->fc_fsname, "qvfs1");
        mi.mi_magic = MI_MAGIC;
        mi.mi_fsmcon = fc.get();
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&mi.mi_iorspinlock);
        linuxif_spinlock_init(&mi.mi_iosspinlock);
        linuxif_spinlock_init(&mi.mi_io_spinlock);
        InitHdr(&mi.mi_bufio_req_list);
        ZrBcastInit(&mi.mi_bufio_req_lock);
        ZrBcastInit(&mi.mi_bcdone);
        mi.mi_fsbbits = kFsbBits;
        mi.mi_fsbmask = (1u << kFsbBits) - 1;
        mi.mi_devnum = 7;

        // Binding waits for its threads with a time limit: real time.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(MdCreateDmons(kFlusherDmons + iods, "zrfstest", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&FsList.fi_dmonq, kFlusherDmons, DMON_RELEASE_BIND), ZR_OK);
        ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
        bip = ZrInitBufInfo(kBufSize, kBufSize - 1, kBufShift, CapMiB(), LowMiB(), HighMiB(), 1);
        zrRelLock(&FsList.fi_rwlock);
        ASSERT_NE(bip, nullptr);
        mi.mi_buff_cache = bip;

        InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
        queue_ready = true;
        ASSERT_EQ(ReleaseDmons(&mi.mi_dmonq, iods, DMON_RELEASE_BIND), ZR_OK);
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        mi.mi_buffercache_iods = iods;
        for (int i = 0; i < iods; i++)
            ASSERT_EQ(_DebugDmonEnqReq(&mi.mi_dmonq, reinterpret_cast<dmonfunc_t>(ZrBufIODaemon), "ZrBufIODaemon",
                                       1, &mi, nullptr, nullptr, nullptr),
                      ZR_OK);
    }

    // Starts the write of every dirty buffer and waits for them all.
    void flush_all()
    {
        zrfsBC_t marker{}, post{};
        int contig = 0;
        FlushBCDirtyBuffers(bip, 1, &marker, &post, &contig);
        EXPECT_TRUE(wait_until([&] { return counts().ndone == 0; }, kt_bound(), "the writes of the dirty buffers"));
    }

    void TearDown() override
    {
        if (bip != nullptr)
            flush_all();
        stop_bufiods(&mi, fc.get());
        // A completion may still be waking the cache's waiters after the
        // buffer it finished was seen done: the cache goes only after it.
        EXPECT_TRUE(wait_until([] { return linuxif_test_bio_queued() == 0; }, kWaitBound, "the block layer idle"));
        // Files let go of their buffers before the last mount goes.
        if (bip != nullptr) {
            for (auto &z : nodes)
                detach_all(z.get());
            EXPECT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
            ZrPutBufInfo(bip);
            zrRelLock(&FsList.fi_rwlock);
        }
        EXPECT_EQ(FsList.fi_buff_cache, nullptr);
        if (queue_ready) {
            StopDmons(&mi.mi_dmonq, 0);
            DestroyDmonQueue(&mi.mi_dmonq);
        }
        StopDmons(&FsList.fi_dmonq, 0);
        (void)ReleaseDmons(nullptr, idle_dmons(), DMON_RELEASE_END);
        linuxif_test_join_threads();
        zrBufSetMapper(prev_map);
        if (g_disk != nullptr)
            linuxif_bdev_close(g_disk);
        g_disk = nullptr;
        unlink(path.c_str());
        rmdir(dir.c_str());
        force_sync_io = 0;
        zrZoneDestroyAll();
        linuxif_test_reset();
    }

    zrnode_t *node(ZrCookie_t cookie, uint64_t size)
    {
        auto z = std::make_unique<zrnode_t>();
        std::memset(z.get(), 0, sizeof(zrnode_t));
        z->zr_magic = ZR_MAGIC;
        z->zr_cookie = cookie;
        z->zr_mi = &mi;
        z->zr_refcnt = 1;
        z->zr_attr.size = size;
        z->zr_attr.filetype = VOP_FILETYPE_REG;
        z->zr_effsize = size;
        zrInitRwlock(&z->zr_rwlock);
        linuxif_spinlock_init(&z->zr_spinlock);
        nodes.push_back(std::move(z));
        return nodes.back().get();
    }

    // Takes every (clean, idle) buffer off a file: the discard the unmount
    // runs before the cache goes.
    void detach_all(zrnode_t *f_zrp)
    {
        EXPECT_EQ(dirty_of(f_zrp), 0);
        linuxif_irqflags_t bfl, zfl, cfl;
        linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &bfl);
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &zfl);
        while (f_zrp->zr_lrubufs.h_first != nullptr) {
            auto *pbch = static_cast<zrfsBC_t *>(f_zrp->zr_lrubufs.h_first->n_data);
            linuxif_spinlock_irqsave(&pbch->bc_spinlock, &cfl);
            EXPECT_EQ(BufRefs(pbch), 0);
            RemoveVictimBuf(f_zrp, pbch, 1);
            linuxif_spinunlock_irqrestore(&pbch->bc_spinlock, cfl);
        }
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, zfl);
        linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, bfl);
    }

    static std::chrono::milliseconds kt_bound() { return std::chrono::milliseconds(60000); }

    int32_t dirty_of(zrnode_t *f_zrp)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        int32_t d = f_zrp->zr_dirtybufs;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        return d;
    }

    // Cache counters read under the cache lock.
    struct Counts {
        int32_t dirty, ndone, nbufs, want;
        int active;
    };
    Counts counts()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &fl);
        Counts c{bip->bi_bcdirtycnt, bip->bi_dirty_ndone, bip->bi_nbufs, bip->bi_buffercachewant,
                 bip->bi_flusheractive};
        linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, fl);
        return c;
    }

    // Writes one whole buffer of the file filled with f_byte; false when
    // no buffer came back.
    bool write_buf(zrnode_t *f_zrp, uint64_t f_off, uint8_t f_byte, ZrError_t *f_err = nullptr)
    {
        ZrError_t err = ZR_OK;
        zrfsBC_t *pbch = zrBufGet(f_zrp, f_off, 0, zrWRITE | zrNORDB4WRT, &err, 0, nullptr);
        if (f_err != nullptr)
            *f_err = err;
        if (pbch == nullptr)
            return false;
        std::memset(pbch->bc_buf, f_byte, kBufSize);
        (void)zrBufPut(f_zrp, pbch, f_off + kBufSize, zrWRITE);
        return true;
    }

    // Reads one whole buffer: the byte every position holds, or -1 when
    // they differ, -2 when no buffer came back.
    int read_buf(zrnode_t *f_zrp, uint64_t f_off, ZrError_t *f_err = nullptr)
    {
        ZrError_t err = ZR_OK;
        zrfsBC_t *pbch = zrBufGet(f_zrp, f_off, 0, zrREAD, &err, 0, nullptr);
        if (f_err != nullptr)
            *f_err = err;
        if (pbch == nullptr)
            return -2;
        const auto *p = static_cast<const uint8_t *>(pbch->bc_buf);
        int v = p[0];
        for (uint32_t i = 1; i < kBufSize; i++)
            if (p[i] != v) {
                v = -1;
                break;
            }
        (void)zrBufPut(f_zrp, pbch, 0, zrREAD);
        return v;
    }

    // What the disk holds at byte f_off of the file.
    std::vector<uint8_t> on_disk(zrnode_t *f_zrp, uint64_t f_off, uint32_t f_len)
    {
        std::vector<uint8_t> b(f_len);
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, b.data(), f_len, static_cast<off_t>((f_zrp->zr_cookie & 0xf) * kRegion + f_off)),
                  static_cast<ssize_t>(f_len));
        close(fd);
        return b;
    }
};

} // namespace bt
