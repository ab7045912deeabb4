// The mount command's flow: command line, names, mount(2) with its retries,
// background mounting, the mount table, the duplicate check, where messages
// go and the exit statuses.
#include "client/util/mount_zrfs.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "authlib/qvauth.h"
#include "client/util/mountsys.h"
#include "libutil/zrenv.h"
#include "libutil/zrhostcall.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

namespace {

constexpr const char *MTAB = "/etc/mtab";
constexpr const char *FSTYPE = "zrfs";
constexpr long PROC_SUPER_MAGIC_FS = 0x9FA0;
constexpr int MOUNT_ATTEMPTS = 5;
constexpr const char *REFRESH_CMD = "TIMEDWAIT_VALUE=300 /usr/zrfs/bin/zradmin -e 'disks refresh' >/dev/null 2>&1";
constexpr const char *BOOT_STATE_CMD = "PATH=/bin:/usr/bin systemctl show local-fs.target -p SubState";

// Exit statuses.
enum {
    ST_OK = 0,
    ST_MTAB = 1,            // "/etc/mtab" can't be examined; mount(2) said EPERM
    ST_BACKGROUND = 5,      // the parent of a background mount
    ST_UNRECORDED = 5,      // mounted, but the mount-table entry could not be written
    ST_DUPLICATE = 17,
    ST_NODEV = 19,
    ST_INVAL = 22,
};

// One run of the command.
struct Cmd {
    const char *progname;
    bool fake;
    bool mtab_upd;
    bool is_daemon;         // messages go to the system log
    bool mtab_on_proc;      // then the mount table is never written
    bool ndmons_done;
    bool boot_known, boot;
    MntOptState_t st;       // verbose, debug, mount type, retry count, kernel flags
    char fsname[MNTARGS_NAME_SIZE];
    char mntpoint[MNTARGS_NAME_SIZE];
    mntargs_t args;
    char mtab_text[MNTARGS_OPTBUF_SIZE];
    char kernel_text[MNTARGS_OPTBUF_SIZE];
};

// ---- messages ----

enum { MSG_MAX = 2 * MNTARGS_OPTBUF_SIZE };

void Print(Cmd &c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ErrMsg(Cmd &c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ErrnoMsg(Cmd &c, int error, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

void Print(Cmd &c, const char *fmt, ...)
{
    char text[MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (c.is_daemon) {
        MountSysLog(LOG_DEBUG, text);
        return;
    }
    fputs(text, stdout);
    fflush(stdout);
}

void ErrMsg(Cmd &c, const char *fmt, ...)
{
    char text[MSG_MAX], prefix[MNTARGS_NAME_SIZE + 4];
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ZrSnprintf(prefix, sizeof prefix, "%s: ", c.progname);
    if (c.is_daemon) {
        MountSysLog(LOG_DEBUG, prefix);
        MountSysLog(LOG_DEBUG, text);
        return;
    }
    fprintf(stderr, "%s%s", prefix, text);
}

void ErrnoMsg(Cmd &c, int error, const char *fmt, ...)
{
    char text[MSG_MAX], prefix[MNTARGS_NAME_SIZE + 4], tail[300];
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ZrSnprintf(prefix, sizeof prefix, "%s: ", c.progname);
    ZrSnprintf(tail, sizeof tail, "\t%s\n", strerror(error));
    if (c.is_daemon) {
        MountSysLog(LOG_DEBUG, prefix);
        MountSysLog(LOG_DEBUG, text);
        MountSysLog(LOG_DEBUG, tail);
        return;
    }
    fprintf(stderr, "%s%s%s", prefix, text, tail);
}

void usage(const Cmd &c)
{
    fprintf(stderr, "Usage: %s [-t zrfs] [-o options..] <filesystem> <local path>\n", c.progname);
    fprintf(stderr, "Options:\n");
    parser_usage(MntOptions);
}

// ---- command line and names ----

// The file system, the mount point and the option string; 0 or a status.
int parse_cmdline(Cmd &c, int argc, char **argv, const char **fs, const char **mp, const char **opts)
{
    *opts = "rw";
    if (strcmp(c.progname, "mount_zrfs") == 0) {
        if (argc < 3) {
            usage(c);
            return ST_INVAL;
        }
        *fs = argv[1];
        *mp = argv[2];
        if (argc > 3)
            *opts = argv[3];
        return ST_OK;
    }
    // Operands are collected in order wherever they stand: the system's
    // mount program puts them before the options.
    const char *operand[2] = {nullptr, nullptr};
    int noperands = 0, first = 0;
    auto take = [&](int index) {
        if (noperands == 0)
            first = index;
        if (noperands < 2)
            operand[noperands] = argv[index];
        noperands++;
    };
    optind = 0;
    opterr = 0;
    int ch;
    while ((ch = getopt(argc, argv, "-:fnvst:o:")) != -1) {
        switch (ch) {
        case 1:
            take(optind - 1);
            break;
        case 'f':
            c.fake = true;
            break;
        case 'n':
            c.mtab_upd = false;
            break;
        case 'v':
            c.st.verbose = 1;
            break;
        case 's':
            break;
        case 't':
            if (strcmp(optarg, FSTYPE) != 0) {
                fprintf(stderr, "Unknown filesystem type %s\n", optarg);
                usage(c);
                return ST_INVAL;
            }
            break;
        case 'o':
            *opts = optarg;
            break;
        case ':':
            fprintf(stderr, "Option '-%c' needs a value\n", optopt);
            usage(c);
            return ST_INVAL;
        default:
            if (optopt != 0)
                fprintf(stderr, "Unknown option '%c'\n", optopt);
            else
                fprintf(stderr, "Unknown option '%s'\n", argv[optind - 1]);
            usage(c);
            return ST_INVAL;
        }
    }
    for (int i = optind; i < argc; i++)
        take(i);
    if (noperands < 2) {
        fprintf(stderr,
                "At least the file system name and the mount point are needed (%d arguments, first operand at "
                "%d)\n",
                argc, noperands > 0 ? first : optind);
        usage(c);
        return ST_INVAL;
    }
    *fs = operand[0];
    *mp = operand[1];
    return ST_OK;
}

// "[host:]name": the first blank-separated word of the name part.
int ExtractFsname(Cmd &c, const char *arg)
{
    const char *rest = arg;
    const char *colon = strchr(arg, ':');
    if (colon != nullptr) {
        if (colon - arg > 31) {
            ErrMsg(c, "Host name %.*s too long\n", static_cast<int>(colon - arg), arg);
            return ST_INVAL;
        }
        rest = colon + 1;
    }
    rest += strspn(rest, " \t");
    size_t len = strcspn(rest, " \t");
    // Nothing but colons names no file system, as an empty argument does.
    if (len == 0 || strspn(rest, ":") >= len) {
        rest = "default";
        len = strlen(rest);
    }
    char name[4096];
    if (len >= sizeof name) {
        ErrMsg(c, "Filesystem name %.*s too long. Max is %d\n", static_cast<int>(len), rest, MNTARGS_NAME_SIZE - 1);
        return ST_INVAL;
    }
    memcpy(name, rest, len);
    name[len] = '\0';
    // A path to an existing file names the file system by its last component.
    const char *use = name;
    struct stat sb;
    const char *slash = strrchr(name, '/');
    if (slash != nullptr && slash[1] != '\0' && stat(name, &sb) == 0)
        use = slash + 1;
    if (strlen(use) > MNTARGS_NAME_SIZE - 1) {
        ErrMsg(c, "Filesystem name %s too long. Max is %d\n", use, MNTARGS_NAME_SIZE - 1);
        return ST_INVAL;
    }
    ZrSnprintf(c.fsname, sizeof c.fsname, "%s", use);
    memcpy(c.args.ma_fsname, c.fsname, sizeof c.args.ma_fsname);
    return ST_OK;
}

// The mount point must exist; it is refused, never cut, when it would not
// fit the record.
int ExtractMntpnt(Cmd &c, const char *arg)
{
    struct stat sb;
    if (stat(arg, &sb) != 0) {
        fprintf(stderr, "Can't stat mount point %s.\n", arg);
        return ST_INVAL;
    }
    // mount(2) takes a relative mount point from the caller's directory,
    // and the host that mounts for us has a directory of its own: the path
    // goes absolute, made canonical as mount(8) makes it.
    char full[PATH_MAX];
    if (arg[0] != '/') {
        if (realpath(arg, full) == nullptr) {
            fprintf(stderr, "Can't stat mount point %s.\n", arg);
            return ST_INVAL;
        }
        arg = full;
    }
    size_t len = strlen(arg);
    if (len > 1 && arg[len - 1] == '/')
        len--;
    if (len > MNTARGS_NAME_SIZE - 1) {
        ErrMsg(c, "Mount point %.*s too long. Max is %d\n", static_cast<int>(len), arg, MNTARGS_NAME_SIZE - 1);
        return ST_INVAL;
    }
    memcpy(c.mntpoint, arg, len);
    c.mntpoint[len] = '\0';
    return ST_OK;
}

// The kernel text: the mount-table text without empty, "ro" and "rw" entries.
void build_kernel_text(Cmd &c)
{
    size_t n = 0;
    c.kernel_text[0] = '\0';
    for (const char *p = c.mtab_text; *p != '\0';) {
        size_t len = strcspn(p, ",");
        bool drop = len == 0 || (len == 2 && (strncmp(p, "ro", 2) == 0 || strncmp(p, "rw", 2) == 0));
        if (!drop) {
            if (n > 0)
                c.kernel_text[n++] = ',';
            memcpy(c.kernel_text + n, p, len);
            n += len;
            c.kernel_text[n] = '\0';
        }
        p += len;
        if (*p == ',')
            p++;
    }
}

// ---- mount table ----

bool mtab_path(char *path, size_t size) { return ZrHostPath(MTAB, path, size) == 0; }

// The mount table opened for reading and appending, or null after a message.
FILE *open_mtab(Cmd &c)
{
    char path[4096];
    FILE *fp = mtab_path(path, sizeof path) ? setmntent(path, "r+") : nullptr;
    if (fp == nullptr)
        ErrMsg(c, "Can't open %s\n", MTAB);
    return fp;
}

// A mount-table entry of this host's client: the kernel's, or one that the
// host serving the client in user space lists with its FUSE type (another
// such host on the machine has mounts of its own).
bool mounted_here(const struct mntent *m)
{
    if (strcmp(m->mnt_type, FSTYPE) == 0)
        return true;
    return ZrHostIsOurFsType(m->mnt_type) && ZrHostServes(m->mnt_dir) == 0;
}

// 0, 1 when the table lists the name already, 5 when it can't be opened.
int CheckDuplicateMount(Cmd &c)
{
    FILE *fp = open_mtab(c);
    if (fp == nullptr)
        return 5;
    struct mntent ent, *m;
    char buf[2 * MNTARGS_OPTBUF_SIZE];
    int found = 0;
    while ((m = getmntent_r(fp, &ent, buf, sizeof buf)) != nullptr) {
        if (strcmp(m->mnt_fsname, c.fsname) == 0 && mounted_here(m)) {
            ErrMsg(c, "according to mtab, %s is already mounted on %s\n", c.fsname, m->mnt_dir);
            found = 1;
            break;
        }
    }
    endmntent(fp);
    return found;
}

// 0, or 5 after a message.
int AddMtab(Cmd &c)
{
    FILE *fp = open_mtab(c);
    if (fp == nullptr)
        return 5;
    struct mntent ent = {c.fsname, c.mntpoint, const_cast<char *>(FSTYPE), c.mtab_text, 0, 0};
    // A write error may show only when the entry leaves the buffer.
    bool bad = addmntent(fp, &ent) != 0 || fflush(fp) != 0;
    endmntent(fp);
    if (bad) {
        ErrMsg(c, "Can't add %s to %s\n", c.fsname, MTAB);
        return 5;
    }
    return 0;
}

// ---- started by the service manager at boot? ----

// The command and the parent of a process from its stat file.
bool read_proc_stat(pid_t pid, char *comm, size_t commsz, pid_t *ppid)
{
    char rel[64], path[4096], buf[1025];
    ZrSnprintf(rel, sizeof rel, "/proc/%d/stat", static_cast<int>(pid));
    if (ZrHostPath(rel, path, sizeof path) != 0)
        return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    char cmd[256];
    int pp = 0;
    if (sscanf(buf, "%*d %255s %*s %d", cmd, &pp) != 2)
        return false;
    ZrSnprintf(comm, commsz, "%s", cmd);
    *ppid = pp;
    return true;
}

bool detect_boot(void)
{
    char comm[256];
    pid_t pp = 0;
    if (!read_proc_stat(getppid(), comm, sizeof comm, &pp) || strstr(comm, "mount") == nullptr)
        return false;
    if (pp == 1) {
        char out[1024] = "";
        (void)MountSysShell(BOOT_STATE_CMD, out, sizeof out);
        char *eq = strchr(out, '=');
        if (eq == nullptr)
            return false;
        char *state = eq + 1;
        state[strcspn(state, "\r\n")] = '\0';
        return strcasecmp(state, "active") != 0;
    }
    char gcomm[256];
    pid_t gpp = 0;
    return read_proc_stat(pp, gcomm, sizeof gcomm, &gpp) && strstr(gcomm, "mountall") != nullptr && gpp == 1;
}

bool at_boot(Cmd &c)
{
    if (!c.boot_known) {
        c.boot = detect_boot();
        c.boot_known = true;
    }
    return c.boot;
}

// A failure ends the command with 0 when the service manager runs it at
// boot, so that the boot goes on.
int finish(Cmd &c, int status) { return status != ST_OK && at_boot(c) ? ST_OK : status; }

// ---- mount(2) ----

// The summary's lines for values that were given.
struct VerboseLine {
    uint64_t bit;
    const char *name;
    uint64_t (*value)(const mntargs_t &a);
};
const VerboseLine kVerboseLines[] = {
    {MA_OPT_MEMALIGN, "memalign", [](const mntargs_t &a) -> uint64_t { return a.ma_memalign; }},
    {MA_OPT_BLKBUFSIZE, "blkbufsize", [](const mntargs_t &a) -> uint64_t { return a.ma_blkbufsize; }},
    {MA_OPT_DIRCACHESIZE, "dircachesize", [](const mntargs_t &a) -> uint64_t { return a.ma_dircachesize; }},
    {MA_OPT_AUTO_DMA_READ_LENGTH, "auto_dma_read_length",
     [](const mntargs_t &a) -> uint64_t { return a.ma_auto_dma_read_length; }},
    {MA_OPT_AUTO_DMA_WRITE_LENGTH, "auto_dma_write_length",
     [](const mntargs_t &a) -> uint64_t { return a.ma_auto_dma_write_length; }},
    {MA_OPT_INGEST_MAX_SEG_SIZE, "ingest_max_seg_size",
     [](const mntargs_t &a) -> uint64_t { return a.ma_ingest_max_seg_size; }},
    {MA_OPT_INGEST_MAX_SEG_AGE, "ingest_max_seg_age",
     [](const mntargs_t &a) -> uint64_t { return a.ma_ingest_max_seg_age; }},
    {MA_OPT_BUFCACHE_READAHEAD, "buffercache_readahead",
     [](const mntargs_t &a) -> uint64_t { return a.ma_buffercache_readahead; }},
    {MA_OPT_ZRNODE_MAX, "zrnode_max", [](const mntargs_t &a) -> uint64_t { return a.ma_cachemax; }},
};

void MntVerbose(Cmd &c)
{
    const mntargs_t &a = c.args;
    uint64_t o = a.ma_mountoptions;
    auto yn = [](bool b) { return b ? "yes" : "no"; };
    Print(c, "Mounting filesystem %s on %s\n", c.fsname, c.mntpoint);
    Print(c, "  nthreads=%d, ReadOnly=%s\n", a.ma_ndmons, yn(o & MA_OPT_RDONLY));
    Print(c, "  buffers=%s, sparse=%s, protect_alloc=%s, syslog=%s, allowdupmount=%s\n",
          yn(!(o & MA_OPT_NOBUFFERS)), yn(o & MA_OPT_SPARSE), yn(o & MA_OPT_PROTECT_ALLOC),
          GetSyslogName(a.ma_sysloglevel), yn(o & MA_OPT_ALLOWDUPMOUNT));
    Print(c, "  timeout=%d, recon=%s, retrans=%d, mnt_recon=%s, mnt_retrans=%d\n", a.ma_timeout,
          (o & MA_OPT_RECON_HARD) ? "hard" : "soft", a.ma_retrans, (o & MA_OPT_MNT_RECON_HARD) ? "hard" : "soft",
          a.ma_mntretrans);
    Print(c, "  max_dma=0x%x, max_dev=0x%x\n", static_cast<uint32_t>(a.ma_max_dma),
          static_cast<uint32_t>(a.ma_max_dev));
    for (const VerboseLine &l : kVerboseLines)
        if (o & l.bit)
            Print(c, "  %s=%llu\n", l.name, static_cast<unsigned long long>(l.value(a)));
    if (a.ma_iso8859 != 0)
        Print(c, "  iso8859=%u\n", a.ma_iso8859);
    if (o & MA_OPT_COMPAT32)
        Print(c, "  d31off\n");
    if (a.ma_px_read_timeout != 0)
        Print(c, "  proxyclient_rto=%u\n", a.ma_px_read_timeout);
    if (a.ma_px_write_timeout != 0)
        Print(c, "  proxyclient_wto=%u\n", a.ma_px_write_timeout);
}

// Up to five attempts; 0 or the command's code after its messages.
int DoMount(Cmd &c)
{
    // The kernel gets the "threads" value plus the buffer-cache threads and
    // one; every attempt, also in the background, sends the same count.
    if (!c.ndmons_done) {
        c.args.ma_ndmons = static_cast<uint16_t>(c.args.ma_ndmons + c.args.ma_buffercache_iods + 1);
        c.ndmons_done = true;
    }
    if (c.st.verbose)
        MntVerbose(c);
    if (c.fake)
        return 0;
    int err = 0, code = 0;
    for (int attempt = 1; attempt <= MOUNT_ATTEMPTS && code == 0; attempt++) {
        if (c.st.debug)
            Print(c, "Executing mount(2)\n");
        memset(c.args.ma_mntpoint, 0, sizeof c.args.ma_mntpoint);
        memcpy(c.args.ma_mntpoint, c.mntpoint, strlen(c.mntpoint));
        err = MountSysMount(c.fsname, c.mntpoint, FSTYPE, c.st.kflags, &c.args);
        if (err == 0)
            return 0;
        bool last = attempt == MOUNT_ATTEMPTS;
        switch (err) {
        case EPERM:
            Print(c, "Possible Client/FSM version mismatch. Check installation.\n");
            code = ST_MTAB;
            break;
        case E2BIG:
            Print(c, "Server requires 64-bit Inode# capability.Check installation.\n");
            code = ST_INVAL;
            break;
        case EEXIST:
            Print(c, "File system already mounted.  Check /proc/mounts.\n");
            code = ST_INVAL;
            break;
        case ENODEV:
            if (c.args.ma_mountoptions & MA_OPT_PROXY_CLIENT) {
                Print(c, "Error mounting possibly due to unavailable LAN servers.\n");
                code = ST_NODEV;
            } else if (last) {
                Print(c, "Error mounting probably due to unavailable disks.\n");
                code = ST_NODEV;
            } else {
                ZrSleepUsec(1000000);
            }
            break;
        case EAGAIN:
            if (last)
                code = ST_INVAL;
            break;
        case EBUSY:
            // A disk list that a refresh may fix: once, after the first attempt.
            if (attempt == 1)
                (void)MountSysShell(REFRESH_CMD, nullptr, 0);
            else
                code = ST_INVAL;
            break;
        default:
            code = ST_INVAL;
            break;
        }
    }
    ErrnoMsg(c, err, "Can't mount filesystem '%s':", c.fsname);
    Print(c, "System log may contain additional details.\n");
    return code;
}

struct BgResult {
    bool child;     // the status is the background child's exit status
    int status;
};

BgResult Background(Cmd &c)
{
    // Nothing buffered may be written twice, once by each process.
    fflush(nullptr);
    pid_t pid = MountSysFork();
    if (pid < 0) {
        int e = errno;
        ErrnoMsg(c, e, "Can't fork child for background mount");
        return {false, e};
    }
    if (pid > 0) {
        ErrMsg(c, "Backgrounding mount, process %d\n", static_cast<int>(pid));
        return {false, ST_BACKGROUND};
    }
    int derr = MountSysDetach();
    c.is_daemon = true;
    MountSysLogOpen("mount_zrfs");
    if (derr != 0)
        ErrnoMsg(c, derr, "Background mount could not detach from the terminal");
    uint64_t period = c.args.ma_timeout / 10;   // whole seconds
    ZrSleepUsec(period * 1000000u);
    for (int n = 1;; n++) {
        int code = DoMount(c);
        if (code == 0)
            break;
        if (c.st.debug)
            Print(c, "Mount sleep %d secs\n", static_cast<int>(period));
        ZrSleepUsec(period * 1000000u);
        if (n >= c.st.retry_count) {
            ErrnoMsg(c, code, "Giving up on fs %s", c.fsname);
            MountSysLogClose();
            return {true, code};
        }
    }
    int status = ST_OK;
    if (c.mtab_on_proc) {
        ErrMsg(c, "Filesystem %s mounted on %s\n", c.fsname, c.mntpoint);
    } else if (c.mtab_upd) {
        int r = AddMtab(c);
        if (r != 0) {
            ErrnoMsg(c, r, "WARNING: Can't add fs %s to %s", c.fsname, MTAB);
            status = r;
        } else {
            ErrMsg(c, "Filesystem %s mounted on %s\n", c.fsname, c.mntpoint);
        }
    }
    MountSysLogClose();
    return {true, status};
}

int run(Cmd &c, int argc, char **argv)
{
    configure_branding();
    const char *fsarg = nullptr, *mparg = nullptr, *opts = nullptr;
    int rc = parse_cmdline(c, argc, argv, &fsarg, &mparg, &opts);
    if (rc != ST_OK)
        return finish(c, rc);

    AuthenticationInit();
    MntArgsDefaults(&c.args);
    c.st.mnt_type = MNT_TYPE_FG;
    c.st.retry_count = MNT_RETRY_DEFAULT;

    char path[4096];
    struct statfs sfs;
    if (!mtab_path(path, sizeof path) || statfs(path, &sfs) != 0) {
        ErrnoMsg(c, errno, "WARNING: Fstat failure for file %s", MTAB);
        return finish(c, ST_MTAB);
    }
    c.mtab_on_proc = sfs.f_type == PROC_SUPER_MAGIC_FS;

    if ((rc = ExtractFsname(c, fsarg)) != ST_OK || (rc = ExtractMntpnt(c, mparg)) != ST_OK)
        return finish(c, rc);

    rc = ExtractOptions(c.fsname, opts, &c.args, &c.st, c.mtab_text);
    if (rc != EXOPT_OK) {
        if (rc == EXOPT_USAGE)
            usage(c);
        return finish(c, ST_INVAL);
    }
    if (strstr(c.mtab_text, "sparse") == nullptr) {
        const char *add = (c.args.ma_mountoptions & MA_OPT_SPARSE) ? ",sparse=yes" : ",sparse=no";
        size_t len = strlen(c.mtab_text);
        if (len + strlen(add) >= sizeof c.mtab_text) {
            ErrMsg(c, "Option string too long to add '%s' (at most %d bytes)\n", add + 1, MNTARGS_OPTBUF_SIZE - 1);
            return finish(c, ST_INVAL);
        }
        memcpy(c.mtab_text + len, add, strlen(add) + 1);
    }
    build_kernel_text(c);
    c.args.ma_optbuf = reinterpret_cast<uintptr_t>(c.kernel_text);

    if (c.st.debug)
        Print(c, "mnt type %d retrycnt %d optbuf %s\n", c.st.mnt_type, c.st.retry_count, c.mtab_text);
    if (!(c.args.ma_mountoptions & MA_OPT_ALLOWDUPMOUNT) && CheckDuplicateMount(c) != 0)
        return finish(c, ST_DUPLICATE);

    rc = DoMount(c);
    if (rc == ST_OK) {
        if (!c.mtab_upd)
            return ST_OK;
        int r = c.mtab_on_proc ? 0 : AddMtab(c);
        if (r == 0) {
            ErrMsg(c, "Filesystem %s mounted on %s\n", c.fsname, c.mntpoint);
            return ST_OK;
        }
        ErrnoMsg(c, r, "WARNING: Can't add fs %s to %s\n", c.fsname, MTAB);
        return finish(c, ST_UNRECORDED);
    }
    if (c.st.mnt_type == MNT_TYPE_BG && !at_boot(c)) {
        BgResult bg = Background(c);
        return bg.child ? bg.status : finish(c, bg.status);
    }
    return finish(c, rc);
}

} // namespace

int MountZrfsMain(int argc, char **argv)
{
    Cmd *c = static_cast<Cmd *>(calloc(1, sizeof(Cmd)));
    if (c == nullptr) {
        fprintf(stderr, "mount_zrfs: out of memory\n");
        return ENOMEM;
    }
    const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "mount_zrfs";
    const char *slash = strrchr(name, '/');
    c->progname = slash != nullptr ? slash + 1 : name;
    c->mtab_upd = true;
    int status = run(*c, argc, argv);
    // The kernel copied the proxy array during mount(2); it is ours to free.
    free(reinterpret_cast<void *>(static_cast<uintptr_t>(c->args.ma_proxynicargs)));
    free(c);
    return status;
}
