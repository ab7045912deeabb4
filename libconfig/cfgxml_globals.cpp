// The global elements of the XML format: the key each one feeds, how its text
// is read, and how the writer spells it, in the writer's order.
#include "libconfig/cfgxml_int.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Holds the one table that ties each global element of the XML format to its configuration key,
// its reading and writing kinds and its unit, together with the lookup by name and the converters
// for numeric texts. Reader and writer share the table, so a new global is a new row here. The
// converters report no errors: they stop at the first character they cannot use and return what
// they have by then.
#define G(name, key, rd, wr, units) {name, key, rd, wr, units}

// The order of the rows is the order of the written elements. A row with key 0 and XR_IGNORE makes
// an element known without storing it, and XW_NONE keeps a row out of the output. The reading and
// writing kinds may differ, as for the sizes read as plain decimals and written with XW_SCALED.
const xml_global xml_globals[] = {
    G("affinityPreference", CFG_KEY_AffinityPreference, XR_BOOL, XW_BOOL, 0),
    G("allocationStrategy", CFG_KEY_AllocationStrategy, XR_STRATEGY, XW_STRATEGY, 0),
    G("haFsType", CFG_KEY_HaFsType, XR_HATYPE, XW_HATYPE, 0),
    G("bufferCacheSize", CFG_KEY_BufferCacheSize, XR_DEC, XW_DEC, 0),
    G("zrRootDir", CFG_KEY_ZrRootDir, XR_TEXT, XW_TEXT, 0),
    G("tierwarden", CFG_KEY_Tierwarden, XR_BOOL, XW_BOOL, 0),
    G("debug", CFG_KEY_Debug, XR_HEX, XW_HEX, 0),
    G("dirWarp", CFG_KEY_DirWarp, XR_BOOL, XW_BOOL, 0),
    G("extentCountThreshold", CFG_KEY_ExtentCountThreshold, XR_DEC, XW_EXTENTS, 0),
    G("enableVistrel", CFG_KEY_EnableVistrel, XR_BOOL, XW_BOOL, 0),
    G("vistrelSearchLevel", CFG_KEY_VistrelSearchLevel, XR_VISTREL, XW_VISTREL, 0),
    G("vistrelUseProxy", CFG_KEY_VistrelUseProxy, XR_BOOL, XW_BOOL, 0),
    G("enforceAcls", CFG_KEY_EnforceAcls, XR_BOOL, XW_BOOL, 0),
    G("fileLocks", CFG_KEY_Brls, XR_BOOL, XW_BOOL, 0),
    G("fileLockResyncTimeOut", CFG_KEY_BrlResyncTimeout, XR_DEC, XW_DEC, 0),
    G("forcePerfectFit", CFG_KEY_ForcePerfectFit, XR_BOOL, XW_BOOL, 0),
    G("fsCapacityThreshold", CFG_KEY_FsCapacityThreshold, XR_DEC, XW_DEC, 0),
    G("globalSuperUser", CFG_KEY_GlobalSuperUser, XR_BOOL, XW_BOOL, 0),
    G("inodeCacheSize", CFG_KEY_InodeCacheSize, XR_DEC, XW_DEC, BYTES),
    G("inodeExpandMin", CFG_KEY_InodeExpandMin, XR_DEC, XW_SCALED, BYTES),
    G("inodeExpandInc", CFG_KEY_InodeExpandInc, XR_DEC, XW_SCALED, BYTES),
    G("inodeExpandMax", CFG_KEY_InodeExpandMax, XR_DEC, XW_SCALED, BYTES),
    G("inodeDeleteMax", CFG_KEY_InodeDeleteMax, XR_DEC, XW_DEC, BYTES),
    G("inodeStripeWidth", CFG_KEY_InodeStripeWidth, XR_DEC, XW_SCALED, BYTES),
    G("maintenanceMode", CFG_KEY_MaintenanceMode, XR_BOOL, XW_BOOL, 0),
    G("maxLogSize", CFG_KEY_MaxLogSize, XR_DEC, XW_DEC, 0),
    G("maxLogs", CFG_KEY_MaxLogs, XR_DEC, XW_DEC, 0),
    G("namedStreams", CFG_KEY_NamedStreams, XR_BOOL, XW_BOOL, 0),
    G("remoteNotification", CFG_KEY_RemoteNotification, XR_BOOL, XW_BOOL, 0),
    G("renameTracking", CFG_KEY_RenameTracking, XR_BOOL, XW_BOOL, 0),
    G("reservedSpace", CFG_KEY_ReservedSpace, XR_BOOL, XW_BOOL, 0),
    G("fsmRealTime", CFG_KEY_FSMRealtime, XR_BOOL, XW_BOOL, 0),
    G("fsmMemLocked", CFG_KEY_FSMMemlocked, XR_BOOL, XW_BOOL, 0),
    G("onPanicAction", CFG_KEY_OnPanicAction, XR_TEXT, XW_TEXT, 0),
    G("qvPolicy", CFG_KEY_QvPolicy, XR_BOOL, XW_BOOL, 0),
    G("opHangLimitSecs", CFG_KEY_OpHangLimitSecs, XR_DEC, XW_DEC, 0),
    G("perfectFitSize", CFG_KEY_PerfectFitSize, XR_DEC, XW_SCALED, BYTES),
    G("quotas", CFG_KEY_Quotas, XR_BOOL, XW_BOOL, 0),
    G("quotaHistoryDays", CFG_KEY_QuotaHistoryDays, XR_DEC, XW_DEC, 0),
    G("restoreJournal", CFG_KEY_RestoreJournal, XR_BOOL, XW_BOOL, 0),
    G("restoreJournalDir", CFG_KEY_RestoreJournalDir, XR_TEXT, XW_TEXT, 0),
    G("restoreJournalMaxHours", CFG_KEY_RestoreJournalMaxHours, XR_DEC, XW_DEC, 0),
    G("restoreJournalMaxMb", CFG_KEY_RestoreJournalMaxMB, XR_DEC, XW_DEC, 0),
    G("stripeAlignSize", CFG_KEY_StripeAlignSize, XR_DEC, XW_SCALED, BYTES),
    G("trimOnClose", CFG_KEY_TrimOnClose, XR_DEC, XW_DEC, 0),
    G("useL2BufferCache", CFG_KEY_UseL2BufferCache, XR_BOOL, XW_BOOL, 0),
    G("unixDirectoryCreationModeOnWindows", CFG_KEY_UnixDirectoryCreationModeOnWindows, XR_OCT, XW_OCT, 0),
    G("unixIdFabricationOnWindows", CFG_KEY_UnixIdFabricationOnWindows, XR_BOOL, XW_BOOL, 0),
    G("unixFileCreationModeOnWindows", CFG_KEY_UnixFileCreationModeOnWindows, XR_OCT, XW_OCT, 0),
    G("unixNobodyUidOnWindows", CFG_KEY_UnixNobodyUidOnWindows, XR_DEC, XW_SIGNED, 0),
    G("unixNobodyGidOnWindows", CFG_KEY_UnixNobodyGidOnWindows, XR_DEC, XW_SIGNED, 0),
    G("windowsSecurity", CFG_KEY_WindowsSecurity, XR_BOOL, XW_BOOL, 0),
    G("globalShareMode", CFG_KEY_GlobalShareMode, XR_BOOL, XW_BOOL, 0),
    G("useActiveDirectorySFU", CFG_KEY_UseActiveDirectorySFU, XR_BOOL, XW_BOOL, 0),
    G("eventFiles", CFG_KEY_EventFiles, XR_BOOL, XW_BOOL, 0),
    G("eventFileDir", CFG_KEY_EventFileDir, XR_TEXT, XW_TEXT, 0),
    // Written so that a converted configuration keeps its reservation on.
    G("allocSessionReservation", CFG_KEY_AllocSessionReservation, XR_BOOL, XW_BOOL, 0),
    G("allocSessionReservationSize", CFG_KEY_AllocSessionReservationSize, XR_DEC, XW_DEC, 0),
    // Read only: case insensitivity is refused, the others are accepted and ignored.
    G("caseInsensitive", CFG_KEY_CaseInsensitive, XR_BOOL, XW_NONE, 0),
    G("maxConnections", 0, XR_IGNORE, XW_NONE, 0),
    G("threadPoolSize", 0, XR_IGNORE, XW_NONE, 0),
    G("dataMigrationThreadPoolSize", 0, XR_IGNORE, XW_NONE, 0),
    G("abmFreeLimit", 0, XR_IGNORE, XW_NONE, 0),
};
// Computed here because the header declares the array without a size; added rows are counted
// without further change.
const size_t xml_global_count = sizeof xml_globals / sizeof xml_globals[0];

// The match is exact, including case, and the first row wins, so names must be unique. The result
// points into the constant table and is not to be freed; null means that no row has the name.
const xml_global *xml_global_by_name(const char *name)
{
    for (size_t i = 0; i < xml_global_count; i++)
        if (strcmp(xml_globals[i].name, name) == 0)
            return &xml_globals[i];
    return nullptr;
}

static const char *skip_blanks(const char *s)
{
    // These four characters are the white space of XML. The loop also ends at the terminating NUL,
    // so an all-blank text becomes an empty one.
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')
        s++;
    return s;
}

uint64_t cfg_xml_decimal(const char *text)
{
    const char *s = skip_blanks(text);
    // Negative texts go through strtoll so that they saturate as signed numbers; strtoull would
    // turn -9223372036854775809 into a large positive value. The result carries the two's
    // complement bits: -5 becomes 18446744073709551611.
    if (*s == '-')
        return (uint64_t)strtoll(s, nullptr, 10);
    // A text above 18446744073709551615 gives that maximum, and one without digits gives 0.
    return (uint64_t)strtoull(s, nullptr, 10);
}

uint64_t cfg_xml_hex32(const char *text)
{
    uint32_t v = 0;
    // Stops at the first character that is not a hexadecimal digit, so a text with a "0x" prefix
    // yields 0. The casts to unsigned char are needed because the ctype functions are undefined
    // for negative values.
    for (const char *s = skip_blanks(text); isxdigit((unsigned char)*s); s++) {
        int d = isdigit((unsigned char)*s) ? *s - '0' : (tolower((unsigned char)*s) - 'a' + 10);
        // Each step pushes the oldest digit out at the top once eight are held: "123456789" gives
        // 0x23456789.
        v = (uint32_t)(v << 4) | (uint32_t)d;
    }
    return v;
}

// Base 8 is fixed, so no leading zero is needed: "755" gives 493. A digit 8 or 9 ends the number,
// so "789" gives 7.
uint64_t cfg_xml_octal(const char *text) { return (uint64_t)strtoull(skip_blanks(text), nullptr, 8); }
