// The disk and path tables of a mount and the host-wide label list (see
// zrdisk.h).
#include "client/vfs/zrdisk.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrras.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "common/zrlabel.h"

extern ModuleLogInfo_t zrdisk_log;
extern ModuleLogInfo_t zrpath_log;

namespace {
const char zr_srcfile[] = "client/vfs/zrdisk";

// Read size for the label area in ZrVerifyPath. That loop copies a full chunk per turn, so
// ZR_LABEL_READ_LEN has to be a multiple of this or the last copy would run past the label buffer.
constexpr uint32_t kReadChunk = 8192;

// Takes a sleeping lock the caller cannot do without: a failed take is
// tried again every second.
void write_lock_retry(zrRwlock_t *f_l)
{
    while (zrAcqWriteLock(f_l, ZR_LOCK_NOINTR) != ZR_OK)
        (void)ZrWait(1000000);
}
void read_lock_retry(zrRwlock_t *f_l)
{
    while (zrAcqReadLock(f_l, ZR_LOCK_NOINTR) != ZR_OK)
        (void)ZrWait(1000000);
}

// Valid only for nodes of FsList.fi_localdisks, whose links GetPmDisks initialises with the entry
// itself as data.
vhlabel_list_t *label_of(Link_t *f_l) { return static_cast<vhlabel_list_t *>(f_l->n_data); }

void free_label(vhlabel_list_t *f_e) { zrZoneFree(f_e, sizeof *f_e, noZone); }

bool is_proxy(const vhlabel_list_t *f_e) { return (f_e->path_info.path_state & PATH_PROXY) != 0; }

// Texts from a peer end inside their field.
bool same_name(const char *f_a, const char *f_b, size_t f_cap) { return linuxif_strncmp(f_a, f_b, f_cap) == 0; }

// Copies at most f_cap - 1 characters and then sets the last byte, so the result is terminated
// even when the source fills its field. f_cap must be at least 1.
void copy_text(char *f_to, const char *f_from, size_t f_cap)
{
    linuxif_strncpy(f_to, f_from, f_cap - 1);
    f_to[f_cap - 1] = '\0';
}

// ---- The table checksum ---------------------------------------------------

struct Cksum {
    // The running state is carried from word to word, so the same values in another order give
    // another sum; the order of the calls in cksum_disk and cksum_path is part of the result.
    uint32_t r = 55665;
    uint32_t sum = 0;
    void word(uint32_t f_w)
    {
        // Unsigned arithmetic, wrapping at 32 bits. For a first word of 0: 55665 >> 8 is 217,
        // (55665 + 217) * 52845 + 22719 gives 2953107009, which becomes both r and sum.
        r = (r + ((r >> 8) ^ f_w)) * 52845u + 22719u;
        sum += r;
    }
    // High half first, so the result does not depend on the byte order of the host.
    void u64(uint64_t f_v)
    {
        word(static_cast<uint32_t>(f_v >> 32));
        word(static_cast<uint32_t>(f_v));
    }
    // Bytes as big-endian words, the last one padded with zeros.
    void bytes(const char *f_p, size_t f_n)
    {
        // Five bytes "abcde" give two words, 0x61626364 and 0x65000000.
        for (size_t i = 0; i < f_n; i += 4) {
            uint32_t w = 0;
            for (size_t k = 0; k < 4; k++)
                w = (w << 8) | (i + k < f_n ? static_cast<uint8_t>(f_p[i + k]) : 0u);
            word(w);
        }
    }
};

// The name fields are hashed at their full size, so bytes behind the terminator count too:
// leftovers there would make two equal paths look different.
void cksum_path(Cksum &f_c, const pathinfo_t &f_p)
{
    f_c.word(f_p.path_dev);
    f_c.bytes(f_p.path_blkdevname, sizeof f_p.path_blkdevname);
    f_c.bytes(f_p.path_rawdevname, sizeof f_p.path_rawdevname);
    f_c.word(f_p.path_state);
    // Packs the three ids into one word: hba 2, lun 3, controller 1 becomes 0x20301.
    f_c.word(uint32_t{f_p.path_hba_id} << 16 | uint32_t{f_p.path_lun_id} << 8 | f_p.path_cntl_id);
}

// Covers what describes the disk and its paths. Of a path only d_info goes in; its lock, reference
// count and open device do not, so use of a path alone does not make a table look changed.
void cksum_disk(Cksum &f_c, const DiskInfo_t &f_d)
{
    f_c.u64(f_d.d_uniqid);
    f_c.u64(f_d.d_size);
    f_c.word(f_d.d_sectorsize);
    f_c.word(f_d.d_voloffset);
    f_c.word(f_d.d_voloffset_stripealigned);
    f_c.word(f_d.d_npaths);
    f_c.word(f_d.d_apaths);
    f_c.word(f_d.d_ppaths);
    f_c.word(f_d.d_nxtpath);
    f_c.bytes(f_d.d_fsmname, sizeof f_d.d_fsmname);
    f_c.bytes(f_d.d_serial_number, sizeof f_d.d_serial_number);
    f_c.word(f_d.d_flgs);
    f_c.word(static_cast<uint32_t>(f_d.d_partgroup));
    // Reads d_npaths entries of d_paths, so the count and the array have to agree before a sum is
    // taken.
    for (uint32_t k = 0; k < f_d.d_npaths; k++)
        cksum_path(f_c, f_d.d_paths[k].d_info);
}

// ---- Disk records ---------------------------------------------------------

void free_paths(DiskInfo_t *f_d)
{
    // The zone free needs the allocated size, which is worked out from d_npaths. Whoever sets
    // d_paths must therefore keep d_npaths equal to the number of entries allocated.
    if (f_d->d_paths != nullptr)
        zrZoneFree(f_d->d_paths, f_d->d_npaths * static_cast<uint32_t>(sizeof(DiskPath_t)), rawZone);
    // Pointer and counts are reset together, so a second call does nothing and the record can be
    // filled again.
    f_d->d_paths = nullptr;
    f_d->d_npaths = f_d->d_apaths = f_d->d_ppaths = 0;
}

// Returns a snapshot taken under the path lock. The state may change as soon as the lock is
// released, so a caller that must test and change in one step has to hold the lock itself, as
// ZrClosePath does.
uint32_t path_state(DiskPath_t *f_p)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_p->d_path_lock, &fl);
    uint32_t s = f_p->d_info.path_state;
    linuxif_spinunlock_irqrestore(&f_p->d_path_lock, fl);
    return s;
}

// Clears first and sets second, under one hold of the path lock; a bit given in both masks ends up
// set.
void set_state(DiskPath_t *f_p, uint32_t f_set, uint32_t f_clear)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_p->d_path_lock, &fl);
    f_p->d_info.path_state = (f_p->d_info.path_state & ~f_clear) | f_set;
    linuxif_spinunlock_irqrestore(&f_p->d_path_lock, fl);
}

const char *fsname_of(MountInfo_t *f_mi)
{
    // Falls back to an empty string, so the result can go straight into a %s of a log or event
    // text.
    return f_mi != nullptr && f_mi->mi_fsmcon != nullptr ? f_mi->mi_fsmcon->fc_fsname : "";
}

// A stripe group reserved to metadata or journal: its disks carry no file
// data and are not opened.
bool reserved_group(MountInfo_t *f_mi, int32_t f_g)
{
    // A negative group, one beyond the table or an empty slot counts as not reserved. The sign is
    // tested first because the cast would turn -1 into a huge index.
    if (f_g < 0 || f_mi->mi_ptab == nullptr || static_cast<uint32_t>(f_g) >= f_mi->mi_ptabsize ||
        f_mi->mi_ptab[f_g] == nullptr)
        return false;
    uint32_t f = f_mi->mi_ptab[f_g]->pi_fsmflags;
    // Bit 0x400 alone is not enough: 0x404 and 0x408 are reserved, 0x400 and 0x004 are not.
    return (f & 0x400) && (f & (0x4 | 0x8));
}

// Adapter with the two-pointer form the daemon queue calls; _DropDiskReference queues it to close
// and free a table whose last reference is gone.
void free_disks_dmon(void *f_mi, void *f_disks)
{
    FreeDiskDevices(static_cast<MountInfo_t *>(f_mi), static_cast<mi_disktab_t *>(f_disks), 1);
}

} // namespace

// ---------------------------------------------------------------------------
// The host-wide label list.

void mark_duplicate_label(void)
{
    // Old marks are wiped first, since the entry that caused one may have left the list in the
    // meantime.
    for (Link_t *a = FsList.fi_localdisks.h_first; a != nullptr; a = a->n_next)
        label_of(a)->has_duplicate_label = 0;
    for (Link_t *a = FsList.fi_localdisks.h_first; a != nullptr; a = a->n_next) {
        vhlabel_list_t *x = label_of(a);
        for (Link_t *b = a->n_next; b != nullptr; b = b->n_next) {
            vhlabel_list_t *y = label_of(b);
            // The same name with the same serial number is one disk seen over several paths, which
            // is fine. Only differing serials make the name ambiguous. With serials A, A and B
            // under one name, the pairs with B mark all three, and MatchLabel then uses none of
            // them.
            if (same_name(x->vh_label.vh_name, y->vh_label.vh_name, sizeof x->vh_label.vh_name) &&
                !same_name(x->vh_label.vh_serial_number, y->vh_label.vh_serial_number,
                           sizeof x->vh_label.vh_serial_number)) {
                x->has_duplicate_label = 1;
                y->has_duplicate_label = 1;
            }
        }
    }
}

// Fetches the label list through f_pmcon and merges it into FsList.fi_localdisks. The request is
// made without fi_diskrwlock held; the write lock is taken only for the merge. If the request
// fails, the host-wide list stays as it was.
ZrError_t GetPmDisks(FsmConnection_t *f_pmcon, uint32_t *f_checksum, uint32_t f_op, ListHdr_t *f_disklist)
{
    if (f_op & PMDISKS_LOCAL) {
        read_lock_retry(&FsList.fi_diskrwlock);
        // Equal checksums mean the list already reflects the newest known state, so a local
        // request is answered without asking again. Requests without PMDISKS_LOCAL skip this
        // shortcut.
        bool current = FsList.fi_diskchksum == FsList.fi_newchecksum;
        uint32_t sum = FsList.fi_diskchksum;
        zrRelLock(&FsList.fi_diskrwlock);
        if (current) {
            if (f_checksum != nullptr)
                *f_checksum = sum;
            return ZR_OK;
        }
    }
    ListHdr_t fresh;
    InitHdr(&fresh);
    uint16_t count = 0;
    ZrError_t err;
    do {
        // Reset on each attempt so that a resend does not start from the count of the one before.
        count = 0;
        err = GetPmDiskList(f_pmcon, &fresh, &count, f_op | 0x40);
    } while (ZrNsResend(err, false));
    if (err != ZR_OK)
        return err;

    write_lock_retry(&FsList.fi_diskrwlock);
    FsList.fi_diskcount = count;
    if (f_op & PMDISKS_REPLACE) {
        bool px = (f_op & PMDISKS_PROXY) != 0, local = (f_op & PMDISKS_LOCAL) != 0;
        Link_t *l = FsList.fi_localdisks.h_first;
        while (l != nullptr) {
            // Taken before the entry may be freed, because its link lives inside the entry.
            Link_t *next = l->n_next;
            vhlabel_list_t *e = label_of(l);
            // With both flags everything goes; with PMDISKS_PROXY alone only proxy entries go,
            // with PMDISKS_LOCAL alone only the others. With neither, PMDISKS_REPLACE removes
            // nothing.
            bool drop = (px && local) || (px && is_proxy(e)) || (local && !px && !is_proxy(e));
            if (drop) {
                RemoveNode(&FsList.fi_localdisks, l);
                free_label(e);
            }
            l = next;
        }
    }
    void *p;
    // Each entry leaves the private list here and is either linked into the host-wide list or
    // freed, so ownership is settled within one turn.
    while ((p = RemoveFirstNode(&fresh)) != nullptr) {
        vhlabel_list_t *e = static_cast<vhlabel_list_t *>(p);
        bool keep = true;
        // Labels from a request without PMDISKS_LOCAL are filtered: unreachable ones are dropped,
        // and a passive path is turned into an active one, so MatchLabel counts it as active and
        // ZrOpenDisks does not delay it as passive.
        if (!(f_op & PMDISKS_LOCAL)) {
            uint32_t st = e->path_info.path_state;
            if (st & (PATH_UNUSABLE | PATH_UNAVAILABLE))
                keep = false;
            else if (st & PATH_PASSIVE)
                e->path_info.path_state = (st & ~PATH_PASSIVE) | PATH_ACTIVE;
            // A disk another server also reaches is named for this server's
            // connection even though the table keeps one entry per name.
            if (keep && f_disklist != nullptr) {
                name_list_t *n = static_cast<name_list_t *>(zrZoneAlloc(sizeof(name_list_t), ALLOC_NORM, noZone));
                if (n == nullptr) {
                    // A shortage here costs only the name in f_disklist; the label itself can
                    // still enter the host-wide list.
                    sLog(5, "Cannot allocate memory for disk label.");
                } else {
                    linuxif_memset(n, 0, sizeof *n);
                    copy_text(n->label_name, e->vh_label.vh_name, sizeof n->label_name);
                    InitNode(&n->name_link, n);
                    AppendNode(f_disklist, &n->name_link);
                }
            }
            // Checks against entries added earlier in this same loop as well, so two proxy labels
            // of one name in a single reply leave only the first.
            for (Link_t *l = FsList.fi_localdisks.h_first; l != nullptr && keep; l = l->n_next)
                if (is_proxy(label_of(l)) &&
                    same_name(label_of(l)->vh_label.vh_name, e->vh_label.vh_name, sizeof e->vh_label.vh_name))
                    keep = false;
        }
        if (keep) {
            InitNode(&e->vh_link, e);
            AppendNode(&FsList.fi_localdisks, &e->vh_link);
        } else {
            free_label(e);
        }
    }
    // Set while the write lock is still held, so a reader that sees the two checksums equal also
    // sees the merged list. This is what lets the shortcut at the top return early.
    FsList.fi_diskchksum = FsList.fi_newchecksum;
    if (f_checksum != nullptr)
        *f_checksum = FsList.fi_diskchksum;
    zrRelLock(&FsList.fi_diskrwlock);
    return ZR_OK;
}

// Final teardown: it takes no lock and deletes the lock itself, so no other user of the list may
// remain.
void FreeFsDiskList(void)
{
    void *p;
    while ((p = RemoveFirstNode(&FsList.fi_localdisks)) != nullptr)
        free_label(static_cast<vhlabel_list_t *>(p));
    zrDelRwlock(&FsList.fi_diskrwlock);
}

// ---------------------------------------------------------------------------
// Disk records.

DiskInfo_t **AllocDiskInfos(uint32_t f_n)
{
    // Zero disks still get room for one pointer, so a null result means shortage and nothing else.
    // FreeDiskInfos repeats this size rule and must be given the same f_n.
    uint32_t bytes = (f_n != 0 ? f_n : 1) * static_cast<uint32_t>(sizeof(DiskInfo_t *));
    DiskInfo_t **a = static_cast<DiskInfo_t **>(zrZoneAlloc(bytes, ALLOC_NORM, rawZone));
    if (a == nullptr)
        return nullptr;
    // The slots are cleared before any record is allocated, which lets FreeDiskInfos clean up a
    // half-filled array by skipping the null ones.
    linuxif_memset(a, 0, bytes);
    for (uint32_t i = 0; i < f_n; i++) {
        a[i] = static_cast<DiskInfo_t *>(zrZoneAlloc(sizeof(DiskInfo_t), ALLOC_NORM, rawZone));
        if (a[i] == nullptr) {
            FreeDiskInfos(a, f_n);
            return nullptr;
        }
        linuxif_memset(a[i], 0, sizeof(DiskInfo_t));
    }
    return a;
}

void FreeDiskInfos(DiskInfo_t **f_di, uint32_t f_n)
{
    if (f_di == nullptr)
        return;
    for (uint32_t i = 0; i < f_n; i++) {
        if (f_di[i] == nullptr)
            continue;
        free_paths(f_di[i]);
        zrZoneFree(f_di[i], sizeof(DiskInfo_t), rawZone);
    }
    zrZoneFree(f_di, (f_n != 0 ? f_n : 1) * static_cast<uint32_t>(sizeof(DiskInfo_t *)), rawZone);
}

// Makes f_to a deep copy with path arrays of its own. Both arrays need f_n valid records, and
// source and target records must differ, because the target's old paths are freed before the copy.
ZrError_t CopyDiskInfos(DiskInfo_t **f_to, DiskInfo_t *const *f_from, uint32_t f_n)
{
    // Every path array first, so that a shortage copies nothing.
    DiskPath_t **arrays = static_cast<DiskPath_t **>(
        zrZoneAlloc((f_n != 0 ? f_n : 1) * static_cast<uint32_t>(sizeof(DiskPath_t *)), ALLOC_NORM, rawZone));
    if (arrays == nullptr)
        return ZR_ENOMEM;
    ZrError_t err = ZR_OK;
    for (uint32_t i = 0; i < f_n; i++) {
        // Done even after an earlier shortage, so the second loop finds null rather than an unset
        // pointer in the remaining slots.
        arrays[i] = nullptr;
        uint32_t np = f_from[i]->d_npaths;
        if (np != 0 && err == ZR_OK) {
            arrays[i] = static_cast<DiskPath_t *>(
                zrZoneAlloc(np * static_cast<uint32_t>(sizeof(DiskPath_t)), ALLOC_NORM, rawZone));
            if (arrays[i] == nullptr)
                err = ZR_ENOMEM;
        }
    }
    for (uint32_t i = 0; i < f_n; i++) {
        uint32_t np = f_from[i]->d_npaths;
        if (err != ZR_OK) {
            if (arrays[i] != nullptr)
                zrZoneFree(arrays[i], np * static_cast<uint32_t>(sizeof(DiskPath_t)), rawZone);
            continue;
        }
        // The old array must go before the record is overwritten, as the assignment replaces both
        // the pointer and the count its size comes from.
        free_paths(f_to[i]);
        *f_to[i] = *f_from[i];
        // The record copy has just brought over the source's pointer; without this both records
        // would own the same array.
        f_to[i]->d_paths = arrays[i];
        for (uint32_t k = 0; k < np; k++) {
            arrays[i][k] = f_from[i]->d_paths[k];
            // A copied lock would carry whatever state the source had at that moment, so the copy
            // starts with a fresh one. The back pointer likewise has to name the new record.
            linuxif_spinlock_init(&arrays[i][k].d_path_lock);
            arrays[i][k].d_diskinfo = f_to[i];
        }
    }
    zrZoneFree(arrays, (f_n != 0 ? f_n : 1) * static_cast<uint32_t>(sizeof(DiskPath_t *)), rawZone);
    return err;
}

// Sums the records in table order, so the same disks in another order count as a change.
// GetDiskDevices compares the result with the installed table's value to decide whether a new
// table is needed.
uint32_t ZrDiskTableChecksum(DiskInfo_t *const *f_di, uint32_t f_n)
{
    Cksum c;
    for (uint32_t i = 0; i < f_n; i++)
        cksum_disk(c, *f_di[i]);
    return c.sum;
}

// ---------------------------------------------------------------------------
// Matching and probing.

ZrError_t MatchLabel(MountInfo_t *f_mi, const char *f_fsmname, DiskInfo_t *f_di, int f_use_proxy)
{
    // Proxy paths need both the caller's consent and the mount option; either one missing rules
    // them out.
    bool proxy_ok = f_use_proxy && (f_mi->mi_mnt_opt & MI_OPT_PXCLIENT);
    // A record is usable when it names the disk, is unique, reachable and
    // its label area ends on a 512-byte boundary (file data never goes over
    // a label).
    auto usable = [&](vhlabel_list_t *e, bool log) {
        if (!same_name(e->vh_label.vh_name, f_fsmname, sizeof e->vh_label.vh_name))
            return false;
        uint32_t st = e->path_info.path_state;
        const char *kind = nullptr;
        // The tests run in order of precedence and only the first match is logged: a duplicate
        // proxy label is reported as "Duplicate", not as "Proxy".
        if (e->has_duplicate_label)
            kind = "Duplicate";
        else if ((st & PATH_PROXY) && !proxy_ok)
            kind = "Proxy";
        else if (!(st & (PATH_ACTIVE | PATH_PASSIVE)))
            kind = (st & PATH_UNUSABLE) ? "Unusable" : (st & PATH_UNAVAILABLE) ? "UnAvail" : "!UNINIT";
        if (kind != nullptr) {
            if (log)
                sLog(5, "Skipping %s (0x%x) path for disk %s", kind, st, f_fsmname);
            return false;
        }
        if (e->vh_label.vh_volsize % 512 != 0) {
            if (log)
                sLog(5, "Volume offset 0x%x for disk %s invalid", e->vh_label.vh_volsize, f_fsmname);
            return false;
        }
        return true;
    };
    // The first pass counts and logs the skipped records, the second fills silently, so each
    // reason appears once. Both must select the same records, since the array is sized from the
    // first.
    uint32_t n = 0;
    for (Link_t *l = FsList.fi_localdisks.h_first; l != nullptr; l = l->n_next)
        n += usable(label_of(l), true) ? 1 : 0;
    // No usable record leaves f_di untouched; a shortage below empties its path array instead.
    if (n == 0)
        return ZR_ENOENT;

    // Paths already in the record are kept and the new ones go behind them: with 2 present and 3
    // found, the array gets 5 entries and filling starts at index 2.
    uint32_t have = f_di->d_npaths;
    uint32_t total = have + n;
    DiskPath_t *paths =
        static_cast<DiskPath_t *>(zrZoneAlloc(total * static_cast<uint32_t>(sizeof(DiskPath_t)), ALLOC_NORM, rawZone));
    if (paths == nullptr) {
        free_paths(f_di);
        return ZR_ENOMEM;
    }
    linuxif_memset(paths, 0, total * sizeof(DiskPath_t));
    for (uint32_t k = 0; k < have; k++)
        paths[k] = f_di->d_paths[k];
    if (f_di->d_paths != nullptr)
        zrZoneFree(f_di->d_paths, have * static_cast<uint32_t>(sizeof(DiskPath_t)), rawZone);
    f_di->d_paths = paths;

    uint32_t k = have;
    for (Link_t *l = FsList.fi_localdisks.h_first; l != nullptr && k < total; l = l->n_next) {
        vhlabel_list_t *e = label_of(l);
        if (!usable(e, false))
            continue;
        DiskPath_t *p = &paths[k++];
        p->d_diskinfo = f_di;
        p->d_info = e->path_info;
        // Both names are taken from the block device name, so the raw name that came with the
        // label is replaced.
        copy_text(p->d_info.path_rawdevname, e->path_info.path_blkdevname, sizeof p->d_info.path_rawdevname);
        copy_text(p->d_info.path_blkdevname, e->path_info.path_blkdevname, sizeof p->d_info.path_blkdevname);
        // The path starts unopened and unreferenced; ZrVerifyPath insists on a device here before
        // it reads.
        p->d_rdev = nullptr;
        p->d_dev = e->path_info.path_dev;
        linuxif_spinlock_init(&p->d_path_lock);
        p->d_path_refcnt = 0;
        // A path flagged both active and passive is counted once, as active.
        if (e->path_info.path_state & PATH_ACTIVE)
            f_di->d_apaths++;
        else
            f_di->d_ppaths++;
        copy_text(f_di->d_serial_number, e->vh_label.vh_serial_number, sizeof f_di->d_serial_number);
        // The offset is kept in 512-byte units, whatever the disk's sector size: a vh_volsize of
        // 32768 gives 64. These disk-wide values are written for each usable record, so the last
        // one in the list decides.
        f_di->d_voloffset = f_di->d_voloffset_stripealigned = e->vh_label.vh_volsize / 512;
        f_di->d_sectorsize = e->vh_label.vh_sectorsize;
        f_di->d_size = e->vh_label.vh_size;
        // The mount keeps the largest sector size seen; this only raises it.
        if (e->vh_label.vh_sectorsize > f_mi->mi_sectorsize)
            f_mi->mi_sectorsize = e->vh_label.vh_sectorsize;
    }
    f_di->d_npaths = k;
    return ZR_OK;
}

ZrError_t ProbeDisks(MountInfo_t *f_mi, ListHdr_t *f_devlist, DiskInfo_t **f_diskinfo, uint32_t *f_disksfound,
                     int f_use_proxy)
{
    // Has to come before the matching, which skips labels by the marks set here.
    mark_duplicate_label();
    uint32_t found = 0;
    uint32_t i = 0;
    // Device number i of the list belongs to record i, and f_diskinfo must be at least as long as
    // the list. The index advances in the loop header, so a skipped device still uses up its slot.
    for (Link_t *l = f_devlist->h_first; l != nullptr; l = l->n_next, i++) {
        const ATGetDeviceNameRD_t &dev = static_cast<DevList_t *>(l->n_data)->d_device;
        DiskInfo_t *d = f_diskinfo[i];
        // Before the clearing, which would otherwise lose the only pointer to the old paths.
        free_paths(d);
        linuxif_memset(d, 0, sizeof *d);
        // A disk without paths is in no stripe group, so nothing maps I/O
        // onto it.
        d->d_partgroup = -1;
        copy_text(d->d_fsmname, dev.fsmname, sizeof d->d_fsmname);
        if (dev.flags != 0) {
            sLog(7, "Ignoring down device %s", d->d_fsmname);
            continue;
        }
        ZrError_t err = MatchLabel(f_mi, d->d_fsmname, d, f_use_proxy);
        // Only a shortage ends the probe. A disk with no usable label stays in the table by name,
        // without paths and with group -1, and is not counted as found.
        if (err == ZR_ENOMEM) {
            *f_disksfound = 0;
            return err;
        }
        if (err != ZR_OK) {
            free_paths(d);
            continue;
        }
        d->d_uniqid = dev.uniqid;
        d->d_partgroup = static_cast<int32_t>(dev.partgroup);
        // The configured size must fit the labeled one: 1000 sectors on a label of 900 fails the
        // whole probe, while 900 on 1000 is accepted.
        if (dev.sectors > d->d_size) {
            sLog(4, "ZRFS: %s: configured sector count %lld exceeds labeled capacity %lld", d->d_fsmname,
                 static_cast<long long>(dev.sectors), static_cast<long long>(d->d_size));
            *f_disksfound = 0;
            return ZR_EINVAL;
        }
        found++;
    }
    // A sector size still at 0 means no label has supplied one; that is reported as success with
    // no disks found. A value from 1 to 511 is an error.
    if (f_mi->mi_sectorsize < 512) {
        *f_disksfound = 0;
        return f_mi->mi_sectorsize == 0 ? ZR_OK : ZR_EINVAL;
    }
    *f_disksfound = found;
    return ZR_OK;
}

// Builds a complete new table off to the side and, if its checksum differs from the installed one,
// leaves it in mi_diskspending for ZrInstallDisks. ZR_OK does not mean a table is pending: nothing
// is left when no disk was found or nothing changed.
ZrError_t GetDiskDevices(MountInfo_t *f_mi, int f_use_proxy)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
    // Without an installed table the value to compare with is 0.
    uint32_t old = f_mi->mi_disks != nullptr ? f_mi->mi_disks->mi_diskcksum : 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);

    ListHdr_t devs;
    InitHdr(&devs);
    uint32_t n = 0;
    ZrError_t err = FsmGetDiskNames(f_mi->mi_fsmcon, &devs, &n);
    mi_disktab_t *t = nullptr;
    if (err == ZR_OK) {
        t = static_cast<mi_disktab_t *>(zrZoneAlloc(sizeof(mi_disktab_t), ALLOC_NORM, rawZone));
        if (t == nullptr)
            err = ZR_ENOMEM;
    }
    if (err == ZR_OK) {
        linuxif_memset(t, 0, sizeof *t);
        t->mi_di = AllocDiskInfos(n);
        if (t->mi_di == nullptr)
            err = ZR_ENOMEM;
        else
            t->mi_ndisks = n;
    }
    bool keep = false;
    if (err == ZR_OK) {
        uint32_t found = 0;
        read_lock_retry(&FsList.fi_diskrwlock);
        err = ProbeDisks(f_mi, &devs, t->mi_di, &found, f_use_proxy);
        zrRelLock(&FsList.fi_diskrwlock);
        if (err == ZR_OK && found > 0) {
            uint32_t sum = ZrDiskTableChecksum(t->mi_di, t->mi_ndisks);
            ZRTRACE(zrdisk_log, 0x4, "GetDiskDevices %s: %u of %u disks, checksum 0x%x (was 0x%x)",
                    fsname_of(f_mi), found, n, sum, old);
            if (sum != old) {
                t->mi_diskcksum = sum;
                t->mi_direfcnt = 0;
                t->mi_diteardown = 0;
                // _BumpDiskReference and _DropDiskReference get only the table and reach the lock
                // that guards its count through this pointer, so it is set before the table is
                // published.
                t->mi_mount = f_mi;
                linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
                // The older pending table is only unhooked under the spinlock and freed after it,
                // since closing its paths may sleep.
                mi_disktab_t *stale = f_mi->mi_diskspending;
                f_mi->mi_diskspending = t;
                linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
                // A pending table never installed has no references.
                FreeDiskDevices(f_mi, stale, 1);
                keep = true;
            }
        }
    }
    FreeDevList(&devs);
    // Not published, so none of its paths was opened and there is nothing to close.
    if (!keep && t != nullptr)
        FreeDiskDevices(f_mi, t, 0);
    return err;
}

// ---------------------------------------------------------------------------
// Opening, verifying, closing.

ZrError_t ZrVerifyPath(MountInfo_t *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path, const char *f_fsmname)
{
    if (path_state(f_path) & PATH_PROXY)
        return ZR_OK;
    uint8_t *label = static_cast<uint8_t *>(zrZoneAlloc(ZR_LABEL_READ_LEN, ALLOC_NORM, rawZone));
    if (label == nullptr) {
        sLog(5, "ZrVerifyPath: alloc_vh() failed");
        return ZR_ENOMEM;
    }
    uint8_t *chunk = static_cast<uint8_t *>(zrZoneAlloc(kReadChunk, ALLOC_NORM, rawZone));
    ZrError_t err = chunk == nullptr ? ZR_ENOMEM : ZR_OK;
    for (uint32_t off = 0; err == ZR_OK && off < ZR_LABEL_READ_LEN; off += kReadChunk) {
        ZR_KASSERT(f_path->d_rdev != nullptr);
        // The reference covers the read: if another thread marks the path down meanwhile, the
        // close waits until the reference is dropped.
        BumpPathReference(f_mi, f_path);
        int rc = linuxif_bdev_read(f_path->d_rdev, off, chunk, kReadChunk);
        DropPathReference(f_mi, f_disks, f_path);
        if (rc != 0)
            err = LinuxErrtoVop(rc);
        else
            linuxif_memcpy(label + off, chunk, kReadChunk);
    }
    if (err != ZR_OK) {
        sLog(5, "ZrVerifyPath: read_vh() failed (%d)", static_cast<int>(err));
    } else {
        const pathinfo_t &pi = f_path->d_info;
        // The label is searched for with the sector size that MatchLabel stored in the disk
        // record.
        const uint8_t *rec = extract_zrlabel(label, ZR_LABEL_READ_LEN, f_path->d_diskinfo->d_sectorsize);
        if (rec == nullptr) {
            (void)RasEvent("KX_EVT_INVALID_LABEL",
                           "fs '%s': disk label verification for '%s' failed on rawdev %s blkdev %s (HBA:%d LUN:%d), "
                           "corrupt or missing label",
                           fsname_of(f_mi), f_fsmname, pi.path_rawdevname, pi.path_blkdevname, pi.path_hba_id,
                           pi.path_lun_id);
            err = ZR_ENOENT;
        } else {
            // The record's name field is 256 bytes; it need not end inside.
            char ondisk[256];
            copy_text(ondisk, reinterpret_cast<const char *>(rec), sizeof ondisk);
            if (!same_name(ondisk, f_fsmname, sizeof ondisk)) {
                (void)RasEvent("KX_EVT_INVALID_LABEL",
                               "fs '%s': disk label verification for '%s' failed on rawdev %s blkdev %s (HBA:%d "
                               "LUN:%d), name on disk '%s'",
                               fsname_of(f_mi), f_fsmname, pi.path_rawdevname, pi.path_blkdevname, pi.path_hba_id,
                               pi.path_lun_id, ondisk);
                err = ZR_ENOENT;
            }
        }
    }
    if (chunk != nullptr)
        zrZoneFree(chunk, kReadChunk, rawZone);
    zrZoneFree(label, ZR_LABEL_READ_LEN, rawZone);
    return err;
}

ZrError_t ZrOpenOnePath(MountInfo_t *f_mi, mi_disktab_t *f_disks, DiskInfo_t *f_di, DiskPath_t *f_path,
                        int f_verbose)
{
    // A missing or unusable path gives ZR_ENOENT. A proxy path needs no local open and succeeds at
    // once. One whose deferred close is still outstanding gives ZR_ESRCH, so it is not reopened
    // underneath that close.
    if (f_path == nullptr)
        return ZR_ENOENT;
    uint32_t st = path_state(f_path);
    if (st & PATH_UNUSABLE)
        return ZR_ENOENT;
    if (st & PATH_PROXY)
        return ZR_OK;
    if (st & IN_DEFERRED_CLOSE)
        return ZR_ESRCH;
    ZrError_t err = MdOpenOnePath(f_path, f_mi);
    if (err == ZR_OK) {
        err = ZrVerifyPath(f_mi, f_disks, f_path, f_di->d_fsmname);
        // PATH_OPEN is set only after a good verify, so ZrClosePath would not close a newly opened
        // device; it has to be closed here directly.
        if (err != ZR_OK) {
            (void)MdClosePath(f_path);
            sLog(5, "ZrOpenOnePath: ZrVerifyPath <%s> failed, error %d", f_di->d_fsmname, static_cast<int>(err));
        }
    }
    if (err != ZR_OK) {
        ZrMarkPathDown(f_mi, f_disks, f_path);
        sLog(5, "ZrOpenOnePath: Open Failed, disk <%s> error %d device <%s>", f_di->d_fsmname, static_cast<int>(err),
             f_path->d_info.path_blkdevname);
        return err;
    }
    // From here on ZrClosePath is responsible for the device, because it acts on PATH_OPEN.
    set_state(f_path, PATH_OPEN, PATH_UNVERIFIED);
    if (f_verbose)
        sLog(5, "ZrOpenOnePath: label <%s> hba %d lun %d state 0x%x device <%s>", f_di->d_fsmname,
             f_path->d_info.path_hba_id, f_path->d_info.path_lun_id, path_state(f_path),
             f_path->d_info.path_blkdevname);
    return ZR_OK;
}

// Opens the active local paths of a table. The first failure closes whatever was opened so far and
// is returned, so the caller gets all of them or none.
ZrError_t ZrOpenDisks(MountInfo_t *f_mi, mi_disktab_t *f_disks, int f_verbose)
{
    uint32_t local = 0, proxy = 0;
    for (uint32_t i = 0; i < f_disks->mi_ndisks; i++) {
        DiskInfo_t *d = f_disks->mi_di[i];
        for (uint32_t k = 0; k < d->d_npaths; k++) {
            DiskPath_t *p = &d->d_paths[k];
            uint32_t st = path_state(p);
            if (st & PATH_PROXY) {
                // Proxy paths are only marked open; ZrClosePath knows to clear the mark without
                // closing a device.
                set_state(p, PATH_OPEN, 0);
                proxy++;
                continue;
            }
            // Counted before the skips below, so a passive or reserved local path also keeps the
            // mount from being flagged as proxy-only.
            local++;
            if (st & PATH_PASSIVE) {
                if (f_verbose > 1)
                    sLog(5, "Delaying open of passive path to %s devname <%s>", d->d_fsmname,
                         p->d_info.path_blkdevname);
                continue;
            }
            // Group -1 is what ProbeDisks gives a disk that is in no stripe group.
            if (d->d_partgroup < 0 || reserved_group(f_mi, d->d_partgroup))
                continue;
            ZrError_t err = ZrOpenOnePath(f_mi, f_disks, d, p, f_verbose);
            if (err != ZR_OK) {
                ZrCloseDisks(f_mi, f_disks);
                return err;
            }
            // One opened path that is not a multipath device is enough to clear the flag for the
            // whole mount; nothing here sets it again.
            if (!(st & PATH_DM_MULTIPATH))
                f_mi->mi_machdep.milinux_multipath = 0;
        }
    }
    PxCheckDiskAccess(f_mi, f_disks);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    // A table with no paths at all also clears the flag, as at least one proxy path is required.
    if (local == 0 && proxy > 0)
        f_mi->mi_stat_flags |= MI_STAT_PROXY_ONLY;
    else
        f_mi->mi_stat_flags &= ~MI_STAT_PROXY_ONLY;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return ZR_OK;
}

// Takes a path out of use. The device is closed at once if the path has no references, otherwise
// by the drop that brings the count to 0. f_disks may be null, in which case no checksum is reset.
void ZrMarkPathDown(MountInfo_t *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path)
{
    if (f_path == nullptr)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_path->d_path_lock, &fl);
    // The bits go in together because _CheckPathReference_locked expects PATH_UNVERIFIED wherever
    // IN_DEFERRED_CLOSE is set.
    f_path->d_info.path_state |= PATH_UNUSABLE | IN_DEFERRED_CLOSE | PATH_UNVERIFIED;
    // May release and retake the path lock to do the close, which is why it is handed the address
    // of the saved interrupt flags.
    _CheckPathReference_locked(f_mi, f_disks, f_path, &fl, __FILE__, __LINE__);
    linuxif_spinunlock_irqrestore(&f_path->d_path_lock, fl);
    if (f_disks != nullptr) {
        // The next rebuild must be taken as a change, so it installs anew.
        linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
        f_disks->mi_diskcksum = 0;
        linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
    }
    PmconRef pm;
    if (pm.pc != nullptr)
        (void)ForceDiskRescan(pm.pc);
}

int ZrClosePath(MountInfo_t *, DiskPath_t *f_path)
{
    ZR_KASSERT(f_path != nullptr);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_path->d_path_lock, &fl);
    uint32_t st = f_path->d_info.path_state;
    // Testing and clearing under one hold of the lock means that of two callers only one sees
    // PATH_OPEN and closes the device. MdClosePath runs after the lock is released.
    f_path->d_info.path_state &= ~PATH_OPEN;
    linuxif_spinunlock_irqrestore(&f_path->d_path_lock, fl);
    if ((st & PATH_OPEN) && !(st & PATH_PROXY))
        (void)MdClosePath(f_path);
    return 0;
}

// Safe to repeat, since ZrClosePath does nothing for a path that is no longer open.
void ZrCloseDisks(MountInfo_t *f_mi, mi_disktab_t *f_disks)
{
    for (uint32_t i = 0; i < f_disks->mi_ndisks; i++) {
        DiskInfo_t *d = f_disks->mi_di[i];
        for (uint32_t k = 0; d != nullptr && k < d->d_npaths; k++)
            (void)ZrClosePath(f_mi, &d->d_paths[k]);
    }
}

void FreeDiskDevices(MountInfo_t *f_mi, mi_disktab_t *f_disks, int f_close)
{
    if (f_disks == nullptr)
        return;
    // A table whose setup stopped early may have no records yet; FreeDiskInfos accepts the null as
    // well.
    if (f_close && f_disks->mi_di != nullptr)
        ZrCloseDisks(f_mi, f_disks);
    FreeDiskInfos(f_disks->mi_di, f_disks->mi_ndisks);
    zrZoneFree(f_disks, sizeof *f_disks, rawZone);
}

// Swaps the pending table in. With none pending the mount is left without a table, and
// _GetDiskReference returns null from then on.
void ZrInstallDisks(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
    mi_disktab_t *old = f_mi->mi_disks;
    f_mi->mi_disks = f_mi->mi_diskspending;
    f_mi->mi_diskspending = nullptr;
    bool free_now = false;
    if (old != nullptr) {
        // mi_diteardown is 0 for a table in use, 1 once it is replaced but still referenced, and 2
        // when someone has taken on freeing it. The step to 2 is made under mi_disklock, so only
        // one thread frees the table.
        old->mi_diteardown = 1;
        if (old->mi_direfcnt == 0) {
            old->mi_diteardown = 2;
            free_now = true;
        }
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
    // Outside the spinlock, as the closes may sleep.
    if (free_now)
        FreeDiskDevices(f_mi, old, 1);
}

// ---------------------------------------------------------------------------
// References.

mi_disktab_t *_GetDiskReference(MountInfo_t *f_mi, const char *f_file, int f_lineno)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
    // Only the installed table is handed out, so once it has been replaced its count can grow only
    // through holders that already have a reference. A non-null result must be given back with
    // _DropDiskReference.
    mi_disktab_t *t = f_mi->mi_disks;
    if (t != nullptr)
        t->mi_direfcnt++;
    linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
    ZRTRACE(zrdisk_log, 0x4, "GetDiskReference 0x%p %s:%d", static_cast<void *>(t), f_file, f_lineno);
    return t;
}

void _BumpDiskReference(mi_disktab_t *f_disks, const char *f_file, int f_lineno)
{
    MountInfo_t *mi = f_disks->mi_mount;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_disklock, &fl);
    // The caller must already hold a reference; a count of 0 could mean that the table is being
    // freed.
    ZR_KASSERT(f_disks->mi_direfcnt);
    f_disks->mi_direfcnt++;
    linuxif_spinunlock_irqrestore(&mi->mi_disklock, fl);
    ZRTRACE(zrdisk_log, 0x4, "BumpDiskReference 0x%p %s:%d", static_cast<void *>(f_disks), f_file, f_lineno);
}

void _DropDiskReference(mi_disktab_t *f_disks, const char *f_file, int f_lineno)
{
    if (f_disks == nullptr)
        return;
    // Fetched while the reference is still held; after the count is lowered another thread may
    // free the table, so it is not read again unless this was the last drop.
    MountInfo_t *mi = f_disks->mi_mount;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_disklock, &fl);
    ZR_KASSERT(f_disks->mi_direfcnt);
    // The decrement happens in any case, as it is the left side of the test. With two holders of a
    // replaced table, the first drop goes from 2 to 1 and leaves; the second reaches 0, finds
    // teardown 1 and claims the freeing.
    bool last = --f_disks->mi_direfcnt == 0 && f_disks->mi_diteardown == 1;
    if (last)
        f_disks->mi_diteardown = 2;
    linuxif_spinunlock_irqrestore(&mi->mi_disklock, fl);
    ZRTRACE(zrdisk_log, 0x4, "DropDiskReference 0x%p %s:%d", static_cast<void *>(f_disks), f_file, f_lineno);
    if (!last)
        return;
    // The closes may sleep; the dropping thread may not.
    ZrError_t err = _DebugDmonEnqReq(&FsList.fi_dmonq, reinterpret_cast<dmonfunc_t>(free_disks_dmon),
                                     "(dmonfunc_t)FreeDiskDevices", 2, mi, f_disks, nullptr, nullptr);
    if (err != ZR_OK) {
        // Nobody to hand it to: freed here rather than lost.
        ZRTRACE(zrdisk_log, 0x4, "DropDiskReference: enqueue error %d, freeing inline", static_cast<int>(err));
        FreeDiskDevices(mi, f_disks, 1);
    }
}

// Delays a close rather than forbidding it: the path can still be marked down, but its device
// stays open until the references are gone.
void _BumpPathReference(MountInfo_t *, DiskPath_t *f_path, const char *, int)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_path->d_path_lock, &fl);
    f_path->d_path_refcnt++;
    linuxif_spinunlock_irqrestore(&f_path->d_path_lock, fl);
}

void _DropPathReference(MountInfo_t *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path, const char *f_file,
                        int f_lineno)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_path->d_path_lock, &fl);
    f_path->d_path_refcnt--;
    ZR_KASSERT(f_path->d_path_refcnt >= 0);
    // The drop that reaches 0 carries out a close that ZrMarkPathDown had to put off.
    _CheckPathReference_locked(f_mi, f_disks, f_path, &fl, f_file, f_lineno);
    linuxif_spinunlock_irqrestore(&f_path->d_path_lock, fl);
}

void _CheckPathReference(MountInfo_t *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path, const char *f_file,
                         int f_lineno)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_path->d_path_lock, &fl);
    _CheckPathReference_locked(f_mi, f_disks, f_path, &fl, f_file, f_lineno);
    linuxif_spinunlock_irqrestore(&f_path->d_path_lock, fl);
}

// Entered and left with the path lock held, but the lock is given up in between when a close is
// due. Callers must not rely on path state they read before the call.
void _CheckPathReference_locked(MountInfo_t *f_mi, mi_disktab_t *, DiskPath_t *f_path, linuxif_irqflags_t *f_fl,
                                const char *f_file, int f_lineno)
{
    if (f_path->d_path_refcnt != 0 || !(f_path->d_info.path_state & IN_DEFERRED_CLOSE))
        return;
    ZR_KASSERT(f_path->d_info.path_state & PATH_UNVERIFIED);
    // Cleared before the lock is released, so another thread checking the same path during the
    // close does not start a second one.
    f_path->d_info.path_state &= ~IN_DEFERRED_CLOSE;
    linuxif_spinunlock_irqrestore(&f_path->d_path_lock, *f_fl);
    ZRTRACE(zrpath_log, 0x4, "deferred close of %s %s:%d", f_path->d_info.path_blkdevname, f_file, f_lineno);
    (void)ZrClosePath(f_mi, f_path);
    linuxif_spinlock_irqsave(&f_path->d_path_lock, f_fl);
    // PATH_UNVERIFIED stays set until the close is finished. PATH_UNUSABLE is left alone, so
    // ZrOpenOnePath goes on refusing the path.
    f_path->d_info.path_state &= ~PATH_UNVERIFIED;
}
