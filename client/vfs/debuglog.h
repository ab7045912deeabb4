// Trace ring, kernel log, panic and error numbers of the kernel client.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrkpanic.h"
#include "include/zrerror.h"

#define MAX_DEBUGMOD 64
#define MAXIMUM_PATH_LENGTH 1024
// The write position never stays within this many bytes of the ring's end,
// so every record has this much room.
#define ZRLOG_RECORD_ROOM 9216
#define ZRLOG_DEFAULT_SIZE 4194304
// Largest ring a control request may set.
#define ZRLOG_MAX_SIZE (1u << 30)

// One per trace module, owned by the source that traces under it.
typedef struct ModuleLogInfo {
    char m_name[16];
    uint64_t m_level;           // written under LogHeadLock; read racily by trace sites
} ModuleLogInfo_t;

// Guarded by LogHeadLock (spin lock, interrupts saved): the module list, the
// levels, the ring pointers and state below, Panic_str and its flag.
extern linuxif_spinlock_t LogHeadLock;
extern char *zrfslog;
extern char *zrfslogptr;
extern int32_t ZrLogSize;
extern int ZrLogFlags;          // 1 while tracing is on
extern int LogWrapped;
extern linuxif_timeval_t StartTime;
extern int SyslogLevel;
extern int Qvfs_Checked_Build;
extern char Panic_str[1024];
extern int Panic_str_dumped_once;
extern const char NoErrMsg[];

// Trace statement: cheap when tracing is off or the level is not selected.
#define ZRTRACE(mod, level, ...)                                                   \
    do {                                                                           \
        if (__atomic_load_n(&ZrLogFlags, __ATOMIC_RELAXED) == 1 &&                 \
            (__atomic_load_n(&(mod).m_level, __ATOMIC_RELAXED) & (uint64_t)(level))) \
            DumpLogMsg(&(mod), (uint64_t)(level), __VA_ARGS__);                   \
    } while (0)

// Trace modules and levels.
[[nodiscard]] ZrError_t AddLogModule(ModuleLogInfo_t *f_mod);
ZrError_t RemoveLogModule(ModuleLogInfo_t *f_mod);
void SetLogLevel(uint64_t f_mask, uint64_t f_level);
void GetLogInfo(ModuleLogInfo_t *f_mods, uint64_t *f_mask, uint32_t *f_modcnt, uint32_t *f_flags,
                int32_t *f_bufsize);

// Tracing.
void DumpLogMsg(ModuleLogInfo_t *f_mod, uint64_t f_level, const char *f_format, ...)
    __attribute__((format(printf, 3, 4)));
void InitDebugLog(int f_nbytes);
[[nodiscard]] ZrError_t zrEnableDebug(void);
void zrDisableDebug(void);
// f_buf is a user address; the length copied is stored at f_retlen. 22 when
// the buffer is smaller than the ring.
[[nodiscard]] ZrError_t GetMsgLog(char *f_buf, uint32_t f_bufsize, uint32_t *f_retlen, uint32_t f_flags);
[[nodiscard]] ZrError_t ZrDebugLogSize(uint32_t *f_bufsize);
void UnInitDebugLog(void);

// Kernel log.
ZrError_t InitSyslog(int f_level);
void SetSyslogLevel(int f_level);
void sLog(int f_priority, const char *f_format, ...) __attribute__((format(printf, 2, 3)));
void MdSendAlert(const char *message);

// Panic.
[[noreturn]] void MdPanic(const char *f_str, int f_linenum, const char *f_filename);
void LogAssert(void);
// Queues LogAssert on the global daemon queue; 0 when queued (default:
// DmonQueueLogAssert). When it is NULL or fails (no daemon yet) the line is
// written directly, after the ring lock is released.
typedef int (*zr_logassert_queue_t)(void (*fn)(void));
extern zr_logassert_queue_t ZrLogAssertQueue;

// Error numbers.
const char *ZrErrStr(ZrError_t f_error);
int VopErrtoLinux(ZrError_t f_error);
ZrError_t LinuxErrtoVop(int f_syserr);

// The 57 trace modules in bit order: 41 core, then 16 platform.
extern ModuleLogInfo_t *const ZrCoreLogModules[41];
extern ModuleLogInfo_t *const ZrPlatformLogModules[16];
void AddLogModules(void);
void RemoveLogModules(void);
void LinuxAddModules(void);
void LinuxRemoveModules(void);
extern ModuleLogInfo_t memalloc_log;
extern ModuleLogInfo_t md_memalloc_log;
