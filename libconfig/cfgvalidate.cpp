// Validation of one configuration: global settings, disk types, automatic
// affinities and disks, the closing steps, and the size texts of messages.
// The stripe-group checks are in cfgvalidate_sg.cpp.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgvalidate.h"
#include "libutil/zrpanic.h"

#include <syslog.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Checks a filled-in configuration for values and combinations that are not accepted, reports
// findings as messages on the handle and adjusts some settings on the way. validate_cfg_semantics
// drives the work: the globals come first because the disk type checks read the block size settled
// there, and validate_disks ties disks to the types that calc_disk_size reads. Most findings do
// not stop a check, so one run can gather many; the usual result is whether the handle's error
// count grew. Sorting waits until the checks before it have passed, because it needs unique
// positions within range.
#define ERR(ctx, ...) add_cfg_msg(cfg, ctx, CFG_MSG_ERROR, __VA_ARGS__)
#define WARN(ctx, ...) add_cfg_msg(cfg, ctx, CFG_MSG_WARNING, __VA_ARGS__)

// Gives -1 when errors were added since before was read, otherwise 0. Warnings do not matter here,
// while errors hidden by the message level do, because add_cfg_msg counts them all the same.
static int grew(const zrfs_config_t *cfg, int before) { return cfg->cfg_num_errors > before ? -1 : 0; }

// Clearing the lowest set bit leaves nothing only for a power of two: 4096 & 4095 is 0, while 6 &
// 5 is 4. Zero would pass the bit test and is therefore excluded first.
static bool pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Either setting is enough: the switch at 1, or a size other than 0. The el_set tests come first,
// so a value held by an element that is not set has no effect.
int cfg_ASR_set(zrfs_config_t *cfg)
{
    const Globals_t *g = &cfg->cfg_globals;
    return (el_set(g->gl_AllocSessionReservation) && g->gl_AllocSessionReservation.value == 1) ||
           (el_set(g->gl_AllocSessionReservationSize) && g->gl_AllocSessionReservationSize.value != 0);
}

// ---- Size texts -----------------------------------------------------------

void pq(char *buf, int64_t val)
{
    // Uses the largest unit that divides the value exactly, so the text loses nothing: 1572864 is
    // not a whole number of M and prints as 1536K, and 1025 prints as 1025. The caller's buffer
    // must hold CFG_SIZE_TEXT_LEN bytes.
    const int64_t k = (int64_t)CFG_KIB, m = (int64_t)CFG_MIB, gi = (int64_t)CFG_GIB;
    if (val == 0)
        snprintf(buf, CFG_SIZE_TEXT_LEN, "0");
    else if (val % gi == 0)
        snprintf(buf, CFG_SIZE_TEXT_LEN, "%ldG", (long)(val / gi));
    else if (val % m == 0)
        snprintf(buf, CFG_SIZE_TEXT_LEN, "%ldM", (long)(val / m));
    else if (val % k != 0)
        snprintf(buf, CFG_SIZE_TEXT_LEN, "%ld", (long)val);
    else
        snprintf(buf, CFG_SIZE_TEXT_LEN, "%ldK", (long)(val / k));
}

// Unlike pq, this gives an approximate text: the largest unit that fits is chosen and integer
// division drops the rest, so 1992294 bytes, about 1.9 MiB, print as 1M. The buffer needs
// CFG_SIZE_TEXT_LEN bytes here too.
void round_to_nearest_Xbyte(char *buf, int64_t val)
{
    if (val == 0) {
        snprintf(buf, CFG_SIZE_TEXT_LEN, "0");
        return;
    }
    const char *sign = val < 0 ? "-" : "";
    // Negation is done in unsigned arithmetic because the magnitude of INT64_MIN, 2^63, does not
    // fit in int64_t.
    uint64_t mag = val < 0 ? 0 - (uint64_t)val : (uint64_t)val;
    if (mag < CFG_KIB)
        snprintf(buf, CFG_SIZE_TEXT_LEN, "%s%lu", sign, (unsigned long)mag);
    else if (mag < CFG_MIB)
        snprintf(buf, CFG_SIZE_TEXT_LEN, "%s%luK", sign, (unsigned long)(mag / CFG_KIB));
    else if (mag < CFG_GIB)
        snprintf(buf, CFG_SIZE_TEXT_LEN, "%s%luM", sign, (unsigned long)(mag / CFG_MIB));
    else if (mag < CFG_TIB)
        snprintf(buf, CFG_SIZE_TEXT_LEN, "%s%luG", sign, (unsigned long)(mag / CFG_GIB));
    else
        snprintf(buf, CFG_SIZE_TEXT_LEN, "%s%luT", sign, (unsigned long)(mag / CFG_TIB));
}

// ---- Global settings ------------------------------------------------------

static void check_inode_expand(zrfs_config_t *cfg, const element_uint64 &e, bool bvalid, uint64_t bs,
                               const char *what)
{
    if (!el_set(e) || e.value == 0)
        return;
    // The order of the conditions matters: with an invalid block size bs may be 0, and bvalid then
    // keeps the remainder from being taken. A nonzero value that escapes the error still gets the
    // deprecation warning.
    if (bvalid && el_bytes(e) && e.value % bs != 0)
        ERR(e.ctx, "%s must be a multiple of fsBlockSize.", what);
    else
        WARN(e.ctx, "%s is deprecated and will no longer be supported in future releases", what);
}

// Applies three rules in turn to the same value: a fixed range, a minimum that depends on the
// block size, and a floor of 40 blocks that is enforced by changing the value. Caller 3 gets
// errors where the others get a warning or nothing. One value can break several rules and then
// draws several messages.
static void check_journal(zrfs_config_t *cfg, bool bvalid, uint64_t bs)
{
    Globals_t *g = &cfg->cfg_globals;
    element_uint64 &j = g->gl_JournalSize;
    if (!el_set(j))
        return;
    // The limits below are in bytes, so a value in another unit cannot be compared with them and
    // ends the check.
    if (!el_bytes(j)) {
        ERR(j.ctx, "Internal error: Journal size must always be specified in BYTES");
        return;
    }
    // Below 4 MiB is an error for every caller, but the range of 16 to 512 MiB binds only caller
    // 3. A journal of 8 MiB therefore passes this step for the others, while 2 MiB gives caller 3
    // both errors.
    if (j.value < 16 * CFG_MIB || j.value > 512 * CFG_MIB) {
        if (j.value < 4 * CFG_MIB)
            ERR(j.ctx, "File system not started: journal size must be at least 4MB and 64MB is recommended. "
                       "Update the journal size with the GUI or zrupdatefs.");
        if (cfg->cfg_caller == 3)
            ERR(j.ctx, "Journal Size must be between %dMB and %dMB. The recommended size is %dMB", 16, 512, 64);
    }
    if (bvalid && j.value < 1024 * bs && j.value < 128 * CFG_MIB) {
        char need[CFG_SIZE_TEXT_LEN], block[CFG_SIZE_TEXT_LEN];
        // The requirement is 1024 blocks, capped at 128 MiB: blocks of 16 KiB ask for 16 MiB,
        // while blocks of 512 KiB would ask for 512 MiB and are held to 128 MiB.
        uint64_t least = 1024 * bs < 128 * CFG_MIB ? 1024 * bs : 128 * CFG_MIB;
        pq(need, (int64_t)least);
        pq(block, (int64_t)bs);
        if (cfg->cfg_caller == 3)
            ERR(j.ctx, "Journal Size must be least %s for new file systems with blocksize of %s", need, block);
        else
            WARN(j.ctx,
                 "DANGER! Journal size must be least %s for a file systems with blocksize of %s. You must increase "
                 "the journal size using the GUI or see the man page for zrupdatefs for more information.",
                 need, block);
    }
    // j refers to the element on the handle, so the raised size is what later code reads. With
    // blocks of 512 KiB the floor is 20 MiB. The assignment comes before the warning because the
    // message prints the new value.
    if (bvalid && j.value < 40 * bs) {
        j.value = 40 * bs;
        WARN(j.ctx,
             "Journal Size must be least %d FS Block Size units - changing Journal Size to minimum valid size (%ld "
             "bytes)",
             40, (long)j.value);
    }
}

// Brings the width to bytes whichever unit it was given in, so that the comparison with the
// allocation session size at the end works in one unit. An invalid block size ends the check
// early, which also keeps the divisions by bs away from zero.
static void check_inode_stripe_width(zrfs_config_t *cfg, bool bvalid, uint64_t bs)
{
    Globals_t *g = &cfg->cfg_globals;
    element_uint64 &w = g->gl_InodeStripeWidth;
    if (!el_set(w) || w.value == 0 || !bvalid)
        return;
    uint64_t width;
    if (el_bytes(w)) {
        if (w.value % bs != 0)
            ERR(w.ctx, "InodeStripeWidth expressed in bytes (with a suffix) must be a multiple of FsBlockSize");
        if (w.value > CFG_TIB)
            ERR(w.ctx, "Inode Stripe Width must be <= %ld bytes.  %ld specified", (long)CFG_TIB, (long)w.value);
        width = w.value;
    } else {
        // Compared by division: the product may not fit in 64 bits.
        if (w.value > CFG_TIB / bs)
            ERR(w.ctx, "Inode Stripe Width must be <= %ld bytes.  %ld blocks specified", (long)CFG_TIB,
                (long)w.value);
        // Saturates instead of wrapping: a wrapped product could come out smaller than the session
        // size and draw a warning that does not apply.
        width = w.value > UINT64_MAX / bs ? UINT64_MAX : w.value * bs;
    }
    // An explicit size decides alone, even when it is 0, in which case no width is smaller and
    // nothing is reported. Only without one does the switch count, and it is then compared with a
    // fixed 1 GiB.
    if (el_explicit(g->gl_AllocSessionReservationSize)) {
        if (width < g->gl_AllocSessionReservationSize.value)
            WARN(w.ctx, "Ignoring Inode Stripe Width since smaller than AllocSessionReservationSize %ld",
                 (long)g->gl_AllocSessionReservationSize.value);
    } else if (el_explicit(g->gl_AllocSessionReservation) && g->gl_AllocSessionReservation.value == 1) {
        if (width < CFG_GIB)
            WARN(w.ctx, "Ignoring Inode Stripe Width since smaller than AllocSessionReservation %d", 1073741824);
    }
}

static void check_allocation_sessions(zrfs_config_t *cfg)
{
    Globals_t *g = &cfg->cfg_globals;
    element_uint64 &size = g->gl_AllocSessionReservationSize;
    if (el_explicit(g->gl_AllocSessionReservation) && el_explicit(size))
        WARN(size.ctx, "overriding old AllocSessionReservation config with new parameter of "
                       "AllocSessionReservationSize.");
    // Zero is accepted without a range check. Any other size must lie between 128 MiB and 1 TiB,
    // both included, and be a whole number of MiB, so 128 MiB plus one byte fails on the
    // remainder.
    if (el_explicit(size) && size.value != 0 &&
        (size.value < 128 * CFG_MIB || size.value > CFG_TIB || size.value % CFG_MIB != 0))
        ERR(size.ctx, "AllocSessionReservationSize must be between 128 MBs and 1048576 MBs and a multiple of MBs.");
    // The strategy is only warned about; its stored value stays as it was given.
    if (cfg_ASR_set(cfg) && el_set(g->gl_AllocationStrategy) && g->gl_AllocationStrategy.value != 1)
        WARN(g->gl_AllocationStrategy.ctx,
             "AllocationStrategy must be Round Robin (\"round\") when AllocSessionReservation is enabled.  Ignoring "
             "allocation strategy setting.");
}

// Values are stored unsigned, so a negative id is recovered through int64_t: a stored 2^64 - 2
// reads as -2 and passes, while 4294967294 stays positive, exceeds INT32_MAX and is an error.
static void check_signed32(zrfs_config_t *cfg, const element_uint64 &e, const char *text)
{
    int64_t v = (int64_t)e.value;
    if (el_set(e) && (v < INT32_MIN || v > INT32_MAX))
        ERR(e.ctx, "%s", text);
}

// Does more than check: it fills in a missing block size, re-encodes a large extent threshold, may
// raise the journal size and may switch on RestoreJournal. Later steps read these changed values,
// so the order of the blocks matters. No finding ends the method early.
int validate_cfg_globals(zrfs_config_t *cfg)
{
    int before = cfg->cfg_num_errors;
    Globals_t *g = &cfg->cfg_globals;
    const int caller = cfg->cfg_caller;

    if (el_set(g->gl_BrlResyncTimeout) && g->gl_BrlResyncTimeout.value > 60)
        ERR(g->gl_BrlResyncTimeout.ctx, "brlResyncTimeout is too large.  The maximum duration is 60 seconds.");

    if (el_set(g->gl_BufferCacheSize)) {
        const element_uint64 &b = g->gl_BufferCacheSize;
        // Caller 3 gets an error for anything below 32 MiB. The others get one only below 131072
        // bytes and a warning from there up to 32 MiB, so 16 MiB fails for caller 3 and merely
        // warns elsewhere.
        if (caller == 3) {
            if ((int64_t)b.value < (int64_t)(32 * CFG_MIB))
                ERR(b.ctx, "Buffer Cache Size '0x%lx' is too small (minimum 32MB).", (unsigned long)b.value);
        } else if (b.value < 131072) {
            ERR(b.ctx, "Buffer Cache Size '0x%lx' is too small (recommended minimum 32MB).", (unsigned long)b.value);
        } else if (b.value < 32 * CFG_MIB) {
            WARN(b.ctx, "Buffer Cache Size '0x%lx' is smaller than recommended minimum 32MB", (unsigned long)b.value);
        }
        if (b.value > 536870912000ull)
            ERR(b.ctx, "Buffer Cache Size is too large (maximum %ld).", 536870912000l);
        uint64_t ram = get_ram_size_in_bytes();
        // A RAM size of 0 is treated as not known; without that test every nonzero cache size
        // would draw the warning.
        if (ram != 0 && ram < b.value)
            WARN(b.ctx, "Buffer Cache Size %ld exceeds system RAM size %ld", (long)b.value, (long)ram);
    }

    // strnlen looks at no more than CFG_PATH_LEN bytes, so a text without a terminator in that
    // span is reported instead of being read further.
    if (el_set(g->gl_EventFileDir) && strnlen(g->gl_EventFileDir.value, CFG_PATH_LEN) >= CFG_PATH_LEN)
        ERR(g->gl_EventFileDir.ctx, "eventFileDir path must be %d bytes or fewer", CFG_PATH_LEN - 1);

    element_uint64 &ect = g->gl_ExtentCountThreshold;
    if (el_set(ect) && ect.value != CFG_EXTENT_THRESHOLD_DEFAULT) {
        // The limit is 32767 * 1024, the largest count that fits in 15 bits of 1024-extent units.
        // Above 32767 the count is stored in those units: 40960 >> 10 is 40 and becomes 0x8028.
        // The remainder is lost, so 40000 is stored as 39 units, or 39936 extents. The default
        // value skips both the range check and the encoding.
        if (ect.value > 33553408)
            ERR(ect.ctx, "Extent Count Threshold must be between 0 and 33553408");
        else if (ect.value > 32767)
            ect.value = 0x8000 | (ect.value >> 10);   // top bit: the rest counts units of 1024 extents
    }

    element_uint64 &fsbs = g->gl_FsBlockSize;
    bool bvalid = true;
    if (!el_set(fsbs)) {
        // Gives the checks below, and validate_cfg_disktypes, which reads the setting again, a
        // block size to work with when none was given.
        fsbs.value = 4096;
    } else if (!pow2(fsbs.value) || fsbs.value < 4096 || fsbs.value > 524288) {
        ERR(fsbs.ctx, "FS Block Size must be a power of 2 between 4K and 512K (inclusive)");
        // bs still takes the rejected value, possibly 0, so a check that divides by bs must test
        // bvalid first.
        bvalid = false;
    }
    const uint64_t bs = fsbs.value;

    if (el_set(g->gl_FsCapacityThreshold) && g->gl_FsCapacityThreshold.value > 100)
        ERR(g->gl_FsCapacityThreshold.ctx, "'Fs Capacity Threshold' must be between 0 and 100");

    if (el_set(g->gl_InodeCacheSize) && g->gl_InodeCacheSize.value < 4096)
        ERR(g->gl_InodeCacheSize.ctx, "Inode Cache Size (%ld) too small, minimum size: 4096",
            (long)g->gl_InodeCacheSize.value);

    // Zero passes silently, 1 to 9 is an error, and 10 or more is accepted with a warning.
    if (el_set(g->gl_InodeDeleteMax) && g->gl_InodeDeleteMax.value != 0) {
        if (g->gl_InodeDeleteMax.value < 10)
            ERR(g->gl_InodeDeleteMax.ctx, "Inode Delete Max must be at least %d blocks per second.", 10);
        else
            WARN(g->gl_InodeDeleteMax.ctx, "Changing Inode Delete Max is not recommended");
    }

    check_inode_expand(cfg, g->gl_InodeExpandMin, bvalid, bs, "Inode Expand Min");
    check_inode_expand(cfg, g->gl_InodeExpandMax, bvalid, bs, "Inode Expand Max");
    check_inode_expand(cfg, g->gl_InodeExpandInc, bvalid, bs, "Inode Expand Inc");
    check_inode_stripe_width(cfg, bvalid, bs);
    check_journal(cfg, bvalid, bs);

    if (el_set(g->gl_MaxLogSize) && g->gl_MaxLogSize.value < CFG_MIB)
        ERR(g->gl_MaxLogSize.ctx, "Max Log Size (%ld) too small, (min: 1M)", (long)g->gl_MaxLogSize.value);

    if (el_set(g->gl_QuotaHistoryDays) && g->gl_QuotaHistoryDays.value > 3650)
        ERR(g->gl_QuotaHistoryDays.ctx, "Days of Quota History to Keep (%ld) too large, (max: 3650)",
            (long)g->gl_QuotaHistoryDays.value);

    // The multiple test needs a size in bytes and a valid block size; a nonzero size in another
    // unit passes unchecked.
    if (el_set(g->gl_PerfectFitSize)) {
        const element_uint64 &p = g->gl_PerfectFitSize;
        if (p.value == 0)
            ERR(p.ctx, "Perfect Fit Size must be non-zero.");
        else if (bvalid && el_bytes(p) && p.value % bs != 0)
            ERR(p.ctx, "Perfect Fit Size must be a multiple of fsBlockSize.");
    }

    if (el_on(g->gl_RenameTracking) && !el_on(g->gl_Tierwarden))
        ERR(g->gl_RenameTracking.ctx, "Rename Tracking requires Tierwarden to be enabled.\n");

    // Tierwarden implies RestoreJournal unless that was set explicitly. The implied value carries
    // Tierwarden's context, so a message about it leads to the setting that caused it. This has to
    // happen before the next test, which would otherwise warn about a journal that was simply left
    // out.
    if (el_on(g->gl_Tierwarden) && !el_explicit(g->gl_RestoreJournal))
        set_boolean(&g->gl_RestoreJournal, 1, g->gl_Tierwarden.ctx);

    if (el_on(g->gl_Tierwarden) && g->gl_RestoreJournal.value == 0)
        WARN(g->gl_Tierwarden.ctx,
             "Tierwarden requires RestoreJournal to be enabled. Disaster recovery information has been lost. "
             "RestoreJournal must be enabled and the file system restarted to create a new metadata dump and recover "
             "from this error.");

    if (!el_on(g->gl_GlobalSuperUser)) {
        // Messages prefer the place where GlobalSuperUser itself was given; when it has no
        // context, they point at the setting that requires it.
        config_context *gsu = g->gl_GlobalSuperUser.ctx;
        if (el_on(g->gl_Tierwarden))
            ERR(gsu != nullptr ? gsu : g->gl_Tierwarden.ctx, "Tierwarden requires GlobalSuperUser to be enabled");
        if (el_on(g->gl_QvPolicy))
            ERR(gsu != nullptr ? gsu : g->gl_QvPolicy.ctx, "qvPolicy requires GlobalSuperUser to be enabled");
    }

    if (el_set(g->gl_RestoreJournalDir) && strnlen(g->gl_RestoreJournalDir.value, CFG_PATH_LEN) >= CFG_PATH_LEN)
        ERR(g->gl_RestoreJournalDir.ctx, "restoreJournalDir path must be %d bytes or fewer", CFG_PATH_LEN - 1);

    if (el_set(g->gl_RestoreJournalMaxHours) && g->gl_RestoreJournalMaxHours.value > 168)
        ERR(g->gl_RestoreJournalMaxHours.ctx, "restoreJournalMaxHours must be between %d and %d hours", 0, 168);

    if (el_set(g->gl_RestoreJournalMaxMB) && g->gl_RestoreJournalMaxMB.value > 102400)
        ERR(g->gl_RestoreJournalMaxMB.ctx, "Restore Journal Max Mb must be between %d and %d MB", 0, 102400);

    element_uint64 &sa = g->gl_StripeAlignSize;
    if (el_set(sa)) {
        // A value equal to the unset marker counts as not given, so the mark on its context is
        // cleared. The branch also keeps the marker out of the multiple test, where it would be
        // taken for a real size.
        if (sa.value == CFG_UNSET_U64)
            sa.ctx->set = 0;
        else if (el_bytes(sa) && bvalid && sa.value % bs != 0)
            ERR(sa.ctx, "Stripe Align Size expressed in bytes must be a multiple of fsBlockSize.");
        if (el_explicit(sa) && sa.value != 0 && cfg_ASR_set(cfg))
            WARN(sa.ctx, "Ignoring Stripe Align Size since  AllocationSessionReservation is enabled.");
    }

    check_signed32(cfg, g->gl_UnixNobodyUidOnWindows,
                   "'Unix Nobody UID On Windows must be between -2147483648 and 2147483647.");
    check_signed32(cfg, g->gl_UnixNobodyGidOnWindows,
                   "'Unix Nobody GID On Windows must be between -2147483648 and 2147483647.");

    // The limit is octal and leaves just the nine permission bits; 01000 is already too large.
    if (el_set(g->gl_UnixFileCreationModeOnWindows) && g->gl_UnixFileCreationModeOnWindows.value > 0777)
        ERR(g->gl_UnixFileCreationModeOnWindows.ctx, "Unix File Creation Mode On Windows must be between 0 and 0777.");
    if (el_set(g->gl_UnixDirectoryCreationModeOnWindows) && g->gl_UnixDirectoryCreationModeOnWindows.value > 0777)
        ERR(g->gl_UnixDirectoryCreationModeOnWindows.ctx,
            "Unix Directory Creation Mode On Windows must be between 0 and 0777.");

    check_allocation_sessions(cfg);

    if (caller == 3 && el_set(g->gl_HaFsType) && g->gl_HaFsType.value == 1) {
        if (el_on(g->gl_Tierwarden) || el_on(g->gl_QvPolicy))
            ERR(g->gl_HaFsType.ctx, "The HA Shared file system cannot be Tierwarden or Replication/Dedup enabled");
        // Also sees the journal that Tierwarden switched on above, so enabling Tierwarden alone
        // can lead to both errors in this block.
        if (el_on(g->gl_RestoreJournal))
            ERR(g->gl_HaFsType.ctx, "The HA Shared file system cannot have RestoreJournal enabled.");
    }

    if (el_on(g->gl_NamedStreams)) {
        if (el_on(g->gl_Tierwarden))
            ERR(g->gl_NamedStreams.ctx, "Tierwarden cannot be enabled if Named Streams is enabled.");
        if (el_on(g->gl_QvPolicy))
            ERR(g->gl_NamedStreams.ctx, "QvPolicy cannot be enabled if Named Streams is enabled.");
    }

    // Refused whatever the caller and the other settings are.
    if (el_on(g->gl_CaseInsensitive))
        ERR(g->gl_CaseInsensitive.ctx, "Enabling CaseInsensitive for Quelvorn MDCs is not allowed.");

    return grew(cfg, before);
}

// ---- Disk types -----------------------------------------------------------

int validate_cfg_disktypes(zrfs_config_t *cfg)
{
    int before = cfg->cfg_num_errors;
    // Returning here means that n is at least 1 below, so neither allocation asks for zero bytes.
    if (TAILQ_EMPTY(&cfg->cfg_disktypes)) {
        ERR(nullptr, "no diskTypes defined");
        return grew(cfg, before);
    }
    int n = 0;
    cfg_disktype *dt;
    TAILQ_FOREACH(dt, &cfg->cfg_disktypes, dt_link)
        n++;
    // Two parallel arrays in list order: names is what the duplicate search compares, and dts
    // leads from an index it returns back to the record.
    cfg_disktype **dts = (cfg_disktype **)cfg_malloc(sizeof *dts * (size_t)n);
    const char **names = (const char **)cfg_malloc(sizeof *names * (size_t)n);
    cfg_dups dups = {};
    if (dts == nullptr || names == nullptr) {
        cfg_free(dts);
        cfg_free(names);
        ERR(nullptr, "Unable to allocate memory for configuration check");
        return -1;
    }
    int i = 0;
    TAILQ_FOREACH(dt, &cfg->cfg_disktypes, dt_link) {
        dts[i] = dt;
        names[i++] = dt->dt_typename.value;
    }
    // Failure is an error but not a stop: the sector size checks need no duplicate data, and the
    // loop tests dups.group for null before using it.
    if (cfg_dups_by_name(&dups, names, n, 0) != 0)
        ERR(nullptr, "Unable to allocate memory for configuration check");
    // Relies on validate_cfg_globals having run, which puts 4096 here when no block size was
    // given.
    const uint64_t bs = cfg->cfg_globals.gl_FsBlockSize.value;
    for (i = 0; i < n; i++) {
        // Only the member whose index is the group number walks the chain. Three types of one name
        // at 0, 2 and 5 therefore give two errors, at 2 and 5, and none at the first definition.
        if (dups.group != nullptr && dups.group[i] == i)
            for (int j = dups.next[i]; j >= 0; j = dups.next[j])
                ERR(dts[j]->dt_typename.ctx, "diskType: typeName '%s' duplicate definition", dts[j]->dt_typename.value);
        const element_uint64 &ss = dts[i]->dt_sectorsize;
        const char *name = dts[i]->dt_typename.value;
        if (!el_set(ss))
            continue;
        // The first failing test wins, so a type gets at most one sector size error: 100 is
        // reported as too small and not also as no power of 2.
        if (ss.value < 512)
            ERR(ss.ctx, "Sector Size %ld in diskType '%s' is too small (min: 512 bytes)", (long)ss.value, name);
        else if (ss.value > 65536)
            ERR(ss.ctx, "sectorSize %ld in diskType '%s' is too large (max: 65536)", (long)ss.value, name);
        else if (ss.value > bs)
            ERR(ss.ctx,
                "sectorSize %ld in diskType '%s' is too large, must be less than or equal to the file system "
                "blocksize (currently %ld)",
                (long)ss.value, name, (long)bs);
        else if (!pow2(ss.value))
            ERR(ss.ctx, "sectorSize in diskType '%s' must be a power of 2", name);
    }
    cfg_dups_free(&dups);
    cfg_free(dts);
    cfg_free(names);
    return grew(cfg, before);
}

// ---- Automatic affinities -------------------------------------------------

static int cmp_str(const void *a, const void *b) { return strcmp(*(const char *const *)a, *(const char *const *)b); }

// The affinity names the stripe groups list (sorted for lookups), and every
// extension with its owner: automatic affinities by position, the no-affinity
// sets after all of them.
typedef struct affinity_index {
    // Points at the configuration's own texts, as exts does, so the configuration must stay
    // unchanged while the index is in use.
    const char **afnames;
    int naf;
    const char **exts;
    // Runs parallel to exts. With three automatic affinities their extensions have owners 0, 1 and
    // 2, and those of every no-affinity set have owner 3, the value of naa.
    int *owner;
    // Number of entries in exts and owner: first the announced count used for sizing, after
    // filling the count really stored.
    int next;
    int naa;
    // Chains equal extensions by their index in exts.
    cfg_dups dups;
} affinity_index;

// Releases the arrays but not the texts, which belong to the configuration. It is also called
// after a failed build; the build clears the structure first, so what was not reached is null.
static void affinity_index_free(affinity_index *ix)
{
    cfg_dups_free(&ix->dups);
    cfg_free(ix->afnames);
    cfg_free(ix->exts);
    cfg_free(ix->owner);
}

// Goes over the lists twice, once to size the arrays and once to fill them. The fill order is a
// contract: validate_cfg_autoaffinities walks the automatic affinities in the same order and
// counts along to find its entries. The caller must free the index after a false result as well.
static bool affinity_index_build(zrfs_config_t *cfg, affinity_index *ix)
{
    *ix = {};
    cfg_stripegroup *sg;
    cfg_affinity *af;
    cfg_autoaffinity *aa;
    cfg_noaffinity *na;
    cfg_extension *x;
    TAILQ_FOREACH(sg, &cfg->cfg_stripegroups, sg_link)
        SLIST_FOREACH(af, &sg->sg_affinities, af_link)
            ix->naf++;
    TAILQ_FOREACH(aa, &cfg->cfg_autoaffinity, aa_link) {
        ix->naa++;
        // Sizing trusts the count kept on each set, while filling walks the actual list, so the
        // count must never be below the length of the list.
        ix->next += aa->aa_num_extensions;
    }
    TAILQ_FOREACH(na, &cfg->cfg_noaffinity, na_link)
        ix->next += na->na_num_extensions;
    // The extra element keeps the request above zero bytes when no stripe group lists an affinity.
    ix->afnames = (const char **)cfg_malloc(sizeof(char *) * (size_t)(ix->naf + 1));
    ix->exts = (const char **)cfg_malloc(sizeof(char *) * (size_t)(ix->next + 1));
    ix->owner = (int *)cfg_malloc(sizeof(int) * (size_t)(ix->next + 1));
    if (ix->afnames == nullptr || ix->exts == nullptr || ix->owner == nullptr)
        return false;
    int a = 0, e = 0, p = 0;
    TAILQ_FOREACH(sg, &cfg->cfg_stripegroups, sg_link)
        SLIST_FOREACH(af, &sg->sg_affinities, af_link)
            ix->afnames[a++] = af->af_str.value;
    // Sorted with the same comparator that the later bsearch uses, which the search depends on.
    qsort(ix->afnames, (size_t)ix->naf, sizeof *ix->afnames, cmp_str);
    TAILQ_FOREACH(aa, &cfg->cfg_autoaffinity, aa_link) {
        SLIST_FOREACH(x, &aa->aa_extensions, ex_link) {
            ix->exts[e] = x->ex_extension.value;
            ix->owner[e++] = p;
        }
        p++;
    }
    TAILQ_FOREACH(na, &cfg->cfg_noaffinity, na_link)
        SLIST_FOREACH(x, &na->na_extensions, ex_link) {
            ix->exts[e] = x->ex_extension.value;
            ix->owner[e++] = ix->naa;
        }
    // The duplicate search must see only entries that were filled in, so the announced total gives
    // way to the stored one.
    ix->next = e;
    return cfg_dups_by_name(&ix->dups, ix->exts, ix->next, 1) == 0;
}

// An extension may lead to one mapping only. Each extension of an automatic affinity looks forward
// for an equal one under another owner, so a clashing pair is reported from its earlier side;
// repeats within one affinity are passed over. Without automatic affinities nothing is checked,
// not even the no-affinity sets.
int validate_cfg_autoaffinities(zrfs_config_t *cfg)
{
    int before = cfg->cfg_num_errors;
    if (TAILQ_EMPTY(&cfg->cfg_autoaffinity))
        return 0;
    affinity_index ix;
    if (!affinity_index_build(cfg, &ix)) {
        affinity_index_free(&ix);
        ERR(nullptr, "Unable to allocate memory for configuration check");
        return -1;
    }
    // These replay the fill of affinity_index_build: e is the index into exts and p the owner's
    // position. Both must advance exactly as they did there, or dups.next[e] would belong to a
    // different extension.
    int e = 0, p = 0;
    cfg_autoaffinity *aa;
    cfg_extension *x;
    TAILQ_FOREACH(aa, &cfg->cfg_autoaffinity, aa_link) {
        const char *name = aa->aa_affinity.value;
        config_context *ctx = aa->aa_affinity.ctx;
        // The key is the address of name because cmp_str expects pointers to string pointers, as
        // it gets for the array elements.
        if (bsearch(&name, ix.afnames, (size_t)ix.naf, sizeof *ix.afnames, cmp_str) == nullptr)
            ERR(ctx, "autoAffinity: affinity '%s' needs to be in a StripeGroup", name);
        SLIST_FOREACH(x, &aa->aa_extensions, ex_link) {
            // The first later item of the same extension under another
            // owner: a later automatic affinity, else a no-affinity set.
            int j = ix.dups.next[e];
            // If affinity 0 lists an extension twice and affinity 2 lists it once, the search from
            // the first entry skips the second, which has owner 0, and stops at owner 2.
            while (j >= 0 && ix.owner[j] == p)
                j = ix.dups.next[j];
            const char *ext = x->ex_extension.value;
            bool empty = strcmp(ext, CFG_NULL_EXTENSION) == 0;
            if (j >= 0) {
                // naa is the first owner number that is not an automatic affinity, so this
                // comparison tells the two kinds of clash apart.
                if (ix.owner[j] < ix.naa) {
                    if (empty)
                        ERR(ctx, "autoAffinity: EMPTY extension is duplicated with another mapping");
                    else
                        ERR(ctx, "autoAffinity: extension '%s' is duplicate autoaffinity mapping", ext);
                } else {
                    if (empty)
                        ERR(ctx, "noAffinity: EMPTY extension is duplicated with another mapping");
                    else
                        ERR(ctx, "noAffinity: extension '%s' is duplicate with autoaffinity mapping", ext);
                }
                // Follows the specific message above, so one clash adds two to the error count.
                if (empty)
                    ERR(ctx, "autoAffinity: EMPTY extension in duplicate auto or no affinity mapping(s)");
                else
                    ERR(ctx, "autoAffinity: extension '%s' in duplicate auto or no affinity mapping(s)", ext);
            }
            e++;
        }
        p++;
    }
    affinity_index_free(&ix);
    return grew(cfg, before);
}

// ---- Disks ----------------------------------------------------------------

typedef struct named_pos {
    const char *name;
    // Position in the unsorted array, which leads back to the record after sorting and settles the
    // order of equal names.
    int pos;
} named_pos;

// qsort promises no order for equal items, so equal names are ordered by position; find_disktype
// relies on this to return the earliest definition. The difference of the two comparisons is 1, 0
// or -1.
static int cmp_named_pos(const void *a, const void *b)
{
    const named_pos *x = (const named_pos *)a, *y = (const named_pos *)b;
    int c = strcmp(x->name, y->name);
    return c != 0 ? c : (x->pos > y->pos) - (x->pos < y->pos);
}

// The first disk type of that name, by binary search over the types sorted
// by name and then definition order.
static cfg_disktype *find_disktype(named_pos *sorted, int n, cfg_disktype **dts, const char *name)
{
    // Names before lo are smaller than the one sought, and names from hi on are not, so the loop
    // ends at the first match if there is one. For B in A, B, B, C, hi goes from 4 to 2 to 1, then
    // lo becomes 1.
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (strcmp(sorted[mid].name, name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo equals n when every name is smaller, so the bound is tested before the entry is read.
    return lo < n && strcmp(sorted[lo].name, name) == 0 ? dts[sorted[lo].pos] : nullptr;
}

// Checks ordinals, labels and device names, and sets dk_disktype_p, which calc_disk_size needs.
// The result is 12 when the ordinal array cannot be had and otherwise -1 or 0, so callers should
// test for nonzero and not for -1.
int validate_disks(zrfs_config_t *cfg)
{
    int before = cfg->cfg_num_errors;
    // A negative count becomes 0; converted directly to unsigned it would turn into an enormous
    // bound.
    const uint64_t ndisks = (uint64_t)(cfg->cfg_num_disks > 0 ? cfg->cfg_num_disks : 0);
    unsigned char *seen = (unsigned char *)cfg_calloc(ndisks > 0 ? ndisks : 1, 1);
    if (seen == nullptr) {
        ERR(nullptr, "Unable to allocate memory for disk ordinal array");
        return 12;
    }
    int n = 0, ndt = 0;
    bool ok;
    cfg_disk **disks = cfg_disk_array(cfg, &n, &ok);
    cfg_disktype *dt;
    TAILQ_FOREACH(dt, &cfg->cfg_disktypes, dt_link)
        ndt++;
    cfg_disktype **dts = (cfg_disktype **)cfg_malloc(sizeof *dts * (size_t)(ndt + 1));
    named_pos *dtsorted = (named_pos *)cfg_malloc(sizeof *dtsorted * (size_t)(ndt + 1));
    const char **labels = (const char **)cfg_malloc(sizeof(char *) * (size_t)(n + 1));
    const char **devs = (const char **)cfg_malloc(sizeof(char *) * (size_t)(n + 1));
    // One zeroed block serves as two flag arrays: labels use the first n bytes, device names the n
    // bytes after them.
    unsigned char *reported = (unsigned char *)cfg_calloc((size_t)n + 1, 2);
    cfg_dups ldups = {}, ddups = {};
    bool have = ok && dts != nullptr && dtsorted != nullptr && labels != nullptr && devs != nullptr &&
                reported != nullptr;
    if (have) {
        int i = 0;
        TAILQ_FOREACH(dt, &cfg->cfg_disktypes, dt_link) {
            dts[i] = dt;
            dtsorted[i] = {dt->dt_typename.value, i};
            i++;
        }
        // Sorting once lets each disk find its type by binary search instead of a walk over all
        // types.
        qsort(dtsorted, (size_t)ndt, sizeof *dtsorted, cmp_named_pos);
        for (i = 0; i < n; i++) {
            labels[i] = disks[i]->dk_label.value;
            devs[i] = disks[i]->dk_devicename.value[0] != '\0' ? disks[i]->dk_devicename.value : nullptr;
        }
        have = cfg_dups_by_name(&ldups, labels, n, 0) == 0 && cfg_dups_by_name(&ddups, devs, n, 0) == 0;
    }
    if (!have) {
        if (ok)
            ERR(nullptr, "Unable to allocate memory for configuration check");
    } else {
        // A duplicate is reported by the first of its kind that gets this far.
        unsigned char *lrep = reported, *drep = reported + n;
        for (int i = 0; i < n; i++) {
            cfg_disk *d = disks[i];
            const char *label = d->dk_label.value;
            // Must come before the ordinal is used as an index into seen. Ordinals start at 0, so
            // with 4 disks an ordinal of 4 is out of bounds. Such a disk skips the remaining
            // checks, and its dk_disktype_p is left as it was.
            if (d->dk_ordinal.value >= ndisks) {
                ERR(d->dk_ordinal.ctx, "Disk ordinal out of bounds for disk '%s'", label);
                continue;
            }
            if (seen[d->dk_ordinal.value])
                ERR(d->dk_ordinal.ctx, "Duplicate disk ordinal %ld for disk '%s'", (long)d->dk_ordinal.value, label);
            seen[d->dk_ordinal.value] = 1;
            int gl = ldups.group[i];
            // The chain is walked from disk i and not from the head of the group, since the head
            // may have been skipped for its ordinal. The flag keeps later members from reporting
            // the same group again.
            if (gl >= 0 && !lrep[gl]) {
                lrep[gl] = 1;
                for (int j = ldups.next[i]; j >= 0; j = ldups.next[j])
                    ERR(disks[j]->dk_label.ctx, "diskLabel '%s' duplicate definition", disks[j]->dk_label.value);
            }
            int gd = ddups.group[i];
            // Pairs disk i with each later disk on the same device: a device shared by disks 0, 3
            // and 4 gives two errors, 0 with 3 and 0 with 4.
            if (gd >= 0 && !drep[gd]) {
                drep[gd] = 1;
                for (int j = ddups.next[i]; j >= 0; j = ddups.next[j])
                    ERR(disks[j]->dk_devicename.ctx, "deviceName '%s' duplicate defined in disks '%s' and '%s'",
                        d->dk_devicename.value, label, disks[j]->dk_label.value);
            }
            // Stored even when null, so a link from an earlier validation does not survive a type
            // that is no longer found.
            d->dk_disktype_p = find_disktype(dtsorted, ndt, dts, d->dk_disktype.value);
            if (d->dk_disktype_p == nullptr)
                ERR(d->dk_disktype.ctx, "diskType '%s' for disk '%s' not defined in config", d->dk_disktype.value,
                    label);
        }
    }
    // Stands outside the branches above, so it is tested even when the lookup tables could not be
    // built. n is the number of disks collected, not the count on the handle that bounds the
    // ordinals.
    if ((uint64_t)n > CFG_MAX_DISKS)
        ERR(nullptr, "Too many disks in configuration (max: 512)");
    cfg_dups_free(&ldups);
    cfg_dups_free(&ddups);
    cfg_free(reported);
    cfg_free(devs);
    cfg_free(labels);
    cfg_free(dtsorted);
    cfg_free(dts);
    cfg_free(disks);
    cfg_free(seen);
    return grew(cfg, before);
}

// Multiplies the sector count by the sector size of the disk's type. Without the link set by
// validate_disks it returns -1 and leaves *size untouched.
int calc_disk_size(zrfs_config_t *cfg, cfg_disk *disk, uint64_t *size)
{
    if (disk == nullptr || disk->dk_disktype_p == nullptr)
        return -1;
    uint64_t ss = disk->dk_disktype_p->dt_sectorsize.value;
    // A sector size of 0 would make the disk empty and the overflow test below divide by zero.
    // With 512 in its place, 1000 sectors count as 512000 bytes.
    if (ss == 0) {
        syslog(LOG_DEBUG, "add_data_space: sectorsize used as 512!.\n");
        ss = 512;
    }
    // Dividing first detects an overflow before it happens; the size then stays at UINT64_MAX
    // instead of wrapping to a small number.
    uint64_t sectors = disk->dk_disktype_p->dt_sectors.value;
    *size = sectors > UINT64_MAX / ss ? UINT64_MAX : sectors * ss;
    return 0;
}

// ---- Closing steps --------------------------------------------------------

// The disks of a list by their key: slots[k] is the disk whose key is k. Null
// when a key is out of range or taken twice, or memory runs out (an error
// message then says which).
static cfg_disk **place_disks(zrfs_config_t *cfg, cfg_disk **disks, int n, element_uint64 cfg_disk::*key,
                              size_t nslots, const char *out_of_range)
{
    // Zeroed, so a null slot means that its key is still free. The caller frees the array, which
    // only borrows the disks.
    cfg_disk **slots = (cfg_disk **)cfg_calloc(nslots > 0 ? nslots : 1, sizeof *slots);
    if (slots == nullptr) {
        ERR(nullptr, "Unable to allocate memory for sorting disks");
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        // The member pointer picks the field, so one routine serves both ordinals and stripe group
        // indexes. Keys 2, 0 and 1 go to the slots of those numbers, and reading the slots upwards
        // then gives sorted order without comparing disks.
        uint64_t k = (disks[i]->*key).value;
        // The range is tested first so that slots is never read past its end. A key taken twice
        // gets the same message as one out of range.
        if (k >= nslots || slots[k] != nullptr) {
            ERR(nullptr, "%s", out_of_range);
            cfg_free(slots);
            return nullptr;
        }
        slots[k] = disks[i];
    }
    return slots;
}

// Rebuilds the file system's disk list in ordinal order. The new order is complete in slots before
// the list is touched, so a failure leaves the old list as it was.
int sort_disks(zrfs_config_t *cfg)
{
    int before = cfg->cfg_num_errors;
    int n;
    bool ok;
    cfg_disk **disks = cfg_disk_array(cfg, &n, &ok);
    size_t nslots = (size_t)(cfg->cfg_num_disks > 0 ? cfg->cfg_num_disks : 0);
    cfg_disk **slots = ok ? place_disks(cfg, disks, n, &cfg_disk::dk_ordinal, nslots,
                                        "Internal error in sort_disks(): disks's global index greater than total "
                                        "number of disks in config")
                          : nullptr;
    if (slots != nullptr) {
        // Empties only the list head; the disks stay reachable through slots, and each insertion
        // rewrites their dk_fslink.
        TAILQ_INIT(&cfg->cfg_fsdisks);
        // Gaps are passed over; they occur when fewer disks were collected than cfg_num_disks
        // announces.
        for (size_t k = 0; k < nslots; k++)
            if (slots[k] != nullptr)
                TAILQ_INSERT_TAIL(&cfg->cfg_fsdisks, slots[k], dk_fslink);
    }
    cfg_free(slots);
    cfg_free(disks);
    return grew(cfg, before);
}

// Does for each stripe group what sort_disks does for the file system, by dk_index and through
// dk_link. That link is separate from dk_fslink, so neither sort disturbs the other's list. A
// group that fails keeps its old order, and the loop goes on to the next.
int sort_disks_in_sg(zrfs_config_t *cfg)
{
    int before = cfg->cfg_num_errors;
    cfg_stripegroup *sg;
    TAILQ_FOREACH(sg, &cfg->cfg_stripegroups, sg_link) {
        int n;
        bool ok;
        cfg_disk **disks = cfg_sg_disk_array(cfg, sg, &n, &ok);
        size_t nslots = (size_t)(sg->sg_num_disks > 0 ? sg->sg_num_disks : 0);
        cfg_disk **slots = ok ? place_disks(cfg, disks, n, &cfg_disk::dk_index, nslots,
                                            "Internal error in sort_disks_in_sg(): disks's index greater than total "
                                            "number of disks in stripe group")
                              : nullptr;
        if (slots != nullptr) {
            TAILQ_INIT(&sg->sg_disks);
            for (size_t k = 0; k < nslots; k++)
                if (slots[k] != nullptr)
                    TAILQ_INSERT_TAIL(&sg->sg_disks, slots[k], dk_link);
        }
        cfg_free(slots);
        cfg_free(disks);
    }
    return grew(cfg, before);
}

// Records as a trait whether the disks, taken group by group in list order, carry the ordinals 0,
// 1, 2 and so on. The findings are debug messages and never make the validation fail.
void check_for_out_of_order_disks(zrfs_config_t *cfg)
{
    cfg->cfg_traits.trait_unordered_disks = 0;
    // Runs on across groups: after a first group of two disks, the first disk of the second group
    // is expected to have ordinal 2.
    int counter = 0;
    cfg_stripegroup *sg;
    cfg_disk *d;
    TAILQ_FOREACH(sg, &cfg->cfg_stripegroups, sg_link) {
        TAILQ_FOREACH(d, &sg->sg_disks, dk_link) {
            if (d->dk_ordinal.value != (uint64_t)(int64_t)counter) {
                cfg->cfg_traits.trait_unordered_disks = 1;
                add_cfg_msg(cfg, d->dk_ordinal.ctx, CFG_MSG_DEBUG,
                            "disk %ld in sg %s is out of order with ordinal (is %ld should be %d)",
                            (long)d->dk_index.value, sg->sg_name.value, (long)d->dk_ordinal.value, counter);
            }
            counter++;
        }
    }
}

// Treats the unset marker in dk_index, the position within a stripe group, as the sign that a disk
// belongs to no group. The trait is cleared first, so a repeated validation does not keep an old
// result.
void check_for_unused_disks(zrfs_config_t *cfg)
{
    cfg->cfg_traits.trait_unused_disks = 0;
    cfg_disk *d;
    TAILQ_FOREACH(d, &cfg->cfg_fsdisks, dk_fslink) {
        if (d->dk_index.value == CFG_UNSET_U64) {
            cfg->cfg_traits.trait_unused_disks = 1;
            add_cfg_msg(cfg, d->dk_label.ctx, CFG_MSG_DEBUG, "disk %ld is unused", (long)d->dk_ordinal.value);
        }
    }
}

// Compares the summed data space with the minimum only while Reserved Space is on and the caller
// is at most 10. The caller then decides the outcome: one set gets a warning and the setting is
// switched off, another gets an error, and callers such as 8 and 9 get neither.
int check_total_dataspace(zrfs_config_t *cfg)
{
    int before = cfg->cfg_num_errors;
    const int caller = cfg->cfg_caller;
    element_boolean &rs = cfg->cfg_globals.gl_ReservedSpace;
    if (cfg->cfg_total_dataspace >= CFG_MIN_DATASPACE || caller > 10 || !el_on(rs))
        return 0;
    const long gib = (long)(CFG_MIN_DATASPACE / CFG_GIB);
    if (caller == 1 || caller == 2 || caller == 4 || caller == 7 || caller == 10) {
        WARN(rs.ctx, "Total data space is less than %ldG and Reserved Space is enabled - disabling Reserved Space.",
             gib);
        // Marked as given on a context of its own: the one it had may be
        // the context every default shares.
        config_context *own = _dup_context(cfg, rs.ctx);
        if (own != nullptr) {
            own->set = 1;
            set_boolean(&rs, 0, own);
        } else {
            // Without a context of its own the setting is still switched off, but its old context
            // is left alone because others may share it.
            rs.value = 0;
        }
    } else if (caller == 3 || caller == 5 || caller == 6) {
        ERR(rs.ctx,
            "Total data space is less than %ldG and Reserved Space is enabled.  If file system is meant to be less "
            "than %ldG, turn off Reserved Space and try again.",
            gib, gib);
    }
    return grew(cfg, before);
}

// ---- Order of the checks --------------------------------------------------

int validate_cfg_semantics(zrfs_config_t *cfg)
{
    int before = cfg->cfg_num_errors;
    // Summed afresh: a handle validated twice must not count its space twice.
    cfg->cfg_total_dataspace = 0;
    // The results are joined with |=, which does not short-circuit, so each check runs even after
    // an earlier one has failed.
    int failed = 0;
    failed |= validate_cfg_globals(cfg) != 0;
    failed |= validate_cfg_disktypes(cfg) != 0;
    failed |= validate_cfg_autoaffinities(cfg) != 0;
    failed |= validate_disks(cfg) != 0;
    failed |= validate_cfg_stripegroups(cfg) != 0;
    // After a failed check the keys may be repeated or out of range, and sorting would only add
    // errors that follow from the first. The results of the sorts can be dropped because their
    // errors raise the count compared at the end.
    if (!failed) {
        (void)sort_disks(cfg);
        (void)sort_disks_in_sg(cfg);
    }
    // Comes after the sorts so that it judges the final order of each group. It also runs when
    // they were skipped and then sees the order the lists already had.
    check_for_out_of_order_disks(cfg);
    check_for_unused_disks(cfg);
    (void)check_total_dataspace(cfg);
    // Compared with the count from the start, so errors from the sorts and from the data space
    // check make the validation fail too.
    return grew(cfg, before);
}
