// The disk and path tables of a mount and the host-wide label list.
//
// The port mapper lists the host's labelled disk paths (FsList.fi_localdisks,
// one vhlabel_list_t per path); a mount matches the manager's list of the
// file system's disks against it by label name, building a table of disks
// (midisktab) each with the paths the host reaches it by. Every path is
// opened and its label read back and compared before the path is used. I/O
// holds references on a table and on single paths, so a table can be
// replaced and a failed path closed while transfers still use them: a
// replaced table is freed at its last reference, a path marked down is
// closed at its last reference (deferred close).
//
// Locks: FsList.fi_diskrwlock over the label list (readers match, the
// writer replaces entries); mi_disklock (spin, interrupts saved) over
// mi_disks, mi_diskspending and every table's mi_direfcnt and
// mi_diteardown; a path's d_path_lock (spin) over path_state and
// d_path_refcnt, released around the close itself. No spin lock is held
// across an open, a read or an allocation.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrlock.h"
#include "common/zrlist.h"
#include "include/zrerror.h"

// path_state bits. The port mapper's records bring ACTIVE, PASSIVE,
// DM_MULTIPATH, UNUSABLE and UNAVAILABLE; a proxy server's list brings
// PROXY; the rest are this code's.
#define PATH_ACTIVE 0x4u
#define PATH_PASSIVE 0x8u
#define PATH_DM_MULTIPATH 0x400000u
#define PATH_PROXY 0x04000000u            // reached through a LAN proxy server
#define PATH_STATE_PROXY PATH_PROXY
#define PATH_OPEN 0x08000000u             // open and verified (proxy: usable)
#define IN_DEFERRED_CLOSE 0x10000000u     // close at the last reference
#define PATH_UNVERIFIED 0x20000000u       // label not read back since the path went down
#define PATH_UNUSABLE 0x40000000u
#define PATH_UNAVAILABLE 0x80000000u

// GetPmDisks f_op bits.
#define PMDISKS_LOCAL 0x400u              // refresh of the local list
#define PMDISKS_PROXY 0x800u              // a proxy server's list
#define PMDISKS_REPLACE 0x1000u           // remove the old entries first

// Bytes of a disk's start that hold its label.
#define ZR_LABEL_READ_LEN 32768u

typedef struct {
    uint32_t path_dev;             // device number
    char path_blkdevname[256];
    char path_rawdevname[256];
    uint32_t path_state;
    uint8_t path_hba_id;
    uint8_t path_lun_id;
    uint8_t path_cntl_id;
} pathinfo_t;

struct _DiskInfo;
typedef struct _DiskPath {
    pathinfo_t d_info;
    uint32_t d_last_error;         // seconds of the last I/O error, 0 none
    uint32_t d_raserrtime;
    uint32_t d_slogerrtime;
    uint64_t d_path_usage;         // bytes in flight
    zrspinlock_t d_path_lock;      // path_state, d_path_refcnt
    int d_path_refcnt;
    uint32_t d_dev;
    linuxif_bdev *d_rdev;          // none while closed
    struct _DiskInfo *d_diskinfo;
} DiskPath_t;

// One disk of a file system and its paths.
typedef struct _DiskInfo {
    uint64_t d_uniqid;             // the identifier the connect message carries
    uint64_t d_size;               // labelled capacity, sectors
    uint32_t d_sectorsize;
    uint32_t d_voloffset;          // start of the file-system area, 512-byte blocks
    uint32_t d_voloffset_stripealigned;
    uint32_t d_npaths;
    uint32_t d_apaths;             // active and passive among them
    uint32_t d_ppaths;
    uint32_t d_nxtpath;            // rotation position of path choice
    char d_fsmname[256];           // label name as the manager knows it
    char d_serial_number[64];
    uint32_t d_flgs;
    int32_t d_partgroup;           // negative: in no stripe group
    DiskPath_t *d_paths;           // d_npaths paths (rawZone)
} DiskInfo_t;

struct _MountInfo;
// A mount's disk table.
typedef struct midisktab {
    DiskInfo_t **mi_di;            // mi_ndisks disks, in the manager's order
    uint32_t mi_ndisks;
    uint32_t mi_diskcksum;         // 0 makes the next rebuild a change
    uint32_t mi_direfcnt;          // I/O references
    uint32_t mi_diteardown;        // 1: replaced, freed on the last reference; 2: being freed
    struct _MountInfo *mi_mount;
} mi_disktab_t;

struct _FsmConnection;

// ---------------------------------------------------------------------------
// The host-wide label list.

// Refreshes FsList.fi_localdisks from a port mapper (f_op: PMDISKS_*).
// f_checksum, when given, receives the list's checksum; f_disklist, when
// given, receives a name_list_t per entry of a proxy server's list. 0 or
// the listing's error.
typedef struct _name_list {
    char label_name[256];
    Link_t name_link;              // owner: the record
} name_list_t;
[[nodiscard]] ZrError_t GetPmDisks(struct _FsmConnection *f_pmcon, uint32_t *f_checksum, uint32_t f_op,
                                   ListHdr_t *f_disklist);
// Marks label-list records with equal names and different serial numbers.
// The caller holds fi_diskrwlock.
void mark_duplicate_label(void);
// Module end: frees the list.
void FreeFsDiskList(void);

// ---------------------------------------------------------------------------
// Building a table.

// Builds a table from the manager's device list and leaves it in
// mi_diskspending when it differs from the installed one: 0 (also when
// unchanged), ZR_ENOMEM, ZR_EINVAL, or the manager's error.
[[nodiscard]] ZrError_t GetDiskDevices(struct _MountInfo *f_mi, int f_use_proxy);
[[nodiscard]] ZrError_t ProbeDisks(struct _MountInfo *f_mi, ListHdr_t *f_devlist, DiskInfo_t **f_diskinfo,
                                   uint32_t *f_disksfound, int f_use_proxy);
// Adds to f_di every usable path of the label list named f_fsmname: 0 when
// one carried a valid label geometry, 2 none, 20.
[[nodiscard]] ZrError_t MatchLabel(struct _MountInfo *f_mi, const char *f_fsmname, DiskInfo_t *f_di,
                                   int f_use_proxy);
// n zeroed records, all or nothing.
DiskInfo_t **AllocDiskInfos(uint32_t n);
void FreeDiskInfos(DiskInfo_t **f_di, uint32_t n);
// Copies n records (paths too); every path's d_diskinfo points at its new
// disk. 0 or 20 (nothing copied).
[[nodiscard]] ZrError_t CopyDiskInfos(DiskInfo_t **f_to, DiskInfo_t *const *f_from, uint32_t n);
// The table's identity checksum over its disks and their paths.
uint32_t ZrDiskTableChecksum(DiskInfo_t *const *f_di, uint32_t n);

// ---------------------------------------------------------------------------
// Opening and closing.

[[nodiscard]] ZrError_t ZrOpenDisks(struct _MountInfo *f_mi, mi_disktab_t *f_disks, int f_verbose);
[[nodiscard]] ZrError_t ZrOpenOnePath(struct _MountInfo *f_mi, mi_disktab_t *f_disks, DiskInfo_t *f_di,
                                      DiskPath_t *f_path, int f_verbose);
// Reads the label area through the path and compares its name: 0, ZR_ENOENT
// no or another label, ZR_ENOMEM, or the read's error.
[[nodiscard]] ZrError_t ZrVerifyPath(struct _MountInfo *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path,
                                     const char *f_fsmname);
void ZrMarkPathDown(struct _MountInfo *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path);
int ZrClosePath(struct _MountInfo *f_mi, DiskPath_t *f_path);
void ZrCloseDisks(struct _MountInfo *f_mi, mi_disktab_t *f_disks);
// Frees a table (closing its paths first with f_close). NULL does nothing.
void FreeDiskDevices(struct _MountInfo *f_mi, mi_disktab_t *f_disks, int f_close);
// Makes the pending table the one in use; the old one goes at its last
// reference.
void ZrInstallDisks(struct _MountInfo *f_mi);

// ---------------------------------------------------------------------------
// References; file and line name the caller in trace lines.

mi_disktab_t *_GetDiskReference(struct _MountInfo *f_mi, const char *f_file, int f_lineno);
void _BumpDiskReference(mi_disktab_t *f_disks, const char *f_file, int f_lineno);
void _DropDiskReference(mi_disktab_t *f_disks, const char *f_file, int f_lineno);
void _BumpPathReference(struct _MountInfo *f_mi, DiskPath_t *f_path, const char *f_file, int f_lineno);
void _DropPathReference(struct _MountInfo *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path, const char *f_file,
                        int f_lineno);
void _CheckPathReference(struct _MountInfo *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path, const char *f_file,
                         int f_lineno);
// With d_path_lock held (*f_fl its saved state); held again on return.
void _CheckPathReference_locked(struct _MountInfo *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path,
                                linuxif_irqflags_t *f_fl, const char *f_file, int f_lineno);
#define GetDiskReference(mi) _GetDiskReference((mi), __FILE__, __LINE__)
#define BumpDiskReference(t) _BumpDiskReference((t), __FILE__, __LINE__)
#define DropDiskReference(t) _DropDiskReference((t), __FILE__, __LINE__)
#define BumpPathReference(mi, p) _BumpPathReference((mi), (p), __FILE__, __LINE__)
#define DropPathReference(mi, t, p) _DropPathReference((mi), (t), (p), __FILE__, __LINE__)
#define CheckPathReference(mi, t, p) _CheckPathReference((mi), (t), (p), __FILE__, __LINE__)

// ---------------------------------------------------------------------------
// Defined by the LAN proxy: marks each proxy connection that cannot reach
// every proxy disk of the table.
void PxCheckDiskAccess(struct _MountInfo *f_mi, mi_disktab_t *f_disks);
