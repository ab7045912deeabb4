// Assigning a policy to a directory and removing it.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpolapi.h"
#include "qvpolicy/lib/qvpollink.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "zrdmapi/zrdmapi.h"

namespace {

// Binds a directory to a policy and undoes that again. Assigning is one chain of checks: it
// settles the path, classifies the directory by the key it carries, picks the key and the kind of
// tree walk, writes the policy and then starts the walk. Refusals jump to a common exit that logs
// and drops the progress record, while the cracked handle is released by its holder's destructor
// on whichever way out is taken. Removing starts the walk first and then unlinks the policy's key
// file. In both, the progress record passes to the caller if asked for and is freed otherwise.
struct Crack {
    qvpol_crack_t c = {};
    ~Crack()
    {
        if (c.handle != nullptr)
            dm_handle_free(c.handle, c.hlen);
    }
};

// Follows a link inside ".rep_private" that names a directory: 0 with the
// target in out, or 20. A relative target is read from the link's own
// directory.
int follow_private_link(const char *path, char *out, size_t outsz)
{
    if (strstr(path, ".rep_private") == nullptr)
        return 20;
    char target[4096];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0)
        return 20;
    target[n] = 0;
    if (target[0] == '/') {
        ZrSnprintf(out, outsz, "%s", target);
    } else {
        const char *slash = strrchr(path, '/');
        // For "/fs/.rep_private/a/link" pointing to "../b", the part before the last slash is
        // kept, giving "/fs/.rep_private/a/../b". A bare name has no slash and is read from ".".
        int dirlen = slash ? static_cast<int>(slash - path) : 1;
        ZrSnprintf(out, outsz, "%.*s/%s", dirlen, slash ? path : ".", target);
    }
    char real[PATH_MAX];
    // Clears away ".." and further links, so the later comparison with the blockpool directory
    // sees the real place. A dangling link fails here with 20 (ENOTDIR).
    if (realpath(out, real) == nullptr)
        return 20;
    ZrSnprintf(out, outsz, "%s", real);
    struct stat st;
    return stat(out, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 20;
}

}  // namespace

// The plain form without reconciling, so a directory whose key differs from its inode number is
// refused.
int qvpol_assign(const char *Qvpol_Path, const char *Qvpol_Inherit, uint64_t *Qvpol_Keynbr, int UpdateRepPol,
                 qvp_progress_t **Qvp_Progress, char *ErrMsg, size_t ErrMsgSz)
{
    return qvpol_assign_ext(Qvpol_Path, Qvpol_Inherit, Qvpol_Keynbr, 0, UpdateRepPol, Qvp_Progress, ErrMsg,
                            ErrMsgSz);
}

// Assigns, updates or, with ReconcilePol, re-keys the policy of a directory. *Qvpol_Keynbr is read
// as the wanted key, 0 or a null pointer meaning no wish, and on success it receives the key in
// use; on failure it keeps its old value. The walk started at the end needs the policy to be
// stored already.
int qvpol_assign_ext(const char *Qvpol_Path, const char *Qvpol_Inherit, uint64_t *Qvpol_Keynbr, int ReconcilePol,
                     int UpdateRepPol, qvp_progress_t **Qvp_Progress, char *ErrMsg, size_t ErrMsgSz)
{
    const char *inherit = Qvpol_Inherit ? Qvpol_Inherit : "";
    const char *given = Qvpol_Path ? Qvpol_Path : "";
    uint64_t wanted = Qvpol_Keynbr ? *Qvpol_Keynbr : 0;
    __zrfs_logfn(LOG_LVL_DEBUG, "qvpol_assign() Path='%s'\n", given);
    __zrfs_logfn(LOG_LVL_DEBUG, "    inherit='%s' key=%ld reconcile=%s update_rep=%s\n", inherit,
                 static_cast<long>(wanted), ReconcilePol ? "Yes" : "No", UpdateRepPol ? "Yes" : "No");
    if (Qvp_Progress)
        *Qvp_Progress = nullptr;
    const char *verb = ReconcilePol ? "Reconcile" : UpdateRepPol ? "Update" : "Assign";
    // Declared together up here because C++ forbids a goto that jumps forward over an
    // initialisation, and the checks below all jump to fail.
    int r = 0;
    char path[PATH_MAX];
    char examine[PATH_MAX];
    char opts[128];
    uint64_t key = 0;
    uint32_t keep_flags = 0;
    int op = QVPOL_OP__UNINITIALIZED__;
    bool tell_daemon = false;
    bool key_changed = false;
    Crack ck;
    struct stat st;
    ZrSnprintf(path, sizeof path, "%s", given);
    if (ZrGetUid() != ZrGetEuid()) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: Insufficient privileges.");
        r = 13;
        goto fail;
    }
    if (inherit[0] == 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: Requires named policy to inherit from.");
        r = 22;
        goto fail;
    }
    // "inherit=" takes 8 characters and the final null 1, which makes the 9. A name of 118 passes
    // with 127 and fits in opts; one of 119 reaches 128 and is refused rather than cut to some
    // other policy's name.
    if (strlen(inherit) + 9 >= sizeof opts || !qvpol_name_ok(inherit)) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: Invalid policy name %s.", inherit);
        r = 22;
        goto fail;
    }
    ZrSnprintf(opts, sizeof opts, "inherit=%s", inherit);
    // lstat, so that a link shows up as one: only links inside .rep_private may stand for a
    // directory, and others are turned down below.
    if (lstat(path, &st) != 0) {
        r = errno;
        ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: Error (%d) attempting to stat %s.", r, given);
        goto fail;
    }
    if (!S_ISDIR(st.st_mode)) {
        char target[PATH_MAX];
        if (!S_ISLNK(st.st_mode) || follow_private_link(given, target, sizeof target) != 0) {
            ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: Path %s is not a directory.", given);
            r = 20;
            goto fail;
        }
        ZrSnprintf(path, sizeof path, "%s", target);
    }
    // From here two paths are in play. examine is the directory that is checked and given the
    // policy, and path is the one walked; they differ only under UpdateRepPol, where examine
    // becomes the private replication directory.
    ZrSnprintf(examine, sizeof examine, "%s", path);
    if (UpdateRepPol) {
        r = QvPolRepPrivatePath(path, wanted, examine, sizeof examine);
        if (r != 0) {
            ZrSnprintf(ErrMsg, ErrMsgSz,
                       "Assign Policy: Can't get path to replication directory from %s and key %ld Error=%d\n", path,
                       static_cast<long>(wanted), r);
            goto fail;
        }
    }
    if (char *bp = qvpol_get_blockpool_path()) {
        // Whole components: "/poolx" is not inside "/pool".
        bool inside = qvpol_path_in_dir(examine, bp);
        free(bp);
        if (inside) {
            ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: Path %s is in the blockpool directory.", examine);
            r = 22;
            goto fail;
        }
    }
    // Fills in the handle that assign_policy needs, besides type, key and inode number.
    if (QvPolCrackPathHandle(examine, &ck.c) != 0) {
        r = -1;
        ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: Error(%d): Cannot decode path: %s", r, examine);
        goto fail;
    }
    switch (ck.c.path_type) {
    case QVPOL_PATH_FS_ROOT:
        ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: Can't set or update a policy on the root of the filesystem.\n");
        r = 13;
        goto fail;
    case QVPOL_PATH_BELOW_ROOT:
        ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: %s is below the root of an existing policy.", examine);
        r = 22;
        goto fail;
    case QVPOL_PATH_NO_KEY:
        if (UpdateRepPol || ReconcilePol) {
            ZrSnprintf(ErrMsg, ErrMsgSz,
                       "%s Policy: %s is not a qvpolicyd-managed directory, run 'qvpolicy -assignpolicy= ...' to "
                       "assign policy\n",
                       UpdateRepPol ? "Update Rep" : "Reconcile", examine);
            r = 22;
            goto fail;
        }
        __zrfs_logfn(LOG_LVL_DEBUG, "New policy assign\n");
        // The key is normally the directory's own inode number: with no wish and inode 4711 the
        // key is 4711.
        key = wanted ? wanted : ck.c.inum;
        op = QVPOL_OP_ASSIGNPOLICY;
        break;
    case QVPOL_PATH_POLICY_ROOT:
    case QVPOL_PATH_PRIVATE_ROOT: {
        uint64_t existing = ck.c.key;
        // An existing key should equal the inode number. They part when a tree has been rebuilt
        // elsewhere, say key 500 on a directory that now has inode 812, and only a reconcile may
        // repair that.
        if (!ReconcilePol && ck.c.inum != existing) {
            ZrSnprintf(ErrMsg, ErrMsgSz,
                       "Assign Policy: Cannot assign policy to %s that has mismatched policy key. Run ReconcilePolicy "
                       "to reassign policy key (this is usuaully used in DR).\n",
                       examine);
            r = 22;
            goto fail;
        }
        Policy_t *p = lookup_policy(ck.c.fsid, nullptr, nullptr, existing);
        if (p == nullptr) {
            if (ReconcilePol) {
                ZrSnprintf(ErrMsg, ErrMsgSz, "Reconcile Policy: Can't find policy for old pol key %ld\n",
                           static_cast<long>(existing));
                r = 22;
                goto fail;
            }
            // The directory has a key but its policy is gone. The check above ensures that the key
            // equals the inode number here, so writing the policy again is enough; op stays unset
            // and no walk starts.
            key = ck.c.inum;
            break;
        }
        const PolicyConfig_t *pc = p->pol_config;
        const char *cur = pc->polcfg_inherit ? pc->polcfg_inherit : "";
        bool same = strcmp(cur, inherit) == 0;
        uint32_t existing_flags = pc->polcfg_flags;
        if (!same && ReconcilePol) {
            ZrSnprintf(ErrMsg, ErrMsgSz, "Reconcile Policy: Can't change the inherited policy (from %s to %s).\n", cur,
                       inherit);
            // Not before the message, since cur points into this policy.
            release_policy(p);
            r = 22;
            goto fail;
        }
        release_policy(p);
        // The same parent and no other key asked for means there is nothing to write: the call
        // succeeds with the existing key and skips both store and walk.
        if (same && !ReconcilePol && (wanted == 0 || wanted == existing)) {
            key = existing;
            goto done;
        }
        // Only a private root carries its flags over; for an ordinary policy root they start from
        // 0.
        keep_flags = ck.c.path_type == QVPOL_PATH_PRIVATE_ROOT ? existing_flags : 0;
        if (UpdateRepPol) {
            __zrfs_logfn(LOG_LVL_DEBUG, "Need to update qvpolicyd\n");
            tell_daemon = true;
        }
        key = ck.c.inum;
        if (ReconcilePol) {
            // Key and inode number already agree, so nothing needs reconciling. key_changed is
            // still false, which also keeps the copies untouched at done.
            if (key == existing)
                goto done;
            __zrfs_logfn(LOG_LVL_DEBUG, "Reconcile policy to %s from %ld to %ld.\n", examine,
                         static_cast<long>(existing), static_cast<long>(key));
            op = QVPOL_OP_RECONCILEPOLICY;
            key_changed = true;
        }
        break;
    }
    default:
        ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: %s is not a candidate for policy assignment.", examine);
        r = 22;
        goto fail;
    }
    r = assign_policy(ck.c.handle, ck.c.hlen, key, static_cast<int>(keep_flags), opts, ErrMsg, ErrMsgSz);
    if (r != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: Failed to assign policy to %s.", examine);
        goto fail;
    }
    if (tell_daemon) {
        // Read back from the store, because the flags now in force depend on the inherited policy
        // as well as on keep_flags.
        Policy_t *np = lookup_policy(ck.c.fsid, nullptr, nullptr, key);
        if (np != nullptr) {
            uint32_t nflags = np->pol_config->polcfg_flags;
            char mount[PATH_MAX];
            ZrSnprintf(mount, sizeof mount, "%s", np->pol_config->polcfg_mount ? np->pol_config->polcfg_mount : "");
            release_policy(np);
            char why[256];
            (void)update_policy_db_by_path(mount, why, sizeof why);
            // With kept flags 0x005 and new flags 0x015, 0x015 & 0x815 & ~0x005 leaves 0x010, so a
            // rescan flag has come on and the tree is ingested again.
            if (nflags & POL_RESCAN_MASK & ~keep_flags) {
                __zrfs_logfn(LOG_LVL_DEBUG, "Policy change requires rescan\n");
                op = QVPOL_OP_REINGEST;
            }
        }
    }
    if (op != QVPOL_OP__UNINITIALIZED__) {
        // Emptied so that the test after the walk can tell whether the walk gave its own reason;
        // only if not is the general text written.
        ErrMsg[0] = 0;
        void *progress = nullptr;
        r = QvPolStartWalk(path, key, op, &progress, ErrMsg, ErrMsgSz);
        if (Qvp_Progress)
            *Qvp_Progress = static_cast<qvp_progress_t *>(progress);
        else
            QvPolProgressFree(&progress);
        if (r != 0) {
            if (ErrMsg[0] == 0)
                ZrSnprintf(ErrMsg, ErrMsgSz, "%s Policy: Error(%d): Directory Tree Walk Failed %s.", verb, r, path);
            goto fail;
        }
    }
done:
    // The copies hold the old key too and must follow a changed one. This comes after the store
    // and the walk's start, so a failure here returns -1 with the new policy already in place.
    if (ReconcilePol && key_changed && ck.c.path_type == QVPOL_PATH_PRIVATE_ROOT &&
        UpdateRepCopiesPol(examine, key) != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz,
                   "Reconcile Policy: Failed to update policy key for namespace copies under %s/copies.\n", examine);
        r = -1;
        goto fail;
    }
    if (Qvpol_Keynbr)
        *Qvpol_Keynbr = key;
    return 0;
fail:
    // Null unless a walk was started, as it was cleared on entry. The caller therefore never gets
    // a progress record along with an error.
    if (Qvp_Progress && *Qvp_Progress) {
        void *progress = *Qvp_Progress;
        QvPolProgressFree(&progress);
        *Qvp_Progress = nullptr;
    }
    __zrfs_logfn(LOG_LVL_ERROR, "qvpol_assign(inherit=%s, key=%ld)\n    on '%s' failed: %s\n", inherit,
                 static_cast<long>(wanted), given, ErrMsg);
    return r;
}

// Removes the policy from the directory that is its root; a directory below the root is refused
// with 22. Each test in the chain runs only if those before it passed, so nothing is altered until
// the walk starts.
int qvpol_unassign(const char *Qvpol_Path, qvp_progress_t **Qvp_Progress, char *ErrMsg, size_t ErrMsgSz)
{
    const char *path = Qvpol_Path ? Qvpol_Path : "";
    if (Qvp_Progress)
        *Qvp_Progress = nullptr;
    __zrfs_logfn(LOG_LVL_DEBUG, "qvpol_unassign() Path='%s'\n", path);
    int r = 0;
    struct stat st;
    qvpol_crack_t c = {};
    dm_fsid_t fsid = 0;
    char mount[PATH_MAX];
    // "/.rep_private/config/key_" has 25 characters and a 64-bit number at most 20, so with the
    // final null 46 bytes are needed beyond the mount, within the 64 added.
    char file[PATH_MAX + 64];
    void *progress = nullptr;
    if (ZrGetUid() != ZrGetEuid()) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Unassign Policy: Insufficient privileges.");
        r = 13;
    } else if (stat(path, &st) != 0) {
        r = errno;
        ZrSnprintf(ErrMsg, ErrMsgSz, "Unassign Policy: Error (%d) attempting to stat %s.", r, path);
    } else if (QvPolCrackPath(path, &c) != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Unassign Policy: %s not found/", path);
        r = 2;
    } else if (c.path_type != QVPOL_PATH_POLICY_ROOT && c.path_type != QVPOL_PATH_PRIVATE_ROOT) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Unassign Policy: %s is not the root of an existing policy.", path);
        r = 22;
    } else if (QvPolResolveFs(path, &fsid, mount, sizeof mount) != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Unassign Policy: cannot resolve mount point of %s.", path);
        r = 22;
    } else {
        ErrMsg[0] = 0;
        // Started before the file is unlinked: if the walk cannot start, the policy file stays and
        // the directory keeps a policy to match its key.
        r = QvPolStartWalk(path, c.key, QVPOL_OP_REMOVE_POLICY, &progress, ErrMsg, ErrMsgSz);
        if (r != 0) {
            if (ErrMsg[0] == 0)
                ZrSnprintf(ErrMsg, ErrMsgSz, "Unassign Policy: Error(%d): Directory Tree Walk Failed %s.", r, path);
        } else {
            // The walk runs on; the policy file goes now.
            ZrSnprintf(file, sizeof file, "%s/.rep_private/config/key_%ld", mount, static_cast<long>(c.key));
            if (unlink(file) != 0) {
                r = errno;
                ZrSnprintf(ErrMsg, ErrMsgSz, "Unassign Policy: Cannot unlink policy file %s.", file);
            }
        }
    }
    if (r != 0) {
        // Also reached when the unlink failed after a good start, so the record is released here
        // and not handed out.
        QvPolProgressFree(&progress);
        __zrfs_logfn(LOG_LVL_ERROR, "%s\n", ErrMsg);
        return r;
    }
    if (Qvp_Progress)
        *Qvp_Progress = static_cast<qvp_progress_t *>(progress);
    else
        QvPolProgressFree(&progress);
    return 0;
}
