// Set-up and release of a mount record: the port-mapper connection made
// once, the record filled from the mount arguments (completed with the
// kernel's defaults and capped), the mount's pool threads, the option text;
// the buffer-cache geometry; and the release of the per-mount lists and of
// the record itself.
#include "client/vfs/vfsops.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpmcon.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"
#include "include/mntargs.h"

// Builds a mount record in stages and takes it down again. ZrMountSetup checks the arguments,
// finds the file system's address over the shared port-mapper connection and has InitMi fill the
// record; pool threads and the option text come after that. InitMi notes each part it makes in a
// MiMade, so a failure there is undone by unwind_mi, while a later failure goes through FreeMi
// like an ordinary release. The two geometry functions need the block size, and the first also the
// sector size, already stored in the record. FreeMi empties the lists and hands the record to
// SetMiNuke, and NukeMiInternal does the final release. FsList holds what the mounts share:
// default arguments, port-mapper connection, mount list and locks.
extern ModuleLogInfo_t vfsops_log;

namespace {
const char zr_srcfile[] = "client/vfs/mountsetup";

// One size serves the allocation, the user copy and both frees of the option text, so these must
// change together.
constexpr uint32_t kOptBufSize = 4096;
constexpr uint32_t kMaxDmons = 128;
constexpr uint32_t kMaxAioDmons = 32;
constexpr uint32_t kMaxBufIods = 100;
constexpr uint32_t kMaxReadahead = 100;
constexpr uint32_t kUnsolicitDmons = 10;
constexpr uint64_t kAutoDmaDefault = 0x100001;
constexpr uint32_t kMemalignDefault = 512;
constexpr uint32_t kBlkbufDefault = 0x80000;
// The largest single device request: a default where the mount gives none
// (or only a multiple of 4 GiB, which 32 bits cannot hold), and its bounds.
constexpr uint64_t kMaxDmaDefault = 33554432;
constexpr uint64_t kMaxDmaCeiling = 0x80000000ull;
constexpr uint32_t kMaxDmaFloor = 4096;
// The kernel's option text and page size.
constexpr uint32_t kPageSize = 4096;

// One row of a translation table: ma_bit is tested in the mount options, word picks the record's
// word to change, and mi_bit is the bit changed there. The accessor functions let a single table
// write to different words.
struct OptBit {
    uint64_t ma_bit;
    uint64_t *(*word)(MountInfo_t *);
    uint64_t mi_bit;
};
uint64_t *mnt_opt(MountInfo_t *f_mi) { return &f_mi->mi_mnt_opt; }
uint64_t *stat_flags(MountInfo_t *f_mi) { return &f_mi->mi_stat_flags; }
uint64_t *mi_flags(MountInfo_t *f_mi) { return &f_mi->mi_flags; }

// The proxy roles, read before the rest: they decide whether the record
// gets its proxy information.
const OptBit kProxyBits[] = {
    {MA_OPT_PROXY_CLIENT, mnt_opt, MI_OPT_PXCLIENT},
    {MA_OPT_PROXY_SERVER, mnt_opt, MI_OPT_PXSERVER},
};

// Plain mount-data bits, in the order they are applied; each is set when
// its mount-data bit is set and cleared when it is not.
const OptBit kPlainBits[] = {
    {MA_OPT_NTSHARE_IGNORE, mnt_opt, MI_OPT_NTSHARE_IGNORE},
    {MA_OPT_NOCASE, mnt_opt, MI_OPT_NOCASE},
    {MA_OPT_SPARSE, mnt_opt, MI_OPT_SPARSE},
    {MA_OPT_ALLOWDUPMOUNT, mnt_opt, MI_OPT_DUPMOUNT},
    {MA_OPT_PROTECT_ALLOC, mnt_opt, MI_OPT_PROTECT_ALLOC},
    {MA_OPT_DISKLESS, mnt_opt, MI_OPT_DISKLESS},
    {MA_OPT_FAST_FAILOVER, mnt_opt, MI_OPT_FAST_FAILOVER},
    {MA_OPT_RDONLY, mnt_opt, MI_OPT_RDONLY},
    {MA_OPT_ATIMEDELAY, mnt_opt, MI_OPT_ATIMEDELAY},
    {MA_OPT_LOOPDEV, mnt_opt, MI_OPT_LOOPDEV},
    {MA_OPT_MOUNTBIT_10000000, mnt_opt, MI_OPT_MOUNTBIT_10000000},
    {MA_OPT_NOATIME, stat_flags, MI_STAT_NOATIME},
    {MA_OPT_NODIRATIME, stat_flags, MI_STAT_NODIRATIME},
    {MA_OPT_NOEXEC, mnt_opt, MI_OPT_NOEXEC},
    {MA_OPT_AUTO_CONCWRITE, mnt_opt, MI_OPT_CONCWRITE},
    {MA_OPT_COMPAT32, mi_flags, MI_COMPAT32},
};

// Clears as well as sets, so a bit set earlier does not survive an option that is off. Code that
// forces a bit on must therefore run after the call that handles the same bit.
void put_bit(uint64_t *f_word, uint64_t f_bit, bool f_on)
{
    if (f_on)
        *f_word |= f_bit;
    else
        *f_word &= ~f_bit;
}

// The row count comes from the array type, so a row added to a table is picked up without a
// separate length to maintain.
template <size_t N> void put_bits(MountInfo_t *f_mi, uint64_t f_o, const OptBit (&f_rows)[N])
{
    for (const OptBit &b : f_rows)
        put_bit(b.word(f_mi), b.mi_bit, (f_o & b.ma_bit) != 0);
}

void fill_default(uint32_t *f_v, uint32_t f_d)
{
    if (*f_v == 0)
        *f_v = f_d;
}
void fill_default16(uint16_t *f_v, uint16_t f_d)
{
    if (*f_v == 0)
        *f_v = f_d;
}

// Every tunable the mount leaves 0 takes the kernel default.
void apply_defaults(mntargs_t *f_ma)
{
    // The defaults are written into the caller's own arguments, so later steps read completed
    // values from there. An explicit 0 cannot be told from a value left out. ma_nnfsdmons is not
    // filled here: a mount that leaves it 0 gets no zrfsnfs threads.
    const mntargs_t &d = FsList.fi_defargs;
    fill_default16(&f_ma->ma_ndmons, d.ma_ndmons);
    fill_default16(&f_ma->ma_naiodmons, d.ma_naiodmons);
    fill_default16(&f_ma->ma_retrans, d.ma_retrans);
    fill_default(&f_ma->ma_cachelow, d.ma_cachelow);
    fill_default(&f_ma->ma_cachehigh, d.ma_cachehigh);
    fill_default(&f_ma->ma_cachemax, d.ma_cachemax);
    fill_default(&f_ma->ma_cacheholdsecs, d.ma_cacheholdsecs);
    fill_default(&f_ma->ma_cachebufsize, d.ma_cachebufsize);
    fill_default(&f_ma->ma_buffercachecap, d.ma_buffercachecap);
    fill_default(&f_ma->ma_stripeclusters, d.ma_stripeclusters);
    fill_default(&f_ma->ma_attrflushsecs, d.ma_attrflushsecs);
    fill_default(&f_ma->ma_shattrflushsecs, d.ma_shattrflushsecs);
    fill_default(&f_ma->ma_nrtiotokenhold, d.ma_nrtiotokenhold);
    fill_default(&f_ma->ma_iso8859, d.ma_iso8859);
}

uint32_t trailing_zeros(uint64_t f_v)
{
    // Without this test the loop below would never end, since a zero value never shows a set low
    // bit.
    if (f_v == 0)
        return 0;
    uint32_t n = 0;
    while (!(f_v & 1)) {
        f_v >>= 1;
        n++;
    }
    return n;
}

// Clearing the lowest set bit leaves nothing only when there was a single one: 4096 & 4095 is 0,
// while 6 & 5 is 4. Zero is refused separately because it would pass the mask test.
bool power_of_two(uint64_t f_v) { return f_v != 0 && (f_v & (f_v - 1)) == 0; }

// Rounds up to a multiple of 5, with 5 as the smallest result and 60 for a value of 0. For example
// 3 gives 5, 7 gives (7 + 4) / 5 * 5 = 10, and 10 stays 10.
uint32_t nrtiotokenhold(uint32_t f_v)
{
    if (f_v == 0)
        return 60;
    if (f_v < 5)
        return 5;
    // Counted in 64 bits: the largest values would wrap to 0. 2^32 - 1 is
    // itself a multiple of 5.
    uint64_t r = (static_cast<uint64_t>(f_v) + 4) / 5 * 5;
    return r > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(r);
}

// Gives the smallest power of two that is not below the request, between 2 and 4096: 0 gives 2,
// 512 stays 512, 513 gives 1024. The caller builds a mask by subtracting 1, which works only for a
// power of two.
intptr_t memalign_of(uint32_t f_req)
{
    // Tested before the loop so that huge requests neither turn negative in the signed comparison
    // nor shift a past its range.
    if (f_req >= 4096)
        return 4096;
    intptr_t a = 2;
    while (a < static_cast<intptr_t>(f_req))
        a <<= 1;
    return a;
}

uint32_t max_dma_of(uint64_t f_req)
{
    // This has to come before the floor: a request of 0 means the default of 32 MiB and would
    // otherwise end up as 4096.
    if (f_req == 0 || (f_req & 0xffffffffull) == 0)
        f_req = kMaxDmaDefault;
    // After this cap the value fits 32 bits, so the final cast loses nothing. A request of
    // 0x180000000 becomes 0x80000000 instead of being cut to its low half.
    if (f_req > kMaxDmaCeiling)
        f_req = kMaxDmaCeiling;
    if (f_req < kMaxDmaFloor)
        f_req = kMaxDmaFloor;
    return static_cast<uint32_t>(f_req);
}

// Returns the threshold for one direction and sets f_flag only when the mount gave a length. The
// connection must already be bound to the record, because the message takes the file system name
// from it.
uint64_t auto_dma(MountInfo_t *f_mi, bool f_given, uint64_t f_len, uint32_t f_bufsize, const char *f_which,
                  uint64_t f_flag)
{
    if (!f_given)
        return kAutoDmaDefault;
    // A given length below the buffer size is raised to it: 65536 with 1 MiB buffers becomes 1
    // MiB, and it still counts as given.
    if (f_len < f_bufsize) {
        sLog(4, "%s: auto_dma_%s_length (%lld) cannot be less than cachebufsize (%d) setting to cachebufsize",
             f_mi->mi_fsmcon->fc_fsname, f_which, static_cast<long long>(f_len), static_cast<int>(f_bufsize));
        f_len = f_bufsize;
    }
    f_mi->mi_mnt_opt |= f_flag;
    return f_len;
}

// Used both by the unwind of a failed InitMi and by the final release. The list has to match
// init_queues, or a queue would be left behind or destroyed without having been set up.
void destroy_queues(MountInfo_t *f_mi)
{
    dmonReqQ_t *const qs[] = {&f_mi->mi_dmonq,   &f_mi->mi_unsolicitq, &f_mi->mi_dmonpxq,
                              &f_mi->mi_dmonpxrxq, &f_mi->mi_dmonaioq,   &f_mi->mi_nfsReadQueue};
    for (dmonReqQ_t *q : qs)
        DestroyDmonQueue(q);
}

void free_vnops_table(MountInfo_t *f_mi)
{
    // The table is optional, so a record without one passes through here on both release paths.
    if (f_mi->mi_kelstat_tbl_vnops == nullptr)
        return;
    // Taken out of the group before it is freed, so the group never refers to freed memory.
    kelstat_grp_remove(&kelstat_grp_qvfs, f_mi->mi_kelstat_tbl_vnops);
    kelstat_tbl_free(&f_mi->mi_kelstat_tbl_vnops);
    f_mi->mi_kelstat_tbl_vnops = nullptr;
}

// A connection of a record being released: only a shut-down one is freed.
void free_connection(FsmConnection_t *f_fc)
{
    // A set-up can fail before its connection is allocated, and the unwind still calls this.
    if (f_fc == nullptr)
        return;
    // The flag is set under the connection's own spinlock, since other flag bits share the word
    // and an unlocked read-modify-write could lose a change made to them.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    f_fc->fc_flags |= FC_ZRFS_SHUTDOWN;
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    FreeFsmCon(f_fc);
}

// Idle pool threads this set-up created and nothing bound: they leave.
void end_created(int f_count)
{
    if (f_count > 0)
        (void)ReleaseDmons(nullptr, f_count, DMON_RELEASE_END);
}

// One batch of pool threads, created under the list lock's override (the
// new threads take that lock).
ZrError_t create_batch(int f_count, const char *f_name, int *f_created)
{
    // A count of 0 or less counts as success, so a mount configured without one kind of thread
    // goes on to the next batch.
    if (f_count <= 0)
        return ZR_OK;
    ZrSetLockOverride(&FsList.fi_rwlock);
    ZrError_t err = MdCreateDmons(f_count, f_name, 0);
    // The override is cleared on success and failure alike, before the result is looked at.
    ZrClearLockOverride(&FsList.fi_rwlock);
    // Only a batch that succeeded is added to the total, which end_created later uses to release
    // the threads if the set-up fails.
    if (err == ZR_OK)
        *f_created += f_count;
    return err;
}

} // namespace

// Counts the significant bits: 0 gives 0, 7 gives 3 and 8 gives 4. To get the exponent that covers
// a size, the caller passes the size minus 1: 1 MiB gives 20, and one byte more gives 21.
uint32_t InitMiPowerOf2(uint64_t f_number)
{
    uint32_t n = 0;
    while (f_number != 0) {
        f_number >>= 1;
        n++;
    }
    return n;
}

// The connection is made on the first successful call and kept in FsList; FI_PMCON makes later
// calls skip that part. A failed attempt leaves the flag clear, so the next mount tries again.
ZrError_t FsmpmConInitOnce(void)
{
    if (!(FsListFlags() & FI_PMCON)) {
        ZR_KASSERT(GetPmcon() == nullptr);
        FsmConnection_t *pmcon = nullptr;
        ZrError_t err = InitPmcon(&FsList.fi_defargs, &pmcon);
        if (err != ZR_OK) {
            ZRTRACE(vfsops_log, 0x4, "FsmpmConInitOnce ERROR=%d/0x%X", static_cast<int>(err),
                    static_cast<unsigned>(err));
            return err;
        }
        // Pointer and flag change together under fi_spinlock, so code holding that lock never sees
        // FI_PMCON without the connection behind it.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_pmcon = pmcon;
        FsList.fi_flags |= FI_PMCON;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    }
    // A connection alone is not enough: without FI_CLINFO the call fails with ZR_EINVAL. The
    // connection stays in place, so a later call only repeats this check.
    if (FsListFlags() & FI_CLINFO)
        return ZR_OK;
    ZRTRACE(vfsops_log, 0x4, "FsmpmConInitOnce no macaddr");
    return ZR_EINVAL;
}

// On success *f_mi holds the finished record; on every failure it stays null and the caller has no
// record to release. f_pvol is wiped and refilled here, and it keeps a pointer to f_args rather
// than a copy, so the arguments must live as long as f_pvol is used.
ZrError_t ZrMountSetup(mntargs_t *f_args, psvol_t *f_pvol, MountInfo_t **f_mi, int f_ndmons, int f_extradmons)
{
    *f_mi = nullptr;
    linuxif_memset(f_pvol, 0, sizeof *f_pvol);
    f_pvol->pv_mntargs = f_args;
    // The number is taken before anything can fail, so a refused mount uses one up and the next
    // mount gets a higher one.
    f_pvol->pv_drivenum = ++FsList.fi_devnum;
    // The names are terminated before their first use, because the lookups and log messages below
    // read them as strings and a completely filled array would have no end.
    f_args->ma_fsname[sizeof f_args->ma_fsname - 1] = '\0';
    f_args->ma_mntpoint[sizeof f_args->ma_mntpoint - 1] = '\0';
    f_args->ma_fsdispname[sizeof f_args->ma_fsdispname - 1] = '\0';
    bool logfail = (f_args->ma_mountoptions & MA_OPT_LOGFAIL) != 0;

    // A second mount of the same name is refused before any connection or record is made, so
    // nothing has to be undone. The option that allows duplicates skips the lookup altogether.
    if (!(f_args->ma_mountoptions & MA_OPT_ALLOWDUPMOUNT) && FindMi(f_args->ma_fsname) != nullptr)
        return ZR_EEXIST;

    ZrError_t err = FsmpmConInitOnce();
    if (err != ZR_OK) {
        // ZR_EAGAIN is returned without a message; other errors are logged whether or not the
        // mount asked for failure logging.
        if (err != ZR_EAGAIN)
            sLog(2,
                 "Can not mount filesystem, zrfs error '%s' (0x%x) while initializing local FSMPM connection.",
                 ZrErrStr(err), static_cast<unsigned>(err));
        return err;
    }
    {
        // The inner block limits the life of pm to the address lookup, so it is gone before the
        // record is built.
        PmconRef pm;
        err = GetFsmAddr(pm.pc, &f_pvol->pv_remaddr, &f_pvol->pv_remport, f_args->ma_fsname);
    }
    if (err != ZR_OK) {
        if (logfail)
            sLog(5, "Can not get FSM address for filesystem '%s'", f_args->ma_fsname);
        return err;
    }
    MountInfo_t *m = nullptr;
    err = InitMi(f_pvol, &m);
    if (err != ZR_OK) {
        if (logfail)
            sLog(5, "Can not initialize mount structure - zrfs error '%s' (%d)", ZrErrStr(err),
                 static_cast<int>(err));
        return err;
    }

    // Counts the threads of the finished batches. The two thread arguments only switch creation on
    // or off; the batch sizes come from the record, where they are already capped, and from
    // kUnsolicitDmons.
    int created = 0;
    if (f_ndmons != 0 || f_extradmons != 0) {
        // The batches run one after another, and the first error skips those that remain as well
        // as the option text.
        err = create_batch(PxGetDmonCount(m), "zrfspxd", &created);
        if (err == ZR_OK)
            err = create_batch(static_cast<int>(m->mi_ndmons), "zrfsiod", &created);
        if (err == ZR_OK)
            err = create_batch(static_cast<int>(m->mi_nnfsdmons), "zrfsnfs", &created);
        if (err == ZR_OK)
            err = create_batch(static_cast<int>(kUnsolicitDmons), "zrfsunslct", &created);
    }
    if (err == ZR_OK) {
        char *buf = static_cast<char *>(zrZoneAlloc(kOptBufSize, ALLOC_NORM, rawZone));
        if (buf == nullptr) {
            // ma_optbuf is a user-space address and the full 4096 bytes are copied whatever the
            // length of the text. A nonzero result means that part of it could not be read, and
            // the mount fails with ZR_EFAULT.
            err = ZR_ENOMEM;
        } else if (linuxif_copy_from_user(buf,
                                          reinterpret_cast<const void *>(static_cast<uintptr_t>(f_args->ma_optbuf)),
                                          kOptBufSize) != 0) {
            ZRTRACE(vfsops_log, 0x4, "ZrMountSetup: failed to copy optbuf");
            // The buffer is not yet attached to the record, so the release below would not find it
            // and it must be freed here.
            zrZoneFree(buf, kOptBufSize, rawZone);
            err = ZR_EFAULT;
        } else {
            // User memory need not contain a terminator, so the last byte is overwritten. Up to
            // 4095 characters of text survive.
            buf[kOptBufSize - 1] = '\0';
            // From here on the record owns the buffer, and NukeMiInternal frees it.
            m->mi_machdep.milinux_optbuf = buf;
        }
    }
    if (err != ZR_OK) {
        // Nothing of a failed set-up stays: the threads it made and the
        // record with everything in it.
        end_created(created);
        FreePxInfo(m);
        // 5 is 1 | 4: the first bit empties the session list and the node hash, the second passes
        // the record to SetMiNuke. m must not be used after this call.
        FreeMi(m, 5);
        return err;
    }
    *f_mi = m;
    return ZR_OK;
}

namespace {

// Runs before the first step that can fail, because unwind_mi destroys all of these queues
// whatever the point of failure.
void init_queues(MountInfo_t *f_mi)
{
    InitDmonQueue(&f_mi->mi_dmonq, "mi_dmonq");
    InitDmonQueue(&f_mi->mi_unsolicitq, "mi_unsolicitq");
    InitDmonQueue(&f_mi->mi_dmonpxq, "mi_dmonpxq");
    InitDmonQueue(&f_mi->mi_dmonpxrxq, "mi_dmonpxrxq");
    InitDmonQueue(&f_mi->mi_dmonaioq, "mi_dmonaioq");
    InitDmonQueue(&f_mi->mi_nfsReadQueue, "mi_nfsReadQueue");
}

// What a set-up made before it failed, for its unwind.
struct MiMade {
    // Kept here because the record does not point to the connection until bind_connection runs; a
    // failure before that would lose it. The flags are set only once their step has succeeded, so
    // the unwind never takes down a part that was not made.
    FsmConnection_t *fsmcon = nullptr;
    bool dcache = false;
    bool pxinfo = false;
    bool secdesc = false;
};

// A mount without its own table still works; only its node statistics go
// unrecorded.
void alloc_vnops_table(MountInfo_t *f_mi, const mntargs_t *f_ma)
{
    kelstat_tbl_t *t =
        kelstat_tbl_alloc(nullptr, "QVFS Client per-FS VNOPS", KELSTAT_VNOPS_NSTATS, kelstat_help_tbl_vnops, 0);
    if (t == nullptr)
        return;
    // A title that cannot be set is only traced, and the table is used all the same.
    int rc = kelstat_tbl_title_set(t, "fs.%s.vnops", f_ma->ma_fsname);
    if (rc != 0)
        ZRTRACE(vfsops_log, 0x4, "InitMi: ERROR %d: kelstat_title_set ignored", rc);
    kelstat_grp_insert(&kelstat_grp_qvfs, t);
    f_mi->mi_kelstat_tbl_vnops = t;
}

// The parts a record owns that can fail to be made: node hash, connection,
// directory cache, proxy information, name cache.
ZrError_t make_parts(MountInfo_t *f_mi, mntargs_t *f_ma, MiMade *f_made)
{
    // Each step runs only while err is ZR_OK, so the first failure falls through to the end and
    // f_made describes exactly what was reached.
    ZrError_t err = ZrInitNodeHash(f_mi, f_ma);
    if (err == ZR_OK)
        err = AllocFsmCon(f_ma, &f_made->fsmcon);
    if (err == ZR_OK) {
        // The shift divides by 4096, so a directory cache of 1 MiB gives 256 buffers and a size
        // below 4096 gives none.
        f_mi->mi_maxdirbufs = static_cast<int32_t>(f_ma->ma_dircachesize >> 12);
        err = InitDcache(f_mi->mi_maxdirbufs);
        f_made->dcache = err == ZR_OK;
    }
    if (err == ZR_OK) {
        // The proxy bits have to be in mi_mnt_opt before the test below, which decides from them
        // whether InitPxInfo runs. The remaining options are not applied until fill_mi.
        put_bits(f_mi, f_ma->ma_mountoptions, kProxyBits);
        if (f_mi->mi_mnt_opt & (MI_OPT_PXCLIENT | MI_OPT_PXSERVER)) {
            err = InitPxInfo(f_mi, f_ma);
            f_made->pxinfo = err == ZR_OK;
        }
    }
    if (err == ZR_OK) {
        alloc_vnops_table(f_mi, f_ma);
        err = InitNc(f_mi);
    }
    return err;
}

// The buffer cache's I/O threads and read-ahead: the mount's or the
// default, capped.
void take_cache_threads(MountInfo_t *f_mi, mntargs_t *f_ma)
{
    // The name comes from the arguments because the record has no connection yet when this runs.
    const char *name = f_ma->ma_fsname;
    if (f_ma->ma_buffercache_iods != 0)
        f_mi->mi_mnt_opt |= MI_OPT_IODS_GIVEN;
    else
        f_ma->ma_buffercache_iods = FsList.fi_defargs.ma_buffercache_iods;
    // The cap covers the default as well as the mount's value: 250 becomes 100. A capped count is
    // marked as given even when it came from the defaults.
    if (f_ma->ma_buffercache_iods > kMaxBufIods) {
        sLog(4, "%s: buffercache_iods(%d) is too large, only using %d", name,
             static_cast<int>(f_ma->ma_buffercache_iods), static_cast<int>(kMaxBufIods));
        f_ma->ma_buffercache_iods = kMaxBufIods;
        f_mi->mi_mnt_opt |= MI_OPT_IODS_GIVEN;
    }
    // An option bit tells whether read-ahead was given, not a nonzero value, so a mount can ask
    // for a read-ahead of 0.
    if (f_ma->ma_mountoptions & MA_OPT_BUFCACHE_READAHEAD)
        f_mi->mi_mnt_opt |= MI_OPT_READAHEAD_GIVEN;
    else
        f_ma->ma_buffercache_readahead = FsList.fi_defargs.ma_buffercache_readahead;
    if (f_ma->ma_buffercache_readahead > kMaxReadahead) {
        sLog(4, "%s: buffercache_readahead(%d) is too large, only using %d", name,
             static_cast<int>(f_ma->ma_buffercache_readahead), static_cast<int>(kMaxReadahead));
        f_ma->ma_buffercache_readahead = kMaxReadahead;
    }
}

// Links record and connection in both directions. It must run before take_io_tunables, whose
// messages read the file system name through mi_fsmcon.
void bind_connection(MountInfo_t *f_mi, FsmConnection_t *f_fsmcon, const psvol_t *f_pvol, const mntargs_t *f_ma)
{
    f_mi->mi_fsmcon = f_fsmcon;
    f_fsmcon->fc_mi = f_mi;
    f_mi->mi_magic = MI_MAGIC;
    f_fsmcon->fc_remoteaddress = f_pvol->pv_remaddr;
    f_fsmcon->fc_remoteport = f_pvol->pv_remport;
    ZrInetNtoA(f_fsmcon->fc_ipaddr, f_pvol->pv_remaddr.s6_addr);
    linuxif_strncpy(f_fsmcon->fc_fsname, f_ma->ma_fsname, sizeof f_fsmcon->fc_fsname - 1);
    // The record was zeroed in InitMi and the last byte is never written, so the copied mount
    // point stays terminated even when it fills the field.
    linuxif_strncpy(f_mi->mi_mntpoint, f_ma->ma_mntpoint, sizeof f_mi->mi_mntpoint - 1);
}

// The option word, in its order: the bits that carry a value or depend on
// another bit by hand, the plain ones from their table.
void take_option_word(MountInfo_t *f_mi, const mntargs_t *f_ma)
{
    uint64_t o = f_ma->ma_mountoptions;
    // The sense is reversed here: the mount option turns buffers off, while the record's bit says
    // that the buffer cache is in use.
    put_bit(&f_mi->mi_mnt_opt, MI_OPT_BUFCACHE, !(o & MA_OPT_NOBUFFERS));
    bool seg_given = (o & MA_OPT_INGEST_MAX_SEG_SIZE) != 0;
    uint64_t seg = seg_given ? f_ma->ma_ingest_max_seg_size : FsList.fi_defargs.ma_ingest_max_seg_size;
    put_bit(&f_mi->mi_mnt_opt, MI_OPT_INGEST_SIZE_GIVEN, seg_given);
    // Stores the exponent of the smallest power of two that holds a segment: 1 MiB gives 20. Zero
    // is handled apart, because seg - 1 would wrap to all ones and give 64.
    f_mi->mi_ingest_max_segbits = seg == 0 ? 0 : static_cast<int32_t>(InitMiPowerOf2(seg - 1));
    bool age_given = (o & MA_OPT_INGEST_MAX_SEG_AGE) != 0;
    put_bit(&f_mi->mi_mnt_opt, MI_OPT_INGEST_AGE_GIVEN, age_given);
    f_mi->mi_ingest_max_seg_age = age_given ? f_ma->ma_ingest_max_seg_age : FsList.fi_defargs.ma_ingest_max_seg_age;
    // Also set without the mount option when the kernel uses asynchronous fput.
    put_bit(&f_mi->mi_mnt_opt, MI_OPT_NFSOPEN, (o & MA_OPT_NFSOPEN) || linuxif_kernel_uses_async_fput());
    put_bits(f_mi, o, kPlainBits);
    // The case choice is taken only for a mount that ignores case. If both options are given,
    // upper case wins and the lower-case bit is cleared.
    if (o & MA_OPT_NOCASE) {
        put_bit(&f_mi->mi_mnt_opt, MI_OPT_UPPERCASE, (o & MA_OPT_UPPERCASE) != 0);
        put_bit(&f_mi->mi_mnt_opt, MI_OPT_LOWERCASE, !(o & MA_OPT_UPPERCASE) && (o & MA_OPT_LOWERCASE));
    }
    // Has to follow the plain table, whose row for sparse support would otherwise clear the bit
    // forced on here.
    if ((f_mi->mi_mnt_opt & MI_OPT_PROTECT_ALLOC) && !(f_mi->mi_mnt_opt & MI_OPT_SPARSE)) {
        ZRTRACE(vfsops_log, 0x4, "InitMi mi 0x%p forcing SUPPORT_SPARSE for PROTECT_ALLOC", static_cast<void *>(f_mi));
        f_mi->mi_mnt_opt |= MI_OPT_SPARSE;
    }
    // Keeps the options as the mount gave them, so a bit forced on in mi_mnt_opt, such as sparse
    // support, does not show up here.
    f_mi->mi_mountoptions = o;

    // A debug log that cannot be started gives a message but does not fail the mount.
    if ((o & MA_OPT_DEBUG) && ZrLogFlags != 1 && zrEnableDebug() != ZR_OK)
        sLog(4, "Cannot initialize debug log for filesystem %s", f_ma->ma_fsname);

    uint32_t align = kMemalignDefault;
    if (o & MA_OPT_MEMALIGN) {
        f_mi->mi_mnt_opt |= MI_OPT_MEMALIGN_GIVEN;
        align = f_ma->ma_memalign;
    }
    f_mi->mi_memalign = memalign_of(align);
    // Valid because memalign_of returns a power of two: an alignment of 512 gives the mask 511.
    f_mi->mi_memalignmask = f_mi->mi_memalign - 1;
    if (o & MA_OPT_BLKBUFSIZE) {
        f_mi->mi_mnt_opt |= MI_OPT_BLKBUF_GIVEN;
        f_mi->mi_blkbufsize = f_ma->ma_blkbufsize;
    } else {
        f_mi->mi_blkbufsize = kBlkbufDefault;
    }
}

// The node lists, their locks and the sync waits were set up with the
// node hash, which also takes them down; these are the rest.
void init_machdep(MountInfo_t *f_mi, const mntargs_t *f_ma)
{
    linuxmi_t *md = &f_mi->mi_machdep;
    ZrBcastInit(&md->milinux_dputwait);
    ZrBcastInit(&md->milinux_dpwaitdone);
    // A first value that does not yet know the sector size; InitShiftBitsMask later cuts it to
    // whole sectors.
    md->milinux_max_dma = max_dma_of(f_ma->ma_max_dma);
    md->milinux_max_dev = static_cast<uint32_t>(f_ma->ma_max_dev);
    md->milinux_multipath = 1;

    linuxif_spinlock_init(&f_mi->mi_inproglock);
    for (ListHdr_t &h : f_mi->mi_inprogreads)
        InitHdr(&h);
    InitHdr(&f_mi->mi_bufio_req_list);
    ZrBcastInit(&f_mi->mi_bufio_req_lock);
    linuxif_spinlock_init(&f_mi->mi_disklock);
    linuxif_spinlock_init(&f_mi->mi_iorspinlock);
    linuxif_spinlock_init(&f_mi->mi_iosspinlock);
}

void init_node_cache(MountInfo_t *f_mi, mntargs_t *f_ma, const FsmConnection_t *f_fsmcon)
{
    // Keeps low <= high <= max by raising the larger limits. The order matters: low 500, high 200
    // and max 300 become 500, 500 and 500. With the tests swapped, max would pass against 200 and
    // stay at 300.
    if (f_ma->ma_cachehigh < f_ma->ma_cachelow)
        f_ma->ma_cachehigh = f_ma->ma_cachelow;
    if (f_ma->ma_cachemax < f_ma->ma_cachehigh)
        f_ma->ma_cachemax = f_ma->ma_cachehigh;
    ZrCache_t &cs = f_mi->mi_zrnodecache;
    cs.cs_rgen = f_fsmcon->fc_rgen;
    cs.cs_hi = f_ma->ma_cachehigh;
    cs.cs_lo = f_ma->ma_cachelow;
    cs.cs_max = f_ma->ma_cachemax;
    cs.cs_purgeholdsecs = f_ma->ma_cacheholdsecs;
    f_mi->mi_stat_flags |= MI_STAT_SUOPS;
}

void init_locks(MountInfo_t *f_mi)
{
    linuxif_spinlock_init(&f_mi->mi_spinlock);
    zrInitRwlock(&f_mi->mi_disk_rwlock);
    linuxif_spinlock_init(&f_mi->mi_dirduplock);
    zrInitRwlock(&f_mi->mi_brl_splay_mutex);
    linuxif_spinlock_init(&f_mi->mi_brl_msgLock);
    linuxif_spinlock_init(&f_mi->mi_io_spinlock);
    linuxif_init_waitqueue_head(&f_mi->mi_io_wait_sema);
    ZrBcastInit(&f_mi->mi_bcdone);
    ZrBcastInit(&f_mi->mi_batwait);
    linuxif_spinlock_init(&f_mi->mi_cm_spinlock);
    ZrBcastInit(&f_mi->mi_cm_bcastlock);
    InitNode(&f_mi->mi_link, f_mi);
    InitHdr(&f_mi->mi_cm_nodes);
    // FreeMi moves this list away under mi_spinlock, so both must be ready before a record leaves
    // InitMi.
    InitHdr(&f_mi->mi_sess_types);
    linuxif_spinlock_init(&f_mi->mi_dirtylock);
    linuxif_spinlock_init(&f_mi->mi_px_spinlock);
}

// The record filled from the mount arguments once its parts are made.
ZrError_t fill_mi(MountInfo_t *f_mi, mntargs_t *f_ma, const psvol_t *f_pvol, MiMade *f_made)
{
    // The call takes no record, so the level is not tied to this mount. A level of 0 leaves the
    // current one alone.
    if (f_ma->ma_sysloglevel != 0)
        SetSyslogLevel(f_ma->ma_sysloglevel);
    f_mi->mi_stripeclusters = f_ma->ma_stripeclusters;
    take_cache_threads(f_mi, f_ma);
    bind_connection(f_mi, f_made->fsmcon, f_pvol, f_ma);
    // The thread counts are capped without a message: a request for 200 gives 128. ZrMountSetup
    // creates its threads from these capped counts.
    f_mi->mi_ndmons = f_ma->ma_ndmons < kMaxDmons ? f_ma->ma_ndmons : kMaxDmons;
    f_mi->mi_nnfsdmons = f_ma->ma_nnfsdmons < kMaxDmons ? f_ma->ma_nnfsdmons : kMaxDmons;
    f_mi->mi_naiodmons = f_ma->ma_naiodmons < kMaxAioDmons ? f_ma->ma_naiodmons : kMaxAioDmons;
    take_option_word(f_mi, f_ma);
    f_mi->mi_iso8859 = static_cast<int16_t>(f_ma->ma_iso8859);
    init_machdep(f_mi, f_ma);
    init_node_cache(f_mi, f_ma, f_made->fsmcon);
    init_locks(f_mi);
    ZrQuotaInitMount(f_mi);
    // The one step here whose result is checked. It comes last, so the unwind needs a single flag
    // for this whole function.
    ZrError_t err = SecDescInit(f_mi);
    f_made->secdesc = err == ZR_OK;
    return err;
}

// The tunables read last: flush times, token hold, the automatic direct
// I/O lengths and the block of I/O they give, the I/O retry times.
void take_io_tunables(MountInfo_t *f_mi, mntargs_t *f_ma)
{
    // Nothing in this function can fail, which is why InitMi calls it after the last error check
    // and needs no unwind for it.
    f_mi->mi_mnt_opt |= MI_OPT_SDCACHE;
    f_mi->mi_sectorsize = 0;
    f_mi->mi_buffercache_readahead = static_cast<int32_t>(f_ma->ma_buffercache_readahead);
    f_mi->mi_buffercache_iods = static_cast<int32_t>(f_ma->ma_buffercache_iods);
    f_mi->mi_attrflushsecs = f_ma->ma_attrflushsecs;
    f_mi->mi_shattrflushsecs = f_ma->ma_shattrflushsecs;
    linuxif_strncpy(f_mi->mi_fsdispname, f_ma->ma_fsdispname, sizeof f_mi->mi_fsdispname - 1);
    f_mi->mi_nrtiotokenhold = nrtiotokenhold(f_ma->ma_nrtiotokenhold);

    uint64_t o = f_ma->ma_mountoptions;
    // This is the buffer size as mounted or defaulted; InitBufCacheParms may later round it up for
    // the cache without changing the lengths computed here.
    uint32_t bufsize = f_ma->ma_cachebufsize;
    f_mi->mi_auto_dma_read_length = auto_dma(f_mi, (o & MA_OPT_AUTO_DMA_READ_LENGTH) != 0,
                                             f_ma->ma_auto_dma_read_length, bufsize, "read", MI_OPT_DMA_READ_GIVEN);
    f_mi->mi_auto_dma_write_length = auto_dma(f_mi, (o & MA_OPT_AUTO_DMA_WRITE_LENGTH) != 0,
                                            f_ma->ma_auto_dma_write_length, bufsize, "write", MI_OPT_DMA_WRITE_GIVEN);
    f_mi->mi_bcdirtycnt = 0;
    f_mi->mi_rtreqtimeout = 500000;
    f_mi->mi_rtreqretry = 10;
    // Both thresholds are at least 1 (a threshold below the buffer size
    // was raised to it); the block is counted in 64 bits so that large
    // thresholds do not wrap.
    uint64_t lim = (f_mi->mi_auto_dma_read_length < f_mi->mi_auto_dma_write_length ? f_mi->mi_auto_dma_read_length
                                                                                : f_mi->mi_auto_dma_write_length);
    // Gives the largest multiple of the buffer size that lies strictly below the smaller
    // threshold. With 0x40000 buffers, a threshold of 0x100001 gives 0x100000, while 0x100000
    // gives 0xC0000. A threshold equal to the buffer size gives 0, and the test for a zero buffer
    // size avoids a division by zero.
    uint64_t blk = bufsize != 0 && lim != 0 ? (lim - 1) / bufsize * bufsize : 0;
    // The cap is again a whole number of buffers, so the value still fits 32 bits and stays
    // aligned: 0x40000 gives 0xFFFC0000. The buffer size cannot be 0 here, because blk would be 0
    // as well.
    if (blk > 0xffffffffull)
        blk = 0xffffffffull / bufsize * bufsize;
    f_mi->mi_io_blksize = static_cast<uint32_t>(blk);
    f_mi->mi_io_penalty_time = (o & MA_OPT_IO_PENALTY_TIME) ? f_ma->ma_io_penalty_time : 300;
    // The ull factor makes the multiplication 64 bits wide: a value of 5000 gives 5000000000,
    // which 32 bits could not hold.
    f_mi->mi_io_retry_time = ((o & MA_OPT_IO_RETRY_TIME) ? f_ma->ma_io_retry_time : 0) * 1000000ull;
}

// Unwinds everything a failed set-up made, and the record.
void unwind_mi(MountInfo_t *f_mi, const MiMade &f_made)
{
    if (f_made.secdesc)
        SecDescDestroy(f_mi);
    if (f_made.pxinfo)
        FreePxInfo(f_mi);
    if (f_made.dcache)
        FreeDcacheMi(f_mi);
    // Freed through f_made, because the record's own pointer is still null if the failure came
    // before bind_connection.
    free_connection(f_made.fsmcon);
    f_mi->mi_fsmcon = nullptr;
    // Called even when ZrInitNodeHash was the step that failed, so it has to cope with a hash that
    // is only partly set up.
    ZrFreeNodeHash(f_mi);
    destroy_queues(f_mi);
    free_vnops_table(f_mi);
    // Freed directly instead of through FreeMi, since the record was never handed to a caller.
    zrZoneFree(f_mi, sizeof *f_mi, noZone);
}

} // namespace

// Returns a filled record that the caller owns, or an error with *f_mipp null and everything
// undone. The arguments behind f_pvol are changed on the way: defaults are filled in and limits
// applied, and InitBufCacheParms later relies on those values.
ZrError_t InitMi(psvol_t *f_pvol, MountInfo_t **f_mipp)
{
    mntargs_t *ma = f_pvol->pv_mntargs;
    *f_mipp = nullptr;
    MountInfo_t *mi = static_cast<MountInfo_t *>(zrZoneAlloc(sizeof(MountInfo_t), ALLOC_NORM, noZone));
    if (mi == nullptr) {
        ZRTRACE(vfsops_log, 0x4, "InitMi alloc failed");
        return ZR_ENOMEM;
    }
    // The unwind depends on this zeroing: free_vnops_table, for one, takes a null pointer to mean
    // that no table was made.
    linuxif_memset(mi, 0, sizeof *mi);
    wv_atomic_initialise32(&mi->mi_buffercachewant, 0);
    init_queues(mi);
    // Defaults first: the connection takes its retry count from them.
    apply_defaults(ma);

    MiMade made;
    ZrError_t err = make_parts(mi, ma, &made);
    if (err == ZR_OK)
        err = fill_mi(mi, ma, f_pvol, &made);
    if (err != ZR_OK) {
        unwind_mi(mi, made);
        return err;
    }
    take_io_tunables(mi, ma);
    *f_mipp = mi;
    return ZR_OK;
}

// Needs mi_sectorsize and the block size in mi_attr to be set. A sector size of 512 gives 9 bits
// and the mask 511; a size of 0 gives 0 for both.
void InitShiftBitsMask(MountInfo_t *f_mi)
{
    uint32_t ss = f_mi->mi_sectorsize;
    f_mi->mi_sectorbits = trailing_zeros(ss);
    f_mi->mi_sectormask = ss != 0 ? ss - 1 : 0;
    uint32_t bs = f_mi->mi_attr.fsblocksize;
    f_mi->mi_fsbbits = trailing_zeros(bs);
    f_mi->mi_fsbmask = bs != 0 ? bs - 1 : 0;
    // Device requests are whole sectors.
    linuxmi_t *md = &f_mi->mi_machdep;
    // Masking rounds correctly only for a power of two, so with any other sector size the request
    // limit stays as it was.
    if (ss != 0 && power_of_two(ss)) {
        // Rounds the limit down to whole sectors: 100000 with 4096-byte sectors becomes 98304. If
        // that drops below 4096, the larger of sector size and 4096 is used, so a limit of 4096
        // with 8192-byte sectors becomes 8192 and not 0.
        uint32_t v = md->milinux_max_dma & ~(ss - 1);
        if (v < kMaxDmaFloor)
            v = ss > kMaxDmaFloor ? ss : kMaxDmaFloor;
        md->milinux_max_dma = v;
    }
    const char *name = f_mi->mi_fsmcon != nullptr ? f_mi->mi_fsmcon->fc_fsname : "";
    sLog(6, "ZRFS '%s': FsBlk  size %d, bits %d, mask 0x%llx", name, static_cast<int>(bs),
         static_cast<int>(f_mi->mi_fsbbits), static_cast<unsigned long long>(f_mi->mi_fsbmask));
    sLog(6, "ZRFS '%s': Sector size %d, bits %d, mask 0x%x\n", name, static_cast<int>(ss),
         static_cast<int>(f_mi->mi_sectorbits), f_mi->mi_sectormask);
}

// Settles the buffer size in steps, each rounding up: at least one file system block, whole
// blocks, a power of two, whole pages. With 65536-byte blocks, a request of 700000 becomes 720896
// and then 1048576. The connection must be bound, as the closing messages read its name.
ZrError_t InitBufCacheParms(MountInfo_t *f_mi, psvol_t *f_pvol)
{
    mntargs_t *ma = f_pvol->pv_mntargs;
    uint64_t fsmbsize = f_mi->mi_attr.fsblocksize;
    // Every geometry below divides by the block size and takes it as a
    // power of two.
    if (!power_of_two(fsmbsize)) {
        sLog(2, "ZRFS: file system block size %llu is not a power of 2; not mounted\n",
             static_cast<unsigned long long>(fsmbsize));
        return ZR_EINVAL;
    }
    uint64_t bufsize = ma->ma_cachebufsize > fsmbsize ? ma->ma_cachebufsize : fsmbsize;
    bufsize = (bufsize + fsmbsize - 1) / fsmbsize * fsmbsize;
    if (!power_of_two(bufsize)) {
        uint64_t p = 1;
        while (p < bufsize)
            p <<= 1;
        sLog(6, "ZRFS Buffer Cache size rounded from %d to %d\nZRFS: only power of 2 sizes allowed\n",
             static_cast<int>(bufsize), static_cast<int>(p));
        bufsize = p;
    }
    // Only a power of two below 4096 gets here, and it becomes one page: 512-byte blocks with a
    // request of 1024 give 4096.
    if (bufsize % kPageSize != 0) {
        bufsize = (bufsize + kPageSize - 1) / kPageSize * kPageSize;
        if (bufsize % fsmbsize != 0) {
            sLog(2,
                 "ZRFS cachebufsize needs size which is a multiple of PAGE_SIZE (%ld) and fs blocksize (%d) and a "
                 "power of 2\n",
                 static_cast<long>(kPageSize), static_cast<int>(fsmbsize));
            return ZR_EINVAL;
        }
        sLog(6,
             "ZRFS cachebufsize rounded to %d which is a multiple of PAGE_SIZE (%ld) and fs blocksize (%d) and a "
             "power of 2\n",
             static_cast<int>(bufsize), static_cast<long>(kPageSize), static_cast<int>(fsmbsize));
    }
    // Buffers are counted in 32 bits.
    if (bufsize > 0x80000000ull) {
        sLog(2, "ZRFS cachebufsize %llu is too large\n", static_cast<unsigned long long>(bufsize));
        return ZR_EINVAL;
    }
    uint32_t size = static_cast<uint32_t>(bufsize);
    // For a power of two the count of trailing zeros is the shift: a size of 262144 gives shift 18
    // and mask 262143.
    uint32_t shift = trailing_zeros(size);
    bufinfo_t *bi = ZrInitBufInfo(size, size - 1, shift, ma->ma_buffercachecap, ma->ma_bufferlowdirty,
                                  ma->ma_bufferhighdirty, (f_mi->mi_mnt_opt & MI_OPT_BUFCACHE) ? 1 : 0);
    if (bi == nullptr)
        return ZR_ENOMEM;
    // The record now owns this reference, and NukeMiInternal gives it back.
    f_mi->mi_buff_cache = bi;
    if (ma->ma_mountoptions & MA_OPT_MAX_DMA_IOS) {
        f_mi->mi_mnt_opt |= MI_OPT_IOTOKENS;
        // The budget is in bytes, buffer size times allowed I/Os, and is multiplied in 64 bits:
        // 262144 * 100 gives 26214400.
        f_mi->mi_io_count = static_cast<int64_t>(static_cast<uint64_t>(size) * ma->ma_max_dma_ios);
    }
    const char *name = f_mi->mi_fsmcon->fc_fsname;
    sLog(6, "ZRFS '%s': Buffer Cache blksize %d, #blocks %d dirty low/high %d/%d\n", name, static_cast<int>(size),
         bi->bi_nbufs, bi->bi_lowdirty, bi->bi_highdirty);
    sLog(6, "ZRFS '%s': request reserved space 0x%llx\n", name, static_cast<unsigned long long>(f_mi->mi_rsvd_req));
    return ZR_OK;
}

// The flag bits choose the work: 1 only empties the lists, 4 only passes the record to SetMiNuke,
// 2 does both. After a call with 2 or 4 the caller must treat the record as gone.
void FreeMi(MountInfo_t *f_mi, int f_unmountflag)
{
    // Stopped first, before the lists and the node hash are taken apart.
    if (f_mi->mi_cm_threadstate == 1)
        ZrContModPushStop(f_mi);
    if (f_unmountflag & (1 | 2)) {
        // Taken off under the lock, freed outside it.
        ListHdr_t gone;
        InitHdr(&gone);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
        // The spinlock is held only while the entries move to the local list, so the frees do not
        // run with interrupts off.
        MoveList(&f_mi->mi_sess_types, &gone);
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
        void *sa;
        while ((sa = RemoveFirstNode(&gone)) != nullptr)
            zrZoneFree(sa, sizeof(zrfsSA_t), noZone);
        ZrFreeNodeHash(f_mi);
    }
    if (f_unmountflag & (2 | 4))
        SetMiNuke(f_mi);
}

// The two entry points share a signature with a single pointer and differ only in who holds the
// list lock: here the caller already does, while the daemon variant has it taken inside.
void NukeMi(void *f_arg) { NukeMiInternal(f_arg, 0); }
void NukeMiFromDmon(void *f_arg) { NukeMiInternal(f_arg, 1); }

void NukeMiInternal(void *f_arg, int f_called_from_dmon)
{
    MountInfo_t *mi = static_cast<MountInfo_t *>(f_arg);
    linuxmi_t *md = &mi->mi_machdep;
    // The record must have no dentry releases queued or counted by now, because the wait objects
    // they use are destroyed next.
    ZR_KASSERT(EmptyList(&md->milinux_dputlist));
    ZR_KASSERT(md->milinux_dputs == 0);

    ZrBcastDestroy(&md->milinux_dputwait);
    ZrBcastDestroy(&md->milinux_dpwaitdone);
    zrDelRwlock(&mi->mi_disk_rwlock);
    ZrBcastDestroy(&mi->mi_bcdone);
    destroy_queues(mi);

    free_connection(mi->mi_fsmcon);
    mi->mi_fsmcon = nullptr;
    FreeDcacheMi(mi);
    // A record that never went through the unmount still has its proxy context.
    FreePxInfo(mi);

    // From a daemon the list lock is taken here; any other caller holds
    // it. Readers of the buffer-cache chain hold it too.
    bool locked = !f_called_from_dmon;
    // If the lock cannot be had, locked stays false; the release goes on, but the check for the
    // last mount and the unlock at the end are skipped.
    if (f_called_from_dmon) {
        MdBlockAllSignals();
        locked = zrAcqWriteLock(&FsList.fi_rwlock, 0) == ZR_OK;
        if (!locked)
            ZRTRACE(vfsops_log, 0x4, "Couldn't get FsList_wrt() lock");
    }
    if (mi->mi_buff_cache != nullptr) {
        ZrPutBufInfo(mi->mi_buff_cache);
        mi->mi_buff_cache = nullptr;
    }
    // The last mount gone: the I/O completion and retry threads go too.
    if (locked) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        // The record must already be off this list, or the list would not be empty and the retry
        // threads would stay after the last mount.
        bool none = EmptyList(&FsList.fi_mi);
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        if (none)
            io_retry_terminate();
    }
    // Released only if it was taken here; a lock held by the caller is left to the caller.
    if (f_called_from_dmon && locked)
        zrRelLock(&FsList.fi_rwlock);

    // Active and pending disks are separate lists, and each pointer is cleared once its list has
    // been freed.
    FreeDiskDevices(mi, mi->mi_disks, 1);
    mi->mi_disks = nullptr;
    FreeDiskDevices(mi, mi->mi_diskspending, 1);
    mi->mi_diskspending = nullptr;
    ZrFreePartTable(mi);
    FreeDirDupChains(mi);

    // Needs no flag, unlike in unwind_mi: a record that InitMi returned has always passed
    // SecDescInit.
    SecDescDestroy(mi);
    ZrQuotaFiniMount(mi);
    zrDelRwlock(&mi->mi_brl_splay_mutex);
    free_vnops_table(mi);
    // Null if the set-up failed before the option text was attached.
    if (md->milinux_optbuf != nullptr)
        zrZoneFree(md->milinux_optbuf, kOptBufSize, rawZone);
    // A record released without the unmount's list step.
    ZrFreeNodeHash(mi);
    // Cleared just before the memory goes back, so the old block no longer carries MI_MAGIC when
    // it is freed.
    mi->mi_magic = 0;
    zrZoneFree(mi, sizeof *mi, noZone);
}
