// Registration of a process with the port mapper of its own host, the
// thread that watches the registration, and the in-use check of a file
// system.
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrlog.h"
#include "libutil/zrthread.h"

// Registers the calling process with the port mapper of its own host over a socket that stays open
// for as long as the registration lasts. PortMapperProcStart hands that socket to a thread, which
// reads it until the connection ends and then runs the caller's termination callback. The second
// half walks the same port mapper's list of managers to decide whether a file system is in use.
// That list lives in the globals FsmHead and FsmTail and is rebuilt without a lock, so calls to
// getfsms and fsinuse must not overlap.
static void default_proc_log(int level, const char *text) { mylog(level, "%s", text); }
pmproc_log_fn_t PmProcLogFn = default_proc_log;

fsmlist_t *FsmHead = nullptr;
fsmlist_t *FsmTail = nullptr;
int Dflag = 0;

namespace {

void plog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void plog(int level, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A null PmProcLogFn silences the messages of this code.
    if (PmProcLogFn)
        PmProcLogFn(level, buf);
}

void copy_within(char *dst, size_t len, const char *src)
{
    // A null target or zero length means the caller does not want this value, so the option is
    // accepted and dropped.
    if (dst && len)
        zrdi_set_text(dst, len, src);
}

// The shared registration of both kinds. Returns the socket or -1.
int register_with(uint16_t code, uint16_t data16, uint16_t port, const char *name, int rw, int unique, int *error,
                  bool utility)
{
    int dummy;
    if (!error)
        error = &dummy;
    *error = 0;
    char host[256];
    if (FsmGetHostName(sizeof host, host) != 0) {
        plog(0, "Failed to get hostname of this system.\n");
        *error = -1;
        return -1;
    }
    char why[256];
    int s = FsmPMConnect(host, why, sizeof why);
    if (s < 0) {
        plog(0, "Failed to connect to fsmpm.\n");
        *error = -1;
        return -1;
    }
    FsmPortMap rec = {};
    rec.type = code;
    rec.port = port;
    // Bit 1 carries unique and bit 0 carries rw, so a unique read-write registration is sent as 3
    // and a shared read-only one as 0.
    rec.ordinal = static_cast<uint16_t>((unique ? 2 : 0) + (rw ? 1 : 0));
    rec.pid = static_cast<uint32_t>(getpid());
    FsmPortMapSetName(&rec, name);
    if (!utility) {
        // For example 0x1234 becomes 0x12340000, leaving the low half zero.
        rec._data32 = static_cast<uint32_t>(data16) << 16;  // first two bytes, big-endian
        uint16_t lport = 0;
        // The record carries the address of this end of the connection. Failing to get it is not
        // fatal: the registration goes on with a zero address, and the local port is not used.
        if (GetSockName(s, &rec.ipaddr, &lport) != 0)
            memset(&rec.ipaddr, 0, sizeof rec.ipaddr);
        if (Dflag)
            plog(7, "Registering to mapper.\n");
    }
    uint8_t buf[FSMPM_SIZE];
    FsmPortMapEncode(&rec, buf);
    uint32_t err = 0;
    // The reply overwrites the request in buf and is decoded into the same rec, so from here on
    // rec.status is the port mapper's answer.
    if (SendRcvMsg(s, buf, FSMPM_SIZE, FSMPM_SIZE, &err) != 0 ||
        FsmPortMapDecode(buf, FsmReplyLength(buf, FSMPM_SIZE), &rec) != 0) {
        *error = -1;
        close(s);
        if (!utility)
            plog(7, "SendRcvMsg to mapper failed.\n");
        return -1;
    }
    // Status 2 is the one answer reported as -2, so a caller can tell it from the -1 of a failed
    // connection or exchange.
    if (rec.status == 2) {
        *error = -2;
        close(s);
        return -1;
    }
    // Any other non-zero status is only logged. The socket is still returned and *error stays 0.
    if (rec.status != 0) {
        if (utility)
            plog(0, "received bad status from fsmpm.\n");
        else
            plog(0, "received bad status (%d) from fsmpm.\n", rec.status);
    }
    return s;
}

}  // namespace

int PortMapperProcArgsGet(int argc, char **argv, char *proc_arg, size_t proc_arg_len, char *hostname,
                          size_t hostname_len, char *procname, size_t procname_len, int *option_b, int *option_d)
{
    // The standard scanner keeps its position in process globals: start it
    // afresh and quietly.
    optind = 0;
    int saved_opterr = opterr;
    opterr = 0;
    int c;
    int rc = 0;
    // The leading colon makes getopt return ':' for a missing argument; that and '?' for an
    // unknown option both end in the default case.
    while ((c = getopt(argc, argv, ":H:a:bd")) != -1) {
        switch (c) {
        case 'H':
            copy_within(hostname, hostname_len, optarg);
            break;
        case 'a':
            copy_within(proc_arg, proc_arg_len, optarg);
            break;
        case 'b':
            // The counters are added to and not reset, so -dd raises the caller's value by two.
            if (option_b)
                (*option_b)++;
            break;
        case 'd':
            if (option_d)
                (*option_d)++;
            break;
        default:
            rc = -1;
            break;
        }
        if (rc != 0)
            break;
    }
    // Restored before the error check, so a rejected command line also leaves the process setting
    // as it was.
    opterr = saved_opterr;
    if (rc != 0) {
        plog(0, "PortMapperProcArgsGet: invalid arguments\n");
        return -1;
    }
    // Only the first operand is taken. Without one, procname keeps what the caller put there.
    if (optind < argc && procname)
        copy_within(procname, procname_len, argv[optind]);
    return 0;
}

int PortMapperProcReg(uint16_t _data32, uint16_t portnum, const char *name, int rw, int unique, int *error)
{
    return register_with(PORTMAP_REGISTER_PROC, _data32, portnum, name, rw, unique, error, false);
}

int UtilityPortMapperReg(uint16_t port, const char *name, int rw, int unique, int *error)
{
    return register_with(PORTMAP_REGISTER_UTILITY, 0, port, name, rw, unique, error, true);
}

void *PortMapperProcThread(void *arg)
{
    auto *p = static_cast<proc_thread_params_t *>(arg);
    uint8_t rec[FSMPM_SIZE];
    // The contents of the records do not matter, only that whole ones keep coming. A short read,
    // an end of stream or an error ends the watch.
    while (rerecv(p->pmsock, rec, sizeof rec, 1) == static_cast<ssize_t>(sizeof rec)) {
    }
    // The callback runs on this thread, before the socket is closed. The thread owns both the
    // socket and p and releases them last.
    if (p->termination_set)
        p->termination_set();
    close(p->pmsock);
    free(p);
    return nullptr;
}

int PortMapperProcStart(uint16_t _data32, uint16_t port, const char *procname, int rw, int unique,
                        void (*termination_set)(void))
{
    // Allocated before registering, so running out of memory here leaves nothing registered.
    auto *p = static_cast<proc_thread_params_t *>(calloc(1, sizeof(proc_thread_params_t)));
    if (!p) {
        plog(0, "PortMapperProcStart: failed to allocate params\n");
        return -1;
    }
    int error = 0;
    int s = PortMapperProcReg(_data32, port, procname, rw, unique, &error);
    if (error != 0 || s < 0) {
        plog(0, "PortMapperProcStart: failed to register\n");
        free(p);
        return -1;
    }
    // Both fields must be set before the thread starts, because it reads them at once. After a
    // successful start p belongs to the thread and may already be freed.
    p->pmsock = s;
    p->termination_set = termination_set;
    qvfs_thread_init();
    if (start_thread(&Thread_create_attr, PortMapperProcThread, p) != 0) {
        plog(0, "PortMapperProcStart: failed to create thread\n");
        free(p);     // the registration stays open, unwatched
        return -1;
    }
    return 0;
}

// ---- in-use check ----

namespace {
void free_fsms()
{
    while (FsmHead) {
        // The link is read before its node is freed.
        fsmlist_t *n = FsmHead->fsmnext;
        free(FsmHead);
        FsmHead = n;
    }
    FsmTail = nullptr;
}

// Connects to the local port mapper; -1 when it cannot be reached.
int connect_local(void)
{
    char host[256], why[256];
    // -2 keeps a missing host name apart from an unreachable port mapper; fsmissecured answers the
    // two differently.
    if (FsmGetHostName(sizeof host, host) != 0)
        return -2;
    return FsmPMConnect(host, why, sizeof why);
}
}  // namespace

int getfsms(void)
{
    // Rebuilt on every query: a manager gone since the last one is not kept.
    free_fsms();
    char host[256];
    if (FsmGetHostName(sizeof host, host) != 0) {
        plog(0, "Cannot get the host name of this system!.\n");
        return -1;
    }
    char why[256];
    int s = FsmPMConnect(host, why, sizeof why);
    if (s < 0)
        return -1;
    FsmPortMap m;
    int rc = 0;
    int ordinal = 0;
    for (; ordinal < FSMPM_WALK_MAX; ordinal++) {
        // Asks for entry 0, 1, 2 and so on over one connection until the answer is 2.
        int r = FsmPMListFsm(s, ordinal, &m, nullptr);
        if (r == 2)
            break;      // end of the list
        if (r != 0) {
            rc = -1;    // the list could not be read
            break;
        }
        auto *e = static_cast<fsmlist_t *>(calloc(1, sizeof(fsmlist_t)));
        if (!e) {
            char err[256];
            plog(0, "Cannot get memory for fsmlist - %s.\n", strerror_r(ENOMEM, err, sizeof err));
            rc = -1;
            break;
        }
        zrdi_set_text(e->fsmname, sizeof e->fsmname, m.fsmname);
        // Appending at the tail keeps the port mapper's order.
        if (FsmTail)
            FsmTail->fsmnext = e;
        else
            FsmHead = e;
        FsmTail = e;
    }
    if (ordinal == FSMPM_WALK_MAX)
        rc = -1;        // a list that never ends is no answer
    close(s);
    // A partial list is dropped, so callers see either the complete list with 0 or an empty one
    // with -1.
    if (rc != 0)
        free_fsms();
    return rc;
}

int fsmissecured(const char *filename)
{
    if (!filename)
        return 0;
    int s = connect_local();
    if (s == -2)
        return -1;
    if (s < 0)
        return 0;
    FsmPortMap m;
    int found = 0;
    // The end of the list and a failed query both stop the walk, and both leave the answer at 0.
    for (int ordinal = 0; ordinal < FSMPM_WALK_MAX && FsmPMListFsm(s, ordinal, &m, nullptr) == 0; ordinal++) {
        // Only an entry of this very process counts: register_with sends getpid() in the record,
        // and the same value is looked for here.
        if (strcmp(m.fsmname, filename) == 0 && m.type >= SVC_TYPE_MKFS && m.type <= SVC_TYPE_METADUMP &&
            m.pid == static_cast<uint32_t>(getpid())) {
            found = 1;
            break;
        }
    }
    close(s);
    return found;
}

int fsinuse(const char *filename)
{
    if (!filename)
        return 0;
    if (getfsms() != 0)
        return FSINUSE_UNKNOWN;     // not "not in use" as a certainty
    bool listed = false;
    for (fsmlist_t *e = FsmHead; e; e = e->fsmnext)
        if (strcmp(e->fsmname, filename) == 0)
            listed = true;
    if (!listed)
        return 0;
    // A file system held by this process itself, through one of the utility types, is not in use
    // from its own point of view; a listed one it does not hold gives 1.
    int held = fsmissecured(filename);
    if (held < 0)
        return FSINUSE_UNKNOWN;
    return held ? 0 : 1;
}
