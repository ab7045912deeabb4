// Line-oriented configuration files: one engine that reads a small text file
// into an ordered list of entries (a name, up to 64 values and a comment per
// line), edits the list and writes it back safely; the manager list
// "fsmlist"; variables files with ${NAME} expansion; the port-range file
// "fsports".
//
// The files are shared with servers outside this system, so they are written
// in the one form those read. Per entry: its comment on a line of its own
// (as it is when it begins with "#", else after "# "), then the entry line:
// "# " first for a metadata entry (read from a "# @" line), the name, then in
// dialect 2 "=" and the first value only, in the other dialects each value
// after one blank (no leading blank when there is no name); an empty entry
// line is left out. A name or value that re-reading would lose (empty, or
// holding "=" or "#", or a blank in dialect 3 outside metadata lines) is put
// between double quotes (0x22); nothing else is added. The reader also takes
// the quote bytes 0x93 and 0x94. Only regular files are read.
//
// Error numbers are ZrError_t values (2 not found, 6 busy, 11 invalid
// argument, 16 name too long, 20 no memory, 22 too big) unless they come from
// the file layer, which passes errno values through. Messages are bounded by
// the caller's ErrMsgSz. None of these functions lock: a list, manager-list
// handle or variables instance is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/queue.h>
#include "libutil/zrfile.h"

constexpr int QVFSCFG_MAX_VALS = 64;
constexpr size_t QVFSCFG_LINE_MAX = 1024;       // longest line the reader takes
constexpr size_t QVFSCFG_WORKBUFF_SZ = 1025;    // entry text buffer
constexpr size_t QVFSCFG_SAVE_LINE_MAX = 1022;  // longest entry line the writer emits

typedef uint32_t QvfsCfgType_t;
enum : QvfsCfgType_t {
    QVFSCFG_TYPE_VALUES = 0,    // any value but 2 and 3: no name, every token a value, only "=" separates
    QVFSCFG_TYPE_NAMEVAL = 2,   // name "=" value; only "=" separates
    QVFSCFG_TYPE_WORDS = 3,     // name and values separated by white space or "="
};

typedef struct CfgEnt_s {
    char *QvfsCfgName;                          // or null
    char *QvfsCfgVals[QVFSCFG_MAX_VALS];        // packed from slot 0; first null ends them
    char *QvfsCfgComment;                       // or null; keeps its leading "#" when read
    int QvfsCfgIntsValid[QVFSCFG_MAX_VALS];     // 1 where the value is a valid integer
    int IsMetaData;                             // 1 for a "# @" line
    int64_t QvfsCfgInts[QVFSCFG_MAX_VALS];      // StrToInt64 of the values; 0 where not valid
    TAILQ_ENTRY(CfgEnt_s) CfgEntLink;
    char *_WorkBuff;                            // holds comment, name and values
    size_t _WorkBuffSz;
} CfgEnt_t;

TAILQ_HEAD(CfgEntHead_s, CfgEnt_s);

typedef struct QvfsCfg_s {
    char QvfsCfgPath[256];
    QvfsFlgs_t QvfsFlgs;
    QvfsHndl_t *QvfsHndl;       // open while the list exists; null in copies
    QvfsCfgType_t QvfsCfgType;
    struct CfgEntHead_s CfgEntHead;
} QvfsCfg_t;

typedef enum ThreeState_e { THREEST_UNKNOWN = 0, THREEST_YES = 1, THREEST_NO = 2 } ThreeState_t;

// ---- Engine ---------------------------------------------------------------

[[nodiscard]] int QvfsCfgOpen(const char *QvfsCfgPath, QvfsFlgs_t QvfsFlgs, QvfsCfgType_t QvfsCfgType,
                              QvfsCfg_t **QvfsCfgOut, char *ErrMsg, size_t ErrMsgSz);
int QvfsCfgClose(QvfsCfg_t **QvfsCfgIn, int SaveChanges, char *ErrMsg, size_t ErrMsgSz);
// Writes the entries in the form above into a fresh temporary file beside
// the original (created exclusively), flushes it to disk and renames it over
// the original, then reopens. The original stays intact until the rename.
[[nodiscard]] int QvfsCfgSave(QvfsCfg_t *QvfsCfg, char *ErrMsg, size_t ErrMsgSz);
[[nodiscard]] int QvfsCfgEnum(QvfsCfg_t *QvfsCfg, int Index, CfgEnt_t **CfgEntOut);
[[nodiscard]] int QvfsCfgNext(QvfsCfg_t *QvfsCfg, CfgEnt_t **CfgEntOut);
int QvfsCfgFind(QvfsCfg_t *QvfsCfg, const char *QvfsCfgName, char *const *Vals, const char *Comment,
                CfgEnt_t **CfgEntOut, int *IndexOut);
int CfgEntCmp(const CfgEnt_t *CfgEnt, const char *QvfsCfgName, char *const *Vals, const char *Comment);
[[nodiscard]] int QvfsCfgInsert(QvfsCfg_t *QvfsCfg, int Index, const char *ValName, const char *const *Vals,
                                const char *Comment, char *ErrMsg, size_t ErrMsgSz);
[[nodiscard]] int QvfsCfgRemove(QvfsCfg_t *QvfsCfg, int Index);
// A list with the same path, dialect and flags and no open file; each entry
// is built as an insert builds one (so without the metadata mark), and one
// that does not fit the entry buffer fails the copy with 22.
[[nodiscard]] int QvfsCfgCopy(QvfsCfg_t **QvfsCfgTrg, const QvfsCfg_t *QvfsCfgSrc, char *ErrMsg, size_t ErrMsgSz);
int QvfsCfgCmp(const QvfsCfg_t *QvfsCfgA, const QvfsCfg_t *QvfsCfgB);
[[nodiscard]] int QvfsCfgEntValInsert(CfgEnt_t *CfgEnt, int Index, const char *ValString);
[[nodiscard]] int QvfsCfgEntValDelete(CfgEnt_t *CfgEnt, int Index);
ThreeState_t ThreeStateFmStr(const char *InStr);

// ---- Manager list ---------------------------------------------------------
// Dialect 3 lines: the file-system name, then optionally "." and a priority.

typedef struct FsmListHndl_s {
    uint32_t MtimeOrig;         // seconds; 0 when the file did not exist
    QvfsCfg_t *QvfsCfg;         // working list
    QvfsCfg_t *QvfsCfgOrig;     // as read or last saved
} FsmListHndl_t;

typedef struct FsmListEnt_s {
    int Index;
    char FsmName[256];
    int Priority;               // 0 none, else 1..32767
    int Compatibility;
    char Comment[80];
} FsmListEnt_t;

constexpr int FSMLIST_MAX_PRIORITY = 32767;
constexpr int64_t FSMLIST_COMPAT_MARK = -470;

// "fsmlist" in the configuration directory.
[[nodiscard]] int FsmListOpen(FsmListHndl_t **FsmListHndlOut, QvfsFlgs_t OpenFlags);
// The same with an explicit directory.
[[nodiscard]] int FsmListOpenAt(const char *ConfigDir, FsmListHndl_t **FsmListHndlOut, QvfsFlgs_t OpenFlags);
[[nodiscard]] int FsmListRefresh(FsmListHndl_t *FsmListHndl);
[[nodiscard]] int FsmListRead(FsmListHndl_t *FsmListHndl, int Index, FsmListEnt_t *FsmListEnt);
[[nodiscard]] int FsmListFind(FsmListHndl_t *FsmListHndl, const char *fsname, FsmListEnt_t *FsmListEnt);
[[nodiscard]] int FsmListInsert(FsmListHndl_t *FsmListHndl, int Index, const FsmListEnt_t *FsmListEnt);
[[nodiscard]] int FsmListModify(FsmListHndl_t *FsmListHndl, int Index, const FsmListEnt_t *FsmListEnt);
[[nodiscard]] int FsmListDelete(FsmListHndl_t *FsmListHndl, int Index);
int FsmListIsModified(FsmListHndl_t *FsmListHndl);
[[nodiscard]] int FsmListSave(FsmListHndl_t *FsmListHndl);
int FsmListClose(FsmListHndl_t *FsmListHndl, int SaveChanges);
int FsmListAddName(const char *fsname);
int FsmListAddNameAt(const char *ConfigDir, const char *fsname);
uint32_t _FsmListGetFileModTime(const char *FilePath);

// ---- Variables files ------------------------------------------------------
// Dialect 2 lines NAME=value; "${NAME}" in a value refers to a variable of an
// earlier line. Instances are opaque (void *).

// An expanded value may hold at most this many bytes (one line's worth).
constexpr size_t GVAR_VALUE_MAX = QVFSCFG_LINE_MAX;

// A name beginning with "/" or "./" is a path, any other is relative to the
// configuration directory. Null for a null name or no memory.
void *gvar_open(const char *name, int use_getenv);
// Reloads when the file changed. A missing file leaves no variables; a file
// that cannot be read or parsed, or whose value expands beyond
// GVAR_VALUE_MAX, keeps the variables loaded before, and the reason goes out
// as a warning through the line writer (stderr without one).
void gvar_refresh(void *void_gvip);
// The value, or null. With use_getenv (or a null instance) a set environment
// variable wins. Each value handed out is held until gvar_release.
const char *gvar_get(void *void_gvip, const char *name);
void gvar_release(void *void_gvip, const char *value);
// Iteration: a null *void_gvpp starts at the first variable; null at the end.
const char *gvar_next(void *void_gvip, void **void_gvpp, const char **namep);
void gvar_close(void *void_gvip);
// Replaces *valp (a malloc'd text) by a malloc'd copy with every ${NAME}
// replaced by the variable's current value (nothing when undefined); 0 or 20.
int gvar_expand(void *gvip, char **valp);

// ---- Port range -----------------------------------------------------------
// "fsports" in the configuration directory: minport, maxport, altpmap.
// Never fails; bad lines are reported and skipped. Each target may be null.
void genportrange(uint16_t *minport, uint16_t *maxport, uint16_t *altpmapport, int verbose);
void genportrange_at(const char *ConfigDir, uint16_t *minport, uint16_t *maxport, uint16_t *altpmapport,
                     int verbose);
