// The manager channel: messages queued for the local manager process in
// holders, read by its threads, answered by its replies; and the events it
// writes, handed to the sessions, with their outcomes read back. Lock
// order: record list, record, the record's reader spin lock, holder spin
// lock; the holder-list and token spin locks are taken alone.
#include "client/dmiglib/dmig.h"

#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"

extern ModuleLogInfo_t dmigfs_log;

namespace {

#define MSGH_DONE 0x1u        // answered (or its outcome read): the requester may go
#define MSGH_ABANDONED 0x2u   // its requester went away after it was read

struct dmigfs_msgh {
    uint64_t dmfs_msgh_token;
    zrspinlock_t dmfs_msgh_spin;     // state, and the requester's sleep
    bcastlock_t dmfs_msgh_bcast;
    uint8_t *dmfs_msgh_msg;          // the requester's message; none once abandoned
    uint32_t dmfs_msgh_msglen;
    uint32_t dmfs_msgh_error;
    uint32_t dmfs_msgh_state;
    Link_t dmfs_msgh_link;           // in a record's queue (record lock)
    Link_t dmfs_msgh_alloc;          // every allocated holder (g_msgh_spinlock)
};

zrspinlock_t g_token_lock = LINUXIF_SPINLOCK_INITIALIZER;
uint64_t dmfs_token = 1ULL << 32;
zrspinlock_t dmfs_msgh_spinlock = LINUXIF_SPINLOCK_INITIALIZER;
ListHdr_t dmfs_msgh_alloc_list;
zrspinlock_t dmfs_msgh_waiting_lock = LINUXIF_SPINLOCK_INITIALIZER;
bcastlock_t dmfs_msgh_waiting = ZR_BCAST_INITIALIZER;
uint64_t g_msgh_freed;               // holders freed (dmfs_msgh_waiting_lock)

// No reader buffer is larger than a channel buffer: a longer message could
// never be read and would hold up the queue behind it.
uint32_t message_len_cap() { return DMIGFS_MAXBUF; }

dmigfs_msgh *msgh_alloc()
{
    auto *h = static_cast<dmigfs_msgh *>(zrZoneAlloc(sizeof(dmigfs_msgh), ALLOC_NOSLEEP, dmigmsghZone));
    if (h == nullptr)
        return nullptr;
    linuxif_memset(h, 0, sizeof *h);
    linuxif_spinlock_init(&h->dmfs_msgh_spin);
    ZrBcastInit(&h->dmfs_msgh_bcast);
    InitNode(&h->dmfs_msgh_link, h);
    InitNode(&h->dmfs_msgh_alloc, h);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&dmfs_msgh_spinlock, &fl);
    AppendNode(&dmfs_msgh_alloc_list, &h->dmfs_msgh_alloc);
    linuxif_spinunlock_irqrestore(&dmfs_msgh_spinlock, fl);
    return h;
}

void msgh_free(dmigfs_msgh *h)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&dmfs_msgh_spinlock, &fl);
    RemoveNode(&dmfs_msgh_alloc_list, &h->dmfs_msgh_alloc);
    linuxif_spinunlock_irqrestore(&dmfs_msgh_spinlock, fl);
    ZrBcastDestroy(&h->dmfs_msgh_bcast);
    zrZoneFree(h, sizeof *h, dmigmsghZone);
    linuxif_spinlock_irqsave(&dmfs_msgh_waiting_lock, &fl);
    g_msgh_freed++;
    ZrBcastRelease(&dmfs_msgh_waiting);
    linuxif_spinunlock_irqrestore(&dmfs_msgh_waiting_lock, fl);
}

// Takes a holder off whatever queue holds it (record lock held).
void unqueue(dmigfs_msgh *h)
{
    if (h->dmfs_msgh_link.n_hdr != nullptr)
        RemoveNode(h->dmfs_msgh_link.n_hdr, &h->dmfs_msgh_link);
}

// Answers the requester (record lock held).
void complete(dmigfs_msgh *h, ZrError_t f_err)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&h->dmfs_msgh_spin, &fl);
    h->dmfs_msgh_error = static_cast<uint32_t>(f_err);
    h->dmfs_msgh_state |= MSGH_DONE;
    ZrBcastRelease(&h->dmfs_msgh_bcast);
    linuxif_spinunlock_irqrestore(&h->dmfs_msgh_spin, fl);
}

// Answers the requester and releases the record. The requester's first
// step is to take the record, so it goes before the wake-up leaves this
// thread (when it lets go of its last spin lock): the record's reader lock,
// which lives as long as the record, is held across. Not the holder's: a
// requester that was interrupted meanwhile frees the holder as soon as it
// has the record.
void complete_and_unlock(dmigfs_fsm *f, dmigfs_msgh *h, ZrError_t f_err)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f->dmfs_fsm_bcast_lock, &fl);
    complete(h, f_err);
    dmfs_fsm_unlock(f);
    linuxif_spinunlock_irqrestore(&f->dmfs_fsm_bcast_lock, fl);
}

dmigfs_msgh *waiting_holder(dmigfs_fsm *f, uint64_t f_token)
{
    for (Link_t *l = f->dmfs_fsm_waitq.h_first; l != nullptr; l = l->n_next) {
        auto *h = static_cast<dmigfs_msgh *>(l->n_data);
        if (h->dmfs_msgh_token == f_token && !(h->dmfs_msgh_state & MSGH_DONE))
            return h;
    }
    return nullptr;
}

// A holder, or a wait until one is freed (21 when interrupted). The record
// is locked on entry and exit unless an error is returned.
ZrError_t get_holder(uint64_t f_fsid, dmigfs_fsm **f_fsmp, dmigfs_msgh **f_hp)
{
    for (;;) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&dmfs_msgh_waiting_lock, &fl);
        uint64_t freed = g_msgh_freed;
        linuxif_spinunlock_irqrestore(&dmfs_msgh_waiting_lock, fl);
        if ((*f_hp = msgh_alloc()) != nullptr)
            return ZR_OK;
        dmfs_fsm_unlock(*f_fsmp);
        linuxif_spinlock_irqsave(&dmfs_msgh_waiting_lock, &fl);
        ZrError_t err = ZR_OK;
        if (g_msgh_freed == freed)
            err = ZrBcastWait(&dmfs_msgh_waiting, 0, &dmfs_msgh_waiting_lock, fl, 1);
        else
            linuxif_spinunlock_irqrestore(&dmfs_msgh_waiting_lock, fl);
        if (err != ZR_OK)
            return err;
        if ((err = dmfs_find_fsm_and_lock(f_fsid, f_fsmp, 1)) != ZR_OK)
            return err;
        if ((*f_fsmp)->dmfs_fsm_process == 0) {
            dmfs_fsm_unlock(*f_fsmp);
            return ZR_ENOENT;
        }
    }
}

} // namespace

void DmigFsMsghInit(void)
{
    (void)DmigFsInit();
    InitHdr(&dmfs_msgh_alloc_list);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_token_lock, &fl);
    dmfs_token = 1ULL << 32;
    linuxif_spinunlock_irqrestore(&g_token_lock, fl);
}

void DmigFsMsghFreeAll(void)
{
    for (;;) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&dmfs_msgh_spinlock, &fl);
        Link_t *l = dmfs_msgh_alloc_list.h_first;
        linuxif_spinunlock_irqrestore(&dmfs_msgh_spinlock, fl);
        if (l == nullptr)
            return;
        msgh_free(static_cast<dmigfs_msgh *>(l->n_data));
    }
}

uint32_t dmfs_msgh_allocated(void)
{
    uint32_t n = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&dmfs_msgh_spinlock, &fl);
    for (Link_t *l = dmfs_msgh_alloc_list.h_first; l != nullptr; l = l->n_next)
        n++;
    linuxif_spinunlock_irqrestore(&dmfs_msgh_spinlock, fl);
    return n;
}

void dmfs_msgh_free_queue(ListHdr_t *f_q)
{
    while (auto *h = static_cast<dmigfs_msgh *>(RemoveFirstNode(f_q)))
        msgh_free(h);
}

uint64_t dmfs_next_token(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_token_lock, &fl);
    uint64_t t = ++dmfs_token;
    linuxif_spinunlock_irqrestore(&g_token_lock, fl);
    return t;
}

void dmfs_requeue_unanswered(dmigfs_fsm *f_fsm)
{
    Link_t *next = nullptr;
    for (Link_t *l = f_fsm->dmfs_fsm_waitq.h_first; l != nullptr; l = next) {
        next = l->n_next;
        auto *h = static_cast<dmigfs_msgh *>(l->n_data);
        if (h->dmfs_msgh_state & MSGH_ABANDONED) {
            RemoveNode(&f_fsm->dmfs_fsm_waitq, l);
            msgh_free(h);
        } else if (!(h->dmfs_msgh_state & MSGH_DONE)) {
            RemoveNode(&f_fsm->dmfs_fsm_waitq, l);
            AppendNode(&f_fsm->dmfs_fsm_pendq, l);
        }
    }
}

ZrError_t DmigFsEnqueue(uint64_t f_fsid, int f_msgclass, int32_t f_func, uint8_t *f_msg, uint32_t f_len)
{
    if (f_len < DMFS_HDR_SIZE)
        return ZR_EINVAL;
    if (f_func != DMIGFS_OUTCOME)
        DmfsHdrEncode(f_msg, f_len, f_len, static_cast<uint8_t>(f_msgclass), 0, static_cast<uint16_t>(f_func), 0, 0);
    dmigfs_fsm *f = nullptr;
    ZrError_t err = dmfs_find_fsm_and_lock(f_fsid, &f, 1);
    if (err != ZR_OK)
        return err;
    if (f->dmfs_fsm_process == 0) {
        dmfs_fsm_unlock(f);
        return ZR_ENOENT;
    }
    dmigfs_msgh *h = nullptr;
    if ((err = get_holder(f_fsid, &f, &h)) != ZR_OK)
        return err;
    if (f_func != DMIGFS_OUTCOME)
        DmPut64(f_msg, f_len, DMFS_HDR_COOKIE, dmfs_next_token());
    h->dmfs_msgh_token = DmGet64(f_msg, f_len, DMFS_HDR_COOKIE);
    h->dmfs_msgh_msg = f_msg;
    h->dmfs_msgh_msglen = f_len;
    AppendNode(&f->dmfs_fsm_pendq, &h->dmfs_msgh_link);

    // The reader's first step is to take the record: it is released before
    // the wake-up leaves this thread (when it lets go of its last spin lock).
    // Lock order: the record's reader lock, then the holder's.
    linuxif_irqflags_t fl, rfl;
    linuxif_spinlock_irqsave(&f->dmfs_fsm_bcast_lock, &rfl);
    ZrBcastSignal(&f->dmfs_fsm_bcast);
    linuxif_spinlock_irqsave(&h->dmfs_msgh_spin, &fl);
    dmfs_fsm_unlock(f);
    linuxif_spinunlock_irqrestore(&f->dmfs_fsm_bcast_lock, rfl);
    ZrError_t werr = ZR_OK;
    while (!(h->dmfs_msgh_state & MSGH_DONE)) {
        // A reader or a session answers outcomes and most requests at once.
        werr = ZrBcastWaitBrief(&h->dmfs_msgh_bcast, 0, &h->dmfs_msgh_spin, fl, 1);
        linuxif_spinlock_irqsave(&h->dmfs_msgh_spin, &fl);
        if (werr != ZR_OK)
            break;
    }
    linuxif_spinunlock_irqrestore(&h->dmfs_msgh_spin, fl);

    // The record lives until unload, so this finds it; no signal may stop
    // the clean-up.
    (void)dmfs_find_fsm_and_lock(f_fsid, &f, 1, ZR_LOCK_NOINTR);
    if (h->dmfs_msgh_state & MSGH_DONE) {
        unqueue(h);
        err = static_cast<ZrError_t>(h->dmfs_msgh_error);
        dmfs_fsm_unlock(f);
        msgh_free(h);
        return err;
    }
    if (h->dmfs_msgh_link.n_hdr == &f->dmfs_fsm_pendq) {
        unqueue(h);
        dmfs_fsm_unlock(f);
        msgh_free(h);
        return werr;
    }
    // Read but not answered: the reply that finds it, or the next
    // registration, frees it; the message is the caller's and goes now.
    h->dmfs_msgh_state |= MSGH_ABANDONED;
    h->dmfs_msgh_msg = nullptr;
    dmfs_fsm_unlock(f);
    return werr;
}

ZrError_t dmfs_read(uint64_t f_fsid, void *f_ubuf, uint32_t f_size)
{
    dmigfs_fsm *f = nullptr;
    ZrError_t err = dmfs_find_fsm_and_lock(f_fsid, &f, 1);
    if (err != ZR_OK)
        return err;
    for (;;) {
        auto *h = f->dmfs_fsm_pendq.h_first ? static_cast<dmigfs_msgh *>(f->dmfs_fsm_pendq.h_first->n_data) : nullptr;
        if (h == nullptr) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&f->dmfs_fsm_bcast_lock, &fl);
            dmfs_fsm_unlock(f);
            // A busy manager process's next message follows soon.
            if ((err = ZrBcastWaitBrief(&f->dmfs_fsm_bcast, 0, &f->dmfs_fsm_bcast_lock, fl, 1)) != ZR_OK)
                return err;
            if ((err = dmfs_find_fsm_and_lock(f_fsid, &f, 1)) != ZR_OK)
                return err;
            continue;
        }
        uint8_t *m = h->dmfs_msgh_msg;
        uint32_t len = h->dmfs_msgh_msglen;
        if (len > message_len_cap()) {
            // Too long for any reader: its requester learns it at once.
            uint8_t cls = 0;
            DmGetBytes(m, len, DMFS_HDR_CLASS, &cls, 1);
            ZRTRACE(dmigfs_log, 0x7, "DMIG msg length/%d  class/%d\n", static_cast<int>(len), cls);
            unqueue(h);
            complete(h, ZR_E2BIG);
            continue;
        }
        if (f_size < len) {
            dmfs_fsm_unlock(f);
            return ZR_E2BIG;
        }
        unqueue(h);
        if (linuxif_copy_to_user(f_ubuf, m, len) != 0) {
            complete(h, ZR_EFAULT);
            dmfs_fsm_unlock(f);
            return ZR_EFAULT;
        }
        AppendNode(&f->dmfs_fsm_waitq, &h->dmfs_msgh_link);
        if (DmGet16(m, len, DMFS_HDR_SUBTYPE) == DMIGFS_OUTCOME)
            complete_and_unlock(f, h, ZR_OK);
        else
            dmfs_fsm_unlock(f);
        return ZR_OK;
    }
}

ZrError_t dmfs_read_reply(uint64_t f_fsid, void *f_ubuf, uint32_t f_size)
{
    if (f_size < DMFS_HDR_SIZE)
        return ZR_EINVAL;
    uint8_t hdr[DMFS_HDR_SIZE];
    if (linuxif_copy_from_user(hdr, f_ubuf, sizeof hdr) != 0)
        return ZR_EFAULT;
    uint64_t cookie = DmGet64(hdr, sizeof hdr, DMFS_HDR_COOKIE);
    dmigfs_fsm *f = nullptr;
    ZrError_t err = dmfs_find_fsm_and_lock(f_fsid, &f, 1);
    if (err != ZR_OK)
        return err;
    dmigfs_msgh *h = waiting_holder(f, cookie);
    if (h == nullptr) {
        // The request is gone: the reply is dropped.
        dmfs_fsm_unlock(f);
        return ZR_OK;
    }
    if (h->dmfs_msgh_state & MSGH_ABANDONED) {
        unqueue(h);
        dmfs_fsm_unlock(f);
        msgh_free(h);
        return ZR_OK;
    }
    // The reply takes the request's place: never longer than it.
    if (f_size > h->dmfs_msgh_msglen) {
        dmfs_fsm_unlock(f);
        return ZR_E2BIG;
    }
    err = linuxif_copy_from_user(h->dmfs_msgh_msg, f_ubuf, f_size) != 0 ? ZR_EFAULT : ZR_OK;
    complete_and_unlock(f, h, err);
    return ZR_OK;
}

ZrError_t dmfs_write(uint64_t f_fsid, void *f_ubuf, uint32_t f_size)
{
    dmig_session_globals_init();
    if (f_size < DMFS_HDR_SIZE)
        return ZR_EINVAL;
    auto *m = static_cast<uint8_t *>(zrZoneAlloc(f_size, ALLOC_NOSLEEP, rawZone));
    if (m == nullptr)
        return ZR_ENOMEM;
    if (linuxif_copy_from_user(m, f_ubuf, f_size) != 0) {
        zrZoneFree(m, f_size, rawZone);
        return ZR_EFAULT;
    }
    ZrError_t derr = dmfs_write_dispatch(f_fsid, m, f_size);
    if (derr != ZR_OK) {
        uint8_t st = 255;
        DmPutBytes(m, f_size, DMFS_HDR_STATUS, &st, 1);
        DmPut16(m, f_size, DMFS_HDR_EXTERR, static_cast<uint16_t>(derr));
    }
    DmPut16(m, f_size, DMFS_HDR_SUBTYPE, DMIGFS_OUTCOME);
    uint8_t cls = 0;
    DmGetBytes(m, f_size, DMFS_HDR_CLASS, &cls, 1);
    ZrError_t err = DmigFsEnqueue(f_fsid, cls, DMIGFS_OUTCOME, m, f_size);
    ZRTRACE(dmigfs_log, 0x2, "dmfs_write: dispatch %d outcome %d\n", static_cast<int>(derr), static_cast<int>(err));
    zrZoneFree(m, f_size, rawZone);
    return err;
}

namespace {

// The data record of a written event, decoded after the checks: inside
// the message, at least as long as the record, names terminated.
template <typename Fields, typename T>
ZrError_t event_record(const uint8_t *f_msg, uint32_t f_off, uint32_t f_len, uint32_t f_size, Fields f_fields,
                       T *f_rec)
{
    if (f_len < f_size)
        return ZR_EINVAL;
    return DmChanDecode(f_fields, *f_rec, f_msg + f_off, f_size) == 0 ? ZR_OK : ZR_EINVAL;
}

ZrError_t dispatch_data(uint64_t f_fsid, int f_event, const uint8_t *f_msg, uint32_t f_off, uint32_t f_len)
{
    DmigCliEventReadD_t d{};
    ZrError_t err = event_record(f_msg, f_off, f_len, DMIG_CLI_DATA_SIZE, DmigCliEventReadDFields, &d);
    if (err != ZR_OK)
        return err;
    if ((d.dmcli_rd_inode & DM_INO_MASK) == 0)
        return ZR_EINVAL;
    return dmig_send_data_event(f_fsid, f_event, d.dmcli_rd_inode, d.dmcli_rd_inodegen,
                                static_cast<int64_t>(d.dmcli_rd_offset), d.dmcli_rd_length);
}

ZrError_t dispatch_nospace(uint64_t f_fsid, int f_event, const uint8_t *f_msg, uint32_t f_off, uint32_t f_len)
{
    DmigCliEventNospaceD_t d{};
    ZrError_t err = event_record(f_msg, f_off, f_len, DMIG_CLI_NOSPACE_SIZE, DmigCliEventNospaceDFields, &d);
    if (err != ZR_OK)
        return err;
    return dmig_send_namesp_event(f_fsid, f_event, d.dmcli_ns_inode, d.dmcli_ns_inodegen, 0, 0, nullptr, nullptr, 0,
                                  0, DM_MSGTYPE_SYNC);
}

} // namespace

ZrError_t dmfs_write_dispatch(uint64_t f_fsid, const uint8_t *f_msg, uint32_t f_len)
{
    if (f_len < DMIG_CLI_DATA_OFFSET)
        return ZR_EINVAL;
    uint32_t total = DmfsHdrLength(f_msg, f_len);
    if (total > f_len || total < DMIG_CLI_DATA_OFFSET)
        return ZR_EINVAL;
    if (DmGet16(f_msg, f_len, DMFS_HDR_SUBTYPE) != DMIG_CLI_EVENT_SUBTYPE)
        return ZR_EINVAL;
    uint64_t set = DmGet64(f_msg, f_len, DMFS_EVH_EVENTSET);
    uint32_t off = DmGet32(f_msg, f_len, DMFS_EVH_DATA_OFFSET), len = DmGet32(f_msg, f_len, DMFS_EVH_DATA_LENGTH);
    if (off < DMIG_CLI_DATA_OFFSET || uint64_t{off} + len > total)
        return ZR_EINVAL;
    ZRTRACE(dmigfs_log, 0x1, "dmfs_write_dispatch: set 0x%llx\n", static_cast<unsigned long long>(set));
    if (set == 0x2) {
        DmigCliEventMountD_t d{};
        ZrError_t err = event_record(f_msg, off, len, DMIG_CLI_MOUNT_SIZE, DmigCliEventMountDFields, &d);
        if (err != ZR_OK)
            return err;
        return dmig_send_mount_event(f_fsid, DM_EVENT_MOUNT, d.dmcli_me_root, d.dmcli_me_rootgen, d.dmcli_me_under,
                                     d.dmcli_me_undergen, d.dmcli_me_mountpnt, d.dmcli_me_fsname, d.dmcli_me_mode,
                                     DM_MSGTYPE_ASYNC_MSG);
    }
    if (set == 0x8) {
        DmigCliEventUnMountD_t d{};
        ZrError_t err = event_record(f_msg, off, len, DMIG_CLI_UNMOUNT_SIZE, DmigCliEventUnMountDFields, &d);
        if (err != ZR_OK)
            return err;
        return dmig_send_namesp_event(f_fsid, DM_EVENT_UNMOUNT, d.dmcli_ue_root, d.dmcli_ue_rootgen, 0, 0, nullptr,
                                      nullptr, d.dmcli_ue_mode, static_cast<int32_t>(d.dmcli_ue_retcode),
                                      DM_MSGTYPE_ASYNC_MSG);
    }
    if (set == 0x400) {
        DmigCliEventRenameD_t d{};
        ZrError_t err = event_record(f_msg, off, len, DMIG_CLI_RENAME_SIZE, DmigCliEventRenameDFields, &d);
        if (err != ZR_OK)
            return err;
        return dmig_send_namesp_event(f_fsid, DM_EVENT_RENAME, d.dmcli_rn_old_parent, d.dmcli_rn_old_parentgen,
                                      d.dmcli_rn_new_parent, d.dmcli_rn_new_parentgen, d.dmcli_rn_old_name,
                                      d.dmcli_rn_new_name, 0, 0, DM_MSGTYPE_SYNC);
    }
    if (set == 0x100000) {
        DmigCliEventDestroyD_t d{};
        ZrError_t err = event_record(f_msg, off, len, DMIG_CLI_DESTROY_SIZE, DmigCliEventDestroyDFields, &d);
        if (err != ZR_OK)
            return err;
        if (d.dmcli_de_attr_len > DM_DMATTR_MAX)
            return ZR_EINVAL;
        return dmig_send_destroy_event(f_fsid, DM_EVENT_DESTROY, d.dmcli_de_inode, d.dmcli_de_inodegen,
                                       d.dmcli_de_attr_name, d.dmcli_de_attr_copy, d.dmcli_de_attr_len,
                                       DM_MSGTYPE_ASYNC_MSG);
    }
    if (set == 0x10000000) {
        DmigCliEventBlockLetD_t d{};
        ZrError_t err = event_record(f_msg, off, len, DMIG_CLI_BLOCKLET_SIZE, DmigCliEventBlockLetDFields, &d);
        if (err != ZR_OK)
            return err;
        return dmig_send_blocklet_event(f_fsid, d.dmcli_bl_subtype, d.dmcli_bl_inode, d.dmcli_bl_gen,
                                        static_cast<int64_t>(d.dmcli_bl_key),
                                        static_cast<int64_t>(d.dmcli_bl_file_offset), d.dmcli_bl_length);
    }
    if (set == (1ULL << DM_EVENT_NOSPACE) || set == (1ULL << DM_EVENT_INGEST_NOSPACE))
        return dispatch_nospace(f_fsid, __builtin_ctzll(set), f_msg, off, len);
    // Read, write, truncate; the ingest and entire-file kinds; invisible read.
    const uint64_t data_events = 0x70000ULL | 0x1F00000000ULL | (1ULL << DM_EVENT_INVIS_READ);
    if (set != 0 && (set & (set - 1)) == 0 && (set & data_events) != 0)
        return dispatch_data(f_fsid, __builtin_ctzll(set), f_msg, off, len);
    return ZR_EINVAL;
}
