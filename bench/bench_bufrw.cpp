// Buffered transfers through the client's buffer cache (the mount's default
// geometry: 64 KiB buffers, a 32 MiB cache, 8 buffer I/O threads, read-ahead
// of 16), each beside a reference in the same run:
// - read hits: a 16 MiB range already cached, read in 4 KiB, 64 KiB and
//   1 MiB pieces into user memory, beside memcpy of the same pieces from a
//   16 MiB source (target: x_memcpy at least 0.5);
// - sequential 1 MiB writes of 64 MiB, flushed to the disk, beside fio
//   buffered writes of the same file area with a final fsync, one job;
// - sequential 1 MiB reads of 64 MiB with the cache emptied first, beside fio
//   buffered reads with the host's page cache of the file dropped first.
// The node's area is cached as allocated, so no manager is asked.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include "bench/bench_support.h"
#include "client/net/fsmcom.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrbufrw.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsupport.h"

namespace {

constexpr uint32_t kBuf = 64 * 1024;
constexpr uint32_t kBufShift = 16;
constexpr uint32_t kCacheMiB = 32;
constexpr int kIods = 8;
constexpr uint64_t kArea = 64ull << 20;
constexpr uint64_t kHitArea = 16ull << 20;
constexpr uint32_t kVolOffset = 2048;
constexpr uint64_t kChunk = 1 << 20;

struct Rig : qvbench::DataRig {
    std::string file;
    FsmConnection_t fc{};
    char *user = nullptr;       // the caller's memory
    char *source = nullptr;     // memcpy's source, as large as the cached range

    Rig() : DataRig(16, kArea, kVolOffset, PATH_ACTIVE | PATH_OPEN)    // 64 KiB stripe units
    {
        file = qvbench::disk_file("qvbench_bufrw_disk", kArea + (kVolOffset + 2048) * 512ull);
        linuxif_test_set_max_pages(256);
        open_disk(file);
        linuxif_spinlock_init(&fc.fc_spinlock);
        fc.fc_flags = FC_CONNECTED;
        strcpy(fc.fc_fsname, "qvfs1");
        mi.mi_fsmcon = &fc;
        linuxif_spinlock_init(&mi.mi_iorspinlock);
        linuxif_spinlock_init(&mi.mi_iosspinlock);
        InitHdr(&mi.mi_bufio_req_list);
        ZrBcastInit(&mi.mi_bufio_req_lock);
        ZrBcastInit(&mi.mi_bcdone);
        mi.mi_blkbufsize = 0x80000;
        mi.mi_buffercache_readahead = 16;
        // The flusher's thread, then the mount's buffer I/O threads.
        if (MdCreateDmons(1 + kIods, "zrfsbuf", 0) != ZR_OK ||
            ReleaseDmons(&FsList.fi_dmonq, 1, DMON_RELEASE_BIND) != ZR_OK ||
            zrAcqWriteLock(&FsList.fi_rwlock, 0) != ZR_OK)
            abort();
        mi.mi_buff_cache = ZrInitBufInfo(kBuf, kBuf - 1, kBufShift, kCacheMiB, 0, 0, 1);
        zrRelLock(&FsList.fi_rwlock);
        if (mi.mi_buff_cache == nullptr)
            abort();
        InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
        if (ReleaseDmons(&mi.mi_dmonq, kIods, DMON_RELEASE_BIND) != ZR_OK)
            abort();
        mi.mi_buffercache_iods = kIods;
        for (int i = 0; i < kIods; i++)
            if (_DebugDmonEnqReq(&mi.mi_dmonq, reinterpret_cast<dmonfunc_t>(ZrBufIODaemon), "ZrBufIODaemon", 1, &mi,
                                 nullptr, nullptr, nullptr) != ZR_OK)
                abort();
        InitHdr(&zr.zr_lrubufs);
        InitHdr(&zr.zr_dirtybuflist);
        zr.zr_flags2 |= ZR_READ_OPEN | ZR_WRITE_OPEN;
        zr.zr_opencnt = 1;
        zr.zr_attr.size = kArea;
        zr.zr_effsize = kArea;
        user = qvbench::pinned(kChunk, 0x5a);
        source = qvbench::pinned(kHitArea, 0xa5);
    }

    // One buffered transfer from or into the caller's memory, under the
    // node lock, as a read or write system call makes it.
    void xfer(bool f_write, uint64_t f_off, uint64_t f_len)
    {
        zr_uio_t *u = zr_uio_allocate_one(UIO_USERSPACE, f_write ? UIO_WRITE : UIO_READ, f_off, user, f_len);
        if (u == nullptr)
            abort();
        ZrError_t err = f_write ? zrAcqWriteLock(&zr.zr_rwlock, ZR_LOCK_NOINTR)
                                : zrAcqReadLock(&zr.zr_rwlock, ZR_LOCK_NOINTR);
        if (err == ZR_OK)
            err = rwbufzrp(&zr, u, (f_write ? zrWRITE : zrREAD) | zrUSERSPACE, 0);
        zrRelLock(&zr.zr_rwlock);
        if (err != ZR_OK || u->uio_resid != 0)
            abort();
        zr_uio_free(u);
    }

    void flush()
    {
        if (zrAcqWriteLock(&zr.zr_rwlock, ZR_LOCK_NOINTR) != ZR_OK ||
            zrFlushBufsRange(&zr, FLUSH_DIRTY, 0, 0, 0, nullptr) != ZR_OK)
            abort();
        zrRelLock(&zr.zr_rwlock);
    }

    // Writes what is dirty and empties the cache of the file.
    void drop()
    {
        if (zrAcqWriteLock(&zr.zr_rwlock, ZR_LOCK_NOINTR) != ZR_OK)
            abort();
        zrRemoveBufs(&zr, 0);
        zrRelLock(&zr.zr_rwlock);
    }
};

Rig &rig()
{
    static Rig *r = new Rig();
    return *r;
}

// fio on the rig's disk file over the same area, buffered, one job.
double fio(const char *f_rw, const char *f_extra)
{
    std::string args = "--name=qvbufrw --filename=" + rig().file + " --direct=0 --ioengine=psync --numjobs=1" +
                       " --rw=" + f_rw + " --bs=" + std::to_string(kChunk) +
                       " --offset=" + std::to_string(kVolOffset * 512ull) + " --size=" + std::to_string(kArea) +
                       " " + f_extra;
    return qvbench::fio_seconds(args, f_rw, static_cast<double>(kArea));
}

void BM_ReadHit(benchmark::State &state)
{
    static const bool cached = [] {
        Rig &r = rig();
        r.drop();
        for (uint64_t off = 0; off < kHitArea; off += kChunk)
            r.xfer(true, off, kChunk);
        r.flush();
        for (uint64_t off = 0; off < kHitArea; off += kChunk)
            r.xfer(false, off, kChunk);
        return true;
    }();
    (void)cached;
    const uint64_t piece = static_cast<uint64_t>(state.range(0));
    qvbench::compare(state, static_cast<double>(kHitArea / piece), 7,
                     {{"client",
                       [piece] {
                           Rig &r = rig();
                           auto t0 = qvbench::clk::now();
                           for (uint64_t off = 0; off < kHitArea; off += piece)
                               r.xfer(false, off, piece);
                           return qvbench::seconds(t0, qvbench::clk::now());
                       }},
                      {"memcpy", [piece] {
                           Rig &r = rig();
                           auto t0 = qvbench::clk::now();
                           for (uint64_t off = 0; off < kHitArea; off += piece) {
                               memcpy(r.user, r.source + off, piece);
                               benchmark::ClobberMemory();
                           }
                           return qvbench::seconds(t0, qvbench::clk::now());
                       }}});
}

void BM_SeqWrite1MiB(benchmark::State &state)
{
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"client",
                       [] {
                           Rig &r = rig();
                           r.drop();
                           auto t0 = qvbench::clk::now();
                           for (uint64_t off = 0; off < kArea; off += kChunk)
                               r.xfer(true, off, kChunk);
                           r.flush();
                           return qvbench::seconds(t0, qvbench::clk::now());
                       }},
                      {"fio", [] { return fio("write", "--end_fsync=1"); }}});
}

void BM_SeqRead1MiB(benchmark::State &state)
{
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"client",
                       [] {
                           Rig &r = rig();
                           r.drop();
                           auto t0 = qvbench::clk::now();
                           for (uint64_t off = 0; off < kArea; off += kChunk)
                               r.xfer(false, off, kChunk);
                           return qvbench::seconds(t0, qvbench::clk::now());
                       }},
                      {"fio", [] { return fio("read", "--invalidate=1"); }}});
}

BENCHMARK(BM_ReadHit)->Arg(4096)->Arg(64 * 1024)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqWrite1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqRead1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
