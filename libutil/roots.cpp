/*
 * Works out the installation directories once per process and hands out their paths. A constant
 * table of rows is copied into a working table, whose entries are then resolved in order from an
 * environment variable, a fixed default or the path of a parent entry. The getters all go through
 * one function that triggers this on first use and panics if a path did not fit. After that the
 * table is only read, so later changes to the environment have no effect.
 */
#include "libutil/zrpanic.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrthread.h"

#include <errno.h>
#include <atomic>
#include <cstdio>
#include <cstring>

thread_mutex_t get_zrfs_root_mtx = THREAD_MUTEX_INITIALIZER;

namespace {

// One row per directory; the resolver tries env first, then def, then parent with dir.
struct root_row {
    const char *env;
    const char *def;
    int parent; // -1 for none
    // Null means the entry shares its parent's path.
    const char *dir;
};

// Rows are indexed by the ROOT_ values, and a parent must stand before its children because the
// resolver passes over the table just once. With ZRFSLOGS=/var/z the data directory is
// /var/z/data; with no variable set, the log root equals /usr/zrfs and data becomes
// /usr/zrfs/data.
const root_row kRows[ROOT_COUNT] = {
    {"ZRFSROOT", "/usr/zrfs", -1, nullptr},
    {"ZRFSCONF", nullptr, ROOT_ZRFS, "config"},
    {"ZRFSLOGS", nullptr, ROOT_ZRFS, nullptr},
    {nullptr, nullptr, ROOT_LOGS, "data"},
    {nullptr, nullptr, ROOT_LOGS, "debug"},
    {nullptr, nullptr, ROOT_LOGS, "ras"},
    {nullptr, nullptr, ROOT_LOGS, "kelstats"},
    {nullptr, nullptr, ROOT_ZRFS, "bin"},
    {nullptr, nullptr, ROOT_ZRFS, "help"},
    {nullptr, nullptr, ROOT_ZRFS, "lib"},
    {nullptr, nullptr, ROOT_CONFIG, "oem"},
    {nullptr, nullptr, ROOT_ZRFS, "install"},
};

root_info_t root[ROOT_COUNT];
// Set (release) only after every entry of `root` is resolved, so a getter
// that sees it (acquire) sees the complete table without taking the lock.
std::atomic<bool> roots_ready{false};
// Written before roots_ready is set, like roots_error, so both can be read without the lock
// afterwards.
int roots_status = 0;
char roots_error[512];

} // namespace

// Parents are pointers into the same table, so a filled table must not be copied elsewhere. A null
// ri_path marks an entry as unresolved.
void zr_roots_default_table(root_info_t tbl[ROOT_COUNT])
{
    for (int i = 0; i < ROOT_COUNT; i++) {
        tbl[i].ri_path = nullptr;
        tbl[i].ri_env = kRows[i].env;
        tbl[i].ri_default = kRows[i].def;
        tbl[i].ri_parent = kRows[i].parent >= 0 ? &tbl[kRows[i].parent] : nullptr;
        tbl[i].ri_my_dir = kRows[i].dir;
        tbl[i].ri_buf[0] = '\0';
    }
}

// Entries that already have a path are kept, so a caller can preset some. The first path that does
// not fit ends the pass with ENAMETOOLONG and a message in err, leaving that entry and the later
// ones unresolved.
int zr_resolve_roots(root_info_t *tbl, int n, char *err, size_t errlen)
{
    for (int i = 0; i < n; i++) {
        root_info_t *rp = &tbl[i];
        if (rp->ri_path != nullptr)
            continue;
        const char *env = rp->ri_env != nullptr ? ZrGetenv(rp->ri_env) : nullptr;
        if (env != nullptr) {
            // A private copy: the environment may change under a kept pointer.
            int len = ZrSnprintf(rp->ri_buf, sizeof rp->ri_buf, "%s", env);
            // The length excludes the terminator, so a length equal to the buffer size is already
            // too long.
            if (len < 0 || len >= (int)sizeof rp->ri_buf) {
                rp->ri_buf[0] = '\0';
                ZrSnprintf(err, errlen, "Pathname too long: %s=%s\n", rp->ri_env, env);
                return ENAMETOOLONG;
            }
            rp->ri_path = rp->ri_buf;
        } else if (rp->ri_default != nullptr) {
            rp->ri_path = rp->ri_default;
        } else {
            const char *ppath = rp->ri_parent != nullptr ? rp->ri_parent->ri_path : nullptr;
            if (rp->ri_my_dir != nullptr && ppath != nullptr) {
                int len = ZrSnprintf(rp->ri_buf, sizeof rp->ri_buf, "%s/%s", ppath, rp->ri_my_dir);
                if (len < 0 || len >= (int)sizeof rp->ri_buf) {
                    rp->ri_buf[0] = '\0';
                    ZrSnprintf(err, errlen, "Pathname too long: %s/%s\n", ppath, rp->ri_my_dir);
                    return ENAMETOOLONG;
                }
                rp->ri_path = rp->ri_buf;
            } else {
                // Borrows the parent's pointer, so the parent entry must live as long as this one.
                rp->ri_path = ppath;
            }
            ZR_ASSERT(rp->ri_path != NULL);
        }
    }
    return 0;
}

// The status is kept along with the table: a failure is returned to every later caller and not
// tried again.
int initialize_roots(void)
{
    if (roots_ready.load(std::memory_order_acquire))
        return roots_status;
    thread_mutex_lock(&get_zrfs_root_mtx);
    // Another thread may have finished the table while this one waited for the mutex; the mutex
    // already gives the ordering, so a relaxed load is enough.
    if (!roots_ready.load(std::memory_order_relaxed)) {
        zr_roots_default_table(root);
        roots_status = zr_resolve_roots(root, ROOT_COUNT, roots_error, sizeof roots_error);
        roots_ready.store(true, std::memory_order_release);
    }
    thread_mutex_unlock(&get_zrfs_root_mtx);
    return roots_status;
}

static const char *root_path(int idx)
{
    if (initialize_roots() != 0) {
        fputs(roots_error, stderr);
        DoPanic("", "install path too long", 0, __FILE__, __LINE__);
    }
    return root[idx].ri_path;
}

const char *GetZrfsRoot(void) { return root_path(ROOT_ZRFS); }
const char *GetZrfsConfigDir(void) { return root_path(ROOT_CONFIG); }
const char *GetZrfsLogRoot(void) { return root_path(ROOT_LOGS); }
const char *GetZrfsDataDir(void) { return root_path(ROOT_DATA); }
const char *GetZrfsDebugDir(void) { return root_path(ROOT_DEBUG); }
const char *GetZrfsRasDir(void) { return root_path(ROOT_RAS); }
const char *GetZrfsKelstatsDir(void) { return root_path(ROOT_KELSTATS); }
const char *GetZrfsBinDir(void) { return root_path(ROOT_BIN); }
const char *GetZrfsHelpDir(void) { return root_path(ROOT_HELP); }
const char *GetZrfsLibDir(void) { return root_path(ROOT_LIB); }
const char *GetZrfsOemDir(void) { return root_path(ROOT_OEM); }
const char *GetZrfsInstallDir(void) { return root_path(ROOT_INSTALL); }
