// Process-wide fatal stop, consistency-check mode, branding, install roots
// and the aligned allocation hooks.
#pragma once
#include <cstddef>
#include <cstdint>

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

// Install roots, resolved once per process.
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

// Process facts.
int PrivCheck(void);
uint64_t get_ram_size_in_bytes(void);
void get_rss_virt(uint64_t *rss, uint64_t *virt);
