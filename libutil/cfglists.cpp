// Files built on the configuration engine: the manager list and the
// variables files; and the port-range file with its own reader.
#include "libutil/zrcfgfile.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zropts.h"
#include "libutil/zrpanic.h"
#include "include/zrerror.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

// ---- Manager list ---------------------------------------------------------

namespace {

// The handle counts as usable once its working list is there. QvfsCfgOrig is not looked at, so
// code that replaces the lists has to keep both set.
bool fsm_valid(const FsmListHndl_t *h) { return h != nullptr && h->QvfsCfg != nullptr; }

// The suffix "/fsmlist" takes 8 characters, so with the 256-byte buffer of FsmListOpenAt a
// directory of up to 247 characters fits (247 + 8 + terminator). A longer one is refused, because
// a cut path would name some other file.
int fsm_path(const char *dir, char *path, size_t sz)
{
    if (dir == nullptr)
        return ZR_EINVAL;
    int n = ZrSnprintf(path, sz, "%s/fsmlist", dir);
    return (n < 0 || (size_t)n >= sz) ? ZR_ENAMETOOLONG : 0;
}

} // namespace

// A null path and a failed stat both give 0, so to FsmListRefresh a missing file is simply one
// more time to compare against.
uint32_t _FsmListGetFileModTime(const char *FilePath)
{
    struct stat st;
    if (FilePath == nullptr || stat(FilePath, &st) != 0)
        return 0;
    return (uint32_t)st.st_mtime;
}

// The handle holds two lists: QvfsCfg, which the edits change, and QvfsCfgOrig, a copy of what was
// read, which FsmListIsModified compares it with. On failure the output stays null and nothing is
// left allocated.
int FsmListOpenAt(const char *ConfigDir, FsmListHndl_t **FsmListHndlOut, QvfsFlgs_t OpenFlags)
{
    if (FsmListHndlOut == nullptr)
        return ZR_EINVAL;
    *FsmListHndlOut = nullptr;
    char path[256];
    int rc = fsm_path(ConfigDir, path, sizeof path);
    if (rc != 0)
        return rc;
    auto *h = static_cast<FsmListHndl_t *>(calloc(1, sizeof(FsmListHndl_t)));
    if (h == nullptr)
        return ZR_ENOMEM;
    // Taken before the file is read: if the file changes in between, the older time is kept and
    // the next refresh reads it again. Taken afterwards, such a change could go unnoticed.
    h->MtimeOrig = _FsmListGetFileModTime(path);
    rc = QvfsCfgOpen(path, OpenFlags, QVFSCFG_TYPE_WORDS, &h->QvfsCfg, nullptr, 0);
    if (rc == 0)
        rc = QvfsCfgCopy(&h->QvfsCfgOrig, h->QvfsCfg, nullptr, 0);
    // Either step may have failed. A failed open leaves QvfsCfg null, which QvfsCfgClose accepts,
    // so one path serves both cases.
    if (rc != 0) {
        (void)QvfsCfgClose(&h->QvfsCfg, 0, nullptr, 0);
        free(h);
        return rc;
    }
    *FsmListHndlOut = h;
    return 0;
}

int FsmListOpen(FsmListHndl_t **FsmListHndlOut, QvfsFlgs_t OpenFlags)
{
    return FsmListOpenAt(GetZrfsConfigDir(), FsmListHndlOut, OpenFlags);
}

int FsmListIsModified(FsmListHndl_t *FsmListHndl)
{
    if (!fsm_valid(FsmListHndl))
        return 0;
    // Both ways: the comparison skips names and comments its second list lacks.
    return QvfsCfgCmp(FsmListHndl->QvfsCfg, FsmListHndl->QvfsCfgOrig) != 0 ||
           QvfsCfgCmp(FsmListHndl->QvfsCfgOrig, FsmListHndl->QvfsCfg) != 0;
}

// Reloads the lists when the file's time differs from the one remembered, whether newer or older.
// With an unchanged time it returns 0 even if there are unsaved edits; with a changed one, unsaved
// edits give ZR_EBUSY and stay as they are.
int FsmListRefresh(FsmListHndl_t *FsmListHndl)
{
    if (!fsm_valid(FsmListHndl))
        return ZR_EINVAL;
    // Points into the working list, which is freed further down, so it must not be used after that
    // close.
    const char *path = FsmListHndl->QvfsCfg->QvfsCfgPath;
    uint32_t mtime = _FsmListGetFileModTime(path);
    if (mtime == FsmListHndl->MtimeOrig)
        return 0;
    if (FsmListIsModified(FsmListHndl))
        return ZR_EBUSY;
    // The new lists replace the old ones only once both are built.
    QvfsCfg_t *cfg = nullptr;
    QvfsCfg_t *orig = nullptr;
    int rc = QvfsCfgOpen(path, QVFS_FLGS_RDWR_CREATE, QVFSCFG_TYPE_WORDS, &cfg, nullptr, 0);
    if (rc == 0)
        rc = QvfsCfgCopy(&orig, cfg, nullptr, 0);
    if (rc != 0) {
        (void)QvfsCfgClose(&cfg, 0, nullptr, 0);
        return rc;
    }
    (void)QvfsCfgClose(&FsmListHndl->QvfsCfg, 0, nullptr, 0);
    (void)QvfsCfgClose(&FsmListHndl->QvfsCfgOrig, 0, nullptr, 0);
    FsmListHndl->QvfsCfg = cfg;
    FsmListHndl->QvfsCfgOrig = orig;
    // This is the time read before the open, so a write during the reload still shows up as a
    // difference next time.
    FsmListHndl->MtimeOrig = mtime;
    return 0;
}

namespace {

// Turns a parsed line into the fixed-size record, cutting the name and comment to their fields. A
// line that holds just a comment also is an entry: it gets an empty FsmName and takes up an index.
void fsm_fill(const CfgEnt_t *e, int Index, FsmListEnt_t *FsmListEnt)
{
    memset(FsmListEnt, 0, sizeof *FsmListEnt);
    FsmListEnt->Index = Index;
    if (e->QvfsCfgName != nullptr)
        ZrSnprintf(FsmListEnt->FsmName, sizeof FsmListEnt->FsmName, "%s", e->QvfsCfgName);
    // The first integer that means something decides and ends the scan; text and other numbers are
    // passed over. For "fs1 . 5" the values are "." and "5": the first is no integer, the second
    // gives priority 5. With no match both fields stay 0.
    for (int i = 0; i < QVFSCFG_MAX_VALS && e->QvfsCfgVals[i] != nullptr; i++) {
        if (!e->QvfsCfgIntsValid[i])
            continue;
        int64_t v = e->QvfsCfgInts[i];
        // The priority range is tested before the mark, so FSMLIST_COMPAT_MARK has to lie outside
        // 0..FSMLIST_MAX_PRIORITY to be recognized.
        if (v >= 0 && v <= FSMLIST_MAX_PRIORITY) {
            FsmListEnt->Priority = (int)v;
            break;
        }
        if (v == FSMLIST_COMPAT_MARK) {
            FsmListEnt->Compatibility = 1;
            break;
        }
    }
    if (e->QvfsCfgComment != nullptr)
        ZrSnprintf(FsmListEnt->Comment, sizeof FsmListEnt->Comment, "%s", e->QvfsCfgComment);
}

} // namespace

// When there is no such entry the record still comes back cleared, with just the requested Index
// set: ZR_ENOENT past the end, ZR_EINVAL for a negative index.
int FsmListRead(FsmListHndl_t *FsmListHndl, int Index, FsmListEnt_t *FsmListEnt)
{
    if (!fsm_valid(FsmListHndl) || FsmListEnt == nullptr)
        return ZR_EINVAL;
    memset(FsmListEnt, 0, sizeof *FsmListEnt);
    FsmListEnt->Index = Index;
    CfgEnt_t *e = nullptr;
    int rc = QvfsCfgEnum(FsmListHndl->QvfsCfg, Index, &e);
    if (rc != 0)
        return rc;
    fsm_fill(e, Index, FsmListEnt);
    return 0;
}

int FsmListFind(FsmListHndl_t *FsmListHndl, const char *fsname, FsmListEnt_t *FsmListEnt)
{
    if (!fsm_valid(FsmListHndl) || fsname == nullptr || FsmListEnt == nullptr)
        return ZR_EINVAL;
    // One walk down the list; reading entry by index would start over at
    // the head for every entry.
    CfgEnt_t *e = nullptr;
    // With e null QvfsCfgNext starts at the head, and i counts along so that the record carries
    // the index the other calls expect.
    for (int i = 0; QvfsCfgNext(FsmListHndl->QvfsCfg, &e) == 0; i++) {
        fsm_fill(e, i, FsmListEnt);
        // The comparison uses the name as cut to the record's field, so a longer fsname cannot
        // match.
        if (strcmp(FsmListEnt->FsmName, fsname) == 0)
            return 0;
    }
    // The walk used the caller's record as scratch space; without clearing it, the last entry
    // would look like a result.
    memset(FsmListEnt, 0, sizeof *FsmListEnt);
    FsmListEnt->Index = -1;
    return ZR_ENOENT;
}

// Adds the entry before Index; a negative index or one past the end appends. The change stays in
// memory until the list is saved.
int FsmListInsert(FsmListHndl_t *FsmListHndl, int Index, const FsmListEnt_t *FsmListEnt)
{
    if (!fsm_valid(FsmListHndl) || FsmListEnt == nullptr)
        return ZR_EINVAL;
    if (FsmListEnt->Priority > FSMLIST_MAX_PRIORITY)
        return ZR_EINVAL;
    char prio[16];
    ZrSnprintf(prio, sizeof prio, "%d", FsmListEnt->Priority);
    // The priority goes into the second value, after a "." that fsm_fill passes over: priority 5
    // is saved as "name . 5". Priority 0 is written as no values at all, which reads back as 0.
    const char *vals[] = {".", prio, nullptr};
    char name[sizeof FsmListEnt->FsmName];
    char comment[sizeof FsmListEnt->Comment];
    ZrSnprintf(name, sizeof name, "%s", FsmListEnt->FsmName);
    ZrSnprintf(comment, sizeof comment, "%s", FsmListEnt->Comment);
    return QvfsCfgInsert(FsmListHndl->QvfsCfg, Index, name, FsmListEnt->Priority != 0 ? vals : nullptr,
                         comment[0] != '\0' ? comment : nullptr, nullptr, 0);
}

int FsmListModify(FsmListHndl_t *FsmListHndl, int Index, const FsmListEnt_t *FsmListEnt)
{
    if (!fsm_valid(FsmListHndl) || FsmListEnt == nullptr)
        return ZR_EINVAL;
    CfgEnt_t *e = nullptr;
    // Checked first because an insert past the end would append instead of failing.
    if (Index < 0 || QvfsCfgEnum(FsmListHndl->QvfsCfg, Index, &e) != 0)
        return ZR_ENOENT;
    // Inserting before removing means a refused insert leaves the old entry in place.
    int rc = FsmListInsert(FsmListHndl, Index, FsmListEnt);
    if (rc != 0)
        return rc;
    // The new entry now sits at Index and has pushed the old one down by one: when entry 2 is
    // modified, the old one is at 3.
    return QvfsCfgRemove(FsmListHndl->QvfsCfg, Index + 1);
}

int FsmListDelete(FsmListHndl_t *FsmListHndl, int Index)
{
    if (!fsm_valid(FsmListHndl))
        return ZR_EINVAL;
    // The entries behind it move up, so indexes read earlier for them are one too high afterwards.
    return QvfsCfgRemove(FsmListHndl->QvfsCfg, Index);
}

// After a good save the saved state becomes the new baseline for FsmListIsModified. MtimeOrig is
// not touched, so a later refresh that finds a new file time reads the file again.
int FsmListSave(FsmListHndl_t *FsmListHndl)
{
    if (!fsm_valid(FsmListHndl))
        return ZR_EINVAL;
    int rc = QvfsCfgSave(FsmListHndl->QvfsCfg, nullptr, 0);
    if (rc != 0)
        return rc;
    QvfsCfg_t *copy = nullptr;
    rc = QvfsCfgCopy(&copy, FsmListHndl->QvfsCfg, nullptr, 0);
    // At this point the file is already written; the error means that the baseline is still the
    // old one, so the list goes on counting as modified.
    if (rc != 0)
        return rc;
    (void)QvfsCfgClose(&FsmListHndl->QvfsCfgOrig, 0, nullptr, 0);
    FsmListHndl->QvfsCfgOrig = copy;
    return 0;
}

// Frees the handle whatever happens, so the caller must not use it again even after an error.
// Changes are saved just when SaveChanges is 1.
int FsmListClose(FsmListHndl_t *FsmListHndl, int SaveChanges)
{
    if (FsmListHndl == nullptr)
        return ZR_EINVAL;
    // A failed save leaves the list open for a retry. No retry is possible here, so the list is
    // closed once more without saving and the error of the first try is returned.
    int rc = QvfsCfgClose(&FsmListHndl->QvfsCfg, SaveChanges, nullptr, 0);
    if (rc != 0)
        (void)QvfsCfgClose(&FsmListHndl->QvfsCfg, 0, nullptr, 0);
    (void)QvfsCfgClose(&FsmListHndl->QvfsCfgOrig, 0, nullptr, 0);
    free(FsmListHndl);
    return rc;
}

// Returns 0 when the name is in the list afterwards, whether it was added or already there, and -1
// on failure.
int FsmListAddNameAt(const char *ConfigDir, const char *fsname)
{
    if (fsname == nullptr || fsname[0] == '\0' || strlen(fsname) > 255)
        return -1;
    FsmListHndl_t *h = nullptr;
    if (FsmListOpenAt(ConfigDir, &h, QVFS_FLGS_RDWR_CREATE) != 0)
        return -1;
    FsmListEnt_t ent;
    // A name already present closes without saving, so the file is not rewritten for nothing.
    if (FsmListFind(h, fsname, &ent) == 0)
        return FsmListClose(h, 0) == 0 ? 0 : -1;
    const char *const none[] = {nullptr};
    if (QvfsCfgInsert(h->QvfsCfg, -1, fsname, none, nullptr, nullptr, 0) != 0) {
        (void)FsmListClose(h, 0);
        return -1;
    }
    // The save happens inside this close, so its result decides whether the name really reached
    // the file.
    return FsmListClose(h, 1) == 0 ? 0 : -1;
}

int FsmListAddName(const char *fsname) { return FsmListAddNameAt(GetZrfsConfigDir(), fsname); }

// ---- Variables files ------------------------------------------------------

struct gvar_list {
    // A variable is in one list at a time: gvi_head while current, gvi_used once replaced but
    // still held. Structure, value and name share one allocation, so a single free releases them
    // all.
    TAILQ_ENTRY(gvar_list) gvar_link;
    int gvar_ref;           // references handed out by gvar_get
    char *gvar_name;        // stored after the value
    char gvar_value[];
};
TAILQ_HEAD(gvar_head, gvar_list);

struct gvar_instance {
    int64_t gvi_mtime;      // nanoseconds; 0 when the file is missing
    struct gvar_head gvi_head;
    struct gvar_head gvi_used;  // replaced variables that callers still hold
    // When nonzero, the environment is asked before the file's variables, in gvar_get and
    // gvar_expand alike.
    int gvi_use_getenv;
    char gvi_path[];
};

namespace {

// The name is given with a length because it may be a slice of a longer text, as in "${NAME}". The
// first match wins, so of two lines with the same name the earlier one counts.
const gvar_list *gvar_find(const gvar_head *head, const char *name, size_t len)
{
    const gvar_list *v;
    TAILQ_FOREACH(v, head, gvar_link)
        if (strlen(v->gvar_name) == len && strncmp(v->gvar_name, name, len) == 0)
            return v;
    return nullptr;
}

// Expands ${NAME} references of src into dst (or only measures when dst is
// null); returns the expanded length. A "${" without "}" cuts the text.
// Measuring stops as soon as the length passes limit.
template <typename Lookup>
size_t expand_refs(const char *src, char *dst, Lookup lookup, size_t limit = SIZE_MAX)
{
    // Callers measure first, then write into a buffer of exactly that size. The writing pass does
    // not check the room, so lookup must give the same answers in both passes. With X as "12",
    // "a${X}b" measures 4 and becomes "a12b".
    size_t n = 0;
    for (const char *p = src; *p != '\0' && n <= limit;) {
        if (p[0] == '$' && p[1] == '{') {
            const char *close = strchr(p + 2, '}');
            if (close == nullptr)
                break;
            const char *val = lookup(p + 2, (size_t)(close - (p + 2)));
            // An unknown name expands to nothing. A value is copied in without being scanned
            // again, so a "${" inside it stays as text and references cannot loop.
            if (val != nullptr) {
                size_t vl = strlen(val);
                if (dst != nullptr)
                    memcpy(dst + n, val, vl);
                n += vl;
            }
            p = close + 1;
            continue;
        }
        if (dst != nullptr)
            dst[n] = *p;
        n++;
        p++;
    }
    if (dst != nullptr)
        dst[n] = '\0';
    return n;
}

// Callers may still hold pointers from gvar_get. Variables with references are therefore parked in
// gvi_used until gvar_release gives back the last one; the others are freed at once.
void gvar_drop_current(gvar_instance *gvi)
{
    gvar_list *v;
    while ((v = TAILQ_FIRST(&gvi->gvi_head)) != nullptr) {
        TAILQ_REMOVE(&gvi->gvi_head, v, gvar_link);
        if (v->gvar_ref > 0)
            TAILQ_INSERT_TAIL(&gvi->gvi_used, v, gvar_link);
        else
            free(v);
    }
}

void gvar_free_list(gvar_head *head)
{
    gvar_list *v;
    while ((v = TAILQ_FIRST(head)) != nullptr) {
        TAILQ_REMOVE(head, v, gvar_link);
        free(v);
    }
}

} // namespace

// Loads the file into a separate list and swaps it in when every line has worked, so callers see
// either the old set or the complete new one.
void gvar_refresh(void *void_gvip)
{
    auto *gvi = static_cast<gvar_instance *>(void_gvip);
    if (gvi == nullptr)
        return;
    // A file that is there but cannot be loaded keeps the variables loaded
    // before, and says why: callers would otherwise run on defaults unawares.
    struct stat st;
    if (stat(gvi->gvi_path, &st) != 0) {
        int err = errno;
        if (err == ENOENT) {
            // A missing file means no variables. The time 0 lets the file be loaded when it
            // appears again.
            gvi->gvi_mtime = 0;
            gvar_drop_current(gvi);
        } else {
            Warn_Output("Variables file '%s' not loaded: %s.\n", gvi->gvi_path, strerror(err));
        }
        return;
    }
    int64_t mtime = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    // A failed load leaves gvi_mtime alone, so the next refresh tries again even if the file has
    // not changed.
    if (mtime == gvi->gvi_mtime)
        return;
    QvfsCfg_t *cfg = nullptr;
    char why[512];
    if (QvfsCfgOpen(gvi->gvi_path, QVFS_FLGS_RDONLY, QVFSCFG_TYPE_NAMEVAL, &cfg, why, sizeof why) != 0) {
        Warn_Output("Variables file '%s' not loaded: %s\n", gvi->gvi_path, why);
        return;
    }

    gvar_head fresh;
    TAILQ_INIT(&fresh);
    bool ok = true;
    CfgEnt_t *e = nullptr;
    while (ok && QvfsCfgNext(cfg, &e) == 0) {
        if (e->QvfsCfgName == nullptr)
            continue;
        // A name without "=" gets an empty value. In this dialect a further "=" starts another
        // value, and the first is the one used: X=a=b gives "a", while X="a=b" keeps it whole.
        const char *raw = e->QvfsCfgVals[0] != nullptr ? e->QvfsCfgVals[0] : "";
        // References see just the lines above in the same file, not the environment or the
        // previous set. A=1 followed by B=${A}2 gives B "12"; in the opposite order B is "2".
        auto earlier = [&fresh](const char *name, size_t len) -> const char * {
            const gvar_list *v = gvar_find(&fresh, name, len);
            return v != nullptr ? v->gvar_value : nullptr;
        };
        // Each reference may double a value: without a bound a few lines
        // ask for gigabytes.
        size_t vlen = expand_refs(raw, nullptr, earlier, GVAR_VALUE_MAX);
        if (vlen > GVAR_VALUE_MAX) {
            Warn_Output("Variables file '%s' not loaded: the value of %s expands beyond %zu bytes.\n",
                        gvi->gvi_path, e->QvfsCfgName, GVAR_VALUE_MAX);
            ok = false;
            break;
        }
        size_t nlen = strlen(e->QvfsCfgName);
        auto *v = static_cast<gvar_list *>(calloc(1, sizeof(gvar_list) + vlen + 1 + nlen + 1));
        if (v == nullptr) {
            Warn_Output("Variables file '%s' not loaded: out of memory.\n", gvi->gvi_path);
            ok = false;
            break;
        }
        expand_refs(raw, v->gvar_value, earlier);
        // The name starts right behind the value's terminator: for the value "12" that is offset 3
        // of gvar_value.
        v->gvar_name = v->gvar_value + vlen + 1;
        memcpy(v->gvar_name, e->QvfsCfgName, nlen + 1);
        TAILQ_INSERT_TAIL(&fresh, v, gvar_link);
    }
    (void)QvfsCfgClose(&cfg, 0, nullptr, 0);
    if (!ok) {
        gvar_free_list(&fresh);
        return;
    }
    // The time from before the read is kept, so a write during the load is noticed at the next
    // refresh.
    gvi->gvi_mtime = mtime;
    // The old variables must go before the new ones are joined on, since this empties the whole of
    // gvi_head.
    gvar_drop_current(gvi);
    TAILQ_CONCAT(&gvi->gvi_head, &fresh, gvar_link);
}

void *gvar_open(const char *name, int use_getenv)
{
    if (name == nullptr)
        return nullptr;
    char path[4096];
    // A path starting with "/" or "./" is taken as given; any other name, "../x" included, is
    // looked up below the configuration directory.
    if (name[0] == '/' || strncmp(name, "./", 2) == 0)
        ZrSnprintf(path, sizeof path, "%s", name);
    else
        ZrSnprintf(path, sizeof path, "%s%s%s", GetZrfsConfigDir(), "/", name);
    size_t plen = strlen(path);
    auto *gvi = static_cast<gvar_instance *>(calloc(1, sizeof(gvar_instance) + plen + 1));
    if (gvi == nullptr)
        return nullptr;
    memcpy(gvi->gvi_path, path, plen + 1);
    TAILQ_INIT(&gvi->gvi_head);
    TAILQ_INIT(&gvi->gvi_used);
    gvi->gvi_use_getenv = use_getenv;
    // A failed load does not fail the open: the instance is returned without variables, and a
    // later gvar_refresh can still fill it.
    gvar_refresh(gvi);
    return gvi;
}

// A value from the file carries a reference: it stays valid across gvar_refresh until it is handed
// to gvar_release, or until gvar_close. Without an instance just the environment is asked.
const char *gvar_get(void *void_gvip, const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    auto *gvi = static_cast<gvar_instance *>(void_gvip);
    if (gvi == nullptr || gvi->gvi_use_getenv) {
        // An environment value takes no reference. Passing it to gvar_release does no harm, as it
        // matches no variable there.
        const char *env = ZrGetenv(name);
        if (env != nullptr || gvi == nullptr)
            return env;
    }
    auto *v = const_cast<gvar_list *>(gvar_find(&gvi->gvi_head, name, strlen(name)));
    if (v == nullptr)
        return nullptr;
    v->gvar_ref++;
    return v->gvar_value;
}

// The variable is found by the address gvar_get returned, not by its text, so a copy of the string
// releases nothing.
void gvar_release(void *void_gvip, const char *value)
{
    auto *gvi = static_cast<gvar_instance *>(void_gvip);
    if (gvi == nullptr || value == nullptr)
        return;
    gvar_list *v;
    TAILQ_FOREACH(v, &gvi->gvi_head, gvar_link) {
        if (v->gvar_value == value) {
            // A current variable stays in the list at zero references; it goes away when a refresh
            // replaces it or the instance is closed.
            if (v->gvar_ref > 0)
                v->gvar_ref--;
            return;
        }
    }
    TAILQ_FOREACH(v, &gvi->gvi_used, gvar_link) {
        if (v->gvar_value == value) {
            // A replaced variable is kept just for its holders, so the last release frees it.
            if (--v->gvar_ref <= 0) {
                TAILQ_REMOVE(&gvi->gvi_used, v, gvar_link);
                free(v);
            }
            return;
        }
    }
}

// Start with *void_gvpp null; the end gives null and resets the cursor, so a further call starts
// over. The cursor is the variable itself and takes no reference, so a gvar_refresh during the
// walk may free it or move it to the other list.
const char *gvar_next(void *void_gvip, void **void_gvpp, const char **namep)
{
    auto *gvi = static_cast<gvar_instance *>(void_gvip);
    if (gvi == nullptr || void_gvpp == nullptr)
        return nullptr;
    auto *cur = static_cast<gvar_list *>(*void_gvpp);
    cur = cur == nullptr ? TAILQ_FIRST(&gvi->gvi_head) : TAILQ_NEXT(cur, gvar_link);
    *void_gvpp = cur;
    if (namep != nullptr)
        *namep = cur != nullptr ? cur->gvar_name : nullptr;
    return cur != nullptr ? cur->gvar_value : nullptr;
}

// Frees the variables that are still referenced too, so every pointer obtained from gvar_get must
// be out of use by now.
void gvar_close(void *void_gvip)
{
    auto *gvi = static_cast<gvar_instance *>(void_gvip);
    if (gvi == nullptr)
        return;
    gvar_free_list(&gvi->gvi_head);
    gvar_free_list(&gvi->gvi_used);
    free(gvi);
}

// Replaces *valp with its expanded text. The old text is released with free, so it must come from
// malloc or the like; on an error it is left untouched and still belongs to the caller.
int gvar_expand(void *gvip, char **valp)
{
    if (valp == nullptr || *valp == nullptr)
        return ZR_EINVAL;
    auto *gvi = static_cast<gvar_instance *>(gvip);
    // Resolved as gvar_get resolves, without holding a reference.
    std::string key;
    auto lookup = [gvi, &key](const char *name, size_t len) -> const char * {
        // ZrGetenv needs a terminated name, but the reference is a slice ending at "}".
        key.assign(name, len);
        if (gvi == nullptr || gvi->gvi_use_getenv) {
            const char *env = ZrGetenv(key.c_str());
            if (env != nullptr || gvi == nullptr)
                return env;
        }
        const gvar_list *v = gvar_find(&gvi->gvi_head, name, len);
        return v != nullptr ? v->gvar_value : nullptr;
    };
    size_t n = expand_refs(*valp, nullptr, lookup);
    char *out = static_cast<char *>(malloc(n + 1));
    if (out == nullptr)
        return ZR_ENOMEM;
    expand_refs(*valp, out, lookup);
    free(*valp);
    *valp = out;
    return 0;
}

// ---- Port range -----------------------------------------------------------

namespace {

// Messages go to the WriteLog hook when one is set, otherwise to syslog, where every level but
// LOG_LVL_WARN becomes LOG_INFO.
__attribute__((format(printf, 2, 3))) void port_msg(int level, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (WriteLog != nullptr)
        WriteLog(level, buf);
    else
        syslog(level == LOG_LVL_WARN ? LOG_WARNING : LOG_INFO, "%s", buf);
}

// An unsigned number in decimal, 0 octal or 0x hexadecimal filling the token.
bool port_value(const char *tok, long long *out)
{
    errno = 0;
    char *end = nullptr;
    long long v;
    // Negative numbers are let through so that the caller's range check can report them with their
    // value. strtoull would accept the sign too, but wrap the number round to a huge one.
    if (tok[0] == '-') {
        v = strtoll(tok, &end, 0);
    } else {
        // Requiring a digit first refuses "+80", which strtoull would take.
        if (tok[0] < '0' || tok[0] > '9')
            return false;
        unsigned long long u = strtoull(tok, &end, 0);
        // Larger numbers do not fit the signed result, so they are treated like an overflow.
        if (u > (unsigned long long)INT64_MAX)
            errno = ERANGE;
        v = (long long)u;
    }
    // The whole token must be used up: "0x50" gives 80 and "010" gives 8, but "80a" is refused.
    if (errno != 0 || end == tok || *end != '\0')
        return false;
    *out = v;
    return true;
}

} // namespace

// Each output may be null when the caller does not want it. 0 means not set; the outputs are
// cleared first, so a missing file leaves them that way.
void genportrange_at(const char *ConfigDir, uint16_t *minport, uint16_t *maxport, uint16_t *altpmapport,
                     int verbose)
{
    if (minport != nullptr)
        *minport = 0;
    if (maxport != nullptr)
        *maxport = 0;
    if (altpmapport != nullptr)
        *altpmapport = 0;
    char path[4096];
    ZrSnprintf(path, sizeof path, "%s/%s", ConfigDir != nullptr ? ConfigDir : "", "fsports");
    int err = 0;
    FILE *f = FopenRegular(path, &err);
    if (f == nullptr && err == ZR_EINVAL)
        port_msg(LOG_LVL_WARN, "fsports: %s is not a regular file - ignored.\n", path);
    if (f == nullptr) {
        if ((minport != nullptr || maxport != nullptr) && WriteLog != nullptr)
            WriteLog(LOG_LVL_DEBUG, "No fsports file - port range enforcement disabled.\n");
        return;
    }
    // 254 characters, the newline and the terminator.
    char line[256];
    int lineno = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        lineno++;
        size_t len = strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        // A missing newline is accepted on the last line of the file; elsewhere it means that the
        // buffer was too small.
        if (!whole && !feof(f)) {
            port_msg(LOG_LVL_WARN, "fsports: Line %d is longer than %d characters - ignored.\n", lineno, 254);
            int c;
            // The rest of the long line is read away, or its tail would be parsed as a line of its
            // own and the line numbers would drift.
            while ((c = fgetc(f)) != EOF && c != '\n')
                ;
            continue;
        }
        // Cutting at "\r" as well keeps files with CRLF line ends working; otherwise the "\r"
        // would stick to the number and port_value would refuse it.
        line[strcspn(line, "\r\n")] = '\0';
        char *save = nullptr;
        const char *directive = strtok_r(line, " \t", &save);
        if (directive == nullptr || directive[0] == '#')
            continue;
        uint16_t *target;
        const char *label;
        if (strcasecmp(directive, "minport") == 0) {
            target = minport;
            label = "min";
        } else if (strcasecmp(directive, "maxport") == 0) {
            target = maxport;
            label = "max";
        } else if (strcasecmp(directive, "altpmap") == 0) {
            target = altpmapport;
            label = "altpmap";
        } else {
            port_msg(LOG_LVL_WARN, "fsports: Unsupported directive '%s' on line %d\n", directive, lineno);
            continue;
        }
        // Text after the value is not looked at, so "minport 600 # note" sets 600.
        const char *tok = strtok_r(nullptr, " \t", &save);
        long long v = 0;
        if (tok == nullptr || !port_value(tok, &v)) {
            port_msg(LOG_LVL_WARN, "fsports: No value recognized on line %d - ignored.\n", lineno);
            continue;
        }
        // 0 is refused because it stands for "not set" in the outputs.
        if (v < 1 || v > 65535) {
            port_msg(LOG_LVL_WARN, "fsports: Invalid value (%lld) specified on line %d - ignored.\n", v, lineno);
            continue;
        }
        // A directive for an output the caller left null is still checked, but has no effect. When
        // a directive is repeated, the last valid line wins.
        if (target != nullptr) {
            *target = (uint16_t)v;
            if (verbose)
                port_msg(LOG_LVL_INFO, "fsports: %s port set to %d\n", label, (int)v);
        }
    }
    fclose(f);
    // A range is completed only when both ends were asked for. With neither set, both stay 0. Just
    // maxport 2000 gives 1 to 2000; just minport 600 gives 600 to 65535, since the unset 0 lies
    // below it.
    if (minport != nullptr && maxport != nullptr) {
        if (*minport == 0 && *maxport == 0)
            return;
        if (*minport == 0)
            *minport = 1;
        // This also catches a reversed pair: minport 5000 with maxport 4000 becomes 5000 to 65535,
        // and the warning tells of the change.
        if (*maxport < *minport) {
            *maxport = 65535;
            port_msg(LOG_LVL_WARN, "fsports: max port set to %d\n", (int)*maxport);
        }
    }
}

void genportrange(uint16_t *minport, uint16_t *maxport, uint16_t *altpmapport, int verbose)
{
    genportrange_at(GetZrfsConfigDir(), minport, maxport, altpmapport, verbose);
}
