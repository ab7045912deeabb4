// Per-file requests that report what the client knows of a file or of its
// file system, and change the few attributes the interface exposes: the
// Windows attribute bits, the creation time and the size. Reports read the
// node's cached attributes under the lock the dispatcher took; nothing is
// asked of the manager for them.
#include "buildinfo/qvbuildinfo.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmextvops.h"
#include "client/net/fsmvnops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/extapi.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrmount.h"

// Answers status requests by copying the node's or mount's fields under a spinlock, filling a
// reply record after or during that hold, and copying it to f_arg once the lock is dropped. Link
// and path lookups instead ask the manager through ExtApiRetry. The setters change the cached
// attribute, mark it dirty where needed and send it on with FlushAttrs. They work under the node
// lock the dispatcher took: the Windows attribute and creation time setters downgrade it before
// flushing, and the size setter may release it and reports that through f_filelocked.
extern ModuleLogInfo_t extapi_log;
extern "C" const char *const BuildInfo[8];

namespace {
const char zr_srcfile[] = "client/vfs/extapi_stat";

// File type to the type bits of a mode; 0 for the types without any.
uint32_t type_bits(uint8_t f_type)
{
    static const uint32_t kBits[] = {0, 0x8000, 0x4000, 0x6000, 0x2000, 0xA000, 0x1000, 0, 0xC000};
    // The table has entries for types 0 to 8; a type of 9 or more gives 0 instead of a read past
    // its end.
    return f_type < sizeof kBits / sizeof kBits[0] ? kBits[f_type] : 0;
}

// Windows attribute word <-> the node's attribute flags.
constexpr uint32_t NT_READONLY = 0x1, NT_HIDDEN = 0x2, NT_SYSTEM = 0x4, NT_DIRECTORY = 0x10, NT_ARCHIVE = 0x20,
                   NT_NORMAL = 0x80, NT_OFFLINE = 0x1000;
// The node's bits sit at other positions than the Windows bits: hidden is 0x1 here and 0x2 there.
// The words therefore have to go through the tables below and cannot be copied across.
constexpr uint8_t AF_HIDDEN = 0x1, AF_SYSTEM = 0x2, AF_ARCHIVE = 0x4, AF_OFFLINE = 0x8, AF_NORMAL = 0x10,
                  AF_READONLY = 0x20;
// Seconds between 1601 and 1970, and 100-nanosecond intervals per second.
constexpr uint64_t kNtEpochSecs = 11644473600ull;
constexpr uint64_t kNtTicks = 10000000ull;

// Copies all attributes under one hold of the spinlock, so the fields of a reply belong together
// and the lock is not held during the copy to the caller.
VopGetattrV4D_t snapshot(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    VopGetattrV4D_t a = f_zrp->zr_attr;
    NodeUnspin(f_zrp, fl);
    return a;
}


// Callback for the extent tree walk. It sets the int behind f_seen at a reserved extent and
// otherwise leaves it alone, so the caller has to start it at 0.
int seen_reserved(ZrSplayNode_t *f_node, void *f_seen)
{
    if (RESERVED_EXTENT(static_cast<zrExtent_t *>(f_node->info))) {
        *static_cast<int *>(f_seen) = 1;
        return 1;
    }
    return 0;
}

// Whether the node holds reserved extents not yet committed.
int has_reserved(zrnode_t *f_zrp)
{
    int seen = 0;
    linuxif_irqflags_t fl;
    // The tree is walked with the node's spinlock held, so the callback must not sleep or take
    // that lock again.
    NodeSpin(f_zrp, &fl);
    (void)ZrSplayIterate(&f_zrp->zr_extree, seen_reserved, &seen, 0);
    NodeUnspin(f_zrp, fl);
    return seen;
}

// Copies at most n bytes of a text, as strncpy does: a text of n or more
// characters is not terminated.
void text(char *f_to, const char *f_from, uint32_t f_n)
{
    uint32_t i = 0;
    for (; i < f_n && f_from[i] != '\0'; i++)
        f_to[i] = f_from[i];
    // Fills the rest with zeros, so no old bytes remain after a short text: "ab" in a field of 4
    // becomes the two letters and two zeros.
    for (; i < f_n; i++)
        f_to[i] = '\0';
}

// The fields the two short status replies share, over a zeroed record.
template <typename R> void short_stat(zrnode_t *f_zrp, const VopGetattrV4D_t &f_a, R *f_r)
{
    // Clears padding and the fields not set here as well. Callers must set their own fields, such
    // as sr_mode, after this call or they are wiped.
    linuxif_memset(f_r, 0, sizeof *f_r);
    f_r->sr_dev = static_cast<int32_t>(f_zrp->zr_mi->mi_devnum);
    f_r->sr_ino = f_zrp->zr_cookie;
    f_r->sr_size = f_a.size;
    f_r->sr_nblocks = f_a.blocks;
    f_r->sr_nlink = static_cast<int32_t>(f_a.nchildren);
    f_r->sr_bsize = ExtApiBlockSize(f_zrp->zr_mi);
    f_r->sr_uid = static_cast<int32_t>(f_a.uid);
    f_r->sr_gid = static_cast<int32_t>(f_a.gid);
    // The short replies carry whole seconds in 32 bits; ExtApiExtendedStat also gives the
    // nanoseconds.
    f_r->sr_atim = static_cast<int32_t>(f_a.atime.tv_sec);
    f_r->sr_mtim = static_cast<int32_t>(f_a.mtime.tv_sec);
    f_r->sr_ctim = static_cast<int32_t>(f_a.ctime.tv_sec);
}

} // namespace

ZrError_t ExtApiZrstat(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    VopGetattrV4D_t a = snapshot(f_zrp);
    StatReply_t r;
    short_stat(f_zrp, a, &r);
    uint32_t bits = type_bits(a.filetype);
    // Keeps the whole mode word and falls back to the regular-file bit when the type has no bits:
    // mode 0x1A4 with type 0 gives 0x81A4. ExtApiStatPlus has no such fallback.
    r.sr_mode = a.mode | (bits != 0 ? bits : 0x8000u);
    return ExtApiCopyOut(f_arg, &r, sizeof r);
}

ZrError_t ExtApiStatPlus(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    VopGetattrV4D_t a = snapshot(f_zrp);
    StatPlusReply_t r;
    short_stat(f_zrp, a, &r);
    // Takes the low 12 permission bits alone from the mode, so the type bits come entirely from
    // filetype and stay 0 for a type without any.
    r.sr_mode = (a.mode & 0xFFF) | type_bits(a.filetype);
    // Bit 0x10000 is tested first, so with both bits set the state is 2; with neither it is 1.
    r.sr_storestate = (a.events & 0x10000) ? 2 : (a.events & 0x20000) ? 3 : 1;
    return ExtApiCopyOut(f_arg, &r, sizeof r);
}

ZrError_t ExtApiExtendedStat(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    VopGetattrV4D_t a = snapshot(f_zrp);
    ExtendedStat_t r;
    linuxif_memset(&r, 0, sizeof r);
    r.sr_dev = static_cast<int32_t>(f_zrp->zr_mi->mi_devnum);
    r.sr_mode = (a.mode & 0xFFF) | type_bits(a.filetype);
    // Reports the inode part of the cookie, where the two short replies give the cookie whole.
    r.sr_ino = FSMINODE(f_zrp->zr_cookie);
    r.sr_gen = a.gen;
    r.sr_events = static_cast<uint32_t>(a.events);
    r.sr_size = a.size;
    r.sr_nblocks = a.blocks;
    r.sr_nlink = static_cast<int32_t>(a.nchildren);
    r.sr_bsize = ExtApiBlockSize(f_zrp->zr_mi);
    r.sr_uid = static_cast<int32_t>(a.uid);
    r.sr_gid = static_cast<int32_t>(a.gid);
    r.sr_nt_sd_key = a.nt_sd_key;
    r.sr_atim = {static_cast<uint32_t>(a.atime.tv_sec), static_cast<uint32_t>(a.atime.tv_nsec)};
    r.sr_ctim = {static_cast<uint32_t>(a.ctime.tv_sec), static_cast<uint32_t>(a.ctime.tv_nsec)};
    r.sr_mtim = {static_cast<uint32_t>(a.mtime.tv_sec), static_cast<uint32_t>(a.mtime.tv_nsec)};
    r.sr_affinity = a.affinity;
    r.sr_attr_flags = static_cast<uint8_t>(a.attr_flags);
    // Takes the node's spinlock itself, so it must run outside any hold of it. The answer may be
    // slightly newer than the attributes copied above.
    r.sr_has_reserved_extents = static_cast<uint8_t>(has_reserved(f_zrp));
    r.sr_user_flags = a.user_flags;
    return ExtApiCopyOut(f_arg, &r, sizeof r);
}

ZrError_t ExtApiOpenStat(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    OpenStatReply_t r;
    linuxif_irqflags_t fl;
    // Flags and counts are read under one hold, so they describe the same moment.
    NodeSpin(f_zrp, &fl);
    r.os_sharedwrite = (f_zrp->zr_flags & ZR_SHARED_WRITE) ? 1 : 0;
    r.os_sharedread = (f_zrp->zr_flags & ZR_SHARED) ? 1 : 0;
    r.os_opencount = static_cast<uint32_t>(f_zrp->zr_opencnt);
    r.os_refcount = static_cast<uint32_t>(f_zrp->zr_refcnt);
    r.os_localwriter = (f_zrp->zr_flags2 & ZR_WRITE_OPEN) ? 1 : 0;
    NodeUnspin(f_zrp, fl);
    return ExtApiCopyOut(f_arg, &r, sizeof r);
}

ZrError_t ExtApiStatFs(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    StatFsReply_t r;
    linuxif_memset(&r, 0, sizeof r);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    // Each row pairs a mount word and its bit with the option bit to report. The rows copy live
    // mount words, so the table is built on each call and under the mount's lock; a static table
    // would keep the values of the first call.
    const struct {
        uint64_t word;
        uint64_t bit;
        uint32_t option;
    } options[] = {
        {mi->mi_stat_flags, MI_STAT_DMAPI, 0x1},       {mi->mi_flags, MI_QUOTAS, 0x2},
        {mi->mi_stat_flags, MI_STAT_CLUSTER_BRL, 0x4}, {mi->mi_stat_flags, MI_STAT_SUOPS, 0x8},
        {mi->mi_mnt_opt, MI_OPT_NTSD, 0x10},           {mi->mi_capabilities, 0x4, 0x20},
        {mi->mi_stat_flags, MI_STAT_RPL, 0x40},        {mi->mi_capabilities, 0x10000, 0x80},
        {mi->mi_stat_flags, MI_STAT_RENAME_TRACK, 0x100}, {mi->mi_stat_flags, 0x800000000ull, 0x200},
    };
    for (const auto &o : options)
        if (o.word & o.bit)
            r.fr_options |= o.option;
    r.fr_blocksize = mi->mi_attr.fsblocksize;
    r.fr_epoch = mi->mi_attr.fstat_epoch;
    r.fr_total_blocks = mi->mi_attr.total_blocks;
    r.fr_blocks_free = mi->mi_attr.blocks_free;
    r.fr_inode_stripe_width = mi->mi_inode_stripe_breadth;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    return ExtApiCopyOut(f_arg, &r, sizeof r);
}

ZrError_t ExtApiGetVerInfo(zrnode_t *, unsigned long f_arg, ZrCred_t *, int *)
{
    VerInfoReply_t r;
    linuxif_memset(&r, 0, sizeof r);
    // One byte longer than the reply field: snprintf spends a byte on its terminator, and without
    // the extra one a text that fills the field exactly would lose its last character.
    char version[sizeof r.vr_version + 1];
    (void)linuxif_snprintf(version, sizeof version, "%s build %s %s", BuildInfoRelease, BuildInfoRevisionFull, BuildInfoBranch);
    text(r.vr_version, version, sizeof r.vr_version);
    text(r.vr_build, BuildInfo[2], sizeof r.vr_build);
    text(r.vr_creationdate, BuildInfoDateStr, sizeof r.vr_creationdate);
    r.vr_apiversion = 16;
    return ExtApiCopyOut(f_arg, &r, sizeof r);
}

ZrError_t ExtApiGetLinkInfo(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    GetLinkInfo_t li;
    ZrError_t err = ExtApiCopyIn(&li, f_arg, sizeof li);
    if (err != ZR_OK)
        return err;
    // Accepts 0, which continues from the parent and name in the request, and 1, which passes no
    // starting link. Other values are refused before the manager is asked.
    if (li.li_flags > 1)
        return ZR_EINVAL;
    LinkDescriptor_t cur, next;
    linuxif_memset(&cur, 0, sizeof cur);
    linuxif_memset(&next, 0, sizeof next);
    if (li.li_flags == 0) {
        uint64_t p = li.li_parent_inode;
        auto *b = reinterpret_cast<uint8_t *>(&cur.parent_cookie);
        // Stores the inode number high byte first, whatever the host's byte order: 0x0102 puts 1
        // in b[6] and 2 in b[7]. The loop after the call reverses this.
        for (int i = 7; i >= 0; i--, p >>= 8)
            b[i] = static_cast<uint8_t>(p);
        // The record was zeroed, and one byte less than its size is written, so the name stays
        // terminated.
        text(cur.name, reinterpret_cast<const char *>(li.li_name), sizeof cur.name - 1);
    }
    FsmConnection_t *fc = f_zrp->zr_mi->mi_fsmcon;
    err = ExtApiRetry(0, [&] {
        return FsmGetLinkInfo(fc, f_zrp->zr_cookie, li.li_flags == 0 ? &cur : nullptr, &next);
    });
    if (err != ZR_OK)
        return err;
    uint64_t parent = 0;
    const auto *b = reinterpret_cast<const uint8_t *>(&next.parent_cookie);
    for (int i = 0; i < 8; i++)
        parent = (parent << 8) | b[i];
    // The request record is reused for the reply, so the request's name and flags are cleared
    // first.
    linuxif_memset(&li, 0, sizeof li);
    li.li_parent_inode = parent;
    // The manager's name is not trusted to end: at most 255 characters.
    text(reinterpret_cast<char *>(li.li_name), next.name, sizeof li.li_name - 1);
    // A parent of 0 means no link was returned; bit 0x2 tells the caller so.
    if (parent == 0)
        li.li_flags |= 0x2;
    return ExtApiCopyOut(f_arg, &li, sizeof li);
}

ZrError_t ExtApiGetFullPath(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    GetPathReq_t q;
    ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
    if (err != ZR_OK)
        return err;
    MountInfo_t *mi = f_zrp->zr_mi;
    auto *path = static_cast<char *>(zrZoneAlloc(ZREXT_PATH_MAX, ALLOC_NOSLEEP, pathnameZone));
    if (path == nullptr)
        return ZR_ENOMEM;
    // With the buffer zeroed, a reply that writes nothing reads as an empty path.
    linuxif_memset(path, 0, ZREXT_PATH_MAX);
    int nocase = (mi->mi_mnt_opt & MI_OPT_NOCASE) ? 1 : 0;
    err = ExtApiRetry(0, [&] {
        // The path is looked up for the cookies in the request; the node f_zrp supplies just the
        // mount, its connection and its case setting.
        return FsmGetFullPath(mi->mi_fsmcon, q.dircookie, q.cookie, 0, 0, nocase, path, nullptr);
    });
    if (err == ZR_OK) {
        // The text stays inside the buffer whatever the manager sent.
        uint32_t n = 0;
        while (n < ZREXT_PATH_MAX - 1 && path[n] != '\0')
            n++;
        path[n] = '\0';
        // The caller's buffer must also hold the terminator: a path of 10 characters needs a
        // path_len of 11. A shorter one gets ZR_E2BIG and no partial text.
        if (q.path_len < n + 1)
            err = ZR_E2BIG;
        else
            err = ExtApiCopyOut(q.path, path, n + 1);
    }
    zrZoneFree(path, ZREXT_PATH_MAX, pathnameZone);
    return err;
}

ZrError_t ExtApiGetNtAttributes(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    VopGetattrV4D_t a = snapshot(f_zrp);
    static const struct {
        uint8_t flag;
        uint32_t nt;
    } kMap[] = {{AF_READONLY, NT_READONLY}, {AF_HIDDEN, NT_HIDDEN}, {AF_SYSTEM, NT_SYSTEM},
                {AF_ARCHIVE, NT_ARCHIVE},   {AF_OFFLINE, NT_OFFLINE}};
    uint32_t nt = 0;
    for (const auto &m : kMap)
        if (a.attr_flags & m.flag)
            nt |= m.nt;
    if (a.filetype == VOP_FILETYPE_DIR)
        nt |= NT_DIRECTORY;
    // Normal is reported when no other bit is set: node flags 0x21 give 0x3, a directory without
    // flags gives 0x10, and a plain file gives 0x80.
    if (nt == 0)
        nt = NT_NORMAL;
    return ExtApiCopyOut(f_arg, &nt, sizeof nt);
}

ZrError_t ExtApiSetNtAttributes(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    uint32_t nt;
    ZrError_t err = ExtApiCopyIn(&nt, f_arg, sizeof nt);
    if (err != ZR_OK)
        return err;
    static const struct {
        uint32_t nt;
        uint8_t flag;
    } kMap[] = {{NT_HIDDEN, AF_HIDDEN}, {NT_SYSTEM, AF_SYSTEM}, {NT_ARCHIVE, AF_ARCHIVE}, {NT_READONLY, AF_READONLY}};
    uint8_t flags = 0;
    for (const auto &m : kMap)
        if (nt & m.nt)
            flags |= m.flag;
    // Normal is added when the caller asks for it or when no bit had a row: 0x21 becomes 0x24,
    // 0x82 becomes 0x11, and 0x1000 alone becomes 0x10.
    if (nt == 0 || (nt & NT_NORMAL) || flags == 0)
        flags |= AF_NORMAL;
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    // An unchanged value returns below without a new change time or a flush. The result is kept in
    // a local because the lock is gone by then.
    bool same = f_zrp->zr_attr.attr_flags == flags;
    if (!same) {
        f_zrp->zr_flags |= ZR_AFLAGS_DIRTY;
        f_zrp->zr_attr.attr_flags = flags;
    }
    NodeUnspin(f_zrp, fl);
    if (same)
        return ZR_OK;
    if (UpdateTimestamps(f_zrp, ZR_AT_CTIME))
        QueueDirty(f_zrp);
    // Needs zr_rwlock held for writing on entry. The downgrade lets readers in while the flush
    // runs, and the lock is still held, as a reader, on return.
    zrDowngradeWriteLock(&f_zrp->zr_rwlock);
    return FlushAttrs(f_zrp, 0x300);
}

ZrError_t ExtApiGetNtCreateTime(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    tmspec_t c = f_zrp->zr_crttime;
    NodeUnspin(f_zrp, fl);
    // Widened to 64 bits before multiplying, since the tick count does not fit 32. Second 0 of
    // 1970 gives 116444736000000000, and nanoseconds are cut to whole ticks, so 250 adds 2.
    uint64_t t = static_cast<uint64_t>(c.tv_sec) * kNtTicks + kNtEpochSecs * kNtTicks + c.tv_nsec / 100;
    return ExtApiCopyOut(f_arg, &t, sizeof t);
}

ZrError_t ExtApiSetNtCreateTime(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    int64_t t;
    ZrError_t err = ExtApiCopyIn(&t, f_arg, sizeof t);
    if (err != ZR_OK)
        return err;
    if (t < -1)
        return ZR_EINVAL;
    // Both values mean leave the time alone and succeed without touching the node.
    if (t == -1 || t == 0)
        return ZR_OK;
    // Drops the part below a second: 116444736010000000 gives 1. A time before 1970 wraps to a
    // huge unsigned number, which the next check refuses along with seconds beyond 32 bits.
    uint64_t secs = static_cast<uint64_t>(t / static_cast<int64_t>(kNtTicks)) - kNtEpochSecs;
    if (secs > 0xFFFFFFFFull)
        return ZR_EINVAL;
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    uint32_t old = f_zrp->zr_crttime.tv_sec;
    if (old == secs) {
        NodeUnspin(f_zrp, fl);
        return ZR_OK;
    }
    f_zrp->zr_flags2 |= ZR_CRTTIME_DIRTY;
    f_zrp->zr_crttime.tv_sec = static_cast<uint32_t>(secs);
    NodeUnspin(f_zrp, fl);
    zrDowngradeWriteLock(&f_zrp->zr_rwlock);
    err = FlushAttrs(f_zrp, 0x300);
    // Puts the earlier seconds back, so the node does not go on reporting a time whose flush
    // failed.
    if (err != ZR_OK) {
        NodeSpin(f_zrp, &fl);
        f_zrp->zr_crttime.tv_sec = old;
        NodeUnspin(f_zrp, fl);
    }
    return err;
}

ZrError_t ExtApiSetFileSize(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *f_filelocked)
{
    // The node lock must be held on entry; arriving without it is a caller error that stops with a
    // panic.
    if (!*f_filelocked)
        ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "*f_filelocked");
    ZrError_t err = _zrAccess(f_zrp, ZR_ACC_WRITE, f_credp, 0);
    if (err != ZR_OK)
        return err;
    SetFileSizeReq_t q;
    err = ExtApiCopyIn(&q, f_arg, sizeof q);
    if (err != ZR_OK)
        return err;
    // Gets the dispatcher's flag because it may give the lock up; the flag is therefore tested
    // again below before any release.
    err = ZrFileTruncate(f_zrp, q.sq_size, f_credp, 0, f_filelocked);
    if (err != ZR_OK)
        return err;
    err = FlushAttrs(f_zrp, 0x2CE);
    if (err != ZR_OK)
        return err;
    // The lock is released before the kernel's pages are truncated, and the flag is cleared so
    // that the dispatcher does not release it a second time.
    if (*f_filelocked) {
        zrRelLock(&f_zrp->zr_rwlock);
        *f_filelocked = 0;
    }
    // A node may have no kernel inode, and then there are no pages to cut. The result is ignored,
    // since the new size has already been flushed.
    if (f_zrp->zr_ip != nullptr)
        (void)linuxif_vmtruncate(f_zrp->zr_ip, q.sq_size);
    return ZR_OK;
}
