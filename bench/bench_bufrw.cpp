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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include "bench/bench_support.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmtoken.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrbufrw.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrsupport.h"
#include "bench/bench_kmount.h"

namespace {

constexpr uint32_t kBuf = 64 * 1024;
constexpr uint32_t kBufShift = 16;
constexpr uint32_t kCacheMiB = 32;
constexpr int kIods = 8;
constexpr uint64_t kArea = 64ull << 20;
constexpr uint64_t kHitArea = 16ull << 20;
constexpr uint32_t kVolOffset = 2048;
constexpr uint64_t kChunk = 1 << 20;

// The mount's buffer cache, its flusher and its buffer I/O threads.
void attach_cache(MountInfo_t *f_mi)
{
    linuxif_spinlock_init(&f_mi->mi_iorspinlock);
    linuxif_spinlock_init(&f_mi->mi_iosspinlock);
    InitHdr(&f_mi->mi_bufio_req_list);
    ZrBcastInit(&f_mi->mi_bufio_req_lock);
    ZrBcastInit(&f_mi->mi_bcdone);
    f_mi->mi_blkbufsize = 0x80000;
    f_mi->mi_buffercache_readahead = 16;
    if (MdCreateDmons(1 + kIods, "zrfsbuf", 0) != ZR_OK ||
        ReleaseDmons(&FsList.fi_dmonq, 1, DMON_RELEASE_BIND) != ZR_OK ||
        zrAcqWriteLock(&FsList.fi_rwlock, 0) != ZR_OK)
        abort();
    f_mi->mi_buff_cache = ZrInitBufInfo(kBuf, kBuf - 1, kBufShift, kCacheMiB, 0, 0, 1);
    zrRelLock(&FsList.fi_rwlock);
    if (f_mi->mi_buff_cache == nullptr)
        abort();
    if (ReleaseDmons(&f_mi->mi_dmonq, kIods, DMON_RELEASE_BIND) != ZR_OK)
        abort();
    f_mi->mi_buffercache_iods = kIods;
    for (int i = 0; i < kIods; i++)
        if (_DebugDmonEnqReq(&f_mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(ZrBufIODaemon), "ZrBufIODaemon", 1, f_mi,
                             nullptr, nullptr, nullptr) != ZR_OK)
            abort();
}

// The node open for reading and writing, with its buffer lists.
void open_node(zrnode_t *f_zrp, uint64_t f_size)
{
    InitHdr(&f_zrp->zr_lrubufs);
    InitHdr(&f_zrp->zr_dirtybuflist);
    f_zrp->zr_flags2 |= ZR_READ_OPEN | ZR_WRITE_OPEN;
    f_zrp->zr_opencnt = 1;
    f_zrp->zr_attr.size = f_size;
    f_zrp->zr_effsize = f_size;
}

// One buffered transfer from or into f_mem, under the node lock, as a read or
// write system call makes it, its record on the stack (f_rsvd: space may be
// reserved past the end).
void xfer(zrnode_t *f_zrp, char *f_mem, bool f_write, uint64_t f_off, uint64_t f_len, int f_rsvd = 0)
{
    zr_uio_local_t local;
    zr_uio_t *u = zr_uio_get(&local, 1, UIO_USERSPACE, f_write ? UIO_WRITE : UIO_READ, f_off);
    if (u == nullptr || zr_uio_addiov(u, f_mem, f_len) != ZR_OK)
        abort();
    ZrError_t err = f_write ? zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR)
                            : zrAcqReadLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
    if (err == ZR_OK)
        err = rwbufzrp(f_zrp, u, (f_write ? zrWRITE : zrREAD) | zrUSERSPACE, f_rsvd);
    if (f_write) {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        if (u->uio_offset > f_zrp->zr_attr.size)
            f_zrp->zr_attr.size = u->uio_offset;
        NodeUnspin(f_zrp, fl);
    }
    zrRelLock(&f_zrp->zr_rwlock);
    if (err != ZR_OK || u->uio_resid != 0) {
        fprintf(stderr, "buffered %s at %llu: error %d\n", f_write ? "write" : "read",
                static_cast<unsigned long long>(f_off), err);
        abort();
    }
    zr_uio_release(u);
}

void flush(zrnode_t *f_zrp)
{
    if (zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR) != ZR_OK ||
        zrFlushBufsRange(f_zrp, FLUSH_DIRTY, 0, 0, 0, nullptr) != ZR_OK)
        abort();
    zrRelLock(&f_zrp->zr_rwlock);
}

// Writes what is dirty and empties the cache of the file.
void drop(zrnode_t *f_zrp)
{
    if (zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR) != ZR_OK)
        abort();
    zrRemoveBufs(f_zrp, 0);
    zrRelLock(&f_zrp->zr_rwlock);
}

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
        InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
        attach_cache(&mi);
        open_node(&zr, kArea);
        user = qvbench::pinned(kChunk, 0x5a);
        source = qvbench::pinned(kHitArea, 0xa5);
    }
    void xfer(bool f_write, uint64_t f_off, uint64_t f_len) { ::xfer(&zr, user, f_write, f_off, f_len); }
    void flush() { ::flush(&zr); }
    void drop() { ::drop(&zr); }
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

// A second mount, connected to the stand-in manager, whose file starts
// empty: appends reserve space from the group's pool and the flush converts
// the reserved extents through the manager's write tokens.
constexpr uint64_t kAppend = 256ull << 20;

struct AppendRig : qvbench::DataRig {
    SimManager mgr;
    std::string file;
    FsmConnection_t *fc = nullptr;
    char *user = nullptr;

    AppendRig() : DataRig(16, 0, kVolOffset, PATH_ACTIVE | PATH_OPEN)
    {
        linuxif_test_set_log_hook(qvbench::quiet_log);
        file = qvbench::disk_file("qvbench_bufrw_append", 2 * kAppend + (kVolOffset + 2048) * 512ull);
        open_disk(file);
        SimAdminFixtures fx = mgr.Fixtures();
        fx.kclient.stat.fsblocksize = qvbench::kFsBlock;
        VfsFsPartStatRD_t g = {};
        g.total_blocks = g.free_blocks = 2 * kAppend / qvbench::kFsBlock;
        g.stripe_breadth = 16;
        g.stripe_depth = 1;
        g.stripe_clusters = 8;
        g.flags = 1;
        g.alloc_type_mask = 0x5;
        g.device_flags = 0x3;
        snprintf(g.partname, sizeof g.partname, "sg0");
        fx.kclient.groups = {g};
        mgr.SetFixtures(fx);
        mgr.alloc.SetGranted(64ull << 20);
        if (mgr.Start() != 0)
            abort();

        linuxif_spinlock_init(&mi.mi_dirtylock);
        linuxif_spinlock_init(&mi.mi_px_spinlock);
        InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
        InitDmonQueue(&mi.mi_unsolicitq, "mi_unsolicitq");
        if (MdCreateDmons(4 + 2 + 1, "zrfsbench", 0) != ZR_OK ||
            ReleaseDmons(&mi.mi_dmonq, 4, DMON_RELEASE_BIND) != ZR_OK ||
            ReleaseDmons(&mi.mi_unsolicitq, 2, DMON_RELEASE_BIND) != ZR_OK)
            abort();
        fc = qvbench::connect_manager(mgr, &mi);
        mi.mi_fsmcon = fc;
        strcpy(fc->fc_fsname, "qvfs1");
        strcpy(fc->fc_ipaddr, "127.0.0.1");

        ZrQuotaInitMount(&mi);
        part.pi_unitmap = nullptr;
        part.pi_ordinal = 0;
        if (FsmPartToken(fc, 0, &part) != ZR_OK)
            abort();
        part.pi_status = PI_TOKEN_KNOWN | PI_UP;
        part.pi_bpsize = 1;

        zr.zr_cookie = mgr.Namespace().Mkfile(SimNamespace::kRoot, "append", 0644, 0);
        zr.zr_flags = ZRATTR_CACHED;
        zr.zr_attr.filetype = VOP_FILETYPE_REG;
        zr.zr_attr.gen = SimNamespace::kGen;
        attach_cache(&mi);
        open_node(&zr, 0);
        user = qvbench::pinned(kChunk, 0x3c);
    }

    // Requests (not replies) the manager has received: all, and write
    // tokens.
    void count(size_t *f_all, size_t *f_tokens)
    {
        *f_all = *f_tokens = 0;
        for (const SimMsg &m : mgr.Messages()) {
            zrfsmsg_t h;
            if (m.msgclass != MSGCLASS_FSM || zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h) != ZRFSMSG_OK ||
                (h.flags & ZRFSMSG_FLAG_REPLY))
                continue;
            (*f_all)++;
            if (m.type == FSM_MSGTYPE_TOKEN && h.subtype != TOKEN_PART)
                (*f_tokens)++;
        }
    }
};

// Manager requests per GiB appended in 1 MiB writes, flushed at the end:
// about one write token per reservation, not one per buffer.
void BM_AppendManagerRequests(benchmark::State &state)
{
    static AppendRig *r = new AppendRig();
    size_t all0 = 0, tok0 = 0, all1 = 0, tok1 = 0;
    uint64_t base = 0;
    bufinfo_t *bip = r->mi.mi_buff_cache;
    int64_t rsv0 = 0, rsv1 = 0;
    for (auto _ : state) {
        rsv0 = __atomic_load_n(&bip->bi_rsvd_got, __ATOMIC_RELAXED);
        r->count(&all0, &tok0);
        for (uint64_t off = 0; off < kAppend; off += kChunk)
            xfer(&r->zr, r->user, true, base + off, kChunk, 1);
        flush(&r->zr);
        r->count(&all1, &tok1);
        rsv1 = __atomic_load_n(&bip->bi_rsvd_got, __ATOMIC_RELAXED);
        base += kAppend;
    }
    const double gib = static_cast<double>(kAppend) / static_cast<double>(1ull << 30);
    state.counters["requests_per_GiB"] = static_cast<double>(all1 - all0) / gib;
    state.counters["write_tokens_per_GiB"] = static_cast<double>(tok1 - tok0) / gib;
    state.counters["reservations_per_GiB"] = static_cast<double>(rsv1 - rsv0) / gib;
    state.counters["buffers_per_GiB"] = static_cast<double>(1ull << 30) / kBuf;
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

// One client round: the cache emptied, then kArea in 1 MiB pieces (writes
// flushed to the disk at the end).
double client_seq(bool f_write)
{
    Rig &r = rig();
    r.drop();
    auto t0 = qvbench::clk::now();
    for (uint64_t off = 0; off < kArea; off += kChunk)
        r.xfer(f_write, off, kChunk);
    if (f_write)
        r.flush();
    return qvbench::seconds(t0, qvbench::clk::now());
}

void BM_SeqWrite1MiB(benchmark::State &state)
{
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"client", [] { return client_seq(true); }},
                      {"fio", [] { return fio("write", "--end_fsync=1"); }}});
}

void BM_SeqRead1MiB(benchmark::State &state)
{
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"client", [] { return client_seq(false); }},
                      {"fio", [] { return fio("read", "--invalidate=1"); }}});
}

BENCHMARK(BM_ReadHit)->Arg(4096)->Arg(64 * 1024)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqWrite1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqRead1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendManagerRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
