// Mount set-up and release: the record built from the mount arguments
// (completed with the kernel's defaults and capped), the option word's
// translation, the buffer-cache geometry, the stripe-group table, the
// duplicate-name refusal, and failures and releases that leave no
// allocation, connection or thread behind.
#include <gtest/gtest.h>
#include <cstring>
#include "client/vfs/zrbufinfo.h"
#include "client/kelstat/kelstat_qvfs.h"
#include "tests/client/mount_fixture.h"

namespace {

using mt::idle_threads;
using mt::live_allocations;

// The fixture adds nothing of its own. A test refills args with Args, builds a mount with Setup
// (which hands back an error code and a psvol_t) or with Record (which hands back just the
// record), and ends with Release for each record it got.
class MountSetup : public mt::MountHost {};

// Walks the group's linked list and compares addresses only. It never reads through t, so a caller
// may ask about a table whose mount is already released.
bool in_group(const kelstat_tbl_t *t)
{
    for (kelstat_tbl_t *p = kelstat_grp_qvfs.kelstat_tbl_first; p != nullptr; p = p->kelstat_tbl_next)
        if (p == t)
            return true;
    return false;
}

// Runs one whole set-up with untouched arguments, checks the finished record field by field, then
// releases it and compares with the counts taken at the start.
TEST_F(MountSetup, BuildsTheRecordAndReleasesEverything)
{
    // Both baselines are taken before Setup, so everything the mount allocates or starts counts
    // against them at the end.
    int64_t base = live_allocations();
    int32_t idle0 = idle_threads();
    // Read before Setup because the new mount takes the next number: with a serial of 4 here,
    // pv_drivenum must be 5.
    uint32_t serial = FsList.fi_devnum;
    MountInfo_t *mi = nullptr;
    psvol_t pv;
    ASSERT_EQ(Setup(&mi, &pv), ZR_OK);
    ASSERT_NE(mi, nullptr);

    EXPECT_EQ(pv.pv_drivenum, serial + 1);
    EXPECT_EQ(pv.pv_remport, mgr.Port());
    EXPECT_EQ(mi->mi_magic, MI_MAGIC);
    FsmConnection_t *fc = mi->mi_fsmcon;
    ASSERT_NE(fc, nullptr);
    // Record and connection point at each other, so code holding either one can reach the other.
    EXPECT_EQ(fc->fc_mi, mi);
    EXPECT_STREQ(fc->fc_fsname, "qvfs1");
    EXPECT_EQ(fc->fc_remoteport, mgr.Port());
    EXPECT_STREQ(mi->mi_mntpoint, "/mnt/qvfs1");
    EXPECT_STREQ(mi->mi_fsdispname, "QVFS");
    // Every tunable left 0 runs with the kernel's defaults, written back.
    EXPECT_EQ(mi->mi_ndmons, 12u);
    EXPECT_EQ(mi->mi_naiodmons, 8u);
    EXPECT_EQ(mi->mi_nrtiotokenhold, 60u);
    EXPECT_EQ(mi->mi_memalign, 512);
    // The mask is the alignment minus one, 512 giving 511, which works as a mask only because the
    // alignment is a power of two.
    EXPECT_EQ(mi->mi_memalignmask, 511);
    EXPECT_EQ(mi->mi_blkbufsize, 0x80000u);
    EXPECT_EQ(mi->mi_buffercache_iods, 8);
    EXPECT_EQ(mi->mi_buffercache_readahead, 16);
    EXPECT_EQ(mi->mi_attrflushsecs, 30u);
    EXPECT_EQ(mi->mi_shattrflushsecs, 2u);
    EXPECT_EQ(mi->mi_stripeclusters, 8u);
    // The default threshold is one byte above 1 MiB. Less that byte it is 0x100000, exactly 16
    // buffers of 65536, which is the mi_io_blksize expected next.
    EXPECT_EQ(mi->mi_auto_dma_read_length, 0x100001u);
    EXPECT_EQ(mi->mi_io_blksize, 0x100000u);
    EXPECT_EQ(mi->mi_io_penalty_time, 300u);
    EXPECT_EQ(mi->mi_io_retry_time, 0u);
    EXPECT_EQ(mi->mi_rtreqtimeout, 500000);
    EXPECT_EQ(mi->mi_rtreqretry, 10);
    EXPECT_EQ(mi->mi_sectorsize, 0u);
    // Set-up writes the completed values into the caller's arguments too, so args is no longer
    // what Args filled in once Setup has run.
    EXPECT_EQ(args.ma_cachebufsize, 65536u);
    EXPECT_EQ(args.ma_retrans, 12u);
    EXPECT_EQ(fc->fc_retrans, 12u);
    // The marks must keep the order low, high, max: 28672, 30720 and 40960.
    EXPECT_EQ(mi->mi_zrnodecache.cs_hi, 30720u);
    EXPECT_EQ(mi->mi_zrnodecache.cs_lo, 28672u);
    EXPECT_EQ(mi->mi_zrnodecache.cs_max, 40960u);
    EXPECT_EQ(mi->mi_zrnodecache.cs_purgeholdsecs, 45u);
    EXPECT_NE(mi->mi_zrphash, nullptr);
    EXPECT_EQ(mi->mi_stat_flags, MI_STAT_SUOPS);
    EXPECT_EQ(mi->mi_mnt_opt, MI_OPT_BUFCACHE | MI_OPT_SDCACHE);
    EXPECT_EQ(mi->mi_machdep.milinux_multipath, 1);
    EXPECT_EQ(mi->mi_machdep.milinux_max_dma, 33554432u);
    // The option text, cut at its last byte.
    ASSERT_NE(mi->mi_machdep.milinux_optbuf, nullptr);
    // Everything but the last byte must match the caller's buffer. The last byte is always a
    // terminator in the copy, so the text can be read as a string even if the caller filled the
    // whole buffer.
    EXPECT_EQ(memcmp(mi->mi_machdep.milinux_optbuf, optbuf, MNTARGS_OPTBUF_SIZE - 1), 0);
    EXPECT_EQ(mi->mi_machdep.milinux_optbuf[MNTARGS_OPTBUF_SIZE - 1], '\0');
    // The mount's own statistics table, in the client's group.
    ASSERT_NE(mi->mi_kelstat_tbl_vnops, nullptr);
    EXPECT_STREQ(mi->mi_kelstat_tbl_vnops->kelstat_help.kelstat_title, "fs.qvfs1.vnops");
    EXPECT_EQ(mi->mi_kelstat_tbl_vnops->kelstat_array_sz, 14u);
    EXPECT_TRUE(in_group(mi->mi_kelstat_tbl_vnops));
    // The threads the mount binds wait in the pool: the workers and ten for
    // unsolicited messages.
    EXPECT_EQ(idle_threads(), idle0 + 12 + 10);

    // The pointer is saved because mi must not be read after Release. It then serves only as an
    // address to look for in the group.
    kelstat_tbl_t *tbl = mi->mi_kelstat_tbl_vnops;
    Release(mi);
    EXPECT_FALSE(in_group(tbl));
    ExpectNothingLeft(idle0, base);
}

// Setup looks for the name among the listed mounts but does not list the new record itself, so the
// test links the first one by hand to make the name count as taken.
TEST_F(MountSetup, SecondMountOfANameIsRefusedUnlessAllowed)
{
    MountInfo_t *first = nullptr, *dup = nullptr, *again = nullptr;
    psvol_t pv;
    ASSERT_EQ(Setup(&first, &pv), ZR_OK);
    linuxif_irqflags_t fl;
    // The mount list is changed under fi_spinlock, here and at the removal below.
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    AppendNode(&FsList.fi_mi, &first->mi_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);

    // Taken while the first mount is alive, so the comparison covers the refused attempt alone.
    int64_t base = live_allocations();
    size_t asked = pm.Messages().size();
    EXPECT_EQ(Setup(&dup, &pv), ZR_EEXIST);
    EXPECT_EQ(dup, nullptr);
    EXPECT_EQ(pm.Messages().size(), asked);     // refused before asking anyone
    EXPECT_EQ(live_allocations(), base);

    // This option bit becomes MI_OPT_DUPMOUNT and lets the same name through while the first mount
    // is still listed.
    Args(0x10000000000ull);
    ASSERT_EQ(Setup(&again, &pv), ZR_OK);
    EXPECT_TRUE(again->mi_mnt_opt & MI_OPT_DUPMOUNT);

    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    // The test linked this record, so the test must unlink it before Release; otherwise the global
    // list would keep pointing at a record that is gone.
    RemoveNode(&FsList.fi_mi, &first->mi_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    Release(again);
    Release(first);
}

// Each failure after the record was begun gives back the record, its
// connection, its table and the threads it made.
TEST_F(MountSetup, FailuresUnwindEverything)
{
    // The handlers are lambdas without captures, as a plain function pointer requires, so they get
    // the host and the arguments as parameters.
    struct Case {
        const char *what;
        ZrError_t want;
        void (*arrange)(mt::MountHost *, mntargs_t *);
    };
    // Static storage lets the capture-free lambda below name the buffer.
    static char bad_optbuf[MNTARGS_OPTBUF_SIZE];
    // Each case changes one thing in otherwise good arguments or surroundings. The case with both
    // proxy roles sets 0x180000000, which is 0x100000000 and 0x80000000 together.
    const Case cases[] = {
        {"option text unreadable", ZR_EFAULT,
         [](mt::MountHost *, mntargs_t *a) {
             a->ma_optbuf = reinterpret_cast<uintptr_t>(bad_optbuf);
             // The whole buffer is made to fault, so the copy of the option text fails wherever it
             // starts reading and Setup reports ZR_EFAULT.
             linuxif_test_user_fault(bad_optbuf, sizeof bad_optbuf);
         }},
        {"a proxy server without interfaces", ZR_ENOENT,
         [](mt::MountHost *, mntargs_t *a) { a->ma_mountoptions |= 0x100000000ull; }},
        {"both proxy roles", ZR_EINVAL,
         [](mt::MountHost *, mntargs_t *a) { a->ma_mountoptions |= 0x180000000ull; }},
        {"no manager for the name", ZR_ESRCH,
         [](mt::MountHost *, mntargs_t *a) { snprintf(a->ma_fsname, sizeof a->ma_fsname, "qvfs9"); }},
        // The connection's send daemon starts; the first worker does not.
        {"a worker thread refused", ZR_EINVAL,
         [](mt::MountHost *, mntargs_t *) { linuxif_test_fault_arm(LINUXIF_FAULT_KTHREAD, 1, 1); }},
        {"no client information", ZR_EINVAL,
         [](mt::MountHost *, mntargs_t *) {
             linuxif_irqflags_t fl;
             linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
             // This flag is global to the client, not part of the mount, so it has to be put back
             // before the next case.
             FsList.fi_flags &= ~FI_CLINFO;
             linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from fresh arguments, since the one before may have altered them.
        Args(0);
        int64_t base = live_allocations();
        int32_t idle0 = idle_threads();
        c.arrange(this, &args);
        // Starts as a non-null dummy, so finding null afterwards proves that Setup cleared the
        // pointer on failure and did not merely leave it alone.
        MountInfo_t *mi = reinterpret_cast<MountInfo_t *>(0x1);
        psvol_t pv;
        EXPECT_EQ(Setup(&mi, &pv), c.want);
        EXPECT_EQ(mi, nullptr);
        // Faults armed by one case must not reach the next. The log hook and the clock mode are
        // set again straight after the reset.
        linuxif_test_reset();
        linuxif_test_set_log_hook(kt::capture_log);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        // Done after every case, whether or not it cleared the flag; setting it twice changes
        // nothing.
        FsList.fi_flags |= FI_CLINFO;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        EXPECT_EQ(idle_threads(), idle0);
        ExpectNothingLeft(idle0, base);
    }
}

// The option word of the mount arguments in the record's bit words.
TEST_F(MountSetup, OptionWordTranslation)
{
    // Both caches are on unless an option turns one off: 0x20 removes MI_OPT_BUFCACHE and leaves
    // the other.
    const uint64_t always = MI_OPT_BUFCACHE | MI_OPT_SDCACHE;
    struct Case {
        uint64_t options;
        uint64_t mnt_opt;
        uint64_t stat_flags;   // besides MI_STAT_SUOPS
        uint64_t flags;
    };
    // Some bits depend on others. 0x100 and 0x200 choose lower and upper case only together with
    // 0x80, and have no effect without it; 0x4000000 also switches on MI_OPT_SPARSE. A few land
    // outside mnt_opt: 0x400 and 0x40000000 in the stat flags, 0x80000000000 in mi_flags.
    const Case cases[] = {
        {0x1, always | MI_OPT_RDONLY, 0, 0},
        {0x20, MI_OPT_SDCACHE, 0, 0},
        {0x40, always | MI_OPT_NTSHARE_IGNORE, 0, 0},
        {0x80, always | MI_OPT_NOCASE, 0, 0},
        {0x80 | 0x200, always | MI_OPT_NOCASE | MI_OPT_UPPERCASE, 0, 0},
        {0x80 | 0x100, always | MI_OPT_NOCASE | MI_OPT_LOWERCASE, 0, 0},
        {0x100 | 0x200, always, 0, 0},
        {0x400, always, MI_STAT_NOATIME, 0},
        {0x800, always | MI_OPT_SPARSE, 0, 0},
        {0x2000, always | MI_OPT_DISKLESS, 0, 0},
        {0x4000, always | MI_OPT_FAST_FAILOVER, 0, 0},
        {0x40000, always | MI_OPT_ATIMEDELAY, 0, 0},
        {0x80000, always | MI_OPT_NFSOPEN, 0, 0},
        {0x4000000, always | MI_OPT_PROTECT_ALLOC | MI_OPT_SPARSE, 0, 0},
        {0x10000000, always | MI_OPT_MOUNTBIT_10000000, 0, 0},
        {0x20000000, always | MI_OPT_CONCWRITE, 0, 0},
        {0x40000000, always, MI_STAT_NODIRATIME, 0},
        {0x80000000, always | MI_OPT_PXCLIENT, 0, 0},
        {0x200000000ull, always | MI_OPT_INGEST_SIZE_GIVEN, 0, 0},
        {0x400000000ull, always | MI_OPT_INGEST_AGE_GIVEN, 0, 0},
        {0x8000000000ull, always | MI_OPT_NOEXEC, 0, 0},
        {0x10000000000ull, always | MI_OPT_DUPMOUNT, 0, 0},
        {0x20000000000ull, always | MI_OPT_LOOPDEV, 0, 0},
        {0x80000000000ull, always, 0, MI_COMPAT32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.options);
        Args(c.options);
        MountInfo_t *mi = Record();
        ASSERT_NE(mi, nullptr);
        // The words are compared whole, so a stray extra bit fails the case just as a missing one
        // does.
        EXPECT_EQ(mi->mi_mnt_opt, c.mnt_opt);
        EXPECT_EQ(mi->mi_stat_flags, MI_STAT_SUOPS | c.stat_flags);
        EXPECT_EQ(mi->mi_flags, c.flags);
        // The record keeps the raw word as well, with 0x6 set in every case: option 0x1 is kept as
        // 0x7.
        EXPECT_EQ(mi->mi_mountoptions, c.options | 0x6);
        Release(mi);
    }
}

// Values of the mount arguments, completed and capped.
TEST_F(MountSetup, TunablesDefaultedAndCapped)
{
    // A check gets the arguments along with the record because some corrected values are written
    // back to them.
    struct Case {
        const char *what;
        void (*arrange)(mntargs_t *);
        void (*check)(const MountInfo_t *, const mntargs_t *);
    };
    // Token holds round up to a multiple of 5: 3 gives 5, 11 gives 15, and 0xfffffffe gives
    // 0xffffffff, itself such a multiple, without wrapping to 0. The ingest segment is kept as a
    // power of two that covers it: 3000 needs 12 bits, or 4096. A directory cache of 0x100000
    // gives 256 buffers, 4096 for each.
    const Case cases[] = {
        {"token hold 3", [](mntargs_t *a) { a->ma_nrtiotokenhold = 3; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_nrtiotokenhold, 5u); }},
        {"token hold 5", [](mntargs_t *a) { a->ma_nrtiotokenhold = 5; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_nrtiotokenhold, 5u); }},
        {"token hold 11", [](mntargs_t *a) { a->ma_nrtiotokenhold = 11; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_nrtiotokenhold, 15u); }},
        {"token hold at the top", [](mntargs_t *a) { a->ma_nrtiotokenhold = 0xfffffffeu; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_nrtiotokenhold, 0xffffffffu); }},
        {"alignment 0", [](mntargs_t *a) { a->ma_mountoptions |= 0x8000; },
         [](const MountInfo_t *m, const mntargs_t *) {
             // An alignment given as 0 or 1 is raised to 2, the smallest accepted.
             EXPECT_EQ(m->mi_memalign, 2);
             EXPECT_TRUE(m->mi_mnt_opt & MI_OPT_MEMALIGN_GIVEN);
         }},
        {"alignment 1", [](mntargs_t *a) { a->ma_mountoptions |= 0x8000, a->ma_memalign = 1; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_memalign, 2); }},
        {"alignment 3", [](mntargs_t *a) { a->ma_mountoptions |= 0x8000, a->ma_memalign = 3; },
         [](const MountInfo_t *m, const mntargs_t *) {
             // Other values round up to a power of two, 3 to 4, with 4096 as the ceiling, so 5000
             // does not become 8192. Without the 0x8000 bit the field is ignored and 512 stays.
             EXPECT_EQ(m->mi_memalign, 4);
             EXPECT_EQ(m->mi_memalignmask, 3);
         }},
        {"alignment 5000", [](mntargs_t *a) { a->ma_mountoptions |= 0x8000, a->ma_memalign = 5000; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_memalign, 4096); }},
        {"alignment not given", [](mntargs_t *a) { a->ma_memalign = 8; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_memalign, 512); }},
        {"buffer I/O daemons 101", [](mntargs_t *a) { a->ma_buffercache_iods = 101; },
         [](const MountInfo_t *m, const mntargs_t *a) {
             EXPECT_EQ(m->mi_buffercache_iods, 100);
             EXPECT_EQ(a->ma_buffercache_iods, 100u);
             EXPECT_TRUE(m->mi_mnt_opt & MI_OPT_IODS_GIVEN);
             EXPECT_EQ(kt::count_log("buffercache_iods(101) is too large, only using 100"), 1);
         }},
        {"buffer I/O daemons 7", [](mntargs_t *a) { a->ma_buffercache_iods = 7; },
         [](const MountInfo_t *m, const mntargs_t *) {
             // For this count a non-zero value is enough to mark it as given; no option bit is
             // needed.
             EXPECT_EQ(m->mi_buffercache_iods, 7);
             EXPECT_TRUE(m->mi_mnt_opt & MI_OPT_IODS_GIVEN);
         }},
        {"read-ahead given as 0", [](mntargs_t *a) { a->ma_mountoptions |= 0x800000; },
         [](const MountInfo_t *m, const mntargs_t *) {
             // Here 0 is a valid wish, so only the 0x800000 bit tells it from a field left empty.
             // Without the bit even 50 is ignored and 16 applies; with it, 200 is capped at 100.
             EXPECT_EQ(m->mi_buffercache_readahead, 0);
             EXPECT_TRUE(m->mi_mnt_opt & MI_OPT_READAHEAD_GIVEN);
         }},
        {"read-ahead not given", [](mntargs_t *a) { a->ma_buffercache_readahead = 50; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_buffercache_readahead, 16); }},
        {"read-ahead 200", [](mntargs_t *a) { a->ma_mountoptions |= 0x800000, a->ma_buffercache_readahead = 200; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_buffercache_readahead, 100); }},
        {"worker counts capped", [](mntargs_t *a) { a->ma_ndmons = 500, a->ma_naiodmons = 40, a->ma_nnfsdmons = 300; },
         [](const MountInfo_t *m, const mntargs_t *) {
             EXPECT_EQ(m->mi_ndmons, 128u);
             EXPECT_EQ(m->mi_naiodmons, 32u);
             EXPECT_EQ(m->mi_nnfsdmons, 128u);
         }},
        {"node cache marks raised", [](mntargs_t *a) { a->ma_cachelow = 100, a->ma_cachehigh = 50, a->ma_cachemax = 10; },
         [](const MountInfo_t *m, const mntargs_t *a) {
             // Each mark is raised to at least the one below it: low 100 lifts high from 50 to
             // 100, which in turn lifts max from 10 to 100.
             EXPECT_EQ(a->ma_cachehigh, 100u);
             EXPECT_EQ(a->ma_cachemax, 100u);
             EXPECT_EQ(m->mi_zrnodecache.cs_hi, 100u);
             EXPECT_EQ(m->mi_zrnodecache.cs_max, 100u);
         }},
        {"direct read threshold below the buffer",
         [](mntargs_t *a) { a->ma_mountoptions |= 0x200000, a->ma_auto_dma_read_length = 1000; },
         [](const MountInfo_t *m, const mntargs_t *) {
             EXPECT_EQ(m->mi_auto_dma_read_length, 65536u);
             EXPECT_TRUE(m->mi_mnt_opt & MI_OPT_DMA_READ_GIVEN);
             EXPECT_EQ(m->mi_io_blksize, 0u);   // one byte short of one buffer
             EXPECT_EQ(kt::count_log("auto_dma_read_length (1000) cannot be less than cachebufsize (65536)"), 1);
         }},
        {"large direct thresholds",
         [](mntargs_t *a) {
             // Both thresholds are raised, each with its own option bit. The resulting block size
             // must still fit 32 bits in whole buffers of 65536, and 0xffff0000 is the largest
             // such value.
             a->ma_mountoptions |= 0x200000 | 0x400000;
             a->ma_auto_dma_read_length = a->ma_auto_dma_write_length = 1ull << 40;
         },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_io_blksize, 0xffff0000u); }},
        {"directory cache", [](mntargs_t *a) { a->ma_dircachesize = 0x100000; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_maxdirbufs, 256); }},
        {"ingest segment", [](mntargs_t *a) { a->ma_mountoptions |= 0x200000000ull, a->ma_ingest_max_seg_size = 3000; },
         [](const MountInfo_t *m, const mntargs_t *) { EXPECT_EQ(m->mi_ingest_max_segbits, 12); }},
        {"retry and penalty times",
         [](mntargs_t *a) {
             a->ma_mountoptions |= 0x1000000000ull | 0x2000000000ull;
             a->ma_io_penalty_time = 7, a->ma_io_retry_time = 9;
         },
         [](const MountInfo_t *m, const mntargs_t *) {
             // The penalty time is kept as given, while the retry time is multiplied by a million,
             // 9 becoming 9000000.
             EXPECT_EQ(m->mi_io_penalty_time, 7u);
             EXPECT_EQ(m->mi_io_retry_time, 9000000u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before Record, so that a check expecting a message exactly once counts only this
        // case's messages.
        kt::clear_log();
        Args(0);
        c.arrange(&args);
        MountInfo_t *mi = Record();
        ASSERT_NE(mi, nullptr);
        c.check(mi, &args);
        Release(mi);
    }
}

// The largest device request: a default where the mount gives none that
// 32 bits can hold, bounded, and whole sectors once the disks are known.
TEST_F(MountSetup, LargestDeviceRequest)
{
    struct Case {
        uint64_t max_dma;
        uint32_t sector;
        uint32_t want;
    };
    // Only the low 32 bits decide whether a size was given: 8 << 32 has none set and gets the
    // default, while (1 << 32) + 512 counts as given and is cut to 0x80000000. The floor is 4096.
    // With a sector size the value rounds down to whole sectors, so 1049088 becomes 1048576 for
    // 4096 but stays for 512; a sector larger than the request, 65536 against 4096, wins.
    const Case cases[] = {
        {0, 0, 33554432u},
        {1ull << 32, 0, 33554432u},
        {8ull << 32, 0, 33554432u},
        {(1ull << 32) + 512, 0, 0x80000000u},
        {100, 0, 4096u},
        {1u << 20, 0, 1u << 20},
        {(1u << 20) + 512, 4096, 1u << 20},
        {(1u << 20) + 512, 512, (1u << 20) + 512},
        {4096, 65536, 65536},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_dma << " sector " << c.sector);
        Args(0);
        args.ma_max_dma = c.max_dma;
        MountInfo_t *mi = Record();
        ASSERT_NE(mi, nullptr);
        // The sector and block sizes are filled in by hand, and must be in place before
        // InitShiftBitsMask, which works from them.
        mi->mi_sectorsize = c.sector;
        mi->mi_attr.fsblocksize = 65536;
        InitShiftBitsMask(mi);
        EXPECT_EQ(mi->mi_machdep.milinux_max_dma, c.want);
        Release(mi);
    }
}

// Sizes become shift counts and masks: 4096 is 1 << 12 with mask 4095, and 16384 is 1 << 14 with
// mask 16383.
TEST_F(MountSetup, ShiftsAndMasks)
{
    MountInfo_t *mi = Record();
    ASSERT_NE(mi, nullptr);
    mi->mi_sectorsize = 4096;
    mi->mi_attr.fsblocksize = 16384;
    InitShiftBitsMask(mi);
    EXPECT_EQ(mi->mi_sectorbits, 12u);
    EXPECT_EQ(mi->mi_sectormask, 4095u);
    EXPECT_EQ(mi->mi_fsbbits, 14u);
    EXPECT_EQ(mi->mi_fsbmask, 16383u);
    // Zero is what a freshly set-up record holds. The mask must then be 0 too, not the all-ones
    // value that 0 - 1 would give; the second call also shows that old results are overwritten.
    mi->mi_sectorsize = 0;
    InitShiftBitsMask(mi);
    EXPECT_EQ(mi->mi_sectorbits, 0u);
    EXPECT_EQ(mi->mi_sectormask, 0u);
    Release(mi);
}

// The buffer size from the block size and the mount's wish; a block size
// that is 0 or not a power of two refuses the mount.
TEST_F(MountSetup, BufferCacheGeometry)
{
    struct Case {
        uint32_t blocksize, cachebufsize;
        ZrError_t want;
        uint32_t bufsize;
    };
    // The larger of block size and wish counts, rounded up to a power of two and at least 4096:
    // 1024 with 3000 gives 4096, and 8192 with 4096 gives 8192. 0xC0000000 is refused because the
    // next power of two, 1 << 32, does not fit 32 bits.
    const Case cases[] = {
        {1024, 3000, ZR_OK, 4096},
        {8192, 4096, ZR_OK, 8192},
        {4096, 65536, ZR_OK, 65536},
        {512, 512, ZR_OK, 4096},
        {0, 65536, ZR_EINVAL, 0},
        {3000, 65536, ZR_EINVAL, 0},
        {4096, 0xC0000000u, ZR_EINVAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocksize << "/" << c.cachebufsize);
        // Option 0x1000 asks for the I/O tokens checked below as MI_OPT_IOTOKENS.
        Args(0x1000);
        args.ma_max_dma_ios = 3;
        MountInfo_t *mi = Record();
        ASSERT_NE(mi, nullptr);
        // Set after Record, so that InitBufCacheParms sees the case's own size and not one already
        // completed by the record's set-up.
        args.ma_cachebufsize = c.cachebufsize;
        mi->mi_attr.fsblocksize = c.blocksize;
        psvol_t pv{};
        pv.pv_mntargs = &args;
        ASSERT_EQ(InitBufCacheParms(mi, &pv), c.want);
        if (c.want == ZR_OK) {
            ASSERT_NE(mi->mi_buff_cache, nullptr);
            EXPECT_EQ(mi->mi_buff_cache->bi_bufsize, c.bufsize);
            EXPECT_TRUE(mi->mi_mnt_opt & MI_OPT_IOTOKENS);
            // The budget is counted in bytes: 3 requests of a 4096-byte buffer make 12288.
            EXPECT_EQ(mi->mi_io_count, 3 * static_cast<int64_t>(c.bufsize));
        } else {
            EXPECT_EQ(mi->mi_buff_cache, nullptr);
        }
        Release(mi);
    }
    // With every record released, the client-wide pointer is null again, so no cache outlives the
    // mounts that used it.
    EXPECT_EQ(FsList.fi_buff_cache, nullptr);
}

// Tries both ways past the table's end, a count that is too large and an index one beyond the last
// slot.
TEST_F(MountSetup, StripeGroupTableRefusesMoreThanItHolds)
{
    MountInfo_t *mi = Record();
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(ZrAllocPartTable(mi, MI_MAXPGROUPS + 1), ZR_EINVAL);
    EXPECT_EQ(mi->mi_ptab, nullptr);
    // The refusal above leaves the record usable, so a valid count can follow on the same one.
    ASSERT_EQ(ZrAllocPartTable(mi, 3), ZR_OK);
    EXPECT_EQ(mi->mi_npgroups, 3u);
    // The table has room for MI_MAXPGROUPS entries even though 3 were asked for; the count in use
    // is kept apart in mi_npgroups.
    EXPECT_EQ(mi->mi_ptabsize, MI_MAXPGROUPS);
    // A group built into the table goes with the record.
    mi->mi_ptab[2] = static_cast<PartInfo_t *>(zrZoneAlloc(sizeof(PartInfo_t), ALLOC_NORM, rawZone));
    // The test fills in no field of the group, so the memory is zeroed before Release gets to see
    // it.
    memset(mi->mi_ptab[2], 0, sizeof(PartInfo_t));
    // Valid slots run from 0 to MI_MAXPGROUPS - 1, so this index is the first one outside and must
    // be refused.
    EXPECT_EQ(BuildPartGroup(mi->mi_fsmcon, mi, static_cast<int>(MI_MAXPGROUPS)), ZR_EINVAL);
    Release(mi);
}

} // namespace
