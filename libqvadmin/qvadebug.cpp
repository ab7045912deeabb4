// The library's debug log file, its debug facility and the flag calls.
#include <climits>
#include <cstdlib>
#include <cstring>
#include "libqvadmin/qvadmin_int.h"
#include "libutil/zrcfgfile.h"
#include "libutil/zrlog.h"
#include "libutil/zropts.h"
#include "libutil/zrpanic.h"

namespace {

const zrfslog_legend_t qvadmin_legend[] = {
    {0, "general", "General Information"},
    {1, "entry/exit", "Function entry/exit tracing"},
    {0, nullptr, nullptr},
};

enum : uint64_t { QVA_LOG_SIZE_MIN = 1048576 };
enum { QVA_LOG_FILES_MIN = 10, QVA_LOG_PATH_LEN = 512 };

// Whether this file opened the debug log (and so must close it).
std::atomic<int> qva_log_opened{0};

// Size and count settings of the program's log: "qvadmin.conf" in the
// configuration directory, an environment variable of the same name first.
void read_log_settings(const char *prog, uint64_t *size, int *count)
{
    *size = QVA_LOG_SIZE_MIN;
    *count = QVA_LOG_FILES_MIN;
    void *gv = gvar_open("qvadmin.conf", 1);
    char name[128];
    ZrSnprintf(name, sizeof name, "QV_MAX_LOGSIZE_%s", prog);
    const char *v = gvar_get(gv, name);
    if (v) {
        const char *cur = v;
        uint64_t n = 0;
        const char *why = nullptr;
        if (parse_number(&cur, &n, &why) && n > QVA_LOG_SIZE_MIN)
            *size = n;
        gvar_release(gv, v);
    }
    ZrSnprintf(name, sizeof name, "QV_MAX_LOGFILES_%s", prog);
    v = gvar_get(gv, name);
    if (v) {
        const char *cur = v;
        uint64_t n = 0;
        if (parse_decimal(&cur, &n) && n > QVA_LOG_FILES_MIN && n <= INT_MAX)
            *count = static_cast<int>(n);
        gvar_release(gv, v);
    }
    if (gv)
        gvar_close(gv);
}

// The facility's flag byte holding bit `flags`, or null.
uint8_t *flag_byte(int flags, int facility)
{
    if (facility < 0 || facility >= ZRFSLOG_FACILITIES || flags < 0)
        return nullptr;
    debug_facility *f = &facilities[facility];
    if (!f->debug_flags || flags / 8 >= f->debug_flag_size)
        return nullptr;
    return &f->debug_flags[flags / 8];
}

}  // namespace

bool qva_trace_on(int bit) { return QVAdmin_DebugIsSet(bit, QVA_DEBUG_FACILITY) != 0; }

void QVAdmin_DebugInit(char *program_name)
{
    // A facility that already has a legend keeps it.
    (void)init_facility(QVA_DEBUG_FACILITY, "qvadmin API", qvadmin_legend);
    int isset = 0;
    char current[QVA_LOG_PATH_LEN] = "";
    GetLogFileInfo(&isset, nullptr, current, sizeof current, nullptr, nullptr);
    const char *prog = program_name && program_name[0] ? program_name : "qvadmin";
    char path[QVA_LOG_PATH_LEN];
    ZrSnprintf(path, sizeof path, "%s/%s.log", GetZrfsDebugDir(), prog);
    if (isset) {
        if (!program_name)
            return;
        if (strncmp(current, path, sizeof path) == 0)
            return;
        // Another program's file: this one replaces it.
        CloseLog();
        qva_log_opened.store(0);
    }
    qvfs_log_init_defaults();
    __zrfs_logfn = LogToFile;
    __zrfs_debugfn = LogToFile;
    uint64_t size;
    int count;
    read_log_settings(prog, &size, &count);
    // A file that cannot be opened still counts as one opener of the log.
    (void)SetupLogFile(path, size, count);
    qva_log_opened.store(1);
}

void QVAdmin_DebugAtExit(void)
{
    if (qva_log_opened.exchange(0))
        CloseLog();
    facility_at_exit(QVA_DEBUG_FACILITY);
}

void QVAdmin_DebugSet(int flags, int facility)
{
    uint8_t *b = flag_byte(flags, facility);
    if (b)
        *b = static_cast<uint8_t>(*b | (1u << (flags % 8)));
}

void QVAdmin_DebugUnset(int flags, int facility)
{
    uint8_t *b = flag_byte(flags, facility);
    if (b)
        *b = static_cast<uint8_t>(*b & ~(1u << (flags % 8)));
}

void QVAdmin_DebugClearFlags(int facility)
{
    if (facility < 0 || facility >= ZRFSLOG_FACILITIES)
        return;
    debug_facility *f = &facilities[facility];
    if (f->debug_flags)
        memset(f->debug_flags, 0, f->debug_flag_size);
}

int QVAdmin_DebugIsSet(int flags, int facility)
{
    const uint8_t *b = flag_byte(flags, facility);
    return b && (*b & (1u << (flags % 8))) ? 1 : 0;
}
