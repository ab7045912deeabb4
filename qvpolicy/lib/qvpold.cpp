// The policy daemon's configuration and parameter record, event schedules,
// event-file names and candidate paths, statistics, inode locks, time
// stamps, namespace saving, bulk links and the debug switches.
#include "qvpolicy/lib/qvpold.h"
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <string>
#include "extapi/zrapi.h"
#include "extapi/zrapi_int.h"
#include "libutil/zrenv.h"
#include "libutil/zrfile.h"
#include "libutil/zrlog.h"
#include "libutil/zropts.h"
#include "libutil/zrpanic.h"
#include "qvpolicy/lib/qvpoldm.h"

// Params holds the daemon's settings: it gets its defaults at static initialization, and
// parse_qvpolicy_config_file then turns a text file into options, which apply_config writes into
// it one by one. Event types are tied to file names, entry sizes and counters by small lookups, so
// a new event type has to be added to each lookup that should know it. Link and unlink requests
// are gathered by add_bulk_link_record and sent by execute_bulk_link, either when a batch is full
// or when the caller flushes a partly filled one. Inode locks are shared stripes that set
// themselves up on first use. The remaining functions are standalone helpers that work on paths,
// directories and debug flags.
qvpolicyd_params_t Params;

namespace {

// Builds a complete record by value, so start-up and qvpol_params_reset share one set of defaults
// and cannot drift apart.
qvpolicyd_params_t defaults_of(void)
{
    // Value initialization leaves each schedule's trigger_sched and trigger_str null, which
    // free_event_sched relies on when it later runs over a schedule that never had a trigger.
    qvpolicyd_params_t p{};
    p.rep_threads = p.ingest_threads = p.event_threads = p.delete_threads = p.cloud_delete_threads = p.cmd_threads = 4;
    p.rep_interval.sched_interval = 60;
    p.ingest_interval.sched_interval = 60;
    p.delete_interval.sched_interval = 180;
    p.cloud_delete_interval.sched_interval = 180;
    p.truncate_interval.sched_interval = 300;
    p.fsspace_interval.sched_interval = 180;
    p.compact_interval.sched_interval = 28800;
    p.check_interval.sched_interval = 120;
    p.sched_interval.sched_interval = 60;
    p.rep_retry_interval.sched_interval = 180;
    p.rescan_interval.sched_interval = 0;
    p.delete_cycle = p.cloud_delete_cycle = 50;
    p.minimum_compact = 268435456;
    p.queue_buffer_cnt = 1024;
    p.queue_idle_time = 600;
    p.debug_flags = 0;
    p.data_buffer_size = 4194304;
    p.log_size = 1048576;
    p.log_count = 4;
    p.bnp_version = 4;
    p.rep_port = 14500;
    p.bfst_port = 1062;
    // -1 lies below the ranges the option table accepts for these three (they start at 0), so it
    // can be told apart from a configured 0.
    p.keepalive_idle = p.keepalive_count = p.keepalive_interval = -1;
    // Both thresholds are in MB, as their option rows say: 32768 is 32 GB and 10240 is 10 GB. The
    // throttle mark lies above the stop mark, so shrinking free space reaches throttling first.
    p.bfst_lowspace_throttle = 32768;
    p.bfst_lowspace_stop = 10240;
    return p;
}

// Fills Params before main runs. It has to stay below the definition of Params, because objects
// within one source file are initialized in order of definition. Static constructors in other
// source files have no such guarantee and may still see zeros.
struct ParamsInit {
    ParamsInit() { Params = defaults_of(); }
} params_init;

// Ids link a row of ConfigOptions to its case in apply_config. They start at 1, while the closing
// row of the table carries 0, so no real option shares that id.
enum Cfg : uint32_t {
    C_rep_threads = 1, C_ingest_threads, C_delete_threads, C_cloud_delete_threads, C_event_threads, C_cmd_threads,
    C_idle_conn, C_rep_interval, C_ingest_interval, C_delete_interval, C_cloud_delete_interval, C_delete_cycle,
    C_cloud_delete_cycle, C_trunc_interval, C_fsspace_interval, C_compact_interval, C_rescan_interval,
    C_minimum_compact, C_sched_interval, C_rep_retry_interval, C_data_buffer_size, C_debug, C_log_size, C_log_count,
    C_bnp_version, C_rep_port, C_bfst_port, C_keepalive_idle, C_keepalive_count, C_keepalive_interval,
    C_lowspace_throttle, C_lowspace_stop,
};

// Each row gives the option's pattern, its id and its lowest and highest value. The "was_" and
// "objs_" spellings share an id, so both reach the same case in apply_config. Interval rows with
// "%s" pass their text on to parse_event_sched, which is why their numeric limits are 0, while
// "%t" rows deliver a number. A new option needs a row here, an id in Cfg and, unless it is a
// plain interval listed in sched_of, a case in apply_config.
const Option ConfigOptions[] = {
    {"replicate_threads=%d", C_rep_threads, 2, 16, "number of replication threads", 0, QVOPT_INVALID, 0},
    {"ingest_threads=%d", C_ingest_threads, 2, 256, "number of ingest threads", 0, QVOPT_INVALID, 0},
    {"delete_threads=%d", C_delete_threads, 1, 16, "number of delete threads", 0, QVOPT_INVALID, 0},
    {"was_delete_threads=%d", C_cloud_delete_threads, 1, 64, "number of object-storage delete threads", 1,
     QVOPT_INVALID, 0},
    {"objs_delete_threads=%d", C_cloud_delete_threads, 1, 64, "number of object-storage delete threads", 0,
     QVOPT_INVALID, 0},
    {"event_threads=%d", C_event_threads, 2, 256, "number of event threads", 0, QVOPT_INVALID, 0},
    {"cmd_threads=%d", C_cmd_threads, 2, 16, "number of command processing threads", 0, QVOPT_INVALID, 0},
    {"idle_conn=%t", C_idle_conn, 0, 0xFFFFFFFFu, "idle time to hold block-pool connections", 0, QVOPT_INVALID, 0},
    {"replicate_interval=%t", C_rep_interval, 0, 0xFFFFFFFFu, "interval between processing replicate events", 0,
     QVOPT_INVALID, 0},
    {"ingest_interval=%t", C_ingest_interval, 0, 0xFFFFFFFFu, "interval between processing ingest events", 0,
     QVOPT_INVALID, 0},
    {"delete_interval=%s", C_delete_interval, 0, 0, "schedule for processing delete events", 0, QVOPT_INVALID, 0},
    {"was_delete_interval=%s", C_cloud_delete_interval, 0, 0, "schedule for processing object-storage delete events",
     1, QVOPT_INVALID, 0},
    {"objs_delete_interval=%s", C_cloud_delete_interval, 0, 0,
     "schedule for processing object-storage delete events", 0, QVOPT_INVALID, 0},
    {"delete_cycle=%d", C_delete_cycle, 1, 100, "percentage of time to allow deletes to run", 0, QVOPT_INVALID, 0},
    {"was_delete_cycle=%d", C_cloud_delete_cycle, 1, 100, "the same for object-storage deletes", 1, QVOPT_INVALID, 0},
    {"objs_delete_cycle=%d", C_cloud_delete_cycle, 1, 100, "the same for object-storage deletes", 0, QVOPT_INVALID,
     0},
    {"trunc_interval=%t", C_trunc_interval, 0, 0xFFFFFFFFu, "interval between processing truncation events", 0,
     QVOPT_INVALID, 0},
    {"fsspace_interval=%t", C_fsspace_interval, 0, 0xFFFFFFFFu, "interval to monitor file-system low space conditions",
     0, QVOPT_INVALID, 0},
    {"compact_interval=%s", C_compact_interval, 0, 0, "schedule to run block-pool compaction", 0, QVOPT_INVALID, 0},
    {"rescan_interval=%s", C_rescan_interval, 0, 0, "schedule to rescan the file system for work", 0, QVOPT_INVALID,
     0},
    {"minimum_compact=%t", C_minimum_compact, 1, 0xFFFFFFFFu,
     "minimum potential block-pool free space before compaction runs", 0, QVOPT_INVALID, 0},
    {"sched_interval=%t", C_sched_interval, 60, 0xFFFFFFFFu, "interval to check for scheduled replication", 0,
     QVOPT_INVALID, 0},
    {"rep_retry_interval=%t", C_rep_retry_interval, 180, 0xFFFFFFFFu, "time before a failed replication is retried",
     0, QVOPT_INVALID, 0},
    {"data_buffer_size=%D", C_data_buffer_size, 524288, 33554432, "file transfer maximum buffer size", 0,
     QVOPT_INVALID, 0},
    {"debug=%D", C_debug, 0, 0xFFFFFFFFu, "debug trace settings", 0, QVOPT_INVALID, 0},
    {"log_size=%D", C_log_size, 0, 0xFFFFFFFFu, "log file size", 0, QVOPT_INVALID, 0},
    {"log_count=%d", C_log_count, 0, 0xFFFFFFFFu, "log file count", 0, QVOPT_INVALID, 0},
    {"bnp_version=|BNP3|BNP4", C_bnp_version, 0, 0, "block-pool network protocol version", 0, QVOPT_INVALID, 0},
    // Ports lie in 1 to 65535; a larger number is refused, never cut.
    {"rep_port=%d", C_rep_port, 1, 65535, "network port for replication", 0, QVOPT_INVALID, 0},
    {"bfst_port=%d", C_bfst_port, 1, 65535, "port for block-pool communication", 0, QVOPT_INVALID, 0},
    {"keepalive_idle=%d", C_keepalive_idle, 0, 7200, "TCP keep-alive idle period", 0, QVOPT_INVALID, 0},
    {"keepalive_count=%d", C_keepalive_count, 0, 20, "TCP keep-alive probe count", 0, QVOPT_INVALID, 0},
    {"keepalive_interval=%d", C_keepalive_interval, 0, 300, "TCP keep-alive probe interval", 0, QVOPT_INVALID, 0},
    {"bfst_lowspace_throttle=%d", C_lowspace_throttle, 0, 1048576,
     "block-pool free space threshold for throttling ingest, in MB", 0, QVOPT_INVALID, 0},
    {"bfst_lowspace_stop=%d", C_lowspace_stop, 0, 1048576,
     "block-pool free space threshold for stopping ingest, in MB", 0, QVOPT_INVALID, 0},
    {nullptr, 0, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
};

// Maps an option id to its schedule in Params, or null when the id is no schedule. apply_config
// uses that null to detect an id that it has no case for.
event_sched_t *sched_of(uint32_t id)
{
    switch (id) {
    case C_delete_interval: return &Params.delete_interval;
    case C_cloud_delete_interval: return &Params.cloud_delete_interval;
    case C_compact_interval: return &Params.compact_interval;
    case C_rescan_interval: return &Params.rescan_interval;
    case C_rep_interval: return &Params.rep_interval;
    case C_ingest_interval: return &Params.ingest_interval;
    case C_trunc_interval: return &Params.truncate_interval;
    case C_fsspace_interval: return &Params.fsspace_interval;
    case C_sched_interval: return &Params.sched_interval;
    case C_rep_retry_interval: return &Params.rep_retry_interval;
    default: return nullptr;
    }
}

// 0, or -1 with a message in msg.
int apply_config(uint32_t id, uint64_t num, char *value, char *msg, size_t msgsz)
{
    // The table's upper limits do not exceed 0xFFFFFFFF, so a number within its row's range loses
    // nothing in this cast.
    uint32_t n32 = (uint32_t)num;
    switch (id) {
    case C_rep_threads: Params.rep_threads = n32; break;
    case C_ingest_threads: Params.ingest_threads = n32; break;
    case C_delete_threads: Params.delete_threads = n32; break;
    case C_cloud_delete_threads: Params.cloud_delete_threads = n32; break;
    case C_event_threads: Params.event_threads = n32; break;
    case C_cmd_threads: Params.cmd_threads = n32; break;
    case C_idle_conn: Params.queue_idle_time = n32; break;
    case C_delete_cycle: Params.delete_cycle = n32; break;
    case C_cloud_delete_cycle: Params.cloud_delete_cycle = n32; break;
    case C_minimum_compact: Params.minimum_compact = n32; break;
    case C_data_buffer_size: Params.data_buffer_size = n32; break;
    case C_debug: Params.debug_flags = n32; break;
    case C_log_size: Params.log_size = n32; break;
    case C_log_count: Params.log_count = n32; break;
    // The number counts up from version 3: 0 stores 3 and 1 stores 4. Changing the order of the
    // choices in the option row would change what is stored here.
    case C_bnp_version: Params.bnp_version = 3 + (int32_t)num; break;
    case C_rep_port: Params.rep_port = (int32_t)num; break;
    case C_bfst_port: Params.bfst_port = (int32_t)num; break;
    case C_keepalive_idle: Params.keepalive_idle = (int32_t)num; break;
    case C_keepalive_count: Params.keepalive_count = (int32_t)num; break;
    case C_keepalive_interval: Params.keepalive_interval = (int32_t)num; break;
    case C_lowspace_throttle: Params.bfst_lowspace_throttle = num; break;
    case C_lowspace_stop: Params.bfst_lowspace_stop = num; break;
    case C_delete_interval:
    case C_cloud_delete_interval:
    case C_compact_interval:
    case C_rescan_interval: {
        event_sched_t *es = sched_of(id);
        // parse_event_sched leaves an old trigger in place when the new text is a plain interval.
        // Without this call, going from a bracketed schedule to "180" would keep the old trigger
        // beside the new interval.
        free_event_sched(es);
        return parse_event_sched(es, value, msg, msgsz);
    }
    default: {
        // The plain "%t" intervals arrive here and set sched_interval alone; their trigger fields
        // are not touched.
        event_sched_t *es = sched_of(id);
        if (es == nullptr) {
            ZrSnprintf(msg, msgsz, "unknown option");
            return -1;
        }
        es->sched_interval = n32;
        break;
    }
    }
    return 0;
}

}  // namespace

// Releases the trigger and its text and nulls both pointers, so a second call on the same schedule
// does nothing. The interval numbers keep their values.
void free_event_sched(event_sched_t *es)
{
    if (es->trigger_sched != nullptr)
        free_entry(es->trigger_sched);
    free(es->trigger_str);
    es->trigger_sched = nullptr;
    es->trigger_str = nullptr;
}

// Returns Params to its defaults. It frees trigger data, so no other thread may be using a
// schedule while it runs.
void qvpol_params_reset(void)
{
    // The list has to name each schedule in Params that can own a trigger. One left out would leak
    // its trigger when the record is overwritten below.
    event_sched_t *all[] = {&Params.rep_interval, &Params.ingest_interval, &Params.delete_interval,
                            &Params.cloud_delete_interval, &Params.truncate_interval, &Params.fsspace_interval,
                            &Params.compact_interval, &Params.check_interval, &Params.sched_interval,
                            &Params.rep_retry_interval, &Params.rescan_interval};
    for (event_sched_t *es : all)
        free_event_sched(es);
    // The schedules must be freed before this assignment, since it overwrites the only pointers to
    // their trigger data.
    Params = defaults_of();
}

// Accepts either a bracketed trigger or an interval, optionally followed by a second interval that
// goes to elapsed_time. For example, "300 60" sets sched_interval to 300 and elapsed_time to 60,
// provided parse_interval reads both as bare numbers. Returns 0, or -1 with a message in errstr.
// The caller should pass errstr as an empty string, because the fallback messages are written only
// when it is still empty.
int parse_event_sched(event_sched_t *es, char *str, char *errstr, size_t errlen)
{
    const char *cur = str;
    if (str[0] == '[') {
        const char *close = strchr(str, ']');
        if (close == nullptr) {
            ZrSnprintf(errstr, errlen, "Bad schedule specifier");
            return -1;
        }
        // Copies the text between the brackets, without the brackets themselves, because
        // load_entry takes a terminated string and str is not to be modified.
        std::string inner(str + 1, (size_t)(close - str - 1));
        sched_entry_t *e = load_entry(inner.c_str());
        if (e == nullptr) {
            ZrSnprintf(errstr, errlen, "Bad schedule syntax");
            // A trigger that does not parse also drops the previous one, so the schedule is left
            // with no trigger at all.
            free_event_sched(es);
            return -1;
        }
        free_event_sched(es);
        es->trigger_sched = e;
        // Keeps the whole text, including the brackets and whatever follows them. The schedule
        // owns this copy, and free_event_sched releases it.
        es->trigger_str = strdup(str);
        // A trigger replaces the fixed interval, so the interval is set to 0.
        es->sched_interval = 0;
        cur = close + 1;
    } else {
        uint64_t v = 0;
        // parse_interval yields 64 bits while the field holds 32, so 4294967296 is refused here
        // rather than stored as 0.
        if (!parse_interval(&cur, &v, errstr, errlen) || v > 0xFFFFFFFFu) {
            // Fills in a general message only when parse_interval left none, as happens when the
            // number parsed well but was too large for the field.
            if (errstr != nullptr && errlen > 0 && errstr[0] == '\0')
                ZrSnprintf(errstr, errlen, "Bad interval '%s'", str);
            return -1;
        }
        es->sched_interval = (uint32_t)v;
    }
    while (*cur == ' ' || *cur == '\t')
        cur++;
    // Anything but blanks after the first part must be a valid interval, so stray text makes the
    // whole schedule fail.
    if (*cur != '\0') {
        uint64_t v = 0;
        if (!parse_interval(&cur, &v, errstr, errlen) || v > 0xFFFFFFFFu) {
            if (errstr != nullptr && errlen > 0 && errstr[0] == '\0')
                ZrSnprintf(errstr, errlen, "Bad interval '%s'", cur);
            return -1;
        }
        es->elapsed_time = (uint32_t)v;
    }
    return 0;
}

// Reads the whole file into memory, cuts it into lines in place and applies the options of each
// line. Returns 0, or -1 after logging and raising an event. Options take effect as they are
// parsed, so those before a faulty one stay applied; parsing stops at the first error. Params is
// not reset first, so settings the file does not mention keep their current values.
int parse_qvpolicy_config_file(char *config_file)
{
    int fd = open(config_file, O_RDONLY);
    // A missing file is no error: the daemon then runs with the settings already in Params.
    if (fd < 0 && errno == ENOENT)
        return 0;
    auto fail = [&](const char *what) {
        __zrfs_logfn(LOG_LVL_ERROR, "%s", what);
        RasEvent(KX_EVT_REP_DEDUPE_COMM, "Unable to parse configuration file: %s.", config_file);
        return -1;
    };
    if (fd < 0)
        return fail("Cannot open config file");
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return fail("Config file read failed");
    }
    // One byte more than the file holds, for the terminator that the line splitting below depends
    // on. An empty file gives a one-byte buffer, and the loop over lines then does not run.
    char *text = (char *)malloc((size_t)st.st_size + 1);
    if (text == nullptr) {
        close(fd);
        return fail("Cannot malloc config file buffer");
    }
    size_t got = 0;
    while (got < (size_t)st.st_size) {
        ssize_t n = read(fd, text + got, (size_t)st.st_size - got);
        // Both a read error and an early end of file leave the loop, and the size comparison below
        // turns either into a failure, so a partly read configuration is not applied.
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (got != (size_t)st.st_size) {
        free(text);
        return fail("Config file read failed");
    }
    text[got] = '\0';
    int rc = 0;
    for (char *p = text; rc == 0 && p != nullptr && *p != '\0';) {
        char *nl = strchr(p, '\n');
        if (nl != nullptr)
            *nl = '\0';
        const char *cur = p;
        // Takes several options from one line. In "rep_port=14501, cmd_threads=8" the first pass
        // stops after 14501, the next skips the comma and blank and reads cmd_threads, and a
        // further pass meets the end of the line.
        for (;;) {
            while (*cur == ',' || *cur == ' ' || *cur == '\t')
                cur++;
            // Remembers where this option begins, because parse_option moves cur and the error log
            // should show the start of the text that failed.
            const char *at = cur;
            uint64_t num = 0;
            char value[256] = {};
            // Must start out empty: parse_event_sched writes its fallback message only into an
            // empty buffer, and the error path below takes its length.
            char msg[128] = {};
            uint32_t id = parse_option(&cur, ConfigOptions, &num, value, sizeof value, msg, sizeof msg);
            if (id == OPTION_END)
                break;
            if (id == OPTION_ERROR || apply_config(id, num, value, msg, sizeof msg) != 0) {
                // Drops a newline at the end of the message, since the log line continues after it
                // with the file name.
                size_t ml = strlen(msg);
                if (ml > 0 && msg[ml - 1] == '\n')
                    msg[ml - 1] = '\0';
                __zrfs_logfn(LOG_LVL_ERROR, "qvpolicyd parser failure: at '%s\n", at);
                __zrfs_logfn(LOG_LVL_ERROR, "qvpolicyd parser failure: %s in file %s\n", msg, config_file);
                RasEvent(KX_EVT_REP_DEDUPE_COMM, "Unable to parse configuration file: %s.", config_file);
                rc = -1;
                break;
            }
        }
        // The newline was overwritten with a terminator, so the next line starts one past it.
        // Without a newline this was the last line, and null ends the loop.
        p = nl != nullptr ? nl + 1 : nullptr;
    }
    free(text);
    return rc;
}

// ---- Event files ----

namespace {

struct EventFile {
    dm_eventtype_t event;
    const char *name;
    size_t size;
};
// Single source for an event's file name and entry size. Some names begin with another one
// ("blocklet" and "blocklet_delete"), which eventfile_path_to_event has to allow for.
const EventFile eventfile_namemap[] = {
    {DM_EVENT_BLOCKLET, "blocklet", 64},
    {DM_EVENT_BLOCKLET_DESTROY, "blocklet_delete", 64},
    {DM_EVENT_BLOCKLET_TRUNCATE, "blocklet_truncate", 64},
    {DM_EVENT_REPLICATE_SRC, "replicate_src", 64},
    {DM_EVENT_REPLICATE, "replicate", 64},
    {DM_EVENT_BLOCKLET_CLOUD_DESTROY, "blocklet_objs_delete", 112},
};

const EventFile *event_file_of(dm_eventtype_t e)
{
    for (const EventFile &f : eventfile_namemap)
        if (f.event == e)
            return &f;
    return nullptr;
}

}  // namespace

const char *event_to_name(dm_eventtype_t event)
{
    const EventFile *f = event_file_of(event);
    return f != nullptr ? f->name : "unknown";
}

// Returns 0 for an event that has no file, so a caller that divides by the size must test for it
// first.
size_t event_to_entry_size(dm_eventtype_t event)
{
    const EventFile *f = event_file_of(event);
    return f != nullptr ? f->size : 0;
}

// Finds the event from the text after the first dot of the last path component, or returns -1 if
// there is no dot or no known name. Text after the name is accepted, so a path made with a suffix
// is still recognised.
int eventfile_path_to_event(char *path)
{
    const char *last = strrchr(path, '/');
    last = last != nullptr ? last + 1 : path;
    const char *dot = strchr(last, '.');
    if (dot == nullptr)
        return -1;
    dot++;
    int best = -1;
    size_t best_len = 0;
    for (const EventFile &f : eventfile_namemap) {
        size_t l = strlen(f.name);
        // The longest match wins. For "blocklet_delete" both "blocklet" (8 characters) and
        // "blocklet_delete" (15) match, and 15 is kept whatever the order of the table.
        if (strncmp(dot, f.name, l) == 0 && l > best_len) {
            best = f.event;
            best_len = l;
        }
    }
    return best;
}

// Builds the file's path from directory, id, event name and optional suffix. Returns 0, or 75 when
// the result does not fit, in which case pathname must not be used. An event missing from the
// table gets the name "unknown".
int candidate_file_path(const char *event_dir, dm_fsid_t fsid, dm_eventtype_t event, const char *suffix,
                        char *pathname, size_t pathname_sz)
{
    // The id's bytes as they lie in memory, read from the last to the first.
    uint8_t b[8];
    memcpy(b, &fsid, sizeof b);
    // Byte 0 ends up lowest: bytes 01 02 03 04 05 06 07 08 give 0x0807060504030201 on any machine.
    // Existing files are found by this name, so the order must not change.
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | b[i];
    int n = ZrSnprintf(pathname, pathname_sz, "%s/0x%016lx.%s%s", event_dir, (unsigned long)v, event_to_name(event),
                       suffix != nullptr ? suffix : "");
    return n < 0 || (size_t)n >= pathname_sz ? 75 : 0;
}

// Looks up the event directory by file-system id and builds the path in it. pathname must have
// room for PATH_MAX bytes, as no size is passed in.
int fsid_to_candidate_file(dm_fsid_t fsid, dm_eventtype_t event, char *suffix, char *pathname)
{
    char dir[DM_PATH_MAX + 1];
    if (dm_get_dir(fsid, DM_EVENT_DIR, dir) != 0)
        return errno != 0 ? errno : -1;
    return candidate_file_path(dir, fsid, event, suffix, pathname, PATH_MAX);
}

// Like fsid_to_candidate_file, but uses the directory already held in fst and so needs no lookup.
// pathname is emptied first, so it is a valid string even when -1 is returned.
int fsthread_to_candidate_file(fs_threads *fst, dm_eventtype_t event, char *suffix, char *pathname)
{
    pathname[0] = '\0';
    if (fst == nullptr || fst->event_dir == nullptr)
        return -1;
    return candidate_file_path(fst->event_dir, fst->fsid, event, suffix, pathname, PATH_MAX);
}

// ---- Statistics ----

namespace {

// A file counter and its matching space counter. Both pointers are null when the event is not
// counted in that group, and callers test files alone.
struct StatPair {
    uint32_t *files;
    uint64_t *space;
};

StatPair cand_of(Policy_stats_t *s, dm_eventtype_t e)
{
    switch (e) {
    case DM_EVENT_BLOCKLET: return {&s->ingest_cand_files, &s->ingest_cand_space};
    case DM_EVENT_BLOCKLET_TRUNCATE: return {&s->trunc_cand_files, &s->trunc_cand_space};
    case DM_EVENT_REPLICATE_SRC: return {&s->rep_src_cand_files, &s->rep_src_cand_space};
    case DM_EVENT_REPLICATE: return {&s->rep_cand_files, &s->rep_cand_space};
    default: return {nullptr, nullptr};
    }
}

StatPair pend_of(Policy_stats_t *s, dm_eventtype_t e)
{
    switch (e) {
    case DM_EVENT_BLOCKLET: return {&s->ingest_pend_files, &s->ingest_pend_space};
    case DM_EVENT_BLOCKLET_TRUNCATE: return {&s->trunc_pend_files, &s->trunc_pend_space};
    case DM_EVENT_REPLICATE_SRC: return {&s->rep_src_pend_files, &s->rep_src_pend_space};
    case DM_EVENT_REPLICATE: return {&s->rep_pend_files, &s->rep_pend_space};
    default: return {nullptr, nullptr};
    }
}

// DM_EVENT_REPLICATE_SRC has candidate and pending counters but no consumed ones, so consumed
// updates for it change nothing.
StatPair consumed_of(Policy_stats_t *s, dm_eventtype_t e)
{
    switch (e) {
    case DM_EVENT_BLOCKLET: return {&s->ingested_files, &s->ingested_space};
    case DM_EVENT_BLOCKLET_TRUNCATE: return {&s->truncated_files, &s->truncated_space};
    case DM_EVENT_REPLICATE: return {&s->replicated_files, &s->replicated_space};
    default: return {nullptr, nullptr};
    }
}

// Null when the policy or its state is missing; the update functions then skip their work.
Policy_stats_t *stats_of(Policy_t *p)
{
    return p != nullptr && p->pol_state != nullptr ? (Policy_stats_t *)p->pol_state->polst_stats : nullptr;
}

void add(StatPair sp, Policy_t *p, dm_eventtype_t e, const char *what, int32_t files, int64_t space,
         const char *file, int line)
{
    if (sp.files == nullptr)
        return;
    // Negative changes work through unsigned wraparound: with 10 files and a change of -3, adding
    // 4294967293 gives 7. The two counters are each updated atomically but not as a pair, so a
    // reader may briefly see the new file count with the old space.
    uint32_t f = __atomic_add_fetch(sp.files, (uint32_t)files, __ATOMIC_SEQ_CST);
    uint64_t s = __atomic_add_fetch(sp.space, (uint64_t)space, __ATOMIC_SEQ_CST);
    (void)p;
    if (qvpol_debug_flag(QVPOL_DBG_STATS))
        __zrfs_logfn(LOG_LVL_DEBUG, "Stats %s(%d): %s files %d space %ld. New policy totals: files %d space %ld %s:%d\n",
                     get_event_name((uint32_t)e), e, what, files, (long)space, (int)f, (long)s, file, line);
}

}  // namespace

void _candidate_stats_update(Policy_t *p, dm_eventtype_t event, int32_t files, int64_t space, const char *file,
                             int line)
{
    Policy_stats_t *s = stats_of(p);
    if (s == nullptr)
        return;
    StatPair sp = cand_of(s, event);
    // Only candidate updates log an event without counters; the pending and consumed updates skip
    // one silently.
    if (sp.files == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "Attempted to update stats for invalid event type (%d)\n", event);
        return;
    }
    add(sp, p, event, "cand", files, space, file, line);
}

void _pending_stats_update(Policy_t *p, dm_eventtype_t event, int32_t files, int64_t space, const char *file,
                           int line)
{
    if (Policy_stats_t *s = stats_of(p))
        add(pend_of(s, event), p, event, "pend", files, space, file, line);
}

void _consumed_stats_update(Policy_t *p, dm_eventtype_t event, int32_t files, int64_t space, const char *file,
                            int line)
{
    if (Policy_stats_t *s = stats_of(p))
        add(consumed_of(s, event), p, event, "consumed", files, space, file, line);
}

// Sets the pending pair to zero in two separate stores, so an update running at the same time may
// land between them or after them.
void pending_stats_reset(Policy_t *p, dm_eventtype_t event)
{
    Policy_stats_t *s = stats_of(p);
    if (s == nullptr)
        return;
    StatPair sp = pend_of(s, event);
    if (sp.files == nullptr)
        return;
    __atomic_store_n(sp.files, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(sp.space, (uint64_t)0, __ATOMIC_SEQ_CST);
    if (qvpol_debug_flag(QVPOL_DBG_STATS))
        __zrfs_logfn(LOG_LVL_DEBUG, "Stats %s(%d): Reset policy totals: files %d space %ld\n",
                     get_event_name((uint32_t)event), event, 0, 0L);
}

// ---- Inode locks, time, mount points, key counters ----

namespace {
// Each mutex serves every inode whose low six bits match its index, which bounds memory at the
// cost of some needless waiting.
pthread_mutex_t inode_locks[64];
std::atomic<bool> inode_locks_ready{false};
// Initialized statically, so util_init can be called at any time, even by several threads at once.
pthread_mutex_t init_mu = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

// Sets up the inode locks once; further calls find the flag set and do nothing. The flag is
// checked under init_mu, so two first callers cannot both initialize the mutexes.
void util_init(void)
{
    pthread_mutex_lock(&init_mu);
    if (!inode_locks_ready.load()) {
        for (pthread_mutex_t &m : inode_locks)
            if (pthread_mutex_init(&m, nullptr) != 0)
                DoPanic("util_init dedup_lock_atomic THREAD_MUTEX_INIT", "", 1, __FILE__, __LINE__);
        // Set only after all mutexes are ready. lock_inode_access reads the flag with acquire
        // order, so a thread that sees true also sees initialized mutexes.
        inode_locks_ready.store(true);
    }
    pthread_mutex_unlock(&init_mu);
}

// Locks the stripe of this inode. Inodes 5 and 69 share one, since 69 & 63 is 5, so a thread must
// not take a second inode lock while it holds one: it could block on itself.
void lock_inode_access(dm_ino_t ino)
{
    if (!inode_locks_ready.load(std::memory_order_acquire))
        util_init();
    pthread_mutex_lock(&inode_locks[ino & 63]);
}

// Must be called with the same inode number by the thread that locked it, because the number alone
// selects the mutex.
void unlock_inode_access(dm_ino_t ino) { pthread_mutex_unlock(&inode_locks[ino & 63]); }

// Prints the time in the local zone. nsec is a switch, not a value: when it is nonzero, tv_nsec is
// added with nine digits, so 5000000 appears as ".005000000".
void format_time(FILE *f, char *prefix, tmspec_t *t, int nsec)
{
    time_t secs = (time_t)t->tv_sec;
    struct tm tm;
    char when[64], zone[16];
    // strftime also returns 0 for an empty result, so a zone without a name is printed through the
    // fallback too.
    if (localtime_r(&secs, &tm) == nullptr || strftime(when, sizeof when, "%F %T", &tm) == 0 ||
        strftime(zone, sizeof zone, "%Z", &tm) == 0) {
        fprintf(f, "%s ??????\n", prefix);
        return;
    }
    if (nsec)
        fprintf(f, "%s%s.%09d %s\n", prefix, when, (int)t->tv_nsec, zone);
    else
        fprintf(f, "%s%s %s\n", prefix, when, zone);
}

// Turns the id into a temporary handle to ask for the mount point. The handle is released whether
// or not the query succeeds, and the query's result is returned.
int locate_mountpoint(dm_fsid_t fsid, char *mnt_point)
{
    void *h = nullptr;
    size_t hlen = 0;
    if (dm_make_fshandle(&fsid, &h, &hlen) != 0)
        return -1;
    int rc = dm_fshandle_to_mountpoint(h, hlen, mnt_point);
    dm_handle_free(h, hlen);
    return rc;
}

// Reads the counters of one policy key. A failed query gives zeroed counters and still returns 0,
// so the return value does not tell an unknown key from an empty one.
int get_policy_key_state(int fd, uint64_t key, key_state_t *ks)
{
    uint64_t raw[64] = {};  // room beyond the six counters read
    if (ZrApi_RunEventCommand(fd, 3, key, raw) != 0) {
        *ks = key_state_t{};
        return 0;
    }
    ks->cand_space = raw[0];
    ks->deduped_space = raw[1];
    ks->cloud_space = raw[2];
    ks->trunc_space = raw[3];
    ks->rep_src_space = raw[4];
    ks->rep_dst_space = raw[5];
    return 0;
}

// ---- Namespaces ----

int save_namespace(char *path)
{
    // Keeps names apart when one process saves the same path twice within a second.
    static std::atomic<int> counter{0};
    struct stat st;
    // lstat examines a symbolic link itself, so a dangling link is still moved aside. Any failure
    // here counts as nothing to save.
    if (lstat(path, &st) != 0) {
        __zrfs_logfn(LOG_LVL_DEBUG, "Nothing to save at %s.\n", path);
        return 0;
    }
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    char to[PATH_MAX];
    if (ZrSnprintf(to, sizeof to, "%s.%s.%u.%d", path, "SAVE", (unsigned)tv.tv_sec, ++counter) >= (int)sizeof to) {
        __zrfs_logfn(LOG_LVL_ERROR, "Failed to save path %s to %s: %s.\n", path, to, strerror(ENAMETOOLONG));
        return -1;
    }
    __zrfs_logfn(LOG_LVL_INFO, "Saving namespace at %s to %s.\n", path, to);
    if (rename(path, to) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Failed to save path %s to %s: %s.\n", path, to, strerror(errno));
        return -1;
    }
    return 0;
}

// Removes the file, unless droplast says to leave the last component alone, and then its parent
// directories for as long as they are empty. Only a path that is too long or a failed unlink is
// reported; failing to remove a parent merely ends the climb and returns 0.
int cleanup_path(char *in, int droplast)
{
    char path[PATH_MAX];
    if (strlen(in) > 4095 || ZrSnprintf(path, sizeof path, "%s", in) >= (int)sizeof path)
        return -1;
    if (!droplast) {
        int rc = unlink(path);
        if (rc != 0)
            return rc;
    }
    // Parents go only while they stay on the path's own file system: the
    // mount point and what lies above it are never removed.
    struct stat here;
    char *s = strrchr(path, '/');
    if (s == nullptr || s == path)
        return 0;
    *s = '\0';
    if (stat(path, &here) != 0)
        return 0;
    // The file system of the first parent is the reference for the climb. With "/fs/a/b/f" on a
    // file system mounted at "/fs", b and a may be removed, while "/fs" stops the loop because
    // "/fs/.." is on another device.
    dev_t dev = here.st_dev;
    while (true) {
        char parent[PATH_MAX];
        ZrSnprintf(parent, sizeof parent, "%s/..", path);
        struct stat st, pst;
        if (lstat(path, &st) != 0 || st.st_dev != dev || stat(parent, &pst) != 0 || pst.st_dev != dev)
            break;  // path is the mount point (its parent lies elsewhere)
        // rmdir refuses a directory that still has entries, and that refusal is what ends the
        // climb at the first parent still in use.
        if (rmdir(path) != 0)
            break;
        s = strrchr(path, '/');
        if (s == nullptr || s == path)
            break;
        *s = '\0';
    }
    return 0;
}

// ---- Bulk links ----

BulkLink_t *alloc_bulk_link(void)
{
    // Zeroed room for a header and BULK_LINK_MAX entries, the most that add_bulk_link_record puts
    // in. Null when memory runs out; the caller owns the buffer.
    return (BulkLink_t *)calloc(1, BULK_LINK_HDR + BULK_LINK_MAX * BULK_LINK_ENTRY);
}

// Appends one entry and sends the batch when it becomes full, so a return value may report the
// batch rather than this entry. After the last record the caller must call execute_bulk_link for
// what remains.
int add_bulk_link_record(int parent_fd, BulkLink_t *bl, dm_ino_t inum, dm_igen_t igen, char *name,
                         uint32_t *bulk_count, uint32_t bulk_flags, uint32_t entry_flags)
{
    size_t nl = strlen(name);
    if (nl > 255 || nl == 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "add_bulk_link: bad name length %zu\n", nl);
        return EINVAL;
    }
    // Makes room if the count already stands at the limit. If that send fails, the new entry is
    // not added, and the caller must add it again.
    if (*bulk_count >= BULK_LINK_MAX) {
        int rc = execute_bulk_link(parent_fd, bl, bulk_count);
        if (rc != 0)
            return rc;
    }
    BulkLinkEntry_t &e = bl->bl_entry[*bulk_count];
    // The name is copied without its terminator, so the entry is zeroed first. This also clears
    // what an earlier batch left in the slot.
    memset(&e, 0, sizeof e);
    e.ble_flags = (uint16_t)entry_flags;
    e.ble_name_len = (uint32_t)nl;
    e.ble_inode = inum;
    e.ble_gen = igen;
    memcpy(e.ble_name, name, nl);
    (*bulk_count)++;
    // The flags hold for the whole batch and the latest call wins, so links and unlinks must not
    // share a batch: flush before changing bulk_flags.
    bl->bl_flags = bulk_flags;
    bl->bl_entry_count = *bulk_count;
    if (qvpol_debug_on())
        __zrfs_debugfn(0, "add_bulk_link parent %d name \"%s\", count %d, flag %x\n", parent_fd, name,
                       (int)*bulk_count, bulk_flags);
    if (*bulk_count == BULK_LINK_MAX)
        return execute_bulk_link(parent_fd, bl, bulk_count);
    return 0;
}

// Sends the batch in one call and, if that fails, goes through its entries one at a time, so that
// one bad entry does not hold back the others. An empty batch returns 0 without a call.
int execute_bulk_link(int parent_fd, BulkLink_t *bl, uint32_t *bulk_count)
{
    uint32_t n = *bulk_count;
    if (n == 0)
        return 0;
    if (n > BULK_LINK_MAX)
        n = BULK_LINK_MAX;
    bl->bl_entry_count = n;
    // The size covers only the entries in use, not the whole buffer that alloc_bulk_link reserves.
    bl->bl_msgsize = BULK_LINK_HDR + BULK_LINK_ENTRY * n;
    bool unlinking = (bl->bl_flags & 0x1) != 0;
    int rc = ZrApi_BulkLink(parent_fd, bl);
    if (rc != 0) {
        if (n > 1)
            __zrfs_logfn(LOG_LVL_WARN, "Failed to BulkLink %s %d items in private directory: %s\n",
                         unlinking ? "(unlink)" : "", (int)n, strerror(rc));
        else if (unlinking)
            __zrfs_logfn(LOG_LVL_WARN, "Failed to BulkLink (unlink) file %s: %s.\n", bl->bl_entry[0].ble_name,
                         strerror(rc));
        else
            __zrfs_logfn(LOG_LVL_WARN, "Failed to BulkLink local inode %ld in private directory to %s in namespace: %s.\n",
                         (long)bl->bl_entry[0].ble_inode, bl->bl_entry[0].ble_name, strerror(rc));
        __zrfs_logfn(LOG_LVL_INFO, "Splitting BulkLink of %d files into BulkLink of each individual files.\n", (int)n);
        BulkLink_t *one = (BulkLink_t *)calloc(1, BULK_LINK_HDR + BULK_LINK_ENTRY);
        // Without memory for the single-entry buffer the split is skipped, and the error of the
        // batch is returned.
        if (one != nullptr) {
            for (uint32_t i = 0; i < n; i++) {
                one->bl_entry_count = 1;
                one->bl_msgsize = BULK_LINK_HDR + BULK_LINK_ENTRY;
                one->bl_flags = bl->bl_flags;
                one->bl_entry[0] = bl->bl_entry[i];
                const char *name = one->bl_entry[0].ble_name;
                // Clears the name so that the link can take it. The result is ignored, since often
                // there is nothing to remove.
                if (!unlinking)
                    unlinkat(parent_fd, name, 0);
                for (int attempt = 0; attempt < 4; attempt++) {
                    // The name was cleared before the first attempt; it is cleared again before
                    // each retry in case something has created it meanwhile.
                    if (attempt > 0 && !unlinking)
                        unlinkat(parent_fd, name, 0);
                    rc = ZrApi_BulkLink(parent_fd, one);
                    // When unlinking, ENOENT means the name is already gone, so further attempts
                    // would change nothing.
                    if (rc == 0 || (unlinking && rc == ENOENT))
                        break;
                }
                if (rc != 0) {
                    if (unlinking)
                        __zrfs_logfn(LOG_LVL_WARN, "Failed to BulkLink (unlink) file %s: %s.\n", name, strerror(rc));
                    else
                        __zrfs_logfn(LOG_LVL_WARN,
                                     "Failed to BulkLink local inode %ld igen %d in private directory (fd %d) to %s in "
                                     "namespace: %s.\n",
                                     (long)one->bl_entry[0].ble_inode, (int)one->bl_entry[0].ble_gen, parent_fd, name,
                                     strerror(rc));
                }
            }
            free(one);
        }
    }
    *bulk_count = 0;
    // The batch is emptied after failure as well as success, so failed entries are not sent again
    // by a later call and the buffer can be refilled at once.
    bl->bl_entry_count = 0;
    return rc;
}

// ---- Debug switches, names ----

void SetDebugState(uint32_t flags)
{
    debug_facility &f = facilities[0];
    if (f.debug_flags == nullptr)
        return;
    memset(f.debug_flags, 0, f.debug_flag_size);
    unsigned named = 0;
    for (const zrfslog_legend_t *l = f.debug_legend; l != nullptr && l->zrfslog_legend_key != nullptr; l++)
        named++;
    for (unsigned i = 0; i < 32; i++) {
        // The second test keeps writes inside the flag array when it is shorter than the four
        // bytes that 32 bits need.
        if (!(flags & (1u << i)) || i / 8 >= f.debug_flag_size)
            continue;
        const char *name = nullptr;
        for (const zrfslog_legend_t *l = f.debug_legend; l != nullptr && l->zrfslog_legend_key != nullptr; l++)
            if (l->zrfslog_legend_value == i)
                name = l->zrfslog_legend_key;
        if (name == nullptr)
            continue;
        // Spreads the bits over bytes, lowest first: flags 0x201 has bits 0 and 9, giving 0x01 in
        // byte 0 and 0x02 in byte 1.
        f.debug_flags[i / 8] |= (uint8_t)(1u << (i % 8));
        __zrfs_logfn(LOG_LVL_INFO, "Set debug flag: %s\n", name);
    }
    (void)named;
    char hex[16];
    ZrSnprintf(hex, sizeof hex, "0x%x", flags);
    // Logs the value as requested, including any bits that were skipped above.
    __zrfs_logfn(LOG_LVL_INFO, "debug state set to %s\n", hex);
}

// Changes every '/' to a newline in place. A single file name cannot contain '/', so the character
// is free to stand for a newline. Pass one name, not a path, or its separators are changed as
// well.
void decode_newline_char(char *name)
{
    for (char *p = name; *p != '\0'; p++)
        if (*p == '/')
            *p = '\n';
}

// ---- Private subdirectories of a replication target ----

namespace {

// Pads the index to six digits, so 7 gives "dir_000007". Larger indexes simply grow longer, and
// the longest, 4294967295, still fits the 32-byte buffers used below.
int sub_dir_name(uint32_t index, char *name, size_t sz)
{
    return ZrSnprintf(name, sz, "dir_%06u", index) < (int)sz ? 0 : -1;
}

}  // namespace

// Creates the directory if needed and returns an open descriptor that the caller must close, or
// -1.
int create_sub_dir(int private_fd, uint32_t index)
{
    char name[32];
    if (sub_dir_name(index, name, sizeof name) != 0)
        return -1;
    // An existing entry is accepted, so repeated or simultaneous calls for one index work. The
    // open below then fails if that entry is a symbolic link or not a directory.
    if (mkdirat(private_fd, name, 0700) != 0 && errno != EEXIST)
        return -1;
    return openat(private_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens without creating, so a directory that does not exist gives -1. The caller closes the
// descriptor.
int open_sub_dir(int private_fd, uint32_t index)
{
    char name[32];
    if (sub_dir_name(index, name, sizeof name) != 0)
        return -1;
    return openat(private_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the directory if it is empty. 0 means either removed or kept because it is in use, so it
// does not prove the directory is gone; a missing one gives -1.
int unlink_sub_dir(int private_fd, uint32_t index)
{
    char name[32];
    struct stat st;
    if (sub_dir_name(index, name, sizeof name) != 0 || fstatat(private_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode) || st.st_nlink != 2)
        return 0;  // holds subdirectories: kept
    // A link count of 2 does not count files: a directory that still holds
    // some is kept as well.
    if (unlinkat(private_fd, name, AT_REMOVEDIR) != 0)
        return errno == ENOTEMPTY || errno == EEXIST ? 0 : -1;
    return 0;
}
