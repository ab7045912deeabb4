// The tunables table of the mount-argument record and the library operations
// over records: allocate with defaults, copy, clone, compare, validate, and
// load from a client options file.
//
// Status results: 0 success, 2 end of enumeration, 11 bad entry in a client
// options file, 12 out of memory, 22 invalid argument, 36 name too long,
// 38 not implemented, 95 not supported on this platform.
//
// A record made here is one block: the 1048-byte record, one global
// ProxyNicArgs_t (the proxy defaults and the values that the proxy check
// validates), then room for MNTARGS_MAXNICARGS interface records.
//
// Concurrency: no locks. The row indexes of the table and the cached bit of
// the proxy comparison are assigned on first use without a lock; make the
// first call before starting threads. A record is not shared while it changes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "include/mntargs.h"

typedef enum {
    MNTARGS_TYPE_INVAL = 0,   // ends the table
    MNTARGS_TYPE_CHAR = 1,
    MNTARGS_TYPE_UCHAR = 2,
    MNTARGS_TYPE_INT16 = 3,
    MNTARGS_TYPE_UINT16 = 4,
    MNTARGS_TYPE_INT32 = 5,
    MNTARGS_TYPE_UINT32 = 6,
    MNTARGS_TYPE_INT64 = 7,
    MNTARGS_TYPE_UINT64 = 8,
    MNTARGS_TYPE_CHARP = 9,   // 256-byte text field
} MntArgsType_t;

typedef struct {
    size_t mai_MntArgsOff;          // offset of the field in mntargs_t
    const char *mai_Title;
    const char *mai_Name;           // the tunable's keyword
    const char *mai_Help;
    uint64_t mai_ValMin;
    uint64_t mai_ValMax;            // for text rows: the longest text
    uint64_t mai_ValDflt;
    uint32_t mai_MntArgsPlat;       // platform mask
    MntArgsType_t mai_MntArgsType;
    int mai_Index;                  // bit in a MntArgsMask_t; -1 until first use
    const char *mai_RegValName;     // registry value name, or null
} MntArgsInf_t;

// One bit per table row, bit number mai_Index modulo 64.
typedef uint64_t MntArgsMask_t;

typedef struct {
    void *md_Handle;
    unsigned int md_Index;
} ZrMntArgsEnum_t;

#define MNTARGS_NROWS 48
#define MNTARGS_BLOCK_SIZE (sizeof(mntargs_t) + (1 + MNTARGS_MAXNICARGS) * sizeof(ProxyNicArgs_t))

extern MntArgsInf_t g_MntArgsInf[MNTARGS_NROWS + 1];
extern int g_MntArgsInfInitted;

mntargs_t *ZrMntArgsAlloc(void);
void _ZrMntArgsInit(mntargs_t *Mntargs);
void _ZrMntArgsInit_Zive(ProxyNicArgs_t *NicArgsGlobal);
void ZrMntArgsMntOptsAutoSet(mntargs_t *Mntargs);
void ZrMntArgsCpy(mntargs_t *MntargsDst, mntargs_t *MntargsSrc);
[[nodiscard]] int _ZrMntArgsCpy_Zive(mntargs_t *MntargsDst, mntargs_t *MntargsSrc);
mntargs_t *ZrMntArgsClone(mntargs_t *MntargsSrc);
int ZrMntArgsCmp(mntargs_t *MntargsSrc, mntargs_t *MntargsTarg, MntArgsMask_t *MntArgsDiff);
int _ZrMntArgsCmp_Zive(mntargs_t *MntargsSrc, mntargs_t *MntargsTarg, MntArgsMask_t *MntArgsDiff);
unsigned int ZrMntArgsValidate(mntargs_t *Mntargs, MntArgsMask_t *MntArgsMask, char *MsgBuff,
                               size_t MsgBuffSz);
[[nodiscard]] int ZrMntArgsValidateZive(mntargs_t *Mntargs, size_t MsgBuffSz, char *MsgBuff);
[[nodiscard]] int _Validate_MntPnt(mntargs_t *Mntargs, char *MsgBuff, size_t MsgBuffSz);
[[nodiscard]] int ZrMntArgsLoadFile(const char *CliFiPath, int ErrBuffSz, char *ErrBuff,
                                    MntArgsMask_t *MntArgsUsed, mntargs_t **MntargsNew);
MntArgsInf_t *MntArgsInfFindByName(const char *MaiName);
void _MntArgsInfInit(void);
void ZrMntArgsFree(mntargs_t **Mntargs);

// Registry-backed operations of another platform.
int ZrMntArgsLoad(const char *ZrFsName, mntargs_t **MntargsNew);
int ZrMntArgsSave(mntargs_t *MntargsNew, MntArgsMask_t *MntArgsMask);
int ZrMntArgsDelete(mntargs_t *Mntargs);
int ZrMntArgsEnumStart(ZrMntArgsEnum_t **ZrMntArgsEnum, mntargs_t **MntargsNew);
int ZrMntArgsEnumNext(ZrMntArgsEnum_t *ZrMntArgsEnum, mntargs_t **MntargsNew);
void ZrMntArgsEnumEnd(ZrMntArgsEnum_t **ZrMntArgsEnum);
int ZrMntArgsMkMntPath(mntargs_t *Mntargs, char *MsgBuff, size_t MsgBuffSz);
