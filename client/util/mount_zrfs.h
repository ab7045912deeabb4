// The mount command of the file system: the command line, the option table
// and the mount-argument record it fills, the access controls from the local
// port mapper, mount(2) with its retries, background mounting and the mount
// table. One run mounts one file system; MountZrfsMain is the whole program
// (main only calls it), so tests run it in-process with the seams installed.
//
// Installed twice: as "mount_zrfs" (positional arguments: file system, mount
// point, options) and as "mount.zrfs", the form the system's mount program
// calls (getopt letters "fnvst:o:"); the program name picks the form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include "include/mntargs.h"
#include "include/zrcctl.h"
#include "libutil/zropts.h"

// Kernel mount flags the command ever sets (the values of <sys/mount.h>).
enum : unsigned long { MNT_KFLAG_NOSUID = 2, MNT_KFLAG_NOEXEC = 8 };

enum { MNT_TYPE_FG = 1, MNT_TYPE_BG = 2, MNT_RETRY_DEFAULT = 100 };

// Status of the port mapper's client controls for this host (the rights
// are in include/zrcctl.h).
enum : uint32_t { CCTL_ST_CONFIGURED = 0x2 };
// Port-mapper answer that means no controls are set for the file system.
enum { CCTL_ANSWER_NONE = 2 };

// Results of ExtractOptions.
enum {
    EXOPT_OK = 0,
    EXOPT_USAGE = 1,        // the caller prints the usage
    EXOPT_PROXYFILE = 2,    // disk-proxy server file missing or rejected
    EXOPT_TOOLONG = 3,      // the option texts would not fit their buffers
    EXOPT_DENIED = -1,      // access controls refused or not available
};

// What ExtractOptions sets beside the record.
typedef struct MntOptState {
    int verbose;                // kept unless "verbose" is given
    int debug;
    int mnt_type;               // MNT_TYPE_FG or MNT_TYPE_BG
    int retry_count;
    unsigned long kflags;       // MNT_KFLAG_*
} MntOptState_t;

// The option table: 63 rows and the terminating row.
extern const Option MntOptions[];

// Fills the record (cleared and given its defaults by the caller) from the
// option string, after fetching this host's access controls from the local
// port mapper; writes the mount-table text (MNTARGS_OPTBUF_SIZE bytes).
// Returns an EXOPT_* result after printing the reason.
int ExtractOptions(const char *fsname, const char *options, mntargs_t *args, MntOptState_t *st, char *mtab_text);
// Clears the record and sets the command's defaults (the buffer-cache cap by
// the machine's memory).
void MntArgsDefaults(mntargs_t *args);
// Reads a disk-proxy server file: 0 with ma_numnicargs and ma_proxynicargs
// set (the array is the caller's to free), nonzero after printing why.
int ParseDiskProxyServerConfig(const char *filename, FILE *fp, mntargs_t *args, int debug);
// Default buffer-cache cap in MiB by the machine's memory.
uint32_t GetBufferCap(void);
// True on a 64-bit machine ("x86_64" or "ia64" by uname).
bool Get64bit(void);
// The system-log level name of a ma_sysloglevel value.
const char *GetSyslogName(unsigned level);

// The program. Returns the exit status.
int MountZrfsMain(int argc, char **argv);
