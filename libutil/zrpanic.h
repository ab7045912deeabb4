// Process-wide fatal stop, consistency-check mode, branding, install roots
// and the aligned allocation hooks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <atomic>

typedef void (*panic_fn_t)(const char *str1, const char *str2, int core, const char *file, int line);

extern panic_fn_t DoPanicFn;
extern char PanicNomenclature[2048];
extern int PanicNoCoreExitCode;
extern const char *CallerName;
extern int Panicked;

[[noreturn]] void DoPanic(const char *str1, const char *str2, int core, const char *file, int line);
void DefaultPanic(const char *str1, const char *str2, int core, const char *file, int line);
void PanicCheckedBuild(const char *filename, int linenum, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void PanicCheckedWriteLog(const char *str);
int IsQvfsCheckedBuild(void);
int IsHalbrekAppliance(void);
void set_caller_name(const char *name);

// Inputs of the consistency-check decision.
#define QVFS_CHECKED_BUILD_ENV "QVFS_CHECKED_BUILD"
#define APPLIANCE_TYPE_ENV "APPLIANCE_TYPE"
#define CHECKED_BUILD_MARKER "/usr/burn/test/checked_build/ENABLED"

// Stops the process with "ASSERT failed " and the failed expression.
#define ZR_ASSERT(expr) \
    ((expr) ? (void)0 : DoPanic("ASSERT failed ", #expr, 1, __FILE__, __LINE__))

// Branding.
extern char BrandName[128];
extern char BrandAbbrv[128];
extern char BrandPrompt[128];
extern char BrandCompany[128];
extern char BrandBitmap[128];
extern char BrandIcon[128];
extern int ValuesSet;
void configure_branding(void);
void copyKeyVal(int keyword, const char *keyval, char *buf, int buflen);

typedef struct keywordTbl {
    const char *keyword;
    char *buf;
    int buflen;
    void (*func)(int keyword, const char *keyval, char *buf, int buflen);
} keywordTbl_t;
extern keywordTbl_t keywordTbl[4];

// Install roots, resolved once per process.
typedef struct root_info {
    const char *ri_path;        // resolved path, null until resolved
    const char *ri_env;         // overriding environment variable, or null
    const char *ri_default;     // built-in value, or null
    struct root_info *ri_parent;
    const char *ri_my_dir;      // subdirectory below the parent, or null
    char ri_buf[256];           // composed path
} root_info_t;

enum { ROOT_ZRFS = 0, ROOT_CONFIG, ROOT_LOGS, ROOT_DATA, ROOT_DEBUG, ROOT_RAS, ROOT_KELSTATS,
       ROOT_BIN, ROOT_HELP, ROOT_LIB, ROOT_OEM, ROOT_INSTALL, ROOT_COUNT };

// Fills tbl with the unresolved default table (parents point into tbl).
void zr_roots_default_table(root_info_t tbl[ROOT_COUNT]);
// Resolves the unresolved entries of tbl in index order, reading the
// environment through the seam. Returns 0, or ENAMETOOLONG with a message in
// err when a composed path would exceed 255 characters (the entry and every
// entry after it stay unresolved).
[[nodiscard]] int zr_resolve_roots(root_info_t *tbl, int n, char *err, size_t errlen);
// Resolves the process table once; 0 or ENAMETOOLONG. The getters stop the
// process through DoPanic when resolution fails: a truncated install path
// would point at the wrong tree.
[[nodiscard]] int initialize_roots(void);
const char *GetZrfsRoot(void);
const char *GetZrfsConfigDir(void);
const char *GetZrfsLogRoot(void);
const char *GetZrfsDataDir(void);
const char *GetZrfsDebugDir(void);
const char *GetZrfsRasDir(void);
const char *GetZrfsKelstatsDir(void);
const char *GetZrfsBinDir(void);
const char *GetZrfsHelpDir(void);
const char *GetZrfsLibDir(void);
const char *GetZrfsOemDir(void);
const char *GetZrfsInstallDir(void);

// Allocation hooks.
typedef void *(*malloc_fn_t)(size_t alignsize, size_t allocsize, const char *file, int line);
typedef void (*free_fn_t)(void *ptr, const char *file, int line);
extern malloc_fn_t AllocMemory;
extern free_fn_t FreeMemory;
void *MyMemalign(size_t alignsize, size_t allocsize, const char *file, int lineno);
void MyFree(void *ptr, const char *file, int lineno);
void *AllocAndPinMemory(size_t len);
void LibraryInit(void);

// Failure bookkeeping of MyMemalign.
// The two counters are atomics so the no-failure fast path needs no lock; the
// other fields change only under the allocator's report lock.
extern std::atomic<int> memalign_failures;
extern std::atomic<int> memalign_reported;
extern uint32_t memalign_failsize;
extern const char *memalign_failfile;
extern int memalign_failline;
extern uint32_t memalign_ts;
#define MY_MINALIGN 8

// Process facts.
int PrivCheck(void);
// Physical memory in bytes; under a host root (libutil/zrenv.h) the MemTotal
// of that root's /proc/meminfo.
uint64_t get_ram_size_in_bytes(void);
void get_rss_virt(uint64_t *rss, uint64_t *virt);

// Memory debugging, present only in its disabled form.
typedef struct hbqmemdbg_snap { unsigned char md_mem_state; } hbqmemdbg_snap_t;
extern char g_hbqmemdbg_progname[512];
void hbqmemdbg_prog_init(const char *progname);
void hbqmemdbg_chkpnt(hbqmemdbg_snap_t *snap);
int hbqmemdbg_mem_check(char *errmsg, size_t errmsg_sz);
int hbqmemdbg_diff_rpt(hbqmemdbg_snap_t *snap1, hbqmemdbg_snap_t *snap2, char *errmsg, size_t errmsg_sz);
int hbqmemdbg_prog_exit(char *errmsg, size_t errmsg_sz);
int _hbqmemdbg_size_check(void);
