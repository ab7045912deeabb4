// What the formats share after a parse: defaults for whatever the text left
// unset, the session-reservation fix-up, and the names of a format's files.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <cstring>
#include <ctime>

// Completes a parsed configuration, builds the file names of a format and writes its rendered
// text. A global counts as filled as soon as it has a context, so these functions belong after the
// parse, and a value from the text is never replaced by a default. The same test makes the first
// default win when two sets of rows name one key. Each fill installs a fresh context on the handle
// through setup_context before it calls the setters, which marks the values as not given.
static bool global_set(config_handle_t cfgh, int key)
{
    const cfg_global_key *k = cfg_global_key_lookup(key);
    const char *base = (const char *)&cfgh->cfg_globals + k->offset;
    switch (k->kind) {
    case GK_BOOLEAN: return ((const element_boolean *)base)->ctx != nullptr;
    case GK_UINT64: return ((const element_uint64 *)base)->ctx != nullptr;
    case GK_PATH: return ((const element_path *)base)->ctx != nullptr;
    default: return ((const element_utf8string *)base)->ctx != nullptr;
    }
}

// Each default goes through the setters with a context of line 0 that says
// it was not given.
void cfg_apply_global_defaults(config_handle_t cfgh, const cfg_default *rows, size_t n, int units)
{
    // One context serves all rows of this call, carrying the units passed in.
    setup_context(cfgh, 0, nullptr, nullptr, units, 0);
    for (size_t i = 0; i < n; i++) {
        const cfg_default &d = rows[i];
        if (global_set(cfgh, d.key))
            continue;
        // The test is for null, not for an empty string: "" is a real default for
        // RestoreJournalDir and EventFileDir and has to go through the string setter.
        if (d.path != nullptr)
            (void)add_global_str(cfgh, d.key, d.path);
        else
            (void)add_global_int_internal(cfgh, d.key, d.value);
    }
}

// The defaults both formats give.
static const cfg_default common_defaults[] = {
    {CFG_KEY_RestoreJournalDir, 0, ""}, {CFG_KEY_EventFileDir, 0, ""}, {CFG_KEY_ZrRootDir, 0, "/"},
    {CFG_KEY_AffinityPreference, 0, nullptr}, {CFG_KEY_AllocationStrategy, 1, nullptr},
    {CFG_KEY_HaFsType, 0, nullptr}, {CFG_KEY_Brls, 0, nullptr}, {CFG_KEY_BrlResyncTimeout, 20, nullptr},
    {CFG_KEY_BufferCacheSize, 268435456, nullptr}, {CFG_KEY_Tierwarden, 0, nullptr}, {CFG_KEY_Debug, 0, nullptr},
    {CFG_KEY_DirWarp, 1, nullptr}, {CFG_KEY_EnableVistrel, 0, nullptr}, {CFG_KEY_VistrelUseProxy, 0, nullptr},
    {CFG_KEY_EnforceAcls, 0, nullptr}, {CFG_KEY_EventFiles, 1, nullptr}, {CFG_KEY_ForcePerfectFit, 0, nullptr},
    {CFG_KEY_FsBlockSize, 4096, nullptr}, {CFG_KEY_FsCapacityThreshold, 0, nullptr},
    {CFG_KEY_FSMRealtime, 0, nullptr}, {CFG_KEY_FSMMemlocked, 0, nullptr},
    {CFG_KEY_InodeCacheSize, 131072, nullptr}, {CFG_KEY_InodeDeleteMax, 0, nullptr},
    {CFG_KEY_MaintenanceMode, 0, nullptr}, {CFG_KEY_MaxLogs, 4, nullptr}, {CFG_KEY_OpHangLimitSecs, 180, nullptr},
    {CFG_KEY_Quotas, 0, nullptr}, {CFG_KEY_QuotaHistoryDays, 7, nullptr}, {CFG_KEY_RenameTracking, 0, nullptr},
    {CFG_KEY_ReservedSpace, 1, nullptr}, {CFG_KEY_RestoreJournal, 0, nullptr},
    {CFG_KEY_RestoreJournalMaxMB, 0, nullptr}, {CFG_KEY_RestoreJournalMaxHours, 0, nullptr},
    {CFG_KEY_TrimOnClose, 0, nullptr}, {CFG_KEY_UseL2BufferCache, 1, nullptr},
    {CFG_KEY_UnixIdFabricationOnWindows, 0, nullptr}, {CFG_KEY_UnixNobodyGidOnWindows, 60001, nullptr},
    {CFG_KEY_UnixNobodyUidOnWindows, 60001, nullptr}, {CFG_KEY_UnixFileCreationModeOnWindows, 0644, nullptr},
    {CFG_KEY_UnixDirectoryCreationModeOnWindows, 0755, nullptr}, {CFG_KEY_GlobalShareMode, 0, nullptr},
    {CFG_KEY_UseActiveDirectorySFU, 1, nullptr}, {CFG_KEY_AllocSessionReservationSize, 0, nullptr},
    {CFG_KEY_RemoteNotification, 0, nullptr}, {CFG_KEY_NamedStreams, 0, nullptr},
};

// A format that wants a different value for one of these keys must apply its own rows before this
// call, since a key that is already filled is skipped.
void cfg_apply_common_defaults(config_handle_t cfgh) { cfg_apply_global_defaults(cfgh, common_defaults, 0); }

void cfg_apply_item_defaults(config_handle_t cfgh)
{
    setup_context(cfgh, 0, nullptr, nullptr, 0, 0);
    cfg_disktype *dt;
    TAILQ_FOREACH(dt, &cfgh->cfg_disktypes, dt_link)
        if (!el_set(dt->dt_sectorsize))
            (void)_set_disktype_sectorsize(cfgh, dt, 512);
    cfg_stripegroup *sg;
    TAILQ_FOREACH(sg, &cfgh->cfg_stripegroups, sg_link) {
        // Built anew for each group because the rows hold addresses inside that group. Status,
        // read and write default to on, the other five to off.
        struct {
            element_boolean *e;
            int (*set)(config_handle_t, cfg_stripegroup *, int);
            int value;
        } flags[] = {
            {&sg->sg_status, _set_sg_status, 1},          {&sg->sg_write, _set_sg_write, 1},
            {&sg->sg_read, _set_sg_read, 1},              {&sg->sg_exclusive, _set_sg_exclusive, 0},
            {&sg->sg_exclusivedata, _set_sg_exclusive_data, 0}, {&sg->sg_journal, _set_sg_journal, 0},
            {&sg->sg_metadata, _set_sg_metadata, 0},      {&sg->sg_data, _set_sg_data, 0},
        };
        for (auto &f : flags)
            if (!el_set(*f.e))
                (void)f.set(cfgh, sg, f.value);
        if (!el_set(sg->sg_mpmethod))
            (void)_set_sg_mpmethod(cfgh, sg, 0);
        // A table of its own because these setters take a uint32_t, so their pointers do not fit
        // the int signature above.
        struct {
            element_uint64 *e;
            int (*set)(config_handle_t, cfg_stripegroup *, uint32_t);
        } rt[] = {
            {&sg->sg_rtios, _set_sg_rtios}, {&sg->sg_rtios_reserve, _set_sg_rtios_reserve},
            {&sg->sg_rtmb, _set_sg_rtmb}, {&sg->sg_rtmb_reserve, _set_sg_rtmb_reserve},
            {&sg->sg_rt_tokentimeout, _set_sg_rt_tokentimeout},
        };
        for (auto &r : rt)
            if (!el_set(*r.e))
                (void)r.set(cfgh, sg, 0);
    }
}

void cfg_session_reservation_fixup(config_handle_t cfgh)
{
    Globals_t &g = cfgh->cfg_globals;
    // Reservation switched on without a size gets 1073741824 bytes, which is 1024 * 1024 * 1024 or
    // 1 GiB. A size from the text stays as it is.
    if (el_on(g.gl_AllocSessionReservation) && !el_set(g.gl_AllocSessionReservationSize))
        set_uint64(&g.gl_AllocSessionReservationSize, 1073741824, setup_context(cfgh, 0, nullptr, nullptr, 0, 0));
}

int cfg_format_filename(const char *fsname, const char *suffix, char *path, int size)
{
    // For a file system vol1 and the suffix cfg this gives vol1.cfg inside the configuration
    // directory.
    return ZrSnprintf(path, (size_t)size, "%s/%s.%s", GetZrfsConfigDir(), fsname, suffix);
}

int cfg_format_backup_filename(const char *fsname, const char *suffix, char *path, int size)
{
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    // Copied because localtime_r wants a pointer to time_t, and tv_sec need not have exactly that
    // type on every platform.
    time_t secs = tv.tv_sec;
    struct tm tm;
    // If the time cannot be broken down, the raw seconds still give a usable name. Neither form
    // includes a directory, unlike cfg_format_filename.
    if (localtime_r(&secs, &tm) == nullptr)
        return ZrSnprintf(path, (size_t)size, "%s.%s.%ld", fsname, suffix, (long)secs);
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000-01. The name is exact
    // to the second, so two calls within one second give the same name.
    return ZrSnprintf(path, (size_t)size, "%s.%s.%04d-%02d-%02d_%02d-%02d-%02d", fsname, suffix, tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int cfg_write_rendered(int fd, config_handle_t cfgh, int (*render)(char **, config_handle_t))
{
    char *text;
    // On success the text belongs to this function and is released with cfg_free, so render must
    // allocate it to match. After a failure text is not touched, as it may never have been
    // assigned.
    int rc = render(&text, cfgh);
    if (rc != 0)
        return rc;
    rc = write_buf_to_fd(text, fd, strlen(text));
    // -1 stands for a short write and has no system error text; any other nonzero code is handed
    // to strerror_r as an errno value. Its result is printed directly, which needs the GNU form
    // that returns a char pointer and may leave the buffer unused.
    if (rc == -1) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to write config file: short write");
    } else if (rc != 0) {
        char reason[256];
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to write config file: %s",
                    strerror_r(rc, reason, sizeof reason));
    }
    cfg_free(text);
    return rc;
}
