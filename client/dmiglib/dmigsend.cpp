// The client's data-management events and requests to the metadata
// manager, over the mount's manager connection.
#include "client/dmiglib/dmig.h"

#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/unmount.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrnodechg.h"
#include "client/vfs/zrrw.h"

// Builds data-management requests, sends them over a mount's manager connection and waits for the
// reply. The event senders put node cookies, generations and event details into a record, which
// goes through send_record and send_event into exchange, the one place that owns the message
// buffers and repeats a send; send_dmig_msg enters exchange directly with a caller's raw request.
// Reads can also be reported in the background: FsmDmigAsyncRead lists the read on the mount,
// takes references and queues the work, and FsmDmigEventReadQueued sends the event and gives
// everything back.
extern ModuleLogInfo_t fsmdmig_log;

namespace {
const char zr_srcfile[] = "client/dmiglib/dmigsend";

// One exchange; the reply's own result (ZR_EAGAIN repeats it).
template <typename Fill, typename Take>
ZrError_t exchange(FsmConnection_t *f_fc, uint8_t f_msgclass, uint16_t f_subtype, uint32_t f_hdrlen,
                   uint32_t f_datalen, uint32_t f_replylen, Fill fill, Take take)
{
    if (f_fc == nullptr)
        return ZR_ENOTCONN;
    ZrError_t err;
    // Each attempt builds fresh buffers and calls fill again, so fill must be repeatable and what
    // it reads must stay alive until exchange returns. A failure to build leaves at once; an error
    // from the send, the reply or take goes to ZrNsResend, which decides on another round.
    do {
        FsmMsgBuf_t *req = nullptr, *rep = nullptr;
        err = InitDmigRequest(&req, f_hdrlen, f_datalen, DmigReqZone, f_msgclass, DMIG_CLI_EVENT_TYPE, f_subtype);
        if (err != ZR_OK)
            return err;
        // f_hdrlen includes the message header of ZRFSMSG_HDR_SIZE bytes, which fill must leave
        // alone. With f_hdrlen at ZRFSMSG_HDR_SIZE + 40 and f_datalen 0, fill starts behind that
        // header with a room of 40.
        err = fill(req->mb_msgaddr + ZRFSMSG_HDR_SIZE, f_hdrlen + f_datalen - ZRFSMSG_HDR_SIZE);
        if (err == ZR_OK)
            err = InitFsmReply(&rep, f_replylen, f_replylen > 0 ? ReplyDataZone : ReplyNoDataZone);
        if (err != ZR_OK) {
            FreeFsmMessage(req);
            return err;
        }
        uint32_t flags = MSG_WAITREPLY;
        err = SendFsmMsg(f_fc, req, rep, &flags);
        if (err == ZR_OK)
            err = get_msgbuf_error(rep);
        if (err == ZR_OK) {
            const uint8_t *body = nullptr;
            uint32_t len = 0;
            err = get_msgbuf_body(rep, 0, &body, &len);
            if (err == ZR_OK)
                err = take(body, len);
        }
        // take has already copied what it wants out of the reply, whose buffer is released here on
        // success and failure alike.
        cleanup_msgbufs(req, rep, flags);
    } while (ZrNsResend(err, false));
    return err;
}

// A client event: the event header, then f_len bytes of data that put
// writes behind it, straight into the request (false: it could not).
template <typename Put> ZrError_t send_event(FsmConnection_t *f_fc, int f_event, uint32_t f_len, Put put)
{
    ZrError_t zerr = zrZoneCheckSize(DMIG_CLI_EVENT_H_SIZE + f_len, DmigReqZone);
    if (zerr != ZR_OK) {
        ZRTRACE(fsmdmig_log, 0x2, "send_dmig_event_msg: data too big for zone.\n");
        return zerr;
    }
    DmigCliEventH_t h{};
    // One bit per event number, so f_event must lie in 0 to 63; event 3 gives 0x8.
    h.dmcli_eventset = uint64_t{1} << f_event;
    h.dmcli_data_offset = DMIG_CLI_DATA_OFFSET;
    h.dmcli_data_length = f_len;
    return exchange(
        f_fc, DMIG_EVENT_CLASS, DMIG_CLI_EVENT_SUBTYPE, DMIG_CLI_EVENT_H_SIZE, f_len, 0,
        [&](uint8_t *body, uint32_t room) {
            ZrByteWriter w(body, room);
            if (ZrEncodeFields(DmigCliEventHFields, h, w) != 0)
                return ZR_EGENERIC;
            size_t start = w.pos;
            // put must write exactly the f_len bytes already announced in dmcli_data_length. If
            // f_len is 48 and put writes 44, the event fails with ZR_EGENERIC instead of going out
            // with a wrong length.
            return put(w) && w.ok() && w.pos - start == f_len ? ZR_OK : ZR_EGENERIC;
        },
        [](const uint8_t *, uint32_t) { return ZR_OK; });
}

// An event record encoded in network form behind the event header.
template <typename F, typename T> ZrError_t send_record(FsmConnection_t *f_fc, int f_event, F f_fields, const T &rec,
                                                        uint32_t f_size)
{
    // f_size is the encoded size of the fields, not sizeof(T); send_event refuses a record whose
    // encoding comes out shorter or longer.
    return send_event(f_fc, f_event, f_size, [&](ZrByteWriter &w) { return ZrEncodeFields(f_fields, rec, w) == 0; });
}

FsmConnection_t *node_fc(const zrnode_t *f_zrp) { return f_zrp->zr_mi->mi_fsmcon; }

uint32_t node_gen(zrnode_t *f_zrp)
{
    // Takes zr_spinlock itself, so a caller must not already hold it.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    uint32_t g = f_zrp->zr_attr.gen;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return g;
}

template <size_t N> void copy_name(char (&dst)[N], const char *src)
{
    // Clearing all N bytes supplies the final NUL and keeps stale memory out of the record. A null
    // src leaves an empty name and a long one is cut: with N 8, abcdefghij becomes abcdefg and a
    // NUL.
    linuxif_memset(dst, 0, N);
    for (size_t i = 0; src != nullptr && i + 1 < N && src[i] != 0; i++)
        dst[i] = src[i];
}

ZrError_t data_event(zrnode_t *f_zrp, int f_event, uint64_t f_off, uint64_t f_len)
{
    DmigCliEventReadD_t d{};
    d.dmcli_rd_inode = f_zrp->zr_cookie;
    d.dmcli_rd_offset = f_off;
    d.dmcli_rd_length = f_len;
    d.dmcli_rd_inodegen = node_gen(f_zrp);
    ZrError_t err = send_record(node_fc(f_zrp), f_event, DmigCliEventReadDFields, d, DMIG_CLI_DATA_SIZE);
    ZRTRACE(fsmdmig_log, 0x2, "data event %d cookie 0x%llx off %llu len %llu error %d\n", f_event,
            static_cast<unsigned long long>(f_zrp->zr_cookie), static_cast<unsigned long long>(f_off),
            static_cast<unsigned long long>(f_len), static_cast<int>(err));
    return err;
}

} // namespace

ZrError_t send_dmig_event_msg(FsmConnection_t *f_fc, int f_event, const uint8_t *f_data, uint32_t f_len)
{
    return send_event(f_fc, f_event, f_len, [&](ZrByteWriter &w) {
        w.bytes(f_data, f_len);
        return true;
    });
}

ZrError_t send_dmig_msg(FsmConnection_t *f_fc, int f_msgclass, int32_t f_func, void *f_req, uint32_t f_reqlen,
                        void *f_reply, uint32_t f_replylen, int f_kernflag)
{
    // The request is one opaque block counted wholly as header, so f_datalen is 0 and fill gets a
    // room of f_reqlen. The class is cut to 8 bits and the function number to 16.
    return exchange(
        f_fc, static_cast<uint8_t>(f_msgclass), static_cast<uint16_t>(f_func), ZRFSMSG_HDR_SIZE + f_reqlen, 0,
        f_replylen,
        [&](uint8_t *body, uint32_t room) {
            if (room < f_reqlen)
                return ZR_EGENERIC;
            // f_kernflag covers both buffers: nonzero means that f_req and f_reply are kernel
            // memory, zero that they are user addresses, where a failed copy gives ZR_EFAULT.
            if (f_kernflag) {
                linuxif_memcpy(body, f_req, f_reqlen);
                return ZR_OK;
            }
            return linuxif_copy_from_user(body, f_req, f_reqlen) != 0 ? ZR_EFAULT : ZR_OK;
        },
        [&](const uint8_t *body, uint32_t len) {
            // The shorter length wins. A 64-byte body for a 40-byte f_reply copies 40; a 16-byte
            // body copies 16 and leaves the rest of f_reply as it was.
            uint32_t n = len < f_replylen ? len : f_replylen;
            if (f_kernflag) {
                linuxif_memcpy(f_reply, body, n);
                return ZR_OK;
            }
            return linuxif_copy_to_user(f_reply, body, n) != 0 ? ZR_EFAULT : ZR_OK;
        });
}

// ---------------------------------------------------------------------------
// Event senders.

void FsmDmigMountHandler(MountInfo_t *f_mi)
{
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
        bool marked = (f_mi->mi_flags & MI_DMIG_MOUNTED) != 0;
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
        if (marked)
            return;
    }
    // Only a file system some local manager process registered for.
    dmigfs_fsm *f = nullptr;
    // Without a record the mount stays unmarked, so a later call tries again. The record only
    // proves the registration and is unlocked before the mount's spin lock is taken.
    if (dmfs_find_fsm_and_lock(dmig_mi_fsid(f_mi), &f, 1) != ZR_OK)
        return;
    dmfs_fsm_unlock(f);
    bool rdonly;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
        f_mi->mi_flags |= MI_DMIG_MOUNTED;
        // The mount may still be finishing its options on another thread.
        rdonly = (f_mi->mi_mnt_opt & MI_OPT_RDONLY) != 0;
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    }
    zrnode_t *root = f_mi->mi_rootzrp;
    if (root == nullptr)
        return;
    // No covered node is known here, so the under fields go out as zero. The result is traced and
    // goes no further.
    ZrError_t err = FsmDmigEventMount(root, nullptr, f_mi->mi_mntpoint,
                                      f_mi->mi_fsmcon != nullptr ? f_mi->mi_fsmcon->fc_fsname : "",
                                      rdonly ? 1 : 0, DM_EVENT_MOUNT);
    ZRTRACE(fsmdmig_log, 0x2, "FsmDmigMountHandler: mi 0x%p error %d\n", static_cast<void *>(f_mi),
            static_cast<int>(err));
}

ZrError_t FsmDmigEventMount(zrnode_t *f_root, zrnode_t *f_covered, const char *f_mntpnt, const char *f_name,
                            uint64_t f_mode, int f_event)
{
    // ALLOC_NOSLEEP can fail, and then nothing is sent and the caller gets ZR_ENOMEM. The record
    // is cleared first, so fields without a value go out as zero.
    auto *d = static_cast<DmigCliEventMountD_t *>(zrZoneAlloc(sizeof(DmigCliEventMountD_t), ALLOC_NOSLEEP, rawZone));
    if (d == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(d, 0, sizeof *d);
    d->dmcli_me_root = f_root->zr_cookie;
    d->dmcli_me_rootgen = node_gen(f_root);
    if (f_covered != nullptr) {
        d->dmcli_me_under = f_covered->zr_cookie;
        d->dmcli_me_undergen = node_gen(f_covered);
    }
    d->dmcli_me_mode = f_mode;
    copy_name(d->dmcli_me_mountpnt, f_mntpnt);
    copy_name(d->dmcli_me_fsname, f_name);
    ZrError_t err = send_record(node_fc(f_root), f_event, DmigCliEventMountDFields, *d, DMIG_CLI_MOUNT_SIZE);
    // send_record returns only after the last attempt has encoded the record, so it can be freed
    // here whatever the result.
    zrZoneFree(d, sizeof *d, rawZone);
    return err;
}

ZrError_t FsmDmigEventUnMount(zrnode_t *f_root, int f_mode, ZrError_t f_result, int f_event)
{
    // Sent only when a manager process registered and a session takes the
    // unmount event.
    dmigfs_fsm *f = nullptr;
    // An unmount that nobody listens to counts as success, so a missing record gives ZR_OK and not
    // the lookup's error.
    if (dmfs_find_fsm_and_lock(dmig_mi_fsid(f_root->zr_mi), &f, 1) != ZR_OK)
        return ZR_OK;
    bool wanted = f->dmfs_fsm_process != 0;
    linuxif_irqflags_t fl;
    // The disposition table has its own spin lock, taken inside the record's lock. Both are
    // dropped before the send, which waits for a reply.
    linuxif_spinlock_irqsave(&f->dmfs_fsm_disp_lock, &fl);
    wanted = wanted && f->dmfs_fsm_disp[DM_EVENT_UNMOUNT] != 0;
    linuxif_spinunlock_irqrestore(&f->dmfs_fsm_disp_lock, fl);
    dmfs_fsm_unlock(f);
    if (!wanted)
        return ZR_OK;
    DmigCliEventUnMountD_t d{};
    d.dmcli_ue_root = f_root->zr_cookie;
    d.dmcli_ue_mode = static_cast<uint64_t>(f_mode);
    // Going through int64_t lets a negative result keep its sign in the 64-bit field: -1 becomes
    // 0xFFFFFFFFFFFFFFFF.
    d.dmcli_ue_retcode = static_cast<uint64_t>(static_cast<int64_t>(f_result));
    d.dmcli_ue_rootgen = node_gen(f_root);
    return send_record(node_fc(f_root), f_event, DmigCliEventUnMountDFields, d, DMIG_CLI_UNMOUNT_SIZE);
}

ZrError_t FsmDmigEventRename(zrnode_t *f_oldparent, const char *f_oldname, zrnode_t *f_newparent,
                             const char *f_newname, uint32_t f_rval, int f_event)
{
    auto *d = static_cast<DmigCliEventRenameD_t *>(zrZoneAlloc(sizeof(DmigCliEventRenameD_t), ALLOC_NOSLEEP, rawZone));
    if (d == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(d, 0, sizeof *d);
    d->dmcli_rn_old_parent = f_oldparent->zr_cookie;
    d->dmcli_rn_new_parent = f_newparent->zr_cookie;
    d->dmcli_rn_rval = f_rval;
    d->dmcli_rn_old_parentgen = node_gen(f_oldparent);
    d->dmcli_rn_new_parentgen = node_gen(f_newparent);
    copy_name(d->dmcli_rn_old_name, f_oldname);
    copy_name(d->dmcli_rn_new_name, f_newname);
    // One message covers both directories and travels over the old parent's connection.
    ZrError_t err = send_record(node_fc(f_oldparent), f_event, DmigCliEventRenameDFields, *d, DMIG_CLI_RENAME_SIZE);
    zrZoneFree(d, sizeof *d, rawZone);
    return err;
}

ZrError_t FsmDmigEventCreate(zrnode_t *f_parent, zrnode_t *f_child, uint64_t f_mode, const char *f_name, int64_t f_rc,
                             int f_event)
{
    auto *d = static_cast<DmigCliEventCreateD_t *>(zrZoneAlloc(sizeof(DmigCliEventCreateD_t), ALLOC_NOSLEEP, rawZone));
    if (d == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(d, 0, sizeof *d);
    d->dmcli_cr_parent = f_parent->zr_cookie;
    d->dmcli_cr_parentgen = node_gen(f_parent);
    // The child is optional: with a null f_child its cookie and generation stay zero, while the
    // name and f_rc still go out.
    if (f_child != nullptr) {
        d->dmcli_cr_child = f_child->zr_cookie;
        d->dmcli_cr_childgen = node_gen(f_child);
    }
    d->dmcli_cr_mode = f_mode;
    d->dmcli_cr_rval = static_cast<uint64_t>(f_rc);
    copy_name(d->dmcli_cr_name, f_name);
    ZrError_t err = send_record(node_fc(f_parent), f_event, DmigCliEventCreateDFields, *d, DMIG_CLI_CREATE_SIZE);
    zrZoneFree(d, sizeof *d, rawZone);
    return err;
}

ZrError_t FsmDmigEventRemove(zrnode_t *f_parent, uint64_t f_mode, const char *f_name, int64_t f_rc, int f_event)
{
    auto *d = static_cast<DmigCliEventRemoveD_t *>(zrZoneAlloc(sizeof(DmigCliEventRemoveD_t), ALLOC_NOSLEEP, rawZone));
    if (d == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(d, 0, sizeof *d);
    d->dmcli_rm_parent = f_parent->zr_cookie;
    d->dmcli_rm_parentgen = node_gen(f_parent);
    d->dmcli_rm_mode = f_mode;
    d->dmcli_rm_rval = static_cast<uint64_t>(f_rc);
    copy_name(d->dmcli_rm_name, f_name);
    ZrError_t err = send_record(node_fc(f_parent), f_event, DmigCliEventRemoveDFields, *d, DMIG_CLI_REMOVE_SIZE);
    zrZoneFree(d, sizeof *d, rawZone);
    return err;
}

ZrError_t FsmDmigEventReadGeneralizedZrp(zrnode_t *f_zrp, uint64_t f_off, uint64_t f_len, int f_invisible)
{
    return data_event(f_zrp, f_invisible ? DM_EVENT_INVIS_READ : DM_EVENT_READ, f_off, f_len);
}

ZrError_t FsmDmigEventRead(zrnode_t *f_zrp, uint64_t f_off, uint64_t f_len)
{
    return data_event(f_zrp, DM_EVENT_READ, f_off, f_len);
}

ZrError_t FsmDmigEventWrite(zrnode_t *f_zrp, uint64_t f_off, uint64_t f_len)
{
    return data_event(f_zrp, DM_EVENT_WRITE, f_off, f_len);
}

ZrError_t FsmDmigEventTrunc(zrnode_t *f_zrp, uint64_t f_off, uint64_t f_len)
{
    return data_event(f_zrp, DM_EVENT_TRUNCATE, f_off, f_len);
}

ZrError_t FsmDmigEventBlockLet(zrnode_t *f_zrp, int64_t f_key, uint32_t f_subtype, uint64_t f_foff, uint64_t f_len)
{
    DmigCliEventBlockLetD_t d{};
    d.dmcli_bl_inode = f_zrp->zr_cookie;
    d.dmcli_bl_key = static_cast<uint64_t>(f_key);
    d.dmcli_bl_subtype = f_subtype;
    d.dmcli_bl_file_offset = f_foff;
    d.dmcli_bl_length = f_len;
    // Generation and modification time are read in one hold, so they belong to the same state of
    // the attributes. node_gen cannot be called inside it, as it takes the same spin lock.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    d.dmcli_bl_gen = f_zrp->zr_attr.gen;
    d.dmcli_bl_mtime_sec = f_zrp->zr_attr.mtime.tv_sec;
    d.dmcli_bl_mtime_nsec = f_zrp->zr_attr.mtime.tv_nsec;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return send_record(node_fc(f_zrp), DM_EVENT_BLOCKLET, DmigCliEventBlockLetDFields, d, DMIG_CLI_BLOCKLET_SIZE);
}

// ---------------------------------------------------------------------------
// Asynchronous read events: one in flight per (cookie, generation).

namespace {

// A read event under way, linked into a bucket of the mount. Cookie and generation together are
// the key, so the same cookie with a new generation counts as another file.
struct ReadInProg {
    Link_t link;
    uint64_t cookie;
    uint32_t gen;
};

// The low five bits of the cookie pick one of 32 buckets. Cookies 0x45 and 0x25 both land in
// bucket 5, which is why find_inprog compares the full key.
ListHdr_t *inprog_list(MountInfo_t *f_mi, uint64_t f_cookie) { return &f_mi->mi_inprogreads[f_cookie & 0x1F]; }

// Needs mi_inproglock; once that is released, the entry returned may be freed by remove_inprog.
ReadInProg *find_inprog(ListHdr_t *f_h, uint64_t f_cookie, uint32_t f_gen)
{
    for (Link_t *l = f_h->h_first; l != nullptr; l = l->n_next) {
        auto *e = static_cast<ReadInProg *>(l->n_data);
        if (e->cookie == f_cookie && e->gen == f_gen)
            return e;
    }
    return nullptr;
}

// Once the entry is off the list no search can reach it, so it is freed outside the lock. The
// caller's pointer is dead afterwards.
void remove_inprog(MountInfo_t *f_mi, ReadInProg *f_e)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_inproglock, &fl);
    RemoveNode(inprog_list(f_mi, f_e->cookie), &f_e->link);
    linuxif_spinunlock_irqrestore(&f_mi->mi_inproglock, fl);
    zrZoneFree(f_e, sizeof *f_e, rawZone);
}

// The daemon's side: the read event, then everyone waiting for it wakes.
void FsmDmigEventReadQueued(zrnode_t *f_zrp, ReadInProg *f_e, uint64_t *f_range)
{
    // The error is dropped because waiters have to be woken whether or not the manager took the
    // event.
    ZrError_t err = data_event(f_zrp, DM_EVENT_READ, f_range[0], f_range[1]);
    (void)err;
    zrZoneFree(f_range, 2 * sizeof(uint64_t), rawZone);
    // The entry goes before the wake-up, so a woken thread that needs another event can queue one
    // instead of being told that one is on its way.
    MountInfo_t *mi = f_zrp->zr_mi;
    remove_inprog(mi, f_e);
    ioend(f_zrp, READ_ACCESS, 0);
    if (f_zrp->zr_readevent_cond != nullptr)
        ZrBcastRelease(f_zrp->zr_readevent_cond);
    // Read while the node is still held, as the second release may be the last. The two releases
    // match the two ZR_HOLD calls in FsmDmigAsyncRead, and the inode put matches its
    // linuxif_igrab.
    linuxif_inode *ip = f_zrp->zr_ip;
    ZR_RELE(f_zrp);
    ZR_RELE(f_zrp);
    if (ip != nullptr)
        linuxif_iput_real(ip);
}

} // namespace

ZrError_t FsmDmigAsyncRead(zrnode_t *f_zrp, uint64_t f_off, uint64_t f_len, int *f_queued)
{
    *f_queued = 0;
    // f_queued becomes 1 only if this call queued the work. It stays 0 on errors, and also when
    // ZR_OK means that an earlier event is still in flight.
    MountInfo_t *mi = f_zrp->zr_mi;
    uint64_t cookie = f_zrp->zr_cookie;
    uint32_t gen = node_gen(f_zrp);
    auto *e = static_cast<ReadInProg *>(zrZoneAlloc(sizeof(ReadInProg), ALLOC_NOSLEEP, rawZone));
    auto *range = static_cast<uint64_t *>(zrZoneAlloc(2 * sizeof(uint64_t), ALLOC_NOSLEEP, rawZone));
    if (e == nullptr || range == nullptr) {
        if (e)
            zrZoneFree(e, sizeof *e, rawZone);
        if (range)
            zrZoneFree(range, 2 * sizeof(uint64_t), rawZone);
        return ZR_ENOMEM;
    }
    e->cookie = cookie;
    e->gen = gen;
    InitNode(&e->link, e);
    range[0] = f_off;
    range[1] = f_len;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_inproglock, &fl);
        ListHdr_t *h = inprog_list(mi, cookie);
        // Search and insert share one hold, so of two threads reading the same file one inserts
        // and the other finds its entry. Both blocks were allocated beforehand to keep that hold
        // short.
        bool already = find_inprog(h, cookie, gen) != nullptr;
        if (!already)
            AppendNode(h, &e->link);
        linuxif_spinunlock_irqrestore(&mi->mi_inproglock, fl);
        if (already) {
            // A read event for this file is already on its way.
            zrZoneFree(e, sizeof *e, rawZone);
            zrZoneFree(range, 2 * sizeof(uint64_t), rawZone);
            return ZR_OK;
        }
    }
    linuxif_inode *ip = nullptr;
    // linuxif_igrab gives null for an inode that is being torn down. The list entry is then
    // withdrawn, or later reads would find it and queue nothing.
    if (f_zrp->zr_ip != nullptr && (ip = linuxif_igrab(f_zrp->zr_ip)) == nullptr) {
        zrZoneFree(range, 2 * sizeof(uint64_t), rawZone);
        remove_inprog(mi, e);
        return ZR_ESTALE;
    }
    ZR_HOLD(f_zrp);
    ZrError_t err = iostart(f_zrp, READ_ACCESS, nullptr);
    if (err == ZR_OK) {
        ZR_HOLD(f_zrp);
        // The 3 counts the real arguments, which must match the parameters of
        // FsmDmigEventReadQueued in order and type, as the cast hides a mismatch. Once queued, the
        // entry, the range and the references belong to the daemon and must not be touched here.
        err = _DebugDmonEnqReqX(&mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(FsmDmigEventReadQueued),
                                "FsmDmigEventReadQueued", 3, f_zrp, e, range, nullptr, nullptr, nullptr, nullptr,
                                nullptr, ALLOC_NOSLEEP);
        if (err == ZR_OK) {
            *f_queued = 1;
            return ZR_OK;
        }
        ZR_RELE(f_zrp);
        ioend(f_zrp, READ_ACCESS, 0);
    }
    // A failed iostart joins here, since its ioend and the second release are not due. What is
    // left is the first hold, the inode reference, the range and the entry.
    ZR_RELE(f_zrp);
    if (ip != nullptr)
        linuxif_iput_real(ip);
    zrZoneFree(range, 2 * sizeof(uint64_t), rawZone);
    remove_inprog(mi, e);
    return err;
}
