// Paths and the name-cache hooks (zrpath.h).
#include "client/vfs/zrpath.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmvnops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_inode.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrnodechg.h"
#include "include/zrvoprec.h"

// Works on path text held in a zrpath_t, fetches the full path of a node from the manager, and
// answers name-cache lookups without storing names. PnAlloc gives a descriptor a zeroed buffer and
// PnFree returns it; in between pn_buf stays at the buffer's start, while PnSkipSlash and
// PnExtractName move pn_path forward and shrink pn_pathlen, one separator run or one component at
// a time. GetZrPathName finds a node by mount name and cookie and gets its text from
// GetZrpPathname, whose buffer goes back through FreeZrpPathname.
extern ModuleLogInfo_t zrnc_log;
extern ModuleLogInfo_t zrpath_log;

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_path";

// The manager's path and its terminator.
constexpr uint32_t kFullPathSize = VOP_FULLPATH_DATA + 1;

bool is_sep(char f_c) { return f_c == NT_SLASH || f_c == UNIX_SLASH; }

// The last separator in [f_from, f_end): a backslash when the text has
// one, else a slash; null for none.
char *last_sep(char *f_from, char *f_end)
{
    // The whole range is searched for a backslash before a slash is tried, so for a\b/c the answer
    // is the backslash at index 1, not the later slash.
    static const char kOrder[2] = {NT_SLASH, UNIX_SLASH};
    for (char want : kOrder)
        for (char *p = f_end; p > f_from;)
            if (*--p == want)
                return p;
    return nullptr;
}

// The scan stops at f_size even when no NUL is found, so the result can point one past the range
// and serves as an end mark, not as a place to read.
char *text_end(char *f_buf, uint32_t f_size)
{
    uint32_t n = 0;
    while (n < f_size && f_buf[n] != 0)
        n++;
    return f_buf + n;
}

} // namespace

// ---------------------------------------------------------------------------
// Name-cache hooks.

ZrError_t InitNc(MountInfo_t *) { return ZR_OK; }
void FreeNc(void) {}
void ZrNcRemove(zrnode_t *, const char *) {}
// Reports a miss for each name and clears the output when there is one, so DoZrNcLookup's caller
// gets ZRNC_NOTFOUND.
int ZrNcLookup(zrnode_t *, const char *, ZrOsNodeCtx_t *, zrnode_t **f_zrpp, int)
{
    if (f_zrpp != nullptr)
        *f_zrpp = nullptr;
    return ZRNC_NOTFOUND;
}
void ZrNcPurgeMount(MountInfo_t *) {}
void ZrNcPurgeNegatives(zrnode_t *, int) {}

ZrError_t ZrNcEnter(zrnode_t *f_zrdp, zrnode_t *f_zrp, const char *f_name, ZrOsNodeCtx_t *, int, const char *)
{
    ZRTRACE(zrnc_log, 0x4, "ZrNcEnter zrdp 0x%p zrp 0x%p name %s\n", static_cast<void *>(f_zrdp),
            static_cast<void *>(f_zrp), f_name != nullptr ? f_name : "");
    return ZR_OK;
}

// With f_locked set the node is only marked ZR_NC_PURGE and its names stay valid for now. The
// unlocked call invalidates the names on the inode first, then takes the spinlock to clear the
// mark, so the mark is still set while the invalidation runs.
void _ZrNcPurge(zrnode_t *f_zrp, int f_locked)
{
    ZRTRACE(zrnc_log, 0x4, "ZrNcPurge zrp 0x%p locked %d\n", static_cast<void *>(f_zrp), f_locked);
    if (f_locked) {
        f_zrp->zr_flags2 |= ZR_NC_PURGE;
        return;
    }
    zrfs_inode_name_invalidate(f_zrp->zr_ip);
    ZrSpinHold s(&f_zrp->zr_spinlock);
    f_zrp->zr_flags2 &= ~ZR_NC_PURGE;
}

// The caller must hold f_zrdp's zr_rwlock on entry; it is released here whatever the lookup
// answers, so the directory is unlocked on return.
int DoZrNcLookup(zrnode_t *f_zrdp, const char *f_name, struct _ZrCred *, zrnode_t **f_zrpp, uint32_t *,
                 ZrOsNodeCtx_t *f_ctx, int f_noalias)
{
    ZrHoldZrp(f_zrdp, 0, zr_srcfile, __LINE__);
    *f_zrpp = nullptr;
    int r = ZrNcLookup(f_zrdp, f_name, f_ctx, f_zrpp, f_noalias);
    ZR_KASSERT(r == ZRNC_FOUND || r == ZRNC_NEGATIVE || r == ZRNC_NOTFOUND);
    zrRelLock(&f_zrdp->zr_rwlock);
    if (r == ZRNC_NOTFOUND)
        *f_zrpp = nullptr;
    return r;
}

// ---------------------------------------------------------------------------
// Path buffers.

ZrError_t PnAlloc(zrpath_t *f_pathbuf, int f_namelen)
{
    // The longest accepted name is 1023 bytes, which with its NUL just fills the largest buffer of
    // 1024.
    if (f_namelen < 0 || f_namelen > 1023)
        return ZR_E2BIG;
    uint32_t size = 1024;
    int zone = pathnameZone;
    // A length of 166 still gets the 168-byte buffer, 167 moves on to 392, and 391 needs the full
    // 1024.
    if (f_namelen + 1 <= 167) {
        size = 168;
        zone = name32Zone;
    } else if (f_namelen + 1 <= 391) {
        size = 392;
        zone = nameMaxZone;
    }
    char *buf = static_cast<char *>(zrZoneAlloc(size, ALLOC_NORM, zone));
    if (buf == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(buf, 0, size);
    f_pathbuf->pn_buf = f_pathbuf->pn_path = f_pathbuf->pn_lastcomp = buf;
    // PnFree picks the zone from this size alone, so it must keep the value the buffer was
    // allocated with.
    f_pathbuf->pn_alloclen = size;
    f_pathbuf->pn_pathlen = 0;
    f_pathbuf->pn_complen = 0;
    f_pathbuf->pn_flags = 0;
    return ZR_OK;
}

void PnFree(zrpath_t *f_pathbuf)
{
    if (f_pathbuf->pn_buf != nullptr) {
        if (f_pathbuf->pn_alloclen == 168)
            zrZoneFree(f_pathbuf->pn_buf, 168, name32Zone);
        else if (f_pathbuf->pn_alloclen == 392)
            zrZoneFree(f_pathbuf->pn_buf, 392, nameMaxZone);
        else
            zrZoneFree(f_pathbuf->pn_buf, 1024, pathnameZone);
    }
    // With the pointers cleared, a second PnFree on the same descriptor frees nothing. Copies made
    // by PnSet are not cleared.
    f_pathbuf->pn_buf = f_pathbuf->pn_path = f_pathbuf->pn_lastcomp = nullptr;
    f_pathbuf->pn_alloclen = f_pathbuf->pn_pathlen = 0;
    f_pathbuf->pn_complen = 0;
}

void PnSetPath(zrpath_t *f_pathbuf, char *f_filename)
{
    f_pathbuf->pn_path = f_filename;
    f_pathbuf->pn_pathlen = static_cast<uint32_t>(linuxif_strlen(f_filename));
    f_pathbuf->pn_flags &= ~0x1u;
    // The search runs over pn_buf and not over f_filename, so the last component is that of the
    // text in the buffer; pn_path and pn_pathlen alone describe f_filename.
    char *last = PnFindLastComp(f_pathbuf);
    f_pathbuf->pn_lastcomp = last;
    f_pathbuf->pn_complen = static_cast<uint16_t>(text_end(last, f_pathbuf->pn_alloclen) - last);
}

// Copies the pointers, not the text: both descriptors then share one buffer, and only one of them
// may be passed to PnFree.
void PnSet(const zrpath_t *f_src, zrpath_t *f_dst)
{
    f_dst->pn_buf = f_src->pn_buf;
    f_dst->pn_path = f_src->pn_path;
    f_dst->pn_alloclen = f_src->pn_alloclen;
    f_dst->pn_pathlen = f_src->pn_pathlen;
    f_dst->pn_flags = f_src->pn_flags;
    f_dst->pn_lastcomp = f_src->pn_lastcomp;
    f_dst->pn_complen = f_src->pn_complen;
}

// pn_buf is left alone, so the buffer can still be freed after pn_path has moved. The length is
// tested first, so an empty path is not read.
void PnSkipSlash(zrpath_t *f_pathbuf)
{
    while (f_pathbuf->pn_pathlen > 0 && is_sep(*f_pathbuf->pn_path)) {
        f_pathbuf->pn_path++;
        f_pathbuf->pn_pathlen--;
    }
}

int PnIsSlash(const zrpath_t *f_pathbuf) { return f_pathbuf->pn_pathlen > 0 && is_sep(*f_pathbuf->pn_path); }

// Only whole components go: "a./b" and "a/.b" stay as they are.
int PnPathSquish(const char *f_oldpath, char *f_newpath)
{
    // Index of the next output byte. It never runs ahead of the input index, so f_newpath needs no
    // more room than the old text. No NUL is written behind the last copied byte; the returned
    // length marks the end.
    int out = 0;
    for (size_t i = 0; f_oldpath[i] != 0;) {
        const bool comp_start = i == 0 || is_sep(f_oldpath[i - 1]);
        if (comp_start && f_oldpath[i] == '.' && is_sep(f_oldpath[i + 1])) {
            i += 2;
            continue;
        }
        // The separator after the dots is required, so a closing "/.." is copied as it stands. For
        // "/a/../b" the output is "/a/" when the dots are met; stepping back leaves "/", and the
        // result is "/b" with length 2.
        if (comp_start && f_oldpath[i] == '.' && f_oldpath[i + 1] == '.' && is_sep(f_oldpath[i + 2])) {
            i += 3;
            // The component written last goes, back to the separator before it.
            if (out > 0) {
                do
                    f_newpath[--out] = 0;
                while (out > 0 && !is_sep(f_newpath[out - 1]));
            }
            continue;
        }
        f_newpath[out++] = f_oldpath[i++];
    }
    return out;
}

char *PnFindLastComp(zrpath_t *f_pathbuf)
{
    char *buf = f_pathbuf->pn_buf;
    char *end = text_end(buf, f_pathbuf->pn_alloclen);
    char *sep = last_sep(buf, end);
    if (sep == nullptr)
        return buf;
    // When the text ends in its separator there is no component behind it, so the separator itself
    // is returned.
    return sep + 1 < end ? sep + 1 : sep;
}

// Finds the last separator, then the one before it: "/a/b" cuts at index 2, finds index 0 and
// returns the "a". Null means there are fewer than two separators.
char *PnFindParentComp(zrpath_t *f_pathbuf)
{
    char *buf = f_pathbuf->pn_buf;
    char *end = text_end(buf, f_pathbuf->pn_alloclen);
    char *cut = last_sep(buf, end);
    if (cut == nullptr) {
        ZRTRACE(zrpath_log, 0x1, "PnFindParentComp relative name %s\n", buf);
        return nullptr;
    }
    char *sep = last_sep(buf, cut);
    if (sep == nullptr) {
        ZRTRACE(zrpath_log, 0x1, "PnFindParentComp no parent %s\n", buf);
        return nullptr;
    }
    return sep + 1 < cut ? sep + 1 : sep;
}

// Steps back from pn_path over separators and then over one component. In "/a/b" with pn_path at
// the "b" it returns the "a"; with pn_path at the buffer's start it returns the start.
char *PnFindCompStart(zrpath_t *f_pathbuf)
{
    char *buf = f_pathbuf->pn_buf;
    char *q = f_pathbuf->pn_path - 1;
    while (q >= buf && is_sep(*q))
        q--;
    while (q >= buf && !is_sep(*q))
        q--;
    if (q < buf)
        return buf;
    char *start = q + 1;
    return *start != 0 ? start : nullptr;
}

// Takes the text up to the next separator and leaves pn_path on that separator, so PnSkipSlash has
// to run before the next call or the name comes out empty. f_namebuf needs PN_NAME_MAX + 1 bytes.
ZrError_t PnExtractName(zrpath_t *f_pathbuf, char *f_namebuf)
{
    uint32_t n = 0;
    while (n < f_pathbuf->pn_pathlen && !is_sep(f_pathbuf->pn_path[n]))
        n++;
    // Checked before anything is written or moved, so a name that is too long leaves both the
    // descriptor and f_namebuf as they were.
    if (n > PN_NAME_MAX)
        return ZR_ENAMETOOLONG;
    for (uint32_t i = 0; i < n; i++)
        f_namebuf[i] = f_pathbuf->pn_path[i];
    f_namebuf[n] = 0;
    f_pathbuf->pn_path += n;
    f_pathbuf->pn_pathlen -= n;
    return ZR_OK;
}

// ---------------------------------------------------------------------------
// Node paths.

ZrError_t GetZrpPathname(zrnode_t *f_zrp, int f_require_parent, char **f_fullpath, uint64_t *f_sdkey)
{
    *f_fullpath = nullptr;
    if (f_require_parent && f_zrp->zr_dircookie == 0)
        return ZR_EINVAL;
    // The manager may send a whole path field; its terminator needs a byte
    // more than the field.
    char *buf = static_cast<char *>(zrZoneAlloc(kFullPathSize, ALLOC_NORM, rawZone));
    if (buf == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(buf, 0, kFullPathSize);
    MountInfo_t *mi = f_zrp->zr_mi;
    // The mount's root is answered locally as a single backslash; no request is sent and f_sdkey
    // is not written.
    if (f_zrp->zr_cookie == mi->mi_zrroot_cookie) {
        buf[0] = NT_SLASH;
        *f_fullpath = buf;
        return ZR_OK;
    }
    FsmConnection_t *fc = mi->mi_fsmcon;
    // The lambda captures nothing and gets its arguments through one void pointer, so they are
    // packed here. The struct lives on this stack frame and has to outlast the send loop.
    struct Ask {
        FsmConnection_t *fc;
        zrnode_t *zrp;
        int nocase;
        char *buf;
        uint64_t *sdkey;
    } ask = {fc, f_zrp, (mi->mi_mnt_opt & MI_OPT_NOCASE) ? 1 : 0, buf, f_sdkey};
    ZrError_t err = ZrSendWhileAgain(
        fc,
        [](void *p) {
            auto *a = static_cast<Ask *>(p);
            return FsmGetFullPath(a->fc, a->zrp->zr_dircookie, a->zrp->zr_cookie, 1, a->zrp->zr_attr.gen, a->nocase,
                                  a->buf, a->sdkey);
        },
        &ask);
    if (err != ZR_OK) {
        zrZoneFree(buf, kFullPathSize, rawZone);
        return err;
    }
    *f_fullpath = buf;
    return ZR_OK;
}

// The size must match the allocation in GetZrpPathname, so only buffers from there belong here.
void FreeZrpPathname(char *f_namebuf)
{
    if (f_namebuf != nullptr)
        zrZoneFree(f_namebuf, kFullPathSize, rawZone);
}

char *GetZrpFilename(zrnode_t *) { return nullptr; }

ZrError_t GetZrPathName(GetZrPathName_t *f_path)
{
    // The name comes from a caller: never read past its field.
    f_path->gpn_fsname[sizeof f_path->gpn_fsname - 1] = 0;
    // Stays the answer when the list lock is not obtained, the mount is not found, or it lacks
    // MI_STAT_RPL.
    ZrError_t result = ZR_ESRCH;
    if (zrAcqReadLock(&FsList.fi_rwlock, 0) == ZR_OK) {
        MountInfo_t *mi = FindMi(f_path->gpn_fsname);
        if (mi != nullptr && (mi->mi_stat_flags & MI_STAT_RPL)) {
            zrnode_t *zrp = nullptr;
            uint32_t lm = READ_ACCESS;
            result = zrFindZrp(mi, f_path->gpn_cookie, ZR_ANYGEN, ZRLK_BUCKETLOCK | ZRLK_LOCKNODE | ZRLK_NODECHG,
                               &lm, nullptr, &zrp);
            if (result == ZR_OK) {
                char *path = nullptr;
                result = GetZrpPathname(zrp, 0, &path, nullptr);
                if (result == ZR_OK) {
                    linuxif_memcpy(f_path->gpn_path, path, sizeof f_path->gpn_path);
                    // Ends the copy inside the caller's field; a path that fills the field loses
                    // its tail.
                    f_path->gpn_path[sizeof f_path->gpn_path - 1] = 0;
                    FreeZrpPathname(path);
                }
                zrRelLock(&zrp->zr_rwlock);
            }
        }
        zrRelLock(&FsList.fi_rwlock);
    }
    // The outcome travels in gpn_error. The return value is ZR_OK even when the lookup failed, so
    // callers must check the field.
    f_path->gpn_error = result;
    return ZR_OK;
}
