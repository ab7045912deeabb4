// Node operation requests: one stub per manager operation on a node.
#include "client/net/fsmvnops.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmstub.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"
#include "include/zrfsmsg.h"

// Turns node operations into request messages for the manager and its replies back into
// attributes, cookies and node state. A waiting stub fills a fixed record, builds the request,
// appends names, sizes a reply buffer, exchanges the two, decodes the reply and then cleans up.
// Steps after the first run only while err is still ZR_OK, so the first failure falls through to
// the cleanup with its error kept. One-way stubs hand their record to one_way and learn nothing of
// the outcome at the manager. Capability bits of the connection pick the message version where
// several exist. Replies update shared state under two locks: the node's flags under zr_spinlock
// and the mount's synced journal position under mi_dirtylock.
extern ModuleLogInfo_t fsmvnops_log;

namespace {
const char zr_srcfile[] = "client/net/fsmvnops";

using fsmstub::build;
using fsmstub::caps_of;
using fsmstub::exchange;
using fsmstub::H;
using fsmstub::malformed;
using fsmstub::one_way;
using fsmstub::open_rgen;
using fsmstub::put_text;
using fsmstub::reply_record;
// Longest name FsmLink accepts, counted without the terminator.
constexpr uint32_t kNameMax = 255;
constexpr uint64_t kNoFencepost = 0xFFFFFFFFFFFFF03Full;  // the offset a close sends without fence posts
// Top bit of the create reply's flags. FsmCreateWithZrp reports it through f_newbie_open and
// strips it, so the remaining flags are traced without it.
constexpr uint32_t kCreateOpened = 0x80000000u;

// Maps the caller's pend flags to message flags. The stub waits for a reply in either case;
// FSM_NOPEND adds MSG_NORETRY on top.
uint32_t wait_flags(uint32_t f_pendflags)
{
    return MSG_WAITREPLY | ((f_pendflags & FSM_NOPEND) ? uint32_t{MSG_NORETRY} : 0u);
}

// Adds flag bits to a request that is already built, by decoding the header, or-ing the bits in
// and encoding it back over the first H bytes. It has to follow build, since it starts from the
// header found in the buffer and keeps the bits set there.
void set_header_flags(FsmMsgBuf_t *f_req, uint8_t f_flags)
{
    zrfsmsg_t h;
    get_msgbuf_hdr(f_req, &h);
    h.flags |= f_flags;
    (void)zrfsmsg_encode(&h, f_req->mb_msgaddr, H);
}

// Replaces the node's sharing bits from a reply's shared_flags (0x1 shared,
// 0x2 shared for writing); under zr_spinlock.
void set_sharing(zrnode_t *f_zrp, uint16_t f_shared)
{
    // The old bits are saved only to decide whether to trace, so a reply that confirms the present
    // state logs nothing.
    uint32_t was = f_zrp->zr_flags & (ZR_SHARED | ZR_SHARED_WRITE);
    // Both bits are cleared first because the reply states the whole sharing state: a bit missing
    // from f_shared means the sharing has ended. With both bits set on the node and f_shared 0x1,
    // the node keeps ZR_SHARED and loses ZR_SHARED_WRITE.
    f_zrp->zr_flags &= ~(ZR_SHARED | ZR_SHARED_WRITE);
    if (f_shared & 0x1)
        f_zrp->zr_flags |= ZR_SHARED;
    if (f_shared & 0x2)
        f_zrp->zr_flags |= ZR_SHARED_WRITE;
    if ((f_zrp->zr_flags & (ZR_SHARED | ZR_SHARED_WRITE)) != was)
        ZRTRACE(fsmvnops_log, 0x4, "zrp 0x%p cookie 0x%llx sharing 0x%x -> 0x%x\n", static_cast<void *>(f_zrp),
                static_cast<unsigned long long>(f_zrp->zr_cookie), was,
                f_zrp->zr_flags & (ZR_SHARED | ZR_SHARED_WRITE));
}

// Raises the mount's journal position the manager reported as durable.
void raise_synced_lsn(FsmConnection_t *f_fc, uint64_t f_lsn)
{
    MountInfo_t *mi = f_fc->fc_mi;
    // A connection without a mount has no journal position to raise.
    if (mi == nullptr)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_dirtylock, &fl);
    // The position moves only forward, so replies handled out of order do no harm: with 900
    // stored, a reply carrying 850 changes nothing and one carrying 950 stores 950. The comparison
    // and the store must stay under the same lock for that to hold.
    if (f_lsn > mi->mi_attr.last_lsn_synced)
        mi->mi_attr.last_lsn_synced = f_lsn;
    linuxif_spinunlock_irqrestore(&mi->mi_dirtylock, fl);
}

// Whether a close of the node may carry blocklet fence posts.
bool blocklet_candidate(FsmConnection_t *f_fc, zrnode_t *f_zrp)
{
    // The node test comes first because the lines below read through the pointer; FsmClose may be
    // called with a cookie and no node.
    if (f_zrp == nullptr || !(caps_of(f_fc) & FSM_CAP_BLOCKLET_CLOSE))
        return false;
    MountInfo_t *mi = f_zrp->zr_mi;
    // Interest in blocklet events may be registered on the file system or on the single node;
    // either is enough, but only regular files qualify.
    uint64_t events = mi->mi_attr.fs_eventset | f_zrp->zr_attr.events;
    return (events & FS_EVENT_BLOCKLET) && f_zrp->zr_attr.filetype == VOP_FILETYPE_REG;
}

// Length in bytes without the terminator. Callers that size a name's data themselves therefore add
// one, as in namelen + 1.
uint32_t text_len(const char *f_text) { return static_cast<uint32_t>(linuxif_strlen(f_text)); }

// Two texts, each with its terminator padded to a multiple of eight, at off.
void put_two_texts(FsmMsgBuf_t *f_req, uint32_t f_off, const char *f_a, uint32_t f_alen, const char *f_b,
                   uint32_t f_blen)
{
    put_text(f_req, f_off, f_a, f_alen);
    // The second text starts at the padded end of the first, so its offset depends on the first
    // length alone. The length passed to build must cover both padded texts.
    put_text(f_req, f_off + VopPad8(f_alen), f_b, f_blen);
}

} // namespace

// ---------------------------------------------------------------------------
// Converters.

void ZrDecodeGetattr(FsmConnection_t *f_fsmcon, const VopGetattrV4D_t *f_netattr, VopGetattrV4D_t *f_hostattr)
{
    MountInfo_t *mi = f_fsmcon != nullptr ? f_fsmcon->fc_mi : nullptr;
    bool crttime = mi != nullptr && (mi->mi_mnt_opt & MI_OPT_FSM_CRTTIME);
    // Working on a local copy keeps f_hostattr untouched until the preserved fields have been
    // carried over from it.
    VopGetattrV4D_t a = *f_netattr;
    // misc_flags stay as the host has them, whatever the reply holds in that field.
    a.misc_flags = f_hostattr->misc_flags;
    // The manager's creation time is taken only on mounts with MI_OPT_FSM_CRTTIME. Without a
    // connection or a mount the option counts as off and the host's value stays.
    if (!crttime)
        a.crttime = f_hostattr->crttime;
    *f_hostattr = a;
    ZRTRACE(fsmvnops_log, 0x1, "ZrDecodeGetattr: mode=0%o uid=%d gid=%d\n", a.mode, a.uid, a.gid);
}

// Field-by-field conversion of the older attribute layout, used for create replies. Fields not
// assigned here, among them crttime and misc_flags, keep the value the caller had in f_hostattr,
// so a structure that was never filled in stays partly undefined.
void ZrDecodeGetattrV2toV4(const VopGetattrV2D_t *f_netattr, VopGetattrV4D_t *f_hostattr)
{
    const VopGetattrV2D_t &n = *f_netattr;
    VopGetattrV4D_t &h = *f_hostattr;
    h.filetype = n.filetype;
    h.fsid = n.fsid;
    h.attr_flags = n.attr_flags;
    h.events = n.events;
    h.nchildren = n.nchildren;
    h.mode = n.mode;
    h.uid = n.uid;
    h.gid = n.gid;
    h.size = n.size;
    h.blocks = n.blocks;
    h.seqno = n.seqno;
    h.atime = n.atime;
    h.ctime = n.ctime;
    h.mtime = n.mtime;
    h.gen = n.gen;
    h.user_flags = n.user_flags;
    h.nt_sd_key = n.nt_sd_key;
    h.affinity = n.affinity;
    h.owner_zruuid = n.owner_zruuid;
    h.project_zruuid = n.project_zruuid;
    // The same count feeds both nchildren and nsubdirs in the newer layout.
    h.nsubdirs = n.nchildren;
}

// Encodes the record into the message at f_msg and folds any encoding failure into ZR_EGENERIC.
// FsmSetAttr calls it on a request whose header InitFsmRequest has already prepared.
ZrError_t ZrEncodeSetattr(uint8_t *f_msg, uint32_t f_msglen, const VopSetattrV2H_t *f_hostattr)
{
    return zrfsmsg_put_body(VopSetattrV2HFields, *f_hostattr, f_msg, f_msglen, VOP_SETATTR_H_SIZE) == 0
               ? ZR_OK
               : ZR_EGENERIC;
}

// ---------------------------------------------------------------------------
// Stubs.

ZrError_t FsmLookup(FsmConnection_t *f_fsmcon, ZrCookie_t f_dircookie, int f_ignorecase, const char *f_filename,
                    ZrCookie_t *f_filecookie, FsmDesc_t *f_srvrattr, int f_ref_attrs)
{
    ZRTRACE(fsmvnops_log, 0x1, "FsmLookup: dir 0x%llx <%s>\n", static_cast<unsigned long long>(f_dircookie),
            f_filename);
    *f_filecookie = 0;
    uint32_t namelen = text_len(f_filename);
    // Name and terminator of 256 bytes or more need the larger zone.
    int zone = namelen + 1 < 256 ? ReqDataZone : ReplyDataZone;
    VopLookupH_t q = {f_dircookie, f_ignorecase ? 6u : 5u, f_ref_attrs ? 1u : 0u};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = build(&req, VOP_LOOKUP_H_SIZE, namelen + 1, zone, VOP_LOOKUP, VopLookupHFields, q);
    if (err == ZR_OK) {
        put_text(req, VOP_LOOKUP_H_SIZE, f_filename, namelen);
        // The reply size grows with the name and is rounded down to a multiple of eight: a 10-byte
        // name gives 210, which becomes 208.
        err = InitFsmReply(&rep, (namelen + 200) & ~7u, ReplyDataZone);
    }
    // The flags go in by address, and the cleanup below is given the value left after the exchange
    // rather than the one set above.
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    VopLookupV5RD_t p;
    if (err == ZR_OK)
        err = reply_record(rep, VopLookupV5RDFields, &p, VOP_LOOKUP_RD_SIZE, "FsmLookup", f_dircookie);
    // Cookie 0 stands for no file in the outputs of these stubs, so a successful reply carrying it
    // is refused; callers can rely on ZR_OK meaning a non-zero cookie.
    if (err == ZR_OK && p.file_cookie == 0)
        err = malformed("FsmLookup", "cookie 0", f_dircookie);
    if (err == ZR_OK) {
        *f_filecookie = p.file_cookie;
        f_srvrattr->fd_rdev = p.special_rdev;
        ZrDecodeGetattr(f_fsmcon, &p.attr, &f_srvrattr->fd_attr);
        // This must follow ZrDecodeGetattr, which may have put the host's old creation time back.
        // The lookup reply has its own crttime field, and that one wins whatever the mount option
        // says.
        f_srvrattr->fd_attr.crttime = p.crttime;
        // Non-zero flags mark a reply that also describes an extent. With zero flags fd_ext is
        // left exactly as the caller passed it.
        if (p.lkup_idiext_flags != 0) {
            zrExtent_t &e = f_srvrattr->fd_ext;
            e.e_fsmflags = p.lkup_idiext_flags;
            e.e_partgroup = p.partgroup;
            e.e_lblk = p.frblock;
            e.e_pbaseblk = p.base;
            e.e_pendblk = p.end;
            e.e_per_pg = nullptr;
            // EXT_FROM_FSM is added to the bits already in e_flags, so the caller must have
            // initialized them.
            e.e_flags |= EXT_FROM_FSM;
        }
    }
    // Reached on success and failure alike. Either pointer may still be null here when building
    // the request or the reply buffer failed.
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmLookup: <%s> cookie 0x%llx error %d\n", f_filename,
            static_cast<unsigned long long>(*f_filecookie), err);
    return err;
}

// Fetches a node's attributes. The caller's f_attr is merged through ZrDecodeGetattr, so it must
// hold valid old values, and it stays unchanged on failure. With FSM_PENDRECON the request is also
// marked MSG_RECON.
ZrError_t FsmGetAttr(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie, VopGetattrV4D_t *f_attr,
                     uint32_t f_pendflags, int f_neednotify)
{
    ZRTRACE(fsmvnops_log, 0x1, "FsmGetAttr: cookie 0x%llx\n", static_cast<unsigned long long>(f_filecookie));
    VopCookieH_t q = {f_filecookie};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = wait_flags(f_pendflags) | ((f_pendflags & FSM_PENDRECON) ? uint32_t{MSG_RECON} : 0u);
    ZrError_t err = build(&req, VOP_COOKIE_H_SIZE, 0, ReqNoDataZone, VOP_GETATTR, VopCookieHFields, q);
    if (err == ZR_OK) {
        // The notify bit goes into the message header, not the body, so it can only be set once
        // build has written the request.
        if (f_neednotify)
            set_header_flags(req, 0x10);
        err = InitFsmReply(&rep, VOP_GETATTR_V4_SIZE, ReplyNoDataZone);
    }
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    // A null f_attr asks only whether the manager answers without error; the reply body is then
    // not decoded at all.
    if (err == ZR_OK && f_attr != nullptr) {
        VopGetattrV4D_t a;
        err = reply_record(rep, VopGetattrV4DFields, &a, VOP_GETATTR_RD_SIZE, "FsmGetAttr", f_filecookie);
        if (err == ZR_OK)
            ZrDecodeGetattr(f_fsmcon, &a, f_attr);
    }
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmGetAttr: cookie 0x%llx error %d\n", static_cast<unsigned long long>(f_filecookie),
            err);
    return err;
}

// Sends the attribute changes selected by valid_mask and returns the sequence number the manager
// gave them. The number is 0 on any failure, so a stale value from the caller is not mistaken for
// a result.
ZrError_t FsmSetAttr(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie, const VopSetattrV2H_t *f_attr,
                     uint64_t *f_seqno, uint32_t f_pendflags)
{
    ZRTRACE(fsmvnops_log, 0x1, "FsmSetAttr: cookie 0x%llx mask 0x%x\n", static_cast<unsigned long long>(f_filecookie),
            f_attr->valid_mask);
    *f_seqno = 0;
    VopSetattrV2H_t q = *f_attr;
    // The cookie argument replaces whatever cookie the caller's structure holds. The change is
    // made on a copy because f_attr is const and belongs to the caller.
    q.file_cookie = f_filecookie;
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = wait_flags(f_pendflags);
    // The setattr record is encoded by ZrEncodeSetattr instead of build, so header setup and body
    // encoding are two steps here and the second needs the buffer from the first.
    ZrError_t err = InitFsmRequest(&req, VOP_SETATTR_H_SIZE, 0, ReqNoDataZone, FSM_MSGTYPE_VOP, VOP_SETATTR);
    if (err == ZR_OK)
        err = ZrEncodeSetattr(req->mb_msgaddr, VOP_SETATTR_H_SIZE, &q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, VOP_SETATTR_RD_SIZE - H, ReplyNoDataZone);
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    VopSetattrRD_t p;
    if (err == ZR_OK)
        err = reply_record(rep, VopSetattrRDFields, &p, VOP_SETATTR_RD_SIZE, "FsmSetAttr", f_filecookie);
    if (err == ZR_OK)
        *f_seqno = p.setattr_seqno;
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmSetAttr: cookie 0x%llx seqno 0x%llx error %d\n",
            static_cast<unsigned long long>(f_filecookie), static_cast<unsigned long long>(*f_seqno), err);
    return err;
}

// Fetches attributes plus a set of extents starting from f_base_frblock. The capability bit
// selects subtype, reply size and field table together; those three must always agree, or the
// reply would be decoded with the wrong layout.
ZrError_t FsmGetResyncAttr(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie, uint64_t f_base_frblock,
                           VopGetResyncAttrV2D_t *f_attr, uint32_t f_pendflags)
{
    bool v2 = (caps_of(f_fsmcon) & FSM_CAP_RESYNC_V2) != 0;
    ZRTRACE(fsmvnops_log, 0x1, "FsmGetResyncAttr cookie 0x%llx frblock 0x%llx use_v2 %d\n",
            static_cast<unsigned long long>(f_filecookie), static_cast<unsigned long long>(f_base_frblock), v2);
    // Zeroing the output leaves a failed call with all zeroes. It also gives ZrDecodeGetattr
    // defined old values to keep: misc_flags come out 0, and so does crttime unless the mount
    // takes the manager's.
    linuxif_memset(f_attr, 0, sizeof *f_attr);
    VopGetResyncAttrH_t q = {f_filecookie, f_base_frblock};
    uint32_t size = v2 ? VOP_RESYNC_V2_RD_SIZE : VOP_RESYNC_RD_SIZE;
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = wait_flags(f_pendflags);
    ZrError_t err = build(&req, VOP_RESYNC_H_SIZE, 0, ReqNoDataZone, v2 ? VOP_RESYNC_V2 : VOP_RESYNC,
                          VopGetResyncAttrHFields, q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, size - H, ReplyDataZone);
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    VopGetResyncAttrV2D_t p;
    // Both versions decode into the same V2 structure, so fields the V1 table does not fill must
    // read as 0 instead of stack contents.
    linuxif_memset(&p, 0, sizeof p);
    if (err == ZR_OK)
        err = v2 ? reply_record(rep, VopGetResyncAttrV2DFields, &p, size, "FsmGetResyncAttr", f_filecookie)
                 : reply_record(rep, VopGetResyncAttrV1DFields, &p, size, "FsmGetResyncAttr", f_filecookie);
    // The count comes from the reply and is handed to callers who will use it to walk extent[], so
    // a count larger than the array is refused before anything is copied out.
    if (err == ZR_OK && p.extent_count > VOP_RESYNC_EXTENTS)
        err = malformed("FsmGetResyncAttr", "extent count", f_filecookie);
    if (err == ZR_OK) {
        ZrDecodeGetattr(f_fsmcon, &p.attr, &f_attr->attr);
        f_attr->extent_count = p.extent_count;
        // Every slot, whatever the count says.
        for (int i = 0; i < VOP_RESYNC_EXTENTS; i++)
            f_attr->extent[i] = p.extent[i];
        f_attr->modify_seqno = p.modify_seqno;
    }
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmGetResyncAttr cookie 0x%llx error %d\n",
            static_cast<unsigned long long>(f_filecookie), err);
    return err;
}

// Turns an access mode into the open message's flag bits and leaves the exchange to FsmOpenMsg.
// The node must not be null, unlike in FsmOpenMsg.
ZrError_t FsmOpen(FsmConnection_t *f_fsmcon, zrnode_t *f_zrp, uint32_t f_mode, uint32_t f_pendflags,
                  uint32_t f_open_flags)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    // The bit is sampled under the lock, which is dropped before the message goes out, since the
    // exchange waits for a reply.
    bool readopen = (f_zrp->zr_flags2 & ZR_READ_OPEN) != 0;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    uint32_t flags = f_open_flags;
    // Mode bit 0x4 decides alone; other mode bits are not looked at. Mode 0x4 with no extra open
    // flags gives 0x1 on a node without ZR_READ_OPEN and 0x200 on one that has it, while mode 0x2
    // gives 0x2.
    if (f_mode & 0x4)
        flags |= readopen ? 0x200u : 0x1u;
    else
        flags |= 0x2u;
    // The message field is 16 bits wide, so bits of f_open_flags above 0xffff do not reach the
    // manager.
    return FsmOpenMsg(f_fsmcon, f_zrp, static_cast<uint16_t>(flags), wait_flags(f_pendflags));
}

// Sends the open and folds the answer into the node: open generation, sharing state and a mark on
// outdated attributes. Without a node it sends cookie 0 and only the error comes back.
ZrError_t FsmOpenMsg(FsmConnection_t *f_fsmcon, zrnode_t *f_zrp, uint16_t f_rwflags, uint32_t f_msgflags)
{
    ZrCookie_t cookie = f_zrp != nullptr ? f_zrp->zr_cookie : 0;
    ZRTRACE(fsmvnops_log, 0x1, "FsmOpenMsg: cookie 0x%llx flags 0x%x\n", static_cast<unsigned long long>(cookie),
            f_rwflags);
    VopOpenH_t q = {cookie, f_rwflags, 0};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = f_msgflags;
    uint32_t rgen = 0;
    ZrError_t err = build(&req, VOP_OPEN_H_SIZE, 0, ReqNoDataZone, VOP_OPEN, VopOpenHFields, q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, VOP_OPEN_RD_SIZE - H, ReplyNoDataZone);
    if (err == ZR_OK) {
        // Read before the exchange, so the node records the generation in which the request was
        // started. Reading it afterwards could credit the open to a generation that began while
        // the stub was waiting.
        rgen = open_rgen(f_fsmcon);
        err = exchange(f_fsmcon, req, rep, &flags);
    }
    linuxif_irqflags_t fl;
    // Forgetting the sequence number on ZR_EAGAIN lets the next open's answer through whatever
    // number it carries, since any non-zero number is greater than 0.
    if (err == ZR_EAGAIN && f_zrp != nullptr) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        f_zrp->zr_open_seqno = 0;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    VopOpenRD_t p;
    if (err == ZR_OK)
        err = reply_record(rep, VopOpenRDFields, &p, VOP_OPEN_RD_SIZE, "FsmOpenMsg", cookie);
    if (err == ZR_OK && f_zrp != nullptr) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        f_zrp->zr_open_rgen = rgen;
        // An older answer than the one the node has seen leaves the sharing
        // state alone.
        if (p.ocnseqno == 0 || p.ocnseqno > f_zrp->zr_open_seqno) {
            f_zrp->zr_open_seqno = p.ocnseqno;
            set_sharing(f_zrp, p.shared_flags);
        }
        // The attributes are only marked, not replaced, because the open reply holds just their
        // sequence number. A higher number at the manager sets the mark, and request flag 0x20
        // sets it even when the numbers are equal.
        if (f_zrp->zr_attr_seqno < p.attr_seqno || (f_rwflags & 0x20)) {
            f_zrp->zr_flags2 |= ZR_ATTRS_STALE;
            ZRTRACE(fsmvnops_log, 0x4,
                    "FsmOpenMsg stale attrs cookie 0x%llx zrp 0x%p size 0x%llx local seq 0x%llx fsm seq 0x%llx\n",
                    static_cast<unsigned long long>(cookie), static_cast<void *>(f_zrp),
                    static_cast<unsigned long long>(f_zrp->zr_attr.size),
                    static_cast<unsigned long long>(f_zrp->zr_attr_seqno),
                    static_cast<unsigned long long>(p.attr_seqno));
        }
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmOpenMsg: cookie 0x%llx error %d\n", static_cast<unsigned long long>(cookie), err);
    return err;
}

// Tells the manager a node is closed, adding the range between its fence posts when blocklet
// events are wanted. A given node overrides f_filecookie with its own cookie. Without a node the
// size sent is 0 and no sharing state is updated.
ZrError_t FsmClose(FsmConnection_t *f_fsmcon, zrnode_t *f_zrp, ZrCookie_t f_filecookie, uint16_t f_rwmode,
                   uint32_t f_pendflags)
{
    ZrCookie_t cookie = f_zrp != nullptr ? f_zrp->zr_cookie : f_filecookie;
    bool candidate = blocklet_candidate(f_fsmcon, f_zrp);
    uint32_t flags2 = 0;
    linuxif_irqflags_t fl;
    if (f_zrp != nullptr) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        flags2 = f_zrp->zr_flags2;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    // A candidate with neither fence post bit has no range to tell and uses the ordinary close
    // message.
    bool blocklet = candidate && (flags2 & (ZR_FENCEPOSTS | ZR_FENCEPOST_GAP));
    VopCloseH_t q = {};
    q.file_cookie = cookie;
    // Only bits 0x1, 0x2 and 0x800 of the mode are passed on; 0x400 is added when a node stands
    // behind the close. Mode 0x13 with a node is sent as 0x403.
    q.flags = static_cast<uint16_t>((f_rwmode & 0x803) | (f_zrp != nullptr ? 0x400 : 0));
    q.size_at_close = f_zrp != nullptr ? f_zrp->zr_attr.size : 0;
    if (blocklet) {
        if (flags2 & ZR_FENCEPOSTS) {
            // The range goes out as start and length: posts at 4096 and 12288 give offset 4096 and
            // length 8192.
            q.offset = f_zrp->zr_left_fencepost;
            q.length = f_zrp->zr_right_fencepost - f_zrp->zr_left_fencepost;
        } else {
            // Only the gap bit is set here, so there is no usable range. The length stays 0 from
            // the initialization of q.
            q.offset = kNoFencepost;
        }
        ZRTRACE(fsmvnops_log, 0x4, "FsmClose_blocklet candidate %d events 0x%x left 0x%llx right 0x%llx\n",
                candidate, f_zrp->zr_attr.events, static_cast<unsigned long long>(f_zrp->zr_left_fencepost),
                static_cast<unsigned long long>(f_zrp->zr_right_fencepost));
    }
    ZRTRACE(fsmvnops_log, 0x1, "FsmClose: cookie 0x%llx mode 0x%x\n", static_cast<unsigned long long>(cookie),
            f_rwmode);
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = wait_flags(f_pendflags);
    // Both messages are encoded from the same record; the field table decides which members go
    // out, so the offset and length need no separate handling for the plain close.
    ZrError_t err = blocklet ? build(&req, VOP_CLOSE_BLOCKLET_H_SIZE, 0, ReqNoDataZone, VOP_CLOSE_BLOCKLET,
                                     VopCloseBlockletHFields, q)
                             : build(&req, VOP_CLOSE_H_SIZE, 0, ReqNoDataZone, VOP_CLOSE, VopCloseV2HFields, q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, VOP_CLOSE_RD_SIZE - H, ReplyNoDataZone);
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    VopCloseRD_t p;
    if (err == ZR_OK)
        err = reply_record(rep, VopCloseRDFields, &p, VOP_CLOSE_RD_SIZE, "FsmClose", cookie);
    if (err == ZR_OK && f_zrp != nullptr) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        set_sharing(f_zrp, p.shared_flags);
        // The posts are dropped only after the manager has accepted the close. A failed close
        // keeps them, so a later one can still report the range.
        if (candidate)
            f_zrp->zr_flags2 &= ~(ZR_FENCEPOSTS | ZR_FENCEPOST_GAP);
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmClose: cookie 0x%llx error %d\n", static_cast<unsigned long long>(cookie), err);
    return err;
}

// Answers with the node's sharing flags without waiting. The result says only how the sending
// went, and the node argument is not used.
ZrError_t FsmOpenRet(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie, zrnode_t *, uint16_t f_shared_flags)
{
    VopOpenRetH_t q = {f_filecookie, f_shared_flags, 0};
    // An answer: one way, part of any reconnect, never retried, cookie 0.
    ZrError_t err = one_way(f_fsmcon, VOP_OPENRET_H_SIZE, VOP_OPENRET, VopOpenRetHFields, q,
                            MSG_NOREPLY | MSG_RECON | MSG_NORETRY | MSG_KEEPCOOKIE);
    ZRTRACE(fsmvnops_log, 0x2, "FsmOpenRet: cookie 0x%llx flags 0x%x error %d\n",
            static_cast<unsigned long long>(f_filecookie), f_shared_flags, err);
    return err;
}

// Creates a file or directory in f_zrdp or, when f_zrp is given, creates that existing node again
// under its old identity. In the second case name, parent, attributes and mount come from f_zrp,
// and f_zrdp and f_filename are not read. ZR_EEXIST may come back with the cookie and attributes
// filled in, so callers must not treat the outputs as empty on that error.
ZrError_t FsmCreateWithZrp(zrnode_t *f_zrdp, int f_ignorecase, int, const char *f_filename, ZrCookie_t *f_filecookie,
                           FsmDesc_t *f_srvrattr, uint8_t f_sharemode, int *f_newbie_open, uint32_t *f_fsmcom_open_rgen,
                           uint64_t *f_lsn, zrnode_t *f_zrp, int f_in_recon)
{
    bool recreate = f_zrp != nullptr;
    MountInfo_t *mi = recreate ? f_zrp->zr_mi : f_zrdp->zr_mi;
    FsmConnection_t *fsmcon = mi->mi_fsmcon;
    *f_filecookie = 0;
    // The optional outputs are zeroed before the first possible return, so a caller finds defined
    // values even when nothing was sent.
    if (f_newbie_open != nullptr)
        *f_newbie_open = 0;
    if (f_fsmcom_open_rgen != nullptr)
        *f_fsmcom_open_rgen = 0;
    if (f_lsn != nullptr)
        *f_lsn = 0;
    ZrCookie_t parent = recreate ? f_zrp->zr_dircookie : f_zrdp->zr_cookie;
    // The name sent, and the length of the text actually sent.
    const char *name = recreate ? f_zrp->basename : f_filename;
    uint32_t namelen = text_len(name);
    const VopGetattrV4D_t &in = recreate ? f_zrp->zr_attr : f_srvrattr->fd_attr;
    uint64_t caps = caps_of(fsmcon);
    // The newest message the manager supports wins: V6 is tested before V5, and V4 is what remains
    // when neither bit is set.
    int version = (caps & FSM_CAP_V6) ? 6 : (caps & FSM_CAP_CREATE_V5) ? 5 : 4;
    ZRTRACE(fsmvnops_log, 0x1, "FsmCreateWithZrp: dir 0x%llx <%s> version %d recreate %d\n",
            static_cast<unsigned long long>(parent), name, version, recreate);
    // Only the V6 record has room for the old cookie, generation and journal position. Sending an
    // older message would create an unrelated new file, so the call is refused before any buffer
    // exists.
    if (recreate && version != 6)
        return ZR_ENOTSUPP;
    bool dir = in.filetype == VOP_FILETYPE_DIR;
    bool device = (in.misc_flags & 0x1) != 0;
    VopCreateH_t q = {};
    q.parent_cookie = parent;
    q.file_modes = in.mode;
    q.euid = in.uid;
    q.egid = in.gid;
    // For an entry with misc flag 0x1 the attribute flags are fixed at 3 and, in a first create,
    // the affinity field below carries fd_rdev instead of a session value.
    q.attr_flags = device ? 3 : in.attr_flags;
    // The low values are 1 for an exact name and 6 for one matched without case; recreating adds 8
    // to either, giving 9 and 14.
    q.op_flags = recreate ? (f_ignorecase ? 14u : 9u) : (f_ignorecase ? 6u : 1u);
    q.crttime = in.crttime;
    if (recreate)
        q.affinity = f_zrp->zr_attr.affinity;
    else
        q.affinity = device ? f_srvrattr->fd_rdev : zrGetSessType(f_zrdp, static_cast<uint64_t>(zrGetSessId()));
    q.nt_sd_key = in.nt_sd_key;
    q.ctime = in.ctime;
    q.valid_mask = 0x0060;
    if (version == 6) {
        // The share mode is sent only for regular files and only to a manager that announces
        // support; otherwise the field is 0.
        q.sharemode = (caps & FSM_CAP_SHAREMODE) && in.filetype == VOP_FILETYPE_REG ? f_sharemode : 0;
        // These three values identify the earlier creation to the manager, and the returned cookie
        // is checked against the same node below.
        if (recreate) {
            q.recreate_cookie = f_zrp->zr_cookie;
            q.recreate_gen = f_zrp->zr_attr.gen;
            q.recreate_lsn = f_zrp->zr_lsn;
        }
    }
    // In each version the directory subtype is the file subtype plus one, so that numbering must
    // hold for every VOP_CREATE_ constant used here.
    uint16_t subtype = static_cast<uint16_t>((version == 6 ? VOP_CREATE_V6 : version == 5 ? VOP_CREATE_V5 : VOP_CREATE_V4) +
                                             (dir ? 1 : 0));
    uint32_t hdrsize = version == 6 ? VOP_CREATE_V6_H_SIZE : version == 5 ? VOP_CREATE_V5_H_SIZE : VOP_CREATE_V4_H_SIZE;
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    // The comparison is with exactly 1; other non-zero values of f_in_recon do not mark the
    // request as part of a reconnect.
    uint32_t flags = MSG_WAITREPLY | (f_in_recon == 1 ? uint32_t{MSG_RECON} : 0u);
    ZrError_t err = version == 6   ? build(&req, hdrsize, namelen + 1, ReqDataZone, subtype, VopCreateV6HFields, q)
                    : version == 5 ? build(&req, hdrsize, namelen + 1, ReqDataZone, subtype, VopCreateV5HFields, q)
                                   : build(&req, hdrsize, namelen + 1, ReqDataZone, subtype, VopCreateV4HFields, q);
    if (err == ZR_OK) {
        put_text(req, hdrsize, name, namelen);
        err = version == 6 ? InitFsmReply(&rep, namelen + 201, ReplyDataZone)
                           : InitFsmReply(&rep, VOP_CREATE_V2_RD_SIZE - H, ReplyNoDataZone);
    }
    if (err == ZR_OK) {
        // Taken before the exchange for the same reason as in FsmOpenMsg, and given to the caller
        // even when the exchange then fails.
        uint32_t rgen = open_rgen(fsmcon);
        if (f_fsmcom_open_rgen != nullptr)
            *f_fsmcom_open_rgen = rgen;
        err = exchange(fsmcon, req, rep, &flags);
    }
    // A name that exists comes back with its cookie and attributes.
    if (err == ZR_OK || err == ZR_EEXIST) {
        VopCreateRD_t p;
        // The decoding error is kept apart from err so that a good record leaves ZR_EEXIST
        // standing, while a bad one replaces it.
        ZrError_t derr = version == 6 ? reply_record(rep, VopCreateV3RDFields, &p, VOP_CREATE_V3_RD_SIZE,
                                                     "FsmCreateWithZrp", parent)
                                      : reply_record(rep, VopCreateV2RDFields, &p, VOP_CREATE_V2_RD_SIZE,
                                                     "FsmCreateWithZrp", parent);
        if (derr == ZR_OK && p.file_cookie == 0)
            derr = malformed("FsmCreateWithZrp", "cookie 0", parent);
        if (derr != ZR_OK) {
            err = derr;
        } else {
            // The opened bit is split off before the flags are traced: reply flags 0x80000001 set
            // f_newbie_open to 1 and leave 0x1.
            if (f_newbie_open != nullptr)
                *f_newbie_open = (p.flags & kCreateOpened) != 0;
            p.flags &= ~kCreateOpened;
            *f_filecookie = p.file_cookie;
            // The create reply uses the older attribute layout, so crttime and misc_flags in the
            // caller's structure stay as they were.
            if (f_srvrattr != nullptr)
                ZrDecodeGetattrV2toV4(&p.attr, &f_srvrattr->fd_attr);
            ZRTRACE(fsmvnops_log, 0x4, "FsmCreateWithZrp filecookie 0x%llx EXTRACT_GEN %d attr.gen %d flags 0x%x\n",
                    static_cast<unsigned long long>(p.file_cookie), static_cast<int>((p.file_cookie >> 47) & 0xff),
                    p.attr.gen, p.flags);
            // The manager answered with a different file than the node stands for, so the node
            // cannot be carried on and ZR_ESTALE replaces even ZR_EEXIST. The other file's cookie
            // has already been stored in f_filecookie by then.
            if (recreate && p.file_cookie != f_zrp->zr_cookie) {
                err = ZR_ESTALE;
            } else if (!recreate && version == 6) {
                // Only a V6 reply to a first create has its journal positions used. For a
                // recreated node the mount's position is not touched and f_lsn stays 0.
                raise_synced_lsn(fsmcon, p.last_synced_lsn);
                if (f_lsn != nullptr)
                    *f_lsn = p.this_create_lsn;
            }
        }
    }
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmCreateWithZrp: <%s> cookie 0x%llx error %d\n", name,
            static_cast<unsigned long long>(*f_filecookie), err);
    return err;
}

// Removes a name and can return the attributes of parent and target and whether the file was
// closed along with it. Version 1 gets a bare header back, version 2 adds the attributes, and
// version 3 also sends close flags and reports the closed state.
ZrError_t FsmRemove(FsmConnection_t *f_fsmcon, ZrCookie_t f_dircookie, int f_ignorecase, const char *f_filename,
                    uint8_t f_filetype, uint32_t f_uid, uint32_t f_gid, VopGetattrV4D_t *f_parent_attrs,
                    VopGetattrV4D_t *f_target_attrs, int f_v2, uint32_t f_close_flags, int *f_file_closed,
                    ZrCookie_t f_cookie)
{
    // f_file_closed matters only together with f_v2; with f_v2 zero the old message is used and
    // the closed result stays 0.
    uint32_t version = !f_v2 ? 1 : f_file_closed != nullptr ? 3 : 2;
    ZRTRACE(fsmvnops_log, 0x1, "FsmRemove: dir 0x%llx <%s> version %u\n", static_cast<unsigned long long>(f_dircookie),
            f_filename, version);
    if (f_file_closed != nullptr) {
        // Asking whether the file was closed makes sense only if the request says how to close it.
        ZR_KASSERT(f_close_flags);
        *f_file_closed = 0;
    }
    uint32_t namelen = text_len(f_filename);
    VopRemoveH_t q = {};
    q.parent_cookie = f_dircookie;
    q.euid = f_uid;
    q.egid = f_gid;
    // Close flags share this field with the name matching bits and are added only for version 3.
    q.op_flags = (f_ignorecase ? 2u : 1u) | (version == 3 ? f_close_flags : 0u);
    q.version = version;
    q.cookie = f_cookie;
    uint16_t subtype = f_filetype == VOP_FILETYPE_DIR ? VOP_REMOVE_DIR : VOP_REMOVE;
    uint32_t hdrsize = version == 3 ? VOP_REMOVE_V3_H_SIZE : VOP_REMOVE_H_SIZE;
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = version == 3 ? build(&req, hdrsize, namelen + 1, ReqDataZone, subtype, VopRemoveHV3Fields, q)
                                 : build(&req, hdrsize, namelen + 1, ReqDataZone, subtype, VopRemoveHFields, q);
    if (err == ZR_OK) {
        put_text(req, hdrsize, f_filename, namelen);
        err = version == 1 ? InitFsmReply(&rep, 0, ReplyNoDataZone)
                           : InitFsmReply(&rep, VOP_REMOVE_RD_SIZE - H, ReplyDataZone);
    }
    if (err == ZR_OK)
        err = SendFsmMsg(f_fsmcon, req, rep, &flags);
    if (err == ZR_OK) {
        ZrError_t status = get_msgbuf_error(rep);
        err = status;
        VopRemoveRD_t p;
        // A failed reply may be a bare header: then its own error stands.
        if (version != 1 && zrfsmsg_get_body(VopRemoveRDFields, &p, rep->mb_msgaddr,
                                             get_msgbuf_len(rep) < rep->mb_msglen ? get_msgbuf_len(rep)
                                                                                  : rep->mb_msglen,
                                             VOP_REMOVE_RD_SIZE) == 0) {
            // The error inside the record is more precise than the header's, so it wins when
            // non-zero. A header with ZR_OK and a delete_error of 5 returns 5; with delete_error 0
            // the header status is returned.
            err = p.delete_error != 0 ? static_cast<ZrError_t>(p.delete_error) : status;
            // Reported before err is tested, since the file may have been closed even though the
            // removal itself failed.
            if (f_file_closed != nullptr)
                *f_file_closed = p.flags & 0x1;
            if (err == ZR_OK) {
                if (f_parent_attrs != nullptr)
                    ZrDecodeGetattr(f_fsmcon, &p.parent_attrs, f_parent_attrs);
                if (f_target_attrs != nullptr)
                    ZrDecodeGetattr(f_fsmcon, &p.target_attrs, f_target_attrs);
            }
        } else if (version != 1 && status == ZR_OK) {
            // A successful header without a full record breaks the version 2 and 3 protocol, and
            // the attributes the caller asked for would be missing, so it counts as malformed.
            err = malformed("FsmRemove", "short", f_dircookie);
        }
    }
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmRemove: <%s> error %d\n", f_filename, err);
    return err;
}

// Renames across or within directories. The names follow the record as two padded texts, source
// first. With f_v2 the reply carries attributes for both directories and the target; without it
// the reply is a bare header and the attribute outputs stay unchanged.
ZrError_t FsmRename(FsmConnection_t *f_fsmcon, zrnode_t *f_srcdirvp, zrnode_t *f_dstdirvp, int f_ignorecase,
                    const char *f_srcname, const char *f_dstname, uint32_t f_uid, uint32_t f_gid,
                    VopGetattrV4D_t *f_srcdir_attrs, VopGetattrV4D_t *f_dstdir_attrs, VopGetattrV4D_t *f_target_attrs,
                    int f_v2)
{
    ZRTRACE(fsmvnops_log, 0x1, "FsmRename: <%s> -> <%s>\n", f_srcname, f_dstname);
    uint32_t slen = text_len(f_srcname), dlen = text_len(f_dstname);
    uint32_t datalen = VopPad8(slen) + VopPad8(dlen) + slen + dlen + 2;
    VopRenameH_t q = {f_srcdirvp->zr_cookie, f_dstdirvp->zr_cookie, f_uid, f_gid, f_ignorecase ? 2u : 1u,
                      f_v2 ? 2u : 1u};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    // The request uses the larger reply zone because it has to hold two names.
    ZrError_t err = build(&req, VOP_RENAME_H_SIZE, datalen, ReplyDataZone, VOP_RENAME, VopRenameHFields, q);
    if (err == ZR_OK) {
        put_two_texts(req, VOP_RENAME_H_SIZE, f_srcname, slen, f_dstname, dlen);
        err = f_v2 ? InitFsmReply(&rep, VOP_RENAME_RD_SIZE - H, ReplyDataZone) : InitFsmReply(&rep, 0, ReplyNoDataZone);
    }
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    VopRenameRD_t p;
    if (err == ZR_OK && f_v2)
        err = reply_record(rep, VopRenameRDFields, &p, VOP_RENAME_RD_SIZE, "FsmRename", f_srcdirvp->zr_cookie);
    // Each output may be null on its own. Those given are merged with their old contents, so they
    // must be initialized.
    if (err == ZR_OK && f_v2) {
        if (f_srcdir_attrs != nullptr)
            ZrDecodeGetattr(f_fsmcon, &p.srcdir_attrs, f_srcdir_attrs);
        if (f_dstdir_attrs != nullptr)
            ZrDecodeGetattr(f_fsmcon, &p.dstdir_attrs, f_dstdir_attrs);
        if (f_target_attrs != nullptr)
            ZrDecodeGetattr(f_fsmcon, &p.target_attrs, f_target_attrs);
    }
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmRename: error %d\n", err);
    return err;
}

// Adds a further name for an existing file. The reply has no body, so the error is the whole
// result and the caller must look up attributes itself if it needs them.
ZrError_t FsmLink(FsmConnection_t *f_fsmcon, ZrCookie_t f_targdir, ZrCookie_t f_srcookie, const char *f_name,
                  uint32_t f_euid, uint32_t f_egid, int f_ignorecase)
{
    uint32_t namelen = text_len(f_name);
    if (namelen > kNameMax) {
        // A shortened name would link the file under a name nobody asked for.
        ZRTRACE(fsmvnops_log, 0x10, "FsmLink name len exceeded\n");
        return ZR_ENAMETOOLONG;
    }
    ZRTRACE(fsmvnops_log, 0x1, "FsmLink: 0x%llx as <%s> in 0x%llx\n", static_cast<unsigned long long>(f_srcookie),
            f_name, static_cast<unsigned long long>(f_targdir));
    VopLinkH_t q = {f_srcookie, f_targdir, f_euid, f_egid, f_ignorecase ? 2u : 1u};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = build(&req, VOP_LINK_H_SIZE, namelen + 1, ReqDataZone, VOP_LINK, VopLinkHFields, q);
    if (err == ZR_OK) {
        put_text(req, VOP_LINK_H_SIZE, f_name, namelen);
        err = InitFsmReply(&rep, 0, ReplyNoDataZone);
    }
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmLink: error %d\n", err);
    return err;
}

// Creates a symbolic link or, with f_zrp, creates one again under its old identity. A V6 manager
// returns the cookie and journal positions; an older one sends only a header, so f_lsn and
// f_cookie_out stay 0 even when the call succeeds.
ZrError_t FsmSymLink(FsmConnection_t *f_fsmcon, ZrCookie_t f_targdir, const char *f_linkname, const char *f_targname,
                     uint32_t f_euid, uint32_t f_egid, int f_ignorecase, uint64_t *f_lsn, zrnode_t *f_zrp,
                     int f_in_recon, ZrCookie_t *f_cookie_out)
{
    bool v2 = (caps_of(f_fsmcon) & FSM_CAP_V6) != 0;
    ZRTRACE(fsmvnops_log, 0x1, "FsmSymLink: <%s> -> <%s> v2 %d\n", f_linkname, f_targname, v2);
    if (f_lsn != nullptr)
        *f_lsn = 0;
    if (f_cookie_out != nullptr)
        *f_cookie_out = 0;
    uint32_t llen = text_len(f_linkname), tlen = text_len(f_targname);
    VopSymLinkH_t q = {};
    q.parent_cookie = f_targdir;
    q.euid = f_euid;
    q.egid = f_egid;
    // Name matching gives 1 or 2, and a recreate adds 8, which makes 9 or 10.
    q.op_flags = f_zrp != nullptr ? (f_ignorecase ? 10u : 9u) : (f_ignorecase ? 2u : 1u);
    if (v2 && f_zrp != nullptr) {
        q.recreate_gen = f_zrp->zr_attr.gen;
        q.recreate_cookie = f_zrp->zr_cookie;
        q.recreate_lsn = f_zrp->zr_lsn;
    }
    uint32_t hdrsize = v2 ? VOP_SYMLINK_V2_H_SIZE : VOP_SYMLINK_H_SIZE;
    // Both padded lengths are summed because put_two_texts places the target text after the padded
    // link name.
    uint32_t datalen = VopPad8(llen) + VopPad8(tlen);
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY | (f_in_recon == 1 ? uint32_t{MSG_RECON} : 0u);
    ZrError_t err = v2 ? build(&req, hdrsize, datalen, ReplyDataZone, VOP_SYMLINK_V2, VopSymLinkV2HFields, q)
                       : build(&req, hdrsize, datalen, ReplyDataZone, VOP_SYMLINK, VopSymLinkHFields, q);
    if (err == ZR_OK) {
        put_two_texts(req, hdrsize, f_linkname, llen, f_targname, tlen);
        err = InitFsmReply(&rep, v2 ? VOP_SYMLINK_RD_SIZE - H : 0, ReplyNoDataZone);
    }
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    VopSymLinkRD_t p;
    if (err == ZR_OK && v2)
        err = reply_record(rep, VopSymLinkRDFields, &p, VOP_SYMLINK_RD_SIZE, "FsmSymLink", f_targdir);
    if (err == ZR_OK && v2) {
        ZRTRACE(fsmvnops_log, 0x4, "FsmSymLink lsn 0x%llx last synced 0x%llx\n",
                static_cast<unsigned long long>(p.this_create_lsn), static_cast<unsigned long long>(p.last_synced_lsn));
        if (f_lsn != nullptr)
            *f_lsn = p.this_create_lsn;
        // Done even when the caller does not want f_lsn, because the synced position belongs to
        // the mount and not to this call.
        raise_synced_lsn(f_fsmcon, p.last_synced_lsn);
        if (f_cookie_out != nullptr)
            *f_cookie_out = p.cookie_out;
    }
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmSymLink: error %d\n", err);
    return err;
}

// Reads a link's target into f_targbuf, which must have room for VOP_READLINK_DATA bytes. The
// returned length counts the terminator and is 0 on failure, when the buffer is left unwritten.
ZrError_t FsmReadLink(FsmConnection_t *f_fsmcon, ZrCookie_t f_cookie, int *f_targlen, char *f_targbuf)
{
    ZRTRACE(fsmvnops_log, 0x1, "FsmReadLink: cookie 0x%llx\n", static_cast<unsigned long long>(f_cookie));
    *f_targlen = 0;
    VopCookieH_t q = {f_cookie};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = build(&req, VOP_COOKIE_H_SIZE, 0, ReqDataZone, VOP_READLINK, VopCookieHFields, q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, VOP_READLINK_DATA, ReplyDataZone);
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    if (err == ZR_OK) {
        // The text must end within what arrived, and within its field.
        const uint8_t *body;
        uint32_t len;
        err = get_msgbuf_body(rep, 0, &body, &len);
        uint32_t n = 0;
        // The smaller of what arrived and what the field may hold, so the scan neither reads past
        // the reply nor accepts a text the caller's buffer could not take.
        uint32_t bound = len < uint32_t{VOP_READLINK_DATA} ? len : uint32_t{VOP_READLINK_DATA};
        while (err == ZR_OK && n < bound && body[n] != 0)
            n++;
        // Reaching the bound means no zero byte was found, which also covers an empty body.
        // Otherwise n is below the bound, so copying n + 1 bytes stays within it: a target of
        // "abc" stops at n = 3 and returns length 4.
        if (err != ZR_OK || n == bound) {
            err = malformed("FsmReadLink", "no terminator", f_cookie);
        } else {
            linuxif_memcpy(f_targbuf, body, n + 1);
            *f_targlen = static_cast<int>(n + 1);
        }
    }
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmReadLink: cookie 0x%llx len %d error %d\n", static_cast<unsigned long long>(f_cookie),
            *f_targlen, err);
    return err;
}

// Asks the manager for the path of a file given its cookie and directory. The caller's buffer must
// hold VOP_FULLPATH_DATA + 1 bytes, as the longest accepted path is followed by a terminator
// written here. A V6 reply puts a small record with the security key before the path; from an
// older manager f_sdkey stays 0.
ZrError_t FsmGetFullPath(FsmConnection_t *f_fsmcon, ZrCookie_t f_dircookie, ZrCookie_t f_cookie, int f_passgen,
                         uint32_t f_gen, int f_ignorecase, char *f_targbuf, uint64_t *f_sdkey)
{
    uint64_t caps = caps_of(f_fsmcon);
    bool v2 = (caps & FSM_CAP_V6) != 0;
    ZRTRACE(fsmvnops_log, 0x1, "FsmGetFullPath: dir 0x%llx cookie 0x%llx v2 %d\n",
            static_cast<unsigned long long>(f_dircookie), static_cast<unsigned long long>(f_cookie), v2);
    if (f_sdkey != nullptr)
        *f_sdkey = 0;
    VopFullPathReverseH_t q = {f_dircookie, f_cookie, f_ignorecase ? 2u : 1u, 0};
    if (f_sdkey != nullptr)
        q.op_flags |= 0x10;
    // The generation is sent only if the manager understands it; bit 0x80 tells it that target_gen
    // is meaningful, since 0 could also be a real value.
    if (f_passgen && (caps & FSM_CAP_FULLPATH_GEN)) {
        q.op_flags |= 0x80;
        q.target_gen = f_gen;
    }
    uint32_t data = v2 ? VOP_FULLPATH_V2_DATA : VOP_FULLPATH_DATA;
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = build(&req, VOP_FULLPATH_H_SIZE, 0, ReqNoDataZone, v2 ? VOP_FULLPATH_V2 : VOP_FULLPATH,
                          VopFullPathReverseHFields, q);
    // One byte of room beyond the largest reply for the terminator.
    if (err == ZR_OK)
        err = InitFsmReply(&rep, data + 1, ReplyDataZone);
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    uint32_t pathlen = 0;
    if (err == ZR_OK) {
        const uint8_t *body;
        uint32_t len;
        err = get_msgbuf_body(rep, 0, &body, &len);
        const uint8_t *path = body;
        if (err == ZR_OK && v2) {
            VopFullPathReverseRDV2_t p;
            // len counts the body alone while zrfsmsg_get_body is given the message from its
            // header on, hence H is added to both sizes. The first test makes sure the subtraction
            // below cannot wrap around.
            if (len < VOP_FULLPATH_V2_RD ||
                zrfsmsg_get_body(VopFullPathReverseRDV2Fields, &p, rep->mb_msgaddr, len + H, H + VOP_FULLPATH_V2_RD) != 0) {
                err = malformed("FsmGetFullPath", "short", f_cookie);
            } else {
                if (f_sdkey != nullptr)
                    *f_sdkey = p.sdkey;
                // Pointer and length move together past the record, so the code below handles both
                // reply versions alike.
                path += VOP_FULLPATH_V2_RD;
                len -= VOP_FULLPATH_V2_RD;
            }
        }
        // Checked after the record has been taken off, so the limit applies to the path itself. It
        // also guards the caller's buffer, whose size is not passed in.
        if (err == ZR_OK && len > VOP_FULLPATH_DATA)
            err = malformed("FsmGetFullPath", "path too long", f_cookie);
        if (err == ZR_OK) {
            linuxif_memcpy(f_targbuf, path, len);
            // The path's length comes from the reply's length, not from a zero byte in it, so the
            // terminator has to be added here.
            f_targbuf[len] = 0;
            pathlen = len;
        }
    }
    cleanup_msgbufs(req, rep, flags);
    // f_targbuf is printed only on success because on failure nothing was written to it and it may
    // hold no terminated text.
    ZRTRACE(fsmvnops_log, 0x2, "FsmGetFullPath: path returned <%s> sdkey 0x%llx len %u\n",
            err == ZR_OK ? f_targbuf : "", static_cast<unsigned long long>(f_sdkey != nullptr ? *f_sdkey : 0), pathlen);
    return err;
}

// Notifies the manager about a file without waiting. Unlike the other one-way messages here it
// carries neither MSG_RECON nor MSG_NORETRY, and only a failed send is traced after the call.
ZrError_t FsmNotifyContMod(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie)
{
    ZRTRACE(fsmvnops_log, 0x1, "FsmNotifyContMod: filecookie 0x%llx\n", static_cast<unsigned long long>(f_filecookie));
    VopCookieH_t q = {f_filecookie};
    ZrError_t err = one_way(f_fsmcon, VOP_COOKIE_H_SIZE, VOP_CONTMOD, VopCookieHFields, q, MSG_NOREPLY);
    if (err != ZR_OK)
        ZRTRACE(fsmvnops_log, 0x2, "FsmNotifyContMod: returning error %d\n", err);
    return err;
}

// Returns a token with its sequence number in the same way FsmOpenRet answers: one way and with
// the same message flags, so ZR_OK means only that the message was handed on.
ZrError_t FsmTknRet(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie, uint64_t f_seqno)
{
    VopTknRetH_t q = {f_filecookie, f_seqno};
    return one_way(f_fsmcon, VOP_TKNRET_H_SIZE, VOP_TKNRET, VopTknRetHFields, q,
                   MSG_NOREPLY | MSG_RECON | MSG_NORETRY | MSG_KEEPCOOKIE);
}

// Runs one operation on a named stream and repeats the whole exchange as long as ZrNsResend asks
// for it. f_retcookie may be null and, unlike the cookie outputs of other stubs, is not zeroed
// first, so it keeps its old value on failure.
ZrError_t FsmNamedStream(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie, uint8_t f_function, uint16_t f_flags,
                         uint8_t f_name_len, const char *f_name, ZrCookie_t *f_retcookie)
{
    // A longer name would be cut by its field and name another stream.
    if (f_name_len > VOP_NAMEDSTREAM_NAMEMAX)
        return ZR_ENAMETOOLONG;
    VopNamedStreamH_t q = {};
    q.file_cookie = f_filecookie;
    q.flags = f_flags;
    q.op = f_function;
    q.namelen = f_name_len;
    // The name goes into a fixed field without a terminator of its own; namelen gives its length
    // and the rest of the field is zero from the initialization. With length 0 f_name is not read
    // and may be null.
    if (f_name_len != 0)
        linuxif_memcpy(q.name, f_name, f_name_len);
    ZrError_t err;
    do {
        // Buffers and flags are fresh in every round, since the cleanup at the end of the round
        // gives the old ones up and exchange may change the flags. The record q is built once and
        // reused unchanged.
        FsmMsgBuf_t *req = nullptr, *rep = nullptr;
        uint32_t flags = MSG_WAITREPLY;
        err = build(&req, VOP_NAMEDSTREAM_H_SIZE, 0, ReqDataZone, VOP_NAMEDSTREAM, VopNamedStreamHFields, q);
        if (err == ZR_OK)
            err = InitFsmReply(&rep, VOP_NAMEDSTREAM_RD, ReplyNoDataZone);
        if (err == ZR_OK)
            err = exchange(f_fsmcon, req, rep, &flags);
        VopNamedStreamD_t p;
        if (err == ZR_OK && f_retcookie != nullptr) {
            // Only the first eight bytes after the header are required, which is enough for the
            // cookie.
            err = reply_record(rep, VopNamedStreamDFields, &p, H + 8, "FsmNamedStream", f_filecookie);
            if (err == ZR_OK)
                *f_retcookie = p.file_cookie;
        }
        cleanup_msgbufs(req, rep, flags);
    } while (ZrNsResend(err, false));
    return err;
}
