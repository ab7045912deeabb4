/*
 * Checks the mount argument record and the row table that describes its fields: defaults, derived
 * option bits, validation, copying, comparison and loading from an options file. The expected rows
 * are written out again in kTable, so a changed limit or default in the library must be changed
 * here too. A row's position is also its bit number in the masks that validation, comparison and
 * loading hand back, which makes row order part of the interface. A record is one block with the
 * mntargs_t first, then a global ProxyNicArgs_t, then room for the interface records. Row indexes
 * are assigned on first use of the table, so tests that read them call into the library
 * beforehand.
 */
#include "libutil/zrmntargs.h"
#include "libutil/zrlog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Types that are not listed, the text type among them, count as one byte. Read and Write therefore
// suit numeric rows only.
int Width(MntArgsType_t t)
{
    switch (t) {
    case MNTARGS_TYPE_UINT16:
    case MNTARGS_TYPE_INT16:
        return 2;
    case MNTARGS_TYPE_UINT32:
    case MNTARGS_TYPE_INT32:
        return 4;
    case MNTARGS_TYPE_UINT64:
    case MNTARGS_TYPE_INT64:
        return 8;
    default:
        return 1;
    }
}

uint64_t Read(const mntargs_t *m, const MntArgsInf_t *row)
{
    // The zero start matters because memcpy fills only the field's own bytes. The rest of v stays
    // 0, which gives the right number on a little-endian machine: a 16-bit 12 reads back as 12.
    uint64_t v = 0;
    memcpy(&v, reinterpret_cast<const char *>(m) + row->mai_MntArgsOff, Width(row->mai_MntArgsType));
    return v;
}

// Stores the low bytes of v and drops the rest, so 65536 written to a 16-bit row becomes 0.
// Callers that test a value beyond a limit must first make sure it fits the field.
void Write(mntargs_t *m, const MntArgsInf_t *row, uint64_t v)
{
    memcpy(reinterpret_cast<char *>(m) + row->mai_MntArgsOff, &v, Width(row->mai_MntArgsType));
}

// An unknown name yields the closing row of the table, not null, so the type tells a miss from a
// hit and r can be read either way.
MntArgsInf_t *Row(const char *name)
{
    MntArgsInf_t *r = MntArgsInfFindByName(name);
    EXPECT_NE(r->mai_MntArgsType, MNTARGS_TYPE_INVAL) << name;
    return r;
}

// The global proxy record lies directly behind the mntargs_t, so m must come from ZrMntArgsAlloc
// or ZrMntArgsClone; a plain mntargs_t variable has nothing there. Global(m) + 1 is the first
// interface record.
ProxyNicArgs_t *Global(mntargs_t *m) { return reinterpret_cast<ProxyNicArgs_t *>(m + 1); }

// Owns one allocated record for the length of a scope. Copying a Rec would free the same block
// twice, so tests hand on r.m instead.
struct Rec {
    mntargs_t *m = ZrMntArgsAlloc();
    ~Rec() { ZrMntArgsFree(&m); }
};

// One expected row. For text rows min and max are lengths, not values, and a null reg means that
// the row has no registry name.
struct Expected {
    const char *name;
    size_t off;
    MntArgsType_t type;
    uint64_t min, max, dflt;
    const char *reg;
};

#define F(f) offsetof(mntargs_t, f)
// Keep the order equal to the library's table: entry i is compared with row i, and other tests use
// the positions as bit numbers, for instance 8 for mntoptions, 34 for mntpoint and 36 for
// numnicargs.
const Expected kTable[] = {
    {"Threads", F(ma_ndmons), MNTARGS_TYPE_UINT16, 12, 128, 12, "Threads"},
    {"AioThreads", F(ma_naiodmons), MNTARGS_TYPE_UINT16, 4, 32, 8, "AioThreads"},
    {"DmonPrio", F(ma_dmonprio), MNTARGS_TYPE_UINT16, 1, 31, 16, "DmonPrio"},
    {"retrans", F(ma_retrans), MNTARGS_TYPE_UINT16, 1, 65535, 12, "ReTrans"},
    {"syslog", F(ma_sysloglevel), MNTARGS_TYPE_UINT16, 0, 7, 6, "SysLogLevel"},
    {"timeout", F(ma_timeout), MNTARGS_TYPE_UINT16, 1, 65535, 100, "Timeout"},
    {"mnt_retrans", F(ma_mntretrans), MNTARGS_TYPE_UINT16, 0, 65535, 1, "MountRetrans"},
    {"mnt_retry", F(ma_mntretry), MNTARGS_TYPE_UINT16, 0, 65535, 100, "MountRetry"},
    {"mntoptions", F(ma_mountoptions), MNTARGS_TYPE_UINT64, 0, ~0ull, 0, "MountOptions64"},
    {"cachelowwater", F(ma_cachelow), MNTARGS_TYPE_UINT32, 2, 0x7FFFFFFF, 28672, "CacheLowWaterMark"},
    {"cachehighwater", F(ma_cachehigh), MNTARGS_TYPE_UINT32, 1, 0xFFFFFFFF, 30720, "CacheHighWaterMark"},
    {"zrnode_max", F(ma_cachemax), MNTARGS_TYPE_UINT32, 1, 0xFFFFFFFF, 40960, "CacheMax"},
    {"cacheholdsecs", F(ma_cacheholdsecs), MNTARGS_TYPE_UINT32, 1, 0xFFFFFFFF, 45, "CacheHoldSecs"},
    {"cachebufsize", F(ma_cachebufsize), MNTARGS_TYPE_UINT32, 1, 2097152, 65536, "CacheBufSize"},
    {"buffercachecap", F(ma_buffercachecap), MNTARGS_TYPE_UINT32, 1, 0xFFFFFFFF, 32, "BufferCacheCap"},
    {"bufferhighdirty", F(ma_bufferhighdirty), MNTARGS_TYPE_UINT32, 0, 0xFFFFFFFF, 0, "BufferHighDirty"},
    {"bufferlowdirty", F(ma_bufferlowdirty), MNTARGS_TYPE_UINT32, 0, 0xFFFFFFFF, 0, "BufferLowDirty"},
    {"buffercache_iods", F(ma_buffercache_iods), MNTARGS_TYPE_UINT32, 1, 100, 8, "BufCacheIods"},
    {"buffercache_readahead", F(ma_buffercache_readahead), MNTARGS_TYPE_UINT32, 0, 0xFFFFFFFF, 16, "BufCacheReadAhead"},
    {"max_dma_ios", F(ma_max_dma_ios), MNTARGS_TYPE_UINT32, 0, 0xFFFFFFFF, 0, nullptr},
    {"stripeclusters", F(ma_stripeclusters), MNTARGS_TYPE_UINT32, 1, 8, 8, nullptr},
    {"attrflushsecs", F(ma_attrflushsecs), MNTARGS_TYPE_UINT32, 1, 0xFFFFFFFF, 30, "AttrFlushSecs"},
    {"shattrflushsecs", F(ma_shattrflushsecs), MNTARGS_TYPE_UINT32, 1, 0xFFFFFFFF, 2, "ShAttrFlushSecs"},
    {"memalign", F(ma_memalign), MNTARGS_TYPE_UINT32, 0, 0xFFFFFFFF, 512, nullptr},
    {"blkbufsize", F(ma_blkbufsize), MNTARGS_TYPE_UINT32, 1, 0xFFFFFFFF, 524288, nullptr},
    {"nrtiotokenhold", F(ma_nrtiotokenhold), MNTARGS_TYPE_UINT32, 1, 10000, 60, "NrtioTokenHold"},
    {"dircachesize", F(ma_dircachesize), MNTARGS_TYPE_UINT32, 0, 0xFFFFFFFF, 10485760, "DirCacheSize"},
    {"auto_dma_read_length", F(ma_auto_dma_read_length), MNTARGS_TYPE_UINT64, 1, 0xF9C0000000, 1048577, "BufCacheAutoDmaRdLen"},
    {"auto_dma_write_length", F(ma_auto_dma_write_length), MNTARGS_TYPE_UINT64, 1, 0xF9C0000000, 1048577, "BufCacheAutoDmaWrtLen"},
    {"iso8859", F(ma_iso8859), MNTARGS_TYPE_UINT32, 0, 15, 0, nullptr},
    {"ingest_max_seg_size", F(ma_ingest_max_seg_size), MNTARGS_TYPE_UINT64, 0, 0xF9C0000000, 0, "IngestMaxSegSize"},
    {"ingest_max_seg_age", F(ma_ingest_max_seg_age), MNTARGS_TYPE_UINT32, 0, 0x7FFFFFFF, 0, "IngestMaxSegAge"},
    {"fsdispname", F(ma_fsdispname), MNTARGS_TYPE_CHARP, 0, 255, 0, "FsDispName"},
    {"fsname", F(ma_fsname), MNTARGS_TYPE_CHARP, 1, 255, 0, "Fsname"},
    {"mntpoint", F(ma_mntpoint), MNTARGS_TYPE_CHARP, 1, 255, 0, "MntPoint"},
    {"proxypath", F(ma_pxpath), MNTARGS_TYPE_UINT32, 1, 16, 8, "ProxyPath"},
    {"numnicargs", F(ma_numnicargs), MNTARGS_TYPE_UINT32, 0, 0xFFFFFFFF, 0, "ProxyNumNics"},
    {"rescantimeout", F(ma_rescantimeout), MNTARGS_TYPE_UINT32, 1, 0xFFFFFFFF, 300, "RescanTimeout"},
    {"rtreqtimeout", F(ma_rtreqtimeout), MNTARGS_TYPE_UINT32, 0, 0xFFFFFFFF, 5, "RtReqTimeout"},
    {"rtreqretry", F(ma_rtreqretry), MNTARGS_TYPE_UINT32, 0, 0xFFFFFFFF, 10, "RtReqRetry"},
    {"max_dma", F(ma_max_dma), MNTARGS_TYPE_UINT64, 0, 0xF9C0000000, 33554432, "MaxDma"},
    {"max_dev", F(ma_max_dev), MNTARGS_TYPE_UINT64, 0, 0xF9C0000000, 0, "MaxIODev"},
    {"dmnfsthreads", F(ma_nnfsdmons), MNTARGS_TYPE_UINT32, 0, 128, 0, "NNfsDmons"},
    {"MaxNPPoolMBs", F(ma_maxnppoolmb), MNTARGS_TYPE_UINT64, 0, 0xF9C0000000, 0, "MaxNPPoolMBs"},
    {"px_read_timeout", F(ma_px_read_timeout), MNTARGS_TYPE_UINT32, 1, 3600, 15, "ProxyReadTimeout"},
    {"px_write_timeout", F(ma_px_write_timeout), MNTARGS_TYPE_UINT32, 1, 3600, 30, "ProxyWriteTimeout"},
    {"IOPenaltyTime", F(ma_io_penalty_time), MNTARGS_TYPE_UINT32, 1, 0xFFFFFFFF, 300, "IOPenaltyTime"},
    {"IORetryTime", F(ma_io_retry_time), MNTARGS_TYPE_UINT32, 0, 0xFFFFFFFF, 0, "IORetryTime"},
};
#undef F

uint64_t TypeMax(MntArgsType_t t)
{
    int w = Width(t);
    // The 8-byte case is separate because shifting a 64-bit value by 64 is undefined. For 2 bytes
    // the result is (1 << 16) - 1 = 65535.
    return w == 8 ? ~0ull : (1ull << (8 * w)) - 1;
}

std::string TempFile(const std::string &text)
{
    // mkstemp writes the final name into this array, so it cannot be a string literal. The file
    // stays on disk and the caller has to unlink the returned path.
    char path[] = "/tmp/qv_mntargs_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    return path;
}

}  // namespace

TEST(MntArgsTable, RowsInOrderWithLimitsAndDefaults)
{
    // Stops the test on a mismatch, because the loop below indexes kTable up to MNTARGS_NROWS.
    ASSERT_EQ(sizeof kTable / sizeof kTable[0], (size_t)MNTARGS_NROWS);
    ZrMntArgsValidate(Rec().m, nullptr, nullptr, 0);  // assigns the row indexes
    for (int i = 0; i < MNTARGS_NROWS; i++) {
        const MntArgsInf_t &r = g_MntArgsInf[i];
        const Expected &e = kTable[i];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(r.mai_Name, e.name);
        EXPECT_EQ(r.mai_MntArgsOff, e.off);
        EXPECT_EQ(r.mai_MntArgsType, e.type);
        EXPECT_EQ(r.mai_ValMin, e.min);
        EXPECT_EQ(r.mai_ValMax, e.max);
        EXPECT_EQ(r.mai_ValDflt, e.dflt);
        if (e.reg)
            EXPECT_STREQ(r.mai_RegValName, e.reg);
        else
            EXPECT_EQ(r.mai_RegValName, nullptr);
        EXPECT_EQ(r.mai_Index, i);
        // One row alone has a narrower platform mask; the others have all bits set.
        EXPECT_EQ(r.mai_MntArgsPlat, strcmp(e.name, "MaxNPPoolMBs") == 0 ? 0x400001u : 0xFFFFFFFFu);
        EXPECT_NE(r.mai_Title, nullptr);
        EXPECT_NE(r.mai_Help, nullptr);
    }
    // The entry behind the last row closes the table and is what a failed lookup returns.
    EXPECT_EQ(g_MntArgsInf[MNTARGS_NROWS].mai_MntArgsType, MNTARGS_TYPE_INVAL);
    EXPECT_STREQ(Row("timeout")->mai_Title, "Msg Timeout (1/10 sec)");
    EXPECT_STREQ(Row("IOPenaltyTime")->mai_Help, "Number of seconds to use when penalizing a I/O path.\n");
}

TEST(MntArgsTable, FindByNameIsExact)
{
    EXPECT_STREQ(MntArgsInfFindByName("zrnode_max")->mai_Name, "zrnode_max");
    // Case and trailing blanks count here, unlike in an options file, where registry names are
    // matched in any case.
    EXPECT_EQ(MntArgsInfFindByName("threads")->mai_MntArgsType, MNTARGS_TYPE_INVAL);
    EXPECT_EQ(MntArgsInfFindByName("Threads "), &g_MntArgsInf[MNTARGS_NROWS]);
}

TEST(MntArgs, FreshRecordHoldsTheDefaults)
{
    Rec r;
    ASSERT_NE(r.m, nullptr);
    // Text rows and the option word are left out because a fresh record does not hold their table
    // default: the display name starts as "QVFS" and the option word as MA_OPT_INITIALISED, while
    // both rows say 0.
    for (const Expected &e : kTable) {
        if (e.type == MNTARGS_TYPE_CHARP || strcmp(e.name, "mntoptions") == 0)
            continue;
        EXPECT_EQ(Read(r.m, Row(e.name)), e.dflt) << e.name;
    }
    EXPECT_STREQ(r.m->ma_fsdispname, "QVFS");
    EXPECT_STREQ(r.m->ma_fsname, "");
    EXPECT_STREQ(r.m->ma_mntpoint, "");
    EXPECT_EQ(r.m->ma_mountoptions, MA_OPT_INITIALISED);
    EXPECT_EQ(r.m->ma_numnicargs, 0u);
    EXPECT_EQ(r.m->ma_proxynicargs, 0u);
    EXPECT_EQ(r.m->ma_optbuf, 0u);
    // The global proxy record gets its defaults even though the record lists no interfaces.
    const ProxyNicArgs_t *g = Global(r.m);
    EXPECT_EQ(g->pn_windowsize, 0u);
    EXPECT_EQ(g->pn_sbsize, 256u);
    EXPECT_EQ(g->pn_sbcount, 16u);
    EXPECT_EQ(g->pn_lbcount, 24u);
    EXPECT_EQ(g->pn_ndmons, 24u);
    EXPECT_EQ(g->pn_xfertimeout, 200u);
    EXPECT_EQ(g->pn_connecttimeout, 60u);
    EXPECT_EQ(g->pn_flags, 0u);
    EXPECT_EQ(MNTARGS_BLOCK_SIZE, 4184u);
}

TEST(MntArgs, InitKeepsTextsAndProxyAddress)
{
    Rec r;
    strcpy(r.m->ma_fsname, "qvfs1");
    strcpy(Global(r.m)->pn_macaddr, "00:11:22");
    Global(r.m)->pn_flags = 3;
    r.m->ma_ndmons = 99;
    r.m->ma_mountoptions = MA_OPT_RDONLY;
    // Initialising a used record is not a full reset. Numeric rows and the option word go back to
    // their defaults, while the file system name, the proxy address and the proxy flags stay.
    _ZrMntArgsInit(r.m);
    EXPECT_STREQ(r.m->ma_fsname, "qvfs1");
    EXPECT_STREQ(Global(r.m)->pn_macaddr, "00:11:22");
    EXPECT_EQ(Global(r.m)->pn_flags, 3u);
    EXPECT_EQ(r.m->ma_ndmons, 12);
    EXPECT_EQ(r.m->ma_mountoptions, MA_OPT_INITIALISED);  // the row default replaces the word
}

TEST(MntArgs, AutoSetDerivesGivenBits)
{
    // Each value differs from its row's default, which is what sets the bit: blkbufsize 4096
    // against 524288, or auto_dma_read_length 1048576 against 1048577. The three cache size rows
    // share MA_OPT_ZRNODE_MAX, so changing one of them is enough.
    struct Case {
        const char *row;
        uint64_t value;
        uint64_t bit;
    } cases[] = {
        {"max_dma_ios", 1, MA_OPT_MAX_DMA_IOS},
        {"blkbufsize", 4096, MA_OPT_BLKBUFSIZE},
        {"dircachesize", 1, MA_OPT_DIRCACHESIZE},
        {"auto_dma_read_length", 1048576, MA_OPT_AUTO_DMA_READ_LENGTH},
        {"auto_dma_write_length", 2, MA_OPT_AUTO_DMA_WRITE_LENGTH},
        {"buffercache_readahead", 0, MA_OPT_BUFCACHE_READAHEAD},
        {"zrnode_max", 1, MA_OPT_ZRNODE_MAX},
        {"cachelowwater", 2, MA_OPT_ZRNODE_MAX},
        {"cachehighwater", 2, MA_OPT_ZRNODE_MAX},
        {"memalign", 4096, MA_OPT_MEMALIGN},
        {"IOPenaltyTime", 1, MA_OPT_IO_PENALTY_TIME},
        {"IORetryTime", 5, MA_OPT_IO_RETRY_TIME},
    };
    for (const Case &c : cases) {
        Rec r;
        // These two bits must come through unchanged. MA_OPT_BUFCACHE_IODS stays set although the
        // buffercache_iods field holds its default, so it is not one of the derived bits.
        r.m->ma_mountoptions |= MA_OPT_BUFCACHE_IODS | MA_OPT_RDONLY;
        Write(r.m, Row(c.row), c.value);
        ZrMntArgsMntOptsAutoSet(r.m);
        EXPECT_EQ(r.m->ma_mountoptions, MA_OPT_INITIALISED | MA_OPT_BUFCACHE_IODS | MA_OPT_RDONLY | c.bit)
            << c.row;
        // Back at the default, the bit has to go away again; AutoSet clears as well as sets.
        Write(r.m, Row(c.row), Row(c.row)->mai_ValDflt);
        ZrMntArgsMntOptsAutoSet(r.m);
        EXPECT_EQ(r.m->ma_mountoptions, MA_OPT_INITIALISED | MA_OPT_BUFCACHE_IODS | MA_OPT_RDONLY) << c.row;
    }
}

TEST(MntArgsValidate, FreshRecordLacksOnlyTheMountPoint)
{
    Rec r;
    char msg[512];
    MntArgsMask_t mask = 0;
    // With no mask, all rows are checked. The result adds the number of failing rows and the code
    // of the mount point check; an empty mount point adds only its 22 and is not counted as a
    // failing row too.
    EXPECT_EQ(ZrMntArgsValidate(r.m, nullptr, msg, sizeof msg), 22u);
    EXPECT_STREQ(msg, "No Mount Point specified.");
    // With a mask pointer holding all rows, the failures come back in it.
    mask = ~0ull;
    EXPECT_EQ(ZrMntArgsValidate(r.m, &mask, msg, sizeof msg), 22u);
    // The mask works both ways: going in it selects rows, coming out it holds those that failed.
    // Bit 34 is the mntpoint row.
    EXPECT_EQ(mask, 1ull << 34);
    strcpy(r.m->ma_mntpoint, "/mnt/qvfs1");
    // The previous call left only the failed bit, so the mask must be filled again or the next
    // call would check that single row.
    mask = ~0ull;
    EXPECT_EQ(ZrMntArgsValidate(r.m, &mask, msg, sizeof msg), 0u);
    EXPECT_EQ(mask, 0u);
    EXPECT_STREQ(msg, "");
}

// Every numeric row: its limits pass, one beyond them fails with its own bit.
TEST(MntArgsValidate, EveryNumericRowAtAndBeyondItsLimits)
{
    _MntArgsInfInit();  // row indexes are -1 until the first table use
    for (const Expected &e : kTable) {
        if (e.type == MNTARGS_TYPE_CHARP)
            continue;
        SCOPED_TRACE(e.name);
        MntArgsInf_t *row = Row(e.name);
        // Needs a real index: with the initial -1 the shift would be undefined.
        const MntArgsMask_t bit = 1ull << row->mai_Index;
        Rec r;
        char msg[1024];
        // Stores v and validates this row alone. As bit 34 is not selected, the empty mount point
        // adds no 22 and the result is 0 or 1. The bit must remain in the mask exactly when the
        // row failed.
        auto check = [&](uint64_t v) {
            Write(r.m, row, v);
            MntArgsMask_t mask = bit;
            unsigned res = ZrMntArgsValidate(r.m, &mask, msg, sizeof msg);
            EXPECT_EQ(mask == bit, res != 0) << v;
            return res;
        };
        if (strcmp(e.name, "bufferhighdirty") == 0 || strcmp(e.name, "bufferlowdirty") == 0)
            continue;  // cross-field checks, below
        EXPECT_EQ(check(e.min), 0u);
        EXPECT_EQ(check(e.max), 0u);
        EXPECT_EQ(check(e.dflt), 0u);
        // Below a minimum of 0 there is nothing to test, as 0 - 1 wraps to the largest value.
        if (e.min > 0) {
            EXPECT_EQ(check(e.min - 1), 1u);
            EXPECT_NE(strstr(msg, "ERROR: Value out of range."), nullptr);
        }
        // A limit equal to the type's maximum has no larger value that fits the field. For
        // mnt_retry, 65535 + 1 would be stored as 0, which is valid, and the check would wrongly
        // expect a failure.
        if (e.max < TypeMax(e.type)) {
            EXPECT_EQ(check(e.max + 1), 1u);
            EXPECT_NE(strstr(msg, "ERROR: Value out of range."), nullptr);
        }
    }
}

TEST(MntArgsValidate, MessageForm)
{
    Rec r;
    r.m->ma_stripeclusters = 9;
    // A mount point is set so that the message and the result come from the one bad row.
    strcpy(r.m->ma_mntpoint, "/m");
    char msg[1024];
    EXPECT_EQ(ZrMntArgsValidate(r.m, nullptr, msg, sizeof msg), 1u);
    // The full form is title, help text, error, range, default and help keyword, in that order.
    EXPECT_STREQ(msg, "Concurrent Stripe Clusters\n\nReduce the number of concurrent \nstripeclusters the file "
                      "system uses.\n\n\nERROR: Value out of range.\n\nVALID RANGE: 1 to 8\nDEFAULT VALUE: 8\n"
                      "HELP KEYWORD: stripeclusters\n");
    r.m->ma_stripeclusters = 8;
    r.m->ma_auto_dma_read_length = 0;
    EXPECT_EQ(ZrMntArgsValidate(r.m, nullptr, msg, sizeof msg), 1u);
    // 0xF9C0000000 is 999 times 2^30 and prints as 999G, while the default 1048577 prints in full.
    EXPECT_NE(strstr(msg, "VALID RANGE: 1 to 999G\nDEFAULT VALUE: 1048577\n"), nullptr) << msg;
}

TEST(MntArgsValidate, WaterMarks)
{
    // A high mark other than 0 must be at least 2, greater than the low mark and no greater than
    // the cache size. With a cap of 32, 16 over 8 passes, 16 over 16 fails because equal marks are
    // not enough, and 40 exceeds the cap.
    struct Case {
        uint32_t high, low, cap;
        unsigned result;
        const char *text;
    } cases[] = {
        {0, 0, 32, 0, nullptr},
        {0, 50, 32, 0, nullptr},  // 0 switches both checks off
        {1, 0, 32, 1, "ERROR: The minimum High Water Mark is 2."},
        {16, 8, 32, 0, nullptr},
        {16, 16, 32, 1, "ERROR: Low Water Mark is not less than the High Water Mark"},
        {40, 8, 32, 1, "ERROR: High Water Mark is greater than Buffer Cache size"},
    };
    for (const Case &c : cases) {
        Rec r;
        strcpy(r.m->ma_mntpoint, "/m");
        r.m->ma_bufferhighdirty = c.high;
        r.m->ma_bufferlowdirty = c.low;
        r.m->ma_buffercachecap = c.cap;
        char msg[1024];
        EXPECT_EQ(ZrMntArgsValidate(r.m, nullptr, msg, sizeof msg), c.result) << c.high << "/" << c.low;
        if (c.text) {
            EXPECT_NE(strstr(msg, c.text), nullptr) << msg;
            // These failures depend on other fields, so the message carries no fixed range.
            EXPECT_EQ(strstr(msg, "VALID RANGE"), nullptr) << "short form";
        }
    }
}

TEST(MntArgsValidate, MountPointLength)
{
    Rec r;
    char msg[2048];
    MntArgsMask_t mask = 1ull << 34;
    // 255 characters are the longest valid name; the last byte of the field is still 0 from the
    // fresh record and ends the text.
    memset(r.m->ma_mntpoint, 'a', 255);
    EXPECT_EQ(ZrMntArgsValidate(r.m, &mask, msg, sizeof msg), 0u);
    EXPECT_EQ(_Validate_MntPnt(r.m, msg, sizeof msg), 0);
    memset(r.m->ma_mntpoint, 'a', 256);  // no terminator left in the field
    mask = 1ull << 34;
    // Two parts add up: 1 for the failing length row and 36 from the mount point check. Since the
    // field has no terminator, validation must stop reading at the field's end.
    EXPECT_EQ(ZrMntArgsValidate(r.m, &mask, msg, sizeof msg), 1u + 36u);
    EXPECT_NE(strstr(msg, "ERROR: Too many characters."), nullptr);
    EXPECT_NE(std::string(msg).find("Mount point name is too long:\n'" + std::string(256, 'a') + "'"), std::string::npos);
    // Called directly, the mount point check returns its own code without the row count.
    EXPECT_EQ(_Validate_MntPnt(r.m, msg, sizeof msg), 36);
    EXPECT_EQ(std::string(msg), "Mount point name is too long:\n'" + std::string(256, 'a') + "'");
    // One zero byte in front makes the name empty, although the other 255 letters are still there.
    r.m->ma_mntpoint[0] = '\0';
    EXPECT_EQ(_Validate_MntPnt(r.m, msg, sizeof msg), 22);
    EXPECT_STREQ(msg, "No Mount Point specified.");
}

TEST(MntArgsValidate, MessagesStayInsideTheBuffer)
{
    Rec r;
    // Four rows fail: 1 is below the minimum of 12 threads and of 4 AIO threads, 99 is above 15,
    // and a high water mark of 1 is below 2. The mount point is left empty and adds 22.
    r.m->ma_ndmons = 1;
    r.m->ma_naiodmons = 1;
    r.m->ma_iso8859 = 99;
    r.m->ma_bufferhighdirty = 1;
    char full[8192];
    unsigned expect = ZrMntArgsValidate(r.m, nullptr, full, sizeof full);
    ASSERT_EQ(expect, 4u + 22u);
    // Size 1 leaves room for the terminator only. The largest size is still shorter than the full
    // text, so each buffer is filled up to its last byte.
    for (size_t size : {1, 2, 7, 100, 300, 700, 1000}) {
        // Eight extra bytes with a known filler reveal a write past the stated size.
        std::vector<char> buf(size + 8, '#');
        EXPECT_EQ(ZrMntArgsValidate(r.m, nullptr, buf.data(), size), expect) << size;
        EXPECT_EQ(buf[size - 1], '\0') << size;
        for (size_t i = size; i < size + 8; i++)
            ASSERT_EQ(buf[i], '#') << "wrote past the buffer of " << size;
        // A short buffer must hold the start of the same text, so cutting may not drop or reorder
        // messages.
        EXPECT_EQ(std::string(buf.data()), std::string(full).substr(0, size - 1)) << size;
    }
    // Without a buffer the checks still run and give the same result.
    EXPECT_EQ(ZrMntArgsValidate(r.m, nullptr, nullptr, 0), expect);
}

TEST(MntArgsValidate, ProxySettings)
{
    // Each case changes a fresh record through a function and states the exact message. Lambdas
    // without captures convert to plain function pointers, so the table can hold them.
    struct Case {
        const char *what;
        void (*set)(mntargs_t *, ProxyNicArgs_t *);
        int rc;
        const char *msg;
    } cases[] = {
        {"defaults", [](mntargs_t *, ProxyNicArgs_t *) {}, 0, ""},
        {"server without NIC", [](mntargs_t *m, ProxyNicArgs_t *) { m->ma_mountoptions |= MA_OPT_PROXY_SERVER; },
         22, "At least 1 NIC must be selected\nfor ZIVE servers"},
        {"client and server",
         [](mntargs_t *m, ProxyNicArgs_t *) {
             m->ma_mountoptions |= MA_OPT_PROXY_SERVER | MA_OPT_PROXY_CLIENT;
             // An interface is listed so that the missing NIC cannot be the reason for the
             // failure.
             m->ma_numnicargs = 1;
         },
         22, "ZIVE Cannot be both Client and Server."},
        {"connect", [](mntargs_t *, ProxyNicArgs_t *g) { g->pn_connecttimeout = 39; }, 22,
         "Invalid value for 'ZIVE Connection Timeout'\nValid range: 40 to 600 seconds"},
        {"window", [](mntargs_t *, ProxyNicArgs_t *g) { g->pn_windowsize = 16385; }, 22,
         "Invalid value for 'ZIVE TCP Window Size'\nValid range: 0K to 16384K"},
        {"sbsize", [](mntargs_t *, ProxyNicArgs_t *g) { g->pn_sbsize = 1025; }, 22,
         "Invalid value for 'ZIVE Transfer Buffer Size'\nValid range: 32K to 1024K"},
        {"sbcount", [](mntargs_t *, ProxyNicArgs_t *g) { g->pn_sbcount = 3; }, 22,
         "Invalid value for 'ZIVE Transfer Buffer Count'\nValid range: 4 to 128"},
        {"ndmons", [](mntargs_t *, ProxyNicArgs_t *g) { g->pn_ndmons = 257; }, 22,
         "Invalid value for 'ZIVE Thread Count'\nValid range: 2 to 256"},
        {"lbcount", [](mntargs_t *, ProxyNicArgs_t *g) { g->pn_lbcount = 513; }, 22,
         "Invalid value for 'ZIVE Buffer Count'\nValid range: 4 to 512"},
        {"xfer", [](mntargs_t *, ProxyNicArgs_t *g) { g->pn_xfertimeout = 19; }, 22,
         "Invalid value for 'ZIVE Transfer Timeout'\nValid range: 20 to 600 seconds"},
        {"flags", [](mntargs_t *, ProxyNicArgs_t *g) { g->pn_flags = 4; }, 22,
         "Invalid value for Proxy Flags (0x4)."},
        {"flags 3", [](mntargs_t *, ProxyNicArgs_t *g) { g->pn_flags = 3; }, 0, ""},
        {"first failure wins",
         [](mntargs_t *, ProxyNicArgs_t *g) {
             // Both values are wrong, but only the buffer count is reported: checking stops at the
             // first failure, and the flags come after the count.
             g->pn_flags = 9;
             g->pn_sbcount = 1000;
         },
         22, "Invalid value for 'ZIVE Transfer Buffer Count'\nValid range: 4 to 128"},
    };
    for (const Case &c : cases) {
        Rec r;
        c.set(r.m, Global(r.m));
        char msg[256];
        // The filler makes the empty message of a passing case meaningful, because the validator
        // must have written the terminator itself.
        memset(msg, 'x', sizeof msg);
        EXPECT_EQ(ZrMntArgsValidateZive(r.m, sizeof msg, msg), c.rc) << c.what;
        EXPECT_STREQ(msg, c.msg) << c.what;
    }
    Rec r;
    Global(r.m)->pn_sbcount = 1000;
    char small[12] = "";
    // Here the size comes before the buffer. Size 10 leaves nine characters and the terminator,
    // although the array has twelve bytes.
    EXPECT_EQ(ZrMntArgsValidateZive(r.m, 10, small), 22);
    EXPECT_STREQ(small, "Invalid v");
}

TEST(MntArgsCopy, InterfaceRecordsFollowTheRecordsOwnPointer)
{
    Rec src;
    ProxyNicArgs_t own[3];
    // Padding has to be zero as well, because the records are compared later with memcmp.
    memset(own, 0, sizeof own);
    for (int i = 0; i < 3; i++) {
        _ZrMntArgsInit_Zive(&own[i]);
        own[i].pn_windowsize = 100 + i;
    }
    src.m->ma_numnicargs = 3;
    // The field holds an address as an integer. Here it points outside the record's block, so a
    // copy has to follow it instead of copying the block alone.
    src.m->ma_proxynicargs = reinterpret_cast<uintptr_t>(own);  // the mount command's array
    strcpy(src.m->ma_fsname, "fs1");
    Global(src.m)->pn_sbsize = 512;

    mntargs_t *clone = ZrMntArgsClone(src.m);
    ASSERT_NE(clone, nullptr);
    ProxyNicArgs_t *mine = Global(clone) + 1;
    // The clone must point to its own interface records behind its global one; keeping the
    // source's address would tie it to the array on this stack.
    EXPECT_EQ(clone->ma_proxynicargs, reinterpret_cast<uintptr_t>(mine));
    EXPECT_EQ(memcmp(mine, own, sizeof own), 0);
    EXPECT_EQ(Global(clone)->pn_sbsize, 512u);
    EXPECT_STREQ(clone->ma_fsname, "fs1");
    // Starts non-zero to show that the comparison clears the mask. The two records hold different
    // addresses in ma_proxynicargs and still count as equal, so the contents are what is compared.
    MntArgsMask_t diff = 1;
    EXPECT_EQ(ZrMntArgsCmp(src.m, clone, &diff), 0);
    EXPECT_EQ(diff, 0u);

    // A copy of the copy reads through the clone's pointer into its block.
    Rec again;
    ZrMntArgsCpy(again.m, clone);
    // The address is set anew for each copy. Had it been taken over from the clone, it would
    // dangle once the clone is freed below.
    EXPECT_EQ(again.m->ma_proxynicargs, reinterpret_cast<uintptr_t>(Global(again.m) + 1));
    EXPECT_EQ(memcmp(Global(again.m) + 1, own, sizeof own), 0);
    ZrMntArgsFree(&clone);
    EXPECT_EQ(clone, nullptr);
}

TEST(MntArgsCopy, MoreThanABlockHoldsIsRefused)
{
    Rec src, dst;
    // One record more than a block has room for behind the global one.
    std::vector<ProxyNicArgs_t> many(49);
    src.m->ma_numnicargs = 49;
    src.m->ma_proxynicargs = reinterpret_cast<uintptr_t>(many.data());
    EXPECT_EQ(_ZrMntArgsCpy_Zive(dst.m, src.m), 22);
    // On refusal the copy ends up with no interfaces and a zero address, so it does not refer to
    // the source's array. ZrMntArgsClone reports the same case by returning null.
    ZrMntArgsCpy(dst.m, src.m);
    EXPECT_EQ(dst.m->ma_numnicargs, 0u);
    EXPECT_EQ(dst.m->ma_proxynicargs, 0u);
    EXPECT_EQ(ZrMntArgsClone(src.m), nullptr);
    // 48 fit exactly.
    src.m->ma_numnicargs = 48;
    many[47].pn_sbcount = 77;
    EXPECT_EQ(_ZrMntArgsCpy_Zive(dst.m, src.m), 0);
    // The global record comes first, so the last of the 48 copies, many[47], is found at offset
    // 48.
    EXPECT_EQ((Global(dst.m) + 48)->pn_sbcount, 77u);
}

TEST(MntArgsCompare, DifferencesByRow)
{
    Rec a, b;
    MntArgsMask_t diff;
    EXPECT_EQ(ZrMntArgsCmp(a.m, b.m, &diff), 0);
    EXPECT_EQ(diff, 0u);

    b.m->ma_cachemax = 1;
    strcpy(b.m->ma_fsname, "x");
    b.m->ma_mountoptions |= MA_OPT_NOEXEC;
    EXPECT_EQ(ZrMntArgsCmp(a.m, b.m, &diff), 1);
    // The bits are row positions: 11 for zrnode_max, 33 for fsname and 8 for mntoptions.
    EXPECT_EQ(diff, (1ull << 11) | (1ull << 33) | (1ull << 8));

    // Only a window size of an interface record differs: bit 36.
    Rec c, d;
    // ma_proxynicargs stays 0 in both records, so the comparison has to look at the interface
    // records inside each block.
    for (mntargs_t *m : {c.m, d.m}) {
        m->ma_numnicargs = 2;
        _ZrMntArgsInit_Zive(Global(m) + 1);
        _ZrMntArgsInit_Zive(Global(m) + 2);
    }
    (Global(d.m) + 2)->pn_windowsize = 64;
    EXPECT_EQ(ZrMntArgsCmp(c.m, d.m, &diff), 1);
    EXPECT_EQ(diff, 1ull << 36);
    // Emptied so that the bit seen afterwards was set by the proxy comparison itself.
    diff = 0;
    EXPECT_EQ(_ZrMntArgsCmp_Zive(c.m, d.m, &diff), 1);
    EXPECT_EQ(diff, 1ull << 36);
    (Global(d.m) + 2)->pn_windowsize = 0;
    Global(d.m)->pn_ndmons = 3;  // the global record counts too
    EXPECT_EQ(ZrMntArgsCmp(c.m, d.m, &diff), 1);
    EXPECT_EQ(diff, 1ull << 36);
    // Back to the default, so that the differing interface count is the only difference left; it
    // is reported on the same bit.
    Global(d.m)->pn_ndmons = 24;
    d.m->ma_numnicargs = 1;
    EXPECT_EQ(ZrMntArgsCmp(c.m, d.m, &diff), 1);
    EXPECT_EQ(diff, 1ull << 36);
}

TEST(MntArgsLoad, ClientOptionsFile)
{
    // Loading converts and stores but does not check ranges: Threads=300 is accepted although the
    // maximum is 128. Zero for a row with a non-zero minimum keeps the default, yet the row still
    // counts as used. A value that does not fit the field, such as 70000 in 16 bits, fails the
    // load. Option entries act in file order: MountOptions64 replaces what stood before,
    // MountOptions adds its bits, so 1 followed by 0x400 gives 0x401.
    struct Case {
        const char *what;
        std::string text;
        int rc;
        const char *msg;           // substring of the message, with the path appended when ends in " in "
        // Null for the failing cases, which produce no record to look at.
        void (*check)(const mntargs_t *);
        // The rows that the file set, as bits; skipped entries leave it 0.
        MntArgsMask_t used;
    } cases[] = {
        {"zero keeps a non-zero minimum's default", "Threads=0\n", 0, "",
         [](const mntargs_t *m) { EXPECT_EQ(m->ma_ndmons, 12); }, 1ull << 0},
        {"zero stored where the minimum is zero", "mnt_retry=0\n", 0, "",
         [](const mntargs_t *m) { EXPECT_EQ(m->ma_mntretry, 0); }, 1ull << 7},
        {"out of range stored; validation rejects it", "Threads=300\n", 0, "",
         [](const mntargs_t *m) { EXPECT_EQ(m->ma_ndmons, 300); }, 1ull << 0},
        {"too big for 16 bits", "syslog=70000\n", 11, "Value 'syslog' is invalid in file ", nullptr, 0},
        {"negative for an unsigned field", "retrans=-1\n", 11, "Value 'retrans' is invalid in file ", nullptr, 0},
        {"not a number", "retrans=lots\n", 11, "Value 'retrans' is invalid in file ", nullptr, 0},
        {"registry name, any case", "cachelowwatermark=4k\nSYSLOGLEVEL=3\n", 0, "",
         [](const mntargs_t *m) {
             // The suffix k multiplies by 1024, so 4k is stored as 4096.
             EXPECT_EQ(m->ma_cachelow, 4096u);
             EXPECT_EQ(m->ma_sysloglevel, 3);
         },
         (1ull << 9) | (1ull << 4)},
        {"64-bit field", "max_dma=0x100000000\n", 0, "",
         [](const mntargs_t *m) { EXPECT_EQ(m->ma_max_dma, 0x100000000ull); }, 1ull << 40},
        {"MountOptions2 shifts", "MountOptions2=1\n", 0, "",
         [](const mntargs_t *m) { EXPECT_EQ(m->ma_mountoptions, MA_OPT_INITIALISED | MA_OPT_PROXY_SERVER); },
         1ull << 8},
        {"MountOptions64 replaces", "MountOptions=0x400\nMountOptions64=1\n", 0, "",
         [](const mntargs_t *m) { EXPECT_EQ(m->ma_mountoptions, 1u); }, 1ull << 8},
        {"MountOptions ors", "mntoptions=1\nMountOptions=0x400\n", 0, "",
         [](const mntargs_t *m) { EXPECT_EQ(m->ma_mountoptions, 0x401u); }, 1ull << 8},
        {"unreadable option word", "MountOptions=bits\n", 11, "Value 'MountOptions' is invalid in file ",
         nullptr, 0},
        {"texts", "fsname=qvfs1\nMntPoint=/mnt/qvfs1\nFsDispName=Shared\n", 0, "",
         [](const mntargs_t *m) {
             EXPECT_STREQ(m->ma_fsname, "qvfs1");
             EXPECT_STREQ(m->ma_mntpoint, "/mnt/qvfs1");
             EXPECT_STREQ(m->ma_fsdispname, "Shared");
         },
         (1ull << 33) | (1ull << 34) | (1ull << 32)},
        {"long text is cut to 255", "fsname=" + std::string(300, 'n') + "\n", 0, "",
         [](const mntargs_t *m) { EXPECT_EQ(strlen(m->ma_fsname), 255u); }, 1ull << 33},
        {"skipped entries", "LastErr=boom\nLastErrTm=12\n# comment\n\nThreads\n", 0, "",
         [](const mntargs_t *m) { EXPECT_EQ(m->ma_ndmons, 12); }, 0},
        {"unknown parameter", "Threads=16\nbogus=1\n", 11, "Parameter 'bogus' is unknown in ", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = TempFile(c.text);
        // The outputs start with junk, so the checks below prove that the loader sets the message,
        // the mask and the record pointer on success and on failure.
        char err[512] = "junk";
        MntArgsMask_t used = 0xDEAD;
        mntargs_t *m = reinterpret_cast<mntargs_t *>(&used);
        int rc = ZrMntArgsLoadFile(path.c_str(), sizeof err, err, &used, &m);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(err, "");
            EXPECT_EQ(used, c.used);
            if (c.check)
                c.check(m);
            // On success the record belongs to the caller.
            ZrMntArgsFree(&m);
        } else {
            // A failure gives back no partial result: Threads=16 before an unknown parameter is
            // discarded, and the mask is 0.
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(used, 0u);
            // The whole text is compared, so a case's message must run right up to the path.
            EXPECT_EQ(std::string(err), std::string(c.msg) + path + ".\n");
        }
        unlink(path.c_str());
    }
}

TEST(MntArgsLoad, MissingFileAndSmallBuffer)
{
    char err[256];
    mntargs_t *m = nullptr;
    MntArgsMask_t used = 5;
    EXPECT_EQ(ZrMntArgsLoadFile("/nonexistent/qv/client.opts", sizeof err, err, &used, &m), 2);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(used, 0u);
    EXPECT_NE(strstr(err, "/nonexistent/qv/client.opts"), nullptr) << err;

    std::string path = TempFile("nosuchthing=1\n");
    char tiny[8];
    memset(tiny, 'x', sizeof tiny);
    // Size 6 leaves five characters and the terminator, and tiny[6] lies just outside it. The null
    // shows that the mask is optional.
    EXPECT_EQ(ZrMntArgsLoadFile(path.c_str(), 6, tiny, nullptr, &m), 11);
    EXPECT_STREQ(tiny, "Param");
    EXPECT_EQ(tiny[6], 'x');
    unlink(path.c_str());
}

namespace {
std::vector<std::pair<int, std::string>> g_logged;
// Serves as the WriteLog hook, which receives finished text rather than a format.
void log_line(int level, const char *text) { g_logged.emplace_back(level, text); }
}  // namespace

// A line that lost its "=" (or its value) is skipped with a warning naming
// it; comments and empty lines are not.
TEST(MntArgsLoad, LinesWithoutValueAreReported)
{
    std::string path = TempFile("# options\n\nThreads\nsyslog=3\nAioThreads=\n");
    g_logged.clear();
    WriteLog = log_line;
    char err[256];
    mntargs_t *m = nullptr;
    MntArgsMask_t used = 0;
    EXPECT_EQ(ZrMntArgsLoadFile(path.c_str(), sizeof err, err, &used, &m), 0);
    // Reset before the ASSERT below, which leaves the function on failure and would keep the hook
    // installed for later tests.
    WriteLog = nullptr;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ma_ndmons, 12);
    EXPECT_EQ(m->ma_sysloglevel, 3);
    // Only syslog, row 4, was set. A name with nothing after the "=" does not mark its row as
    // used.
    EXPECT_EQ(used, 1ull << 4);
    std::vector<std::pair<int, std::string>> want = {
        {2, "Line 'Threads' in " + path + " has no value - ignored.\n"},
        {2, "Line 'AioThreads' in " + path + " has no value - ignored.\n"},
    };
    EXPECT_EQ(g_logged, want);
    ZrMntArgsFree(&m);
    unlink(path.c_str());
}

// A FIFO named as the options file would block the open.
TEST(MntArgsLoad, OnlyARegularFileIsRead)
{
    char dir[] = "/tmp/qvmnt.XXXXXX";
    // mkfifo needs a name that does not exist yet, so the FIFO goes into a new directory of its
    // own.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/client.opts";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    char err[256];
    mntargs_t *m = nullptr;
    // No process has the FIFO open for writing, so an ordinary blocking open for reading would
    // hang here instead of returning 11.
    EXPECT_EQ(ZrMntArgsLoadFile(fifo.c_str(), sizeof err, err, nullptr, &m), 11);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(std::string(err), "QVFS Cfg: Error(11) opening '" + fifo + "': not a regular file");
    unlink(fifo.c_str());
    // rmdir works only on an empty directory, so the FIFO has to be removed first.
    rmdir(dir);
}

TEST(MntArgs, OtherPlatformOperations)
{
    // Invalid but non-null addresses, so that null afterwards shows the calls cleared their
    // outputs. They must not be dereferenced.
    mntargs_t *m = reinterpret_cast<mntargs_t *>(0x1);
    ZrMntArgsEnum_t *e = reinterpret_cast<ZrMntArgsEnum_t *>(0x1);
    EXPECT_EQ(ZrMntArgsLoad("fs", &m), 38);
    EXPECT_EQ(m, nullptr);
    m = reinterpret_cast<mntargs_t *>(0x1);
    EXPECT_EQ(ZrMntArgsEnumStart(&e, &m), 38);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(ZrMntArgsEnumNext(nullptr, &m), 38);
    EXPECT_EQ(ZrMntArgsSave(nullptr, nullptr), 38);
    EXPECT_EQ(ZrMntArgsDelete(nullptr), 38);
    char msg[16];
    EXPECT_EQ(ZrMntArgsMkMntPath(nullptr, msg, sizeof msg), 95);
    // The cursor is allocated here because ZrMntArgsEnumStart hands out none. ZrMntArgsEnumEnd
    // takes its address and sets the pointer to null, so the second call below receives a null
    // cursor and has to accept it.
    ZrMntArgsEnum_t *cur = static_cast<ZrMntArgsEnum_t *>(calloc(1, sizeof *cur));
    ZrMntArgsEnumEnd(&cur);
    EXPECT_EQ(cur, nullptr);
    ZrMntArgsEnumEnd(&cur);
}
