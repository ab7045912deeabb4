// Start-up shared by the programs that link this library, and the panic of a
// multithreaded server: one panic per process, a bounded wait for the
// server's journal, and a killer thread that ends the process should the
// ending itself hang.
#pragma once
#include <atomic>
#include <cstdint>
#include "libutil/zrthread.h"

// ---- Set by ProgramInit ----
extern int NoMultiplePaths;             // "QVFS_NOMULTIPLEPATHS" is set
extern const char *ApplianceType;       // "APPLIANCE_TYPE", or null
extern int HalbrekAppliance;
extern int AllowAsyncAllocTrans;        // "APPLIANCE_TYPE" is exactly "orvane"
extern int Privileged;                  // effective user is the super-user
extern int QvfsCheckedBuild;
extern int ProgramInitDone;

#define NO_MULTIPLE_PATHS_ENV "QVFS_NOMULTIPLEPATHS"
#define CORE_WAIT_TIMEOUT_ENV "COREWAITTIMEOUT"

// The first call of a program, before it starts any thread.
void ProgramInit(const char *caller_name);
void ProgramInitInstall(const char *caller_name);
void _ProgramInit(const char *caller_name, int is_install);
int ProgramExit(char *errmsg, int errmsg_sz);
int DisallowMultiplePaths(void);

// ---- Multithreaded panic ----
//
// Lock order: Panic_lock and killer_lock are leaves; neither is held while
// the other is taken.

// Hooks the server sets before it can panic (all empty by default).
extern int Panicked_init;                       // Panic_lock and Panic_wait are ready
extern void (*shutdown_func)(void);             // starts the flush of the journal
extern void (*panicStopHAMonitoring_func)(void);

extern thread_mutex_t Panic_lock;
extern thread_cond_t Panic_wait;                // signalled by the server once flushed
// protected by Panic_lock
extern int Panic_flushed;                       // set by the server
extern uint64_t Panicked_time;                  // microseconds since the epoch
extern uint64_t Panicked_abort_time;
extern std::atomic<int> FSM_Abort;              // 1 once the abort began
extern void *AbortReturnAddress;                // where the abort was called from

extern thread_mutex_t killer_lock;
extern thread_cond_t killer_wait;
extern int killer_signalled;                    // protected by killer_lock
extern std::atomic<int> killer_thread_initted;

#define PANIC_JOURNAL_WAIT_SECS 3
#define KILLER_GRACE_SECS 5
#define KILLER_CORE_WAIT_SECS 120

[[noreturn]] void MthreadPanic(const char *str1, const char *str2, int core, const char *file, int line);
[[noreturn]] void ThreadAbort(int core);
[[nodiscard]] int Killer_thread_init(void *stackattr);
void FireKiller(void);
void PanicWriteLog(const char *str);
