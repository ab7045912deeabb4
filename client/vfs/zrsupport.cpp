// Node support: I/O vectors, the permission-check switch, waiting, and
// small logging helpers.
#include "client/vfs/zrsupport.h"

#include "client/misclib/zrlock.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"
#include "include/common/zrlist.h"

extern ModuleLogInfo_t sh_vnops_log;

namespace {
const char zr_srcfile[] = "client/vfs/zrsupport";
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
    u->zru_size = static_cast<int>(size);
    u->zru_iovcnt = f_iovcnt;
    zr_uio_reset(u, f_spacetype, f_direction, f_offset);
    return u;
}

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

ZrError_t ZrUiomove(void *f_buf, int64_t f_buflen, uio_rw_t f_rw, zr_uio_t *f_uio)
{
    int64_t left = f_uio->uio_resid < f_buflen ? f_uio->uio_resid : f_buflen;
    char *buf = static_cast<char *>(f_buf);
    short seg = f_uio->uio_segflg;
    if (seg != UIO_USERSPACE && seg != UIO_SYSSPACE && seg != UIO_USERISPACE)
        return ZR_EINVAL;
    while (left > 0 && f_uio->uio_iovcnt > 0) {
        iovec_t *v = f_uio->uio_iov;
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
// that added it; in this layer one process is the whole host, so its id is
// never reused while an entry can name it.

namespace {
constexpr int kPermHeads = 1024;
constexpr int kPermLocks = 32;
struct disablepid_t {
    int32_t dp_tgid;
    Link_t dp_link;
};
} // namespace

ListHdr_t PermChkDisabledPids[kPermHeads];
linuxif_spinlock_t PermChkDisableLock[kPermLocks];
int PermChkAnyEverDisabled = 0;

namespace {
disablepid_t *perm_find(ListHdr_t *h, int32_t tgid)
{
    for (Link_t *l = h->h_first; l != nullptr; l = l->n_next) {
        disablepid_t *d = static_cast<disablepid_t *>(l->n_data);
        if (d->dp_tgid == tgid)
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

void TearDownPermChkDisabled(void) {}

int PermChkAddDisabled(void)
{
    if (linuxif_get_fsuid() != 0)
        return ZR_EPERM;
    disablepid_t *d = static_cast<disablepid_t *>(zrZoneAlloc(sizeof(disablepid_t), ALLOC_NORM, noZone));
    if (d == nullptr)
        return ZR_ENOMEM;
    int32_t tgid = linuxif_get_tgid();
    d->dp_tgid = tgid;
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
    __atomic_store_n(&PermChkAnyEverDisabled, 1, __ATOMIC_RELEASE);
    linuxif_spinunlock_irqrestore(lock, fl);
    return ZR_OK;
}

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

ZrError_t ZrWait(uint32_t f_usecs)
{
    bcastlock_t *b = static_cast<bcastlock_t *>(zrZoneAlloc(64, ALLOC_NOSLEEP, noZone));
    linuxif_irqflags_t fl;
    ZrError_t err;
    if (b != nullptr) {
        static_assert(sizeof(bcastlock_t) <= 64, "a broadcast object fits 64 bytes");
        ZrBcastInit(b);
        linuxif_spinlock_irqsave(&FsList.fi_waitspinlock, &fl);
        err = ZrBcastWait(b, static_cast<int>(f_usecs), &FsList.fi_waitspinlock, fl, 1);
        ZrBcastDestroy(b);
        zrZoneFree(b, 64, noZone);
        if (err != ZR_ENOMEM)
            return err;
    }
    linuxif_spinlock_irqsave(&FsList.fi_waitspinlock, &fl);
    return ZrBcastWait(&FsList.fi_waitsynclock, static_cast<int>(f_usecs), &FsList.fi_waitspinlock, fl, 1);
}

void ZrInetNtoA(char *f_buf, const uint8_t *a)
{
    bool mapped = true;
    for (int i = 0; i < 10; i++)
        if (a[i] != 0)
            mapped = false;
    if (mapped && a[10] == 0xff && a[11] == 0xff) {
        linuxif_snprintf(f_buf, 46, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
        return;
    }
    unsigned g[8];
    for (int i = 0; i < 8; i++)
        g[i] = static_cast<unsigned>(a[2 * i] << 8 | a[2 * i + 1]);
    linuxif_snprintf(f_buf, 46, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
}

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
