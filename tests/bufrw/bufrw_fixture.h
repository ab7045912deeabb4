// A mount over file-backed disks (the descriptor trees' fixture) with a
// buffer cache of 8 MiB in 16 KiB buffers, its flusher and its buffer I/O threads:
// buffered transfers go through the cache and the descriptor trees to the
// disk files. Files are allocated by hand, so no manager is asked.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <vector>
#include "client/net/fsmcom.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrbufrw.h"
#include "client/vfs/zrrw.h"
#include "tests/client/bcache_fixture.h"
#include "tests/dio/dio_fixture.h"
#include "tests/support/wait_until.h"

namespace bw {

constexpr uint32_t kBuf = 16384;
constexpr uint32_t kBufShift = 14;

class BufRw : public dt::Dio {
protected:
    std::unique_ptr<FsmConnection_t> fc;
    bufinfo_t *bip = nullptr;
    bool queue_ready = false;
    int iods_started = 0;

    // Buffer I/O threads started with the mount (0: requests stay queued).
    virtual int Iods() { return 2; }

    void SetUp() override
    {
        dt::Dio::SetUp();
        if (HasFatalFailure())
            return;
        fc = std::make_unique<FsmConnection_t>();
        std::memset(fc.get(), 0, sizeof(FsmConnection_t));
        linuxif_spinlock_init(&fc->fc_spinlock);
        fc->fc_flags = FC_CONNECTED;
        std::strcpy(fc->fc_fsname, "qvfs1");
        mi.mi_fsmcon = fc.get();
        linuxif_spinlock_init(&mi.mi_iorspinlock);
        linuxif_spinlock_init(&mi.mi_iosspinlock);
        InitHdr(&mi.mi_bufio_req_list);
        ZrBcastInit(&mi.mi_bufio_req_lock);
        ZrBcastInit(&mi.mi_bcdone);
        mi.mi_devnum = 7;

        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        // The flusher's thread, then the mount's buffer I/O threads.
        ASSERT_EQ(MdCreateDmons(1 + 4, "zrfsbuf", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&FsList.fi_dmonq, 1, DMON_RELEASE_BIND), ZR_OK);
        ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
        bip = ZrInitBufInfo(kBuf, kBuf - 1, kBufShift, 8, 0, 0, 1);
        zrRelLock(&FsList.fi_rwlock);
        ASSERT_NE(bip, nullptr);
        mi.mi_buff_cache = bip;
        InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
        queue_ready = true;
        ASSERT_EQ(ReleaseDmons(&mi.mi_dmonq, 4, DMON_RELEASE_BIND), ZR_OK);
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        start_iods(Iods());
        prepare(zr.get());
    }

    void start_iods(int f_n)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_iorspinlock, &fl);
        mi.mi_buffercache_iods += f_n;
        linuxif_spinunlock_irqrestore(&mi.mi_iorspinlock, fl);
        for (int i = 0; i < f_n; i++)
            ASSERT_EQ(_DebugDmonEnqReq(&mi.mi_dmonq, reinterpret_cast<dmonfunc_t>(ZrBufIODaemon), "ZrBufIODaemon", 1,
                                       &mi, nullptr, nullptr, nullptr),
                      ZR_OK);
        iods_started += f_n;
    }

    void stop_iods() { bt::stop_bufiods(&mi, fc.get()); }

    void TearDown() override
    {
        if (bip != nullptr) {
            for (zrnode_t *z : all_nodes())
                drop(z);
        }
        if (fc != nullptr && iods_started > 0)
            stop_iods();
        if (bip != nullptr) {
            EXPECT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
            ZrPutBufInfo(bip);
            zrRelLock(&FsList.fi_rwlock);
        }
        if (queue_ready) {
            StopDmons(&mi.mi_dmonq, 0);
            DestroyDmonQueue(&mi.mi_dmonq);
        }
        for (auto &z : others)
            EXPECT_EQ(RelAllExtents(z.get(), 1), ZR_OK);
        dt::Dio::TearDown();
    }

    std::vector<std::unique_ptr<zrnode_t>> others;

    std::vector<zrnode_t *> all_nodes()
    {
        std::vector<zrnode_t *> v{zr.get()};
        for (auto &z : others)
            v.push_back(z.get());
        return v;
    }

    // Buffer lists, and open for writing at the manager (no manager asked).
    static void prepare(zrnode_t *f_zrp)
    {
        InitHdr(&f_zrp->zr_lrubufs);
        InitHdr(&f_zrp->zr_dirtybuflist);
        f_zrp->zr_flags2 |= ZR_READ_OPEN | ZR_WRITE_OPEN;
        f_zrp->zr_opencnt = 1;
    }

    // Another node object of the same file on this mount, its extents
    // cached as the first node's: a second client of the file.
    zrnode_t *second()
    {
        auto z = std::make_unique<zrnode_t>();
        memset(z.get(), 0, sizeof(zrnode_t));
        z->zr_magic = ZR_MAGIC;
        zrInitRwlock(&z->zr_rwlock);
        zrInitRwlock(&z->zr_resextentlock);
        linuxif_spinlock_init(&z->zr_spinlock);
        ZrInitExtentTree(z.get());
        z->zr_cookie = zr->zr_cookie;
        z->zr_mi = &mi;
        z->zr_attr.size = z->zr_effsize = zr->zr_attr.size;
        prepare(z.get());
        others.push_back(std::move(z));
        zrnode_t *o = others.back().get();
        cache_like(zr.get(), o);
        return o;
    }

    // Caches on f_to the allocated extents f_from has cached.
    static void cache_like(zrnode_t *f_from, zrnode_t *f_to)
    {
        std::vector<zrExtent_t *> v;
        ASSERT_EQ(ZrSplayIterate(
                      &f_from->zr_extree,
                      [](ZrSplayNode_t *n, void *d) {
                          static_cast<std::vector<zrExtent_t *> *>(d)->push_back(static_cast<zrExtent_t *>(n->info));
                          return 0;
                      },
                      &v, 0),
                  0);
        for (zrExtent_t *e : v) {
            if (!NORMAL_EXTENT(e))
                continue;
            zrExtent_t t = {};
            t.e_fsmflags = EXT_NORMAL;
            t.e_partgroup = e->e_partgroup;
            t.e_lblk = e->e_lblk;
            t.e_pbaseblk = e->e_pbaseblk;
            t.e_pendblk = e->e_pendblk;
            ASSERT_EQ(AddExtent(f_to, &t, nullptr, ZR_IO_WRITE), ZR_OK);
        }
    }

    void lock(zrnode_t *f_zrp) { ASSERT_EQ(zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR), ZR_OK); }
    // Writes and drops every buffer of the file.
    void drop(zrnode_t *f_zrp)
    {
        lock(f_zrp);
        zrRemoveBufs(f_zrp, 0);
        zrRelLock(&f_zrp->zr_rwlock);
    }
    // Discards the file's buffers from f_off on.
    ZrError_t toss(zrnode_t *f_zrp, uint64_t f_off)
    {
        lock(f_zrp);
        ZrError_t err = zrTossFileRange(f_zrp, f_off, nullptr, 0);
        zrRelLock(&f_zrp->zr_rwlock);
        return err;
    }

    // One buffered transfer of f_len bytes at f_off from or into f_mem
    // (kernel memory), under the node lock; the bytes moved.
    int64_t xfer(zrnode_t *f_zrp, bool f_write, uint64_t f_off, char *f_mem, uint64_t f_len, ZrError_t *f_err = nullptr,
                 uint32_t f_extra = 0, int f_rsvd = 0)
    {
        const bool user = (f_extra & zrUSERSPACE) != 0;
        zr_uio_t *u = zr_uio_allocate_one(user ? UIO_USERSPACE : UIO_SYSSPACE, f_write ? UIO_WRITE : UIO_READ, f_off,
                                          f_mem, f_len);
        EXPECT_NE(u, nullptr);
        if (f_write)
            EXPECT_EQ(zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR), ZR_OK);
        else
            EXPECT_EQ(zrAcqReadLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR), ZR_OK);
        ZrError_t err = rwbufzrp(f_zrp, u, (f_write ? zrWRITE : zrREAD) | (user ? 0 : zrKERNELSPACE) | f_extra, f_rsvd);
        if (f_write) {
            linuxif_irqflags_t fl;
            NodeSpin(f_zrp, &fl);
            if (u->uio_offset > f_zrp->zr_attr.size)
                f_zrp->zr_attr.size = u->uio_offset;
            NodeUnspin(f_zrp, fl);
        }
        zrRelLock(&f_zrp->zr_rwlock);
        if (f_err != nullptr)
            *f_err = err;
        else
            EXPECT_EQ(err, ZR_OK);
        int64_t moved = static_cast<int64_t>(f_len) - u->uio_resid;
        zr_uio_free(u);
        return moved;
    }

    // The disks lose what lay in [f_from, f_to), as when the manager frees
    // the blocks: a punched hole reads as zeros.
    void punch(uint64_t f_from, uint64_t f_to)
    {
        for (uint64_t o = f_from; o < f_to;) {
            size_t disk;
            uint64_t pos;
            where(o, &disk, &pos);
            uint64_t n = dt::kBlock - o % dt::kBlock;
            if (n > f_to - o)
                n = f_to - o;
            std::vector<char> z(n, 0);
            int fd = open(files[disk].c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, z.data(), n, static_cast<off_t>(pos)), static_cast<ssize_t>(n));
            close(fd);
            o += n;
        }
    }

    // The file's bytes as the disks hold them, by the stripe formula (file
    // byte f maps to group byte f: extents are cached with an offset of 0).
    std::vector<char> on_disk(uint64_t f_off, size_t f_len)
    {
        std::vector<char> v(f_len);
        for (size_t i = 0; i < f_len;) {
            size_t disk;
            uint64_t pos;
            where(f_off + i, &disk, &pos);
            size_t n = dt::kBlock - ((f_off + i) % dt::kBlock);
            if (n > f_len - i)
                n = f_len - i;
            std::vector<char> r = raw(disk, pos, n);
            memcpy(v.data() + i, r.data(), n);
            i += n;
        }
        return v;
    }

    ZrError_t flush(zrnode_t *f_zrp, int f_flags, uint64_t f_start = 0, uint64_t f_end = 0, int *f_flushed = nullptr)
    {
        EXPECT_EQ(zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR), ZR_OK);
        ZrError_t err = zrFlushBufsRange(f_zrp, f_flags, f_start, f_end, 0, f_flushed);
        zrRelLock(&f_zrp->zr_rwlock);
        return err;
    }

    int32_t dirty(zrnode_t *f_zrp)
    {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        int32_t d = f_zrp->zr_dirtybufs;
        NodeUnspin(f_zrp, fl);
        return d;
    }

    // The node's buffer holding f_off: none, or its flags.
    int buf_flags(zrnode_t *f_zrp, uint64_t f_off)
    {
        linuxif_irqflags_t fl, cfl;
        NodeSpin(f_zrp, &fl);
        zrfsBC_t *b = ZrBufSearch(bip, f_zrp, f_off);
        int flags = -1;
        if (b != nullptr) {
            linuxif_spinlock_irqsave(&b->bc_spinlock, &cfl);
            flags = b->bc_flags;
            linuxif_spinunlock_irqrestore(&b->bc_spinlock, cfl);
        }
        NodeUnspin(f_zrp, fl);
        return flags;
    }

    // Reads in flight or queued have finished.
    bool quiet()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_iorspinlock, &fl);
        bool q = mi.mi_bufio_req_pending == 0 && mi.mi_active_bio_ds == 0;
        linuxif_spinunlock_irqrestore(&mi.mi_iorspinlock, fl);
        return q && iodesc_live_count() == 0;
    }
};

} // namespace bw
