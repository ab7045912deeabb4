// The kernel client's statistics tables: help arrays, values and the group.
#include "client/kelstat/kelstat_qvfs.h"

namespace {

// Builds the client's four global statistics tables as static data. Small constexpr builders turn
// short argument lists into help entries, the help arrays describe each statistic in index order,
// and the values arrays hold the numbers under the same indexes. table() then ties one help array,
// one values array and their count into a table. The link between an enum constant in the header,
// a help entry and a value is position alone, so all three must change together.
constexpr kelstat_type_t T = KELSTAT_TYPE_TIME;
constexpr kelstat_type_t S = KELSTAT_TYPE_SUM;
constexpr kelstat_type_t L = KELSTAT_TYPE_LVL;
constexpr kelstat_type_t C = KELSTAT_TYPE_CNT;
// Marks the entry that closes each help array; it describes no statistic and has no value slot.
constexpr kelstat_type_t END = KELSTAT_TYPE_INVALID;

// A statistic of a global table: priority 300, audience 0x7, subject 0x1,
// no detail and no suffix.
constexpr kelstat_help_t G(kelstat_type_t type, const char *title, const char *summary)
{
    // The initializer is positional: title and summary are both strings, so swapping them would
    // still compile.
    return kelstat_help_t{type, title, summary, nullptr, 300, 0x7, 0x1, nullptr, 0};
}

// A statistic of the I/O tables: audience 0x7, subject 0x2.
constexpr kelstat_help_t IO(kelstat_type_t type, const char *title, const char *summary, int32_t prio,
                            const char *detail, const char *suffix)
{
    // Detail goes before prio here, the reverse of the parameter order, and suffix comes after the
    // audience and subject masks.
    return kelstat_help_t{type, title, summary, detail, prio, 0x7, 0x2, suffix, 0};
}

// A global table's own help.
constexpr kelstat_help_t TBL(const char *title, const char *summary)
{
    return kelstat_help_t{KELSTAT_TYPE_TBL, title, summary, nullptr, 300, 0x7, 0x1, "Tbl", 0};
}

// The extra element holds the end entry: KELSTAT_VFSOPS_UNMOUNT is 2 and finds "Unmount", while
// index 3, KELSTAT_VFSOPS_NSTATS, finds the end. One entry too many fails to compile, but one too
// few leaves a zeroed last element without any error.
kelstat_help_t help_vfsops[KELSTAT_VFSOPS_NSTATS + 1] = {
    G(T, "Mount", "Client mount requests."),
    G(T, "Mount Error", "Client failed mount requests."),
    G(T, "Unmount", "Client unmount request."),
    G(END, "End VFSOPS", "End VFSOPS Events"),
};

// Keep this in the order of kelstat_help_tbl_bcache_e: an entry inserted in the middle without its
// enum constant gives every later value its neighbour's title. The last statistic is
// KELSTAT_SKIP_FLUSHC at 18, and the end entry sits at 19.
kelstat_help_t help_bcache[KELSTAT_BCACHE_NSTATS + 1] = {
    G(T, "Bwait", "Client buffer waits."),
    G(T, "buf thread", "Client buffer thread issued 1 buffer."),
    G(T, "fluser ran", "client buffer flusher ran."),
    G(L, "fluser ndone", "client buffer flusher issued N buffers."),
    G(C, "Wflush Rv", "Client wake flusher for reserved space."),
    G(C, "Wflush Hi", "Client wake flusher hit high water."),
    G(C, "BC hits", "Client buffer cache hits."),
    G(C, "BC miss", "Client buffer cache misses."),
    G(L, "BC dirty", "Buffers concurrently dirty."),
    G(L, "File dirty", "Dirty buffers on one file."),
    G(L, "MI dirty", "Dirty buffer on one file system."),
    G(L, "Rsvd grntd", "Reserved space granted."),
    G(C, "Rsvd fail", "Failed to obtain reserved space for a write."),
    G(L, "Rsvd reqs", "Requests for reserved space."),
    G(L, "Synca bufs", "# of buffers zrsyncattr started when > 0."),
    G(L, "Synca zrps", "# of file's attributes zrsyncattr flushed."),
    G(L, "Synca clos", "# of files zrsyncattr closed."),
    G(T, "Synca runs", "Runs of zrsyncattr"),
    G(L, "Synca skipc", "# of times zrsyncattr's flush skipped buffers (lvl not skipped)."),
    G(END, "End BCACHE", "End BCACHE Events"),
};

// Shared by the read and write time entries. The two literals join into one string, so the space
// ending the first keeps the words apart.
const char kIoTimeDetail[] =
    "This measures the time between the request (I/O descriptor) being allocated to when the physical I/O "
    "requrest was completed. This includes mapping extents, submitting the I/O, memory allocation and cleanup.";

// The values arrays have no slot for the end entry: values_vfsops has indexes 0 to 2, while its
// help array goes up to 3. Static storage starts them zeroed.
kelstat_t values_vfsops[KELSTAT_VFSOPS_NSTATS];
kelstat_t values_vnops[KELSTAT_VNOPS_NSTATS];
kelstat_t values_bcache[KELSTAT_BCACHE_NSTATS];
kelstat_t values_iodesc[KELSTAT_IODESC_NSTATS];

// A static table: nothing of it is allocated, so nothing is freed.
constexpr kelstat_tbl_t table(const kelstat_help_t &own, kelstat_help_t *help, kelstat_t *values, uint32_t n)
{
    // The braces give the members not set below a defined initial value.
    kelstat_tbl_t t{};
    // Copied, because the caller's TBL() result is a temporary that ends with the table's
    // initialization.
    t.kelstat_help = own;
    // Only the pointers are kept, so both arrays must outlive the table; here they are static.
    t.kelstat_help_array = help;
    t.kelstat_array = values;
    // Counts the statistics without the end entry, so it is also the exact length of the values
    // array.
    t.kelstat_array_sz = n;
    return t;
}

} // namespace

// Shared by the global table and each mount's own.
kelstat_help_t kelstat_help_tbl_vnops[KELSTAT_VNOPS_NSTATS + 1] = {
    G(T, "Lookup", "Client successful lookup requests."),
    G(T, "Lookup Misses", "Client failed lookup requests."),
    G(T, "Create", "Client successful create requests."),
    G(T, "Link", "Client link requests."),
    G(T, "Open", "Client open requests."),
    G(T, "Close", "Client close requests."),
    G(T, "Close Last Ref", "Client process last reference requests."),
    G(T, "Flush", "Client flush requests."),
    G(T, "Delete", "Client delete requests."),
    G(T, "Truncate", "Client truncate requests."),
    G(T, "Read Calls", "Client read requests."),
    G(S, "Read Bytes", "Client number of bytes read."),
    G(T, "Write Calls", "Client write requests."),
    G(S, "Write Bytes", "Client number of bytes written."),
    G(END, "End VNOPS", "End VNOPS Events"),
};

// Transfers come as pairs of time and bytes, read before write, at priority 200; errors and
// retries follow at 100. KELSTAT_IODESC_RETRY_WRT is 7, the last before the end entry at 8.
kelstat_help_t kelstat_help_tbl_iodesc[KELSTAT_IODESC_NSTATS + 1] = {
    IO(T, "Rd Time Dev", "Time to read per device request.", 200, kIoTimeDetail, "uSecs"),
    IO(S, "Rd Bytes Dev", "Number of bytes read per device request.", 200,
       "Number of bytes read for operations per individual read request to physical media.", "Bytes"),
    IO(T, "Wrt Time Dev", "Time to write per device request.", 200, kIoTimeDetail, "uSecs"),
    IO(S, "Wrt Bytes Dev", "Number of bytes written per device request.", 200,
       "Number of bytes written for operations per individual write request to physical media.", "Bytes"),
    IO(C, "Err Rd", "Number of errors for physical I/O read requests.", 100,
       "Number of errors for individual I/O read operations to physical media.", "Errors"),
    IO(C, "Err Wrt", "Number of errors for physical I/O write requests.", 100,
       "Number of errors for individual I/O write operations to physical media.", "Errors"),
    IO(C, "Retry Rd", "Number of retries for I/O read requests.", 100,
       "Number of retries of individual I/O read operations to physical media or over the LAN proxy.", "Errors"),
    IO(C, "Retry Wrt", "Number of retries for physical I/O write requests.", 100,
       "Number of retries of individual I/O write operations to physical media or over the LAN proxy.", "Errors"),
    IO(END, "End Events", "End IODESC Events", 0, nullptr, nullptr),
};

// Starts empty: defining the tables below does not put them in the group.
kelstat_grp_t kelstat_grp_qvfs = {};
kelstat_tbl_t kelstat_tbl_vfsops =
    table(TBL("Global.VFSOPS", "Statistics for QVFS client VFS operations."), help_vfsops, values_vfsops,
          KELSTAT_VFSOPS_NSTATS);
// The help array is shared with other tables, but values_vnops belongs to this one, so editing a
// help entry changes the description everywhere while the numbers stay separate.
kelstat_tbl_t kelstat_tbl_vnops = table(TBL("Global.VNOPS", "Statistics for QVFS client file operations."),
                                        kelstat_help_tbl_vnops, values_vnops, KELSTAT_VNOPS_NSTATS);
kelstat_tbl_t kelstat_tbl_bcache = table(TBL("Global.BCACHE", "Statistics for QVFS client bcache."), help_bcache,
                                         values_bcache, KELSTAT_BCACHE_NSTATS);
// The table's own help has subject 0x1 from TBL, while its entries carry 0x2 from IO.
kelstat_tbl_t kelstat_tbl_iodesc = table(TBL("Global.Io", KELSTAT_IODESC_SUMMARY), kelstat_help_tbl_iodesc,
                                         values_iodesc, KELSTAT_IODESC_NSTATS);
