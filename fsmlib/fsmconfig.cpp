// Building the manager's settings and tables from a parsed configuration.
#include "fsmlib/fsmconfig.h"
#include "fsmlib/fsmconfig_int.h"
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgxml.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

// ---- Process settings ---------------------------------------------------------

uint32_t AttrTokenHashSize;
uint32_t BiggestDataStripeBreadth;
char ConfigFileName[FSM_PATH_LEN];
int Blocklets;
int DirExpandMin, DirExpandInc, DirExpandMax;
int FsBlockShift;
int InodeExpandFound;
int Inode_32bit_capable_with_dynamic_inodes_okay;
int InodesPerFsBlock;
int InodeFsBlockShift;
int InputRadix;
int JournalRoot;
int MetaRoot;
int *PioTable;
int StripeAlignSizeRadix;
int StripeAlignSizeFound;
int TrimOnCloseRadix;
int AllocStrategy;
uint32_t BrlResyncTimeout;
uint64_t BufferCacheSize;
int BufferPoolSize;
int CaseInsensitive;
int Dmig;
uint64_t Debug;
int DirCacheSize;
int DirFDCacheSize;
int DirWarp;
int NamedStreams;
int ForcePerfectFit;
int ForceStripeAlignment;
uint64_t FsBlockSize;
uint64_t InodeCacheSize;
uint64_t InodeExpandMin;
int InodeExpandMinRadix;
uint64_t InodeExpandInc;
int InodeExpandIncRadix;
uint64_t InodeExpandMax;
int InodeExpandMaxRadix;
uint64_t InodeDeleteMax;
uint64_t InodeStripeWidth;
int InodeStripeWidthRadix;
int IoHangLimitSecs;
int Journal_ic_size;
int Journal_ic_num;
uint64_t JournalSize;
int MaintenanceMode;
uint64_t MaxLogSize;
int MaxLogs;
int ReservedSpace;
int MbufSize;
int Mbufs;
int FSMRealtime;
int FSMMemlocked;
char OnPanicAction[FSM_PATH_LEN];
int OpHangLimitSecs;
uint64_t PerfectFitSize;
int PerfectFitSizeRadix;
int QuotaHistoryDays;
int ReaddirForcedVersion;
int RestoreJournal;
char RestoreJournalDir[FSM_PATH_LEN];
uint64_t RestoreJournalMaxHours;
uint64_t RestoreJournalMaxMB;
int StaticInodes;
int64_t StripeAlignSize;
uint64_t TrimOnClose;
int UnixNobodyUidOnWindows;
int UnixNobodyGidOnWindows;
int UnixFileCreationModeOnWindows;
int UnixDirectoryCreationModeOnWindows;
int UnixIdFabricationOnWindows;
int AffinityPreference;
uint64_t AllocSessionReservation;
uint64_t AllocSessionReservationSize;
int AllocSessionTimeout;
int AllocSessionReservationSessions;
char ZrRootDir[FSM_PATH_LEN];
int EnableVistrel;
int VistrelUseProxy;
int VistrelSearchLevel;

// InitParserGlobals does not set the variables from here down. The tables and their counts are
// reset by release_tables; a plain setting in this group keeps its value until a configuration
// carries a new one.
int HaFsType;
uint64_t ExtentCountThreshold;
int FsCapacityThreshold;
// Both values come from the configured block size divided by FSM_DEFAULT_BLOCKSIZE: a ratio of 4
// gives shift 2 and mask 3, a ratio of 1 gives 0 and 0.
int FsBsizeShift;
uint64_t FsBsizeMask;
int InodeStripeWidthSet;
int RemoteNotification;
int UseL2BufferCache;
int EventFiles;
char EventFileDir[FSM_PATH_LEN];
uint32_t ClientAttrTokenHashSize;
uint64_t TrimOnCloseDefault;
uint32_t FsFlags;
uint64_t FsBlocks;
uint64_t FsMetaBlocks;
int ConfigErrors;
int PA35GeometryExposed;
int HaveNonExclMdSg;
int MaxAffinities;
// One entry for each distinct key over all groups, whereas the native_keys of a group keep that
// group's own affinities.
nativekey_t *AffinityKeys;
int AffinityKeyCount;
int AutoAffinities;
autoaffinity_t *AutoAffinityTable;
int NoAffinities;
extension_t *NoAffinityList;
int NumDiskTypes;
unittype_t *UnitTypeTable;
int NumDisks;
unit_t *DiskTable;
// Initialised in build_disks for caller 1 alone; table_locks_ready tells whether it exists.
rdwrlk_t disktable_lock;
int NumParts;
// Indexed by the group's ordinal, not by its place in the text.
partgroup_t *PartTable;
// Stays null unless tool_caller accepts the caller.
partgroup_t *TempPartTable;
ProxyList_t ProxyList;

namespace {

// Which locks the tables now in place had initialised, so that the next
// configuration can release them.
bool proxylist_lock_ready = false;
// Covers the disk table lock and the three mutexes of each group together. They exist only after a
// load by caller 1, and destroying them after another caller's load would touch locks that were
// never initialised.
bool table_locks_ready = false;
parttab_t *ParttabBlock = nullptr;  // the 2 x NumParts records of the tools

// Broken invariants that validation already excludes stop the process with
// the text the server's operators know.
#define FSM_ASSERT(cond, text) ((cond) ? (void)0 : DoPanic("ASSERT failed ", text, 1, __FILE__, __LINE__))
#define FSM_PANIC(text) DoPanic("", text, 1, __FILE__, __LINE__)

// A count of zero still allocates one element, so a null result can only mean that memory ran out.
// The zero fill matters too: list ends, empty unit slots and unused groups are all recognised by
// null pointers.
void *table_calloc(size_t n, size_t size, const char *what)
{
    void *p = calloc(n > 0 ? n : 1, size);
    FSM_ASSERT(p != nullptr, what);
    return p;
}

// Cuts the text to dstsz - 1 bytes and ends it with a zero, so an 8-byte target holds at most 7
// characters. dstsz must not be 0, because the subtraction would wrap. strnlen also keeps the read
// of src within that limit.
void copy_text(char *dst, size_t dstsz, const char *src)
{
    size_t n = strnlen(src, dstsz - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The link is a pointer to member, so one template serves both nativekey_t and extension_t. An
// empty chain is allowed.
template <class L> void free_chain(L *head, L *L::*next)
{
    while (head != nullptr) {
        // The link has to be read before the node that holds it is freed.
        L *n = head->*next;
        free(head);
        head = n;
    }
}

// For these callers build_stripegroups also allocates TempPartTable and gives the groups of both
// tables their parttab records.
bool tool_caller(int caller)
{
    return caller == 2 || caller == 3 || caller == 10 || caller == 11 || caller == 13;
}

// Releases the tables of the configuration before.
void release_tables(void)
{
    // NumParts must still be the count of the old table here, so it is reset only after the loop.
    // Before the first load PartTable is null and the loop does nothing.
    for (int i = 0; PartTable != nullptr && i < NumParts; i++) {
        partgroup_t *pg = &PartTable[i];
        free_chain(pg->native_keys, &nativekey_t::next);
        // This frees the array of pointers only; the units it points to belong to DiskTable, which
        // is freed further down.
        free(pg->units);
        free(pg->disks);
        if (table_locks_ready) {
            thread_mutex_destroy(&pg->pg_lock);
            thread_mutex_destroy(&pg->rtio_lock);
            thread_mutex_destroy(&pg->pg_stats_lock);
        }
    }
    if (table_locks_ready)
        (void)rdwrlk_destroy(&disktable_lock);
    table_locks_ready = false;
    free(PartTable);
    free(TempPartTable);
    // One block holds the parttab records of both tables, so it is freed once and not group by
    // group.
    free(ParttabBlock);
    PartTable = TempPartTable = nullptr;
    ParttabBlock = nullptr;
    NumParts = 0;
    free(DiskTable);
    DiskTable = nullptr;
    NumDisks = 0;
    free(UnitTypeTable);
    UnitTypeTable = nullptr;
    NumDiskTypes = 0;
    // As with NumParts, the old count is needed to reach the extension chains before the array
    // that holds their heads goes.
    for (int i = 0; AutoAffinityTable != nullptr && i < AutoAffinities; i++)
        free_chain(AutoAffinityTable[i].aa_extensions, &extension_t::ex_next);
    free(AutoAffinityTable);
    AutoAffinityTable = nullptr;
    AutoAffinities = 0;
    free_chain(NoAffinityList, &extension_t::ex_next);
    NoAffinityList = nullptr;
    NoAffinities = 0;
    free_chain(AffinityKeys, &nativekey_t::next);
    AffinityKeys = nullptr;
    AffinityKeyCount = 0;
    MaxAffinities = 0;
    HaveNonExclMdSg = 0;
}

// ---- Reading the handle ----------------------------------------------------------

// A setting is carried when the configuration (its text or its format's
// defaults) gave it, explicit when the text itself did.
template <class E> bool carried(const E &e) { return e.ctx != nullptr; }
template <class E> bool explicit_in_text(const E &e) { return e.ctx != nullptr && e.ctx->set == 1; }
template <class E> bool in_bytes(const E &e) { return e.ctx != nullptr && e.ctx->units == BYTES; }
template <class E> bool in_blocks(const E &e) { return e.ctx != nullptr && e.ctx->units == BLOCKS; }

// Returns the largest value instead of losing high bits, so an oversized setting cannot turn into
// a small one. The shift must lie between 0 and 63.
uint64_t shl_sat(uint64_t v, int shift) { return v > (UINT64_MAX >> shift) ? UINT64_MAX : v << shift; }

// Bytes become whole blocks; a count of file-system blocks becomes 4096-byte blocks.
uint64_t size_units(const element_uint64 &e)
{
    // With FsBlockSize 4096 and FsBsizeShift 2, 1048576 bytes give 256 and 3 file-system blocks
    // give 12. The division drops a remainder, so 4095 bytes give 0. A value without a context
    // counts as blocks.
    return in_bytes(e) ? e.value / FsBlockSize : shl_sat(e.value, FsBsizeShift);
}

// Rounds to a multiple of any size, not just a power of two: 5000 to 4096 gives 8192, and 0 stays
// 0. The test for 0 avoids a division by zero.
uint64_t round_up(uint64_t v, uint64_t to) { return to == 0 ? v : (v + to - 1) / to * to; }

// Each target gets its own instance with the same signature, which lets variables of different
// types share one table. The cast converts to the target's type, so a value too wide for an int is
// narrowed without notice.
template <auto *Target> void store(uint64_t v) { *Target = (std::remove_reference_t<decltype(*Target)>)v; }

struct number_row {
    element_uint64 Globals_t::*el;
    void (*put)(uint64_t);
};
// Rows here are copied as they stand, with no conversion of units. A size that must become blocks
// belongs in apply_globals, after the block size is applied.
const number_row kNumbers[] = {
    {&Globals_t::gl_AllocationStrategy, store<&AllocStrategy>},
    {&Globals_t::gl_HaFsType, store<&HaFsType>},
    {&Globals_t::gl_BrlResyncTimeout, store<&BrlResyncTimeout>},
    {&Globals_t::gl_BufferCacheSize, store<&BufferCacheSize>},
    {&Globals_t::gl_Debug, store<&Debug>},
    {&Globals_t::gl_ExtentCountThreshold, store<&ExtentCountThreshold>},
    {&Globals_t::gl_FsCapacityThreshold, store<&FsCapacityThreshold>},
    {&Globals_t::gl_InodeCacheSize, store<&InodeCacheSize>},
    {&Globals_t::gl_AllocSessionReservationSessions, store<&AllocSessionReservationSessions>},
    {&Globals_t::gl_AllocSessionTimeout, store<&AllocSessionTimeout>},
    {&Globals_t::gl_MaxLogSize, store<&MaxLogSize>},
    {&Globals_t::gl_MaxLogs, store<&MaxLogs>},
    {&Globals_t::gl_OpHangLimitSecs, store<&OpHangLimitSecs>},
    {&Globals_t::gl_QuotaHistoryDays, store<&QuotaHistoryDays>},
    {&Globals_t::gl_RestoreJournalMaxHours, store<&RestoreJournalMaxHours>},
    {&Globals_t::gl_RestoreJournalMaxMB, store<&RestoreJournalMaxMB>},
    {&Globals_t::gl_VistrelSearchLevel, store<&VistrelSearchLevel>},
    {&Globals_t::gl_UnixDirectoryCreationModeOnWindows, store<&UnixDirectoryCreationModeOnWindows>},
    {&Globals_t::gl_UnixFileCreationModeOnWindows, store<&UnixFileCreationModeOnWindows>},
    {&Globals_t::gl_UnixNobodyUidOnWindows, store<&UnixNobodyUidOnWindows>},
    {&Globals_t::gl_UnixNobodyGidOnWindows, store<&UnixNobodyGidOnWindows>},
};

struct flag_row {
    element_boolean Globals_t::*el;
    int *target;
};
// Any value other than 0 is stored as 1.
const flag_row kFlags[] = {
    {&Globals_t::gl_AffinityPreference, &AffinityPreference},
    {&Globals_t::gl_RemoteNotification, &RemoteNotification},
    {&Globals_t::gl_UseL2BufferCache, &UseL2BufferCache},
    {&Globals_t::gl_UnixIdFabricationOnWindows, &UnixIdFabricationOnWindows},
    {&Globals_t::gl_DirWarp, &DirWarp},
    {&Globals_t::gl_EnableVistrel, &EnableVistrel},
    {&Globals_t::gl_VistrelUseProxy, &VistrelUseProxy},
    {&Globals_t::gl_CaseInsensitive, &CaseInsensitive},
    {&Globals_t::gl_NamedStreams, &NamedStreams},
    {&Globals_t::gl_ForcePerfectFit, &ForcePerfectFit},
    {&Globals_t::gl_MaintenanceMode, &MaintenanceMode},
    {&Globals_t::gl_FSMRealtime, &FSMRealtime},
    {&Globals_t::gl_FSMMemlocked, &FSMMemlocked},
    {&Globals_t::gl_RestoreJournal, &RestoreJournal},
    {&Globals_t::gl_EventFiles, &EventFiles},
};

struct text_row {
    element_path Globals_t::*el;
    char *target;
};
// apply_globals passes FSM_PATH_LEN as the size of each target, so a buffer added here must be at
// least that long.
const text_row kTexts[] = {
    {&Globals_t::gl_OnPanicAction, OnPanicAction},
    {&Globals_t::gl_RestoreJournalDir, RestoreJournalDir},
    {&Globals_t::gl_ZrRootDir, ZrRootDir},
    {&Globals_t::gl_EventFileDir, EventFileDir},
};

struct fsflag_row {
    element_boolean Globals_t::*el;
    uint32_t bit;
};
// A carried value of 0 clears its bit and any other value sets it; a setting that is not carried
// leaves the bit alone.
const fsflag_row kFsFlags[] = {
    {&Globals_t::gl_Brls, FSF_BRLS},
    {&Globals_t::gl_EnforceAcls, FSF_ENFORCE_ACLS},
    {&Globals_t::gl_GlobalSuperUser, FSF_GLOBAL_SUPERUSER},
    {&Globals_t::gl_Quotas, FSF_QUOTAS},
    {&Globals_t::gl_RenameTracking, FSF_RENAME_TRACKING},
    {&Globals_t::gl_WindowsSecurity, FSF_WINDOWS_SECURITY},
    {&Globals_t::gl_GlobalShareMode, FSF_GLOBAL_SHARE_MODE},
};

// Splits the configured size into a base block and a multiplier. For 16384 over a default of 4096,
// mult is 4, FsBsizeShift becomes 2, FsBsizeMask 3, and FsBlockSize ends at 4096.
void apply_block_size(const element_uint64 &e)
{
    FsBlockSize = e.value;
    FsBsizeShift = 0;
    FsBsizeMask = 0;
    if (e.value != FSM_DEFAULT_BLOCKSIZE) {
        uint64_t tmpl = e.value;
        // A size below the default cannot be expressed as a multiple of it and stops the process.
        FSM_ASSERT(tmpl > FSM_DEFAULT_BLOCKSIZE, "tmpl > DFLT_FSBLOCKSIZE");
        uint64_t mult = tmpl / FSM_DEFAULT_BLOCKSIZE;
        // Finds the smallest shift whose power of two reaches mult. Shift and mask describe the
        // same ratio only when mult is a power of two.
        while ((1ull << FsBsizeShift) < mult)
            FsBsizeShift++;
        FsBsizeMask = mult - 1;
        // Counts are kept in default-sized blocks whatever the configuration says; the configured
        // size survives only in the shift and the mask.
        FsBlockSize = FSM_DEFAULT_BLOCKSIZE;
    }
    FsBlockShift = 12;
    InodesPerFsBlock = 0;
    InodeFsBlockShift = 0;
}

// The three expansion sizes count only when the text gave at least one: the
// formats put placeholders there otherwise.
void apply_inode_expand(const Globals_t &g)
{
    const element_uint64 *trio[3] = {&g.gl_InodeExpandMin, &g.gl_InodeExpandInc, &g.gl_InodeExpandMax};
    uint64_t *settings[3] = {&InodeExpandMin, &InodeExpandInc, &InodeExpandMax};
    bool defaults = false;
    // One size given in the text is enough for all carried ones to be read, those filled in by the
    // format included.
    if (explicit_in_text(*trio[0]) || explicit_in_text(*trio[1]) || explicit_in_text(*trio[2])) {
        bool any = false;
        for (int i = 0; i < 3; i++) {
            if (carried(*trio[i]))
                *settings[i] = size_units(*trio[i]);
            any = any || trio[i]->value != 0;
        }
        // Three zeros written in the text ask for the defaults, so InodeExpandFound is not set for
        // them.
        if (any)
            InodeExpandFound = 1;
        else
            defaults = true;
    }
    // A byte size smaller than one block has become 0 by now, and a zero minimum or maximum
    // replaces all three sizes. A zero increment alone is kept.
    if (defaults || InodeExpandMin == 0 || InodeExpandMax == 0) {
        // These are 8, 32 and 2048 file-system blocks: with FsBsizeShift 2 they are stored as 32,
        // 128 and 8192.
        InodeExpandMin = shl_sat(8, FsBsizeShift);
        InodeExpandInc = shl_sat(32, FsBsizeShift);
        InodeExpandMax = shl_sat(2048, FsBsizeShift);
    }
}

// Works on results of earlier steps: it needs FsBlockSize, may raise the InodeStripeWidth just
// read, and may overrule the AllocStrategy taken from the number table.
void apply_sessions(const Globals_t &g)
{
    // A size written in the text wins over the on/off setting, even when that setting is off.
    if (explicit_in_text(g.gl_AllocSessionReservationSize)) {
        AllocSessionReservationSize = AllocSessionReservation = g.gl_AllocSessionReservationSize.value / FsBlockSize;
    } else if (carried(g.gl_AllocSessionReservation) && g.gl_AllocSessionReservation.value != 0) {
        // Switched on without a size, the reservation is 1 GiB, which is 262144 blocks of 4096
        // bytes.
        AllocSessionReservationSize = AllocSessionReservation = round_up(1ull << 30, FsBlockSize) / FsBlockSize;
    } else {
        AllocSessionReservationSize = 0;
    }
    // The stripe width must hold at least one reservation. InodeStripeWidthSet is left alone, so
    // it still tells whether the configuration gave a width.
    if (InodeStripeWidth < AllocSessionReservation)
        InodeStripeWidth = AllocSessionReservation;
    if (AllocSessionReservation != 0)
        AllocStrategy = 1;
}

void apply_globals(const Globals_t &g, int caller)
{
    // A setting that is not carried is skipped, which leaves the value from before the parse in
    // place.
    for (const number_row &r : kNumbers)
        if (carried(g.*r.el))
            r.put((g.*r.el).value);
    for (const flag_row &r : kFlags)
        if (carried(g.*r.el))
            *r.target = (g.*r.el).value != 0 ? 1 : 0;
    for (const text_row &r : kTexts)
        if (carried(g.*r.el))
            copy_text(r.target, FSM_PATH_LEN, (g.*r.el).value);

    // This can only switch Dmig on; a value of 0 does not clear it. Dmig in turn affects the event
    // files and the restore journal directory at the end of this function.
    if (carried(g.gl_Tierwarden) && g.gl_Tierwarden.value != 0)
        Dmig = 1;
    if (carried(g.gl_QvPolicy)) {
        Blocklets = g.gl_QvPolicy.value != 0 ? 1 : 0;
        if (Blocklets)
            Dmig = 1;
    }
    for (const fsflag_row &r : kFsFlags)
        if (carried(g.*r.el))
            FsFlags = (g.*r.el).value != 0 ? (FsFlags | r.bit) : (FsFlags & ~r.bit);
    // Both bits are cleared first, so a carried setting leaves exactly one of them set. With
    // neither set, the configuration has not said anything.
    if (carried(g.gl_UseActiveDirectorySFU))
        FsFlags = (FsFlags & ~(FSF_USE_AD_SFU | FSF_NO_AD_SFU)) |
                  (g.gl_UseActiveDirectorySFU.value != 0 ? FSF_USE_AD_SFU : FSF_NO_AD_SFU);

    // The block size first: every size below is expressed in its units.
    if (carried(g.gl_FsBlockSize))
        apply_block_size(g.gl_FsBlockSize);
    // Has to come before InodeDeleteMax, whose default is computed from InodeExpandMax.
    apply_inode_expand(g);

    if (carried(g.gl_InodeDeleteMax))
        InodeDeleteMax = g.gl_InodeDeleteMax.value;
    // With the initial maximum of 2048 the limit becomes 20480 blocks. Caller 5 sees the 0 as
    // configured.
    if (InodeDeleteMax == 0 && caller != 5)
        InodeDeleteMax = 10 * InodeExpandMax;
    if (carried(g.gl_InodeStripeWidth)) {
        InodeStripeWidth = size_units(g.gl_InodeStripeWidth);
        if (InodeStripeWidth != 0)
            InodeStripeWidthSet = 1;
    }
    // The journal size is kept in bytes, so only a value given in blocks is multiplied.
    if (carried(g.gl_JournalSize))
        JournalSize = in_blocks(g.gl_JournalSize) ? g.gl_JournalSize.value * FsBlockSize : g.gl_JournalSize.value;
    // Must follow the reading of InodeStripeWidth, or the width raised here would be overwritten.
    apply_sessions(g);

    if (carried(g.gl_PerfectFitSize))
        PerfectFitSize = size_units(g.gl_PerfectFitSize);
    // All ones is the library's mark of a size not given, whoever wrote it.
    if (explicit_in_text(g.gl_StripeAlignSize) && g.gl_StripeAlignSize.value != CFG_UNSET_U64) {
        // Keeps build_stripegroups from raising a size chosen in the text to the widest stripe
        // breadth.
        StripeAlignSizeFound = 1;
        uint64_t v = size_units(g.gl_StripeAlignSize);
        // The target is signed and is compared as signed later, so a value beyond INT64_MAX is
        // capped rather than turned negative.
        StripeAlignSize = v > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v;
    } else if (carried(g.gl_StripeAlignSize)) {
        // Anything but a real size from the text counts as 0, which build_stripegroups may then
        // raise.
        StripeAlignSize = 0;
    }
    // Stays in bytes, but as a multiple of the block: 5000 becomes 8192.
    TrimOnClose = round_up(g.gl_TrimOnClose.value, FsBlockSize);
    TrimOnCloseDefault = round_up(TrimOnCloseDefault, FsBlockSize);
    if (carried(g.gl_ReservedSpace))
        ReservedSpace = g.gl_ReservedSpace.value != 0 ? 1 : 0;

    // Both table sizes follow the inode cache size, so they are computed after the number table
    // has been applied. With the initial 131072 the second call gets 32768.
    AttrTokenHashSize = cfg_hash_prime(InodeCacheSize);
    ClientAttrTokenHashSize = cfg_hash_prime(InodeCacheSize / 4);

    // Caller 5 gets the settings without the values derived below.
    if (caller != 5) {
        // Only a value in the text can keep event files off while Dmig is on; a format's default
        // does not count.
        if (!explicit_in_text(g.gl_EventFiles) && Dmig)
            EventFiles = 1;
        if (EventFiles && EventFileDir[0] == '\0')
            copy_text(EventFileDir, sizeof EventFileDir, "/usr/dorq/KLR/internal/event_dir");
        if (RestoreJournalDir[0] == '\0') {
            // With Dmig or HaFsType 3 one common directory is used; otherwise the path ends in the
            // file system's name, so that each file system has its own.
            if (Dmig || HaFsType == 3)
                copy_text(RestoreJournalDir, sizeof RestoreJournalDir, "/usr/dorq/database/metadumps");
            else
                ZrSnprintf(RestoreJournalDir, sizeof RestoreJournalDir, "%s/%s", GetZrfsDataDir(), FsName);
        }
    }
}

// ---- Tables ----------------------------------------------------------------------

void build_disktypes(zrfs_config_t *cfg)
{
    const cfg_disktype *dt;
    NumDiskTypes = 0;
    // The entries are counted first so that the table can be allocated in one piece; units later
    // refer to it by index.
    TAILQ_FOREACH(dt, &cfg->cfg_disktypes, dt_link)
        NumDiskTypes++;
    // Each disk must find its type in this table, so an empty one is not accepted.
    FSM_ASSERT(NumDiskTypes != 0, "NumDiskTypes");
    UnitTypeTable = (unittype_t *)table_calloc((size_t)NumDiskTypes, sizeof *UnitTypeTable, "UnitTypeTable");
    int i = 0;
    TAILQ_FOREACH(dt, &cfg->cfg_disktypes, dt_link) {
        unittype_t *ut = &UnitTypeTable[i++];
        copy_text(ut->name, sizeof ut->name, dt->dt_typename.value);
        ut->sectors = dt->dt_sectors.value;
        ut->sectorsize = (uint32_t)dt->dt_sectorsize.value;
        // Replaced here because group_disks compares sector sizes and passes them to the block
        // calculation, where a 0 would no longer stand for a default.
        if (ut->sectorsize == 0) {
            ut->sectorsize = 512;
            Debug_Output("apply_disktypes: sectorsize set to 512!.\n");
        }
    }
}

// Extensions of the handle's list (newest first) in configuration order.
extension_t *extensions_in_order(const cfg_extension_list *list, const char *what)
{
    extension_t *head = nullptr;
    const cfg_extension *ce;
    SLIST_FOREACH(ce, list, ex_link) {
        extension_t *e = (extension_t *)table_calloc(1, sizeof *e, what);
        copy_text(e->ex_name, sizeof e->ex_name, ce->ex_extension.value);
        // Putting each entry in front turns the list round: c, b, a comes out as a, b, c.
        e->ex_next = head;
        head = e;
    }
    return head;
}

void build_affinities(zrfs_config_t *cfg)
{
    // These counts are taken from the handle instead of being counted here, hence the bound check
    // in the loop below.
    AutoAffinities = cfg->cfg_num_autoaffinities;
    NoAffinities = cfg->cfg_num_noaffinities;
    if (AutoAffinities > 0) {
        AutoAffinityTable =
            (autoaffinity_t *)table_calloc((size_t)AutoAffinities, sizeof *AutoAffinityTable, "AutoAffinityTable");
        int i = 0;
        const cfg_autoaffinity *aa;
        TAILQ_FOREACH(aa, &cfg->cfg_autoaffinity, aa_link) {
            // Stops at the allocated size should the list hold more entries than its count says.
            if (i >= AutoAffinities)
                break;
            autoaffinity_t *t = &AutoAffinityTable[i++];
            copy_text(t->aa_affinity, sizeof t->aa_affinity, aa->aa_affinity.value);
            t->aa_extensions = extensions_in_order(&aa->aa_extensions, "AutoAffinityTable");
        }
    }
    if (NoAffinities > 0) {
        // Points at the link where the next block of extensions is to be attached, which needs no
        // special case for the first block. NoAffinityList is null at this point because
        // release_tables has cleared it.
        extension_t **tail = &NoAffinityList;
        const cfg_noaffinity *na;
        TAILQ_FOREACH(na, &cfg->cfg_noaffinity, na_link) {
            *tail = extensions_in_order(&na->na_extensions, "NoAffinityList");
            // Moves to the end of the part just attached, so the next block follows it. If a block
            // has no extensions, the tail stays where it is.
            while (*tail != nullptr)
                tail = &(*tail)->ex_next;
        }
    }
}

void build_disks(zrfs_config_t *cfg, int caller)
{
    if (caller == 1) {
        if (_rdwrlk_init(&disktable_lock, nullptr) != 0)
            FSM_PANIC("build_disks disktable rdwrlk_init");
        // Set only after the lock exists, so release_tables does not destroy one that was never
        // initialised.
        table_locks_ready = true;
    }
    const cfg_disk *dk;
    NumDisks = 0;
    // This walks the file system's list of all disks through dk_fslink; group_disks walks the
    // disks of one group through dk_link.
    TAILQ_FOREACH(dk, &cfg->cfg_fsdisks, dk_fslink)
        NumDisks++;
    DiskTable = (unit_t *)table_calloc((size_t)NumDisks, sizeof *DiskTable, "DiskTable");
    int n = 0;
    TAILQ_FOREACH(dk, &cfg->cfg_fsdisks, dk_fslink) {
        unit_t *u = &DiskTable[n++];
        // -1 means that no group has claimed the unit yet; group_disks relies on it to refuse a
        // disk listed in two groups.
        u->stripenum = -1;
        u->partgroup = -1;
        u->ordinal = (int)dk->dk_ordinal.value;
        // The flag marks a disk whose status is given as 0; a disk with no status is not marked.
        u->flags = carried(dk->dk_status) && dk->dk_status.value == 0 ? 1 : 0;
        copy_text(u->unitname, sizeof u->unitname, dk->dk_label.value);
        // n has already moved on, so the identifiers start at 1 and the unit at index 0 gets 1.
        u->uniqid = (uint64_t)n;
        copy_text(u->devicename, sizeof u->devicename, dk->dk_devicename.value);
        int i = 0;
        // The type is stored as an index into UnitTypeTable, so that table must be built first and
        // keep its order.
        while (i < NumDiskTypes && strcmp(UnitTypeTable[i].name, dk->dk_disktype.value) != 0)
            i++;
        FSM_ASSERT(i < NumDiskTypes, "i < NumDiskTypes");
        u->type = i;
    }
}

// Packs the first 8 bytes of the name, first byte highest, padded with zeros: "abc" gives
// 0x6162630000000000. Names that agree in their first 8 bytes get the same key.
uint64_t name_key(const char *name)
{
    uint64_t key = 0;
    size_t n = strnlen(name, 8);
    for (size_t i = 0; i < 8; i++)
        key = (key << 8) | (i < n ? (uint8_t)name[i] : 0);
    return key;
}

// Files each key twice: in the group's own chain, and in AffinityKeys if no group has brought it
// before. Two groups that share one affinity thus add one to AffinityKeyCount. MaxAffinities ends
// as the longest group chain.
void add_group_affinities(const cfg_stripegroup *sg, partgroup_t *pgroup)
{
    const cfg_affinity *af;
    SLIST_FOREACH(af, &sg->sg_affinities, af_link) {
        uint64_t key = name_key(af->af_str.value);
        nativekey_t *nk = (nativekey_t *)table_calloc(1, sizeof *nk, "native_keys");
        nk->nativekey = key;
        nk->next = pgroup->native_keys;
        pgroup->native_keys = nk;
        pgroup->native_key_num++;
        if (pgroup->native_key_num > MaxAffinities)
            MaxAffinities = pgroup->native_key_num;
        nativekey_t *known = AffinityKeys;
        while (known != nullptr && known->nativekey != key)
            known = known->next;
        if (known == nullptr) {
            nativekey_t *pk = (nativekey_t *)table_calloc(1, sizeof *pk, "AffinityKeys");
            pk->nativekey = key;
            pk->next = AffinityKeys;
            AffinityKeys = pk;
            AffinityKeyCount++;
        }
    }
}

// The group's ordinal must be set beforehand, as JournalRoot is taken from it. The state is
// assigned first and the other bits are added to it, so the order of these steps matters.
void group_flags(const cfg_stripegroup *sg, partgroup_t *pgroup, int caller)
{
    bool meta = carried(sg->sg_metadata) && sg->sg_metadata.value != 0;
    bool journal = carried(sg->sg_journal) && sg->sg_journal.value != 0;
    bool data = carried(sg->sg_data) && sg->sg_data.value != 0;
    bool excl = carried(sg->sg_exclusive) && sg->sg_exclusive.value != 0;
    bool excl_data = carried(sg->sg_exclusivedata) && sg->sg_exclusivedata.value != 0;
    pgroup->flags = !carried(sg->sg_status) || sg->sg_status.value != 0 ? PG_UP : PG_DOWN;
    // For caller 1 a group that holds no metadata, journal or data is taken out of service
    // whatever its status says.
    if (caller == 1 && !meta && !journal && !data)
        pgroup->flags = PG_DOWN;
    if (meta) {
        pgroup->flags |= PG_METADATA;
        pgroup->alloc_type_mask |= PG_ALLOC_METADATA;
    }
    if (journal) {
        pgroup->flags |= PG_JOURNAL;
        pgroup->alloc_type_mask |= PG_ALLOC_JOURNAL;
        // The first journal group in list order wins, as -1 means that none has been found.
        if (JournalRoot == -1)
            JournalRoot = (int)pgroup->ordinal;
    }
    // A group without data is exclusive even if nothing asks for it.
    if (!data || excl || excl_data)
        pgroup->flags |= PG_EXCLUSIVE;
    // That leaves metadata groups that also hold data and are not marked exclusive.
    if (meta && !(pgroup->flags & PG_EXCLUSIVE))
        HaveNonExclMdSg = 1;
    copy_text(pgroup->partname, sizeof pgroup->partname, sg->sg_name.value);
    pgroup->device_flags = 0;
    // Reading and writing are allowed unless the text itself gives 0; a 0 from the format's
    // defaults does not take them away.
    if (!(explicit_in_text(sg->sg_read) && sg->sg_read.value == 0))
        pgroup->device_flags |= PG_DEV_READ;
    if (!(explicit_in_text(sg->sg_write) && sg->sg_write.value == 0))
        pgroup->device_flags |= PG_DEV_WRITE;
    if (carried(sg->sg_originalname) && sg->sg_originalname.value[0] != '\0') {
        copy_text(pgroup->originalname, sizeof pgroup->originalname, sg->sg_originalname.value);
        pgroup->flags |= PG_ORIGINALNAME;
    }
}

// Ties the group to its units and adds up their sizes. The caller must already have set ordinal,
// numents and stripe_breadth and allocated units and disks, and DiskTable must be complete.
void group_disks(const cfg_stripegroup *sg, partgroup_t *pgroup)
{
    // Starts at the largest value so that the first disk replaces it.
    pgroup->min_disk_blocks = UINT64_MAX;
    pgroup->min_disk_blocks_fsa = UINT64_MAX;
    uint32_t sectorsize = 0;
    const cfg_disk *dk;
    TAILQ_FOREACH(dk, &sg->sg_disks, dk_link) {
        int i = 0;
        // The group's entry leads to the shared unit by its label, so labels decide which unit is
        // claimed.
        while (i < NumDisks && strcmp(DiskTable[i].unitname, dk->dk_label.value) != 0)
            i++;
        FSM_ASSERT(i < NumDisks, "i < NumDisks");
        // This check and the next one guard the array: the index must lie within the group and its
        // slot must still be free.
        FSM_ASSERT(dk->dk_index.value < (uint64_t)sg->sg_num_disks, "dk->dk_index.value < sg->sg_num_disks");
        FSM_ASSERT(pgroup->units[dk->dk_index.value] == nullptr, "pgroup->units[dk->dk_index.value] == NULL");
        unit_t *unitptr = &DiskTable[i];
        FSM_ASSERT(unitptr->partgroup == -1, "unitptr->partgroup == -1");
        unitptr->partgroup = (int)pgroup->ordinal;
        unitptr->stripenum = (int)dk->dk_index.value;
        pgroup->units[dk->dk_index.value] = unitptr;
        const unittype_t *unittype = &UnitTypeTable[unitptr->type];
        // The first disk sets the sector size for the group, and the disks after it must match.
        if (sectorsize == 0)
            sectorsize = unittype->sectorsize;
        FSM_ASSERT(unittype->sectorsize == sectorsize, "unittype->sectorsize == sectorsize");
        // Sizes are worked out for both values of the last argument and kept apart in the plain
        // and the _fsa fields.
        for (int fsa = 0; fsa <= 1; fsa++) {
            uint64_t blocks = cfg_calculate_blocks(unitptr->devicename, unittype->sectors, sectorsize,
                                                   pgroup->stripe_breadth, fsa);
            // A disk that cannot hold even one stripe breadth would add nothing usable to the
            // group.
            FSM_ASSERT(blocks >= pgroup->stripe_breadth, "blocks >= pgroup->stripe_breadth");
            uint64_t &total = fsa ? pgroup->total_blocks_fsa : pgroup->total_blocks;
            uint64_t &least = fsa ? pgroup->min_disk_blocks_fsa : pgroup->min_disk_blocks;
            total += blocks;
            if (blocks < least)
                least = blocks;
        }
    }
    // Writes the names one after another, each with its own zero: d1 and d2 become "d1\0d2\0". The
    // extra zeroed byte in the allocation then ends the list with an empty name.
    char *p = pgroup->disks;
    for (uint32_t k = 0; k < pgroup->numents; k++) {
        const unit_t *unitptr = pgroup->units[k];
        // A gap in the indexes shows up here as an empty slot.
        FSM_ASSERT(unitptr != nullptr, "unitptr");
        size_t n = strnlen(unitptr->unitname, FSM_NAME_LEN - 1);
        memcpy(p, unitptr->unitname, n);
        p[n] = '\0';
        p += n + 1;
    }
    // The smallest disk limits all of them: three disks of 100, 120 and 110 blocks give 300.
    pgroup->max_alloc_blocks = pgroup->numents * pgroup->min_disk_blocks;
}

// Fills PartTable from the handle, group by group. It depends on the settings from apply_globals
// for units and reservations and on the tables from build_disktypes and build_disks for the units
// of each group.
void build_stripegroups(zrfs_config_t *cfg, int caller)
{
    const cfg_stripegroup *sg;
    NumParts = 0;
    TAILQ_FOREACH(sg, &cfg->cfg_stripegroups, sg_link)
        NumParts++;
    FSM_ASSERT(NumParts != 0, "NumParts");
    MetaRoot = 0;
    PartTable = (partgroup_t *)table_calloc((size_t)NumParts, sizeof *PartTable, "PartTable");
    if (tool_caller(caller)) {
        TempPartTable = (partgroup_t *)table_calloc((size_t)NumParts, sizeof *TempPartTable, "TempPartTable");
        ParttabBlock = (parttab_t *)table_calloc(2 * (size_t)NumParts, sizeof *ParttabBlock, "parttab");
        // With 3 groups, PartTable gets records 0 to 2 and TempPartTable records 3 to 5.
        for (int i = 0; i < NumParts; i++) {
            PartTable[i].parttab = &ParttabBlock[i];
            TempPartTable[i].parttab = &ParttabBlock[NumParts + i];
        }
    }
    if (caller == 1)
        table_locks_ready = true;
    const bool reservation = AllocSessionReservation != 0;
    TAILQ_FOREACH(sg, &cfg->cfg_stripegroups, sg_link) {
        // A group sits at its index, so PartTable[ordinal] is the group
        // whatever order the text listed them in.
        uint64_t slot = sg->sg_index.value;
        // Indexes that are in range and not repeated, for as many groups as there are slots, leave
        // no slot of the table unfilled.
        FSM_ASSERT(slot < (uint64_t)NumParts, "sg->sg_index.value < NumParts");
        partgroup_t *pgroup = &PartTable[slot];
        // A null units pointer marks a free slot. This works because table_calloc returns a
        // pointer even for a group with no disks.
        FSM_ASSERT(pgroup->units == nullptr, "PartTable[sg->sg_index.value].units == NULL");
        pgroup->ordinal = (uint32_t)slot;
        if (caller == 1) {
            if (zr_thread_mutex_init(&pgroup->pg_lock, nullptr) != 0)
                FSM_PANIC("apply_stripegroups pgroup pin lock THREAD_MUTEX_INIT");
            if (zr_thread_mutex_init(&pgroup->rtio_lock, nullptr) != 0)
                FSM_PANIC("apply_stripegroups pgroup rtio_lock THREAD_MUTEX_INIT");
            if (zr_thread_mutex_init(&pgroup->pg_stats_lock, nullptr) != 0)
                FSM_PANIC("apply_stripegroups pgroup pg_stats_lock THREAD_MUTEX_INIT");
        }
        group_flags(sg, pgroup, caller);
        add_group_affinities(sg, pgroup);

        uint64_t breadth = size_units(sg->sg_stripebreadth);
        // A breadth too large for 32 bits becomes 0 rather than being cut to some other number, so
        // the check below catches it as well.
        pgroup->stripe_breadth = breadth > UINT32_MAX ? 0 : (uint32_t)breadth;
        FSM_ASSERT(pgroup->stripe_breadth != 0, "pgroup->stripe_breadth");
        pgroup->stripe_clusters = 8;
        pgroup->multi_path_method = carried(sg->sg_mpmethod) ? (uint16_t)sg->sg_mpmethod.value : 0;
        uint32_t ndisks = sg->sg_num_disks > 0 ? (uint32_t)sg->sg_num_disks : 0;
        // Room for the longest names plus the zero byte that ends the list.
        pgroup->disks = (char *)table_calloc((size_t)FSM_NAME_LEN * ndisks + 1, 1, "pgroup->disks");
        pgroup->numents = ndisks;
        pgroup->units = (unit_t **)table_calloc(ndisks, sizeof *pgroup->units, "pgroup->units");

        pgroup->rtios_limit = (int32_t)sg->sg_rtios_limit.value;
        pgroup->rtio_nrtiomin = (int32_t)sg->sg_rtios_reserve_limit.value;
        pgroup->rtios_cur = 0;
        if (pgroup->rtios_limit > 0)
            pgroup->flags |= PG_RTIO_LIMIT;
        uint64_t timeout = sg->sg_rt_tokentimeout.value * 1000000ull;
        // 2147 is the largest value whose product with 1000000 fits an int32_t. 3 gives 3000000,
        // 2148 is capped at INT32_MAX, and 0 gives 1500000. The test looks at the original value,
        // so a product that wrapped is replaced too.
        if (sg->sg_rt_tokentimeout.value > INT32_MAX / 1000000)
            timeout = INT32_MAX;
        pgroup->rt_tokentimeout = timeout == 0 ? 1500000 : (int32_t)timeout;
        if (caller == 1) {
            InitHdr(&pgroup->cb_msgs);
            pgroup->cb_gen = 0;
        }

        group_disks(sg, pgroup);

        // A group that is down, or that exclusive_metadata accepts for caller 1, has no influence
        // on the breadth and alignment for the whole file system.
        bool down = (pgroup->flags & PG_DOWN) != 0 || (caller == 1 && exclusive_metadata(pgroup));
        if (!down) {
            if (pgroup->stripe_breadth > BiggestDataStripeBreadth)
                BiggestDataStripeBreadth = pgroup->stripe_breadth;
            // Reservations switch alignment off, even a size from the text. Otherwise the
            // alignment follows the widest breadth seen so far: breadths of 16, 64 and 32 leave it
            // at 64.
            if (reservation)
                StripeAlignSize = 0;
            else if (!StripeAlignSizeFound && StripeAlignSize < (int64_t)BiggestDataStripeBreadth)
                StripeAlignSize = BiggestDataStripeBreadth;
        }
        // Called last, when the group's record has been filled in.
        fsm_sync_temp_group((int)slot);
    }
}

// A metadata group can address past 2^32 stripes until the first metadata
// group whose disk count is a power of two.
void check_geometry(void)
{
    PA35GeometryExposed = 0;
    for (int i = 0; i < NumParts; i++) {
        const partgroup_t *pg = &PartTable[i];
        if (!(pg->flags & PG_METADATA))
            continue;
        // A count with a single bit set gives 0 here: 4 & 3 is 0, while 6 & 5 is 4. The loop ends
        // at such a group, so later ones are not looked at, but a result already set to 1 stays.
        if (pg->numents != 0 && (pg->numents & (pg->numents - 1)) == 0)
            break;
        // With a breadth of 16 blocks the limit is reached at 2^36 blocks.
        if (pg->stripe_breadth != 0 && pg->total_blocks / pg->stripe_breadth >= (1ull << 32))
            PA35GeometryExposed = 1;
    }
}

}  // namespace

// Has to run before a configuration is applied, since settings that are not carried keep what is
// set here. It also empties ConfigFileName, so a file name must be stored after this call.
void InitParserGlobals(void)
{
    AttrTokenHashSize = 0;
    BiggestDataStripeBreadth = 0;
    ConfigFileName[0] = '\0';
    Blocklets = 0;
    DirExpandMin = DirExpandInc = DirExpandMax = 1;
    FsBlockShift = 12;
    InodeExpandFound = 0;
    Inode_32bit_capable_with_dynamic_inodes_okay = 0;
    InodesPerFsBlock = 8;
    InodeFsBlockShift = 3;
    InputRadix = 1;
    // group_flags takes -1 to mean that no journal group has been found.
    JournalRoot = -1;
    MetaRoot = -1;
    PioTable = nullptr;
    StripeAlignSizeRadix = 1;
    StripeAlignSizeFound = 0;
    TrimOnCloseRadix = 1;
    AllocStrategy = 1;
    BrlResyncTimeout = 20;
    BufferCacheSize = 268435456;
    BufferPoolSize = 4;
    CaseInsensitive = 0;
    Dmig = 0;
    Debug = 0;
    DirCacheSize = 512;
    DirFDCacheSize = 128;
    DirWarp = 1;
    NamedStreams = 0;
    ForcePerfectFit = 0;
    ForceStripeAlignment = 0;
    FsBlockSize = 4096;
    InodeCacheSize = 131072;
    // Counted in 4096-byte blocks, like the two sizes that go with it.
    InodeExpandMin = 8;
    InodeExpandMinRadix = 1;
    InodeExpandInc = 32;
    InodeExpandIncRadix = 1;
    InodeExpandMax = 2048;
    InodeExpandMaxRadix = 1;
    InodeDeleteMax = 0;
    InodeStripeWidth = 0;
    InodeStripeWidthRadix = 1;
    IoHangLimitSecs = 0;
    Journal_ic_size = 32;
    Journal_ic_num = 4;
    JournalSize = 67108864;
    MaintenanceMode = 0;
    MaxLogSize = 1048576;
    MaxLogs = 4;
    ReservedSpace = 1;
    MbufSize = 8192;
    Mbufs = 512;
    FSMRealtime = 0;
    FSMMemlocked = 0;
    OnPanicAction[0] = '\0';
    OpHangLimitSecs = 180;
    PerfectFitSize = 8;
    PerfectFitSizeRadix = 1;
    QuotaHistoryDays = 7;
    ReaddirForcedVersion = 0;
    RestoreJournal = 0;
    RestoreJournalDir[0] = '\0';
    RestoreJournalMaxHours = 0;
    RestoreJournalMaxMB = 0;
    StaticInodes = 0;
    // Lower than any stripe breadth, so the first group in service raises it unless a size was
    // configured.
    StripeAlignSize = -1;
    TrimOnClose = 0;
    UnixNobodyUidOnWindows = 60001;
    UnixNobodyGidOnWindows = 60001;
    UnixFileCreationModeOnWindows = 0644;
    UnixDirectoryCreationModeOnWindows = 0755;
    UnixIdFabricationOnWindows = 0;
    AffinityPreference = 0;
    AllocSessionReservation = 0;
    AllocSessionReservationSize = 0;
    AllocSessionTimeout = 2;
    AllocSessionReservationSessions = 500;
    copy_text(ZrRootDir, sizeof ZrRootDir, "/");
    EnableVistrel = 0;
    VistrelUseProxy = 0;
    VistrelSearchLevel = 3;
}

void ChangeConfigPath(const char *path)
{
    // Replaces a name that is already set; with an empty name or a null path the call does
    // nothing.
    if (ConfigFileName[0] != '\0' && path != nullptr)
        copy_text(ConfigFileName, sizeof ConfigFileName, path);
}

int Configuration_init(int caller, const char *path, char **rtn_str, cfg_logger_fn log, uint32_t *return_status)
{
    // This clears ConfigFileName, so Configuration_init0 will ask get_config_path for the file
    // that goes with FsName.
    InitParserGlobals();
    return Configuration_init0(caller, path, -1, rtn_str, log, return_status);
}

int Configuration_init_from_file(int caller, const char *config_file, char **rtn_str, cfg_logger_fn log,
                                 uint32_t *return_status)
{
    InitParserGlobals();
    // Must follow InitParserGlobals, which empties the name. A null or empty config_file leaves it
    // empty, and the file is then looked up by FsName.
    copy_text(ConfigFileName, sizeof ConfigFileName, config_file != nullptr ? config_file : "");
    return Configuration_init0(caller, ConfigFileName, -1, rtn_str, log, return_status);
}

int Configuration_init_from_fd(int caller, int fd, char **rtn_str, cfg_logger_fn log, uint32_t *return_status)
{
    InitParserGlobals();
    return Configuration_init0(caller, nullptr, fd, rtn_str, log, return_status);
}

// Drops the tables of the previous load, parses from the descriptor or, when fd is negative, from
// the named file, then builds settings and tables in order of dependence. The three entry points
// above call InitParserGlobals first; this function does not.
int Configuration_init0(int caller, const char *filename, int fd, char **rtn_str, cfg_logger_fn log,
                        uint32_t *return_status)
{
    (void)return_status;
    // Set before anything can fail, so the caller does not find an old pointer after an early
    // return.
    if (rtn_str != nullptr)
        *rtn_str = nullptr;
    // The lock is made anew on each load; the flag skips the destroy on the first one.
    if (proxylist_lock_ready)
        thread_mutex_destroy(&ProxyList.pl_lock);
    if (zr_thread_mutex_init(&ProxyList.pl_lock, nullptr) != 0)
        FSM_PANIC("Proxylock THREAD_MUTEX_INIT");
    proxylist_lock_ready = true;
    InitHdr(&ProxyList.pl_list);
    ProxyList.pl_ordinal = 0;
    ProxyList.pl_gen = 0;
    ConfigErrors = 0;
    // Done before parsing, so after a failed load the tables are empty rather than those of the
    // configuration before.
    release_tables();

    config_handle_t h;
    if (init_config(&h, CFG_MSG_INFO) != 0)
        return -1;
    if (log != nullptr)
        set_external_logger(h, log);

    int rc;
    if (fd < 0) {
        rc = 0;
        // A name that is already set is used as it is; the lookup is for an empty one.
        if (ConfigFileName[0] == '\0') {
            char *path = nullptr;
            rc = get_config_path(h, FsName, &path);
            if (rc == 0)
                copy_text(ConfigFileName, sizeof ConfigFileName, path);
            // Runs after a failed lookup too, which is why path starts as null.
            cfg_free(path);
        }
        if (rc == 0)
            rc = parse_config_file(h, caller, FsName, ConfigFileName);
    } else {
        rc = parse_config_fd(h, caller, FsName, filename != nullptr ? filename : "", fd);
    }
    if (rc == 0) {
        // The order is fixed: sizes need the block size from the settings, disks look up their
        // types, and groups look up their disks and need the reservation setting.
        apply_globals(h->cfg_globals, caller);
        build_disktypes(h);
        build_affinities(h);
        build_disks(h, caller);
        build_stripegroups(h, caller);
    }
    // The messages are handed over after a failed parse as well, as that is when the caller needs
    // them.
    if (rtn_str != nullptr)
        emit_message_buffer(h, rtn_str, CFG_MSGFMT_TEXT);
    // The count has to be read while the handle still exists.
    ConfigErrors = config_errors(h);
    check_geometry();
    free_config(h);
    // Errors counted in the handle make the load fail even when the parse returned 0; the tables
    // built from it stay in place until the next load.
    return rc == 0 && ConfigErrors < 1 ? 0 : -1;
}
