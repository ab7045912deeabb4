// qvpostrestore: the walk of a restored tree (see qvpostrestore.h).
//
// The walk works on descriptors (qvpolicy/lib/qvpolwalk.h): it enters
// directories from their parent's descriptor without following links,
// stays on the mount point's device, opens files with O_NOFOLLOW from their
// directory and checks they are the entry examined, and deletes with
// unlinkat on the parent's descriptor only an entry that still has the
// device and inode examined. A link or directory swapped in mid-run
// redirects nothing.
#include "qvutils/qvpostrestore.h"
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "extapi/zrapi_int.h"
#include "libutil/zrpanic.h"
#include "qvpolicy/lib/qvpolapi.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "qvpolicy/lib/qvpolrec.h"
#include "qvpolicy/lib/qvpolwalk.h"
#include "zrdmapi/zrdmapi.h"

namespace {

// Walks a restored tree, strips leftover policy data where the policy is off, and logs or deletes
// files that have a size but no blocks. run reads the options, opens the log and starts
// qvpol_dirwalk with visit and leave_directory as callbacks. enter_directory pushes a DirState for
// a directory and leave_directory pops it, so visit_file judges a file by the top of that stack.
// Options, streams and the stack travel in one PostRestore. A 1 from a callback means that the
// program stops.
const char OWN_DM_VERSION[36] = "ZRFS DMAPI (XDSM) API, Release 1.0.";
constexpr dm_token_t NO_TOKEN = -1;
constexpr dm_eventset_t POLICY_EVENTS = 0x70000000;  // blocklet, policy, ok-to-punch
constexpr uint64_t TW_RELATION_EVENTS = 0x1120;     // create, remove, link
enum { QVEA_MAX = 128, LINE_MAX_ANSWER = 80 };

// What is known of one directory on the current path. local_qvp and klr_managed pass down from the
// parent, while the other flags are worked out anew in enter_directory. An inherited local_qvp is
// borrowed from the ancestor whose entry has owned set.
struct DirState {
    Qvp_t *local_qvp;
    bool owned;  // loaded at this directory, freed when it is left
    int klr_managed;
    int has_qvpd_info;
    int was_enabled;
    int dedup_enabled;
    int has_builtin_policy;
};

// Options, streams and walk state of one run. in, out and err have no default and must be set
// before run, which may write to err at once.
struct PostRestore {
    int Preserve_dedup_files = 0;
    // Set once the question has been put, so it is asked at most once in a run.
    int Prompt_for_dedup_files = 0;
    int Preserve_qvpolicy_info = 0;
    int Remove_Files = 0;
    int Verbosity = 1;
    std::string Mount_Point;
    std::string LogFileName = QVPR_DEFAULT_LOG;
    FILE *LogFile = nullptr;
    FILE *in, *out, *err;
    std::vector<DirState> dirs;
    int status = 0;  // the exit status a stopped walk leaves

    // Verbosity starts at 1 and each -v adds one, so messages of level 3 need -vv and those of
    // level 4 need -vvv.
    void VPrintf(int vlevel, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        if (Verbosity < vlevel)
            return;
        va_list ap;
        va_start(ap, format);
        vfprintf(out, format, ap);
        va_end(ap);
    }
    void Error(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, format);
        vfprintf(err, format, ap);
        va_end(ap);
    }
    // True only where policy information was found and nothing asks to keep it: the policy is not
    // enabled, has a nonzero key, does not cover dedup files being kept, and the directory is not
    // klr_managed. The answer depends on Preserve_dedup_files, which the prompt in enter_directory
    // may still change.
    bool removable(const DirState &d) const
    {
        return d.has_qvpd_info && !d.was_enabled && !Preserve_qvpolicy_info &&
               !(d.dedup_enabled && Preserve_dedup_files) && !d.klr_managed && !d.has_builtin_policy;
    }
};

void usage(PostRestore &pr, const char *prog)
{
    fprintf(pr.err,
            "Usage: %s [-f <log file> [-hrv] <mount_point>\n-f <log file> specifies alternate file for logging of "
            "messages indicating\n   if a file with no allocation was or was not removed.\n   Default is %s.\n-h "
            "print this help and exit.\n-b keep deduplicated files stored in blockpool.\n-p preserve qvpolicy "
            "information (BLOBs, attributes, event bits)\n-r remove all files with no allocations under "
            "<mount_point>\n-v be verbose in command output (repeat to increase verbosity)\n   Normal command output "
            "goes to stdout, Error ouptut goes to stderr.\n\nNote: Use -r with caution and only under the direction "
            "of technical support.\n\n",
            prog, QVPR_DEFAULT_LOG);
}

// An absent attribute is a normal answer for a directory, so callers go on quietly and report only
// other errors.
bool missing(int e) { return e == ENODATA || e == ENOENT; }

// A regular file of the directory, opened without following a link and
// checked to be the entry examined: the descriptor, or -1 with errno.
int open_entry(int parent_fd, const char *name, const struct stat64 *examined)
{
    // O_NONBLOCK keeps the open from hanging if the name has meanwhile become a FIFO, which the
    // check below then rejects.
    int fd = openat(parent_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat64 st;
    if (fstat64(fd, &st) != 0 || st.st_dev != examined->st_dev || st.st_ino != examined->st_ino) {
        close(fd);
        // Set after close, which could otherwise overwrite it. A failed fstat64 is reported as
        // ESTALE too.
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// The external representations, the event attribute and (files) the
// policy's event bits of an open file or directory.
void remove_qvpolicy_info_fd(PostRestore &pr, int fd, const char *path, int is_a_directory)
{
    (void)ZrApi_RemoveExternalRep(fd, 0, 4, "BLOB");
    (void)ZrApi_RemoveExternalRep(fd, 0, 4, "OBJF");
    (void)ZrApi_RemoveExternalRep(fd, 0, 0, "REPL");
    // This is the attribute that get_dir_qvp and qvpr_tag_objid_exists read, so once it is gone
    // neither the policy key nor the stored-copy flags can be recovered from here. A failure is
    // only reported, and the remaining steps still run.
    if (dm_remove_dmattr_fd(fd, 0, NO_TOKEN, 0, &event_attr_name) != 0) {
        int e = errno;
        pr.VPrintf(1, "remove_qvpolicy_info: dm_remove_dmattr failed for BFST, errno=%d: %s\n", e, strerror(e));
    }
    if (!is_a_directory) {
        dm_eventset_t none = 0, clear = POLICY_EVENTS;
        if (dm_update_eventlist_fd(fd, 0, NO_TOKEN, &none, &clear, DM_EVENT_MAX) != 0) {
            int e = errno;
            pr.VPrintf(1, "remove_qvpolicy_info: Cannot dm_update_eventlist  %s, errno=%d: %s\n", path, e,
                       strerror(e));
        }
    }
}

// The policy record of a directory without an inherited one: 0, or 1 when
// the program stops.
int get_dir_qvp(PostRestore &pr, const qvpol_walk_ent_t *e, DirState &d)
{
    uint8_t raw[EVENT_ATTR_SIZE] = {};
    size_t rlen = 0;
    if (dm_get_dmattr_fd(e->dir_fd, 0, NO_TOKEN, &event_attr_name, sizeof raw, raw, &rlen) != 0) {
        int er = errno;
        // An attribute that cannot be read or decoded leaves the directory without a policy and
        // the walk goes on. Only a failure to open or load the policy itself stops the program.
        if (!missing(er))
            pr.Error("Failed to get xattr for directory %s: %s.\n", e->path, strerror(er));
        return 0;
    }
    event_attr_t a{};
    if (event_attr_decode(raw, rlen, &a) != 0) {
        pr.Error("Failed to get xattr for directory %s: %s.\n", e->path, strerror(EINVAL));
        return 0;
    }
    char reason[256] = "";
    qvpol_hndl_t *h = nullptr;
    if (qvpol_open(e->path, &h, reason, sizeof reason) != 0) {
        pr.Error("Unable to open qvpolicy for directory %s: %s\n", e->path, reason);
        return 1;
    }
    Qvp_t *q = nullptr;
    // blk_key from the attribute selects the record. The handle is closed before r is examined, so
    // it is released on both outcomes.
    int r = qvpol_load(h, nullptr, a.blk_key, &q, reason, sizeof reason);
    qvpol_close(&h);
    if (r != 0) {
        pr.Error("Unable to obtain qvpolicy information for directory %s: %s\n", e->path, reason);
        return 1;
    }
    // From here the record belongs to this DirState until leave_directory frees it; directories
    // below copy only the pointer.
    d.local_qvp = q;
    d.owned = q != nullptr;
    d.has_qvpd_info = 1;
    return 0;
}

// Whether the directory lies under a relation point of the tiering
// product: 0, or 1 when the program stops.
int get_dir_attrs(PostRestore &pr, const qvpol_walk_ent_t *e, DirState &d)
{
    uint8_t raw[QVEA_MAX];
    size_t rlen = 0;
    // Only the presence of this attribute matters. Its bytes are not used, and the event mask read
    // next decides.
    if (dm_get_dmattr_fd(e->dir_fd, 0, NO_TOKEN, &qvea_attr_name, sizeof raw, raw, &rlen) != 0) {
        int er = errno;
        if (missing(er)) {
            pr.VPrintf(3, "Not a relation point, no attributes found for directory %s.\n", e->path);
            return 0;
        }
        pr.Error("Failed to get xattr for directory %s: %s.\n", e->path, strerror(er));
        return 1;
    }
    pr.VPrintf(3, "Dir has attributes.\n");
    dm_stat_t st{};
    if (dm_get_fileattr_fd(e->dir_fd, 0, NO_TOKEN, 0, &st) != 0) {
        pr.Error("Failed to get attributes for directory %s: %s.\n", e->path, strerror(errno));
        return 0;
    }
    // All the bits must be set: 0x1120 is 0x1000, 0x100 and 0x20 together, so a mask of 0x1100
    // does not qualify.
    if ((st.dt_emask & TW_RELATION_EVENTS) == TW_RELATION_EVENTS) {
        pr.VPrintf(3, "Directory %s is under a TW relation point.\n", e->path);
        d.klr_managed = 1;
    } else {
        pr.VPrintf(3, "Directory %s is not under a TW relation point.\n", e->path);
    }
    return 0;
}

// Builds a directory's state in order: inherit from the parent, find a policy, settle the dedup
// question, look for a relation point, then strip the directory itself. The entry is pushed before
// any step can fail, so run can still release it when the walk stops here.
int enter_directory(PostRestore &pr, const qvpol_walk_ent_t *e)
{
    pr.VPrintf(1, "Processing directory %s.\n", e->path);
    DirState d{};
    if (!pr.dirs.empty()) {
        // The parent is read before push_back, which may move the vector's storage and leave this
        // reference dangling.
        const DirState &up = pr.dirs.back();
        d.local_qvp = up.local_qvp;
        d.klr_managed = up.klr_managed;
    }
    pr.dirs.push_back(d);
    DirState &cur = pr.dirs.back();
    // An inherited policy wins: a directory below one with a loaded record never has its own event
    // attribute read here.
    if (cur.local_qvp != nullptr)
        cur.has_qvpd_info = 1;
    else if (get_dir_qvp(pr, e, cur) != 0)
        return 1;
    if (Qvp_t *q = cur.local_qvp) {
        cur.was_enabled = q->qvp_cloud_onoff == 1;
        cur.has_builtin_policy = q->qvp_key == 0;
        cur.dedup_enabled = q->qvp_dedup_onoff == 1;
        if (cur.dedup_enabled && !pr.Preserve_dedup_files && !pr.Prompt_for_dedup_files) {
            pr.VPrintf(1, "File system has deduplicated files stored in blockpool, do you wish to keep them (<y>/n)?");
            // The prompt has no newline, so without the flush it could stay in the buffer while
            // fgets waits.
            fflush(pr.out);
            char answer[LINE_MAX_ANSWER] = "";
            // End of input counts as yes, so a run without anyone to answer keeps the deduplicated
            // files.
            if (fgets(answer, sizeof answer, pr.in) == nullptr || answer[0] == 'y' || answer[0] == 'Y')
                pr.Preserve_dedup_files = 1;
            pr.Prompt_for_dedup_files = 1;
        }
    }
    // Everything below a relation point inherits klr_managed, so the lookup is needed only until
    // one is found.
    if (!cur.klr_managed && get_dir_attrs(pr, e, cur) != 0)
        return 1;
    // Must come after the prompt and the relation check, since both can turn removable false.
    if (pr.removable(cur))
        remove_qvpolicy_info_fd(pr, e->dir_fd, e->path, 1);
    pr.VPrintf(4, "Calling opendir.\n");
    return 0;
}

// Frees the record only at the directory that loaded it. Children are popped before their parent,
// so no borrowed pointer outlives the record. The entry argument is unused, which lets run pass
// null.
int leave_directory(void *ctx, const qvpol_walk_ent_t *)
{
    PostRestore &pr = *static_cast<PostRestore *>(ctx);
    DirState &d = pr.dirs.back();
    if (d.owned)
        qvp_free(&d.local_qvp);
    pr.dirs.pop_back();
    return 0;
}

// A file with a size and no blocks goes to the log, and with -r away.
int remove_file(PostRestore &pr, const qvpol_walk_ent_t *e)
{
    pr.VPrintf(1, "  %s file %s.\n", pr.Remove_Files ? "Removing" : "Would remove", e->path);
    if (pr.Remove_Files) {
        struct stat64 now;
        // Looks the name up again without following a link. On a mismatch the function returns 0,
        // so the walk goes on and the log does not name the file.
        if (fstatat64(e->parent_fd, e->name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != e->st.st_dev ||
            now.st_ino != e->st.st_ino) {
            // Not the file examined any more: it is left alone.
            pr.Error("File %s changed since it was examined; not removed.\n", e->path);
            return 0;
        }
        if (unlinkat(e->parent_fd, e->name, 0) != 0) {
            pr.Error("Failed to remove file %s: %s.\n", e->path, strerror(errno));
            return 1;
        }
    }
    // With -r this is reached only after the unlink succeeded, so the log lists files really
    // removed; without -r it lists the candidates. Flushing after each line keeps the log current
    // if the run stops early.
    fprintf(pr.LogFile, "%s\n", e->path);
    fflush(pr.LogFile);
    return 0;
}

// Policy data is stripped first, even from files that have blocks. After that only a file with a
// size and no blocks stays a candidate: 4096 bytes with 0 blocks goes on, while 4096 bytes with 8
// blocks or an empty file is skipped.
int visit_file(PostRestore &pr, const qvpol_walk_ent_t *e)
{
    const DirState &d = pr.dirs.back();
    if (d.klr_managed) {
        pr.VPrintf(3, "  File is managed by TW, Skipping.\n");
        return 0;
    }
    if (pr.removable(d)) {
        int fd = open_entry(e->parent_fd, e->name, &e->st);
        if (fd < 0) {
            pr.VPrintf(1, "remove_qvpolicy_info: Cannot open %s, errno=%d\n", e->path, errno);
        } else {
            remove_qvpolicy_info_fd(pr, fd, e->path, 0);
            close(fd);
        }
    }
    if (e->st.st_blocks != 0) {
        pr.VPrintf(3, "  File has non-zero allocation of %ld blocks, Skipping.\n", static_cast<long>(e->st.st_blocks));
        return 0;
    }
    if (e->st.st_size == 0) {
        pr.VPrintf(3, "  File has zero length, Skipping.\n");
        return 0;
    }
    // This condition and removable exclude each other, since removable needs the policy off and no
    // dedup files being kept. The attribute read here has therefore not been stripped a few lines
    // above.
    if (d.was_enabled || (d.dedup_enabled && pr.Preserve_dedup_files)) {
        int fd = open_entry(e->parent_fd, e->name, &e->st);
        if (fd < 0) {
            int er = errno;
            pr.Error("Cannot open WAS managed file %s, errno=%d: %s\n", e->path, er, strerror(er));
        } else {
            // A nonzero result means the contents are recorded as stored elsewhere, so the file
            // stays. Otherwise it goes on to remove_file.
            int kept = qvpr_tag_objid_exists(fd, e->path, d.was_enabled, pr.Verbosity, pr.out, pr.err);
            close(fd);
            if (kept)
                return 0;
        }
    }
    return remove_file(pr, e);
}

// Sends each kind of walk entry to its handler. Any nonzero result becomes 1, which keeps a
// deliberate stop apart from the -1 that run reports as a failed walk.
int visit(void *ctx, const qvpol_walk_ent_t *e)
{
    PostRestore &pr = *static_cast<PostRestore *>(ctx);
    int r = 0;
    if (e->level > 0)
        pr.VPrintf(3, "Got directory entry: %s\n", e->name);
    switch (e->type) {
    case FTW_D:
        if (e->level > 0)
            pr.VPrintf(3, "Recursing, found a directory.\n");
        r = enter_directory(pr, e);
        break;
    case FTW_NS:
        pr.Error("Failed to lstat file %s: %s.\n", e->path, strerror(ENOENT));
        r = 1;
        break;
    case FTW_DNR:
        pr.Error("Failed to open directory %s: %s.\n", e->path, strerror(EACCES));
        r = 1;
        break;
    case FTW_F:
        // An FTW_F entry that is not a regular file, such as a FIFO, falls through to the skip
        // message and is never opened.
        if (S_ISREG(e->st.st_mode)) {
            r = visit_file(pr, e);
            break;
        }
        [[fallthrough]];
    default:
        pr.VPrintf(3, "  Not a regular file, Skipping.\n");
        break;
    }
    return r != 0 ? 1 : 0;
}

// Only reports the entry; no DirState is pushed for it.
void other_fs(void *ctx, const qvpol_walk_ent_t *e)
{
    PostRestore &pr = *static_cast<PostRestore *>(ctx);
    pr.VPrintf(1, "Skipping %s: not on the file system of %s.\n", e->path, pr.Mount_Point.c_str());
}

// Checks privileges, options, log, mount point and the DMAPI session in that order, and returns 1
// at the first failure. It leaves LogFile open on return, because QvPostRestoreMain closes it.
int run(PostRestore &pr, int argc, char **argv)
{
    if (!PrivCheck()) {
        pr.Error("Insufficient administrative privileges.\n");
        return 1;
    }
    const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "qvpostrestore";
    if (const char *slash = strrchr(prog, '/'))
        prog = slash + 1;
    set_caller_name(prog);
    // With glibc, 0 makes getopt start over, so a process can call QvPostRestoreMain more than
    // once. Clearing opterr mutes getopt's own messages; usage is printed instead.
    optind = 0;  // a fresh scan of this command line
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "f:bhprv")) != -1) {
        switch (c) {
        case 'f':
            if (strlen(optarg) > 1023 || optarg[0] == 0) {
                pr.Error("Invalid log file name.\n");
                usage(pr, prog);
                return 1;
            }
            pr.LogFileName = optarg;
            break;
        case 'b':
            pr.Preserve_dedup_files = 1;
            break;
        case 'h':
            usage(pr, prog);
            return 0;
        case 'p':
            pr.Preserve_qvpolicy_info = 1;
            break;
        case 'r':
            pr.Remove_Files = 1;
            break;
        case 'v':
            pr.Verbosity++;
            break;
        default:
            usage(pr, prog);
            return 1;
        }
    }
    // Exactly one non-empty operand must remain after the options.
    if (optind != argc - 1 || argv[optind][0] == 0) {
        usage(pr, prog);
        return 1;
    }
    pr.Mount_Point = argv[optind];
    // "/mnt/fs//" becomes "/mnt/fs", while the size test keeps a plain "/" from becoming empty.
    while (pr.Mount_Point.size() > 1 && pr.Mount_Point.back() == '/')
        pr.Mount_Point.pop_back();
    pr.VPrintf(1, "Got mount point %s.\n", pr.Mount_Point.c_str());
    // Mode w empties an existing log, and this happens before the mount point is checked, so a run
    // that fails below has already replaced the old log. The e sets close-on-exec.
    pr.LogFile = fopen(pr.LogFileName.c_str(), "we");
    if (pr.LogFile == nullptr) {
        pr.Error("Failed to open logfile %s: %s.\n", pr.LogFileName.c_str(), strerror(errno));
        return 1;
    }
    fprintf(pr.LogFile, "Files with no allocated blocks in non-managed directories under %s.\nThese files %s removed.\n\n",
            pr.Mount_Point.c_str(), pr.Remove_Files ? "were" : "were not");
    fflush(pr.LogFile);
    struct stat64 st;
    if (stat64(pr.Mount_Point.c_str(), &st) != 0) {
        pr.Error("Failed to stat mount point %s: %s.\n", pr.Mount_Point.c_str(), strerror(errno));
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        pr.Error("%s is not a directory.\n", pr.Mount_Point.c_str());
        return 1;
    }
    char *version = nullptr;
    if (dm_init_service(&version) != 0) {
        pr.Error("Failed to init dm session: %s.\n", strerror(errno));
        return 1;
    }
    // OWN_DM_VERSION is 35 characters and a NUL, and all 36 bytes are compared, so a longer
    // version that merely begins with this text is refused.
    if (version == nullptr || memcmp(version, OWN_DM_VERSION, sizeof OWN_DM_VERSION) != 0) {
        pr.Error("Version mismatch---session initialized for %.36s, but compiled for %s.\n",
                 version ? version : "(null)", OWN_DM_VERSION);
        return 1;
    }
    qvpol_walk_fns_t fns{&pr, visit, leave_directory, other_fs};
    char why[512] = "";
    int r = qvpol_dirwalk(pr.Mount_Point.c_str(), &fns, why, sizeof why);
    // A walk that stops early can leave entries on the stack. Popping them from the top frees the
    // records they own.
    while (!pr.dirs.empty())
        leave_directory(&pr, nullptr);
    // Only -1 is the walker's own failure, explained in why. Callbacks that stop the walk have
    // already printed their message.
    if (r == -1)
        pr.Error("Failed to walk %s: %s.\n", pr.Mount_Point.c_str(), why);
    return r != 0 ? 1 : 0;
}

}  // namespace

// Returns 1 if the file's event attribute carries either the tag flag or the object id flag. An
// attribute that cannot be read or decoded gives 0, the same as one with neither flag, and
// visit_file then treats the file as not stored.
int qvpr_tag_objid_exists(int fd, const char *path, int was_enabled, int verbosity, FILE *out, FILE *err)
{
    uint8_t raw[EVENT_ATTR_SIZE] = {};
    size_t rlen = 0;
    event_attr_t a{};
    // Cleared so that a stale value is not reported when decoding fails without setting errno;
    // ENODATA is used then.
    errno = 0;
    // The length is capped at the buffer size, so the decoder is never told of more bytes than raw
    // holds.
    if (dm_get_dmattr_fd(fd, 0, NO_TOKEN, &event_attr_name, sizeof raw, raw, &rlen) != 0 ||
        event_attr_decode(raw, rlen < sizeof raw ? rlen : sizeof raw, &a) != 0) {
        int e = errno != 0 ? errno : ENODATA;
        fprintf(err, "Unable to obtain BFST EA for qvpolicyd managed file %s: %s\n", path, strerror(e));
        return 0;
    }
    const char *where = was_enabled ? "WAS" : "blockpool";
    if (a.blk_flags & (BLK_TAG_PRESENT | BLK_OBJID_PRESENT)) {
        if (verbosity >= 3)
            fprintf(out, "  Truncated file stored to %s, Skipping\n", where);
        return 1;
    }
    if (verbosity >= 3)
        fprintf(out, "  Truncated file under WAS policy, but not stored to %s.\n", where);
    return 0;
}

// Wraps run so that the log is closed and the output streams are flushed whichever way it returns.
// in, out and err belong to the caller and stay open.
int QvPostRestoreMain(int argc, char **argv, FILE *in, FILE *out, FILE *err)
{
    PostRestore pr;
    pr.in = in;
    pr.out = out;
    pr.err = err;
    int r = run(pr, argc, argv);
    if (pr.LogFile != nullptr)
        fclose(pr.LogFile);
    fflush(out);
    fflush(err);
    return r;
}
