// Starts up through the runtime foundation the way every program does, then
// shows what it gives: install directories, branding, the consistency-check
// decision, a rotating debug log, RAS events, thread start-up and clocks.
#include <sys/stat.h>
#include <dirent.h>
#include <cerrno>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "libutil/zrthread.h"

namespace {

// Starts the process in the order its parts depend on each other: caller name and library, then
// the log file and the pointers that route output to it, then the debug facility, and only then
// threads. Results are printed on standard output, while the Info, Warn and Debug functions write
// to the log. Much of the state is global, such as the log pointers, RasFn and FsName, so each is
// set before the call that is meant to use it. The log is closed before its files are listed. The
// table here names the debug options and ends with a null name.
const zrfslog_legend_t kDemoLegend[] = {
    {0, "start", "start-up steps"},
    {1, "log", "debug-log activity"},
    {2, "ras", "RAS events"},
    {0, nullptr, nullptr},
};

ZrError_t print_ras(const char *event, const char *detail, uint32_t secs, uint32_t usecs)
{
    printf("  RAS %s: %s\n", event, detail);
    return ZR_OK;
}

void *worker(void *arg)
{
    // The structure is shared with the creating code, so index is copied under the lock, and the
    // log line is written after the lock is released.
    thread_sync_t *s = (thread_sync_t *)arg;
    thread_mutex_lock(&s->thread_lock);
    int index = s->index;
    thread_mutex_unlock(&s->thread_lock);
    Info_Output("worker %d initialised\n", index);
    // Reports the start-up to the creator. The structure is not touched after this call.
    qvfs_thread_sync(s, 0, nullptr);
    return nullptr;
}

// Drops its message, so the clock thread's error callback prints nothing.
void mono_error(const char *fmt, ...) {}

// Grows the path one character at a time and calls mkdir at the end of each component: "/a/b"
// makes "/a", then "/a/b". A directory that already exists is accepted, so repeated runs work; an
// empty path makes nothing and returns 0.
int make_dirs(const char *path)
{
    std::string p;
    for (const char *c = path; *c; c++) {
        p += *c;
        if (c[1] == '/' || c[1] == '\0')
            if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
                return -1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    set_caller_name(argv[0]);
    LibraryInit();
    qvfs_thread_init();

    printf("Install directories:\n");
    struct { const char *what; const char *(*get)(void); } dirs[] = {
        {"root", GetZrfsRoot},       {"config", GetZrfsConfigDir}, {"logs", GetZrfsLogRoot},
        {"data", GetZrfsDataDir},    {"debug", GetZrfsDebugDir},   {"ras", GetZrfsRasDir},
        {"kelstats", GetZrfsKelstatsDir}, {"bin", GetZrfsBinDir},  {"help", GetZrfsHelpDir},
        {"lib", GetZrfsLibDir},      {"oem", GetZrfsOemDir},       {"install", GetZrfsInstallDir},
    };
    for (const auto &d : dirs)
        printf("  %-9s %s\n", d.what, d.get());

    configure_branding();
    // The brand variables and ValuesSet are read only after configure_branding has run.
    printf("Branding: %s (%s), prompt %s, company %s%s\n", BrandName, BrandAbbrv, BrandPrompt, BrandCompany,
           ValuesSet ? " [from oem.inf]" : " [defaults]");
    printf("Consistency-check mode: %s\n", IsQvfsCheckedBuild() ? "on" : "off");

    // The debug log: every level function lands in it through the default writer.
    if (make_dirs(GetZrfsDebugDir()) != 0) {
        perror("debug directory");
        return 1;
    }
    std::string log = std::string(GetZrfsDebugDir()) + "/qvfs_demo.log";
    // The directory has to exist by now. The limit is small so that this short run goes past it.
    if (!SetupLogFile(log.c_str(), 4096, 3)) {
        fprintf(stderr, "cannot open %s\n", log.c_str());
        return 1;
    }
    // Set once the log file is open and before the first message, so that message already reaches
    // the file.
    __zrfs_logfn = LogToFile;
    __zrfs_debugfn = LogToFile;
    qvfs_log_init_defaults();
    Info_Output("%s starting, %d argument(s)\n", CallerName, argc - 1);

    if (init_facility(0, "demo", kDemoLegend) != 0)
        return 1;
    // A writable array, which leaves the parser free to cut the text up in place. The words are
    // names from kDemoLegend.
    char opts[] = "start,ras";
    int rc = ParseAllDebugParams(opts);
    char *hex = nullptr;
    // The string is allocated by the call and released here with free, only when the call
    // succeeded.
    if (DebugFlagsHexString(&hex, 0) == 0) {
        printf("Debug facility \"demo\" with options start,ras: result %d, flags %s\n", rc, hex);
        Debug_Output("debug flags %s\n", hex);
        free(hex);
    }

    if (qvfs_thread_create(worker, "demo worker", "demo", nullptr, 3) != 0)
        return 1;
    printf("Started 3 worker threads, each reported its start-up\n");

    // The clock thread gets the address of this local and is never joined, so mp has to stay valid
    // until main returns.
    mono_handler_param_t mp = {mono_error, nullptr};
    mono_init();
    pthread_t mono;
    pthread_create(&mono, &Thread_create_attr, mono_handler, &mp);
    // The sleep is given in microseconds, and the elapsed time is divided by 1000 to print
    // milliseconds. Because time is counted in 100 ms ticks, the result is a multiple of 100 and
    // not 350.
    monotime_t stamp = GetMonoStamp();
    Msleep(350000);
    printf("Monotonic clock: %llu ms elapsed in 100 ms ticks after a 350 ms sleep\n",
           (unsigned long long)GetMonoElapsed(stamp) / 1000);

    RasFn = print_ras;
    printf("RAS events:\n");
    (void)RasEvent("KX_EVT_DEMO", "foundation demo running");
    // Changed between two events of the same name, so their output can be compared without and
    // with a file system named.
    snprintf(FsName, sizeof FsName, "demofs");
    (void)RasEvent("KX_EVT_DEMO", "now naming a file system");

    // The text of one line is 45 bytes with its newline, so 200 of them make 9000 bytes, more than
    // twice the limit of 4096.
    for (int i = 0; i < 200; i++)
        Warn_Output("filler line %03d to make the debug log rotate\n", i);
    PanicCheckedBuild(__FILE__, __LINE__, "a checked-only assertion outside the mode is an error line");
    Info_Output("%s done\n", CallerName);
    CloseLog();

    printf("Debug log files in %s (limit 4096 bytes, 3 rotated files kept):\n", GetZrfsDebugDir());
    std::vector<std::string> names;
    if (DIR *d = opendir(GetZrfsDebugDir())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so the names are sorted before printing.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        struct stat st;
        std::string p = std::string(GetZrfsDebugDir()) + "/" + n;
        if (stat(p.c_str(), &st) == 0)
            printf("  %-18s %6lld bytes\n", n.c_str(), (long long)st.st_size);
    }
    return 0;
}
