// Library operations over mount-argument records.
#include "libutil/zrmntargs.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "libutil/zrcfgfile.h"
#include "libutil/zrlog.h"
#include "libutil/zropts.h"
#include "libutil/zrpanic.h"

namespace {

// Rows whose checks or comparisons the operations look up by name, found
// once per process (process-wide like the row indexes themselves).
int g_NicRowBit = -1;

// The global interface settings lie directly behind the mntargs_t in the same allocation. A record
// handed to these functions must therefore be the start of a larger block, as ZrMntArgsAlloc makes
// it, and not a lone mntargs_t.
ProxyNicArgs_t *NicGlobal(mntargs_t *m)
{
    return reinterpret_cast<ProxyNicArgs_t *>(reinterpret_cast<char *>(m) + sizeof(mntargs_t));
}

// The interface records follow the global one, so a block is laid out as mntargs_t, global
// settings, record 0, record 1 and so on.
ProxyNicArgs_t *NicBlock(mntargs_t *m) { return NicGlobal(m) + 1; }

// The interface records of a record: where its own pointer says, or the
// room behind it when the pointer is not set.
ProxyNicArgs_t *NicRecords(mntargs_t *m)
{
    if (m->ma_proxynicargs != 0)
        return reinterpret_cast<ProxyNicArgs_t *>(static_cast<uintptr_t>(m->ma_proxynicargs));
    return NicBlock(m);
}

// Rows describe fields by byte offset, which lets the loops below treat fields of different types
// alike.
void *Field(mntargs_t *m, const MntArgsInf_t *row)
{
    return reinterpret_cast<char *>(m) + row->mai_MntArgsOff;
}

// Bytes a numeric row takes in the record. Text and unknown types give 0, which makes StoreField
// do nothing and LoadField return 0.
int TypeWidth(MntArgsType_t t)
{
    switch (t) {
    case MNTARGS_TYPE_CHAR:
    case MNTARGS_TYPE_UCHAR:
        return 1;
    case MNTARGS_TYPE_INT16:
    case MNTARGS_TYPE_UINT16:
        return 2;
    case MNTARGS_TYPE_INT32:
    case MNTARGS_TYPE_UINT32:
        return 4;
    case MNTARGS_TYPE_INT64:
    case MNTARGS_TYPE_UINT64:
        return 8;
    default:
        return 0;
    }
}

// Tells which rows may take a negative number from a file.
bool IsSigned(MntArgsType_t t)
{
    return t == MNTARGS_TYPE_CHAR || t == MNTARGS_TYPE_INT16 || t == MNTARGS_TYPE_INT32 ||
           t == MNTARGS_TYPE_INT64;
}

// Stores the low bits of v with the row's width.
void StoreField(mntargs_t *m, const MntArgsInf_t *row, uint64_t v)
{
    // Narrowing into a variable of the exact width before the copy picks the low bits on either
    // byte order, and memcpy puts no alignment demand on the field. Storing -1 in a 2-byte row
    // writes 0xFFFF, which LoadField returns as 65535.
    void *f = Field(m, row);
    switch (TypeWidth(row->mai_MntArgsType)) {
    case 1: {
        uint8_t x = (uint8_t)v;
        memcpy(f, &x, 1);
        break;
    }
    case 2: {
        uint16_t x = (uint16_t)v;
        memcpy(f, &x, 2);
        break;
    }
    case 4: {
        uint32_t x = (uint32_t)v;
        memcpy(f, &x, 4);
        break;
    }
    case 8:
        memcpy(f, &v, 8);
        break;
    default:
        break;
    }
}

// The field zero-extended to 64 bits.
uint64_t LoadField(mntargs_t *m, const MntArgsInf_t *row)
{
    const void *f = Field(m, row);
    switch (TypeWidth(row->mai_MntArgsType)) {
    case 1: {
        uint8_t x;
        memcpy(&x, f, 1);
        return x;
    }
    case 2: {
        uint16_t x;
        memcpy(&x, f, 2);
        return x;
    }
    case 4: {
        uint32_t x;
        memcpy(&x, f, 4);
        return x;
    }
    case 8: {
        uint64_t x;
        memcpy(&x, f, 8);
        return x;
    }
    default:
        return 0;
    }
}

const char *TextField(mntargs_t *m, const MntArgsInf_t *row)
{
    return static_cast<const char *>(Field(m, row));
}

// Looks at no more than MNTARGS_NAME_SIZE bytes, so a field without a NUL gives exactly that
// number.
size_t TextLen(mntargs_t *m, const MntArgsInf_t *row)
{
    return strnlen(TextField(m, row), MNTARGS_NAME_SIZE);
}

// Numbers the rows before something calls RowBit. Each operation that builds or reads a mask has
// to call this first, since a row may still hold the index -1 until then.
void InitOnce(void)
{
    if (!g_MntArgsInfInitted) {
        g_MntArgsInfInitted = 1;
        _MntArgsInfInit();
    }
}

// The mask bit of a row. Indexes wrap at 64, so rows 3 and 67 would share bit 3.
MntArgsMask_t RowBit(const MntArgsInf_t *row) { return 1ull << ((unsigned)row->mai_Index % 64); }

// Appends to a message buffer without ever moving past its last byte, which
// holds the terminating NUL.
struct MsgCursor {
    // May be null; Add then does nothing, so callers need no check of their own.
    char *buf;
    size_t space;  // writable characters: size - 1
    // Where the next text goes. It never exceeds space, so the final NUL stays out of reach.
    size_t pos;

    MsgCursor(char *b, size_t size) : buf(b), space(size > 0 && b ? size - 1 : 0), pos(0)
    {
        if (buf != nullptr && size > 0) {
            buf[size - 1] = '\0';
            buf[0] = '\0';
        }
    }

    void Add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (buf == nullptr || pos >= space)
            return;
        va_list ap;
        va_start(ap, fmt);
        // The size passed includes the NUL. With a 10-byte buffer space is 9; at pos 5 the call
        // may use 5 bytes, that is 4 characters and the NUL.
        int n = ZrVsnprintf(buf + pos, space - pos + 1, fmt, ap);
        va_end(ap);
        // The result is the length wanted, not the length written, so it is capped at the room
        // left. In that example a 10-character text moves pos from 5 to 9, and later calls add
        // nothing.
        if (n > 0)
            pos += (size_t)n < space - pos ? (size_t)n : space - pos;
    }
};

void RangeMessage(MsgCursor &msg, const MntArgsInf_t *row, const char *error)
{
    char vmin[16], vmax[16], vdflt[16];
    IntToStr64((int64_t)row->mai_ValMin, vmin, sizeof vmin);
    IntToStr64((int64_t)row->mai_ValMax, vmax, sizeof vmax);
    IntToStr64((int64_t)row->mai_ValDflt, vdflt, sizeof vdflt);
    msg.Add("%s\n\n%s\n\nERROR: %s\n\nVALID RANGE: %s to %s\nDEFAULT VALUE: %s\nHELP KEYWORD: %s\n",
            row->mai_Title, row->mai_Help, error, vmin, vmax, vdflt, row->mai_Name);
}

void ShortMessage(MsgCursor &msg, const MntArgsInf_t *row, const char *error)
{
    msg.Add("%s\n\n%s\n\nERROR: %s\n\nHELP KEYWORD: %s\n", row->mai_Title, row->mai_Help, error,
            row->mai_Name);
}

}  // namespace

// Gives rows that hold -1 the next free count and leaves preset indexes alone; those do not
// advance the counter. Rows holding -1, 7, -1 become 0, 7, 1. A second run finds no -1 and changes
// nothing.
void _MntArgsInfInit(void)
{
    int counter = 0;
    for (MntArgsInf_t *row = g_MntArgsInf; row->mai_MntArgsType != MNTARGS_TYPE_INVAL; row++)
        if (row->mai_Index == -1)
            row->mai_Index = counter++;
}

// Returns the closing MNTARGS_TYPE_INVAL row, not null, when the name is unknown or null, so a
// caller has to test the type. The match is case-sensitive, unlike the one ZrMntArgsLoadFile
// makes.
MntArgsInf_t *MntArgsInfFindByName(const char *MaiName)
{
    MntArgsInf_t *row = g_MntArgsInf;
    for (; row->mai_MntArgsType != MNTARGS_TYPE_INVAL; row++)
        if (MaiName != nullptr && strcmp(row->mai_Name, MaiName) == 0)
            break;
    return row;
}

// Starting values for the global settings; they lie within the ranges that ZrMntArgsValidateZive
// enforces.
void _ZrMntArgsInit_Zive(ProxyNicArgs_t *NicArgsGlobal)
{
    NicArgsGlobal->pn_windowsize = 0;
    NicArgsGlobal->pn_sbsize = 256;
    NicArgsGlobal->pn_sbcount = 16;
    NicArgsGlobal->pn_lbcount = 24;
    NicArgsGlobal->pn_ndmons = 24;
    NicArgsGlobal->pn_xfertimeout = 200;
    NicArgsGlobal->pn_connecttimeout = 60;
}

// Makes the option bits agree with the values: a bit is set when its field differs from the number
// listed here and cleared when it equals it. ma_blkbufsize 524288 clears MA_OPT_BLKBUFSIZE, while
// 1048576 sets it. Call it again after changing one of these fields, and keep the numbers in step
// with the row defaults.
void ZrMntArgsMntOptsAutoSet(mntargs_t *Mntargs)
{
    struct Rule {
        uint64_t bit;
        bool given;
    };
    const mntargs_t *m = Mntargs;
    const Rule rules[] = {
        {MA_OPT_MAX_DMA_IOS, m->ma_max_dma_ios != 0},
        {MA_OPT_BLKBUFSIZE, m->ma_blkbufsize != 524288},
        {MA_OPT_DIRCACHESIZE, m->ma_dircachesize != 10485760},
        {MA_OPT_AUTO_DMA_READ_LENGTH, m->ma_auto_dma_read_length != 1048577},
        {MA_OPT_AUTO_DMA_WRITE_LENGTH, m->ma_auto_dma_write_length != 1048577},
        {MA_OPT_BUFCACHE_READAHEAD, m->ma_buffercache_readahead != 16},
        {MA_OPT_ZRNODE_MAX,
         m->ma_cachemax != 40960 || m->ma_cachelow != 28672 || m->ma_cachehigh != 30720},
        {MA_OPT_MEMALIGN, m->ma_memalign != 512},
        {MA_OPT_IO_PENALTY_TIME, m->ma_io_penalty_time != 300},
        {MA_OPT_IO_RETRY_TIME, m->ma_io_retry_time != 0},
    };
    for (const Rule &r : rules) {
        if (r.given)
            Mntargs->ma_mountoptions |= r.bit;
        else
            Mntargs->ma_mountoptions &= ~r.bit;
    }
}

// Writes row defaults, the display name and the interface settings. Text rows are passed over and
// rely on the zeroed memory from ZrMntArgsAlloc for being empty.
void _ZrMntArgsInit(mntargs_t *Mntargs)
{
    for (const MntArgsInf_t *row = g_MntArgsInf; row->mai_MntArgsType != MNTARGS_TYPE_INVAL; row++)
        if (row->mai_MntArgsType != MNTARGS_TYPE_CHARP)
            StoreField(Mntargs, row, row->mai_ValDflt);
    Mntargs->ma_mountoptions |= MA_OPT_INITIALISED;
    ZrSnprintf(Mntargs->ma_fsdispname, sizeof Mntargs->ma_fsdispname, "%s", "QVFS");
    _ZrMntArgsInit_Zive(NicGlobal(Mntargs));
    // Has to come after the row loop, because it compares the fields that loop has just filled.
    ZrMntArgsMntOptsAutoSet(Mntargs);
}

// Returns a zeroed block with defaults filled in, or null when memory runs out. The caller
// releases it with ZrMntArgsFree.
mntargs_t *ZrMntArgsAlloc(void)
{
    configure_branding();
    mntargs_t *m = static_cast<mntargs_t *>(calloc(1, MNTARGS_BLOCK_SIZE));
    if (m == nullptr)
        return nullptr;
    _ZrMntArgsInit(m);
    return m;
}

void ZrMntArgsFree(mntargs_t **Mntargs)
{
    if (Mntargs == nullptr)
        return;
    free(*Mntargs);
    *Mntargs = nullptr;
}

// Copies the interface part and points the destination at its own records, so the two no longer
// share memory and either can be freed first. The destination needs room for up to
// MNTARGS_MAXNICARGS records.
int _ZrMntArgsCpy_Zive(mntargs_t *MntargsDst, mntargs_t *MntargsSrc)
{
    // Checked before anything is written, so a refused copy leaves the destination as it was.
    uint32_t count = MntargsSrc->ma_numnicargs;
    if (count > MNTARGS_MAXNICARGS)
        return 22;
    // The source's interface records may be the mount command's own array;
    // the destination always gets them in its own block.
    ProxyNicArgs_t *from = NicRecords(MntargsSrc);
    *NicGlobal(MntargsDst) = *NicGlobal(MntargsSrc);
    // Skipped when the source already points into the destination's block, since the records are
    // then in place.
    if (count > 0 && from != NicBlock(MntargsDst))
        memmove(NicBlock(MntargsDst), from, count * sizeof(ProxyNicArgs_t));
    MntargsDst->ma_numnicargs = count;
    MntargsDst->ma_proxynicargs = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(NicBlock(MntargsDst)));
    return 0;
}

void ZrMntArgsCpy(mntargs_t *MntargsDst, mntargs_t *MntargsSrc)
{
    if (MntargsDst == MntargsSrc)
        return;
    // This also copies the source's record pointer, which the next call replaces with one into the
    // destination's own block.
    memcpy(MntargsDst, MntargsSrc, sizeof(mntargs_t));
    if (_ZrMntArgsCpy_Zive(MntargsDst, MntargsSrc) != 0) {
        // More interfaces than a block holds: the copy gets none rather than
        // a pointer into the source's memory.
        MntargsDst->ma_numnicargs = 0;
        MntargsDst->ma_proxynicargs = 0;
    }
}

mntargs_t *ZrMntArgsClone(mntargs_t *MntargsSrc)
{
    // Tested ahead of the allocation because ZrMntArgsCpy would otherwise return a copy with no
    // interfaces and no sign of it.
    if (MntargsSrc->ma_numnicargs > MNTARGS_MAXNICARGS)
        return nullptr;  // cannot be cloned whole
    mntargs_t *m = ZrMntArgsAlloc();
    if (m != nullptr)
        ZrMntArgsCpy(m, MntargsSrc);
    return m;
}

// Returns 1 when the count, the global settings or the records differ, and adds the "numnicargs"
// bit to *MntArgsDiff. Other bits there are kept, which lets ZrMntArgsCmp pass in its partly
// filled mask.
int _ZrMntArgsCmp_Zive(mntargs_t *MntargsSrc, mntargs_t *MntargsTarg, MntArgsMask_t *MntArgsDiff)
{
    InitOnce();
    // The table search is done once and its result kept for later calls.
    if (g_NicRowBit < 0)
        g_NicRowBit = MntArgsInfFindByName("numnicargs")->mai_Index;
    MntArgsMask_t bit = 1ull << ((unsigned)g_NicRowBit % 64);
    uint32_t count = MntargsSrc->ma_numnicargs;
    bool differ = count != MntargsTarg->ma_numnicargs;
    if (!differ)
        differ = memcmp(NicGlobal(MntargsSrc), NicGlobal(MntargsTarg), sizeof(ProxyNicArgs_t)) != 0;
    if (!differ) {
        // The count is not trusted beyond the block's limit. The records are compared by content
        // wherever each side keeps them, so two different arrays with equal bytes count as equal.
        uint32_t n = count < MNTARGS_MAXNICARGS ? count : MNTARGS_MAXNICARGS;
        differ = n > 0 && memcmp(NicRecords(MntargsSrc), NicRecords(MntargsTarg), n * sizeof(ProxyNicArgs_t)) != 0;
    }
    if (differ && MntArgsDiff != nullptr)
        *MntArgsDiff |= bit;
    return differ ? 1 : 0;
}

// Returns 1 if a field or the interface part differs and 0 if not. *MntArgsDiff is overwritten,
// with one bit per differing row.
int ZrMntArgsCmp(mntargs_t *MntargsSrc, mntargs_t *MntargsTarg, MntArgsMask_t *MntArgsDiff)
{
    InitOnce();
    MntArgsMask_t diff = 0;
    for (const MntArgsInf_t *row = g_MntArgsInf; row->mai_MntArgsType != MNTARGS_TYPE_INVAL; row++) {
        bool differ;
        // Comparison stops at the NUL, so leftover bytes behind a shorter text make no difference.
        if (row->mai_MntArgsType == MNTARGS_TYPE_CHARP)
            differ = strncmp(TextField(MntargsSrc, row), TextField(MntargsTarg, row), MNTARGS_NAME_SIZE) != 0;
        else
            differ = LoadField(MntargsSrc, row) != LoadField(MntargsTarg, row);
        if (differ)
            diff |= RowBit(row);
    }
    _ZrMntArgsCmp_Zive(MntargsSrc, MntargsTarg, &diff);
    if (MntArgsDiff != nullptr)
        *MntArgsDiff = diff;
    return diff != 0 ? 1 : 0;
}

// Checks the rows chosen by *MntArgsMask, or all of them when it is null, and goes on after a
// failure so that the buffer gathers the messages. On return the mask holds the failed rows, so a
// caller must set it again before another call. The result is 0 when the checks pass; otherwise it
// is a running sum and not an error code.
unsigned int ZrMntArgsValidate(mntargs_t *Mntargs, MntArgsMask_t *MntArgsMask, char *MsgBuff,
                               size_t MsgBuffSz)
{
    InitOnce();
    MsgCursor msg(MsgBuff, MsgBuffSz);
    MntArgsMask_t check = MntArgsMask != nullptr ? *MntArgsMask : ~0ull;
    MntArgsMask_t failed = 0;
    unsigned int result = 0;

    for (const MntArgsInf_t *row = g_MntArgsInf; row->mai_MntArgsType != MNTARGS_TYPE_INVAL; row++) {
        if ((check & RowBit(row)) == 0)
            continue;
        if (row->mai_MntArgsType == MNTARGS_TYPE_CHARP) {
            // For text rows the maximum is a length, and the minimum is not looked at.
            if (TextLen(Mntargs, row) > row->mai_ValMax) {
                result++;
                failed |= RowBit(row);
                RangeMessage(msg, row, "Too many characters.");
            }
        } else {
            uint64_t v = LoadField(Mntargs, row);
            if (v < row->mai_ValMin || v > row->mai_ValMax) {
                result++;
                failed |= RowBit(row);
                RangeMessage(msg, row, "Value out of range.");
            }
        }
        // These rows depend on other fields as well. The extra checks hang on the row name, so
        // they run only if that row's bit was asked for.
        if (strcmp(row->mai_Name, "bufferlowdirty") == 0) {
            // A high mark of 0 switches the comparison off. Otherwise low 10 with high 10 fails,
            // and low 9 passes.
            if (Mntargs->ma_bufferhighdirty != 0 && Mntargs->ma_bufferlowdirty >= Mntargs->ma_bufferhighdirty) {
                result++;
                failed |= RowBit(row);
                ShortMessage(msg, row, "Low Water Mark is not less than the High Water Mark");
            }
        } else if (strcmp(row->mai_Name, "bufferhighdirty") == 0) {
            if (Mntargs->ma_bufferhighdirty == 1) {
                result++;
                failed |= RowBit(row);
                ShortMessage(msg, row, "The minimum High Water Mark is 2.");
            }
            // The mark may equal the cache size: 100 of 100 passes, 101 fails.
            if (Mntargs->ma_bufferhighdirty != 0 && Mntargs->ma_bufferhighdirty > Mntargs->ma_buffercachecap) {
                result++;
                failed |= RowBit(row);
                ShortMessage(msg, row, "High Water Mark is greater than Buffer Cache size");
            }
        } else if (strcmp(row->mai_Name, "mntpoint") == 0) {
            size_t len = TextLen(Mntargs, row);
            if (len == 0) {
                // Mount point errors add 22 or 36 instead of 1. One range error and a missing
                // mount point therefore return 23.
                result += 22;
                failed |= RowBit(row);
                msg.Add("%s", "No Mount Point specified.");
            } else if (len > 255) {
                result += 36;
                failed |= RowBit(row);
                msg.Add("Mount point name is too long:\n'%.*s'", (int)len, Mntargs->ma_mntpoint);
            }
        }
    }
    if (MntArgsMask != nullptr)
        *MntArgsMask = failed;
    return result;
}

// Checks the mount point alone and returns 0, 22 when it is empty, or 36 when no NUL is found
// within the field.
int _Validate_MntPnt(mntargs_t *Mntargs, char *MsgBuff, size_t MsgBuffSz)
{
    MsgCursor msg(MsgBuff, MsgBuffSz);
    size_t len = strnlen(Mntargs->ma_mntpoint, sizeof Mntargs->ma_mntpoint);
    if (len == 0) {
        msg.Add("%s", "No Mount Point specified.");
        return 22;
    }
    if (len >= sizeof Mntargs->ma_mntpoint) {
        // The precision bounds the print, because the field has no NUL here.
        msg.Add("Mount point name is too long:\n'%.*s'", (int)len, Mntargs->ma_mntpoint);
        return 36;
    }
    return 0;
}

// Stops at the first problem with 22 and one message. The size comes before the buffer here, the
// reverse of the order in ZrMntArgsValidate.
int ZrMntArgsValidateZive(mntargs_t *Mntargs, size_t MsgBuffSz, char *MsgBuff)
{
    MsgCursor msg(MsgBuff, MsgBuffSz);
    const ProxyNicArgs_t *g = NicGlobal(Mntargs);
    const uint64_t opts = Mntargs->ma_mountoptions;
    const bool server = (opts & MA_OPT_PROXY_SERVER) != 0, client = (opts & MA_OPT_PROXY_CLIENT) != 0;
    static const char kSecs[] = "Invalid value for '%s'\nValid range: %d to %d seconds";
    static const char kKib[] = "Invalid value for '%s'\nValid range: %dK to %dK";
    static const char kPlain[] = "Invalid value for '%s'\nValid range: %d to %d";

    if (server && Mntargs->ma_numnicargs == 0) {
        msg.Add("%s", "At least 1 NIC must be selected\nfor ZIVE servers");
        return 22;
    }
    if (server && client) {
        msg.Add("%s", "ZIVE Cannot be both Client and Server.");
        return 22;
    }
    // Both bounds are inclusive: a connection timeout of 40 or 600 passes, 39 or 601 fails. The
    // values come from the global settings, not from the single interface records, and are checked
    // for clients, servers and neither.
    struct Range {
        uint32_t value;
        uint32_t lo, hi;
        const char *fmt;
        const char *what;
    } const ranges[] = {
        {g->pn_connecttimeout, 40, 600, kSecs, "ZIVE Connection Timeout"},
        {g->pn_windowsize, 0, 16384, kKib, "ZIVE TCP Window Size"},
        {g->pn_sbsize, 32, 1024, kKib, "ZIVE Transfer Buffer Size"},
        {g->pn_sbcount, 4, 128, kPlain, "ZIVE Transfer Buffer Count"},
        {g->pn_ndmons, 2, 256, kPlain, "ZIVE Thread Count"},
        {g->pn_lbcount, 4, 512, kPlain, "ZIVE Buffer Count"},
        {g->pn_xfertimeout, 20, 600, kSecs, "ZIVE Transfer Timeout"},
    };
    for (const Range &r : ranges) {
        if (r.value < r.lo || r.value > r.hi) {
            msg.Add(r.fmt, r.what, (int)r.lo, (int)r.hi);
            return 22;
        }
    }
    // Just the two lowest bits may be set, so 0 to 3 pass.
    if (g->pn_flags >= 4) {
        msg.Add("Invalid value for Proxy Flags (0x%X).", g->pn_flags);
        return 22;
    }
    return 0;
}

// Starts from the defaults and lays the file's settings over them. On success the caller owns
// *MntargsNew, and *MntArgsUsed shows which rows the file named. On failure the record is freed,
// *MntargsNew stays null and the mask stays 0.
int ZrMntArgsLoadFile(const char *CliFiPath, int ErrBuffSz, char *ErrBuff, MntArgsMask_t *MntArgsUsed,
                      mntargs_t **MntargsNew)
{
    InitOnce();
    // Becomes 0 if either the buffer or its size is unusable, so the code below needs to test just
    // this one value.
    const size_t errsz = ErrBuffSz > 0 && ErrBuff != nullptr ? (size_t)ErrBuffSz : 0;
    if (errsz > 0)
        ErrBuff[0] = '\0';
    MntArgsMask_t used = 0;
    if (MntArgsUsed != nullptr)
        *MntArgsUsed = 0;
    *MntargsNew = nullptr;

    mntargs_t *m = ZrMntArgsAlloc();
    if (m == nullptr) {
        if (errsz > 0)
            ZrSnprintf(ErrBuff, errsz, "Error(%d) out of memory.\n", 12);
        return 12;
    }
    QvfsCfg_t *file = nullptr;
    int rc = QvfsCfgOpen(CliFiPath, QVFS_FLGS_RDONLY, QVFSCFG_TYPE_NAMEVAL, &file, errsz > 0 ? ErrBuff : nullptr,
                         errsz);
    MntArgsInf_t *optRow = MntArgsInfFindByName("mntoptions");

    // One walk down the list: enumerating by index would start at the head
    // for every entry.
    CfgEnt_t *entry = nullptr;
    // A failed open skips the loop and falls through to the shared cleanup with its error code.
    while (rc == 0) {
        int erc = QvfsCfgNext(file, &entry);
        // This result ends the walk normally, with rc still 0.
        if (erc == 2)
            break;
        if (erc != 0) {
            if (errsz > 0)
                ZrSnprintf(ErrBuff, errsz, "Error(%d) processing %s.\n", erc, CliFiPath);
            rc = erc;
            break;
        }
        // Just the first value of an entry is used.
        struct {
            const char *Name, *Value;
            int64_t IntValue;
            int IntValid;
        } ent = {entry->QvfsCfgName, entry->QvfsCfgVals[0], entry->QvfsCfgInts[0], entry->QvfsCfgIntsValid[0]};
        if (ent.Value == nullptr) {
            // Most likely a line that lost its "=": say so rather than drop
            // the setting unseen.
            if (ent.Name != nullptr)
                Warn_Output("Line '%s' in %s has no value - ignored.\n", ent.Name, CliFiPath);
            continue;
        }
        const char *name = ent.Name != nullptr ? ent.Name : "";
        // These two names are passed over without touching the record; otherwise the table search
        // could reject them as unknown.
        if (strcmp(name, "LastErr") == 0 || strcmp(name, "LastErrTm") == 0)
            continue;

        // Order in the file matters: a replacing line drops bits that earlier lines put in, while
        // the other two forms add to what is there. A value of 1 sets bit 0 under "MountOptions"
        // and bit 32 under "MountOptions2".
        int optForm = 0;  // 1 replace, 2 or into the low word, 3 or into the high word
        if (strcasecmp(name, "mntoptions") == 0 || strcasecmp(name, "MountOptions64") == 0)
            optForm = 1;
        else if (strcasecmp(name, "MountOptions") == 0)
            optForm = 2;
        else if (strcasecmp(name, "MountOptions2") == 0)
            optForm = 3;
        if (optForm != 0) {
            // An unreadable value must not silently clear the option bits.
            if (!ent.IntValid) {
                if (errsz > 0)
                    ZrSnprintf(ErrBuff, errsz, "Value '%s' is invalid in file %s.\n", name, CliFiPath);
                rc = 11;
                break;
            }
            uint64_t v = (uint64_t)ent.IntValue;
            if (optForm == 1)
                m->ma_mountoptions = v;
            else if (optForm == 2)
                m->ma_mountoptions |= v;
            else
                m->ma_mountoptions |= v << 32;
            // The three spellings report under the one "mntoptions" row.
            used |= RowBit(optRow);
            continue;
        }

        MntArgsInf_t *row = g_MntArgsInf;
        // Either of a row's two names will do, in upper or lower case, and the first matching row
        // wins.
        for (; row->mai_MntArgsType != MNTARGS_TYPE_INVAL; row++)
            if ((row->mai_RegValName != nullptr && strcasecmp(row->mai_RegValName, name) == 0) ||
                strcasecmp(row->mai_Name, name) == 0)
                break;
        // Reaching the closing row means no name matched. The whole load then fails, so a misspelt
        // setting is not quietly ignored.
        if (row->mai_MntArgsType == MNTARGS_TYPE_INVAL) {
            if (errsz > 0)
                ZrSnprintf(ErrBuff, errsz, "Parameter '%s' is unknown in %s.\n", name, CliFiPath);
            rc = 11;
            break;
        }
        if (row->mai_MntArgsType == MNTARGS_TYPE_CHARP) {
            // Keeps at most 255 characters of a longer value.
            ZrSnprintf(static_cast<char *>(Field(m, row)), MNTARGS_NAME_SIZE, "%.255s", ent.Value);
            used |= RowBit(row);
            continue;
        }
        int width = TypeWidth(row->mai_MntArgsType);
        int64_t v = ent.IntValue;
        // Largest value accepted for the row's width: a 2-byte row takes 65535, while 65536 fails
        // the load with 11.
        int64_t limit = width == 1 ? 255 : width == 2 ? 65535 : width == 4 ? 4294967295LL : INT64_MAX;
        // Negative values would be stored cut to the field's width as huge
        // unsigned numbers; only signed fields take them.
        bool ok = ent.IntValid && v <= limit && (v >= 0 || IsSigned(row->mai_MntArgsType));
        if (!ok) {
            if (errsz > 0)
                ZrSnprintf(ErrBuff, errsz, "Value '%s' is invalid in file %s.\n", name, CliFiPath);
            rc = 11;
            break;
        }
        // A 0 for a row whose minimum is above 0 leaves the default in place instead of storing an
        // out-of-range number. The row still counts as used.
        if (v != 0 || row->mai_ValMin == 0)
            StoreField(m, row, (uint64_t)v);
        used |= RowBit(row);
    }

    (void)QvfsCfgClose(&file, 0, nullptr, 0);
    if (rc != 0) {
        ZrMntArgsFree(&m);
        return rc;
    }
    if (MntArgsUsed != nullptr)
        *MntArgsUsed = used;
    *MntargsNew = m;
    return 0;
}

// Registry-backed operations of another platform.

int ZrMntArgsLoad(const char *ZrFsName, mntargs_t **MntargsNew)
{
    *MntargsNew = nullptr;
    void *work = malloc(16);
    if (work == nullptr)
        return 12;
    free(work);
    return 38;
}

// Nothing is stored or removed by this call or the next; both report 38.
int ZrMntArgsSave(mntargs_t *MntargsNew, MntArgsMask_t *MntArgsMask) { return 38; }

int ZrMntArgsDelete(mntargs_t *Mntargs) { return 38; }

int ZrMntArgsEnumStart(ZrMntArgsEnum_t **ZrMntArgsEnum, mntargs_t **MntargsNew)
{
    *ZrMntArgsEnum = nullptr;
    *MntargsNew = nullptr;
    void *work = malloc(16);
    if (work == nullptr)
        return 12;
    free(work);
    return 38;
}

int ZrMntArgsEnumNext(ZrMntArgsEnum_t *ZrMntArgsEnum, mntargs_t **MntargsNew) { return 38; }

// Wipes and frees the enumeration object and clears the caller's pointer, so a repeated call
// returns at once.
void ZrMntArgsEnumEnd(ZrMntArgsEnum_t **ZrMntArgsEnum)
{
    if (ZrMntArgsEnum == nullptr || *ZrMntArgsEnum == nullptr)
        return;
    memset(*ZrMntArgsEnum, 0, sizeof **ZrMntArgsEnum);
    free(*ZrMntArgsEnum);
    *ZrMntArgsEnum = nullptr;
}

int ZrMntArgsMkMntPath(mntargs_t *Mntargs, char *MsgBuff, size_t MsgBuffSz) { return 95; }
