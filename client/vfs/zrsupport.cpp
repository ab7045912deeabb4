// Node support: I/O vectors, the permission-check switch, waiting, and
// small logging helpers.
#include "client/vfs/zrsupport.h"

#include "client/misclib/zrlock.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "common/zrlist.h"

extern ModuleLogInfo_t sh_vnops_log;
extern ModuleLogInfo_t security_log;

namespace {
const char zr_srcfile[] = "client/vfs/zrsupport";
// Bytes a zr_uio_t takes ahead of its vectors; with 16 per vector, a uio for three vectors is 80 +
// 48 = 128 bytes.
constexpr uint32_t kUioHeader = 80;
} // namespace

// ---------------------------------------------------------------------------
// I/O vectors.

zr_uio_t *zr_uio_allocate(int f_iovcnt, short f_spacetype, uio_rw_t f_direction, uint64_t f_offset)
{
    ZR_KASSERT(f_iovcnt >= 1);
    ZR_KASSERT(f_direction == UIO_READ || f_direction == UIO_WRITE);
    uint32_t size = kUioHeader + 16u * static_cast<uint32_t>(f_iovcnt);
    zr_uio_t *u = static_cast<zr_uio_t *>(zrZoneAlloc(size, ALLOC_NORM, rawZone));
    if (u == nullptr)
        return nullptr;
    linuxif_memset(u, 0, size);
    // The size has two uses: zr_uio_free hands it back to the zone, and zr_uio_release takes a
    // nonzero value as the mark of an allocated uio.
    u->zru_size = static_cast<int>(size);
    u->zru_iovcnt = f_iovcnt;
    zr_uio_reset(u, f_spacetype, f_direction, f_offset);
    return u;
}

// Empties a uio for reuse. zru_size and zru_iovcnt are left alone, so the capacity and the way it
// must be released stay as they were; old vectors are not cleared, only no longer counted.
void zr_uio_reset(zr_uio_t *f_zruiop, short f_spacetype, uio_rw_t f_direction, uint64_t f_offset)
{
    f_zruiop->zru_uiop = f_zruiop;
    f_zruiop->zru_spacetype = f_spacetype;
    f_zruiop->zru_direction = f_direction;
    f_zruiop->uio_segflg = f_spacetype;
    f_zruiop->uio_rw = f_direction;
    f_zruiop->uio_iov = f_zruiop->zru_iov;
    f_zruiop->uio_iovcnt = 0;
    f_zruiop->zru_added_iovs = 0;
    f_zruiop->uio_offset = f_offset;
    f_zruiop->uio_limit = ~uint64_t{0};
    f_zruiop->uio_resid = 0;
}

// Appends one vector and adds its length to the residual. zru_added_iovs counts vectors since the
// reset and picks the slot, while uio_iovcnt counts those still ahead of uio_iov and shrinks as
// ZrUiomove moves on. Overrunning the capacity trips the assertion; the result is ZR_OK in every
// case.
ZrError_t zr_uio_addiov(zr_uio_t *f_zruiop, void *f_baseaddr, uint64_t f_length)
{
    ZR_KASSERT(f_zruiop->zru_added_iovs < f_zruiop->zru_iovcnt);
    iovec_t *v = &f_zruiop->zru_iov[f_zruiop->zru_added_iovs++];
    v->iov_base = f_baseaddr;
    v->iov_len = f_length;
    f_zruiop->uio_iovcnt++;
    f_zruiop->uio_resid += static_cast<int64_t>(f_length);
    return ZR_OK;
}

zr_uio_t *zr_uio_allocate_one(short f_spacetype, uio_rw_t f_direction, uint64_t f_offset, void *f_baseaddr,
                              uint64_t f_length)
{
    zr_uio_t *u = zr_uio_allocate(1, f_spacetype, f_direction, f_offset);
    if (u != nullptr)
        (void)zr_uio_addiov(u, f_baseaddr, f_length);
    return u;
}

namespace {
// Adds the kernel request's vectors until they cover its residual count.
void add_kernel_iovs(zr_uio_t *f_u, const linuxif_uio_t *f_k)
{
    uint64_t left = f_k->uio_resid > 0 ? static_cast<uint64_t>(f_k->uio_resid) : 0;
    for (int i = 0; i < f_k->uio_iovcnt && left > 0; i++) {
        // The last vector is cut to what the request still wants: a residual of 5000 over two
        // vectors of 4096 gives one of 4096 and one of 904. Without the cut, uio_resid would
        // exceed the kernel's count.
        uint64_t n = f_k->uio_iov[i].iov_len < left ? f_k->uio_iov[i].iov_len : left;
        (void)zr_uio_addiov(f_u, f_k->uio_iov[i].iov_base, n);
        left -= n;
    }
}

// Counts the vectors add_kernel_iovs will add, so both loops must stop at the same point; a
// smaller count here would trip the capacity assertion in zr_uio_addiov. A negative or zero
// residual needs none.
int kernel_iovs_needed(const linuxif_uio_t *f_k)
{
    uint64_t left = f_k->uio_resid > 0 ? static_cast<uint64_t>(f_k->uio_resid) : 0;
    int n = 0;
    for (int i = 0; i < f_k->uio_iovcnt && left > 0; i++, n++)
        left -= f_k->uio_iov[i].iov_len < left ? f_k->uio_iov[i].iov_len : left;
    return n;
}

bool kernel_space_ok(const linuxif_uio_t *f_k)
{
    return f_k->uio_segflg == LINUXIF_UIO_USERSPACE || f_k->uio_segflg == LINUXIF_UIO_SYSSPACE;
}
} // namespace

// Refills an existing uio from a kernel request. The uio must already have room for the vectors
// that cover the residual, since nothing is allocated here. An unsupported address space gives
// ZR_EINVAL and leaves the uio untouched.
ZrError_t zr_uio_reset_using_uio(zr_uio_t *f_zruiop, const linuxif_uio_t *f_uiop)
{
    if (!kernel_space_ok(f_uiop))
        return ZR_EINVAL;
    zr_uio_reset(f_zruiop, static_cast<short>(f_uiop->uio_segflg), f_uiop->uio_rw, f_uiop->uio_offset);
    add_kernel_iovs(f_zruiop, f_uiop);
    return ZR_OK;
}

// Null means either an unsupported address space or no memory; the caller cannot tell which.
zr_uio_t *zr_uio_allocate_using_uio(const linuxif_uio_t *f_uiop)
{
    if (!kernel_space_ok(f_uiop))
        return nullptr;
    int n = kernel_iovs_needed(f_uiop);
    // zr_uio_allocate insists on at least one vector, so an empty request still gets room for one,
    // with none added and a residual of 0.
    zr_uio_t *u = zr_uio_allocate(n > 0 ? n : 1, static_cast<short>(f_uiop->uio_segflg), f_uiop->uio_rw,
                                  f_uiop->uio_offset);
    if (u != nullptr)
        add_kernel_iovs(u, f_uiop);
    return u;
}

// Copies the vectors and the current offset, not the data they point to. ZrUiomove and
// zr_uio_update shorten vectors in place, so the copy of a partly used uio describes just what
// remains; used-up vectors come along with length 0. The limit goes back to the reset value.
zr_uio_t *zr_uio_copy(zr_uio_t *f_zruiop)
{
    zr_uio_t *u = zr_uio_allocate(f_zruiop->zru_iovcnt, f_zruiop->zru_spacetype, f_zruiop->zru_direction,
                                  f_zruiop->uio_offset);
    if (u == nullptr)
        return nullptr;
    for (int i = 0; i < f_zruiop->zru_added_iovs; i++)
        (void)zr_uio_addiov(u, f_zruiop->zru_iov[i].iov_base, f_zruiop->zru_iov[i].iov_len);
    return u;
}

// Records f_amount bytes as done by a transfer that moved them itself. It handles a single vector
// only. From offset 4096 with 1000 bytes left, an amount of 300 leaves offset 4396, 700 bytes, and
// a base 300 further on.
void zr_uio_update(zr_uio_t *f_zruiop, uint64_t f_amount)
{
    ZR_KASSERT(f_zruiop->zru_added_iovs == 1);
    iovec_t *v = f_zruiop->uio_iov;
    ZR_KASSERT(f_amount <= v->iov_len);
    f_zruiop->uio_offset += f_amount;
    v->iov_base = static_cast<char *>(v->iov_base) + f_amount;
    v->iov_len -= f_amount;
    f_zruiop->uio_resid -= static_cast<int64_t>(f_amount);
}

void zr_uio_free(zr_uio_t *f_zruiop) { zrZoneFree(f_zruiop, static_cast<uint32_t>(f_zruiop->zru_size), rawZone); }

// Builds the uio in the caller's f_local when the vectors fit there and allocates it otherwise, so
// null can come back only for the larger counts. f_local must outlive the uio, and zr_uio_release
// is the matching end for both kinds.
zr_uio_t *zr_uio_get(zr_uio_local_t *f_local, int f_iovcnt, short f_spacetype, uio_rw_t f_direction,
                     uint64_t f_offset)
{
    if (f_iovcnt > ZR_UIO_LOCAL_IOVS)
        return zr_uio_allocate(f_iovcnt, f_spacetype, f_direction, f_offset);
    ZR_KASSERT(f_iovcnt >= 1);
    ZR_KASSERT(f_direction == UIO_READ || f_direction == UIO_WRITE);
    zr_uio_t *u = reinterpret_cast<zr_uio_t *>(f_local->zl_bytes);
    // Every field is set here or by the reset.
    u->zru_size = 0;
    u->zru_iovcnt = f_iovcnt;
    zr_uio_reset(u, f_spacetype, f_direction, f_offset);
    return u;
}

// A size of 0 marks a uio living in the caller's storage, which must not go to the zone.
void zr_uio_release(zr_uio_t *f_zruiop)
{
    if (f_zruiop->zru_size != 0)
        zr_uio_free(f_zruiop);
}

// Copies between f_buf and the uio, and advances the uio past what was copied. UIO_WRITE fills
// f_buf from the vectors, any other direction fills the vectors. A short copy still returns ZR_OK,
// so callers that need the full length must look at uio_resid.
ZrError_t ZrUiomove(void *f_buf, int64_t f_buflen, uio_rw_t f_rw, zr_uio_t *f_uio)
{
    // The smaller of residual and buffer bounds the copy. With a 100-byte buffer and vectors of 60
    // and 240, it moves 60 and then 40, leaving 200 in the second vector.
    int64_t left = f_uio->uio_resid < f_buflen ? f_uio->uio_resid : f_buflen;
    char *buf = static_cast<char *>(f_buf);
    short seg = f_uio->uio_segflg;
    if (seg != UIO_USERSPACE && seg != UIO_SYSSPACE && seg != UIO_USERISPACE)
        return ZR_EINVAL;
    while (left > 0 && f_uio->uio_iovcnt > 0) {
        iovec_t *v = f_uio->uio_iov;
        // A used-up vector stays current with length 0 until a later pass steps over it here;
        // empty vectors from the caller are skipped the same way.
        if (v->iov_len == 0) {
            f_uio->uio_iov++;
            f_uio->uio_iovcnt--;
            continue;
        }
        uint64_t n = v->iov_len < static_cast<uint64_t>(left) ? v->iov_len : static_cast<uint64_t>(left);
        if (seg == UIO_SYSSPACE) {
            if (f_rw == UIO_WRITE)
                linuxif_memcpy(buf, v->iov_base, n);
            else
                linuxif_memcpy(v->iov_base, buf, n);
        } else {
            int rc = f_rw == UIO_WRITE ? linuxif_copy_from_user(buf, v->iov_base, n)
                                       : linuxif_copy_to_user(v->iov_base, buf, n);
            // A negative result is an error number, and a positive one becomes EFAULT. The failing
            // piece is not counted in the uio, though some of its bytes may have been copied;
            // earlier pieces stay counted.
            if (rc != 0)
                return LinuxErrtoVop(rc < 0 ? rc : -LINUXIF_EFAULT);
        }
        v->iov_base = static_cast<char *>(v->iov_base) + n;
        v->iov_len -= n;
        f_uio->uio_resid -= static_cast<int64_t>(n);
        f_uio->uio_offset += n;
        buf += n;
        left -= static_cast<int64_t>(n);
    }
    return ZR_OK;
}

// ---------------------------------------------------------------------------
// Permission-check switch. An entry holds the thread-group id of the process
// that added it and, when it was added through the control device, that
// descriptor: closing it drops the entry, so a process that ends without
// switching the checks on again leaves nothing that a later process with the
// same id would inherit.

namespace {
// Both counts must be powers of two, as they are used as masks, and the locks must divide the
// heads so that a list has one lock however it is reached. Id 1061 goes to list 37 under lock 5,
// and a walk by index finds the same lock, since 37 & 31 is 5.
constexpr int kPermHeads = 1024;
constexpr int kPermLocks = 32;
struct disablepid_t {
    int32_t dp_tgid;
    // Only compared, never followed; null for an entry added without a descriptor.
    const void *dp_owner;
    Link_t dp_link;
};
} // namespace

ListHdr_t PermChkDisabledPids[kPermHeads];
linuxif_spinlock_t PermChkDisableLock[kPermLocks];
// Lets PermCheckIsDisabled skip the lock as long as no process has switched its checks off.
// Removing entries does not set it back.
int PermChkAnyEverDisabled = 0;

namespace {
// The caller holds the list's lock, and must keep it for as long as it uses the entry returned.
disablepid_t *perm_find(ListHdr_t *f_h, int32_t f_tgid)
{
    for (Link_t *l = f_h->h_first; l != nullptr; l = l->n_next) {
        disablepid_t *d = static_cast<disablepid_t *>(l->n_data);
        if (d->dp_tgid == f_tgid)
            return d;
    }
    return nullptr;
}
} // namespace

void InitPermChkDisabled(void)
{
    for (linuxif_spinlock_t &l : PermChkDisableLock)
        linuxif_spinlock_init(&l);
    for (ListHdr_t &h : PermChkDisabledPids)
        InitHdr(&h);
}

// Each list is emptied under its lock and its entries are freed after the unlock, which keeps the
// time with interrupts off short.
void TearDownPermChkDisabled(void)
{
    for (int i = 0; i < kPermHeads; i++) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&PermChkDisableLock[i & (kPermLocks - 1)], &fl);
        ListHdr_t gone;
        InitHdr(&gone);
        MoveList(&PermChkDisabledPids[i], &gone);
        linuxif_spinunlock_irqrestore(&PermChkDisableLock[i & (kPermLocks - 1)], fl);
        while (void *d = RemoveFirstNode(&gone))
            zrZoneFree(d, sizeof(disablepid_t), noZone);
    }
}

int PermChkAddDisabled(void) { return PermChkAddDisabledBy(nullptr); }

// Entries are hashed by thread-group id and not by owner, so every list has to be searched. A null
// owner would match the entries added by PermChkAddDisabled.
void PermChkDropOwner(const void *f_owner)
{
    for (int i = 0; i < kPermHeads; i++) {
        linuxif_irqflags_t fl;
        ListHdr_t gone;
        InitHdr(&gone);
        linuxif_spinlock_irqsave(&PermChkDisableLock[i & (kPermLocks - 1)], &fl);
        Link_t *l = PermChkDisabledPids[i].h_first;
        while (l != nullptr) {
            // Read before the entry moves, because AppendNode relinks the same node into the other
            // list.
            Link_t *next = l->n_next;
            if (static_cast<disablepid_t *>(l->n_data)->dp_owner == f_owner) {
                RemoveNode(&PermChkDisabledPids[i], l);
                AppendNode(&gone, l);
            }
            l = next;
        }
        linuxif_spinunlock_irqrestore(&PermChkDisableLock[i & (kPermLocks - 1)], fl);
        while (void *d = RemoveFirstNode(&gone))
            zrZoneFree(d, sizeof(disablepid_t), noZone);
    }
}

// Switches the checks off for the calling process, which must run with file system user id 0. A
// process has at most one entry: a second call returns ZR_EEXIST and the first owner stays
// recorded.
int PermChkAddDisabledBy(const void *f_owner)
{
    if (linuxif_get_fsuid() != 0)
        return ZR_EPERM;
    // Allocated ahead of the lock so that no allocation happens with interrupts off; a duplicate
    // found later just frees it again.
    disablepid_t *d = static_cast<disablepid_t *>(zrZoneAlloc(sizeof(disablepid_t), ALLOC_NORM, noZone));
    if (d == nullptr)
        return ZR_ENOMEM;
    int32_t tgid = linuxif_get_tgid();
    d->dp_tgid = tgid;
    d->dp_owner = f_owner;
    InitNode(&d->dp_link, d);
    linuxif_irqflags_t fl;
    linuxif_spinlock_t *lock = &PermChkDisableLock[tgid & (kPermLocks - 1)];
    ListHdr_t *h = &PermChkDisabledPids[tgid & (kPermHeads - 1)];
    linuxif_spinlock_irqsave(lock, &fl);
    if (perm_find(h, tgid) != nullptr) {
        linuxif_spinunlock_irqrestore(lock, fl);
        zrZoneFree(d, sizeof(disablepid_t), noZone);
        return ZR_EEXIST;
    }
    AppendNode(h, &d->dp_link);
    // Stored after the entry is linked and paired with the acquire load in PermCheckIsDisabled: a
    // reader that sees 1 goes on to take the lock and finds the entry.
    __atomic_store_n(&PermChkAnyEverDisabled, 1, __ATOMIC_RELEASE);
    linuxif_spinunlock_irqrestore(lock, fl);
    return ZR_OK;
}

// Switches the checks on again for the calling process, whichever owner its entry has. ZR_ENOENT
// means there was no entry. Once unlinked under the lock, the entry is reachable only from here
// and can be freed after the unlock.
int PermChkRemoveDisabled(void)
{
    int32_t tgid = linuxif_get_tgid();
    linuxif_irqflags_t fl;
    linuxif_spinlock_t *lock = &PermChkDisableLock[tgid & (kPermLocks - 1)];
    ListHdr_t *h = &PermChkDisabledPids[tgid & (kPermHeads - 1)];
    linuxif_spinlock_irqsave(lock, &fl);
    disablepid_t *d = perm_find(h, tgid);
    if (d != nullptr)
        RemoveNode(h, &d->dp_link);
    linuxif_spinunlock_irqrestore(lock, fl);
    if (d == nullptr)
        return ZR_ENOENT;
    zrZoneFree(d, sizeof(disablepid_t), noZone);
    return ZR_OK;
}

int PermCheckIsDisabled(void)
{
    // Permission checks call this each time, so the usual case costs one load and no lock.
    if (!__atomic_load_n(&PermChkAnyEverDisabled, __ATOMIC_ACQUIRE))
        return 0;
    int32_t tgid = linuxif_get_tgid();
    linuxif_irqflags_t fl;
    linuxif_spinlock_t *lock = &PermChkDisableLock[tgid & (kPermLocks - 1)];
    linuxif_spinlock_irqsave(lock, &fl);
    int r = perm_find(&PermChkDisabledPids[tgid & (kPermHeads - 1)], tgid) != nullptr;
    linuxif_spinunlock_irqrestore(lock, fl);
    return r;
}

// ---------------------------------------------------------------------------

namespace {

// Waits once, for at most f_usecs. The wait normally uses a broadcast object of its own, which no
// other thread can signal. When there is no memory for it, or the wait itself reports ZR_ENOMEM,
// the shared object in FsList is used instead.
ZrError_t wait_piece(int f_usecs)
{
    bcastlock_t *b = static_cast<bcastlock_t *>(zrZoneAlloc(64, ALLOC_NOSLEEP, noZone));
    linuxif_irqflags_t fl;
    ZrError_t err;
    if (b != nullptr) {
        static_assert(sizeof(bcastlock_t) <= 64, "a broadcast object fits 64 bytes");
        ZrBcastInit(b);
        // ZrBcastWait takes over the held lock together with the saved interrupt flags, so no
        // unlock follows here.
        linuxif_spinlock_irqsave(&FsList.fi_waitspinlock, &fl);
        err = ZrBcastWait(b, f_usecs, &FsList.fi_waitspinlock, fl, 1);
        ZrBcastDestroy(b);
        zrZoneFree(b, 64, noZone);
        if (err != ZR_ENOMEM)
            return err;
    }
    linuxif_spinlock_irqsave(&FsList.fi_waitspinlock, &fl);
    return ZrBcastWait(&FsList.fi_waitsynclock, f_usecs, &FsList.fi_waitspinlock, fl, 1);
}

} // namespace

// Sleeps for f_usecs and returns ZR_ETIME when the time has run out; any other result ended the
// wait early.
ZrError_t ZrWait(uint32_t f_usecs)
{
    // The broadcast wait takes a signed int, and a negative time would mean
    // no limit at all: waits of 2^31 us and more go in pieces, each ended by
    // its time-out, so the whole wait keeps its length. 0 stays "no limit".
    constexpr uint32_t kPiece = 0x7fffffff;
    uint32_t left = f_usecs;
    for (;;) {
        // A wait of 3000000000 us becomes pieces of 2147483647 and 852516353. For 0 the single
        // piece is 0 as well and the loop ends after it.
        uint32_t now = left > kPiece ? kPiece : left;
        ZrError_t err = wait_piece(static_cast<int>(now));
        left -= now;
        // Only a time-out with time left starts another piece. Any other result must end the whole
        // wait at once.
        if (err != ZR_ETIME || left == 0)
            return err;
    }
}

// Formats a 16-byte address in network byte order. An IPv4-mapped one, ten zero bytes and then two
// of 0xff, is printed in dotted form. f_buf must hold 46 bytes.
void ZrInetNtoA(char *f_buf, const uint8_t *f_a)
{
    bool mapped = true;
    for (int i = 0; i < 10; i++)
        if (f_a[i] != 0)
            mapped = false;
    if (mapped && f_a[10] == 0xff && f_a[11] == 0xff) {
        linuxif_snprintf(f_buf, 46, "%d.%d.%d.%d", f_a[12], f_a[13], f_a[14], f_a[15]);
        return;
    }
    unsigned g[8];
    for (int i = 0; i < 8; i++)
        g[i] = static_cast<unsigned>(f_a[2 * i] << 8 | f_a[2 * i + 1]);
    // Groups lose leading zeros, but runs of zero groups are not shortened to a double colon; the
    // longest result is 39 characters.
    linuxif_snprintf(f_buf, 46, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
}

// Traces f_src in lines of 16 bytes behind an octal offset: 20 bytes give lines o000000 and
// o000020. Format 1 adds the bytes as text, with a dot for whatever is not printable ASCII.
void HexDump(const char *f_hdr, const void *f_src, int f_nbytes, int f_format)
{
    const unsigned char *p = static_cast<const unsigned char *>(f_src);
    ZRTRACE(sh_vnops_log, 0x1, "%s\n", f_hdr != nullptr ? f_hdr : "");
    for (int off = 0; off < f_nbytes; off += 16) {
        char line[128];
        int n = linuxif_snprintf(line, sizeof line, "o%06o: ", static_cast<unsigned>(off));
        int cnt = f_nbytes - off < 16 ? f_nbytes - off : 16;
        for (int i = 0; i < cnt; i++)
            n += linuxif_snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x ", p[off + i]);
        if (f_format == 1) {
            // A short last line is padded with three blanks per missing byte to keep the text
            // column aligned; 4 bytes need 36 blanks. Even with the text a line stays well under
            // 128 characters.
            for (int i = cnt; i < 16; i++)
                n += linuxif_snprintf(line + n, sizeof line - static_cast<size_t>(n), "   ");
            for (int i = 0; i < cnt; i++) {
                unsigned char c = p[off + i];
                line[n++] = (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
            }
            line[n] = '\0';
        }
        ZRTRACE(sh_vnops_log, 0x1, "%s\n", line);
    }
}

// ---------------------------------------------------------------------------
// Permission checks.

namespace {
// The statistics daemon rewrites the superuser grant under mi_spinlock.
int mount_suops(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    int on = (f_mi->mi_stat_flags & MI_STAT_SUOPS) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return on;
}
} // namespace

// Decides whether the current thread may access the node as f_mode asks. The order matters:
// disabled checks and kernel credentials pass before the mount options are looked at, and the
// mount options bind root too. The attributes must be cached, since mode, owner and group are read
// from them.
ZrError_t _zrAccess(zrnode_t *f_zrp, uint32_t f_mode, ZrCred_t *f_credp, uint32_t)
{
    ZR_KASSERT(f_zrp->zr_flags & ZRATTR_CACHED);
    if (PermCheckIsDisabled())
        return ZR_OK;
    if (f_credp != nullptr && f_credp->creds == ZRCRED_KERNEL)
        return ZR_OK;
    MountInfo_t *mi = f_zrp->zr_mi;
    if ((f_mode & ZR_ACC_WRITE) && (mi->mi_mnt_opt & MI_OPT_RDONLY))
        return ZR_EROFS;
    uint8_t type = f_zrp->zr_attr.filetype;
    // Directories and symbolic links are exempt because execute permission on them does not mean
    // running a program.
    if ((f_mode & ZR_ACC_EXEC) && type != VOP_FILETYPE_DIR && type != VOP_FILETYPE_LNK &&
        (mi->mi_mnt_opt & MI_OPT_NOEXEC))
        return ZR_EPERM;
    uint32_t fsuid = linuxif_get_fsuid();
    uint32_t mode = f_zrp->zr_attr.mode;
    // User id 0 gets the shortcut only if the mount grants superuser rights; otherwise it goes
    // through the mode bits below like other users.
    if (mount_suops(mi) && fsuid == 0) {
        // Even root runs only a file that someone may run; a directory is
        // always searchable for it.
        if ((f_mode & ZR_ACC_EXEC) && type != VOP_FILETYPE_DIR && (mode & 0111) == 0)
            return ZR_EACCES;
        return ZR_OK;
    }
    // The access bits sit at the owner's position in the mode, so they are shifted down by 3 for
    // the group and 6 for others. With mode 0640 a group member asking to read compares 040 with
    // 040 and passes; asking to write needs 020 and fails.
    uint32_t want = f_mode & (ZR_ACC_READ | ZR_ACC_WRITE | ZR_ACC_EXEC);
    uint32_t have;
    // Exactly one class applies. An owner whose own bits refuse is not helped by wider group or
    // other bits.
    if (fsuid == f_zrp->zr_attr.uid) {
        have = mode & 0x1c0;
    } else if (CredHasGroup(f_credp, f_zrp->zr_attr.gid)) {
        want >>= 3;
        have = mode & 0x38;
    } else {
        want >>= 6;
        have = mode & 0x7;
    }
    if ((have & want) == want)
        return ZR_OK;
    // The mode bits have refused; a capability of the thread can still allow the access.
    if (linuxif_cap_permitted(f_zrp->zr_ip, (f_mode & ZR_ACC_READ) != 0, (f_mode & ZR_ACC_WRITE) != 0,
                              (f_mode & ZR_ACC_EXEC) != 0))
        return ZR_OK;
    ZRTRACE(security_log, 0x4, "_zrAccess: zrp 0x%p mode 0%o want 0x%x denied\n", static_cast<void *>(f_zrp),
            mode, f_mode);
    return ZR_EACCES;
}

// Translates the kernel's attribute bits into this client's: 0x9 becomes ZR_AT_MODE and
// ZR_AT_SIZE. Bits without a table entry are dropped silently.
uint32_t MdAttrMaskToZrAttrMask(uint32_t f_kmask)
{
    static const uint32_t map[][2] = {{0x1, ZR_AT_MODE},  {0x2, ZR_AT_UID},    {0x4, ZR_AT_GID},  {0x8, ZR_AT_SIZE},
                                      {0x10, ZR_AT_ATIME}, {0x20, ZR_AT_MTIME}, {0x40, ZR_AT_CTIME}};
    uint32_t m = 0;
    for (const auto &e : map)
        if (f_kmask & e[0])
            m |= e[1];
    return m;
}

// Decides whether the attributes in f_mask may be changed. f_credp is used only for the privilege
// test; f_zrcredp serves the group and access checks. Each refusal is ZR_EPERM, even where
// _zrAccess gave another error.
ZrError_t ZrCheckSetattrPerms(zrnode_t *f_zrp, uint32_t f_mask, int f_utime, ZrCred_t *f_zrcredp,
                              uint32_t f_acting_uid, ZrCred_t *f_credp, uint32_t f_target_uid, uint32_t f_target_gid,
                              int f_restrict_chown)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    if (MdPrivilegedCred(f_credp, mount_suops(mi)))
        return ZR_OK;
    bool owner = f_acting_uid == f_zrp->zr_attr.uid;
    if (f_mask & (ZR_AT_EVENTS | ZR_AT_UID | ZR_AT_GID | ZR_AT_MODE)) {
        if (!owner)
            return ZR_EPERM;
        // With restricted chown an owner may name only its own user id, so the file cannot be
        // given away.
        if (f_restrict_chown && (f_mask & ZR_AT_UID) && f_target_uid != f_acting_uid)
            return ZR_EPERM;
        // Naming the group the file already has passes; a different one must be among the groups
        // of f_zrcredp.
        if ((f_mask & ZR_AT_GID) && f_target_gid != f_zrp->zr_attr.gid && !CredHasGroup(f_zrcredp, f_target_gid))
            return ZR_EPERM;
    }
    if ((f_mask & ZR_AT_SIZE) && _zrAccess(f_zrp, ZR_ACC_WRITE, f_zrcredp, 0) != ZR_OK)
        return ZR_EPERM;
    // The owner may set times freely. Others are refused when f_utime is set, and otherwise need
    // write access.
    if ((f_mask & (ZR_AT_MTIME | ZR_AT_ATIME | ZR_AT_CTIME)) && !owner) {
        if (f_utime)
            return ZR_EPERM;
        if (_zrAccess(f_zrp, ZR_ACC_WRITE, f_zrcredp, 0) != ZR_OK)
            return ZR_EPERM;
    }
    const uint32_t known =
        ZR_AT_MTIME | ZR_AT_ATIME | ZR_AT_CTIME | ZR_AT_SIZE | ZR_AT_UID | ZR_AT_GID | ZR_AT_MODE | ZR_AT_EVENTS;
    // An attribute that no rule above covers is refused instead of slipping through; privileged
    // callers have returned before this.
    if (f_mask & ~known)
        return ZR_EPERM;
    return ZR_OK;
}

// ---------------------------------------------------------------------------
// Allocation session types.

namespace {
// Fills the whole array with zeros first, because callers copy and compare all 32 bytes. The
// reference to an array keeps sizeof at 32, where a pointer would give its own size.
void caller_name(char (&f_name)[32])
{
    linuxif_memset(f_name, 0, sizeof f_name);
    (void)zrGetPidName(zrGetPid(), f_name, static_cast<int>(sizeof f_name));
}
} // namespace

// Returns 0 when the session has no entry. That is unambiguous, as zrAddSessType never stores a
// type of 0.
uint64_t zrGetSessType(zrnode_t *f_zrp, uint64_t f_sid)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    uint64_t type = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    for (Link_t *l = mi->mi_sess_types.h_first; l != nullptr; l = l->n_next) {
        zrfsSA_t *sa = static_cast<zrfsSA_t *>(l->n_data);
        if (sa->sa_sid == f_sid) {
            type = sa->sa_type;
            break;
        }
    }
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    return type;
}

ZrError_t zrAddSessType(zrnode_t *f_zrp, uint64_t f_sid, uint64_t f_type)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    char name[32];
    caller_name(name);
    ListHdr_t gone;
    InitHdr(&gone);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    for (Link_t *l = mi->mi_sess_types.h_first; l != nullptr;) {
        zrfsSA_t *sa = static_cast<zrfsSA_t *>(l->n_data);
        // Advanced before the removal, since AppendNode reuses the same link for the other list.
        l = l->n_next;
        if (sa->sa_sid == f_sid || linuxif_strncmp(sa->sa_pidname, name, sizeof name) != 0) {
            RemoveNode(&mi->mi_sess_types, &sa->sa_link);
            AppendNode(&gone, &sa->sa_link);
        }
    }
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    // Freed outside the leaf lock.
    while (Link_t *l = gone.h_first) {
        zrfsSA_t *sa = static_cast<zrfsSA_t *>(l->n_data);
        RemoveNode(&gone, l);
        zrZoneFree(sa, sizeof(zrfsSA_t), noZone);
    }
    // Type 0 only removes: the session's old entry is gone by now and no new one is made.
    if (f_type == 0)
        return ZR_OK;
    zrfsSA_t *sa = static_cast<zrfsSA_t *>(zrZoneAlloc(sizeof(zrfsSA_t), ALLOC_NORM, noZone));
    if (sa == nullptr)
        return ZR_ENOMEM;
    // Clears the fields that are not set below before the record becomes visible on the mount's
    // list.
    linuxif_memset(sa, 0, sizeof *sa);
    sa->sa_type = f_type;
    sa->sa_sid = f_sid;
    linuxif_memcpy(sa->sa_pidname, name, sizeof name);
    InitNode(&sa->sa_link, sa);
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    AppendNode(&mi->mi_sess_types, &sa->sa_link);
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    return ZR_OK;
}

// Checks that the caller has the process name recorded in f_sa: ZR_OK if so, else ZR_EINVAL. When
// f_buf is given it receives the caller's name in both cases, cut to f_len - 1 characters.
ZrError_t ZrVerifyPid(zrfsSA_t *f_sa, char *f_buf, int f_len)
{
    char name[32];
    caller_name(name);
    if (f_buf != nullptr && f_len > 0) {
        linuxif_strncpy(f_buf, name, static_cast<size_t>(f_len));
        // linuxif_strncpy, like strncpy, leaves no terminator when the name fills the buffer.
        f_buf[f_len - 1] = '\0';
    }
    return linuxif_strncmp(f_sa->sa_pidname, name, sizeof name) != 0 ? ZR_EINVAL : ZR_OK;
}

// ---------------------------------------------------------------------------

int ZrCheckIoErr(zrnode_t *f_zrp, ZrError_t *f_err)
{
    linuxif_irqflags_t fl;
    // The flag is tested and cleared in one locked step, so a pending error is taken by just one
    // of several concurrent callers.
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    bool pending = (f_zrp->zr_flags2 & ZR_EIO_PENDING) != 0;
    f_zrp->zr_flags2 &= ~ZR_EIO_PENDING;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    // An error the caller already has takes precedence and stays in *f_err; the return value is 1
    // only when ZR_EIO was put there.
    if (pending && *f_err == ZR_OK) {
        *f_err = ZR_EIO;
        return 1;
    }
    return 0;
}

// Logs an error with its place in the code and the node's cookie. Without a node the cookie is
// shown as 0; without a module the trace is skipped and only the system log gets the message.
void ZrLogError(ModuleLogInfo_t *f_module, const char *f_name, int f_lineno, zrnode_t *f_zrp, ZrError_t f_error)
{
    unsigned long long cookie = f_zrp != nullptr ? static_cast<unsigned long long>(f_zrp->zr_cookie) : 0;
    const char *text = ZrErrStr(f_error);
    if (f_module != nullptr)
        ZRTRACE(*f_module, 0x10, "Error on cookie 0x%llx from %s @ line # %d, zrfs error '%s' (0x%x)\n", cookie,
                f_name, f_lineno, text, static_cast<unsigned>(f_error));
    sLog(3, "Error on cookie 0x%llx from %s @ line # %d, zrfs error '%s' (0x%x)\n", cookie, f_name, f_lineno, text,
         static_cast<unsigned>(f_error));
}
