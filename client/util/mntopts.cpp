// The mount options: the option table, what each option does to the
// mount-argument record, the checks after parsing, the buffer-cache cap by
// the machine's memory, the access controls of the local port mapper and the
// disk-proxy server file.
#include "client/util/mount_zrfs.h"

#include <errno.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrlog.h"
#include "libutil/zrnet.h"
#include "libutil/zrpanic.h"

namespace {

// Option codes (the table's m_option).
enum : uint32_t {
    // A new option needs a code here, a row in MntOptions and a row in kApply. The same return
    // value of parse_option also carries OPTION_END, OPTION_ERROR and OPTION_NOUSAGE, so a code
    // must not equal any of those.
    MO_RO = 0, MO_THREADS = 1, MO_DMNFSTHREADS = 2, MO_STRIPECLUSTERS = 3, MO_BUFFERS = 4, MO_DISKLESS = 5,
    MO_SPARSE = 6, MO_PROTECT_ALLOC = 7, MO_ATIMEDELAY = 8, MO_NRTIOTOKENHOLD = 9, MO_CACHEBUFSIZE = 10,
    MO_BUFCACHEMIN = 11, MO_BUFCACHEMAX = 12, MO_BUFCACHECAP = 13, MO_BUFHIGHDIRTY = 14, MO_BUFLOWDIRTY = 15,
    MO_MNT_RETRANS = 16, MO_MNT_RECON = 17, MO_TIMEOUT = 18, MO_SYSLOG = 19, MO_BLKBUFSIZE = 20,
    MO_DIRCACHESIZE = 21, MO_AUTO_DMA_READ = 22, MO_AUTO_DMA_WRITE = 23, MO_BUFCACHE_READAHEAD = 24,
    MO_ZRNODE_MAX = 25, MO_MAX_DMA = 26, MO_MAX_DEV = 27, MO_BUFCACHE_IODS = 28, MO_ISO8859 = 29,
    MO_MEMALIGN = 30, MO_AUTO_CONCWRITE = 31, MO_VERBOSE = 33, MO_DEBUG = 34, MO_RECON = 35, MO_RETRANS = 36,
    MO_MNT_TYPE = 37, MO_MNT_RETRY = 38, MO_INGEST_SIZE = 39, MO_INGEST_AGE = 40, MO_NFSOPEN = 41,
    MO_NOEXEC = 42, MO_NOSUID = 43, MO_MAX_DMA_IOS = 44, MO_DISKPROXY = 45, MO_PROXYPATH = 46,
    MO_IO_PENALTY = 47, MO_IO_RETRY = 48, MO_NOATIME = 49, MO_NODIRATIME = 50, MO_PX_RTO = 51,
    MO_NOBROWSE = 52, MO_AUTOMOUNTED = 53, MO_PX_WTO = 54, MO_ALLOWDUP = 55, MO_LOOPDEV = 56,
    MO_BCACHE_READERS = 57, MO_COMPAT32 = 58, MO_CLUSTERIOSIZE = 59,
};

constexpr uint64_t U32MAX = 4294967295ull;
constexpr uint64_t GIB999 = 1072668082176ull;   // 999 GiB

constexpr uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB;

} // namespace

// Ends with the row whose name is null. Rows with OPTION_NOUSAGE, such as "rw", are accepted and
// change nothing, so "ro,rw" still mounts read-only. Two names may share one code, as bufalign and
// memalign do. For the "=|a|b" forms the handlers receive the position of the chosen word, so
// reordering the words changes the meaning unless the handler's own table is reordered too.
const Option MntOptions[] = {
    {"ro", MO_RO, 0, 0, "mount readonly", 0, QVOPT_INVALID, 0},
    {"rw", OPTION_NOUSAGE, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
    {"noauto", OPTION_NOUSAGE, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
    {"sparse=%b", MO_SPARSE, 0, 1, "POSIX sparse (holey) files, default on", 0, QVOPT_INVALID, 0},
    {"iso8859=|1|15", MO_ISO8859, 0, 1, "ISO 8859 character translation", 0, QVOPT_INVALID, 0},
    {"protect_alloc=%b", MO_PROTECT_ALLOC, 0, 1, "prealloc restricted to super user, default no", 0, QVOPT_INVALID, 0},
    {"atimedelay=%b", MO_ATIMEDELAY, 0, 1, "defer access time updates to server", 0, QVOPT_INVALID, 0},
    {"noatime", MO_NOATIME, 0, 1, "no atime updates to files", 0, QVOPT_INVALID, 0},
    {"nodiratime", MO_NODIRATIME, 0, 1, "no atime updates to directories", 0, QVOPT_INVALID, 0},
    {"buffers=%b", MO_BUFFERS, 0, 1, "enable buffer cache, default yes", 0, QVOPT_INVALID, 0},
    {"diskless=%b", MO_DISKLESS, 0, 1, "allow mount with data disks missing, default no", 0, QVOPT_INVALID, 0},
    {"allowdupmount=%b", MO_ALLOWDUP, 0, 1, "UNSUPPORTED allow duplicate mount, default no", 0, QVOPT_INVALID, 0},
    {"ingest_max_seg_size=%D", MO_INGEST_SIZE, 0, GIB999, "maximum size of ingest segments", 0, QVOPT_INVALID, 0},
    {"ingest_max_seg_age=%t", MO_INGEST_AGE, 0, 2147483647, "ingest segment maximum wait time", 0, QVOPT_INVALID, 0},
    {"cachebufsize=%D", MO_CACHEBUFSIZE, 1, 2097152, "size of buffer cache entries", 0, QVOPT_INVALID, 0},
    {"concurrentbufs=%d", OPTION_NOUSAGE, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
    {"buffercachemin=%d", MO_BUFCACHEMIN, 0, 0, "DEPRECATED", 1, QVOPT_INVALID, 0},
    {"buffercachemax=%d", MO_BUFCACHEMAX, 0, 0, "DEPRECATED", 1, QVOPT_INVALID, 0},
    {"buffercachecap=%d", MO_BUFCACHECAP, 0, 0, "amount of cachebufsize buffers in Mbytes", 0, QVOPT_INVALID, 0},
    {"bufferlowdirty=%d", MO_BUFLOWDIRTY, 0, U32MAX, "flushing low water mark in Mbytes", 0, QVOPT_INVALID, 0},
    {"bufferhighdirty=%d", MO_BUFHIGHDIRTY, 0, U32MAX, "flushing high water mark in Mbytes", 0, QVOPT_INVALID, 0},
    {"buffercache_readahead=%d", MO_BUFCACHE_READAHEAD, 0, U32MAX, "buffered readahead size in buffers", 0,
     QVOPT_INVALID, 0},
    {"buffercache_iods=%d", MO_BUFCACHE_IODS, 1, 100, "thread pool size for buffer daemons", 0, QVOPT_INVALID, 0},
    {"auto_dma_read_length=%D", MO_AUTO_DMA_READ, 1, GIB999, "I/O read size where dma I/O is triggered", 0,
     QVOPT_INVALID, 0},
    {"auto_dma_write_length=%D", MO_AUTO_DMA_WRITE, 1, GIB999, "I/O write size where dma I/O is triggered", 0,
     QVOPT_INVALID, 0},
    {"bufalign=%D", MO_MEMALIGN, 0, U32MAX, "required memory alignment for dma", 0, QVOPT_INVALID, 0},
    {"memalign=%D", MO_MEMALIGN, 0, U32MAX, "required memory alignment for dma", 0, QVOPT_INVALID, 0},
    {"blkbufsize=%D", MO_BLKBUFSIZE, 1, U32MAX, "max buffer size for nonaligned dma fixup", 0, QVOPT_INVALID, 0},
    {"stripeclusters=%d", MO_STRIPECLUSTERS, 1, 8, "max stripe width multiple to cluster in an I/O", 0,
     QVOPT_INVALID, 0},
    {"max_dma_ios=%d", MO_MAX_DMA_IOS, 0, U32MAX, "max dma I/Os pending during buffered I/O", 0, QVOPT_INVALID, 0},
    {"max_dma=%D", MO_MAX_DMA, 0, 0, "maximum I/O submitted to device layer", 0, QVOPT_INVALID, 0},
    {"max_dev=%D", MO_MAX_DEV, 0, GIB999, "max I/O size supported by devices", 0, QVOPT_INVALID, 0},
    {"dircachesize=%D", MO_DIRCACHESIZE, 0, U32MAX, "max memory consumption for directory cache", 0, QVOPT_INVALID, 0},
    {"zrnode_max=%d", MO_ZRNODE_MAX, 1, U32MAX, "maximum size of zrnode pool", 0, QVOPT_INVALID, 0},
    {"threads=%d", MO_THREADS, 12, 128, "kernel threads for async event handling", 0, QVOPT_INVALID, 0},
    {"dmnfsthreads=%d", MO_DMNFSTHREADS, 0, 0, "dmig worker threads for nfsd (managed only)", 0, QVOPT_INVALID, 0},
    {"nfsopen=%b", MO_NFSOPEN, 0, 0, "pass through open & close from nfsd (for use with xelfs only)", 1,
     QVOPT_INVALID, 0},
    {"noexec", MO_NOEXEC, 0, 0, "do not allow programs to be executed", 0, QVOPT_INVALID, 0},
    {"nosuid", MO_NOSUID, 0, 0, "do not honour set-user-ID and set-group-ID bits for execution", 0, QVOPT_INVALID, 0},
    {"nrtiotokenhold=%d", MO_NRTIOTOKENHOLD, 1, 10000, "hold time for non-realtime I/O tokens, seconds", 0,
     QVOPT_INVALID, 0},
    {"auto_concwrite=%b", MO_AUTO_CONCWRITE, 0, 1, "default to concurrent file writes, default off", 0,
     QVOPT_INVALID, 0},
    {"diskproxy=|client|server", MO_DISKPROXY, 0, 1, "enable Disk Proxy Client or Server", 0, QVOPT_INVALID, 0},
    {"proxypath=|rotate|balance|sticky|filestickyrotate|filestickybalance", MO_PROXYPATH, 0, 3,
     "client mode for load balancing across Proxy Servers", 0, QVOPT_INVALID, 0},
    {"proxyclient_rto=%d", MO_PX_RTO, 1, 3600, "read timeout for Disk Proxy Client, seconds", 0, QVOPT_INVALID, 0},
    {"proxyclient_wto=%d", MO_PX_WTO, 1, 3600, "write timeout for Disk Proxy Client, seconds", 0, QVOPT_INVALID, 0},
    {"timeout=%d", MO_TIMEOUT, 1, 65535, "timeout for fsm responses in 10th second", 0, QVOPT_INVALID, 0},
    {"syslog=|none|notice|info|debug", MO_SYSLOG, 0, 3, "syslog level", 0, QVOPT_INVALID, 0},
    {"recon=|hard|soft", MO_RECON, 0, 1, "hard or soft retry on fsm failure", 0, QVOPT_INVALID, 0},
    {"retrans=%d", MO_RETRANS, 1, 65535, "retry count for soft reconnects", 0, QVOPT_INVALID, 0},
    {"mnt_recon=|hard|soft", MO_MNT_RECON, 0, 1, "hard or soft retry during mounts", 0, QVOPT_INVALID, 0},
    {"mnt_retrans=%d", MO_MNT_RETRANS, 0, 65535, "retry limit during soft mounts", 0, QVOPT_INVALID, 0},
    {"mnt_retry=%d", MO_MNT_RETRY, 0, 65535, "mount retry count", 0, QVOPT_INVALID, 0},
    {"mnt_type=|fg|bg", MO_MNT_TYPE, 0, 1, "foreground or background mount", 0, QVOPT_INVALID, 0},
    {"io_penalty_time=%d", MO_IO_PENALTY, 1, U32MAX, "IO MultiPath Penalty Time", 0, QVOPT_INVALID, 0},
    {"io_retry_time=%d", MO_IO_RETRY, 0, U32MAX, "IO Request Retry Time", 0, QVOPT_INVALID, 0},
    {"loopdev=%b", MO_LOOPDEV, 0, 1, "loopback device special handling, default off", 0, QVOPT_INVALID, 0},
    {"bcacheprefersreaders=%b", MO_BCACHE_READERS, 0, 1, "buffer cache prefers readers, default off", 0,
     QVOPT_INVALID, 0},
    {"verbose=%b", MO_VERBOSE, 0, 1, "mount verbose, default off", 0, QVOPT_INVALID, 0},
    {"debug=%b", MO_DEBUG, 0, 1, "mount debug, default off", 0, QVOPT_INVALID, 0},
    {"nobrowse", MO_NOBROWSE, 0, 0, "should not be visible in GUI", 0, QVOPT_INVALID, 0},
    {"automounted", MO_AUTOMOUNTED, 0, 0, "mount performed by automounter", 0, QVOPT_INVALID, 0},
    {"clusteriosize=%D", MO_CLUSTERIOSIZE, 0, 0, "size to request for cluster io", 0, QVOPT_INVALID, 0},
    {"compat32", MO_COMPAT32, 0, 0, "readdir d_off capped at 31bits, inodes capped at 32bit", 0, QVOPT_INVALID, 0},
    {nullptr, 0, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
};

namespace {

// What the handlers of one ExtractOptions call share.
struct OptCtx {
    mntargs_t *args;
    // Holds what is for the mount command rather than the record: the kernel mount flags,
    // foreground or background, the retry count, verbose and debug.
    MntOptState_t *st;
    uint64_t mem;               // the machine's memory, bytes
    // Tells "not given" from a given 0: the first keeps the default in the record, the second is
    // refused after the parse.
    bool cap_given;
    uint64_t cap;               // kept wide until checked against its bound
    uint64_t cap_bound;         // MiB
    // Wording for the error message that explains cap_bound; it has to change together with the
    // bound.
    const char *cap_what;
};

// Each handler applies one parsed option; EXOPT_OK, or a result that ends
// the parse after its message.
typedef int (*OptApplyFn)(OptCtx &c, uint64_t v);
// Pairs a code with its handler; find_apply searches these rows by code, so their order does not
// matter.
struct OptApply {
    uint32_t code;
    OptApplyFn apply;
};

// Writes the bit both ways, so the last of several settings wins and a bit set by MntArgsDefaults
// can be turned off, as sparse=no does.
void set_opt(OptCtx &c, uint64_t bit, bool on)
{
    if (on)
        c.args->ma_mountoptions |= bit;
    else
        c.args->ma_mountoptions &= ~bit;
}

// Stores by truncation into the field's width, and sets the option's "given" bit.
template <auto Field, uint64_t Given = 0>
int store(OptCtx &c, uint64_t v)
{
    using T = std::remove_reference_t<decltype(c.args->*Field)>;
    // The field's own type decides how much survives: 4294967296 stored in a 32-bit field becomes
    // 0. The maximum in the option's MntOptions row therefore has to suit the width of the field.
    c.args->*Field = static_cast<T>(v);
    // Given is 0 for fields without such a bit, which leaves the options as they were.
    c.args->ma_mountoptions |= Given;
    return EXOPT_OK;
}
// For options without a value. It only sets the bit; no later word in the string clears it through
// this handler.
template <uint64_t Bit>
int flag(OptCtx &c, uint64_t)
{
    c.args->ma_mountoptions |= Bit;
    return EXOPT_OK;
}
// Only 1 counts as yes; any other value clears the bit.
template <uint64_t Bit>
int boolean(OptCtx &c, uint64_t v)
{
    set_opt(c, Bit, v == 1);
    return EXOPT_OK;
}
// Accepts the option without touching the record. The word still reaches the mtab text, because
// ExtractOptions copies the option string whole.
int ignore(OptCtx &, uint64_t) { return EXOPT_OK; }

// The iso8859 choice gives 0 for "1" and 1 for "15"; the record carries the
// character set itself, which the kernel client's name conversion reads
// (0 none, 1 ISO-8859-1, 15 ISO-8859-15).
int iso8859(OptCtx &c, uint64_t v)
{
    c.args->ma_iso8859 = v == 0 ? 1 : 15;
    return EXOPT_OK;
}
// The record stores the opposite sense: buffers=yes clears MA_OPT_NOBUFFERS. A zeroed record
// therefore means that buffering is on.
int buffers(OptCtx &c, uint64_t v)
{
    set_opt(c, MA_OPT_NOBUFFERS, v != 1);
    return EXOPT_OK;
}
int diskless(OptCtx &c, uint64_t v)
{
    set_opt(c, MA_OPT_DISKLESS, v != 0);
    return EXOPT_OK;
}
// The bit is cleared first, so a later "no" cancels an earlier "yes". Only a checked build accepts
// "yes"; elsewhere the parse ends with a usage error.
int allowdup(OptCtx &c, uint64_t v)
{
    c.args->ma_mountoptions &= ~MA_OPT_ALLOWDUPMOUNT;
    if (v != 1)
        return EXOPT_OK;
    if (!IsQvfsCheckedBuild()) {
        fprintf(stderr, "\nallowdupmount is not supported\n");
        return EXOPT_USAGE;
    }
    c.args->ma_mountoptions |= MA_OPT_ALLOWDUPMOUNT;
    return EXOPT_OK;
}
// Prints a notice and reports success, so a command line that still carries the option goes on to
// mount.
int deprecated_min(OptCtx &, uint64_t)
{
    fprintf(stderr, "\nbuffercachemin has been deprecated, ignoring\n");
    return EXOPT_OK;
}
int deprecated_max(OptCtx &, uint64_t)
{
    fprintf(stderr, "\nbuffercachemax has been deprecated, ignoring, see buffercachecap\n");
    return EXOPT_OK;
}
// The bound follows the memory size as seen when the option is parsed.
int bufcachecap(OptCtx &c, uint64_t v)
{
    // Nothing is checked or stored in the record yet: bcacheprefersreaders may follow later in the
    // string and widen the bound. ExtractOptions makes the check once all options are known.
    c.cap_given = true;
    c.cap = v;
    // Up to 4 GiB half the memory may be used; above that, the larger of 2048 MB and a tenth is
    // kept back. 4 GiB gives 2048. 8 GiB has a tenth of 819, so the bound is 8192 - 2048 = 6144.
    // 32 GiB has a tenth of 3276, so it is 32768 - 3276 = 29492. The first two rules meet at 4
    // GiB, where both give 2048.
    if (c.mem <= 4 * GiB) {
        c.cap_bound = (c.mem / 2) / MiB;
        c.cap_what = "50% of the system memory in MB";
    } else if ((c.mem / 10) / MiB <= 2048) {
        c.cap_bound = c.mem / MiB - 2048;
        c.cap_what = "system memory in MB minus 2048";
    } else {
        c.cap_bound = c.mem / MiB - (c.mem / 10) / MiB;
        c.cap_what = "90% of the system memory";
    }
    return EXOPT_OK;
}
// High and low marks at 75 % and 70 %, in 64 bits: the product of a large
// node count would not fit 32.
int zrnode_max(OptCtx &c, uint64_t v)
{
    // For zrnode_max=1000 the record gets 1000, 750 and 700. All three change together, so the
    // marks stay below the maximum whatever defaults were there before.
    c.args->ma_cachemax = static_cast<uint32_t>(v);
    c.args->ma_cachehigh = static_cast<uint32_t>(v * 75 / 100);
    c.args->ma_cachelow = static_cast<uint32_t>(v * 70 / 100);
    c.args->ma_mountoptions |= MA_OPT_ZRNODE_MAX;
    return EXOPT_OK;
}
int nfsopen(OptCtx &c, uint64_t v)
{
    if (v == 1)
        c.args->ma_mountoptions |= MA_OPT_NFSOPEN;
    return EXOPT_OK;
}
// Recorded twice: in the mount arguments for the client and in kflags for the mount call.
// apply_controls tests the first and sets both, so the two must stay in step.
int noexec(OptCtx &c, uint64_t)
{
    c.args->ma_mountoptions |= MA_OPT_NOEXEC;
    c.st->kflags |= MNT_KFLAG_NOEXEC;
    return EXOPT_OK;
}
// Unlike noexec this has no bit in the mount arguments; kflags is its only record, and
// apply_controls looks there.
int nosuid(OptCtx &c, uint64_t)
{
    c.st->kflags |= MNT_KFLAG_NOSUID;
    return EXOPT_OK;
}
// The server bit makes ExtractOptions read the disk-proxy server file after the parse; the client
// bit needs no file.
int diskproxy(OptCtx &c, uint64_t v)
{
    c.args->ma_mountoptions |= v == 0 ? MA_OPT_PROXY_CLIENT : MA_OPT_PROXY_SERVER;
    return EXOPT_OK;
}
int proxypath(OptCtx &c, uint64_t v)
{
    // Indexed by the position of the word in the proxypath row of MntOptions: "rotate" is 0 and
    // gives 1, "sticky" is 2 and gives 4. A position past the end leaves ma_pxpath alone.
    static const uint32_t methods[] = {1, 2, 4, 16, 8};
    if (v < sizeof methods / sizeof methods[0])
        c.args->ma_pxpath = methods[v];
    return EXOPT_OK;
}
int syslog_level(OptCtx &c, uint64_t v)
{
    // Indexed by the word's position in the syslog row: "none" gives 3, "notice" 5, "info" 6 and
    // "debug" 7. The default of 6 in MntArgsDefaults is thus "info".
    static const uint16_t levels[] = {3, 5, 6, 7};
    if (v < sizeof levels / sizeof levels[0])
        c.args->ma_sysloglevel = levels[v];
    return EXOPT_OK;
}
// "hard" comes first in the table and arrives as 0, so 0 sets the bit and "soft" clears it. Both
// bits are on by default.
template <uint64_t Bit>
int hard_soft(OptCtx &c, uint64_t v)
{
    set_opt(c, Bit, v == 0);
    return EXOPT_OK;
}
int mnt_type(OptCtx &c, uint64_t v)
{
    c.st->mnt_type = v == 0 ? MNT_TYPE_FG : MNT_TYPE_BG;
    return EXOPT_OK;
}
int mnt_retry(OptCtx &c, uint64_t v)
{
    c.st->retry_count = static_cast<int>(v);
    return EXOPT_OK;
}
int verbose(OptCtx &c, uint64_t v)
{
    c.st->verbose = static_cast<int>(v);
    return EXOPT_OK;
}
// Read only after the parse, when the disk-proxy server file is handled, so debug=yes works at any
// place in the string.
int debug(OptCtx &c, uint64_t v)
{
    c.st->debug = static_cast<int>(v);
    return EXOPT_OK;
}

// Codes without a row here ("clusteriosize") are reported and skipped.
const OptApply kApply[] = {
    {MO_RO, flag<MA_OPT_RDONLY>},
    {MO_SPARSE, boolean<MA_OPT_SPARSE>},
    {MO_ISO8859, iso8859},
    {MO_PROTECT_ALLOC, boolean<MA_OPT_PROTECT_ALLOC>},
    {MO_ATIMEDELAY, boolean<MA_OPT_ATIMEDELAY>},
    {MO_NOATIME, flag<MA_OPT_NOATIME>},
    {MO_NODIRATIME, flag<MA_OPT_NODIRATIME>},
    {MO_BUFFERS, buffers},
    {MO_DISKLESS, diskless},
    {MO_ALLOWDUP, allowdup},
    {MO_INGEST_SIZE, store<&mntargs_t::ma_ingest_max_seg_size, MA_OPT_INGEST_MAX_SEG_SIZE>},
    {MO_INGEST_AGE, store<&mntargs_t::ma_ingest_max_seg_age, MA_OPT_INGEST_MAX_SEG_AGE>},
    {MO_CACHEBUFSIZE, store<&mntargs_t::ma_cachebufsize>},
    {MO_BUFCACHEMIN, deprecated_min},
    {MO_BUFCACHEMAX, deprecated_max},
    {MO_BUFCACHECAP, bufcachecap},
    {MO_BUFLOWDIRTY, store<&mntargs_t::ma_bufferlowdirty>},
    {MO_BUFHIGHDIRTY, store<&mntargs_t::ma_bufferhighdirty>},
    {MO_BUFCACHE_READAHEAD, store<&mntargs_t::ma_buffercache_readahead, MA_OPT_BUFCACHE_READAHEAD>},
    {MO_BUFCACHE_IODS, store<&mntargs_t::ma_buffercache_iods>},
    {MO_AUTO_DMA_READ, store<&mntargs_t::ma_auto_dma_read_length, MA_OPT_AUTO_DMA_READ_LENGTH>},
    {MO_AUTO_DMA_WRITE, store<&mntargs_t::ma_auto_dma_write_length, MA_OPT_AUTO_DMA_WRITE_LENGTH>},
    {MO_MEMALIGN, store<&mntargs_t::ma_memalign, MA_OPT_MEMALIGN>},
    {MO_BLKBUFSIZE, store<&mntargs_t::ma_blkbufsize, MA_OPT_BLKBUFSIZE>},
    {MO_STRIPECLUSTERS, store<&mntargs_t::ma_stripeclusters>},
    {MO_MAX_DMA_IOS, store<&mntargs_t::ma_max_dma_ios, MA_OPT_MAX_DMA_IOS>},
    {MO_MAX_DMA, store<&mntargs_t::ma_max_dma>},
    {MO_MAX_DEV, store<&mntargs_t::ma_max_dev>},
    {MO_DIRCACHESIZE, store<&mntargs_t::ma_dircachesize, MA_OPT_DIRCACHESIZE>},
    {MO_ZRNODE_MAX, zrnode_max},
    {MO_THREADS, store<&mntargs_t::ma_ndmons>},
    {MO_DMNFSTHREADS, store<&mntargs_t::ma_nnfsdmons>},
    {MO_NFSOPEN, nfsopen},
    {MO_NOEXEC, noexec},
    {MO_NOSUID, nosuid},
    {MO_NRTIOTOKENHOLD, store<&mntargs_t::ma_nrtiotokenhold>},
    {MO_AUTO_CONCWRITE, boolean<MA_OPT_AUTO_CONCWRITE>},
    {MO_DISKPROXY, diskproxy},
    {MO_PROXYPATH, proxypath},
    {MO_PX_RTO, store<&mntargs_t::ma_px_read_timeout>},
    {MO_PX_WTO, store<&mntargs_t::ma_px_write_timeout>},
    {MO_TIMEOUT, store<&mntargs_t::ma_timeout>},
    {MO_SYSLOG, syslog_level},
    {MO_RECON, hard_soft<MA_OPT_RECON_HARD>},
    {MO_RETRANS, store<&mntargs_t::ma_retrans>},
    {MO_MNT_RECON, hard_soft<MA_OPT_MNT_RECON_HARD>},
    {MO_MNT_RETRANS, store<&mntargs_t::ma_mntretrans>},
    {MO_MNT_RETRY, mnt_retry},
    {MO_MNT_TYPE, mnt_type},
    {MO_IO_PENALTY, store<&mntargs_t::ma_io_penalty_time, MA_OPT_IO_PENALTY_TIME>},
    {MO_IO_RETRY, store<&mntargs_t::ma_io_retry_time, MA_OPT_IO_RETRY_TIME>},
    {MO_LOOPDEV, boolean<MA_OPT_LOOPDEV>},
    {MO_BCACHE_READERS, boolean<MA_OPT_BCACHE_PREFERS_READERS>},
    {MO_VERBOSE, verbose},
    {MO_DEBUG, debug},
    {MO_NOBROWSE, ignore},
    {MO_AUTOMOUNTED, ignore},
    {MO_COMPAT32, flag<MA_OPT_COMPAT32>},
};

// Null means that the code has no handler; the caller must test for it before calling.
const OptApply *find_apply(uint32_t code)
{
    for (const OptApply &a : kApply)
        if (a.code == code)
            return &a;
    return nullptr;
}

// Appends ",word" to a text of MNTARGS_OPTBUF_SIZE bytes; false (text
// unchanged) when it would not fit.
bool append_word(char *text, const char *word)
{
    size_t len = strlen(text), add = strlen(word);
    // Room is needed for the comma, the word and the terminator: "rw" plus "ro" is five characters
    // and takes six bytes.
    if (len + 1 + add >= MNTARGS_OPTBUF_SIZE)
        return false;
    text[len] = ',';
    // One byte more than the word, so that its terminator ends the new text.
    memcpy(text + len + 1, word, add + 1);
    return true;
}

// This host's client controls for the file system from the local port
// mapper: 0 with the rights and status (both 0 when none are set), or -1
// after printing why.
int GetLocalCentralCtl(const char *fsname, uint64_t *rights, uint32_t *status)
{
    *rights = 0;
    *status = 0;
    char host[256];
    if (FsmGetHostName(sizeof host, host) != 0) {
        fprintf(stderr, "Cannot get the FSS host name.\n");
        return -1;
    }
    char why[256] = "";
    int fd = FsmPMConnect(host, why, sizeof why);
    if (fd < 0) {
        fprintf(stderr, "%s\n", why);
        return -1;
    }
    char reason[FSMPM_REASON_LEN] = "";
    // Kept apart from the -1 of a failed connection: rc is the port mapper's answer, and the
    // reason text may be empty even on failure.
    int rc = FsmPMGetLocalCctls(fd, fsname, rights, status, reason);
    close(fd);
    if (rc == 0)
        return 0;
    if (reason[0] == '\0')
        ZrSnprintf(reason, sizeof reason, "port mapper answered %d", rc);
    fprintf(stderr, "\nCannot Get Local Central control info - %s\n", reason);
    *rights = 0;
    *status = 0;
    // CCTL_ANSWER_NONE means that no controls exist for this file system. The caller then gets
    // success with rights and status of 0, and apply_controls changes nothing. Any other failure
    // refuses the mount.
    return rc == CCTL_ANSWER_NONE ? 0 : -1;
}

// The controls narrow what the options asked for, unless the host has full
// access.
int apply_controls(mntargs_t *args, MntOptState_t *st, char *mtab_text, uint64_t rights, uint32_t status)
{
    // Without CCTL_ST_CONFIGURED the rights carry no meaning: a rights value of 0 would otherwise
    // read as "no exec, no setid" and restrict hosts that have no controls at all.
    if (!(status & CCTL_ST_CONFIGURED) || (rights & CCTL_FULL))
        return EXOPT_OK;
    // The text is extended before the bit is set, so on EXOPT_TOOLONG the record is unchanged.
    // When the user already asked for "ro", the word is in the text and is not added twice.
    if ((rights & CCTL_READONLY) && !(args->ma_mountoptions & MA_OPT_RDONLY)) {
        if (!append_word(mtab_text, "ro")) {
            fprintf(stderr, "Option string too long to add 'ro' (at most %d bytes)\n", MNTARGS_OPTBUF_SIZE - 1);
            return EXOPT_TOOLONG;
        }
        args->ma_mountoptions |= MA_OPT_RDONLY;
    }
    // Here a missing right restricts, whereas CCTL_READONLY above restricts by being present. A
    // user's own noexec has already set both places, so it is skipped.
    if (!(rights & CCTL_EXEC) && !(args->ma_mountoptions & MA_OPT_NOEXEC)) {
        args->ma_mountoptions |= MA_OPT_NOEXEC;
        st->kflags |= MNT_KFLAG_NOEXEC;
    }
    if (!(rights & CCTL_SETID) && !(st->kflags & MNT_KFLAG_NOSUID))
        st->kflags |= MNT_KFLAG_NOSUID;
    return EXOPT_OK;
}

// Tries the file named after the file system first and falls back to the common one when the first
// cannot be opened for whatever reason. Settings are never merged from both.
int read_proxy_server_file(const char *fsname, mntargs_t *args, int debug)
{
    char path[4096];
    ZrSnprintf(path, sizeof path, "%s/dpserver.%s", GetZrfsConfigDir(), fsname);
    FILE *fp = fopen(path, "re");
    if (fp == nullptr) {
        ZrSnprintf(path, sizeof path, "%s/dpserver", GetZrfsConfigDir());
        fp = fopen(path, "re");
    }
    if (fp == nullptr) {
        fprintf(stderr, "No Disk Proxy Server config file found.\n"
                        "See the qvdpscfg(1) and dpserver(4) man pages for instructions on creating one.\n");
        return EXOPT_PROXYFILE;
    }
    // path holds the name of the file that did open, so the parser's messages point at the right
    // one. The file stays owned here and is closed on success and failure alike.
    int rc = ParseDiskProxyServerConfig(path, fp, args, debug);
    fclose(fp);
    return rc == 0 ? EXOPT_OK : EXOPT_PROXYFILE;
}

} // namespace

// Asks the running kernel rather than the size of a pointer in this program. A failing uname() and
// machine names other than these two prefixes count as not 64-bit.
bool Get64bit(void)
{
    struct utsname u;
    if (uname(&u) != 0)
        return false;
    return strncmp(u.machine, "ia64", 4) == 0 || strncmp(u.machine, "x86_64", 6) == 0;
}

// The default for ma_buffercachecap, in MB. A machine with exactly 2 GiB already gets 128 or 256;
// only less memory gives 64.
uint32_t GetBufferCap(void)
{
    if (get_ram_size_in_bytes() < 2 * GiB)
        return 64;
    return Get64bit() ? 256 : 128;
}

// Run this before ExtractOptions, which changes single bits and fields and relies on the rest
// being set.
void MntArgsDefaults(mntargs_t *a)
{
    // Everything not named below starts as 0, including the "given" bits that tell which optional
    // values were set.
    memset(a, 0, sizeof *a);
    a->ma_ndmons = 12;
    a->ma_retrans = 12;
    a->ma_sysloglevel = 6;
    // The unit is a tenth of a second, so 100 is ten seconds.
    a->ma_timeout = 100;
    a->ma_mntretrans = 1;
    a->ma_mountoptions = MA_OPT_RECON_HARD | MA_OPT_MNT_RECON_HARD | MA_OPT_SPARSE;
    // These two are 70 % and 75 % of the 40960 below, the same ratios that zrnode_max applies.
    // Change the three together.
    a->ma_cachelow = 28672;
    a->ma_cachehigh = 30720;
    a->ma_cachemax = 40960;
    a->ma_cacheholdsecs = 45;
    a->ma_cachebufsize = 65536;
    a->ma_buffercachecap = GetBufferCap();
    a->ma_buffercache_iods = 8;
    a->ma_stripeclusters = 8;
    a->ma_dircachesize = 10485760;
    // 512 MiB.
    a->ma_max_dma = 0x20000000;
}

// Order matters here: length check, access controls, parse, checks that need several options,
// proxy file, and last the narrowing by the controls. args must already hold defaults, and
// mtab_text must have MNTARGS_OPTBUF_SIZE bytes. A result other than EXOPT_OK can leave args and
// st partly changed, so the caller should not mount with them.
int ExtractOptions(const char *fsname, const char *options, mntargs_t *args, MntOptState_t *st, char *mtab_text)
{
    // Only these two are reset; mnt_type, retry_count and verbose keep what the caller put there
    // unless an option sets them.
    st->debug = 0;
    st->kflags = 0;
    // An empty option string mounts read-write with the defaults, and the
    // access controls still apply to it.
    const char *opts = options != nullptr && options[0] != '\0' ? options : "rw";
    size_t len = strlen(opts);
    if (len >= MNTARGS_OPTBUF_SIZE) {
        fprintf(stderr, "Option string too long (%zu bytes, at most %d)\n", len, MNTARGS_OPTBUF_SIZE - 1);
        return EXOPT_TOOLONG;
    }
    // The unparsed string is kept, so mtab shows the user's own words; apply_controls may later
    // append "ro".
    memcpy(mtab_text, opts, len + 1);

    uint64_t rights = 0;
    uint32_t status = 0;
    // Asked before the parse, so a refused host gets that answer even when its options are faulty.
    // Failing to learn the controls also refuses the mount.
    if (GetLocalCentralCtl(fsname, &rights, &status) != 0) {
        fprintf(stderr, "Error in getting central control info \n");
        return EXOPT_DENIED;
    }
    if (rights & CCTL_DENY) {
        fprintf(stderr, "No access privilege to the file system!\n");
        return EXOPT_DENIED;
    }

    // The memory size is read once, so the bound set by bufcachecap and the one for
    // bcacheprefersreaders rest on the same figure.
    OptCtx c = {args, st, get_ram_size_in_bytes(), false, 0, 0, nullptr};
    const char *cur = opts;
    for (;;) {
        char value[512], msg[512];
        uint64_t v = 0;
        // Moves cur forward past each option; after an error cur shows where the parse stopped.
        uint32_t code = parse_option(&cur, MntOptions, &v, value, sizeof value, msg, sizeof msg);
        if (code == OPTION_END)
            break;
        if (code == OPTION_ERROR) {
            fprintf(stderr, "syntax error:\n\"%s\"\n", opts);
            // Puts the caret under the failing character. The 2 covers the opening quote and the
            // count from one: offset 3 is printed in column 5, where the caret lands.
            fprintf(stderr, "%*s\n", static_cast<int>(cur - opts + 2), "^");
            if (msg[0] != '\0')
                fprintf(stderr, "%s\n", msg);
            return EXOPT_USAGE;
        }
        if (code == OPTION_NOUSAGE)
            continue;
        const OptApply *a = find_apply(code);
        if (a == nullptr) {
            fprintf(stderr, "parse_option(): unknown value returned (%d)\n", static_cast<int>(code));
            continue;
        }
        // The first handler that fails ends the parse, and it has already printed its message.
        int rc = a->apply(c, v);
        if (rc != EXOPT_OK)
            return rc;
    }

    if (c.cap_given) {
        // With this option all of the memory is the limit: 8 GiB allows 8192 instead of the 6144
        // found by bufcachecap. Testing it here makes the order of the two options irrelevant.
        if (args->ma_mountoptions & MA_OPT_BCACHE_PREFERS_READERS) {
            c.cap_bound = c.mem / MiB;
            c.cap_what = "total system memory in MB";
        }
        // Checked at full width: a value past 32 bits must not wrap into range.
        if (c.cap == 0 || c.cap > c.cap_bound) {
            fprintf(stderr, "\nbuffercachecap=%llu must be between 1 and %llu (%s).\n",
                    static_cast<unsigned long long>(c.cap), static_cast<unsigned long long>(c.cap_bound),
                    c.cap_what);
            return EXOPT_USAGE;
        }
        args->ma_buffercachecap = static_cast<uint32_t>(c.cap);
    }
    uint64_t o = args->ma_mountoptions;
    // Sparse is on by default, so auto_concwrite=yes alone ends here; sparse=no must be given as
    // well.
    if ((o & MA_OPT_SPARSE) && (o & MA_OPT_AUTO_CONCWRITE)) {
        fprintf(stderr, "\nsparse=no must be specified with auto_concwrite=yes\n\n");
        return EXOPT_USAGE;
    }
    if ((o & MA_OPT_PROTECT_ALLOC) && (o & MA_OPT_AUTO_CONCWRITE)) {
        fprintf(stderr, "\nauto_concwrite and protect_alloc are mutually exclusive\n\n");
        return EXOPT_USAGE;
    }
    // Read after the whole string is parsed, so that the debug setting is final and no file is
    // opened for options that are refused anyway.
    if (o & MA_OPT_PROXY_SERVER) {
        int rc = read_proxy_server_file(fsname, args, st->debug);
        if (rc != EXOPT_OK)
            return rc;
    }
    // Last, so that it sees what the options chose and adds only the restrictions still lacking.
    return apply_controls(args, st, mtab_text, rights, status);
}

// ---- disk-proxy server file ----

namespace {

// One numeric setting of the server file with its inclusive range. The member pointer lets one
// loop store every setting without a case for each.
struct DpKeyword {
    const char *keyword;
    uint32_t min, max;
    uint32_t ProxyNicArgs_t::*field;
};
// The position of a row is also the index into values[] in ParseDiskProxyServerConfig, so a new
// setting needs only a row here.
const DpKeyword dpac[] = {
    {"tcp_window_size_kb", 0, 16384, &ProxyNicArgs_t::pn_windowsize},
    {"transfer_buffer_size_kb", 32, 1024, &ProxyNicArgs_t::pn_sbsize},
    {"transfer_buffer_count", 4, 128, &ProxyNicArgs_t::pn_sbcount},
    {"server_buffer_count", 4, 512, &ProxyNicArgs_t::pn_lbcount},
    {"daemon_threads", 2, 256, &ProxyNicArgs_t::pn_ndmons},
};
constexpr size_t NKEYS = sizeof dpac / sizeof dpac[0];
// Four words is the longest valid line: "interface", a name, "address" and a host.
enum { DP_LINE_MAX = 1024, DP_MAX_WORDS = 4 };

// A whole word that is an unsigned number (any base) within [min, max].
bool dp_value(const char *word, uint32_t min, uint32_t max, uint32_t *out)
{
    // strtoull() would skip leading blanks and accept a sign, turning "-1" into a huge number;
    // asking for a digit first rules out both.
    if (!isdigit(static_cast<unsigned char>(word[0])))
        return false;
    // strtoull() reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char *end = nullptr;
    // Base 0 follows the prefix: "0x20" is 32, and "010" is octal and gives 8.
    unsigned long long v = strtoull(word, &end, 0);
    if (errno != 0 || end == word || *end != '\0' || v < min || v > max)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// An all-zero address stands for "no address given" in the interface lines.
bool addr_is_zero(const in46addr_t *a)
{
    static const in46addr_t zero{};
    return memcmp(a, &zero, sizeof zero) == 0;
}

// Reads one line of at most DP_LINE_MAX - 1 characters; a longer one is
// consumed whole and reported as such. false at the end of the file.
bool dp_read_line(FILE *fp, char *line, bool *too_long)
{
    *too_long = false;
    if (fgets(line, DP_LINE_MAX, fp) == nullptr)
        return false;
    // No newline and not yet at the end of the file: the buffer is full. At the end of the file
    // this is just a last line without a newline.
    if (strchr(line, '\n') == nullptr && !feof(fp)) {
        // One more character decides. A newline or the end means that the line had exactly 1023
        // characters and fits; anything else makes it too long.
        int ch = fgetc(fp);
        if (ch == '\n' || ch == EOF)
            return true;
        *too_long = true;
        // The rest is consumed so that it is not taken for a new line, which would also put the
        // line numbers in messages out of step.
        while ((ch = fgetc(fp)) != EOF && ch != '\n') {
        }
    }
    return true;
}

} // namespace

// Returns 0, or 1 after printing why. A bad line does not stop the loop: it sets rejected, and
// reading goes on so that one run reports every bad line. args is written only when the whole file
// is accepted. The caller keeps fp and closes it.
int ParseDiskProxyServerConfig(const char *filename, FILE *fp, mntargs_t *args, int debug)
{
    SysNics_t *nics = static_cast<SysNics_t *>(calloc(1, sizeof(SysNics_t)));
    if (nics == nullptr) {
        fprintf(stderr, "%s: no memory for the interface list\n", filename);
        return 1;
    }
    GetAllNicBindings(nics);

    // Settings missing from the file stay 0 and are passed on as 0. A repeated keyword overwrites
    // the earlier value.
    uint32_t values[NKEYS] = {};
    ProxyNicArgs_t *entries = nullptr;
    uint32_t count = 0;
    bool rejected = false;
    char line[DP_LINE_MAX];
    bool too_long = false;
    for (int lineno = 1; dp_read_line(fp, line, &too_long); lineno++) {
        if (too_long) {
            fprintf(stderr, "%s line %d: line longer than %d characters\n", filename, lineno, DP_LINE_MAX - 1);
            rejected = true;
            continue;
        }
        char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        // Cuts the line end first, so that a line with only a line end counts as empty below.
        p[strcspn(p, "\r\n")] = '\0';
        if (*p == '\0' || *p == '#')
            continue;
        // One slot more than a valid line needs: a fifth word is stored, nw becomes 5, and the
        // line is refused instead of being silently cut to four words.
        char *words[DP_MAX_WORDS + 1] = {};
        int nw = 0;
        char *save = nullptr;
        for (char *w = strtok_r(p, " \t\r\n", &save); w != nullptr; w = strtok_r(nullptr, " \t\r\n", &save)) {
            if (nw > DP_MAX_WORDS)
                break;
            words[nw++] = w;
        }
        if (nw == 0)
            continue;
        if (nw > DP_MAX_WORDS) {
            fprintf(stderr, "%s line %d: too many keywords\n", filename, lineno);
            rejected = true;
            continue;
        }
        size_t k = 0;
        // Ends with k equal to NKEYS when no setting matches; the word can then only be
        // "interface".
        while (k < NKEYS && strcmp(words[0], dpac[k].keyword) != 0)
            k++;
        if (k < NKEYS) {
            if (nw != 2) {
                fprintf(stderr, "%s line %d: expected 1 argument with '%s'\n", filename, lineno, words[0]);
                rejected = true;
            } else if (!dp_value(words[1], dpac[k].min, dpac[k].max, &values[k])) {
                fprintf(stderr, "%s line %d: invalid value '%s'\n", filename, lineno, words[1]);
                rejected = true;
            }
            continue;
        }
        if (strcmp(words[0], "interface") != 0) {
            fprintf(stderr, "%s line %d: unknown keyword '%s'\n", filename, lineno, words[0]);
            rejected = true;
            continue;
        }
        // Two words are "interface NAME", four are "interface NAME address HOST". Three would
        // leave "address" without a host.
        if (nw != 2 && nw != 4) {
            fprintf(stderr, "%s line %d: expected 1 or 3 arguments with '%s'\n", filename, lineno, words[0]);
            rejected = true;
            continue;
        }
        in46addr_t addr{};
        if (nw == 4) {
            if (strcmp(words[2], "address") != 0) {
                fprintf(stderr, "%s line %d: unknown keyword '%s'\n", filename, lineno, words[2]);
                rejected = true;
                continue;
            }
            // A host that does not resolve names no usable address: the
            // file is rejected like any other bad line.
            if (GetHostByName(words[3], &addr) != 0) {
                fprintf(stderr, "%s line %d: invalid address '%s'\n", filename, lineno, words[3]);
                rejected = true;
                continue;
            }
        }
        const NicInfo_t *nic = nullptr;
        // The count is held to the array size as well. There is no early exit, so the last entry
        // with that name is used.
        for (int i = 0; i < nics->si_count && i < ZR_MAX_NICS; i++)
            if (strcmp(nics->si_nic[i].ni_name, words[1]) == 0)
                nic = &nics->si_nic[i];
        // Only a warning: the file is not rejected, so it may name interfaces this machine lacks.
        // If no interface is left at the end, the check on count fails.
        if (nic == nullptr) {
            fprintf(stderr, "%s line %d: unknown interface '%s'\n", filename, lineno, words[1]);
            fprintf(stderr, "Warning: skipping interface '%s'\n", words[1]);
            continue;
        }
        // Never reads past ni_ipaddr, even when the count is larger than the array.
        int naddrs = nic->ni_ipaddr_count < ZR_NIC_MAX_IPADDRS ? nic->ni_ipaddr_count : ZR_NIC_MAX_IPADDRS;
        // A given address must belong to the named interface. Without one, the interface's address
        // is used if it has exactly one; with none or several the choice is not clear and the line
        // is refused.
        if (!addr_is_zero(&addr)) {
            bool found = false;
            for (int i = 0; i < naddrs && !found; i++)
                found = memcmp(&nic->ni_ipaddr[i], &addr, sizeof addr) == 0;
            if (!found) {
                char text[256];
                fprintf(stderr, "%s line %d: address %s not found on interface '%s'\n", filename, lineno,
                        RawIp(&addr, text), words[1]);
                rejected = true;
                continue;
            }
        } else if (naddrs == 1) {
            addr = nic->ni_ipaddr[0];
        } else {
            fprintf(stderr, "%s line %d: must specify address for interface '%s'\n", filename, lineno, words[1]);
            rejected = true;
            continue;
        }
        // The result goes into its own variable: when realloc() fails, the old array is still
        // valid and entries must keep it so that it can be freed below.
        auto *grown = static_cast<ProxyNicArgs_t *>(realloc(entries, (count + 1) * sizeof(ProxyNicArgs_t)));
        if (grown == nullptr) {
            fprintf(stderr, "%s line %d: no memory for interfaces\n", filename, lineno);
            rejected = true;
            continue;
        }
        entries = grown;
        ProxyNicArgs_t *e = &entries[count++];
        // realloc() leaves the added part uninitialised, and not every field is set here.
        memset(e, 0, sizeof *e);
        ZrSnprintf(e->pn_macaddr, sizeof e->pn_macaddr, "%s", nic->ni_mac);
        e->pn_nicip = addr;
    }
    // The entries hold copies of the MAC and the address, so nothing points into nics any more.
    free(nics);

    if (!rejected && count == 0) {
        fprintf(stderr, "%s: must specify at least one interface\n", filename);
        rejected = true;
    }
    if (rejected) {
        // entries may still be null here, which free() accepts.
        free(entries);
        return 1;
    }
    for (uint32_t i = 0; i < count; i++) {
        ProxyNicArgs_t *e = &entries[i];
        e->pn_flags = 1;
        // Settings apply to the whole file, not to the interface line next to them. Copying them
        // only after the last line lets a setting stand before or after the interfaces.
        for (size_t k = 0; k < NKEYS; k++)
            e->*dpac[k].field = values[k];
        if (debug) {
            char text[256];
            printf("MAC %s addr %s windowsize %uK sbsize %uK sbcount %u lbcount %u ndmons %u\n", e->pn_macaddr,
                   RawIp(&e->pn_nicip, text), e->pn_windowsize, e->pn_sbsize, e->pn_sbcount, e->pn_lbcount,
                   e->pn_ndmons);
        }
    }
    args->ma_numnicargs = count;
    // The record holds the pointer as an integer. The array now belongs to whoever owns args and
    // must stay allocated as long as the record is in use.
    args->ma_proxynicargs = reinterpret_cast<uintptr_t>(entries);
    return 0;
}

const char *GetSyslogName(unsigned level)
{
    // Indexed by the level itself; 5, 6 and 7 match the numbers that syslog_level stores for these
    // words.
    static const char *const SyslogNames[] = {"none", "inval", "inval", "inval", "inval", "notice", "info", "debug"};
    // The parameter is unsigned, so a negative number passed in becomes a large one and gives
    // "none" as well.
    return level < sizeof SyslogNames / sizeof SyslogNames[0] ? SyslogNames[level] : "none";
}
