// Keeping the copy of the configuration in the metadata in step with the
// configuration file: compare the two, validate a changed file against the
// stored text, back the stored text up into the configuration history
// before it is replaced, and write the new block. Also the status marker
// of the at-risk metadata geometry and the check of every configuration
// of the configuration directory.
//
// Process settings (ConfigFileName, FsName, JournalSize, Debug,
// PA35GeometryExposed) are those of fsmconfig.h; these calls share them and
// must not run beside a server in the same process.
#pragma once
#include <cstdint>
#include "fsmlib/cfgi.h"

// Bits of flags.
enum {
    CFGV_CHECK_ONLY = 0x1,      // neither back up nor write
    CFGV_ACCEPT_INVALID = 0x2,  // accept a file that fails validation against the stored text (not with 0x1)
};

// The status marker: "fs_status_pa35_safe" in the directory of FsName under
// the data directory; its presence says the geometry was made safe.
#define PA35_MARKER_NAME "fs_status_pa35_safe"

// Brings the block at seekaddr in step with the configuration file, given
// the stored text (cfgi_len bytes, 0 when none is stored): 0, else non-zero.
int CompareConfig(const char *fsname, int caller, meta_io mio, uint64_t seekaddr, const char *cfg_filem,
                  int cfgi_len, int flags, uint32_t journal_size);
// Reads the block and runs CompareConfig. *err_msg receives a 4096-byte
// message buffer the caller frees (null when the block cannot be read);
// *logtype (when given) the severity of what it holds.
int VerifyConfig(const char *fsname, int caller, meta_io mio, uint64_t seekaddr, int flags, char **err_msg,
                 int *logtype, uint32_t journal_size);
// Validates the current file against the stored text and saves that text
// in the configuration history: 0 or non-zero.
int check_save_configs(const char *fsname, const char *cfgi_old, uint32_t cfgi_len, int caller, int flags);

// 0 when the marker exists, else -1.
int PA35FileCheck(void);
// Create (mode 0644) or remove the marker: 0, or -1 with errno.
int PA35FileCreate(void);
int PA35FileUnlink(void);
// Checks every configuration of the configuration directory: 0 all good,
// 1 one has errors (or the directory cannot be read), 2 one has an at-risk
// geometry and no marker. With buf, an allocated report (free()) and its
// allocated size. Leaves the tables of the last configuration in place.
int PA35CheckConfigDir(char **buf, int *bufsize, int ignore_good);
