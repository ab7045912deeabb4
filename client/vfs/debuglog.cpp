// Trace ring, trace modules, kernel log and the panic report.
//
// The ring holds NUL-terminated records one after another; "@@" follows the
// newest record's NUL and is overwritten by the next record. The write
// position never stays within ZRLOG_RECORD_ROOM bytes of the end: a record
// that ends there zeroes the rest of the ring and the next one starts at 0.
#include "client/vfs/debuglog.h"

#include <cstring>
#include <cstdio>
#include "common/zrlist.h"
#include "client/misclib/zrmemzone.h"
#include "client/vfs/zrfsinfo.h"

// Keeps trace text in a circular memory buffer, prints messages to the kernel log and reports
// failed assertions. Modules register in a list; DumpLogMsg tests a module's level mask and has
// ring_append write the record, which GetMsgLog later hands to the caller and so consumes. Ring
// pointer, write position, size and wrap flag describe one buffer and are swapped together under
// LogHeadLock. GetMsgLog and ZrDebugLogSize also hold FsList.fi_log_lock, taken before
// LogHeadLock, so that no resize frees a ring during read-out. InitDebugLog sets the size that
// zrEnableDebug allocates, unless ZrDebugLogSize has installed a ring itself.
static const char zr_srcfile[] = "client/vfs/debuglog";

namespace {

// List entry allocated by AddLogModule and freed by RemoveLogModule. It only points at the
// caller's module record, which must therefore stay valid until it is removed.
typedef struct loginfo {
    ModuleLogInfo_t *li_mod;
    Link_t li_link;
} LogInfo_t;

// The order of this list is part of the interface: the position of an entry is its bit number in
// the masks of SetLogLevel and GetLogInfo.
ListHdr_t LogHead;

} // namespace

// A spin lock taken with interrupts off, so nothing that can sleep, such as vmalloc or a copy to
// user memory, may run under it. Assertions must not fire under it either, because ZrPanic takes
// it.
linuxif_spinlock_t LogHeadLock = LINUXIF_SPINLOCK_INITIALIZER;
char *zrfslog = nullptr;
char *zrfslogptr = nullptr;
int32_t ZrLogSize = 0;
int ZrLogFlags = 0;
// Tells GetMsgLog that bytes beyond the write position are older records still to be returned.
// While it is 0, such bytes are leftovers of an earlier read-out and are ignored.
int LogWrapped = 0;
linuxif_timeval_t StartTime = {0, 0};
// Highest priority number that sLog still prints: at 6, a message of priority 6 appears and one of
// 7 is dropped.
int SyslogLevel = 6;
int Qvfs_Checked_Build = 0;
char Panic_str[1024];
// Latch for checked failures that do not halt: the first one fills Panic_str and is reported,
// later ones go to the trace ring at most.
int Panic_str_dumped_once = 0;
zr_logassert_queue_t ZrLogAssertQueue = DmonQueueLogAssert;

namespace {

// Appends one record's text at the write position (LogHeadLock held, ring
// present): the formatted text, its NUL, the end mark, then the wrap rule.
// Formatting is bounded by the ring's end less the end mark.
void ring_append(const char *f_prefix, const char *f_fmt, va_list f_ap)
{
    char *end = zrfslog + ZrLogSize;
    char *p = zrfslogptr;
    // Two bytes are held back for the end mark. With a 32768-byte ring and the position at 0,
    // avail is 32766, so the text is cut to 32765 characters, its NUL lands at 32765 and the mark
    // at 32766 and 32767.
    size_t avail = static_cast<size_t>(end - p) - 2;
    if (f_prefix != nullptr) {
        int n = snprintf(p, avail, "%s", f_prefix);
        // snprintf returns the length it wanted to write, not what fitted, so the value is clamped
        // before it moves the pointer.
        size_t used = n < 0 ? 0 : (static_cast<size_t>(n) < avail ? static_cast<size_t>(n) : avail - 1);
        p += used;
        avail -= used;
    }
    int n = vsnprintf(p, avail, f_fmt, f_ap);
    size_t used = n < 0 ? 0 : (static_cast<size_t>(n) < avail ? static_cast<size_t>(n) : avail - 1);
    if (n < 0)
        p[0] = '\0';
    p += used + 1;
    p[0] = '@';
    p[1] = '@';
    if (p > zrfslog + ZrLogSize - ZRLOG_RECORD_ROOM) {
        // This also wipes the end mark just written. GetMsgLog relies on the zeros when it
        // searches backwards for the last old record.
        memset(p, 0, static_cast<size_t>(end - p));
        LogWrapped = 1;
        p = zrfslog;
    }
    // Read without the lock by the trace fast path, hence the atomic store.
    __atomic_store_n(&zrfslogptr, p, __ATOMIC_RELAXED);
}

void ring_append_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ring_append_fmt(const char *f_fmt, ...)
{
    va_list ap;
    va_start(ap, f_fmt);
    ring_append(nullptr, f_fmt, ap);
    va_end(ap);
}

// Returns a pointer into the argument, past the last slash and then past any backslash after it:
// "a/b\c.cpp" gives "c.cpp", and a plain name comes back unchanged.
const char *base_name(const char *f_path)
{
    const char *p = linuxif_strrchr(f_path, '/');
    p = p != nullptr ? p + 1 : f_path;
    const char *q = linuxif_strrchr(p, '\\');
    return q != nullptr ? q + 1 : p;
}

} // namespace

// ---------------------------------------------------------------------------
// Trace modules.

ZrError_t AddLogModule(ModuleLogInfo_t *f_mod)
{
    // Forces termination, so a name that fills the field loses its last character.
    f_mod->m_name[15] = '\0';
    // Allocated before the lock is taken; the price is that both refusal paths below must free the
    // entry again.
    LogInfo_t *li = static_cast<LogInfo_t *>(zrZoneAlloc(sizeof(LogInfo_t), ALLOC_NORM, noZone));
    if (li == nullptr)
        return ZR_ENOMEM;
    li->li_mod = f_mod;
    InitNode(&li->li_link, li);

    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    int cnt = 0;
    bool dup = false;
    for (Link_t *l = LogHead.h_first; l != nullptr; l = l->n_next) {
        if (static_cast<LogInfo_t *>(l->n_data)->li_mod == f_mod)
            dup = true;
        cnt++;
    }
    // A duplicate is tested first, so registering a module twice on a full list returns ZR_EINVAL
    // without raising the assertion.
    if (!dup && cnt >= MAX_DEBUGMOD) {
        // Report outside the lock: the panic report takes it too.
        linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
        ZR_KASSERT(cnt < MAX_DEBUGMOD);
        zrZoneFree(li, sizeof(LogInfo_t), noZone);
        return ZR_EINVAL;
    }
    if (!dup)
        AppendNode(&LogHead, &li->li_link);
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
    if (dup) {
        zrZoneFree(li, sizeof(LogInfo_t), noZone);
        return ZR_EINVAL;
    }
    return ZR_OK;
}

ZrError_t RemoveLogModule(ModuleLogInfo_t *f_mod)
{
    LogInfo_t *found = nullptr;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    for (Link_t *l = LogHead.h_first; l != nullptr; l = l->n_next) {
        LogInfo_t *li = static_cast<LogInfo_t *>(l->n_data);
        if (li->li_mod == f_mod) {
            found = li;
            // The walk stops right after unlinking, since the link may no longer lead to the next
            // entry. The memory is freed once the lock is released.
            RemoveNode(&LogHead, l);
            break;
        }
    }
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
    if (found == nullptr)
        return ZR_ENOENT;
    zrZoneFree(found, sizeof(LogInfo_t), noZone);
    return ZR_OK;
}

// Bit i of the mask selects the i-th registered module, so 0x5 sets the first and third. Removing
// a module shifts the bits of those behind it; callers should take positions from a fresh
// GetLogInfo.
void SetLogLevel(uint64_t f_mask, uint64_t f_level)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    int i = 0;
    for (Link_t *l = LogHead.h_first; l != nullptr && i < MAX_DEBUGMOD; l = l->n_next, i++)
        if (f_mask & (1ull << i))
            __atomic_store_n(&static_cast<LogInfo_t *>(l->n_data)->li_mod->m_level, f_level, __ATOMIC_RELAXED);
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
}

// The caller's array needs room for MAX_DEBUGMOD entries, as no count is passed in. Three modules
// give a count of 3 and a mask of 0x7. The flags result is 1 while tracing is on and 2 otherwise.
void GetLogInfo(ModuleLogInfo_t *f_mods, uint64_t *f_mask, uint32_t *f_modcnt, uint32_t *f_flags,
                int32_t *f_bufsize)
{
    *f_mask = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    uint32_t i = 0;
    bool over = false;
    for (Link_t *l = LogHead.h_first; l != nullptr; l = l->n_next) {
        if (i >= MAX_DEBUGMOD) {
            over = true;
            break;
        }
        const ModuleLogInfo_t *m = static_cast<LogInfo_t *>(l->n_data)->li_mod;
        linuxif_memcpy(f_mods[i].m_name, m->m_name, sizeof f_mods[i].m_name);
        f_mods[i].m_level = m->m_level;
        *f_mask |= 1ull << i;
        i++;
    }
    *f_modcnt = i;
    *f_flags = ZrLogFlags == 1 ? 1 : 2;
    *f_bufsize = ZrLogSize;
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
    // Raised after unlocking because the panic report takes the same lock.
    if (over)
        ZR_KASSERT(i < MAX_DEBUGMOD);
}

// ---------------------------------------------------------------------------
// Tracing.

void DumpLogMsg(ModuleLogInfo_t *f_mod, uint64_t f_level, const char *f_format, ...)
{
    // Cheap exit for the usual case without a ring; the answer is only a hint and is checked again
    // under the lock.
    if (__atomic_load_n(&zrfslogptr, __ATOMIC_RELAXED) == nullptr)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    // The ring may have been detached since the look above.
    if (zrfslogptr == nullptr || zrfslog == nullptr || (f_mod->m_level & f_level) == 0) {
        linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
        return;
    }
    linuxif_timeval_t now;
    linuxif_do_gettimeofday(&now);
    int64_t secs = now.tv_sec - StartTime.tv_sec;
    int64_t usecs = now.tv_usec - StartTime.tv_usec;
    // Borrows a second when the microseconds go negative: start 10.900000 and now 12.100000 give 2
    // and -800000, which becomes 1.200000.
    if (usecs < 0) {
        secs -= 1;
        usecs += 1000000;
    } else if (usecs > 999999) {
        secs += 1;
        usecs -= 1000000;
    }
    char name[16];
    linuxif_get_procname(name, sizeof name);
    char prefix[96];
    snprintf(prefix, sizeof prefix, "<%d:%d-%s:%ld.%06d> ", linuxif_smp_processor_id(), linuxif_get_pid(),
             name, static_cast<long>(secs), static_cast<int>(usecs));
    va_list ap;
    va_start(ap, f_format);
    ring_append(prefix, f_format, ap);
    va_end(ap);
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
}

// Sets the size without allocating a ring. It resets the list and the lock themselves, so it must
// run before modules register or other threads use the lock.
void InitDebugLog(int f_nbytes)
{
    ZrLogSize = f_nbytes;
    InitHdr(&LogHead);
    linuxif_spinlock_init(&LogHeadLock);
}

// Does nothing if tracing is already on. Otherwise it reuses an existing ring with its records, or
// allocates one outside the spin lock, then restarts the time base. With a size of 0 and no ring
// it returns ZR_ENOMEM.
ZrError_t zrEnableDebug(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    bool on = ZrLogFlags == 1 && zrfslog != nullptr && zrfslogptr != nullptr;
    bool have = zrfslog != nullptr;
    int32_t size = ZrLogSize;
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
    if (on)
        return ZR_OK;
    char *ring = nullptr;
    if (!have) {
        ring = size > 0 ? static_cast<char *>(linuxif_vmalloc(static_cast<size_t>(size))) : nullptr;
        if (ring == nullptr)
            return ZR_ENOMEM;
        linuxif_memset(ring, 0, static_cast<size_t>(size));
    }
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    if (ring != nullptr) {
        // State may have changed while the lock was dropped. A ring of the earlier size must not
        // be paired with a new ZrLogSize, or ring_append would compute a wrong end.
        if (zrfslog == nullptr && ZrLogSize == size) {
            zrfslog = ring;
            __atomic_store_n(&zrfslogptr, ring, __ATOMIC_RELAXED);
            ring = nullptr;
        }
    }
    linuxif_do_gettimeofday(&StartTime);
    __atomic_store_n(&ZrLogFlags, 1, __ATOMIC_RELAXED);
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
    if (ring != nullptr)
        linuxif_vfree(ring);    // another thread installed one meanwhile
    return ZR_OK;
}

// Clears just the flag. The ring and its records stay, so GetMsgLog can still read them and
// zrEnableDebug can carry on in the same buffer.
void zrDisableDebug(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    __atomic_store_n(&ZrLogFlags, 0, __ATOMIC_RELAXED);
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
}

void UnInitDebugLog(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    __atomic_store_n(&ZrLogFlags, 0, __ATOMIC_RELAXED);
    // The pointers are cleared under the lock before the memory is freed, so a writer that gets
    // the lock afterwards finds no ring and returns.
    char *ring = zrfslog;
    zrfslog = nullptr;
    __atomic_store_n(&zrfslogptr, static_cast<char *>(nullptr), __ATOMIC_RELAXED);
    LogWrapped = 0;
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
    if (ring != nullptr)
        linuxif_vfree(ring);
}

namespace {

struct Piece {
    int32_t from;   // ring offsets [from, to)
    int32_t to;
};

// Copies a piece of the ring to the caller: bytes below the snapshot's end
// come from the snapshot taken under the lock, the rest from the ring.
ZrError_t copy_piece(char *f_buf, uint32_t f_bufsize, uint32_t *f_total, const Piece &f_p, const char *f_ring,
                     const char *f_snap, int32_t f_snaplen)
{
    uint32_t len = static_cast<uint32_t>(f_p.to - f_p.from);
    if (len == 0)
        return ZR_OK;
    // The running total never exceeds the buffer size, so the subtraction cannot wrap.
    if (len > f_bufsize - *f_total)
        return ZR_ENOMEM;
    int32_t off = f_p.from;
    uint32_t done = 0;
    // A piece may straddle the snapshot's end: for [3000, 6000) and a snapshot of 4096 bytes, 1096
    // bytes come from the snapshot and 1904 from the ring.
    if (off < f_snaplen) {
        uint32_t n = static_cast<uint32_t>((f_p.to < f_snaplen ? f_p.to : f_snaplen) - off);
        if (linuxif_copy_to_user(f_buf + *f_total, f_snap + off, n) != 0)
            return ZR_EFAULT;
        done = n;
    }
    if (done < len && linuxif_copy_to_user(f_buf + *f_total + done, f_ring + off + done, len - done) != 0)
        return ZR_EFAULT;
    *f_total += len;
    return ZR_OK;
}

} // namespace

// Returns the old records left from before the last wrap, then the new ones from offset 0, which
// is the order of writing. Without a ring it succeeds with length 0.
ZrError_t GetMsgLog(char *f_buf, uint32_t f_bufsize, uint32_t *f_retlen, uint32_t f_flags)
{
    *f_retlen = 0;
    // The request carries the size as a signed 32-bit number: a negative one
    // is a buffer smaller than any ring.
    if (f_bufsize > 0x7fffffffu)
        return ZR_E2BIG;
    ZrError_t lerr = zrAcqWriteLock(&FsList.fi_log_lock, 0);
    if (lerr != ZR_OK)
        return lerr;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    bool have = zrfslog != nullptr;
    int32_t size = ZrLogSize;
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
    if (!have) {
        _zrRelLock(&FsList.fi_log_lock, 0);
        return ZR_OK;
    }
    // The old and new pieces never overlap, so a buffer as large as the ring holds both.
    if (static_cast<int64_t>(f_bufsize) < size) {
        _zrRelLock(&FsList.fi_log_lock, 0);
        return ZR_E2BIG;
    }
    char *snap = static_cast<char *>(zrZoneAlloc(4096, ALLOC_NORM, rawZone));
    if (snap == nullptr) {
        _zrRelLock(&FsList.fi_log_lock, 0);
        return ZR_ENOMEM;
    }

    Piece oldp = {0, 0};
    Piece newp = {0, 0};
    bool wrapped = false;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    // Read-out and resize exclude each other, so the ring and its size are
    // those seen above; only the end of module could have detached it.
    char *ring = zrfslog;
    int32_t snaplen = 0;
    if (ring != nullptr) {
        snaplen = size < 4096 ? size : 4096;
        // Writers restart at offset 0 as soon as the lock is dropped, so the start of the ring is
        // what they overwrite first. The copy preserves it while user memory is being filled.
        linuxif_memcpy(snap, ring, static_cast<size_t>(snaplen));
        int32_t pos = static_cast<int32_t>(zrfslogptr - ring);
        newp = Piece{0, pos};
        if (LogWrapped) {
            wrapped = true;
            int32_t p = pos;
            // The old record at the write position is partly overwritten, so it is skipped up to
            // its NUL. With the position at 100 and that NUL at 140, old records start at 141.
            while (p < size && ring[p] != '\0')
                p++;
            p++;
            if (p < size && ring[p] != '\0') {
                int32_t e = size - 1;
                while (e > p && ring[e] == '\0')
                    e--;
                // Keeps the last record's own NUL: if its final character is at 32000, the piece
                // ends at 32002, exclusive.
                int32_t oend = e + 2 <= size ? e + 2 : size;
                oldp = Piece{p, oend};
            }
        }
        // Consumes the records before they are copied out, so a failing copy does not bring them
        // back.
        __atomic_store_n(&zrfslogptr, ring, __ATOMIC_RELAXED);
        LogWrapped = 0;
        // Bit 0 of the flags keeps the time base; without it, later records count time from this
        // read-out.
        if ((f_flags & 1) == 0)
            linuxif_do_gettimeofday(&StartTime);
    }
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);

    ZrError_t err = ZR_OK;
    uint32_t total = 0;
    if (ring != nullptr) {
        err = copy_piece(f_buf, f_bufsize, &total, oldp, ring, snap, snaplen);
        if (err == ZR_OK)
            err = copy_piece(f_buf, f_bufsize, &total, newp, ring, snap, snaplen);
        if (err == ZR_EFAULT)
            total = 0;
        // After a wrap the end mark and its NUL are added if more than 3 bytes remain. Failure
        // here is ignored, as the records themselves have arrived.
        if (err == ZR_OK && wrapped && f_bufsize - total > 3) {
            if (linuxif_copy_to_user(f_buf + total, "@@", 3) == 0)
                total += 3;
        }
    }
    zrZoneFree(snap, 4096, rawZone);
    _zrRelLock(&FsList.fi_log_lock, 0);
    *f_retlen = total;
    return err;
}

// A size of 0 asks for the current size. Any other accepted value, from 32768 up to
// ZRLOG_MAX_SIZE, installs an empty ring and discards the old records.
ZrError_t ZrDebugLogSize(uint32_t *f_bufsize)
{
    ZrError_t lerr = zrAcqWriteLock(&FsList.fi_log_lock, 0);
    if (lerr != ZR_OK)
        return lerr;
    uint32_t want = *f_bufsize;
    if (want == 0) {
        *f_bufsize = static_cast<uint32_t>(ZrLogSize);
        _zrRelLock(&FsList.fi_log_lock, 0);
        return ZR_OK;
    }
    // Too small to hold a record, or beyond the cap (which also keeps the
    // size a positive 32-bit value).
    if (want <= 32767 || want > ZRLOG_MAX_SIZE) {
        _zrRelLock(&FsList.fi_log_lock, 0);
        return ZR_EINVAL;
    }
    char *ring = static_cast<char *>(linuxif_vmalloc(want));
    if (ring == nullptr) {
        _zrRelLock(&FsList.fi_log_lock, 0);
        return ZR_ENOMEM;
    }
    linuxif_memset(ring, 0, want);
    if (ZrLogSize == 0)
        InitDebugLog(static_cast<int>(want));
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    // The new ring is complete before the swap, so a failed allocation leaves the old one in use.
    // The old one is freed only after writers can no longer reach it.
    char *old = zrfslog;
    zrfslog = ring;
    __atomic_store_n(&zrfslogptr, ring, __ATOMIC_RELAXED);
    LogWrapped = 0;
    ZrLogSize = static_cast<int32_t>(want);
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
    if (old != nullptr)
        linuxif_vfree(old);
    _zrRelLock(&FsList.fi_log_lock, 0);
    return ZR_OK;
}

// ---------------------------------------------------------------------------
// Kernel log.

ZrError_t InitSyslog(int f_level)
{
    SetSyslogLevel(f_level);
    return ZR_OK;
}

void SetSyslogLevel(int f_level) { __atomic_store_n(&SyslogLevel, f_level, __ATOMIC_RELAXED); }

void sLog(int f_priority, const char *f_format, ...)
{
    if (__atomic_load_n(&SyslogLevel, __ATOMIC_RELAXED) < f_priority)
        return;
    // The reporter may hold spin locks: the buffer is taken without sleeping.
    char *buf = static_cast<char *>(MdOsAlloc(MAXIMUM_PATH_LENGTH, ALLOC_NOSLEEP, __func__, __LINE__));
    if (buf == nullptr) {
        linuxif_printk("sLog: pri %d alloc fail for syslog buffer '%s'\n", f_priority, f_format);
        return;
    }
    va_list ap;
    va_start(ap, f_format);
    int n = vsnprintf(buf, MAXIMUM_PATH_LENGTH, f_format, ap);
    va_end(ap);
    if (n < 0)
        buf[0] = '\0';
    size_t len = linuxif_strlen(buf);
    // Ends the message with a newline unless it has one; the length test keeps an empty string
    // from being indexed at -1.
    if (len == 0 || buf[len - 1] == '\n')
        linuxif_printk("%s", buf);
    else
        linuxif_printk("%s\n", buf);
    MdOsFree(buf, MAXIMUM_PATH_LENGTH, 0, __func__, __LINE__);
}

// ---------------------------------------------------------------------------
// Panic.

void LogAssert(void) { sLog(3, "%s", Panic_str); }

// A failure marked checked, with Qvfs_Checked_Build at 0, is recorded and the function returns.
// All other cases end in MdPanic with the same text.
void ZrPanic(int f_is_assert, int f_is_checked, int f_lineno, const char *f_file, const char *f_fmt, ...)
{
    bool checked = f_is_checked == 1;
    bool mode = __atomic_load_n(&Qvfs_Checked_Build, __ATOMIC_RELAXED) != 0;
    const char *prefix;
    if (!checked || mode) {
        if (checked)
            prefix = f_is_assert ? "ZRFS CHECKED ASSERTION FAILED: " : "ZRFS CHECKED PANIC: ";
        else
            prefix = f_is_assert ? "ZRFS ASSERTION FAILED: " : "ZRFS PANIC: ";
    } else {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&LogHeadLock, &fl);
        bool tracing = zrfslog != nullptr && ZrLogFlags == 1;
        bool first = Panic_str_dumped_once == 0;
        linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
        // Without tracing, and with the first report already made, the message has nowhere to go,
        // so formatting is skipped.
        if (!tracing && !first)
            return;
        prefix = "ZRFS ERROR: ";
    }

    const char *file = base_name(f_file != nullptr ? f_file : "");
    char text[256];
    int n = snprintf(text, sizeof text, "%s", prefix);
    size_t used = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    va_list ap;
    va_start(ap, f_fmt);
    n = vsnprintf(text + used, sizeof text - used, f_fmt, ap);
    va_end(ap);
    if (n > 0)
        used += static_cast<size_t>(n) < sizeof text - used ? static_cast<size_t>(n) : sizeof text - used - 1;
    // Uses whatever room is left in the 256 bytes, so a long message can cut off the line and
    // file.
    snprintf(text + used, sizeof text - used, " line %d file %s", f_lineno, file);

    bool report = false;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&LogHeadLock, &fl);
    if (zrfslog != nullptr && zrfslogptr != nullptr)
        ring_append_fmt("<%x:%d> %s\n", linuxif_smp_processor_id(), linuxif_get_pid(), text);
    if (checked && !mode) {
        // Test and set happen under the lock, so of several threads failing at once just one
        // reports.
        if (Panic_str_dumped_once == 0) {
            linuxif_memcpy(Panic_str, text, sizeof text);
            Panic_str_dumped_once = 1;
            report = true;
        }
        linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
        if (report) {
            zr_logassert_queue_t q = __atomic_load_n(&ZrLogAssertQueue, __ATOMIC_ACQUIRE);
            // Without a queue, or when it returns nonzero, the report is printed directly. The
            // lock is already released here.
            if (q == nullptr || q(LogAssert) != 0)
                LogAssert();
        }
        return;
    }
    linuxif_spinunlock_irqrestore(&LogHeadLock, fl);
    MdPanic(text, f_lineno, file);
}
