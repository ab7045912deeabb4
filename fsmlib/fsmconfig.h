// The manager's settings and tables built from a parsed configuration: the
// process settings, the disk-type, disk and stripe-group tables (with the
// temporary copy that allocation-map tools rewrite), the affinity tables and
// the proxy list; and the stripe-group helpers for slice sizing, metadata
// tests, merging of per-group change records and the compressed-metadata
// estimate.
//
// Everything here is process state of the manager server or one of its
// tools: one thread fills it before the server serves, and only caller 1
// (the server itself) initialises the locks the server takes afterwards.
// Sizes in "size units" are 4096-byte blocks: a file-system block larger
// than 4096 bytes is FsBlockSize << FsBsizeShift.
//
// Caller codes: 1 the server (initialises the locks); 2, 3, 10, 11 and 13
// tools that also get the temporary stripe-group table and its
// allocation-map records; 5 skips the defaults of the inode delete limit,
// the event-file directory and the restore-journal directory; 11 the check
// of the configuration directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/zrlist.h"
#include "libutil/rdwrlk.h"
#include "libconfig/cfgmodel.h"
#include "libutil/zrthread.h"

enum {
    FSM_NAME_LEN = 256,
    FSM_PATH_LEN = 1024,
    FSM_AFFINITY_LEN = 9,       // at most 8 characters and the terminator
    FSM_DEFAULT_BLOCKSIZE = 4096,
};

// ---- Records ----------------------------------------------------------------

typedef struct _unittype {
    char name[FSM_NAME_LEN];
    int attributes;
    uint64_t sectors;           // sectors of a disk of this type
    uint32_t sectorsize;        // bytes
} unittype_t;

typedef struct _unit {
    int flags;                  // 1: the configuration marks the disk down
    char unitname[FSM_NAME_LEN];    // the disk's label name
    char devicename[FSM_PATH_LEN];
    int ordinal;
    int partgroup;              // ordinal of its stripe group; -1 while unassigned
    int stripenum;              // position in its group; -1 while unassigned
    int connect_count;
    int type;                   // index into UnitTypeTable
    uint64_t uniqid;            // 1 for the first disk of the configuration
} unit_t;

typedef struct _nativekey {
    uint64_t nativekey;         // first 8 bytes of the affinity name, big-endian
    struct _nativekey *next;
} nativekey_t;

typedef struct _extension {
    char ex_name[FSM_NAME_LEN];
    struct _extension *ex_next;
} extension_t;

typedef struct _autoaffinity {
    extension_t *aa_extensions; // configuration order
    char aa_affinity[FSM_AFFINITY_LEN];
} autoaffinity_t;

// The allocation-map file state of one stripe group.
typedef struct _parttab {
    int pt_fd;
    char pt_path[FSM_PATH_LEN];
    int pt_bufdirty;
    uint64_t pt_size;           // bytes of the map: one bit per block
    uint64_t pt_alloc_size;
    uint64_t pt_baseoffs;
    uint64_t pt_offs;
} parttab_t;

// partgroup_t flags.
enum : uint32_t {
    PG_UP = 0x1,
    PG_DOWN = 0x2,
    PG_METADATA = 0x4,
    PG_JOURNAL = 0x8,
    PG_EXCLUSIVE = 0x400,
    PG_RTIO_LIMIT = 0x2000,
    PG_ORIGINALNAME = 0x20000,
};
enum : uint64_t { PG_ALLOC_METADATA = 0x1, PG_ALLOC_JOURNAL = 0x2 };
enum : uint32_t { PG_DEV_READ = 0x1, PG_DEV_WRITE = 0x2 };

// One stripe group. The fields below are those the configuration fills; the
// server's own state of a group (free and reserved counts, map cursors, I/O
// buffer, real-time and slice state, statistics) belongs to the server.
typedef struct _partgroup {
    uint32_t flags;             // PG_*
    uint32_t ordinal;           // the group's index; PartTable[ordinal] is this group
    char partname[FSM_NAME_LEN];
    uint64_t alloc_type_mask;   // PG_ALLOC_*
    int native_key_num;
    nativekey_t *native_keys;
    uint32_t stripe_breadth;    // size units
    uint32_t stripe_clusters;
    uint64_t total_blocks;
    uint64_t min_disk_blocks;
    uint64_t total_blocks_fsa;      // with forced stripe alignment
    uint64_t min_disk_blocks_fsa;
    uint64_t max_alloc_blocks;
    uint32_t numents;           // disks
    uint32_t device_flags;      // PG_DEV_*
    uint16_t multi_path_method;
    unit_t **units;             // numents disks in stripe order
    char *disks;                // their names, each terminated, one after the other
    thread_mutex_t pg_lock;     // initialised for caller 1 only
    thread_mutex_t rtio_lock;
    thread_mutex_t pg_stats_lock;
    parttab_t *parttab;
    char originalname[FSM_NAME_LEN];
    int32_t rtios_limit;
    int32_t rtios_cur;
    int32_t rtio_nrtiomin;
    int32_t rt_tokentimeout;    // microseconds
    ListHdr_t cb_msgs;
    uint64_t cb_gen;
    uint64_t pg_slices;
    uint64_t pg_slice_sz;
} partgroup_t;

typedef struct _proxylist {
    thread_mutex_t pl_lock;
    ListHdr_t pl_list;          // protected by pl_lock
    uint32_t pl_ordinal;
    uint32_t pl_gen;
} ProxyList_t;

// One stripe group's change record; lists of them are merged by sg_list_add.
// Records are allocated with malloc: sg_list_add frees the ones it merges.
typedef struct _sgnode_t {
    char name[FSM_NAME_LEN];
    int ordinal;
    unsigned flag;
    int orig_depth;
    int new_depth;
    uint32_t orig_breadth;
    uint32_t new_breadth;
    uint64_t orig_size;
    uint64_t new_size;
    uint64_t orig_slice_sz;
    uint64_t new_slice_sz;
    uint64_t slices;
    struct _sgnode_t *next;
} sglist_t;

// FsFlags bits.
enum : uint32_t {
    FSF_GLOBAL_SUPERUSER = 0x1,
    FSF_WINDOWS_SECURITY = 0x4,
    FSF_QUOTAS = 0x80,
    FSF_BRLS = 0x100,
    FSF_ENFORCE_ACLS = 0x2000,
    FSF_GLOBAL_SHARE_MODE = 0x40000,
    FSF_RENAME_TRACKING = 0x80000,
    FSF_USE_AD_SFU = 0x100000,
    FSF_NO_AD_SFU = 0x200000,
};

// Debug bits read by this library.
enum : uint64_t { FSM_DEBUG_GENERAL = 0x1, FSM_DEBUG_STRIPE_ALIGN = 0x4000 };

// ---- Process settings (initial values set by InitParserGlobals) -------------

extern uint32_t AttrTokenHashSize;
extern uint32_t BiggestDataStripeBreadth;
extern char ConfigFileName[FSM_PATH_LEN];
extern int Blocklets;
extern int DirExpandMin, DirExpandInc, DirExpandMax;
extern int FsBlockShift;
extern int InodeExpandFound;
extern int Inode_32bit_capable_with_dynamic_inodes_okay;
extern int InodesPerFsBlock;
extern int InodeFsBlockShift;
extern int InputRadix;
extern int JournalRoot;
extern int MetaRoot;
// The server's stripe-group selectors handed to its metadata I/O function;
// null until the server sets it (the metadata group's ordinal is used then).
extern int *PioTable;
extern int StripeAlignSizeRadix;
extern int StripeAlignSizeFound;
extern int TrimOnCloseRadix;
extern int AllocStrategy;
extern uint32_t BrlResyncTimeout;
extern uint64_t BufferCacheSize;
extern int BufferPoolSize;
extern int CaseInsensitive;
extern int Dmig;
extern uint64_t Debug;
extern int DirCacheSize;
extern int DirFDCacheSize;
extern int DirWarp;
extern int NamedStreams;
extern int ForcePerfectFit;
extern int ForceStripeAlignment;
extern uint64_t FsBlockSize;
extern uint64_t InodeCacheSize;
extern uint64_t InodeExpandMin;
extern int InodeExpandMinRadix;
extern uint64_t InodeExpandInc;
extern int InodeExpandIncRadix;
extern uint64_t InodeExpandMax;
extern int InodeExpandMaxRadix;
extern uint64_t InodeDeleteMax;
extern uint64_t InodeStripeWidth;
extern int InodeStripeWidthRadix;
extern int IoHangLimitSecs;
extern int Journal_ic_size;
extern int Journal_ic_num;
extern uint64_t JournalSize;
extern int MaintenanceMode;
extern uint64_t MaxLogSize;
extern int MaxLogs;
extern int ReservedSpace;
extern int MbufSize;
extern int Mbufs;
extern int FSMRealtime;
extern int FSMMemlocked;
extern char OnPanicAction[FSM_PATH_LEN];
extern int OpHangLimitSecs;
extern uint64_t PerfectFitSize;
extern int PerfectFitSizeRadix;
extern int QuotaHistoryDays;
extern int ReaddirForcedVersion;
extern int RestoreJournal;
extern char RestoreJournalDir[FSM_PATH_LEN];
extern uint64_t RestoreJournalMaxHours;
extern uint64_t RestoreJournalMaxMB;
extern int StaticInodes;
extern int64_t StripeAlignSize;     // size units; -1 until the configuration decides
extern uint64_t TrimOnClose;
extern int UnixNobodyUidOnWindows;
extern int UnixNobodyGidOnWindows;
extern int UnixFileCreationModeOnWindows;
extern int UnixDirectoryCreationModeOnWindows;
extern int UnixIdFabricationOnWindows;
extern int AffinityPreference;
extern uint64_t AllocSessionReservation;        // size units
extern uint64_t AllocSessionReservationSize;    // size units
extern int AllocSessionTimeout;
extern int AllocSessionReservationSessions;
extern char ZrRootDir[FSM_PATH_LEN];
extern int EnableVistrel;
extern int VistrelUseProxy;
extern int VistrelSearchLevel;

// ---- Further state filled from the configuration ----------------------------

extern int HaFsType;
extern uint64_t ExtentCountThreshold;
extern int FsCapacityThreshold;
extern int FsBsizeShift;        // the block size is FsBlockSize << FsBsizeShift
extern uint64_t FsBsizeMask;
extern int InodeStripeWidthSet;
extern int RemoteNotification;
extern int UseL2BufferCache;
extern int EventFiles;
extern char EventFileDir[FSM_PATH_LEN];
extern uint32_t ClientAttrTokenHashSize;
extern uint64_t TrimOnCloseDefault;     // set by the server; rounded up to whole blocks here
extern uint32_t FsFlags;                // FSF_*
extern uint64_t FsBlocks;               // data blocks of the groups that are up
extern uint64_t FsMetaBlocks;           // blocks of the exclusive metadata groups that are up
extern int ConfigErrors;
extern int PA35GeometryExposed;         // a metadata group may address past 2^32 stripes
extern int HaveNonExclMdSg;
extern int MaxAffinities;
extern nativekey_t *AffinityKeys;
extern int AffinityKeyCount;
extern int AutoAffinities;
extern autoaffinity_t *AutoAffinityTable;
extern int NoAffinities;
extern extension_t *NoAffinityList;
extern int NumDiskTypes;
extern unittype_t *UnitTypeTable;
extern int NumDisks;
extern unit_t *DiskTable;
extern rdwrlk_t disktable_lock;         // initialised for caller 1 only
extern int NumParts;
extern partgroup_t *PartTable;
extern partgroup_t *TempPartTable;      // callers 2, 3, 10, 11 and 13; else null
extern ProxyList_t ProxyList;

// ---- Building ---------------------------------------------------------------

void InitParserGlobals(void);
// Each answers 0, or -1 when the configuration cannot be read or has errors.
// rtn_str (when given) receives the collected messages as an allocated text
// (or null when there are none) that the caller frees; log (when given) sees
// each message as it is found. return_status is not used. A new
// configuration releases the tables of the one before.
int Configuration_init(int caller, const char *path, char **rtn_str, cfg_logger_fn log, uint32_t *return_status);
int Configuration_init_from_file(int caller, const char *config_file, char **rtn_str, cfg_logger_fn log,
                                 uint32_t *return_status);
int Configuration_init_from_fd(int caller, int fd, char **rtn_str, cfg_logger_fn log, uint32_t *return_status);
// Without a descriptor (fd < 0) the configuration of FsName is read from
// ConfigFileName, or from where the configuration library finds it.
int Configuration_init0(int caller, const char *filename, int fd, char **rtn_str, cfg_logger_fn log,
                        uint32_t *return_status);
// Replaces a non-empty ConfigFileName (at most 1023 characters kept).
void ChangeConfigPath(const char *path);

// ---- Stripe groups ----------------------------------------------------------

// Size fields of every group and the block totals, computed afresh; 0.
int SetStripegroupSizes(void);
// Blocks (size units) of a disk, rounded down to a whole stripe; with forced
// alignment, less the part of an aligned header beyond 1 MiB.
uint64_t cfg_calculate_blocks(const char *devname, uint64_t sectors, uint32_t sectorsize, uint32_t stripebreadth,
                              int forcestripealignment);
// Number and size of the allocation slices: 0 (pg_slices and pg_slice_sz
// stored, the count also in *slice_cnt when given), or -1 when no slicing
// fits or use_this_slice_cnt (when non-zero) is not what fits.
int sg_get_num_slices(partgroup_t *pgroup, uint64_t *slice_cnt, uint64_t use_this_slice_cnt);
// Appends new_node, or merges it into the record of the same ordinal (then
// frees it; *error becomes 1 when the names differ). Returns the head.
sglist_t *sg_list_add(sglist_t *new_node, sglist_t *head, int *error);
bool exclusive_metadata(const partgroup_t *pgroup);
bool non_exclusive_metadata(const partgroup_t *pgroup);
bool pgroup_has_metadata(const partgroup_t *pgroup);
// 300 bytes per inode, rounded up to a whole GiB.
uint64_t est_compressed_md_bytes(uint64_t num_inodes);
// The hash-table size for a count: the count itself when it is in the prime
// table, else the largest table prime below it (2 below 3).
uint32_t cfg_hash_prime(uint64_t value);
