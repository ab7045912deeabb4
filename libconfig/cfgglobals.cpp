// The global settings by key number.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmodel.h"
#include "libconfig/cfgmsg.h"

#include <cstddef>
#include <cstring>

// Stores global settings that arrive as a key number and a value. A table ties each key to the
// kind and byte offset of its field, so most number keys need no code of their own:
// add_global_int_internal finds the entry and calls the setter for its kind. Before that it picks
// out the keys that store nothing and those that need special treatment. Texts go through
// add_global_str, which checks path lengths and treats the auxiliary text apart. Both use the
// handle's current context for the value and for any message.
#define GKEY(k, kind, field) {CFG_KEY_##k, kind, offsetof(Globals_t, field), #field}

// The kind has to match the type of the field at the offset, because the setters here and
// release_globals cast by kind alone. A boolean or number key added here can be set and is
// released without further code, while a path key also needs a row in the table of add_global_str.
const cfg_global_key cfg_global_keys[] = {
    GKEY(AffinityPreference, GK_BOOLEAN, gl_AffinityPreference),
    GKEY(AllocationStrategy, GK_UINT64, gl_AllocationStrategy),
    GKEY(AllocSessionReservation, GK_BOOLEAN, gl_AllocSessionReservation),
    GKEY(AllocSessionReservationSize, GK_UINT64, gl_AllocSessionReservationSize),
    GKEY(AllocSessionReservationSessions, GK_UINT64, gl_AllocSessionReservationSessions),
    GKEY(AllocSessionTimeout, GK_UINT64, gl_AllocSessionTimeout),
    GKEY(BrlResyncTimeout, GK_UINT64, gl_BrlResyncTimeout),
    GKEY(Brls, GK_BOOLEAN, gl_Brls),
    GKEY(BufferCacheSize, GK_UINT64, gl_BufferCacheSize),
    GKEY(ZrRootDir, GK_PATH, gl_ZrRootDir),
    GKEY(Tierwarden, GK_BOOLEAN, gl_Tierwarden),
    GKEY(Debug, GK_UINT64, gl_Debug),
    GKEY(DirWarp, GK_BOOLEAN, gl_DirWarp),
    GKEY(EnforceAcls, GK_BOOLEAN, gl_EnforceAcls),
    GKEY(EnableVistrel, GK_BOOLEAN, gl_EnableVistrel),
    GKEY(VistrelSearchLevel, GK_UINT64, gl_VistrelSearchLevel),
    GKEY(VistrelUseProxy, GK_BOOLEAN, gl_VistrelUseProxy),
    GKEY(EventFiles, GK_BOOLEAN, gl_EventFiles),
    GKEY(EventFileDir, GK_PATH, gl_EventFileDir),
    GKEY(ExtentCountThreshold, GK_UINT64, gl_ExtentCountThreshold),
    GKEY(ForcePerfectFit, GK_BOOLEAN, gl_ForcePerfectFit),
    GKEY(FsBlockSize, GK_UINT64, gl_FsBlockSize),
    GKEY(FsCapacityThreshold, GK_UINT64, gl_FsCapacityThreshold),
    GKEY(FSMRealtime, GK_BOOLEAN, gl_FSMRealtime),
    GKEY(FSMMemlocked, GK_BOOLEAN, gl_FSMMemlocked),
    GKEY(FsName, GK_PATH, gl_FsName),
    GKEY(GlobalSuperUser, GK_BOOLEAN, gl_GlobalSuperUser),
    GKEY(HaFsType, GK_UINT64, gl_HaFsType),
    GKEY(InodeCacheSize, GK_UINT64, gl_InodeCacheSize),
    GKEY(InodeExpandMin, GK_UINT64, gl_InodeExpandMin),
    GKEY(InodeExpandInc, GK_UINT64, gl_InodeExpandInc),
    GKEY(InodeExpandMax, GK_UINT64, gl_InodeExpandMax),
    GKEY(InodeDeleteMax, GK_UINT64, gl_InodeDeleteMax),
    GKEY(InodeStripeWidth, GK_UINT64, gl_InodeStripeWidth),
    GKEY(JournalSize, GK_UINT64, gl_JournalSize),
    GKEY(MaintenanceMode, GK_BOOLEAN, gl_MaintenanceMode),
    GKEY(MaxLogSize, GK_UINT64, gl_MaxLogSize),
    GKEY(MaxLogs, GK_UINT64, gl_MaxLogs),
    GKEY(CaseInsensitive, GK_BOOLEAN, gl_CaseInsensitive),
    GKEY(NamedStreams, GK_BOOLEAN, gl_NamedStreams),
    GKEY(OnPanicAction, GK_PATH, gl_OnPanicAction),
    GKEY(OpHangLimitSecs, GK_UINT64, gl_OpHangLimitSecs),
    GKEY(PerfectFitSize, GK_UINT64, gl_PerfectFitSize),
    GKEY(Quotas, GK_BOOLEAN, gl_Quotas),
    GKEY(QuotaHistoryDays, GK_UINT64, gl_QuotaHistoryDays),
    GKEY(ReservedSpace, GK_BOOLEAN, gl_ReservedSpace),
    GKEY(RemoteNotification, GK_BOOLEAN, gl_RemoteNotification),
    GKEY(RenameTracking, GK_BOOLEAN, gl_RenameTracking),
    GKEY(RestoreJournal, GK_BOOLEAN, gl_RestoreJournal),
    GKEY(RestoreJournalDir, GK_PATH, gl_RestoreJournalDir),
    GKEY(RestoreJournalMaxHours, GK_UINT64, gl_RestoreJournalMaxHours),
    GKEY(RestoreJournalMaxMB, GK_UINT64, gl_RestoreJournalMaxMB),
    GKEY(StripeAlignSize, GK_UINT64, gl_StripeAlignSize),
    GKEY(TrimOnClose, GK_UINT64, gl_TrimOnClose),
    GKEY(UseL2BufferCache, GK_BOOLEAN, gl_UseL2BufferCache),
    GKEY(UnixDirectoryCreationModeOnWindows, GK_UINT64, gl_UnixDirectoryCreationModeOnWindows),
    GKEY(UnixIdFabricationOnWindows, GK_BOOLEAN, gl_UnixIdFabricationOnWindows),
    GKEY(UnixFileCreationModeOnWindows, GK_UINT64, gl_UnixFileCreationModeOnWindows),
    GKEY(UnixNobodyUidOnWindows, GK_UINT64, gl_UnixNobodyUidOnWindows),
    GKEY(UnixNobodyGidOnWindows, GK_UINT64, gl_UnixNobodyGidOnWindows),
    GKEY(Version, GK_UINT64, gl_Version),
    GKEY(WindowsSecurity, GK_BOOLEAN, gl_WindowsSecurity),
    GKEY(GlobalShareMode, GK_BOOLEAN, gl_GlobalShareMode),
    GKEY(UseActiveDirectorySFU, GK_BOOLEAN, gl_UseActiveDirectorySFU),
    GKEY(QvPolicy, GK_BOOLEAN, gl_QvPolicy),
    GKEY(AuxData, GK_TEXT, gl_auxData),
};
// The release of a handle walks the table by this count to drop the context of each field.
const size_t cfg_global_key_count = sizeof cfg_global_keys / sizeof cfg_global_keys[0];

// A plain scan in which the first match wins. Null means the key has no field, which is also the
// answer for the keys in fieldless_keys and for those that only the switch in
// add_global_int_internal knows.
const cfg_global_key *cfg_global_key_lookup(int key)
{
    for (size_t i = 0; i < cfg_global_key_count; i++)
        if (cfg_global_keys[i].key == key)
            return &cfg_global_keys[i];
    return nullptr;
}

// Keys that store nothing: a note for the obsolete ones, silence for the
// keywords that are read and ignored.
static const struct {
    int key;
    const char *info;
} fieldless_keys[] = {
    {CFG_KEY_AttrTokenSize, "Attribute Token Size no longer used"},
    {CFG_KEY_StaticInodes, "Static Inodes is no longer used"},
    {CFG_KEY_DataMigrationThreadPoolSize, nullptr},
    {CFG_KEY_AbmFreeLimit, nullptr},
    {CFG_KEY_MaxConnections, nullptr},
    {CFG_KEY_ThreadPoolSize, nullptr},
    {CFG_KEY_BufferCacheBlocksize, "Buffer Cache Blocksize is no longer used"},
    {CFG_KEY_BufferPoolSize, "Buffer Pool Size no longer used"},
    {CFG_KEY_DirCacheSize, "Dir Cache Size is no longer used"},
    {CFG_KEY_DirFDCacheSize, "Dir Cache Size is no longer used"},
    {CFG_KEY_IoHangLimitSecs, "IO Hang Limit is no longer used"},
    {CFG_KEY_MBufSize, "MBuf Size is no longer used"},
    {CFG_KEY_MBufs, "MBufs is no longer used"},
    {CFG_KEY_JournalIcBufSize, "Journal IC Buffer Size is no longer used"},
    {CFG_KEY_JournalIcBufNum, "Journal IC Buffer Number is no longer used"},
    {CFG_KEY_ReaddirForcedVersion, "Readdir Forced Version is no longer used"},
};

// The offset counts bytes, so the sum is made on a char pointer. The caller casts the result to
// the element type that belongs to the entry's kind, and k must not be null.
static void *global_at(config_handle_t cfgh, const cfg_global_key *k)
{
    return (char *)&cfgh->cfg_globals + k->offset;
}

// Gives back 1 so that a caller can report the key and return the failure in one statement.
static int unknown_key(config_handle_t cfgh, int token)
{
    add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Unknown global token %d", token);
    return 1;
}

// Returns 0 for a key it knows, even when the value is ignored or replaced, and 1 for a key that
// takes no number. It tries the keys without a field first, then the special cases, then the
// table.
int add_global_int_internal(config_handle_t cfgh, int token, uint64_t value)
{
    Globals_t *g = &cfgh->cfg_globals;
    config_context *ctx = cfgh->ctx;

    // This has to come before the table lookup: these keys have no entry there and would be
    // reported as unknown, which would turn an old but accepted setting into an error.
    for (const auto &f : fieldless_keys) {
        if (f.key == token) {
            if (f.info != nullptr)
                add_cfg_msg(cfgh, ctx, CFG_MSG_INFO, "%s", f.info);
            return 0;
        }
    }
    switch (token) {
    case CFG_KEY_MaxMBPerClientReserve:
        // Zero is carried over to the newer setting by turning ReservedSpace off. Any other number
        // leaves ReservedSpace as it is and only adds a note.
        if (value == 0) {
            add_cfg_msg(cfgh, ctx, CFG_MSG_INFO,
                        "Max MB Per Client Reserve' DEPRECATED, setting ReservedSpace to FALSE");
            set_boolean(&g->gl_ReservedSpace, 0, ctx);
        } else {
            add_cfg_msg(cfgh, ctx, CFG_MSG_INFO, "Max MB Per Client Reserve' has been deprecated, ignoring.");
        }
        return 0;
    case CFG_KEY_ForceStripeAlignment:
        // The key is accepted for every caller, but only caller 3 gets the note.
        if (cfgh->cfg_caller == 3)
            add_cfg_msg(cfgh, ctx, CFG_MSG_INFO, "Force Stripe Alignment is no longer used");
        return 0;
    case CFG_KEY_InodeExpandMin:
        set_uint64(&g->gl_InodeExpandMin, value, ctx);
        // A nonzero minimum also serves as the perfect fit size when none is set yet:
        // InodeExpandMin 65536 on a new handle stores 65536 in both fields. A PerfectFitSize given
        // earlier is kept, so the order of the two keys matters.
        if (value != 0 && !el_set(g->gl_PerfectFitSize))
            set_uint64(&g->gl_PerfectFitSize, value, ctx);
        return 0;
    case CFG_KEY_StripeAlignSize:
        // Only the marker in a unit other than bytes needs the detour. Ordinary values, a marker
        // already in bytes and a call without a context take the plain path below.
        if (value == CFG_UNSET_U64 && ctx != nullptr && ctx->units != BYTES) {
            // The not-given marker is recorded in bytes whatever the text's
            // unit, so it is never scaled by the block size.
            config_context *dup = _dup_context(cfgh, ctx);
            if (dup == nullptr)
                return 0;
            // The unit is changed on the copy because ctx is the handle's current context, which
            // later settings use as well; changing it there would alter how their numbers are
            // read.
            dup->units = BYTES;
            set_uint64(&g->gl_StripeAlignSize, value, dup);
            return 0;
        }
        set_uint64(&g->gl_StripeAlignSize, value, ctx);
        return 0;
    case CFG_KEY_CaseInsensitive:
        // A request to enable it is reported as an error, yet the key still counts as known. The
        // field gets 0 whatever was asked, so no later reader finds it enabled.
        if (value != 0)
            add_cfg_msg(cfgh, ctx, CFG_MSG_ERROR,
                        "CaseInsensitive cannot be enabled when using Quelvorn MDCs.\n"
                        "The CaseInsensitive global setting must be removed.\n"
                        "Running zrupdatefs may also be required.\n");
        set_boolean(&g->gl_CaseInsensitive, 0, ctx);
        return 0;
    default:
        break;
    }
    // Keys with a case above have returned by now, so their table entries serve other users of the
    // table, such as the release of a handle.
    const cfg_global_key *k = cfg_global_key_lookup(token);
    if (k == nullptr)
        return unknown_key(cfgh, token);
    switch (k->kind) {
    // Any nonzero number is stored as 1, so a boolean field set here holds 0 or 1.
    case GK_BOOLEAN: set_boolean((element_boolean *)global_at(cfgh, k), value != 0, ctx); return 0;
    case GK_UINT64: set_uint64((element_uint64 *)global_at(cfgh, k), value, ctx); return 0;
    default: return unknown_key(cfgh, token);  // texts are not numbers
    }
}

// Returns 1 on every path, so a refused value shows only as a message on the handle. The auxiliary
// text has no length limit here; the path settings do.
int add_global_str(config_handle_t cfgh, int token, const char *value)
{
    static const struct {
        int key;
        const char *too_long;
    } paths[] = {
        {CFG_KEY_RestoreJournalDir, "Restore Journal directory path is too long."},
        {CFG_KEY_EventFileDir, "Event file directory path is too long."},
        {CFG_KEY_ZrRootDir, "ZrRootDir directory path is too long."},
        {CFG_KEY_OnPanicAction, "On Panic action path is too long."},
        {CFG_KEY_FsName, "FS Name is too long."},
    };
    config_context *ctx = cfgh->ctx;
    if (token == CFG_KEY_AuxData) {
        element_utf8string *aux = &cfgh->cfg_globals.gl_auxData;
        // A null text removes the stored one. The old text is freed and its pointer cleared before
        // set_string records the null value, so no pointer to freed memory remains in the field.
        if (value == nullptr) {
            cfg_free(aux->value);
            aux->value = nullptr;
            set_string(aux, nullptr, ctx);
        } else if (set_string(aux, value, ctx) != 0) {
            add_cfg_msg(cfgh, ctx, CFG_MSG_ERROR, "Unable to allocate memory for auxiliary data");
        }
        return 1;
    }
    // These rows also decide which keys accept a path. A number key given as text matches none of
    // them and ends as an unknown token.
    for (const auto &p : paths) {
        if (p.key != token)
            continue;
        // The limit leaves one byte for the terminator. A null value skips the check and is passed
        // on to set_path; a path that is too long leaves the stored one unchanged.
        if (value != nullptr && strlen(value) > CFG_PATH_LEN - 1) {
            add_cfg_msg(cfgh, ctx, CFG_MSG_ERROR, "%s", p.too_long);
            return 1;
        }
        // The lookup result is used without a null check, which holds because each key in paths
        // has a GK_PATH entry in cfg_global_keys. A row added to paths needs such an entry too.
        set_path((element_path *)global_at(cfgh, cfg_global_key_lookup(token)), value, ctx);
        return 1;
    }
    unknown_key(cfgh, token);
    return 1;
}

int add_fsname(config_handle_t cfgh, const char *value) { return add_global_str(cfgh, CFG_KEY_FsName, value); }

int add_auxdata(config_handle_t cfgh, const unsigned char *value)
{
    // The bytes are handled as a terminated string, and get_auxdata copies them back the same way.
    return add_global_str(cfgh, CFG_KEY_AuxData, (const char *)value);
}

// Returns the inode expansion settings to the state of not being given. A perfect fit size that
// add_global_int_internal derived from InodeExpandMin is not undone here.
void delete_inode_expand_values(config_handle_t cfgh)
{
    Globals_t *g = &cfgh->cfg_globals;
    // The array holds four fields: the three expansion values and InodeDeleteMax, which is dropped
    // with them.
    element_uint64 *trio[] = {&g->gl_InodeDeleteMax, &g->gl_InodeExpandMin, &g->gl_InodeExpandInc,
                              &g->gl_InodeExpandMax};
    for (element_uint64 *e : trio) {
        // Dropping the context alone would leave the old number behind for code that reads the
        // value without asking whether it is set.
        e->value = 0;
        element_unset(&e->ctx);
    }
}
