// The data-management session of the policy library, paths and handles,
// directories and report paths, event files, event names, entry orders and
// the name patterns of a policy.
#include "qvpolicy/lib/qvpoldm.h"
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "extapi/zrapi.h"
#include "include/bytecodec.h"
#include "qvpolicy/lib/qvpolutil.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

// The session taken over by init_dmig_api. 0 means none, and teardown_dmig_api then does nothing.
dm_sessid_t sid;
// Hook telling whether replication is enabled for a policy. While it is null, match_fd_to_regex
// matches nothing.
int (*qvpol_rpl_enabled_fn)(const Policy_t *policy);

// Tests one bit of the first facility's byte array, low bit first: bit 10 is bit 2 of byte 1. Bits
// beyond the array, or a facility without an array, read as off.
bool qvpol_debug_flag(int bit)
{
    const debug_facility &f = facilities[0];
    return f.debug_flags != nullptr && bit / 8 < f.debug_flag_size && (f.debug_flags[bit / 8] >> (bit % 8)) & 1;
}

// ---- Session ----

int init_dmig_api(char *session, int takeover)
{
    // Without takeover the call just releases the DMAPI descriptor; sid stays as it was.
    if (!takeover) {
        dm_release_dmfd();
        return 0;
    }
    char *version = nullptr;
    if (dm_init_service(&version) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "init_dmig_api failed %s\n", strerror(errno));
        return -1;
    }
    if (session == nullptr)
        return -1;
    dm_sessid_t sids[32];
    u_int n = 0;
    if (dm_getall_sessions(32, sids, &n) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "dm_getall_sessions failed %s\n", strerror(errno));
        return -1;
    }
    // Keeps the loop inside sids whatever count came back.
    if (n > 32)
        n = 32;
    bool found = false;
    dm_sessid_t got = 0;
    for (u_int i = 0; i < n; i++) {
        // The query is offered one byte less than the zeroed buffer, so the text stays terminated
        // for strcmp.
        char text[80] = {};
        size_t rlen = 0;
        if (dm_query_session(sids[i], sizeof text - 1, text, &rlen) != 0) {
            __zrfs_logfn(LOG_LVL_ERROR, "dm_query_session failed %s\n", strerror(errno));
            return -1;
        }
        if (strcmp(text, session) != 0)
            continue;
        // The first session with the name is adopted. Later ones are logged and otherwise left
        // alone.
        if (!found) {
            found = true;
            got = sids[i];
            __zrfs_logfn(LOG_LVL_INFO, "Found session %s [%d]\n", session, (int)got);
        } else {
            __zrfs_logfn(LOG_LVL_INFO, "Found duplicate %s session: %d - it will be ignored.\n", session,
                         (int)sids[i]);
        }
    }
    if (!found && dm_create_session(0, session, &got) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "dm_create_session failed %s\n", strerror(errno));
        return -1;
    }
    sid = got;
    // An adopted session may still carry dispositions and unanswered events of its previous user.
    // They are cleared before init_dmig_api reports success.
    cleanup_session(sid);
    return 0;
}

// With cleanup set, outstanding events are answered first, since DMAPI does not destroy a session
// that still has some.
void teardown_dmig_api(int cleanup)
{
    if (sid == 0)
        return;
    if (cleanup)
        cleanup_session(sid);
    if (dm_destroy_session(sid) != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "teardown_dmig_api failed to destroy session.\n");
}

namespace {

const char *const CS = "cleanup_session";

// Callback for disp_walk: gives the object behind one handle an empty event set in the session
// that arg points to. A failure is logged and the walk goes on.
void clear_one(const uint8_t *h, size_t hlen, void *arg)
{
    dm_sessid_t s = *(dm_sessid_t *)arg;
    dm_eventset_t none = 0;
    if (dm_set_disp(s, h, hlen, -1, &none, DM_EVENT_MAX) != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "%s: dm_set_disp failed.  errno = %d\n", CS, errno);
}

}  // namespace

// Works in three stages: dispositions are emptied, events already delivered are answered by token,
// and events still queued are fetched and answered. A failed query in one stage is logged and the
// next stage still runs, but a failed first allocation of either buffer ends the function.
void cleanup_session(dm_sessid_t s)
{
    size_t buflen = 1536;
    uint8_t *buf = (uint8_t *)malloc(buflen);
    if (buf == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "%s: could not malloc memory for dispositions, errno: %d\n", CS, errno);
        return;
    }
    size_t rlen = 0;
    int rc;
    while ((rc = dm_getall_disp(s, buflen, buf, &rlen)) != 0 && errno == E2BIG) {
        // On E2BIG rlen tells how much is needed, and the buffer grows to well above that. An rlen
        // of 33 gives 65 * 24 = 1560 bytes and another try; 32 gives 1536, no more than the first
        // buffer, and ends the loop.
        size_t want = (rlen + 32) * 24;
        if (want <= buflen) {
            // An answer that would not grow the buffer makes no progress.
            errno = E2BIG;
            break;
        }
        // Held in a second pointer, because buf stays allocated when realloc fails and is still
        // freed below.
        uint8_t *nb = (uint8_t *)realloc(buf, want);
        if (nb == nullptr) {
            __zrfs_logfn(LOG_LVL_ERROR, "%s: The realloc system call failed requesting %d bytes\n", CS, (int)want);
            // Set after the logging call, which may change errno; the message below uses it to
            // name the call that failed. rc is still nonzero from the last query.
            errno = ENOMEM;
            break;
        }
        buf = nb;
        buflen = want;
    }
    if (rc != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "%s: could not get dispositions, %s failed.  errno = %d\n", CS,
                     errno == ENOMEM ? "realloc" : "dm_getall_disp", errno);
    else
        disp_walk(buf, rlen < buflen ? rlen : buflen, clear_one, &s);
    free(buf);

    u_int nelem = 64;
    dm_token_t *toks = (dm_token_t *)malloc(nelem * sizeof(dm_token_t));
    if (toks == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "%s: malloc failure, errno: %d\n", CS, errno);
        return;
    }
    u_int got = 0;
    // Same growth scheme as above, counted in tokens: with room for 64 and 100 outstanding, the
    // next try has room for 132.
    while ((rc = dm_getall_tokens(s, nelem, toks, &got)) != 0 && errno == E2BIG) {
        u_int want = got + 32;
        if (want <= nelem) {
            errno = E2BIG;
            break;
        }
        dm_token_t *nt = (dm_token_t *)realloc(toks, want * sizeof(dm_token_t));
        if (nt == nullptr) {
            errno = ENOMEM;
            break;
        }
        toks = nt;
        nelem = want;
    }
    if (rc != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "%s: could not get tokens, %s failed.  errno = %d\n", CS,
                     errno == ENOMEM ? "realloc" : "dm_getall_tokens", errno);
    } else {
        if (got > nelem)
            got = nelem;
        __zrfs_logfn(LOG_LVL_INFO, "%s: Responding to all outstanding DMAPI events.\n", CS);
        for (u_int i = 0; i < got; i++) {
            __zrfs_logfn(LOG_LVL_INFO, "%s: Responding with EINTR for token: %d\n", CS, (int)toks[i]);
            // Aborting with EINTR ends the wait of the process behind the event and makes its
            // operation fail with that error.
            dm_respond_event(s, toks[i], DM_RESP_ABORT, EINTR, 0, nullptr);
        }
    }
    free(toks);

    uint8_t msg[4096];
    size_t mlen = 0;
    // Asks for one message at a time and with no wait flag, so an empty queue makes the call fail
    // and ends the loop.
    while (dm_get_events(s, 1, 0, sizeof msg, msg, &mlen) == 0) {
        // The token lies in bytes 8 to 11, so a shorter message cannot hold one.
        if (mlen < 12)
            continue;
        ZrByteReader r(msg, sizeof msg);
        r.skip(8);
        dm_token_t tok = (dm_token_t)r.le32();
        // An event without a positive token expects no answer.
        if (tok < 1)
            continue;
        __zrfs_logfn(LOG_LVL_INFO, "%s: Responding with EAGAIN for token %d\n", CS, (int)tok);
        if (dm_respond_event(s, tok, DM_RESP_ABORT, EAGAIN, 0, nullptr) != 0)
            __zrfs_logfn(LOG_LVL_ERROR, "%s: dm_respond_event EAGAIN failed for token %d, errno %d\n", CS,
                         (int)tok, errno);
    }
}

// Calls fn for each disposition record that has a usable handle and returns how many there were.
// The handle passed points into buf and is valid as long as buf is.
int disp_walk(const uint8_t *buf, size_t len, void (*fn)(const uint8_t *h, size_t hlen, void *arg), void *arg)
{
    // Walk by _link, never past what came back.
    enum { DISPINFO_HDR = 24 };
    // off is the start of the current record, and both the link and the handle offset count from
    // there. A record at 0 with link 48, handle offset 24 and length 16 yields bytes 24 to 39, and
    // the next record starts at 48.
    size_t off = 0;
    int n = 0;
    while (off + DISPINFO_HDR <= len) {
        ZrByteReader r(buf + off, len - off);
        int32_t link = (int32_t)r.le32();
        r.skip(4);
        uint32_t hoff = r.le32(), hlen = r.le32();
        // hoff is checked before it is subtracted, so the remaining length cannot wrap. A record
        // that fails is passed over, yet its link is still followed.
        if (hlen > 0 && hoff <= len - off && hlen <= len - off - hoff) {
            fn(buf + off + hoff, hlen, arg);
            n++;
        }
        // A link of 0 ends the list. Refusing negative links too guarantees that off grows with
        // each round and the loop ends.
        if (link <= 0 || (size_t)link > len - off)
            break;
        off += (size_t)link;
    }
    return n;
}

// ---- Paths and handles ----

int crack_path(char *path, void **fhandlep, size_t *hlenp, dm_fsid_t *fsid, uint64_t *key, uint64_t *inum,
               uint32_t *igen, int *type)
{
    // The handle pointer and its length are passed together or not at all. A non-null *fhandlep is
    // used as it is and path is ignored; a null one is filled in on success, and the caller then
    // has to free that handle.
    if ((fhandlep == nullptr) != (hlenp == nullptr))
        return -1;
    void *h = nullptr;
    size_t hlen = 0;
    bool ours = false;
    if (fhandlep != nullptr && *fhandlep != nullptr) {
        h = *fhandlep;
        hlen = *hlenp;
    } else if (path == nullptr || dm_path_to_handle_client(path, &h, &hlen) != 0) {
        if (type != nullptr)
            *type = QVPATH_UNRESOLVED;
        return -1;
    } else {
        ours = true;
    }
    // Run on success: a handle obtained here goes to the caller or, if the caller did not ask for
    // it, is freed. A handle the caller brought is not touched.
    auto give_back = [&] {
        if (!ours)
            return;
        if (fhandlep != nullptr) {
            *fhandlep = h;
            *hlenp = hlen;
        } else {
            dm_handle_free(h, hlen);
        }
    };
    dm_fsid_t hfsid = 0;
    dm_ino_t ino = 0;
    dm_igen_t gen = 0;
    if (dm_crack_handle(h, hlen, &hfsid, &ino, &gen) == BAD_HANDLE) {
        if (type != nullptr)
            *type = QVPATH_UNRESOLVED;
        if (ours)
            dm_handle_free(h, hlen);
        return -1;
    }
    uint64_t k = 0;
    if (type != nullptr || key != nullptr) {
        // Opened by its handle: the same file, also when only a handle was given.
        int fd = dm_open_by_handle_nocache(h, hlen, O_RDONLY);
        if (fd < 0) {
            if (ours)
                dm_handle_free(h, hlen);
            return -1;
        }
        // If the attribute cannot be read, key and flags stay 0 and the file counts as having no
        // policy; the call still succeeds.
        event_attr_t a{};
        uint16_t flags = 0;
        if (read_event_attr_fd(fd, &a) == 0) {
            k = a.blk_key;
            flags = a.blk_flags;
        }
        dm_close_by_handle_nocache(h, hlen, fd);
        // The first test that fits decides, so the order matters: inode 2 is the file system root
        // whatever its key, and the private flag wins over the policy root. A directory with inode
        // 5000 and key 5000 is a policy root even without the flag; inode 5001 with key 5000 is
        // under the policy.
        if (type != nullptr) {
            if (fsid != nullptr && *fsid != 0 && *fsid != hfsid)
                *type = QVPATH_OTHER_FS;
            else if (ino == 2)
                *type = QVPATH_FS_ROOT;
            else if (k == 0)
                *type = QVPATH_NO_POLICY;
            else if (flags & BLK_PRIVATE_ROOT)
                *type = QVPATH_PRIVATE_ROOT;
            else if ((flags & BLK_POLICY_ROOT) || k == ino)
                *type = QVPATH_POLICY_ROOT;
            else
                *type = QVPATH_UNDER_POLICY;
        }
    }
    if (inum != nullptr)
        *inum = ino;
    if (igen != nullptr)
        *igen = gen;
    if (key != nullptr)
        *key = k;
    // fsid works both ways: a nonzero value is the file system the caller expects and is kept even
    // on a mismatch, while 0 is replaced by the one found.
    if (fsid != nullptr && *fsid == 0)
        *fsid = hfsid;
    give_back();
    return 0;
}

// Resolves through the parent directory first, so a pathname that does not exist yet can still be
// placed: "/a/b" is looked up as "/a", "/b" as "/" and "b" as ".". The pathname itself is the
// second choice.
int resolve_filesystem(const char *pathname, dm_fsid_t *fsid, char *mnt_point)
{
    char dir[PATH_MAX];
    ZrSnprintf(dir, sizeof dir, "%s", pathname);
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        strcpy(dir, ".");
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    void *h = nullptr;
    size_t hlen = 0;
    if (dm_path_to_handle_client(dir, &h, &hlen) != 0 && dm_path_to_handle_client(pathname, &h, &hlen) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "dm_path_to_fshandle failed, errno: %d \n", errno);
        return -1;
    }
    if (dm_fshandle_to_mountpoint(h, hlen, mnt_point) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot determine mount point\n");
        dm_handle_free(h, hlen);
        return -1;
    }
    dm_handle_to_fsid(h, hlen, fsid);
    dm_handle_free(h, hlen);
    size_t l = strlen(mnt_point);
    // Drops a trailing slash so that callers can append "/name", but keeps a mount point of "/"
    // whole.
    if (l > 1 && mnt_point[l - 1] == '/')
        mnt_point[l - 1] = '\0';
    return 0;
}

// Copies the root directory of the policy with this key, looked up in the file system that holds
// pathname. dirname is written only on success.
int get_rep_private_path(const char *pathname, uint64_t key, char *dirname)
{
    dm_fsid_t fsid = 0;
    char mnt[PATH_MAX];
    if (resolve_filesystem(pathname, &fsid, mnt) != 0)
        return -1;
    Policy_t *p = lookup_policy(fsid, mnt, nullptr, key);
    if (p == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "Failed to find policy for %ld\n", (long)key);
        return -1;
    }
    int rc = -1;
    // dirname holds PATH_MAX bytes; a root read from a policy file that does
    // not fit is refused, never cut or copied past it.
    const char *root = p->pol_config->polcfg_root;
    if (root != nullptr && strlen(root) < PATH_MAX) {
        strcpy(dirname, root);
        rc = 0;
    }
    // Released after the copy, because root points into the policy's configuration.
    release_policy(p);
    return rc;
}

// A buflen of 0 or less is refused before the cast to size_t, which would turn a negative length
// into a huge one.
int convert_special_to_real(char *special, char *real, int buflen)
{
    void *h = nullptr;
    size_t hlen = 0;
    if (buflen <= 0 || dm_path_to_handle_client(special, &h, &hlen) != 0)
        return -1;
    size_t rlen = 0;
    int rc = dm_handle_to_path(h, hlen, h, hlen, (size_t)buflen, real, &rlen);
    dm_handle_free(h, hlen);
    return rc;
}

// Builds the special name "<mount point>/__ZRFS_Handle.<hex>" under which a file can be opened by
// its handle. path must hold DM_PATH_MAX bytes; a null mount_pnt is looked up from the handle.
int handle_to_path(char *mount_pnt, void *handlep, size_t handlen, char *path)
{
    char mnt[PATH_MAX];
    if (mount_pnt == nullptr) {
        if (dm_fshandle_to_mountpoint(handlep, handlen, mnt) != 0)
            return -1;
        mount_pnt = mnt;
    }
    // The length has to be checked before the conversion: hex has room for two digits per byte of
    // a handle of DM_HANDLE_MAX bytes.
    if (!dm_handle_is_valid(handlep, handlen) || handlen > DM_HANDLE_MAX)
        return -1;
    char hex[2 * DM_HANDLE_MAX + 1];
    dm_binary_to_hex(handlep, handlen, hex);
    int n = ZrSnprintf(path, DM_PATH_MAX, "%s/__ZRFS_Handle.%s", mount_pnt, hex);
    // A cut name would carry an incomplete handle, so it counts as failure.
    return n < 0 || n >= DM_PATH_MAX ? -1 : 0;
}

// The descriptor comes from qvpol_open, and get_key_from_handle gives it back with qvpol_close.
int open_by_handle(char *mount_pnt, void *handlep, size_t handlen, int oflags)
{
    char path[PATH_MAX];
    if (handle_to_path(mount_pnt, handlep, handlen, path) != 0)
        return -1;
    return qvpol_open(path, oflags);
}

// On success the caller receives both the descriptor and the handle and has to give back both.
// crack_path closes such a descriptor with dm_close_by_handle_nocache, which needs the handle, so
// the handle is freed last. On failure the outputs are not set.
int open_path_by_handle(char *filename, void **fhandle, size_t *hlen, int open_flags)
{
    void *h = nullptr;
    size_t l = 0;
    if (dm_path_to_handle_client(filename, &h, &l) != 0) {
        __zrfs_logfn(LOG_LVL_INFO, "Path to handle failed\n");
        return -1;
    }
    int fd = dm_open_by_handle_nocache(h, l, (uint32_t)open_flags);
    if (fd < 0) {
        dm_handle_free(h, l);
        return -1;
    }
    *fhandle = h;
    *hlen = l;
    return fd;
}

// *key changes only when the attribute was read.
int get_key_from_handle(char *mount_pnt, void *fhandle, size_t hlen, uint64_t *key)
{
    int fd = open_by_handle(mount_pnt, fhandle, hlen, O_RDONLY);
    if (fd < 0)
        return -1;
    event_attr_t a{};
    int rc = read_event_attr_fd(fd, &a);
    if (rc == 0)
        *key = a.blk_key;
    qvpol_close(fd);
    return rc;
}

// fsid is stored before the key is read, so it may be set even when the call fails.
int get_key_from_file(char *path, uint64_t *key, dm_fsid_t *fsid)
{
    void *h = nullptr;
    size_t hlen = 0;
    if (dm_path_to_handle_client(path, &h, &hlen) != 0)
        return -1;
    dm_handle_to_fsid(h, hlen, fsid);
    int rc = get_key_from_handle(nullptr, h, hlen, key);
    dm_handle_free(h, hlen);
    return rc;
}

// Fills in sr_ino and sr_gen alone; the other fields of extended_stat keep what the caller put
// there.
int collect_symlink_info(const char *filename, ExtendedStat_t *extended_stat)
{
    void *h = nullptr;
    size_t hlen = 0;
    if (dm_path_to_handle_client_nf(filename, &h, &hlen) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "path to handle nf failed \"%s\"\n", filename);
        return -1;
    }
    dm_ino_t ino = 0;
    dm_igen_t gen = 0;
    dm_handle_to_ino(h, hlen, &ino);
    dm_handle_to_igen(h, hlen, &gen);
    extended_stat->sr_ino = ino;
    extended_stat->sr_gen = gen;
    dm_handle_free(h, hlen);
    return 0;
}

// ---- Directories ----

int checkdir_klr(char *pathname, int mode, int *is_klr)
{
    // Returns 1 for a directory that was there, 2 for one made here, and -1 otherwise. Mode 0
    // means check without creating. stat follows links, so a link to a directory passes.
    struct stat st;
    if (stat(pathname, &st) != 0) {
        if (mode == 0)
            return -1;
        if (mkdir(pathname, (mode_t)mode) != 0) {
            __zrfs_logfn(LOG_LVL_ERROR, "checkdir: failed to make directory %s\n", pathname);
            return -1;
        }
        return 2;
    }
    if (!S_ISDIR(st.st_mode))
        return -1;
    // Set only for a directory that already existed; callers must initialise it, as checkpath_klr
    // does.
    if (is_klr != nullptr)
        *is_klr = klr_present_on_dir(pathname);
    return 1;
}

int checkdir(char *pathname, int mode) { return checkdir_klr(pathname, mode, nullptr); }

// Checks each directory of an absolute path from the top down, creating missing ones when mode is
// not 0. relation, if given, receives the highest existing directory for which klr_present_on_dir
// holds, or an empty string. Directories made before a failure stay.
int checkpath_klr(char *pathname, int drop_last, int mode, char *relation)
{
    if (relation != nullptr)
        relation[0] = '\0';
    if (pathname == nullptr || pathname[0] != '/')
        return -1;
    char path[PATH_MAX];
    if (ZrSnprintf(path, sizeof path, "%s", pathname) >= (int)sizeof path)
        return -1;
    // "/a/b/f" becomes "/a/b", while "/f" becomes the empty string, which is accepted further down
    // as the root directory.
    if (drop_last) {
        char *s = strrchr(path, '/');
        if (s != nullptr)
            *s = '\0';
    }
    size_t len = strlen(path);
    // Cuts the path at each inner slash in turn: "/a/b/c" is checked as "/a" and then "/a/b", and
    // the whole path is left to checkdir_klr. The bounds leave out the leading slash and a
    // trailing one.
    for (size_t i = 1; i + 1 < len; i++) {
        if (path[i] != '/')
            continue;
        path[i] = '\0';
        struct stat st;
        if (stat(path, &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return -1;
            if (relation != nullptr && relation[0] == '\0' && klr_present_on_dir(path))
                strcpy(relation, path);
        } else {
            if (mode == 0)
                return -1;
            if (mkdir(path, (mode_t)mode) != 0) {
                __zrfs_logfn(LOG_LVL_ERROR, "checkdir: failed to make directory %s\n", path);
                return -1;
            }
        }
        // Puts the slash back so that the next round sees the longer path.
        path[i] = '/';
    }
    if (len == 0)
        return 1;  // "/" itself, cut by drop_last
    int is_klr = 0;
    int rc = checkdir_klr(path, mode, relation != nullptr ? &is_klr : nullptr);
    // A directory just made returns 2 and is not considered; one found higher up is not
    // overwritten.
    if (rc == 1 && relation != nullptr && relation[0] == '\0' && is_klr)
        strcpy(relation, path);
    return rc;
}

int checkpath(char *pathname, int drop_last, int mode) { return checkpath_klr(pathname, drop_last, mode, nullptr); }

// ---- Report paths ----

const char *report_suffix(uint32_t s)
{
    // State 0 and states above 12 add no suffix, so the report keeps its plain name.
    if (s == 0 || s > 12)
        return "";
    if (s == 6 || s == 8 || s == 9)
        return ".disabled";
    return ".failed";
}

namespace {

// Formats the day as YYYY-MM-DD in local time, so a report's directory depends on the time zone of
// the process.
int report_date(time_t t, char *date, size_t sz)
{
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr || strftime(date, sz, "%F", &tm) == 0)
        return -1;
    return 0;
}

}  // namespace

// Builds the name without creating directories. Key 12, stream 3 and state 0 end in "report_12_3",
// and state 6 adds ".disabled". Returns 0, 75 when the name does not fit, or -1 when the date
// cannot be formed.
int build_report_path(char *pathname, size_t pathname_sz, time_t rep_time, char *fsname, uint64_t key,
                      uint64_t stream_id, uint32_t tgt_state)
{
    char date[64];
    if (report_date(rep_time, date, sizeof date) != 0)
        return -1;
    int n = ZrSnprintf(pathname, pathname_sz, "%s/%s/rep_reports/%s/report_%ld_%ld%s", QvPolDataDir(), fsname, date,
                       (long)key, (long)stream_id, report_suffix(tgt_state));
    return n < 0 || (size_t)n >= pathname_sz ? 75 : 0;
}

int build_perf_path(char *pathname, size_t pathname_sz, time_t rep_time, char *fsname, uint64_t key,
                    uint64_t stream_id)
{
    char date[64];
    if (report_date(rep_time, date, sizeof date) != 0)
        return -1;
    char dir[PATH_MAX];
    if (ZrSnprintf(dir, sizeof dir, "%s/%s/rep_performance", QvPolDataDir(), fsname) >= (int)sizeof dir)
        return 75;
    // Creates the path down to rep_performance; the date directory in the name below is not made
    // here.
    if (checkpath(dir, 0, 0750) < 0)
        return -1;
    int n = ZrSnprintf(pathname, pathname_sz, "%s/%s/%s/%s/perf_%ld_%ld%s", QvPolDataDir(), fsname,
                       "rep_performance", date, (long)key, (long)stream_id, ".txt");
    return n < 0 || (size_t)n >= pathname_sz ? 75 : 0;
}

// ---- Event files ----

namespace {

// One field list serves both reading and writing, so the two cannot drift apart. The order is the
// layout in the file: four little-endian 32-bit words, 16 bytes.
auto hdr_fields = [](auto &io, auto &h) {
    io.le32(h.event_file_marker);
    io.le32(h.event_file_type);
    io.le32(h.event_file_version_major);
    io.le32(h.event_file_version_minor);
};

// The order here is the file format. The fields before the tag take 2 + 2 + 4 + 4 * 8 + 4 + 4 = 48
// bytes, so the tag starts at byte 48 of an entry.
auto blocklet_fields = [](auto &io, auto &e) {
    io.le16(e.blk_marker);
    io.le16(e.blk_flags);
    io.le32(e.blk_gen);
    qvpol_le64(io, e.blk_ino);
    qvpol_le64(io, e.blk_key);
    qvpol_le64(io, e.blk_offset);
    qvpol_le64(io, e.blk_length);
    io.le32(e.blk_ddtime.tv_sec);
    io.le32(e.blk_ddtime.tv_nsec);
    io.bytes(e.blk_tag, sizeof e.blk_tag);
};

}  // namespace

int event_file_hdr_decode(const uint8_t *buf, size_t len, event_file_hdr_t *h)
{
    ZrByteReader r(buf, len);
    return ZrDecodeFields(hdr_fields, *h, r);
}

// buf must have room for EVENT_FILE_HDR_SIZE bytes; no length is passed to check it.
void event_file_hdr_encode(const event_file_hdr_t *h, uint8_t *buf)
{
    ZrByteWriter w(buf, EVENT_FILE_HDR_SIZE);
    ZrEncodeFields(hdr_fields, *h, w);
}

// buf must have room for BLOCKLET_ENTRY_SIZE bytes.
void blocklet_entry_encode(const dm_blocklet_entry_t *e, uint8_t *buf)
{
    ZrByteWriter w(buf, BLOCKLET_ENTRY_SIZE);
    ZrEncodeFields(blocklet_fields, *e, w);
}

int blocklet_entry_decode(const uint8_t *buf, size_t len, dm_blocklet_entry_t *e)
{
    ZrByteReader r(buf, len);
    return ZrDecodeFields(blocklet_fields, *e, r);
}

// Returns a descriptor placed just behind the header, ready to read the first entry. The count
// leaves out an incomplete entry at the end: 150 bytes behind the header are 2 entries of 64. On
// failure *entries is 0.
int open_event_file(char *path, int from_cli, size_t entry_size, size_t *entries)
{
    *entries = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    struct stat st;
    uint8_t raw[EVENT_FILE_HDR_SIZE];
    event_file_hdr_t h{};
    bool ok = true;
    if (fstat(fd, &st) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "open_event_file failed to get file status: %s\n", strerror(errno));
        ok = false;
    } else if (read(fd, raw, sizeof raw) != (ssize_t)sizeof raw || event_file_hdr_decode(raw, sizeof raw, &h) != 0 ||
               h.event_file_marker != EVENT_FILE_MARKER || entry_size == 0) {
        // An entry size of 0 cannot count entries: the file is refused as
        // unreadable rather than divided by zero.
        __zrfs_logfn(LOG_LVL_ERROR, "Bad header in event file %s\n", path);
        ok = false;
    }
    if (!ok) {
        close(fd);
        // Unless the caller is the command line, a file with an unreadable header is deleted here,
        // so it will not be met again. A file that could not be opened is left in place.
        if (!from_cli)
            unlink(path);
        return -1;
    }
    *entries = ((size_t)st.st_size - EVENT_FILE_HDR_SIZE) / entry_size;
    return fd;
}

// ---- Names and orders ----

const char *const event_names[] = {
    "CANCEL", "MOUNT", "PREUNMOUNT", "UNMOUNT", "DEBUT", "CREATE", "CLOSE", "POSTCREATE", "REMOVE", "POSTREMOVE",
    "RENAME", "POSTRENAME", "LINK", "POSTLINK", "SYMLINK", "POSTSYMLINK", "READ", "WRITE", "TRUNCATE", "ATTRIBUTE",
    "DESTROY", "NOSPACE", "USER", "KLR_RETRIEVING", "INHERIT_EVENTS", "INHERIT_DMATTRS", "INHERITED_EVENTS",
    "INHERITED_DMATTRS", "BLOCKLET", "QVPOLICY", "OK2PUNCH", "INVALID_31", "INGEST_READ", "INGEST_WRITE",
    "ENTIRE_READ", "ENTIRE_WRITE", "INGEST_TRUNCATE", "INGEST_NOSPACE", "INVIS_READ", "SPARE_1", "POSTDIRCREATE",
    "BLOCKLET_DESTROY", "BLOCKLET_TRUNCATE", "REPLICATE_SRC", "REPLICATE", "BLOCKLET_CLOUD_DESTROY",
};
const int num_event_names = (int)(sizeof event_names / sizeof event_names[0]);
// Names are found by position, the event number being the index, so a dropped or doubled entry
// would shift those after it. The count catches that, but not two names swapped.
static_assert(sizeof event_names / sizeof event_names[0] == 46);

// Event numbers outside the table give "INVALID". The result is a string constant despite its type
// and must not be written to.
char *get_event_name(uint32_t event)
{
    return const_cast<char *>(event < (uint32_t)num_event_names ? event_names[event] : "INVALID");
}

// Only the sign of the result has meaning. The difference is taken in 32 bits, so the order holds
// for times less than 2^31 seconds apart.
int cmp_tmspec(tmspec_t *t1, tmspec_t *t2)
{
    if (t1->tv_sec != t2->tv_sec)
        return (int32_t)(t1->tv_sec - t2->tv_sec);
    return (int32_t)(t1->tv_nsec - t2->tv_nsec);
}

// Orders sequence numbers across the wrap at 2^32. 0xFFFFFFFE comes before 3 through the first
// test; the other way round, 3 - 0xFFFFFFFE wraps to 5, so 3 is the later one.
int cmp_seqno(uint32_t s1, uint32_t s2)
{
    if (s2 < 0x10000000u && s1 >= 0xF0000000u)
        return -1;
    return (int32_t)(s1 - s2);
}

namespace {

// Compares instead of subtracting, since a 64-bit difference cut to int could lose its sign.
template <typename T> int cmp3(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Decodes a copy rather than casting the pointer, so neither alignment nor the byte order of the
// machine matters.
dm_blocklet_entry_t entry_at(const void *p)
{
    dm_blocklet_entry_t e{};
    blocklet_entry_decode((const uint8_t *)p, BLOCKLET_ENTRY_SIZE, &e);
    return e;
}

uint32_t tag_u32(const dm_blocklet_entry_t &e, size_t at)
{
    ZrByteReader r(e.blk_tag, sizeof e.blk_tag);
    r.seek(at);
    return r.le32();
}

}  // namespace

// The sort callbacks take entries as they lie in an event file: 64 bytes each.
int inode_order_sort(const void *p1, const void *p2)
{
    // Inode numbers are compared under DM_INO_MASK, so entries differing only in the bits outside
    // it sort as the same file. Within a file the order is generation, offset, length.
    dm_blocklet_entry_t a = entry_at(p1), b = entry_at(p2);
    if (int c = cmp3(a.blk_ino & DM_INO_MASK, b.blk_ino & DM_INO_MASK))
        return c;
    if (int c = cmp3(a.blk_gen, b.blk_gen))
        return c;
    if (int c = cmp3(a.blk_offset, b.blk_offset))
        return c;
    return cmp3(a.blk_length, b.blk_length);
}

// Like inode_order_sort but without the length: entries at the same offset compare equal, and a
// sort may leave them in either order.
int dedup_cand_sort(const void *p1, const void *p2)
{
    dm_blocklet_entry_t a = entry_at(p1), b = entry_at(p2);
    if (int c = cmp3(a.blk_ino & DM_INO_MASK, b.blk_ino & DM_INO_MASK))
        return c;
    if (int c = cmp3(a.blk_gen, b.blk_gen))
        return c;
    return cmp3(a.blk_offset, b.blk_offset);
}

// Groups the entries by policy key, the oldest first within each key.
int policy_key_sort(const void *p1, const void *p2)
{
    dm_blocklet_entry_t a = entry_at(p1), b = entry_at(p2);
    if (int c = cmp3(a.blk_key, b.blk_key))
        return c;
    if (int c = cmp3(a.blk_ddtime.tv_sec, b.blk_ddtime.tv_sec))
        return c;
    return cmp3(a.blk_ddtime.tv_nsec, b.blk_ddtime.tv_nsec);
}

// Groups by key and then by inode, here unmasked, and puts the events of one inode in the order of
// compare_events.
int policy_key_gen_sort(const void *p1, const void *p2)
{
    dm_blocklet_entry_t a = entry_at(p1), b = entry_at(p2);
    if (int c = cmp3(a.blk_key, b.blk_key))
        return c;
    if (int c = cmp3(a.blk_ino, b.blk_ino))
        return c;
    return compare_events(&a, &b);
}

// Uses the best measure both entries share: the sequence number in the tag, then the tag's first
// word, then the time. A flag on one side alone does not count, so flags 0x0140 against 0x0040 are
// decided by the first word.
int compare_events(dm_blocklet_entry_t *e1, dm_blocklet_entry_t *e2)
{
    if ((e1->blk_flags & 0x0100) && (e2->blk_flags & 0x0100))
        return cmp_seqno(tag_u32(*e1, 4), tag_u32(*e2, 4));  // byte 52 of the entry
    if ((e1->blk_flags & 0x0040) && (e2->blk_flags & 0x0040))
        return (int32_t)(tag_u32(*e1, 0) - tag_u32(*e2, 0));
    return cmp_tmspec(&e1->blk_ddtime, &e2->blk_ddtime);
}

// ---- Name patterns ----

int match_name_to_regex(Policy_t *policy, int which, char *name)
{
    // The patterns are shell patterns, not regular expressions. A missing policy, configuration,
    // name or pattern list, or an unknown which, means no match.
    if (policy == nullptr || policy->pol_config == nullptr || name == nullptr)
        return 0;
    const PolicyConfig_t *pc = policy->pol_config;
    char **set = nullptr;
    switch (which) {
    case 1: set = pc->polcfg_dedup_regex_split; break;
    case 2: set = pc->polcfg_rep_regex_split; break;
    case 3: set = pc->polcfg_trunc_regex_split; break;
    case 4: set = pc->polcfg_cloud_regex_split; break;
    default: return 0;
    }
    // The list ends with a null pointer and the first hit decides. With flags 0 a "*" also matches
    // slashes and a leading dot, so "*.log" matches "a/b.log".
    for (char **p = set; p != nullptr && *p != nullptr; p++)
        if (fnmatch(*p, name, 0) == 0)
            return 1;
    return 0;
}

// Finds the name of an open file through its link information and matches that. Failure to get the
// name counts as no match.
int match_fd_to_regex(Policy_t *policy, int which, int fd)
{
    if (policy == nullptr || qvpol_rpl_enabled_fn == nullptr || !qvpol_rpl_enabled_fn(policy))
        return 0;
    GetLinkInfo_t li{};
    li.li_flags = 1;
    if (ZrApi_GetLinkInfo(fd, &li) != 0)
        return 0;
    // li_name may fill its array without a terminator, so the copy is one byte longer and ended by
    // hand.
    char name[sizeof li.li_name + 1];
    memcpy(name, li.li_name, sizeof li.li_name);
    name[sizeof li.li_name] = '\0';
    return match_name_to_regex(policy, which, name);
}
