// Defaults of the policy library's seam, and the stand-in mount cache.
#include "qvpolicy/lib/qvpolseam.h"
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <mutex>
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "libutil/zrseam.h"
#include "zrdmapi/zrdmapi.h"

namespace {

// Answers the policy library's questions about install directories, mounts, file system names and
// policy roots, and moves rewritten files into place. The public QvPol calls fetch one member from
// the seam and call it, so an installed table changes the answers. The default mount functions
// wrap the data-management library and free what it allocated. A second set answers from a small
// table in memory: QvPolStandinAddMount fills the table, QvPolWithStandin puts those functions
// into an ops table, and QvPolInstall puts that into effect. standin_mu guards the table, its
// count and its change mark.
std::mutex standin_mu;
qvpol_mnt_t standin[16];
// Entries 0 to standin_cnt - 1 are valid. Clearing resets the count and leaves the old bytes
// behind it.
int standin_cnt;
bool standin_changed;

int standin_report(qvpol_mnt_t *out, int max)
{
    std::lock_guard<std::mutex> g(standin_mu);
    int n = standin_cnt < max ? standin_cnt : max;
    for (int i = 0; i < n; i++)
        out[i] = standin[i];
    // Cleared under the same lock as the copy, so a mount added right after this report sets the
    // mark again and is not missed.
    standin_changed = false;
    return n;
}

int standin_changed_fn(void)
{
    std::lock_guard<std::mutex> g(standin_mu);
    return standin_changed ? 1 : 0;
}

int standin_fs_name(const char *mount, char *name, size_t len)
{
    std::lock_guard<std::mutex> g(standin_mu);
    for (int i = 0; i < standin_cnt; i++) {
        // The mount must match as exact text: "/fs1/" does not find an entry stored as "/fs1".
        if (strcmp(standin[i].path, mount) == 0)
            return ZrSnprintf(name, len, "%s", standin[i].fsname) < (int)len ? 0 : ENAMETOOLONG;
    }
    return ENOENT;
}

int default_realpath(const char *root, char *out, size_t len)
{
    char buf[PATH_MAX];
    if (realpath(root, buf) == nullptr)
        return errno;
    return ZrSnprintf(out, len, "%s", buf) < (int)len ? 0 : ENAMETOOLONG;
}

// The mounted file systems as the data-management library's mount cache
// knows them.
int dm_report(qvpol_mnt_t *out, int max)
{
    uint32_t count = 0;
    dm_mnt_cache_t *c = dm_report_mnt_cache(&count);
    if (c == nullptr)
        return -1;
    int n = 0;
    // Runs on after out is full, because the mount string of every entry has to be freed here.
    for (uint32_t i = 0; i < count; i++) {
        if (n < max && c[i].cached_mnt != nullptr) {
            qvpol_mnt_t &m = out[n];
            m.fsid = c[i].cached_fsid;
            void *fsh = nullptr;
            size_t fshlen = 0;
            char mnt[4096];
            m.fsname[0] = '\0';
            // n moves on only when path, handle and name all succeeded. A slot left half filled is
            // overwritten by the next mount or stays beyond the returned count.
            if (ZrSnprintf(m.path, sizeof m.path, "%s", c[i].cached_mnt) < (int)sizeof m.path &&
                dm_make_fshandle(&m.fsid, &fsh, &fshlen) == 0) {
                char name[4096];
                if (dm_fshandle_to_filesystem(fsh, fshlen, name, mnt) == 0 &&
                    ZrSnprintf(m.fsname, sizeof m.fsname, "%s", name) < (int)sizeof m.fsname)
                    n++;
                dm_handle_free(fsh, fshlen);
            }
        }
        free(c[i].cached_mnt);
    }
    free(c);
    return n;
}

// A nonzero answer of whatever value counts as a change, which makes the store rebuild its
// directory cache.
int dm_changed(void) { return dm_check_mnt_cache_stale() == 0 ? 0 : 1; }

int dm_fs_name(const char *mount, char *name, size_t len)
{
    void *h = nullptr;
    size_t hlen = 0;
    if (dm_path_to_handle(mount, &h, &hlen) != 0)
        return errno != 0 ? errno : ENOENT;
    char fsname[4096], mnt[4096];
    int rc = dm_fshandle_to_filesystem(h, hlen, fsname, mnt) == 0 ? 0 : ENOENT;
    dm_handle_free(h, hlen);
    if (rc == 0 && ZrSnprintf(name, len, "%s", fsname) >= (int)len)
        rc = ENAMETOOLONG;
    return rc;
}

int dm_fsid_of(const void *handle, size_t hlen, dm_fsid_t *fsid)
{
    return dm_handle_to_fsid(handle, hlen, fsid) == 0 ? 0 : EINVAL;
}

const qvpol_ops_t defaults = {
    .config_dir_fn = GetZrfsConfigDir,
    .data_dir_fn = GetZrfsDataDir,
    .report_mnt_cache_fn = dm_report,
    .mnt_cache_changed_fn = dm_changed,
    .fs_name_fn = dm_fs_name,
    .handle_to_fsid_fn = dm_fsid_of,
    .root_realpath_fn = default_realpath,
    .rename_fn = rename,
};

// constinit makes the compiler refuse a seam that needs start-up code, so static constructors of
// other files can already call through it.
constinit ZrSeam<qvpol_ops_t> seam{defaults};

}  // namespace

const qvpol_ops_t *QvPolInstall(const qvpol_ops_t *ops) { return seam.install(ops); }
const qvpol_ops_t *QvPolDefaults(void) { return &defaults; }

const char *QvPolConfigDir(void) { return seam.get(&qvpol_ops_t::config_dir_fn)(); }
const char *QvPolDataDir(void) { return seam.get(&qvpol_ops_t::data_dir_fn)(); }
int QvPolReportMounts(qvpol_mnt_t *out, int max) { return seam.get(&qvpol_ops_t::report_mnt_cache_fn)(out, max); }
int QvPolMountsChanged(void) { return seam.get(&qvpol_ops_t::mnt_cache_changed_fn)(); }
int QvPolFsName(const char *mount, char *name, size_t len)
{
    return seam.get(&qvpol_ops_t::fs_name_fn)(mount, name, len);
}
int QvPolHandleFsid(const void *handle, size_t hlen, dm_fsid_t *fsid)
{
    return seam.get(&qvpol_ops_t::handle_to_fsid_fn)(handle, hlen, fsid);
}
int QvPolRootRealpath(const char *root, char *out, size_t len)
{
    return seam.get(&qvpol_ops_t::root_realpath_fn)(root, out, len);
}

int QvPolStandinAddMount(dm_fsid_t fsid, const char *path, const char *fsname)
{
    std::lock_guard<std::mutex> g(standin_mu);
    if (standin_cnt >= 16)
        return ENOSPC;
    // The slot is filled before the count is raised. When a name is too long the count stays as it
    // was, and the partly written slot is not seen by the readers.
    qvpol_mnt_t &m = standin[standin_cnt];
    if (ZrSnprintf(m.path, sizeof m.path, "%s", path) >= (int)sizeof m.path ||
        ZrSnprintf(m.fsname, sizeof m.fsname, "%s", fsname) >= (int)sizeof m.fsname)
        return ENAMETOOLONG;
    m.fsid = fsid;
    standin_cnt++;
    standin_changed = true;
    return 0;
}

void QvPolStandinClear(void)
{
    std::lock_guard<std::mutex> g(standin_mu);
    standin_cnt = 0;
    standin_changed = true;
}
int QvPolRename(const char *from, const char *to) { return seam.get(&qvpol_ops_t::rename_fn)(from, to); }

// Works on a copy and fills in null members only, so functions the caller set win. Members left
// null, such as handle_to_fsid_fn, fall back to the defaults once the table is installed.
qvpol_ops_t QvPolWithStandin(qvpol_ops_t ops)
{
    if (ops.report_mnt_cache_fn == nullptr)
        ops.report_mnt_cache_fn = standin_report;
    if (ops.mnt_cache_changed_fn == nullptr)
        ops.mnt_cache_changed_fn = standin_changed_fn;
    if (ops.fs_name_fn == nullptr)
        ops.fs_name_fn = standin_fs_name;
    return ops;
}
