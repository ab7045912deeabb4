// The mount options: the record they fill, their checks, the texts given to
// the kernel and the mount table, the buffer-cache cap by memory size, the
// access controls of the port mapper, the verbose summary and the usage.
#include <functional>

#include "tests/mount/mount_fixture.h"

namespace mounttest {
namespace {

using Check = std::function<void(const MountCall &)>;

// The record of a plain mount: the defaults, on this 64-bit machine with
// 8 GiB of memory.
mntargs_t DefaultRecord()
{
    // Zeroed first because the caller compares the whole structure byte for byte. A field not set
    // below is expected to be zero in the record sent to the kernel.
    mntargs_t a{};
    // Twelve threads by default, plus the eight of ma_buffercache_iods, plus one. The sum follows
    // both options: threads=12 with buffercache_iods=3 gives 16, and threads=128 with
    // buffercache_iods=100 gives 229.
    a.ma_ndmons = 12 + 8 + 1;
    a.ma_retrans = 12;
    a.ma_sysloglevel = 6;
    a.ma_timeout = 100;
    a.ma_mntretrans = 1;
    // Three bits are on: 0x800, 0x4 and 0x2. The row of accepted and ignored options below expects
    // this same value, so a change of the default bits must be made in both places.
    a.ma_mountoptions = 0x806;
    // The two marks are shares of ma_cachemax: 70% of 40960 is 28672 and 75% is 30720. A new
    // default maximum moves all three numbers together.
    a.ma_cachelow = 28672;
    a.ma_cachehigh = 30720;
    a.ma_cachemax = 40960;
    a.ma_cacheholdsecs = 45;
    a.ma_cachebufsize = 65536;
    // The cap in MB for 8 GiB. The memory test below expects 64 for 1 GiB and 256 for 4 GiB, so
    // the default has stopped growing with memory by this size.
    a.ma_buffercachecap = 256;
    a.ma_buffercache_iods = 8;
    a.ma_stripeclusters = 8;
    a.ma_dircachesize = 10485760;
    a.ma_max_dma = 0x20000000;
    return a;
}

// Mounts with nothing but rw and checks the three things the command produces: the binary record,
// the option text for the kernel and the line in the mount table.
TEST_F(MountTest, DefaultRecordAndTexts)
{
    Result r = Mount("rw");
    ASSERT_EQ(r.status, 0) << r.err;
    const MountCall &m = Only();
    mntargs_t want = DefaultRecord();
    snprintf(want.ma_fsname, sizeof want.ma_fsname, "qvfs1");
    snprintf(want.ma_mntpoint, sizeof want.ma_mntpoint, "%s", Mp().c_str());
    // The address of the option text can't be known in advance, so it is taken over from the
    // received record to keep it out of the comparison. That it is not null is checked separately
    // below.
    want.ma_optbuf = m.rec.ma_optbuf;
    // Comparing raw bytes catches a field that gets filled by mistake, which a list of single
    // checks would miss. It also covers the bytes behind the terminators of the two names, which
    // have to be zero as well.
    EXPECT_EQ(memcmp(&m.rec, &want, sizeof want), 0) << "every other field stays zero";
    EXPECT_NE(m.rec.ma_optbuf, 0u);
    // The rw given by the user does not reach the kernel text, while the default sparse=yes is
    // added to it. The mount table line below keeps both.
    EXPECT_EQ(m.text, "sparse=yes");
    EXPECT_EQ(m.rec.ma_proxynicargs, 0u);
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(ReadFile(Mtab()), "qvfs1 " + Mp() + " zrfs rw,sparse=yes 0 0\n");
    // The access controls were asked for this file system, once.
    EXPECT_EQ(CctlRequests(), 1u);
}

// Runs one option string per row through a fresh mount. A row is either refused with 22 and a
// message, or accepted and then inspected by its own check on the record.
TEST_F(MountTest, OptionsFillTheRecord)
{
    // Builds a check for option bits: those in set must be on together, those in clear must be off
    // together. With the default clear of 0 the second comparison holds trivially. The inner
    // lambda copies both masks, since it runs after this call has returned.
    auto opts = [](uint64_t set, uint64_t clear = 0) {
        return [=](const MountCall &m) {
            EXPECT_EQ(m.rec.ma_mountoptions & set, set);
            EXPECT_EQ(m.rec.ma_mountoptions & clear, 0u);
        };
    };
    // A refused row has nullptr as its check because there is no record to look at. An accepted
    // row may have it too, as clusteriosize does, where the status and the message are the whole
    // expectation.
    struct Case {
        std::string options;
        int status;
        std::string says;     // in the output, or empty
        Check check;
    } cases[] = {
        {"threads=11", 22, "Parameter 'threads' (11) out of range, min 12 max 128", nullptr},
        {"threads=129", 22, "out of range", nullptr},
        {"threads=12,buffercache_iods=3", 0, "", [](auto &m) { EXPECT_EQ(m.rec.ma_ndmons, 12 + 3 + 1); }},
        {"threads=128,buffercache_iods=100", 0, "", [](auto &m) { EXPECT_EQ(m.rec.ma_ndmons, 229); }},
        // The record carries the character set the kernel's name conversion reads.
        {"iso8859=15", 0, "", [](auto &m) { EXPECT_EQ(m.rec.ma_iso8859, 15u); }},
        {"iso8859=1", 0, "", [](auto &m) { EXPECT_EQ(m.rec.ma_iso8859, 1u); }},
        {"iso8859=2", 22, "Unknown choice enumerated in option 'iso8859=2'", nullptr},
        // Choices are not range-checked.
        {"proxypath=filestickybalance", 0, "", [](auto &m) { EXPECT_EQ(m.rec.ma_pxpath, 8u); }},
        {"proxypath=filestickyrotate", 0, "", [](auto &m) { EXPECT_EQ(m.rec.ma_pxpath, 16u); }},
        {"proxypath=sticky", 0, "", [](auto &m) { EXPECT_EQ(m.rec.ma_pxpath, 4u); }},
        {"syslog=none", 0, "", [](auto &m) { EXPECT_EQ(m.rec.ma_sysloglevel, 3); }},
        {"syslog=DEBUG", 0, "", [](auto &m) { EXPECT_EQ(m.rec.ma_sysloglevel, 7); }},
        {"auto_concwrite=yes", 22, "sparse=no must be specified with auto_concwrite=yes", nullptr},
        {"sparse=no,auto_concwrite=yes", 0, "", opts(MA_OPT_AUTO_CONCWRITE, MA_OPT_SPARSE)},
        {"sparse=no,auto_concwrite=yes,protect_alloc=yes", 22, "auto_concwrite and protect_alloc are mutually exclusive",
         nullptr},
        {"cachebufsize=2m", 0, "", [](auto &m) { EXPECT_EQ(m.rec.ma_cachebufsize, 2097152u); }},
        {"cachebufsize=3m", 22, "out of range", nullptr},
        {"zrnode_max=1000", 0, "",
         [](auto &m) {
             // The maximum is stored as given and the marks follow from it: 75% of 1000 is 750 and
             // 70% is 700. The bit tells that the option was used.
             EXPECT_EQ(m.rec.ma_cachemax, 1000u);
             EXPECT_EQ(m.rec.ma_cachehigh, 750u);
             EXPECT_EQ(m.rec.ma_cachelow, 700u);
             EXPECT_TRUE(m.rec.ma_mountoptions & MA_OPT_ZRNODE_MAX);
         }},
        // The marks of a large pool are computed without 32-bit overflow.
        {"zrnode_max=4294967295", 0, "",
         [](auto &m) {
             // 75% of 4294967295 is 3221225471.25 and 70% is 3006477106.5. Both expected marks are
             // rounded down.
             EXPECT_EQ(m.rec.ma_cachehigh, 3221225471u);
             EXPECT_EQ(m.rec.ma_cachelow, 3006477106u);
         }},
        {"ro", 0, "", opts(MA_OPT_RDONLY)},
        {"noexec", 0, "",
         [](auto &m) {
             // noexec has to show up twice, as a bit in the record and as a flag of the mount call
             // itself. The flags are compared for equality, so a stray nosuid would fail the row.
             EXPECT_TRUE(m.rec.ma_mountoptions & MA_OPT_NOEXEC);
             EXPECT_EQ(m.flags, MNT_KFLAG_NOEXEC);
         }},
        {"nosuid", 0, "", [](auto &m) { EXPECT_EQ(m.flags, MNT_KFLAG_NOSUID); }},
        {"allowdupmount=yes", 22, "allowdupmount is not supported", nullptr},
        {"allowdupmount=no", 0, "", opts(0, MA_OPT_ALLOWDUPMOUNT)},
        {"diskproxy=client", 0, "", opts(MA_OPT_PROXY_CLIENT, MA_OPT_PROXY_SERVER)},
        {"timeout=0", 22, "out of range", nullptr},
        {"timeout=5,retrans=3,mnt_retrans=0,recon=soft,mnt_recon=soft", 0, "",
         [](auto &m) {
             EXPECT_EQ(m.rec.ma_timeout, 5);
             EXPECT_EQ(m.rec.ma_retrans, 3);
             EXPECT_EQ(m.rec.ma_mntretrans, 0);
             // Both bits are on unless soft is asked for, so the row has to give recon and
             // mnt_recon. The mask is compared with 0 to prove that neither is left over.
             EXPECT_EQ(m.rec.ma_mountoptions & (MA_OPT_RECON_HARD | MA_OPT_MNT_RECON_HARD), 0u);
         }},
        {"buffers=no,nfsopen=yes", 0, "", opts(MA_OPT_NOBUFFERS | MA_OPT_NFSOPEN)},
        {"buffers=yes,nfsopen=no", 0, "", opts(0, MA_OPT_NOBUFFERS | MA_OPT_NFSOPEN)},
        {"compat32,loopdev=yes,bcacheprefersreaders=yes,noatime,nodiratime,atimedelay=yes,diskless=yes,"
         "protect_alloc=yes",
         0, "",
         opts(MA_OPT_COMPAT32 | MA_OPT_LOOPDEV | MA_OPT_BCACHE_PREFERS_READERS | MA_OPT_NOATIME |
              MA_OPT_NODIRATIME | MA_OPT_ATIMEDELAY | MA_OPT_DISKLESS | MA_OPT_PROTECT_ALLOC)},
        {"ingest_max_seg_age=1h,ingest_max_seg_size=1g", 0, "",
         [](auto &m) {
             // Suffixes are scaled to the unit of the field: 1h becomes 3600 seconds and 1g
             // becomes 2^30 bytes.
             EXPECT_EQ(m.rec.ma_ingest_max_seg_age, 3600u);
             EXPECT_EQ(m.rec.ma_ingest_max_seg_size, 1ull << 30);
             // Bits 33 and 34, both expected when the two ingest options are given. They lie above
             // the low 32 bits, so the mask needs the 64-bit suffix and the options field must not
             // be narrowed.
             EXPECT_EQ(m.rec.ma_mountoptions & 0x600000000ull, 0x600000000ull);
         }},
        {"max_dma=0x100000,max_dev=1m,dircachesize=0,memalign=4k,blkbufsize=64k", 0, "",
         [](auto &m) {
             // Numbers may be written in hexadecimal or with a suffix: 0x100000 and 1m are both
             // 1048576, 4k is 4096 and 64k is 65536.
             EXPECT_EQ(m.rec.ma_max_dma, 0x100000u);
             EXPECT_EQ(m.rec.ma_max_dev, 1u << 20);
             EXPECT_EQ(m.rec.ma_dircachesize, 0u);
             EXPECT_EQ(m.rec.ma_memalign, 4096u);
             EXPECT_EQ(m.rec.ma_blkbufsize, 65536u);
             // These bits record that a value was given, apart from the value itself.
             // dircachesize=0 must therefore set its bit although the field ends up zero.
             uint64_t given = MA_OPT_DIRCACHESIZE | MA_OPT_MEMALIGN | MA_OPT_BLKBUFSIZE;
             EXPECT_EQ(m.rec.ma_mountoptions & given, given);
         }},
        {"bufalign=512,io_penalty_time=5,io_retry_time=0,proxyclient_rto=30,proxyclient_wto=3600", 0, "",
         [](auto &m) {
             // bufalign is another name for memalign and fills the same field. Here the value
             // comes without a suffix and is taken as it stands.
             EXPECT_EQ(m.rec.ma_memalign, 512u);
             EXPECT_EQ(m.rec.ma_io_penalty_time, 5u);
             EXPECT_EQ(m.rec.ma_io_retry_time, 0u);
             EXPECT_EQ(m.rec.ma_px_read_timeout, 30u);
             EXPECT_EQ(m.rec.ma_px_write_timeout, 3600u);
             // As with dircachesize=0 above, io_retry_time=0 must leave its bit on, so that an
             // explicit zero can be told from an option that was not given.
             uint64_t given = MA_OPT_IO_PENALTY_TIME | MA_OPT_IO_RETRY_TIME;
             EXPECT_EQ(m.rec.ma_mountoptions & given, given);
         }},
        {"proxyclient_wto=3601", 22, "out of range", nullptr},
        {"io_penalty_time=0", 22, "out of range", nullptr},
        {"dmnfsthreads=4,nrtiotokenhold=60,stripeclusters=4,max_dma_ios=7,bufferlowdirty=10,bufferhighdirty=20,"
         "buffercache_readahead=4,auto_dma_read_length=1m,auto_dma_write_length=2m",
         0, "",
         [](auto &m) {
             // The option dmnfsthreads lands in ma_nnfsdmons, so the two names have to be looked
             // up together. The other options of this row fill fields that carry their own names.
             EXPECT_EQ(m.rec.ma_nnfsdmons, 4u);
             EXPECT_EQ(m.rec.ma_nrtiotokenhold, 60u);
             EXPECT_EQ(m.rec.ma_stripeclusters, 4u);
             EXPECT_EQ(m.rec.ma_max_dma_ios, 7u);
             EXPECT_EQ(m.rec.ma_bufferlowdirty, 10u);
             EXPECT_EQ(m.rec.ma_bufferhighdirty, 20u);
             EXPECT_EQ(m.rec.ma_buffercache_readahead, 4u);
             EXPECT_EQ(m.rec.ma_auto_dma_read_length, 1u << 20);
             EXPECT_EQ(m.rec.ma_auto_dma_write_length, 2u << 20);
             // Four of the nine options in this row are also expected to leave a bit. The other
             // five are checked by their value alone.
             uint64_t given = MA_OPT_MAX_DMA_IOS | MA_OPT_BUFCACHE_READAHEAD | MA_OPT_AUTO_DMA_READ_LENGTH |
                              MA_OPT_AUTO_DMA_WRITE_LENGTH;
             EXPECT_EQ(m.rec.ma_mountoptions & given, given);
         }},
        {"nrtiotokenhold=10001", 22, "out of range", nullptr},
        // Accepted and ignored, or reported and skipped.
        {"rw,noauto,concurrentbufs=9,nobrowse,automounted,buffercachemin=5,buffercachemax=6", 0,
         "buffercachemax has been deprecated, ignoring, see buffercachecap",
         [](auto &m) { EXPECT_EQ(m.rec.ma_mountoptions, 0x806u); }},
        {"clusteriosize=1m", 0, "parse_option(): unknown value returned (59)", nullptr},
        {"Threads=20,SPARSE=No", 0, "",
         [](auto &m) {
             // Option names and boolean values are matched without regard to case. Threads=20
             // counts as threads, giving 20 + 8 + 1 = 29, and No turns sparse off.
             EXPECT_EQ(m.rec.ma_ndmons, 20 + 8 + 1);
             EXPECT_FALSE(m.rec.ma_mountoptions & MA_OPT_SPARSE);
         }},
        {"bogus=1", 22, "Unrecognized option: 'bogus=1'", nullptr},
        {"threads", 22, "Value missing for option 'threads'", nullptr},
        {"sparse=maybe", 22, "Unrecognized boolean value in 'sparse=maybe'", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.options);
        Result r = FreshMount(c.options);
        ExpectOutcome(r, c.status, c.says);
        // A refusal has to come before anything is changed: no mount call was made and the mount
        // table is still empty.
        if (c.status != 0) {
            EXPECT_TRUE(rec.calls.empty());
            EXPECT_EQ(ReadFile(Mtab()), "");
            // Option errors are followed by the usage.
            EXPECT_TRUE(r.Says("Usage: mount_zrfs")) << r.err;
            // Without a recorded call there is nothing for Only() to return, so a refused row ends
            // here.
            continue;
        }
        if (c.check)
            c.check(Only());
    }
}

// The caret has to stand under the first character of the bad option, not under the start of the
// string or its end.
TEST_F(MountTest, SyntaxErrorPointsAtTheOption)
{
    Result r = Mount("threads=20,bogus");
    EXPECT_EQ(r.status, 22);
    // The option starts at offset 11, after threads=20 and the comma. The opening quote shifts it
    // by one, hence twelve blanks before the caret. A result of 0 from rfind with position 0 means
    // that the output begins with this text.
    EXPECT_EQ(r.err.rfind("syntax error:\n\"threads=20,bogus\"\n            ^\nUnrecognized option: 'bogus'\n\n", 0), 0u)
        << r.err;
}

// Two texts are made from one option string. The table text keeps what the user wrote and gets
// additions at its end, while the kernel text leaves out rw, ro and empty options.
TEST_F(MountTest, KernelAndMountTableTexts)
{
    // A second file system whose access controls allow reading only. Its rows show where the
    // forced ro is added: after the user's text and before sparse=yes, and not a second time when
    // the user already gave ro.
    pm.AddCctl("qvro", CCTL_READONLY, CCTL_ST_CONFIGURED);
    // Fills up with commas on the left to reach exactly len characters. Empty options are skipped
    // by the parser, so the length grows without changing the meaning. The tail must not be longer
    // than len, or the unsigned subtraction wraps around.
    auto pad = [](size_t len, const std::string &tail) { return std::string(len - tail.size(), ',') + tail; };
    // The long rows sit on both sides of the limit of 4095 characters plus terminator. Adding
    // ,sparse=yes takes 11 characters, so 4084 fits and 4085 does not. Adding ,ro takes 3, so 4092
    // fits and 4093 does not.
    struct Case {
        std::string fs;
        std::string options;
        int status;
        std::string mtab;       // the mount-table text; empty when refused
        std::string kernel;
        std::string says;
    } cases[] = {
        {"qvfs1", "rw,ro,threads=20", 0, "rw,ro,threads=20,sparse=yes", "threads=20,sparse=yes", ""},
        {"qvfs1", "sparse=no", 0, "sparse=no", "sparse=no", ""},
        {"qvfs1", "threads=20,nosparse_here=1", 22, "", "", "Unrecognized option"},
        {"qvfs1", "", 0, "rw,sparse=yes", "sparse=yes", ""},
        {"qvfs1", ",,threads=20,,rw,", 0, ",,threads=20,,rw,,sparse=yes", "threads=20,sparse=yes", ""},
        {"qvro", "rw", 0, "rw,ro,sparse=yes", "sparse=yes", ""},
        {"qvro", "ro,sparse=yes", 0, "ro,sparse=yes", "sparse=yes", ""},
        // The texts never grow past their 4096-byte buffers.
        {"qvfs1", pad(4084, "rw"), 0, pad(4084, "rw") + ",sparse=yes", "sparse=yes", ""},
        {"qvfs1", pad(4085, "rw"), 22, "", "", "Option string too long to add 'sparse=yes' (at most 4095 bytes)"},
        {"qvfs1", pad(4096, "rw"), 22, "", "", "Option string too long (4096 bytes, at most 4095)"},
        {"qvro", pad(4092, "sparse=yes"), 0, pad(4092, "sparse=yes") + ",ro", "sparse=yes", ""},
        {"qvro", pad(4093, "sparse=yes"), 22, "", "", "Option string too long to add 'ro' (at most 4095 bytes)"},
    };
    for (auto &c : cases) {
        // Shows at most the last 40 characters, because the padded rows are about 4 KB of commas
        // with the real option at the end.
        SCOPED_TRACE(c.fs + " " + c.options.substr(c.options.size() > 40 ? c.options.size() - 40 : 0));
        Result r = Fresh({"mount_zrfs", c.fs, Mp(), c.options});
        ExpectOutcome(r, c.status, c.says);
        if (c.status != 0) {
            EXPECT_TRUE(rec.calls.empty());
            // The table and kernel texts of a refused row are empty placeholders and must not be
            // compared.
            continue;
        }
        EXPECT_EQ(Only().text, c.kernel);
        EXPECT_EQ(ReadFile(Mtab()), c.fs + " " + Mp() + " zrfs " + c.mtab + " 0 0\n");
    }
}

// Checks the default cap and the upper limit of buffercachecap for several memory sizes. Values at
// the limit are paired with larger ones that must be refused.
TEST_F(MountTest, BufferCacheCapFollowsMemory)
{
    // The limits in MB: half of 3072 is 1536, 16384 minus 2048 is 14336, and 65536 less a tenth
    // rounded down to 6553 is 58983. With bcacheprefersreaders=yes the limit is the full 65536.
    // That option is accepted after the cap too, so the range can't be judged until the whole
    // string has been read.
    struct Case {
        uint64_t mem;
        std::string options;
        int status;
        uint32_t cap;
        std::string says;
    } cases[] = {
        {1 * GiB, "rw", 0, 64, ""},
        {4 * GiB, "rw", 0, 256, ""},
        {3 * GiB, "buffercachecap=1536", 0, 1536, ""},
        {3 * GiB, "buffercachecap=1537", 22, 0,
         "buffercachecap=1537 must be between 1 and 1536 (50% of the system memory in MB)."},
        {16 * GiB, "buffercachecap=14336", 0, 14336, ""},
        {16 * GiB, "buffercachecap=14337", 22, 0, "between 1 and 14336 (system memory in MB minus 2048)"},
        {64 * GiB, "buffercachecap=58983", 0, 58983, ""},
        {64 * GiB, "buffercachecap=60000", 22, 0, "between 1 and 58983 (90% of the system memory)"},
        {64 * GiB, "buffercachecap=60000,bcacheprefersreaders=yes", 0, 60000, ""},
        {64 * GiB, "bcacheprefersreaders=yes,buffercachecap=65537", 22, 0,
         "between 1 and 65536 (total system memory in MB)"},
        {64 * GiB, "buffercachecap=0", 22, 0, "buffercachecap=0 must be between 1"},
        // Checked before it is narrowed: 2^32 + 100 is not 100.
        {64 * GiB, "buffercachecap=4294967396", 22, 0, "buffercachecap=4294967396 must be between 1 and 58983"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.options + " with " + std::to_string(c.mem / GiB) + " GiB");
        // Has to be set before the mount, since both the default cap and its limit are worked out
        // from the memory size during the command.
        SetMemory(c.mem);
        Result r = FreshMount(c.options);
        ExpectOutcome(r, c.status, c.says);
        if (c.status == 0) {
            // The cap column has a meaning for accepted rows alone. Refused rows carry a 0 there
            // and are checked for the absence of a mount call instead.
            EXPECT_EQ(Only().rec.ma_buffercachecap, c.cap);
        } else {
            EXPECT_TRUE(rec.calls.empty());
        }
    }
}

// The rights that the port mapper returns can refuse a mount or tighten it, and the effect must
// agree in the record, the flags, the kernel text and the mount table.
TEST_F(MountTest, AccessControlsFromThePortMapper)
{
    // Rights are permissions: with CCTL_READONLY alone, execution and set-id are not granted, so
    // both flags appear. CCTL_EXEC and CCTL_SETID lift them one by one, and CCTL_FULL outweighs
    // CCTL_READONLY. Without CCTL_ST_CONFIGURED in the status the rights have no effect. An option
    // from the user still counts when the right is granted, as noexec shows.
    struct Case {
        const char *name;
        uint64_t rights;
        uint32_t status;
        int answer;             // 0: the port mapper answers from its entry; 1: it has none;
                                // else the record status it is told to answer
        std::string options;
        int exit;
        uint64_t bits;          // RDONLY and NOEXEC in the record
        unsigned long flags;
        std::string mtab;
        std::string says;
    } cases[] = {
        {"deny", CCTL_DENY, CCTL_ST_CONFIGURED, 0, "rw", 22, 0, 0, "", "No access privilege to the file system!"},
        {"deny, empty option string", CCTL_DENY, CCTL_ST_CONFIGURED, 0, "", 22, 0, 0, "", "No access privilege"},
        {"read only", CCTL_READONLY, CCTL_ST_CONFIGURED, 0, "rw", 0, MA_OPT_RDONLY | MA_OPT_NOEXEC,
         MNT_KFLAG_NOEXEC | MNT_KFLAG_NOSUID, "rw,ro,sparse=yes", ""},
        {"read only, empty option string", CCTL_READONLY, CCTL_ST_CONFIGURED, 0, "", 0,
         MA_OPT_RDONLY | MA_OPT_NOEXEC, MNT_KFLAG_NOEXEC | MNT_KFLAG_NOSUID, "rw,ro,sparse=yes", ""},
        {"read only, ro asked", CCTL_READONLY, CCTL_ST_CONFIGURED, 0, "ro", 0, MA_OPT_RDONLY | MA_OPT_NOEXEC,
         MNT_KFLAG_NOEXEC | MNT_KFLAG_NOSUID, "ro,sparse=yes", ""},
        {"execute and set-id allowed", CCTL_EXEC | CCTL_SETID, CCTL_ST_CONFIGURED, 0, "rw", 0, 0, 0,
         "rw,sparse=yes", ""},
        {"set-id allowed, noexec asked", CCTL_SETID, CCTL_ST_CONFIGURED, 0, "noexec", 0, MA_OPT_NOEXEC,
         MNT_KFLAG_NOEXEC, "noexec,sparse=yes", ""},
        {"full access", CCTL_FULL | CCTL_READONLY, CCTL_ST_CONFIGURED, 0, "rw", 0, 0, 0, "rw,sparse=yes", ""},
        {"not configured for this client", CCTL_READONLY, 0x1, 0, "rw", 0, 0, 0, "rw,sparse=yes", ""},
        {"file system unknown", 0, 0, 1, "rw", 22, 0, 0, "", "Error in getting central control info"},
        // Last: the scripted answer stays for the rest of the test.
        {"no controls set", 0, 0, CCTL_ANSWER_NONE, "rw", 0, 0, 0, "rw,sparse=yes",
         "Cannot Get Local Central control info - port mapper answered 2"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The row's index makes the name, qvac0 for the first, so an entry added for an earlier
        // row can't answer for a later one.
        std::string fs = std::string("qvac") + std::to_string(&c - cases);
        // A row with answer 1 leaves its name unregistered, which leads to the failed lookup and a
        // refused mount.
        if (c.answer != 1)
            pm.AddCctl(fs, c.rights, c.status);
        // Values above 1 replace the port mapper's answer by a bare status. The mount then goes
        // ahead with a message, unlike the lookup of an unknown file system.
        if (c.answer > 1)
            pm.SetStatus(PORTMAP_GET_LOCAL_CCTLS, static_cast<uint16_t>(c.answer));
        Result r = Fresh({"mount_zrfs", fs, Mp(), c.options});
        ExpectOutcome(r, c.exit, c.says);
        auto names = pm.Messages();
        // The last message must be the request for the controls, and it must name this row's file
        // system. This holds for refused rows too, so it is checked before the loop skips them.
        EXPECT_EQ(names.back().code, PORTMAP_GET_LOCAL_CCTLS);
        EXPECT_EQ(names.back().name, fs);
        if (c.exit != 0) {
            EXPECT_TRUE(rec.calls.empty());
            continue;
        }
        const MountCall &m = Only();
        // Masked to the two bits under test, since other defaults such as sparse are on in the
        // same word.
        EXPECT_EQ(m.rec.ma_mountoptions & (MA_OPT_RDONLY | MA_OPT_NOEXEC), c.bits);
        EXPECT_EQ(m.flags, c.flags);
        // The kernel learns of a forced read-only mount through the record's bit and not through
        // the text, while a noexec from the user is passed on in the text as well.
        EXPECT_EQ(m.text, c.options == "noexec" ? "noexec,sparse=yes" : "sparse=yes") << "never an ro";
        EXPECT_EQ(ReadFile(Mtab()), fs + " " + Mp() + " zrfs " + c.mtab + " 0 0\n");
    }
}

TEST_F(MountTest, UnreachablePortMapperRefusesTheMount)
{
    alt.Stop();
    // The empty string is tried as well, because a mount without options must not get around the
    // query for the access controls.
    for (const char *options : {"rw", ""}) {
        Result r = Mount(options);
        EXPECT_EQ(r.status, 22);
        EXPECT_TRUE(r.Says("may be stopped")) << r.err;
        EXPECT_TRUE(r.Says("Error in getting central control info")) << r.err;
    }
    // Checked once after both tries, so a mount call from either of them fails the test.
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(MountTest, VerboseSummaryAndDebugLines)
{
    // The options are picked to bring out the lines that the summary prints on demand, such as
    // memalign, zrnode_max and iso8859. compat32 appears there under another name, d31off.
    Result r = Run({"mount.zrfs", "-v", "-o",
                    "memalign=4k,zrnode_max=1000,iso8859=15,compat32,proxyclient_wto=30,syslog=notice,"
                    "auto_dma_read_length=2m,debug=yes",
                    "qvfs1", Mp()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared as a whole, so order and spacing count. The optbuf text already ends in the added
    // sparse=yes, nthreads is 12 + 8 + 1 = 21, and sizes come out in bytes: 4k as 4096 and 2m as
    // 2097152.
    EXPECT_EQ(r.out, "mnt type 1 retrycnt 100 optbuf memalign=4k,zrnode_max=1000,iso8859=15,compat32,"
                     "proxyclient_wto=30,syslog=notice,auto_dma_read_length=2m,debug=yes,sparse=yes\n"
                     "Mounting filesystem qvfs1 on " + Mp() + "\n"
                     "  nthreads=21, ReadOnly=no\n"
                     "  buffers=yes, sparse=yes, protect_alloc=no, syslog=notice, allowdupmount=no\n"
                     "  timeout=100, recon=hard, retrans=12, mnt_recon=hard, mnt_retrans=1\n"
                     "  max_dma=0x20000000, max_dev=0x0\n"
                     "  memalign=4096\n"
                     "  auto_dma_read_length=2097152\n"
                     "  zrnode_max=1000\n"
                     "  iso8859=15\n"
                     "  d31off\n"
                     "  proxyclient_wto=30\n"
                     "Executing mount(2)\n");
    // The option turns off what -v turned on.
    r = Run({"mount.zrfs", "-v", "-o", "verbose=no", "qvfs1", Mp()});
    EXPECT_EQ(r.out, "");
    // The name lookup must return a text for these numbers too: inval for 4 and none for 8.
    EXPECT_EQ(GetSyslogName(4), std::string("inval"));
    EXPECT_EQ(GetSyslogName(8), std::string("none"));
}

TEST_F(MountTest, UsageListsTheOptions)
{
    // The local path is missing, which is enough to get the usage and status 22.
    Result r = Run({"mount_zrfs", "qvfs1"});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err.rfind("Usage: mount_zrfs [-t zrfs] [-o options..] <filesystem> <local path>\nOptions:\n", 0), 0u);
    for (const char *listed : {"threads=<value>", "kernel threads for async event handling", "sparse=<boolean>",
                               "cachebufsize=<value>[k|m|g]", "iso8859=1|15", "mnt_type=fg|bg", "compat32"})
        EXPECT_NE(r.err.find(listed), std::string::npos) << listed;
    // These options are accepted by the parser, as the rows of OptionsFillTheRecord show, but they
    // are kept out of the usage.
    for (const char *hidden : {"nfsopen", "buffercachemin", "concurrentbufs", "noauto"})
        EXPECT_EQ(r.err.find(hidden), std::string::npos) << hidden;
}

}  // namespace
}  // namespace mounttest
