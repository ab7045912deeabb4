// The public policy interface.
#include "qvpolicy/lib/qvpolapi.h"
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include "libqvadmin/qvadmin.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "qvpolicy/lib/qvpollink.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "qvpolicy/lib/qvpolwalk.h"
#include "zrdmapi/zrdmapi.h"

// Runs the policy calls of administration programs against the policy store and the daemon. A
// caller starts with qvpol_init, which sets up logging and the session, then takes a handle from
// qvpol_open, whose file-system id keys the loads and writes that follow. Both ways of writing,
// from a Qvp_t and from an option string, first gather the dependent policies, then store the new
// one, tell the daemon to read again, and last re-ingest the trees whose policy gained a rescan
// flag. Deleting and classifying take a path in place of a handle.
qvpol_dbglvl_t g_qvpol_dbglvl = 4;

namespace {

// The numbers are bit positions, not masks: qvpol_set_all_debug puts value 2 at byte 2 / 8 = 0,
// bit 2. It walks the table up to the null key, so that row has to stay last.
const zrfslog_legend_t api_legend[] = {
    {0, "api_general", "General API debugging"},
    {1, "api_enter_exit", "API Function Entry/Exit"},
    {2, "api_ftw", "API File Tree Walk"},
    {0, nullptr, nullptr},
};

// Registered by qvpol_init beside the API's own table, but qvpol_set_all_debug leaves these flags
// alone because it works on API_FACILITY only.
const zrfslog_legend_t daemon_legend[] = {
    {0, "general", "General Information"},
    {1, "bfst", "Blockpool communication"},
    {2, "events", "Event Processing"},
    {3, "thread", "Thread tracing"},
    {4, "policy", "Policy tracing"},
    {5, "replicate", "Replication tracing"},
    {6, "truncate", "Truncation tracing"},
    {7, "dmapi", "Dmapi tracing"},
    {8, "stream", "Replication stream tracing"},
    {9, "deepstream", "Detailed Replication stream tracing"},
    {10, "inode", "Replication inode tracing"},
    {11, "sched", "Scheduled replication tracing"},
    {12, "ingest", "Ingest event processing"},
    {13, "api", "Qvpolicy api"},
    {14, "stats", "Statistics generation"},
    {15, "perfs", "Performance reporting"},
    {16, "objs", "Object Storage processing"},
    {17, "objscurl", "Object Storage curl tracing"},
    {0, nullptr, nullptr},
};

// These are the ids given to init_facility, and API_FACILITY is also the index into facilities[],
// so a changed number has to suit both uses.
enum { API_FACILITY = 1, DAEMON_FACILITY = 0 };

// True when real and effective user differ, as in a set-user-ID program; the callers here then
// refuse with 13 (EACCES) before touching any policy.
bool ids_differ() { return ZrGetUid() != ZrGetEuid(); }

// Gives back what collect_dependent_policies handed out. The stream is null when no stored policy
// had the name, hence the test.
void free_deps(pol_sum_t *list, status_stream_t *stream)
{
    free_policy_list(list);
    if (stream != nullptr)
        cleanup_status_stream(stream);
}

// Tells the daemon that holds the changed policy to read its policies again.
void refresh_daemon(status_stream_t *stream, dm_fsid_t fsid)
{
    // Only the file-system id is filled in; the other fields stay zero. A failed request is logged
    // and not returned, because the policy has already been stored by the time this runs.
    pol_cmd_t c = {};
    c.polcmd_fsid = fsid;
    uint8_t raw[48];
    pol_encode_cmd(&c, raw, sizeof raw);
    int r = status_request(stream, REP_UPDATE_POLICY, raw, sizeof raw);
    if (r != 0)
        __zrfs_logfn(LOG_LVL_WARN, "Unable to refresh policies\n");
}

}  // namespace

int qvpol_init(char *ErrMsg, size_t ErrMsgSz)
{
    int isset = 0;
    GetLogFileInfo(&isset, nullptr, nullptr, 0, nullptr, nullptr);
    // A second call finds both facilities registered already.
    (void)init_facility(API_FACILITY, "qvpolicy API", api_legend);
    (void)init_facility(DAEMON_FACILITY, "qvpolicy", daemon_legend);
    // A program that already has a log file keeps it along with its log functions. Only without
    // one are both function pointers turned to LogToFile and qvpolapi.log opened in the debug
    // directory.
    if (!isset) {
        qvfs_log_init_defaults();
        __zrfs_logfn = LogToFile;
        __zrfs_debugfn = LogToFile;
        char path[1024];
        ZrSnprintf(path, sizeof path, "%s/qvpolapi.log", GetZrfsDebugDir());
        // Zero means failure for this call, unlike the ones further down. It costs a warning only,
        // and initialisation goes on.
        if (SetupLogFile(path, 1048576, 10) == 0)
            __zrfs_logfn(LOG_LVL_WARN, "qvpol_init: cannot open the log file %s\n", path);
    }
    qvpol_walk_setup();
    QVAdmin_Init();
    // The session comes before init_policy_module, which is never reached when the session fails.
    int err = QvPolInitSession();
    if (err != 0) {
        // The effective user only selects the text. The code returned is the session's own err in
        // both cases.
        if (ZrGetEuid() != 0)
            ZrSnprintf(ErrMsg, ErrMsgSz, "Privileged operation - access denied\n");
        else
            ZrSnprintf(ErrMsg, ErrMsgSz, "Failed to initialize QVFS api\n");
        __zrfs_logfn(LOG_LVL_ERROR, "qvpol_init: failed: error(%d) %s\n", err, ErrMsg);
        return err;
    }
    init_policy_module();
    return QvPolUtilInit();
}

// Turns a directory path into a handle that carries the DMAPI handle and the file-system id
// cracked out of it. The caller's pointer is cleared first and set only when all steps have
// worked, so it is null after each failure. The caller owns the result and gives it back through
// qvpol_close.
int qvpol_open(const char *Qvpol_dir, qvpol_hndl_t **Qvpol_hndlp, char *ErrMsg, size_t ErrMsgSz)
{
    *Qvpol_hndlp = nullptr;
    if (Qvpol_dir == nullptr) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "QVPOL: ERROR(%d): No path supplied.", 22);
        __zrfs_logfn(LOG_LVL_ERROR, "%s\n", ErrMsg);
        return 22;
    }
    // Zeroed memory matters: if the next call fails, qvpol_close sees a null QvpDmHndl and skips
    // freeing it.
    qvpol_hndl_t *h = static_cast<qvpol_hndl_t *>(calloc(1, sizeof(qvpol_hndl_t)));
    if (h == nullptr) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "QVPOL: ERROR(%d): Out of memory: %s.", 12, Qvpol_dir);
        __zrfs_logfn(LOG_LVL_ERROR, "%s\n", ErrMsg);
        return 12;
    }
    snprintf(h->QvpDir, sizeof h->QvpDir, "%s", Qvpol_dir);
    if (dm_path_to_handle_client(Qvpol_dir, &h->QvpDmHndl, &h->QvpDmHndlSz) != 0) {
        // A failed call may leave errno at 0, and returning that would look like success with a
        // null handle, so EINVAL takes its place.
        int err = errno ? errno : EINVAL;
        ZrSnprintf(ErrMsg, ErrMsgSz, "QVPOL: ERROR(%d): dm_path_to_handle_client failed %s.", err, Qvpol_dir);
        __zrfs_logfn(LOG_LVL_ERROR, "%s\n", ErrMsg);
        qvpol_close(&h);
        return err;
    }
    dm_fsid_t fsid = 0;
    dm_ino_t ino = 0;
    dm_igen_t igen = 0;
    if (dm_crack_handle(h->QvpDmHndl, h->QvpDmHndlSz, &fsid, &ino, &igen) == BAD_HANDLE) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "QVPOL: ERROR(%d): %d = crack handle(%s) failed.", 0, 22, Qvpol_dir);
        __zrfs_logfn(LOG_LVL_ERROR, "%s\n", ErrMsg);
        qvpol_close(&h);
        return 22;
    }
    h->QvpDmFsId = fsid;
    *Qvpol_hndlp = h;
    return 0;
}

// Clears the caller's pointer before freeing, so a second close of the same variable finds null
// and returns. Also accepts the half-built handles of qvpol_open. The DMAPI handle must go before
// the memset, which wipes the pointer to it.
void qvpol_close(qvpol_hndl_t **Qvpol_hndlp)
{
    qvpol_hndl_t *h = *Qvpol_hndlp;
    *Qvpol_hndlp = nullptr;
    if (h == nullptr)
        return;
    if (h->QvpDmHndl != nullptr)
        dm_handle_free(h->QvpDmHndl, h->QvpDmHndlSz);
    memset(h, 0, sizeof *h);
    free(h);
}

int qvpol_refresh(qvpol_hndl_t *, char *, size_t) { return 0; }

// Switches each flag named in the API legend on or off, one bit at a time, and leaves the daemon's
// facility as it is. Does nothing until qvpol_init has registered the legend.
void qvpol_set_all_debug(int turn_on)
{
    debug_facility &f = facilities[API_FACILITY];
    if (f.debug_legend == nullptr || f.debug_flags == nullptr)
        return;
    for (const zrfslog_legend_t *l = f.debug_legend; l->zrfslog_legend_key != nullptr; l++) {
        uint32_t bit = l->zrfslog_legend_value;
        // Keeps the write inside the flag bytes: with a one-byte array, values 0 to 7 pass and 8
        // gives 8 / 8 = 1, which ends the loop.
        if (bit / 8 >= f.debug_flag_size)
            break;
        if (turn_on)
            f.debug_flags[bit / 8] = static_cast<uint8_t>(f.debug_flags[bit / 8] | (1u << (bit % 8)));
        else
            f.debug_flags[bit / 8] = static_cast<uint8_t>(f.debug_flags[bit / 8] & ~(1u << (bit % 8)));
        __zrfs_logfn(LOG_LVL_DEBUG, turn_on ? "Set debug flag: %s\n" : "Unset debug flag: %s\n",
                     l->zrfslog_legend_key);
    }
}

// Looks a policy up by name or key and converts it to a Qvp_t for the caller. *Qvp is null unless
// the call returns 0, because the result is first built in a local pointer.
int qvpol_load(qvpol_hndl_t *qvpol_hndl, const char *Qvpol_name, uint64_t Qvpol_keynbr, Qvp_t **Qvp, char *ErrMsg,
               size_t ErrMsgSz)
{
    *Qvp = nullptr;
    // With neither name nor key the call means the "global" policy; a key alone leaves the name
    // null, so the lookup goes by key.
    const char *name = Qvpol_name == nullptr && Qvpol_keynbr == 0 ? "global" : Qvpol_name;
    Policy_t *p = lookup_policy(qvpol_hndl->QvpDmFsId, nullptr, name, Qvpol_keynbr);
    if (p == nullptr) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "QVPOL: ERROR(%d): lookup_policy: key = %ld", 2, static_cast<long>(Qvpol_keynbr));
        __zrfs_logfn(LOG_LVL_ERROR, "%s\n", ErrMsg);
        return 2;
    }
    Qvp_t *q = nullptr;
    int r = _policy_to_qvp(&q, p->pol_config, ErrMsg, ErrMsgSz);
    // Only now, since the conversion reads p->pol_config, which belongs to the policy being
    // released.
    release_policy(p);
    if (r != 0)
        return r;
    *Qvp = q;
    return 0;
}

// Buff doubles as the reason buffer of the conversion, so after a return of 0 its content must not
// be taken for policy text.
int qvpol_snprintf(qvpol_fmt_t Qvpol_fmt, char *Buff, size_t BuffSz, Qvp_t *Qvp)
{
    PolicyConfig_t *pc = nullptr;
    if (_qvp_to_policy(Qvp, &pc, Buff, BuffSz) != 0)
        return 0;
    size_t n = format_policy_contents(pc, Qvpol_fmt, Buff, BuffSz);
    free_policy_config(pc);
    return static_cast<int>(n);
}

// Prepares a policy write: opens a stream to the daemon and finds out whether policies depending
// on name may need a rescan. An unnamed or not yet stored policy gives 0 with a null stream and
// list, so the callers then skip both the refresh and the dependants. Otherwise the caller owns
// the list and the stream and passes them to free_deps. A failed connection returns 107
// (ENOTCONN).
int collect_dependent_policies(dm_fsid_t fsid, const char *name, uint32_t new_flags, int *do_update,
                               char *policy_path, size_t policy_path_sz, pol_sum_t **list_out,
                               status_stream_t **stream_out, char *ErrMsg, size_t ErrMsgSz)
{
    *do_update = 0;
    *list_out = nullptr;
    *stream_out = nullptr;
    if (name == nullptr)
        return 0;
    Policy_t *p = lookup_policy(fsid, nullptr, name, 0);
    if (p == nullptr)
        return 0;
    const PolicyConfig_t *pc = p->pol_config;
    const char *mount = pc->polcfg_mount ? pc->polcfg_mount : "";
    dm_fsid_t sfsid;
    uint64_t key;
    status_stream_t *s = create_status_stream(mount, &sfsid, &key, 0, ErrMsg, ErrMsgSz);
    if (s == nullptr) {
        release_policy(p);
        return 107;
    }
    snprintf(policy_path, policy_path_sz, "%s", mount);
    // True when a rescan flag is about to be switched on. With stored flags 0x004 and new flags
    // 0x015, 0x015 & 0x815 & ~0x004 leaves 0x011, so the summary is fetched; switching flags off
    // never gets here. A failed summary leaves do_update at 0 and does not fail the call.
    if (new_flags & POL_RESCAN_MASK & ~pc->polcfg_flags) {
        if (collect_policy_summary(s, fsid, collate_policy_info, list_out) == 0 && check_depends(*list_out, name) > 0)
            *do_update = 1;
    }
    // Not earlier: pc and mount both point into this policy.
    release_policy(p);
    *stream_out = s;
    return 0;
}

// Runs after the changed policy has been stored. Each entry marked as needing an update is looked
// up afresh by key and its flags now are compared with those in the summary, which was taken
// before the write. Policies that have vanished meanwhile are passed over, and a mount that cannot
// be examined does not stop the entries behind it.
int update_dependent_policies(dm_fsid_t fsid, pol_sum_t *list, char *ErrMsg, size_t ErrMsgSz)
{
    int result = 0;
    for (pol_sum_t *e = list; e != nullptr; e = e->polsum_next) {
        if (!e->polsum_need_update)
            continue;
        Policy_t *p = lookup_policy(fsid, nullptr, nullptr, e->polsum_key);
        if (p == nullptr)
            continue;
        uint32_t flags = p->pol_config->polcfg_flags;
        release_policy(p);
        // Summary flags 0x001 and present flags 0x005 leave 0x004, so the tree is walked; equal
        // flags leave 0 and cost nothing.
        if (!(flags & POL_RESCAN_MASK & ~e->polsum_flags))
            continue;
        __zrfs_logfn(LOG_LVL_DEBUG, "Need to update policy on %s\n", e->polsum_mount);
        struct stat st;
        if (stat(e->polsum_mount, &st) != 0) {
            result = errno;
            ZrSnprintf(ErrMsg, ErrMsgSz, "Error (%d) attempting to stat %s.", result, e->polsum_mount);
            continue;
        }
        result = QvPolRunWalk(e->polsum_mount, e->polsum_key, QVPOL_OP_REINGEST, ErrMsg, ErrMsgSz);
    }
    return result;
}

// Shared body of qvpol_create and qvpol_update: converts, validates, gathers dependants, stores,
// refreshes the daemon and re-ingests, each step only if those before it returned 0. Since both
// use it, its log lines say qvpol_create for updates too.
static int write_policy(qvpol_hndl_t *Qvpol_hndl, Qvp_t *Qvp, char *ErrMsg, size_t ErrMsgSz)
{
    const char *name = Qvp->qvp_name ? Qvp->qvp_name : "<No name>";
    {
        // This first conversion only feeds the debug log. Lack of memory skips it, and the second
        // conversion below is the one whose result counts.
        char *text = static_cast<char *>(malloc(2048));
        if (text != nullptr) {
            PolicyConfig_t *tmp = nullptr;
            if (_qvp_to_policy(Qvp, &tmp, text, 2048) == 0) {
                format_policy_contents(tmp, QVPOL_FMT_FILE, text, 2048);
                free_policy_config(tmp);
            }
            __zrfs_logfn(LOG_LVL_DEBUG, "qvpol_create: Creating Qvp: \n'%s'\n", text);
            free(text);
        }
    }
    PolicyConfig_t *pc = nullptr;
    int r = _qvp_to_policy(Qvp, &pc, ErrMsg, ErrMsgSz);
    if (r != 0)
        goto out;
    if (!validate_policy(pc, Qvpol_hndl->QvpDmFsId, ErrMsg, ErrMsgSz)) {
        r = 22;
        goto out;
    }
    {
        int do_update = 0;
        char policy_path[1024] = "";
        pol_sum_t *list = nullptr;
        status_stream_t *stream = nullptr;
        // Has to precede the store, as it compares the new flags with the stored ones. Afterwards
        // the stored policy would already hold the new flags and no flag would appear to be
        // switched on.
        r = collect_dependent_policies(Qvpol_hndl->QvpDmFsId, Qvp->qvp_name, pc->polcfg_flags, &do_update, policy_path,
                                       sizeof policy_path, &list, &stream, ErrMsg, ErrMsgSz);
        if (r == 0) {
            r = update_policy_config(Qvpol_hndl->QvpDmFsId, nullptr, pc, 0, Qvp->qvp_name, ErrMsg, ErrMsgSz);
            if (r == 0 && stream != nullptr)
                refresh_daemon(stream, Qvpol_hndl->QvpDmFsId);
            if (r == 0 && do_update)
                r = update_dependent_policies(Qvpol_hndl->QvpDmFsId, list, ErrMsg, ErrMsgSz);
        }
        free_deps(list, stream);
    }
out:
    if (pc != nullptr)
        free_policy_config(pc);
    if (r != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "qvpol_create() hndl=%p nm=%s failed: error=%d %s\n",
                     static_cast<void *>(Qvpol_hndl), name, r, ErrMsg);
    return r;
}

int qvpol_create(qvpol_hndl_t *Qvpol_hndl, Qvp_t *Qvp, char *ErrMsg, size_t ErrMsgSz)
{
    return write_policy(Qvpol_hndl, Qvp, ErrMsg, ErrMsgSz);
}

int qvpol_update(qvpol_hndl_t *Qvpol_hndl, Qvp_t *Qvp, char *ErrMsg, size_t ErrMsgSz)
{
    return write_policy(Qvpol_hndl, Qvp, ErrMsg, ErrMsgSz);
}

// Common path of the two option-string calls. The checks on user and name come first, so a refused
// call has opened no stream and changed nothing. After that it follows the same order as
// write_policy, with the option text handed to create_policy or update_policy.
int _qvp_create_or_update(qvpol_hndl_t *Qvpol_hndl, qvpol_op_t Qvpol_op, const char *Qvpol_name,
                          const char *Qvpol_opts, char *ErrMsg, size_t ErrMsgSz)
{
    bool create = Qvpol_op == QVPOL_OP_CREATEPOLICY;
    if (ids_differ()) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Insufficient privileges.");
        return 13;
    }
    if (Qvpol_name == nullptr || Qvpol_name[0] == 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "No policy name specified");
        return 22;
    }
    // Policies assigned to directories live in files named key_ plus the key number, so a named
    // policy of that form could be confused with one of them.
    if (strncmp(Qvpol_name, "key_", 4) == 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Policy name '%s' is a reserved string 'key_...'.", Qvpol_name);
        return 22;
    }
    if (strcmp(Qvpol_name, "default") == 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Cannot %s the built-in '%s' policy", create ? "create" : "update", Qvpol_name);
        return 22;
    }
    dm_fsid_t fsid = Qvpol_hndl->QvpDmFsId;
    // An update needs an existing policy, except for "global", "config" and "target", which go
    // ahead without this lookup.
    if (!create && strcmp(Qvpol_name, "global") != 0 && strcmp(Qvpol_name, "config") != 0 &&
        strcmp(Qvpol_name, "target") != 0) {
        Policy_t *p = lookup_policy(fsid, nullptr, Qvpol_name, 0);
        if (p == nullptr) {
            ZrSnprintf(ErrMsg, ErrMsgSz, "Policy lookup failed, policy %s does not exist", Qvpol_name);
            return 22;
        }
        release_policy(p);
    }
    int do_update = 0;
    char policy_path[1024] = "";
    pol_sum_t *list = nullptr;
    status_stream_t *stream = nullptr;
    // The options are still unparsed text here, so the whole mask stands in for the new flags. The
    // dependants are therefore collected unless the stored policy already has all four bits;
    // update_dependent_policies later sorts out which of them really gained one.
    int r = collect_dependent_policies(fsid, Qvpol_name, POL_RESCAN_MASK, &do_update, policy_path, sizeof policy_path,
                                       &list, &stream, ErrMsg, ErrMsgSz);
    if (r != 0)
        return r;
    r = create ? create_policy(fsid, Qvpol_name, Qvpol_opts, ErrMsg, ErrMsgSz)
               : update_policy(fsid, Qvpol_name, Qvpol_opts, ErrMsg, ErrMsgSz);
    if (r == 0 && stream != nullptr)
        refresh_daemon(stream, fsid);
    if (r == 0 && do_update)
        r = update_dependent_policies(fsid, list, ErrMsg, ErrMsgSz);
    free_deps(list, stream);
    return r;
}

int qvpol_create_by_str(qvpol_hndl_t *Qvpol_hndl, const char *Qvpol_name, const char *Qvpol_opts, char *ErrMsg,
                        size_t ErrMsgSz)
{
    __zrfs_logfn(LOG_LVL_DEBUG, "qvpol_create_by_str(%p, nm=%s)\n", static_cast<void *>(Qvpol_hndl),
                 Qvpol_name ? Qvpol_name : "");
    int r = _qvp_create_or_update(Qvpol_hndl, QVPOL_OP_CREATEPOLICY, Qvpol_name, Qvpol_opts, ErrMsg, ErrMsgSz);
    if (r != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "qvpol_create_by_str failed: %s\n", ErrMsg);
    return r;
}

int qvpol_update_by_str(qvpol_hndl_t *Qvpol_hndl, const char *Qvpol_name, const char *Qvpol_opts, char *ErrMsg,
                        size_t ErrMsgSz)
{
    __zrfs_logfn(LOG_LVL_DEBUG, "qvpol_update_by_str(%p, nm=%s)\n", static_cast<void *>(Qvpol_hndl),
                 Qvpol_name ? Qvpol_name : "");
    int r = _qvp_create_or_update(Qvpol_hndl, QVPOL_OP_UPDATEPOLICY, Qvpol_name, Qvpol_opts, ErrMsg, ErrMsgSz);
    if (r != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "qvpol_update_by_str(%p, nm=%s) failed: %s.\n", static_cast<void *>(Qvpol_hndl),
                     Qvpol_name ? Qvpol_name : "", ErrMsg);
    return r;
}

// Resolves the path to its file system and mount, then asks for the deletion over a stream to that
// mount. Results 1, 2 and 7 of delete_named_policy are turned into texts and also returned
// unchanged, so callers can tell them apart.
int qvpol_delete(const char *Qvpol_Path, const char *Qvpol_Name, char *ErrMsg, size_t ErrMsgSz)
{
    const char *path = Qvpol_Path ? Qvpol_Path : "";
    const char *name = Qvpol_Name ? Qvpol_Name : "";
    int r;
    dm_fsid_t fsid = 0;
    char mount[1024];
    if (ids_differ()) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Delete Policy: Insufficient privileges.");
        r = 13;
    } else if (QvPolResolveFs(path, &fsid, mount, sizeof mount) != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Delete Policy: cannot resolve mount point of %s.", path);
        r = 22;
    } else {
        dm_fsid_t sfsid;
        uint64_t key;
        status_stream_t *s = create_status_stream(mount, &sfsid, &key, 0, ErrMsg, ErrMsgSz);
        if (s == nullptr) {
            r = 2;
        } else {
            r = delete_named_policy(s, fsid, name);
            cleanup_status_stream(s);
            if (r == 1)
                ZrSnprintf(ErrMsg, ErrMsgSz, "Delete Policy: Filesystem %s not being managed", mount);
            else if (r == 2)
                ZrSnprintf(ErrMsg, ErrMsgSz, "Delete Policy: Policy %s not found", name);
            else if (r == 7)
                ZrSnprintf(ErrMsg, ErrMsgSz, "Delete Policy: Policy %s is in use", name);
        }
    }
    if (r == 0)
        __zrfs_logfn(LOG_LVL_DEBUG, "qvpol_delete() (path=%s, name=%s) succeeded.\n", path, name);
    else
        __zrfs_logfn(LOG_LVL_ERROR, "qvpol_delete() (path=%s, name=%s) failed: %s\n", path, name, ErrMsg);
    return r;
}

// Classifies a path by what QvPolCrackPath finds there. The result is zeroed at the start and
// again on failure, so no half-filled record comes back with an error code.
int qvpol_stat(const char *Path, qvpol_stat_t *Qvpol_stat, char *ErrMsg, size_t ErrMsgSz)
{
    memset(Qvpol_stat, 0, sizeof *Qvpol_stat);
    const char *path = Path ? Path : "";
    qvpol_crack_t c = {};
    int r = 0;
    if (QvPolCrackPath(path, &c) != 0) {
        r = -1;
        ZrSnprintf(ErrMsg, ErrMsgSz, "qvpol_get_key: ERROR(%d): no policy key for '%s'", r, path);
    } else {
        switch (c.path_type) {
        // A path without a policy key is a valid answer, not an error: the call returns 0 with
        // QVPOL_TYPE_NONE, so callers have to check the type and not just the return code.
        case QVPOL_PATH_UNRESOLVED:
        case QVPOL_PATH_NO_KEY: Qvpol_stat->Qvpol_Type = QVPOL_TYPE_NONE; break;
        case QVPOL_PATH_FS_ROOT: Qvpol_stat->Qvpol_Type = QVPOL_TYPE_FS_ROOT; break;
        case QVPOL_PATH_POLICY_ROOT: Qvpol_stat->Qvpol_Type = QVPOL_TYPE_POLICY_ROOT; break;
        case QVPOL_PATH_BELOW_ROOT: Qvpol_stat->Qvpol_Type = QVPOL_TYPE_BELOW_ROOT; break;
        case QVPOL_PATH_PRIVATE_ROOT: Qvpol_stat->Qvpol_Type = QVPOL_TYPE_PRIVATE_ROOT; break;
        case QVPOL_PATH_INVALID:
            r = 22;
            ZrSnprintf(ErrMsg, ErrMsgSz, "qvpol_get_key: ERROR(%d): Invalid policy type (%d) for '%s'", r,
                       c.path_type, path);
            break;
        case QVPOL_PATH_FSID_MISMATCH:
            r = 22;
            ZrSnprintf(ErrMsg, ErrMsgSz, "qvpol_get_key: ERROR(%d): Mismatched fsid arg 0x%lx for '%s'", r,
                       static_cast<unsigned long>(c.fsid), path);
            break;
        default:
            r = 22;
            ZrSnprintf(ErrMsg, ErrMsgSz, "qvpol_get_key: ERROR(%d): Unknown policy type (%d) for '%s'", r,
                       c.path_type, path);
            break;
        }
    }
    if (r != 0) {
        memset(Qvpol_stat, 0, sizeof *Qvpol_stat);
        __zrfs_logfn(LOG_LVL_ERROR, "ERROR(%d): qvpol_stat(stat=%p) on '%s'\n%s\n", r,
                     static_cast<void *>(Qvpol_stat), path, ErrMsg);
        return r;
    }
    Qvpol_stat->Qvpol_KeyNbr = c.key;
    Qvpol_stat->Qvpol_FsId = c.fsid;
    Qvpol_stat->Qvpol_Inum = c.inum;
    return 0;
}

// Reads the BFST_ROOT= entry of the blockpool_root file. Blank lines and # lines are skipped, and
// the first matching entry decides even if its value is unusable. Returns null without a file or a
// usable entry; otherwise the caller frees the text.
char *qvpol_get_blockpool_path(void)
{
    char path[1024];
    ZrSnprintf(path, sizeof path, "%s/blockpool_root", QvPolConfigDir());
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return nullptr;
    // Room for the 10 characters of "BFST_ROOT=", a value of 1024 and the final null: 10 + 1024 +
    // 1 = 1035.
    char line[1035];
    char *result = nullptr;
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = 0;
        char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == 0 || *p == '#')
            continue;
        if (strncmp(p, "BFST_ROOT=", 10) != 0)
            continue;
        char *v = p + 10;
        while (*v == ' ' || *v == '\t')
            v++;
        size_t n = strlen(v);
        // "/data/pool//" becomes "/data/pool". A plain "/" shrinks to nothing and fails the length
        // test below, so the root directory is never reported as the blockpool.
        while (n > 0 && v[n - 1] == '/')
            v[--n] = 0;
        if (n >= 2) {
            result = strdup(v);
            if (result == nullptr)
                __zrfs_logfn(LOG_LVL_ERROR, "qvpol_get_blockpool_path: memory alloc failure.\n");
        }
        break;
    }
    fclose(f);
    return result;
}

// Compares text only; links and ".." are not resolved, so both paths should come in the same form.
bool qvpol_path_in_dir(const char *path, const char *dir)
{
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/')
        n--;
    if (strncmp(path, dir, n) != 0)
        return false;
    // The first n characters match, so path[n] is at worst the final null. With dir "/data/", n is
    // 5: "/data/a" has a slash there and passes, "/database" has a 'b' and fails. The last clause
    // serves dir "/", where the slash itself is the matched character.
    return path[n] == 0 || path[n] == '/' || (n == 1 && dir[0] == '/');
}

// Gives the namespace copies of a replication root the key keynbr, by way of the links named 0 to
// 15 in its "copies" directory. A copy that fails is noted and the rest are still done, so -1 can
// mean that some copies already have the new key. A missing "copies" directory also gives -1.
int UpdateRepCopiesPol(const char *root_path, uint64_t keynbr)
{
    char dir[PATH_MAX];
    ZrSnprintf(dir, sizeof dir, "%s/copies", root_path);
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    closedir(d);
    int result = 0;
    for (int i = 0; i < 16; i++) {
        char entry[PATH_MAX];
        ZrSnprintf(entry, sizeof entry, "%s/%d", dir, i);
        struct stat st;
        // lstat looks at the link itself; stat would report the directory behind it and the
        // S_ISLNK test would never hold. Gaps in the numbering are normal and skipped.
        if (lstat(entry, &st) != 0)
            continue;
        if (!S_ISLNK(st.st_mode)) {
            // Anything that is neither link nor directory is removed from its slot; a real
            // directory is left alone.
            if (!S_ISDIR(st.st_mode))
                (void)unlink(entry);
            continue;
        }
        char target[4096];
        // readlink adds no final null, so one byte is held back for it.
        ssize_t n = readlink(entry, target, sizeof target - 1);
        if (n < 0) {
            result = -1;
            continue;
        }
        target[n] = 0;
        // A relative target names a place from the link's own directory.
        char full[PATH_MAX + 4096];
        if (target[0] == '/')
            ZrSnprintf(full, sizeof full, "%s", target);
        else
            ZrSnprintf(full, sizeof full, "%s/%s", dir, target);
        if (QvPolUpdateEventKey(full, keynbr) != 0)
            result = -1;
    }
    return result;
}
