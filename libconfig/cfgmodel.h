// The configuration handle of one file system: value-with-origin elements,
// reference-counted element contexts, the numbered global keys that both
// format readers feed, the setters through which the readers (and tools that
// build a configuration directly) fill the handle, and the format registry.
//
// Every value is stored with a pointer to its context; a value whose context
// is empty was never given (neither by the text nor by a default) and counts
// as absent whatever its value field holds.
//
// Setters report every refusal as a message on the handle (cfgmsg.h) and
// return 1; 12 when memory runs out (the handle stays consistent); 22 for an
// absent name where stated. They never stop the program.
//
// Locking: a handle is used by one thread at a time. The library's process
// state (Noaffinity_was_last and the readers' state) is guarded by the
// library lock, which the functions touching it take themselves; a caller
// that builds handles through the affinity setters on several threads, or
// that wants one lock around a whole call (the administration library),
// holds cfg_library_lock() around the sequence. The lock is recursive.
#pragma once
#include <sys/queue.h>
#include <cstddef>
#include <cstdint>

// ---- Contexts and elements ------------------------------------------------

enum unit_types : uint8_t { BYTES = 1, BLOCKS = 2 };

// One allocation, shared by every element and message that refers to it.
// The handle holds one reference on its current context, so a context that
// is current is never freed under a setter.
typedef struct config_context {
    uint32_t used;      // holders: elements, messages and the handle while current
    uint32_t set;       // 1: given in the text (or forced by a rule); 0: a default
    uint8_t units;      // unit_types, 0 for a value without a unit
    uint32_t line;      // line of the text that gave the value, 0 for none
    char id[64];        // element identifier reported with messages
    char attr[32];      // attribute name inside that element
} config_context;

typedef struct element_boolean {
    uint8_t value;      // 0 or 1
    config_context *ctx;
} element_boolean;

typedef struct element_uint64 {
    uint64_t value;
    config_context *ctx;
} element_uint64;

enum { CFG_PATH_LEN = 1024, CFG_NAME_LEN = 256, CFG_AFFINITY_LEN = 9 };

typedef struct element_path {
    char value[CFG_PATH_LEN];
    config_context *ctx;
} element_path;

typedef struct element_name {
    char value[CFG_NAME_LEN];
    config_context *ctx;
} element_name;

typedef struct element_affinity {
    char value[CFG_AFFINITY_LEN];
    config_context *ctx;
} element_affinity;

typedef struct element_utf8string {
    char *value;        // owned by the element
    config_context *ctx;
} element_utf8string;

// All ones: a disk in no stripe group, an ordinal or index not yet given, a
// stripe-align size not given.
constexpr uint64_t CFG_UNSET_U64 = ~(uint64_t)0;

// Beyond these the setters record one error and still store the item.
enum { CFG_MAX_SG_DISKS = 127, CFG_MAX_STRIPEGROUPS = 256 };

// ---- Global settings ------------------------------------------------------

typedef struct _globals_t {
    element_boolean gl_AbmFreeLimit;
    element_boolean gl_AffinityPreference;
    element_uint64 gl_AllocationStrategy;          // 1 round, 2 fill, 3 balance
    element_boolean gl_AllocSessionReservation;
    element_uint64 gl_AllocSessionReservationSize; // bytes
    element_uint64 gl_AllocSessionReservationSessions;
    element_uint64 gl_AllocSessionTimeout;
    element_uint64 gl_BrlResyncTimeout;            // seconds
    element_boolean gl_Brls;
    element_uint64 gl_BufferCacheSize;             // bytes
    element_path gl_ZrRootDir;
    element_boolean gl_Tierwarden;
    element_uint64 gl_DataMigrationThreadPoolSize;
    element_uint64 gl_Debug;
    element_boolean gl_DirWarp;
    element_boolean gl_EnforceAcls;
    element_boolean gl_EnableVistrel;
    element_uint64 gl_VistrelSearchLevel;          // 1 FsSearch, 3 ReadWrite
    element_boolean gl_VistrelUseProxy;
    element_boolean gl_EventFiles;
    element_path gl_EventFileDir;
    element_uint64 gl_ExtentCountThreshold;        // encoded by validation
    element_boolean gl_ForcePerfectFit;
    element_uint64 gl_FsBlockSize;                 // bytes
    element_uint64 gl_FsCapacityThreshold;         // percent
    element_boolean gl_FSMRealtime;
    element_boolean gl_FSMMemlocked;
    element_path gl_FsName;
    element_boolean gl_GlobalSuperUser;
    element_uint64 gl_HaFsType;                    // 0 unmonitored, 1 shared, 2 managed, 3 unmanaged
    element_uint64 gl_InodeCacheSize;
    element_uint64 gl_InodeExpandMin;              // unit from the context
    element_uint64 gl_InodeExpandInc;
    element_uint64 gl_InodeExpandMax;
    element_uint64 gl_InodeDeleteMax;
    element_uint64 gl_InodeStripeWidth;            // unit from the context
    element_uint64 gl_JournalSize;                 // bytes
    element_boolean gl_MaintenanceMode;
    element_uint64 gl_MaxConnections;
    element_uint64 gl_MaxLogSize;                  // bytes
    element_uint64 gl_MaxLogs;
    element_boolean gl_CaseInsensitive;            // always stored as 0
    element_boolean gl_NamedStreams;
    element_path gl_OnPanicAction;
    element_uint64 gl_OpHangLimitSecs;
    element_uint64 gl_PerfectFitSize;              // unit from the context
    element_boolean gl_Quotas;
    element_uint64 gl_QuotaHistoryDays;
    element_boolean gl_ReservedSpace;
    element_boolean gl_RemoteNotification;
    element_boolean gl_RenameTracking;
    element_boolean gl_RestoreJournal;
    element_path gl_RestoreJournalDir;
    element_uint64 gl_RestoreJournalMaxHours;
    element_uint64 gl_RestoreJournalMaxMB;
    element_uint64 gl_StripeAlignSize;             // unit from the context; all ones: not given
    element_uint64 gl_TrimOnClose;
    element_uint64 gl_ThreadPoolSize;
    element_boolean gl_UseL2BufferCache;
    element_uint64 gl_UnixDirectoryCreationModeOnWindows;
    element_boolean gl_UnixIdFabricationOnWindows;
    element_uint64 gl_UnixFileCreationModeOnWindows;
    element_uint64 gl_UnixNobodyUidOnWindows;      // signed
    element_uint64 gl_UnixNobodyGidOnWindows;      // signed
    element_uint64 gl_Version;
    element_boolean gl_WindowsSecurity;
    element_boolean gl_GlobalShareMode;
    element_boolean gl_UseActiveDirectorySFU;
    element_boolean gl_QvPolicy;
    element_utf8string gl_auxData;
} Globals_t;

// Key numbers under which both readers hand values to add_global_int_internal
// and add_global_str (the ASCII reader's token numbers).
enum cfg_key {
    CFG_KEY_AttrTokenSize = 264,            // obsolete
    CFG_KEY_InodeExpandMin = 265,
    CFG_KEY_InodeExpandInc = 266,
    CFG_KEY_InodeExpandMax = 267,
    CFG_KEY_PerfectFitSize = 268,
    CFG_KEY_InodeStripeWidth = 269,
    CFG_KEY_MaxMBPerClientReserve = 270,    // deprecated
    CFG_KEY_ReservedSpace = 271,
    CFG_KEY_TrimOnClose = 272,
    CFG_KEY_InodeDeleteMax = 273,
    CFG_KEY_StaticInodes = 274,             // obsolete
    CFG_KEY_Debug = 275,
    CFG_KEY_ForceStripeAlignment = 276,     // obsolete
    CFG_KEY_StripeAlignSize = 277,
    CFG_KEY_Tierwarden = 278,
    CFG_KEY_DataMigrationThreadPoolSize = 279,  // ignored
    CFG_KEY_RestoreJournal = 280,
    CFG_KEY_RestoreJournalDir = 281,
    CFG_KEY_RestoreJournalMaxMB = 282,
    CFG_KEY_RestoreJournalMaxHours = 283,
    CFG_KEY_EventFiles = 284,
    CFG_KEY_EventFileDir = 285,
    CFG_KEY_BufferCacheSize = 286,
    CFG_KEY_BufferCacheBlocksize = 287,     // obsolete
    CFG_KEY_BufferPoolSize = 288,           // obsolete
    CFG_KEY_ZrRootDir = 289,
    CFG_KEY_DirCacheSize = 290,             // obsolete
    CFG_KEY_DirFDCacheSize = 291,           // obsolete
    CFG_KEY_DirWarp = 292,
    CFG_KEY_ForcePerfectFit = 293,
    CFG_KEY_FsBlockSize = 294,
    CFG_KEY_AbmFreeLimit = 295,             // ignored
    CFG_KEY_AffinityPreference = 296,
    CFG_KEY_GlobalSuperUser = 298,
    CFG_KEY_InodeCacheSize = 299,
    CFG_KEY_IoHangLimitSecs = 300,          // obsolete
    CFG_KEY_OnPanicAction = 301,
    CFG_KEY_OpHangLimitSecs = 302,
    CFG_KEY_MaintenanceMode = 303,
    CFG_KEY_MaxConnections = 304,           // ignored
    CFG_KEY_MaxLogSize = 305,
    CFG_KEY_MaxLogs = 306,
    CFG_KEY_MBufSize = 307,                 // obsolete
    CFG_KEY_MBufs = 308,                    // obsolete
    CFG_KEY_ThreadPoolSize = 310,           // ignored
    CFG_KEY_JournalSize = 326,
    CFG_KEY_JournalIcBufSize = 327,         // obsolete
    CFG_KEY_JournalIcBufNum = 328,          // obsolete
    CFG_KEY_AllocationStrategy = 338,
    CFG_KEY_WindowsSecurity = 348,
    CFG_KEY_GlobalShareMode = 349,
    CFG_KEY_UseActiveDirectorySFU = 350,
    CFG_KEY_EnforceAcls = 351,
    CFG_KEY_EnableVistrel = 352,
    CFG_KEY_VistrelUseProxy = 353,
    CFG_KEY_VistrelSearchLevel = 354,
    CFG_KEY_CaseInsensitive = 357,
    CFG_KEY_NamedStreams = 358,
    CFG_KEY_Quotas = 359,
    CFG_KEY_QuotaHistoryDays = 360,
    CFG_KEY_ReaddirForcedVersion = 361,     // obsolete
    CFG_KEY_Brls = 367,
    CFG_KEY_BrlResyncTimeout = 368,
    CFG_KEY_FSMRealtime = 369,
    CFG_KEY_FSMMemlocked = 370,
    CFG_KEY_UnixNobodyUidOnWindows = 371,
    CFG_KEY_UnixNobodyGidOnWindows = 372,
    CFG_KEY_UnixIdFabricationOnWindows = 373,
    CFG_KEY_UnixFileCreationModeOnWindows = 374,
    CFG_KEY_UnixDirectoryCreationModeOnWindows = 375,
    CFG_KEY_FsCapacityThreshold = 379,
    CFG_KEY_ExtentCountThreshold = 380,
    CFG_KEY_AllocSessionReservation = 381,
    CFG_KEY_AllocSessionReservationSize = 382,
    CFG_KEY_AllocSessionReservationSessions = 383,
    CFG_KEY_AllocSessionTimeout = 384,
    CFG_KEY_HaFsType = 385,
    CFG_KEY_RemoteNotification = 390,
    CFG_KEY_Version = 391,
    CFG_KEY_FsName = 392,
    CFG_KEY_AuxData = 393,
    CFG_KEY_RenameTracking = 394,
    CFG_KEY_UseL2BufferCache = 395,
    CFG_KEY_QvPolicy = 399,
};

// The global that a key stores, for the readers and writers of every format.
enum cfg_global_kind : uint8_t { GK_BOOLEAN = 1, GK_UINT64 = 2, GK_PATH = 3, GK_TEXT = 4 };
typedef struct cfg_global_key {
    int key;
    cfg_global_kind kind;
    size_t offset;          // of the element inside Globals_t
    const char *field;      // the field's name, for diagnostics
} cfg_global_key;
extern const cfg_global_key cfg_global_keys[];
extern const size_t cfg_global_key_count;
// The table row of a key that stores a global, or null.
const cfg_global_key *cfg_global_key_lookup(int key);

// ---- Disk types, disks, stripe groups, affinities -------------------------

typedef struct _disktype {
    element_name dt_typename;
    element_uint64 dt_sectors;
    element_uint64 dt_sectorsize;       // bytes per sector
    TAILQ_ENTRY(_disktype) dt_link;
} cfg_disktype;

typedef struct _dk {
    TAILQ_ENTRY(_dk) dk_link;           // in its stripe group's disk list
    TAILQ_ENTRY(_dk) dk_fslink;         // in the handle's disk list
    element_name dk_label;              // volume label name
    element_name dk_disktype;           // name of its disk type
    element_path dk_devicename;
    element_uint64 dk_index;            // position in its stripe group; all ones: unused disk
    element_uint64 dk_ordinal;          // position among all disks; all ones: not assigned
    element_boolean dk_status;          // 1 up
    cfg_disktype *dk_disktype_p;        // resolved by validation
} cfg_disk;

typedef struct _af {
    SLIST_ENTRY(_af) af_link;
    element_affinity af_str;
} cfg_affinity;

typedef struct _cfg_extension {
    element_name ex_extension;          // the empty extension is stored as ".NULL"
    SLIST_ENTRY(_cfg_extension) ex_link;
} cfg_extension;

#define CFG_NULL_EXTENSION ".NULL"
SLIST_HEAD(cfg_extension_list, _cfg_extension);

typedef struct _cfg_autoaffinity {
    element_affinity aa_affinity;
    int aa_num_extensions;
    struct cfg_extension_list aa_extensions;    // newest first
    TAILQ_ENTRY(_cfg_autoaffinity) aa_link;
} cfg_autoaffinity;

typedef struct _cfg_noaffinity {
    int na_num_extensions;
    struct cfg_extension_list na_extensions;    // newest first
    TAILQ_ENTRY(_cfg_noaffinity) na_link;
} cfg_noaffinity;

TAILQ_HEAD(cfg_disk_list, _dk);
TAILQ_HEAD(cfg_disktype_list, _disktype);
TAILQ_HEAD(cfg_autoaffinity_list, _cfg_autoaffinity);
TAILQ_HEAD(cfg_noaffinity_list, _cfg_noaffinity);

typedef struct _stripegroup {
    element_name sg_name;
    element_boolean sg_exclusive;       // only its affinities may use it
    element_boolean sg_status;          // 1 up
    element_boolean sg_write;
    element_boolean sg_read;
    element_uint64 sg_mpmethod;         // 0 rotate, 1 static, 2 sticky, 3 balance, 4 cycle
    element_uint64 sg_stripebreadth;    // unit from the context
    element_boolean sg_journal;
    element_boolean sg_metadata;
    element_boolean sg_data;
    element_uint64 sg_index;            // all ones until given
    element_boolean sg_exclusivedata;
    element_uint64 sg_rtios_limit;      // derived by validation
    element_uint64 sg_rtios_reserve_limit;
    element_uint64 sg_rtios;
    element_uint64 sg_rtmb;
    element_uint64 sg_rtios_reserve;
    element_uint64 sg_rtmb_reserve;
    element_uint64 sg_rt_tokentimeout;
    element_uint64 sg_bwm_fps;          // obsolete
    element_name sg_originalname;
    int sg_num_afinities;               // not maintained
    int sg_num_disks;
    SLIST_HEAD(, _af) sg_affinities;    // newest first
    struct cfg_disk_list sg_disks;      // order of addition until validation sorts by index
    TAILQ_ENTRY(_stripegroup) sg_link;
} cfg_stripegroup;
TAILQ_HEAD(cfg_stripegroup_list, _stripegroup);

// ---- Required actions -----------------------------------------------------

enum transform_actions {
    ACTION_NONE = 0,
    ACTION_MKFS = 1,
    ACTION_UNMOUNT = 2,
    ACTION_UPDATEFS = 3,
    ACTION_METADUMP = 4,
    ACTION_UNKNOWN = 5,
};

typedef struct _action {
    enum transform_actions action_type;
    int action_order;
    SLIST_ENTRY(_action) action_link;
} cfg_action;

// ---- Messages (cfgmsg.h) --------------------------------------------------

enum { CFG_MSG_ERROR = 1, CFG_MSG_WARNING = 2, CFG_MSG_INFO = 3, CFG_MSG_DEBUG = 4 };

typedef struct _cfgmsg {
    config_context *ctx;                // holds one reference
    int ce_type;
    TAILQ_ENTRY(_cfgmsg) ce_link;
    char ce_msg[1];                     // the record is allocated with room for the text
} cfg_msg_t;
TAILQ_HEAD(cfg_msg_list, _cfgmsg);

typedef void (*cfg_logger_fn)(int type, const char *text);

// ---- Format registry ------------------------------------------------------

typedef struct _zrfs_config zrfs_config_t;
typedef zrfs_config_t *config_handle_t;

// A null slot: the format does not offer the operation.
struct parse_fxns {
    int (*id_cfg)(const char *name, int fd, const char *buf);
    int (*cfg_path)(const char *fsname, char *path, int size);
    int (*cfg_template)(char **out, config_handle_t cfgh);
    int (*cfg_setup_backup_name)(const char *fsname, char *path, int size);
    int (*set_defaults)(config_handle_t cfgh);
    int (*pre_parse)(int fd, config_handle_t cfgh);
    int (*parse)(int fd, config_handle_t cfgh);
    int (*post_parse)(int fd, config_handle_t cfgh);
    int (*write_to_fd)(int fd, config_handle_t cfgh);
    int (*write_to_buf)(char **buf, config_handle_t cfgh);
    int (*reformat_buf)(char **out, const char *in, config_handle_t cfgh);
};

typedef struct cfg_format_entry {
    char fmt_name[64];
    const struct parse_fxns *fxns;
    LIST_ENTRY(cfg_format_entry) entries;
} cfg_format_entry;

// The formats init_config registers, in registration order (each goes to the
// head of the list). A format joins by adding its table here.
typedef struct cfg_builtin_format {
    const char *name;
    const struct parse_fxns *fxns;
} cfg_builtin_format;
extern const cfg_builtin_format cfg_builtin_formats[];
extern const size_t cfg_builtin_format_count;

// ---- The handle -----------------------------------------------------------

typedef struct cfg_traits {
    int trait_unordered_disks;  // a disk's position in its group differs from its ordinal
    int trait_unused_disks;     // a disk belongs to no stripe group
} cfg_traits_t;

struct _zrfs_config {
    cfg_traits_t cfg_traits;
    uint64_t cfg_total_dataspace;       // bytes of user-data space, summed by validation
    Globals_t cfg_globals;
    int cfg_class;                      // section the XML reader is in
    int cfg_caller;                     // caller id of the program that parses (0..14)
    char cfg_origfilename[1024];
    int cfg_num_errors;                 // every error found, kept or dropped by the level
    int cfg_num_warnings;               // warnings kept
    int cfg_msg_level;                  // highest message type kept
    SLIST_HEAD(, _action) cfg_actions;  // newest first
    cfg_logger_fn external_logger;
    struct cfg_disktype_list cfg_disktypes;
    int cfg_num_disktypes;
    struct cfg_autoaffinity_list cfg_autoaffinity;
    int cfg_num_autoaffinities;
    struct cfg_noaffinity_list cfg_noaffinity;
    int cfg_num_noaffinities;
    struct cfg_stripegroup_list cfg_stripegroups;
    int cfg_num_stripegroups;
    struct cfg_disk_list cfg_fsdisks;   // through dk_fslink
    int cfg_num_disks;                  // ordinals given out by add_disk
    struct cfg_msg_list cfg_global_msgs;
    LIST_HEAD(, cfg_format_entry) cfg_fmt_head;
    cfg_format_entry *fmt;              // handler of the configuration last identified or parsed
    config_context *ctx;                // current context; the handle holds a reference
};

// ---- Library lock and process state ---------------------------------------

void cfg_library_lock(void);
void cfg_library_unlock(void);
// Scoped holder of the library lock.
struct CfgLibraryGuard {
    CfgLibraryGuard() { cfg_library_lock(); }
    ~CfgLibraryGuard() { cfg_library_unlock(); }
    CfgLibraryGuard(const CfgLibraryGuard &) = delete;
    CfgLibraryGuard &operator=(const CfgLibraryGuard &) = delete;
};

// 1 when the last affinity section opened was the no-affinity set; routes
// extensions. Guarded by the library lock.
extern int Noaffinity_was_last;

// ---- Creation, release, registry ------------------------------------------

// 0, or 12 (then *cfgh is null).
[[nodiscard]] int init_config(config_handle_t *cfgh, int msg_level);
void free_config(zrfs_config_t *cfgdata);
int register_fmt(config_handle_t cfgh, const char *name, const struct parse_fxns *fxns);
// 0 or 12: an allocated array of copies of the registered names, list order.
[[nodiscard]] int get_format_names(config_handle_t cfgh, char ***names, int *namecount);
void free_format_names(char ***names, int *namecount);
// The registered handler of that name, or null.
cfg_format_entry *cfg_find_format(config_handle_t cfgh, const char *name);
int config_errors(config_handle_t cfgh);

// ---- Contexts -------------------------------------------------------------

// A new context with used 0; id and attr are copied (cut to 63 and 31
// characters) unless absent or "(null)". Null after recording an error when
// memory runs out.
config_context *_create_context(config_handle_t cfgh, int line, const char *id, const char *attr, int unit,
                                int set);
// A new context that becomes the handle's current one.
config_context *setup_context(config_handle_t cfgh, int line, const char *id, const char *attr, int unit,
                              int set);
config_context *_dup_context(config_handle_t cfgh, const config_context *ctx_in);
// Reference counting: hold takes one reference; release drops one and frees
// the context when none is left. Both accept null.
void context_hold(config_context *ctx);
void context_release(config_context *ctx);

// Element primitives: store the value, then attach ctx (the new reference is
// taken before the old one is dropped; attaching the context already held
// changes nothing). Paths and names are cut to their field; an absent text
// leaves the stored text as it was.
void set_uint64(element_uint64 *e, uint64_t value, config_context *ctx);
void set_boolean(element_boolean *e, int value, config_context *ctx);
void set_path(element_path *e, const char *value, config_context *ctx);
void set_name(element_name *e, const char *value, config_context *ctx);
void set_affinity(element_affinity *e, const char *value, config_context *ctx);
// 0, or 12 when the copy cannot be allocated (the old text then stays).
int set_string(element_utf8string *e, const char *value, config_context *ctx);
// Drops the element's context: the element is unset.
void element_unset(config_context **ctxp);

// ---- Global settings ------------------------------------------------------

// 0, or 1 for an unknown key. Boolean keys store 1 for any non-zero value.
int add_global_int_internal(config_handle_t cfgh, int token, uint64_t value);
// Path globals (281, 285, 289, 301, 392) and the auxiliary text (393). 1 in
// every case; refusals are messages.
int add_global_str(config_handle_t cfgh, int token, const char *value);
int add_fsname(config_handle_t cfgh, const char *value);
int add_auxdata(config_handle_t cfgh, const unsigned char *value);
void delete_inode_expand_values(config_handle_t cfgh);

// ---- Disk types, disks, stripe groups, affinities -------------------------

int add_disktype(config_handle_t cfgh, const char *name);
int add_disk(config_handle_t cfgh, const char *name);
int add_stripegroup(config_handle_t cfgh, const char *name);
int add_disk_to_sg(config_handle_t cfgh, const char *name, int index);
int _add_disk_to_sg(config_handle_t cfgh, cfg_stripegroup *sg, const char *name, int index);
int add_affinity_to_sg(config_handle_t cfgh, const char *name);
int _add_affinity_to_sg(config_handle_t cfgh, cfg_stripegroup *sg, const char *name);
int add_auto_affinity(config_handle_t cfgh, const char *name);
int add_no_affinity(config_handle_t cfgh);
int add_extension_to_affinity(config_handle_t cfgh, const char *extension);
int add_extension_to_noaffinity(config_handle_t cfgh, const char *extension);
int set_name_extension(config_handle_t cfgh, cfg_extension *extp, const char *extension);
// 0 when the first stripe group named sgname has a disk with that index and
// its label was replaced; -1 otherwise (also for a label over 255 characters).
int update_disk_label(config_handle_t cfgh, const char *sgname, int index, const char *new_label);

// Field setters: the plain form sets the most recently added element of its
// kind; the underscore form the given element (or the most recent when null).
int set_disktype_sectors(config_handle_t cfgh, uint64_t value);
int _set_disktype_sectors(config_handle_t cfgh, cfg_disktype *dt, uint64_t value);
int set_disktype_sectorsize(config_handle_t cfgh, uint64_t value);
int _set_disktype_sectorsize(config_handle_t cfgh, cfg_disktype *dt, uint64_t value);
int set_disk_type(config_handle_t cfgh, const char *value);
int _set_disk_type(config_handle_t cfgh, cfg_disk *dk, const char *value);
int set_disk_devicename(config_handle_t cfgh, const char *value);
int _set_disk_devicename(config_handle_t cfgh, cfg_disk *dk, const char *value);
int set_disk_status(config_handle_t cfgh, int value);
int _set_disk_status(config_handle_t cfgh, cfg_disk *dk, int value);
int set_disk_ordinal(config_handle_t cfgh, const char *value);
int _set_disk_ordinal(config_handle_t cfgh, cfg_disk *dk, const char *value);
int set_sg_exclusive(config_handle_t cfgh, int value);
int _set_sg_exclusive(config_handle_t cfgh, cfg_stripegroup *sg, int value);
int set_sg_exclusive_data(config_handle_t cfgh, int value);
int _set_sg_exclusive_data(config_handle_t cfgh, cfg_stripegroup *sg, int value);
int set_sg_status(config_handle_t cfgh, int value);
int _set_sg_status(config_handle_t cfgh, cfg_stripegroup *sg, int value);
int set_sg_write(config_handle_t cfgh, int value);
int _set_sg_write(config_handle_t cfgh, cfg_stripegroup *sg, int value);
int set_sg_read(config_handle_t cfgh, int value);
int _set_sg_read(config_handle_t cfgh, cfg_stripegroup *sg, int value);
int set_sg_data(config_handle_t cfgh, int value);
int _set_sg_data(config_handle_t cfgh, cfg_stripegroup *sg, int value);
int set_sg_journal(config_handle_t cfgh, int value);
int _set_sg_journal(config_handle_t cfgh, cfg_stripegroup *sg, int value);
int set_sg_metadata(config_handle_t cfgh, int value);
int _set_sg_metadata(config_handle_t cfgh, cfg_stripegroup *sg, int value);
int set_sg_index(config_handle_t cfgh, uint64_t value);
int _set_sg_index(config_handle_t cfgh, cfg_stripegroup *sg, uint64_t value);
int set_sg_mpmethod(config_handle_t cfgh, int value);
int _set_sg_mpmethod(config_handle_t cfgh, cfg_stripegroup *sg, int value);
int set_sg_stripebreadth(config_handle_t cfgh, uint64_t value);
int _set_sg_stripebreadth(config_handle_t cfgh, cfg_stripegroup *sg, uint64_t value);
int set_sg_rtios(config_handle_t cfgh, uint32_t value);
int _set_sg_rtios(config_handle_t cfgh, cfg_stripegroup *sg, uint32_t value);
int set_sg_rtmb(config_handle_t cfgh, uint32_t value);
int _set_sg_rtmb(config_handle_t cfgh, cfg_stripegroup *sg, uint32_t value);
int set_sg_rtios_reserve(config_handle_t cfgh, uint32_t value);
int _set_sg_rtios_reserve(config_handle_t cfgh, cfg_stripegroup *sg, uint32_t value);
int set_sg_rtmb_reserve(config_handle_t cfgh, uint32_t value);
int _set_sg_rtmb_reserve(config_handle_t cfgh, cfg_stripegroup *sg, uint32_t value);
int set_sg_rt_tokentimeout(config_handle_t cfgh, uint32_t value);
int _set_sg_rt_tokentimeout(config_handle_t cfgh, cfg_stripegroup *sg, uint32_t value);
int set_sg_originalname(config_handle_t cfgh, const char *value);
int _set_sg_originalname(config_handle_t cfgh, cfg_stripegroup *sg, const char *value);
// Obsolete keywords: an info message, nothing stored.
int set_sg_bwm_fps(config_handle_t cfgh, uint64_t value);
int _set_sg_bwm_fps(config_handle_t cfgh, cfg_stripegroup *sg, uint64_t value);
int set_sg_stripe_clusters(config_handle_t cfgh, uint64_t value);
