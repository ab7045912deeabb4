// Data-management sessions: their event queues, tokens and responses, and
// the dispositions that say which session receives which event of which
// file system. Lock order: file-system record list, file-system record,
// session list, session, message; the token spin lock is taken alone.
#include "client/dmiglib/dmig.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnodecache.h"

// Queues data-management events for sessions and carries the answers back. A send function builds
// a message, deliver asks the file system's disposition table which session takes the event, and
// dmig_enqueue_msg puts it on that session's pending queue. dmig_get_events copies it to the
// manager; a synchronous message then moves to the delivered queue, while its sender sleeps until
// dmig_respond_event finds it by token. A message lives until both the sender's hold and the
// queue's hold are gone. Mount events skip the disposition table and go to sessions flagged for
// them.
extern ModuleLogInfo_t dmig_log;

namespace {
const char zr_srcfile[] = "client/dmiglib/dmigsess";

// Statically initialised, so it can guard the very first call, before the list lock itself has
// been set up.
zrspinlock_t g_init_lock = LINUXIF_SPINLOCK_INITIALIZER;
int dmig_session_initted;           // under g_init_lock
zrRwlock_t dmig_SESSq_global_lock;  // the session list and its count
ListHdr_t dmig_sessions;            // creation order
uint64_t dmig_session_count;
uint32_t dmig_session_number;       // last id handed out
// Covers the token and the sequence counter, so both numbers of a message are drawn in one hold.
zrspinlock_t dmig_token_global_lock = LINUXIF_SPINLOCK_INITIALIZER;
int32_t dmig_token = 1;             // next token
uint32_t dmig_sequence;             // last sequence number

// A kernel copy of a user record.
struct URec {
    // The record size n must not exceed this buffer: in and out copy n bytes without a check of
    // their own. The buffer starts zeroed, so a partly filled record carries no stack data back to
    // the user.
    uint8_t b[DM_SESS_INFO_LEN + 16];
    uint32_t n;
    explicit URec(uint32_t f_n) : b{}, n(f_n) {}
    ZrError_t in(const void *f_u) { return linuxif_copy_from_user(b, f_u, n) != 0 ? ZR_EFAULT : ZR_OK; }
    ZrError_t out(void *f_u) const { return linuxif_copy_to_user(f_u, b, n) != 0 ? ZR_EFAULT : ZR_OK; }
    uint32_t u32(size_t f_off) const { return DmGet32(b, n, f_off); }
    uint64_t u64(size_t f_off) const { return DmGet64(b, n, f_off); }
    void put32(size_t f_off, uint32_t v) { DmPut32(b, n, f_off, v); }
    void put64(size_t f_off, uint64_t v) { DmPut64(b, n, f_off, v); }
    // User pointers travel as 64-bit fields. The result is still a user address, fit for
    // linuxif_copy_to_user but not for direct access.
    void *uaddr(size_t f_off) const { return reinterpret_cast<void *>(static_cast<uintptr_t>(u64(f_off))); }
};

// With flag 0 the wait for the lock can fail, so callers test the result and on an error leave
// without list_unlock. Teardown uses ZR_LOCK_NOINTR instead.
ZrError_t list_lock() { return zrAcqWriteLock(&dmig_SESSq_global_lock, 0); }
// Look-ups share the list: only creation, take-over and removal change it.
ZrError_t list_lock_shared() { return zrAcqReadLock(&dmig_SESSq_global_lock, 0); }
void list_unlock() { zrRelLock(&dmig_SESSq_global_lock); }

// Needs the list lock, shared at least. A session marked DMIG_SESS_DYING is still found, so
// callers test that flag under the session's own lock.
dmig_sess *find_locked_list(uint32_t f_sid)
{
    for (Link_t *l = dmig_sessions.h_first; l != nullptr; l = l->n_next) {
        auto *s = static_cast<dmig_sess *>(l->n_data);
        if (s->dmig_sess_id == f_sid)
            return s;
    }
    return nullptr;
}

// Needs the session's lock. A sleeping reader counts as work because it touches the record again
// when it wakes.
bool busy(const dmig_sess *s)
{
    return s->dmig_sess_pendingQ_cnt != 0 || s->dmig_sess_deliveredQ_cnt != 0 || s->dmig_sess_waiting_cnt != 0;
}

// Session texts are 256 bytes with their NUL; one that is not terminated
// within them is refused rather than cut.
ZrError_t read_info(const URec &r, size_t f_off, char *f_info)
{
    // The bytes behind the NUL are cleared, so leftovers in the user's buffer are not stored. For
    // abc the NUL is at index 3 and the 253 bytes from there are zeroed.
    for (uint32_t i = 0; i < DM_SESS_INFO_LEN; i++) {
        f_info[i] = static_cast<char>(r.b[f_off + i]);
        if (f_info[i] == 0) {
            linuxif_memset(f_info + i, 0, DM_SESS_INFO_LEN - i);
            return ZR_OK;
        }
    }
    return ZR_EINVAL;
}

// The session must be off the list and its lock released, since that lock is destroyed here.
void free_session(dmig_sess *s)
{
    // A sender that released the session while it still held this lock
    // (waking readers) is done with it once the lock is ours.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&s->dmig_sess_bcast_lock, &fl);
    linuxif_spinunlock_irqrestore(&s->dmig_sess_bcast_lock, fl);
    zrDelRwlock(&s->dmig_sess_lock);
    ZrBcastDestroy(&s->dmig_sess_bcast);
    zrZoneFree(s, sizeof *s, dmigsessZone);
}

// Descriptor, header and payload are one allocation, so a single free of dmig_msg_alloc bytes
// covers them. hold_put calls this once both hold counts are zero.
void free_msg(dmig_msg *m)
{
    zrDelRwlock(&m->dmig_msg_lock);
    ZrBcastDestroy(&m->dmig_msg_bcast);
    zrZoneFree(m, m->dmig_msg_alloc, rawZone);
}

// Wakes a message's sender if it may still wait (message spin lock held).
void wake_sender_spinlocked(dmig_msg *m)
{
    // A count of zero means that the sender has stopped waiting and dropped its hold, so nobody is
    // left to wake.
    if (m->dmig_msg_event_hold != 0)
        ZrBcastRelease(&m->dmig_msg_bcast);
}

// Stores a response; f_wake: and wakes the sender.
void store_response(dmig_msg *m, uint16_t f_response, ZrError_t f_reply, bool f_wake)
{
    // Response, reply and DMIG_MSG_RESPONDED change in one hold, so a sender that sees the flag
    // also sees the reply. The error is kept in 16 bits and has to fit them.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&m->dmig_msg_spin, &fl);
    m->dmig_msg_response = f_response;
    m->dmig_msg_reply = static_cast<uint16_t>(f_reply);
    m->dmig_msg_flags |= DMIG_MSG_RESPONDED;
    if (f_wake)
        wake_sender_spinlocked(m);
    linuxif_spinunlock_irqrestore(&m->dmig_msg_spin, fl);
}

// A message whose sender may still wait: responded with f_reply and woken.
void respond_locked(dmig_msg *m, uint16_t f_response, ZrError_t f_reply)
{
    store_response(m, f_response, f_reply, true);
}

// Needs the lock of the session that owns the queue. The token is read from the encoded header,
// the same bytes the manager was given.
dmig_msg *find_token(ListHdr_t *q, int32_t f_token)
{
    for (Link_t *l = q->h_first; l != nullptr; l = l->n_next) {
        auto *m = static_cast<dmig_msg *>(l->n_data);
        if (static_cast<int32_t>(DmGet32(dmig_msg_hdr(m), m->dmig_msg_totlen, DM_EVMSG_TOKEN)) == f_token)
            return m;
    }
    return nullptr;
}

// Empties a session that is going away: queued messages lose the queue's
// hold, and synchronous senders still waiting are answered.
void drain_session(dmig_sess *s)
{
    ListHdr_t *queues[] = {&s->dmig_sess_pending_q, &s->dmig_sess_delivered_q};
    for (ListHdr_t *q : queues) {
        // The answer is stored before the hold is dropped, because that drop frees the message if
        // the sender has already left. Senders still waiting return from dmig_enqueue_msg with
        // ZR_ENOENT.
        while (auto *m = static_cast<dmig_msg *>(RemoveFirstNode(q))) {
            if (m->dmig_msg_flags & DMIG_MSG_SYNC)
                respond_locked(m, DM_RESP_ABORT, ZR_ENOENT);
            dmig_msg_appl_hold_put(m);
        }
    }
    s->dmig_sess_pendingQ_cnt = s->dmig_sess_deliveredQ_cnt = 0;
}

// Unlinks a session (list lock held) and frees it.
void unlink_session(dmig_sess *s)
{
    // The record itself stays allocated: callers release the session and list locks and then call
    // free_session.
    if (dmig_session_count == 0)
        ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "dmig_session_count > 0");
    RemoveNode(&dmig_sessions, &s->dmig_sess_link);
    dmig_session_count--;
}

// A null string counts as empty, and no byte at or beyond lim is read, so an unterminated name is
// cut at lim.
size_t bounded_len(const char *s, size_t lim)
{
    size_t n = 0;
    while (s != nullptr && n < lim && s[n] != 0)
        n++;
    return n;
}

// Appends a variable-data item after *f_next in the payload and points the
// structure's (offset, length) pair at it.
void put_item(dmig_msg *m, size_t f_field, uint32_t *f_next, const void *f_src, uint32_t f_len)
{
    // With *f_next at 40 and an item of 24 bytes, the pair becomes (40, 24), the bytes go to 40
    // through 63 and *f_next moves to 64. The message must have been built with enough reserve for
    // all its items.
    DmPutVardata(m->dmig_msg_data, m->dmig_msg_length, f_field, *f_next, f_len);
    DmPutBytes(m->dmig_msg_data, m->dmig_msg_length, *f_next, f_src, f_len);
    *f_next += f_len;
}

// A name item with its NUL (the reserve is zeroed).
void put_name(dmig_msg *m, size_t f_field, uint32_t *f_next, const char *f_name, uint32_t f_len)
{
    // The recorded length counts the NUL: for abc, f_len is 3, the pair says 4 and *f_next moves
    // by 4. An empty name still takes one byte.
    DmPutVardata(m->dmig_msg_data, m->dmig_msg_length, f_field, *f_next, f_len + 1);
    if (f_len != 0)
        DmPutBytes(m->dmig_msg_data, m->dmig_msg_length, *f_next, f_name, f_len);
    *f_next += f_len + 1;
}

// Finds the session that holds the event's disposition in the file
// system and enqueues the message there.
ZrError_t deliver(uint64_t f_fsid, int f_event, dmig_msg *m, int f_kind)
{
    dmigfs_fsm *f = nullptr;
    ZrError_t err = dmfs_find_fsm_and_lock(f_fsid, &f, 1);
    dmig_sess *s = nullptr;
    if (err == ZR_OK)
        err = dmig_find_disp_session_and_lock(f, f_event, &s);
    if (err == ZR_OK) {
        // The record is still locked only when the session lookup succeeded; on failure that
        // lookup has released it. dmig_enqueue_msg releases the session in the same way, so no
        // lock is left after this branch.
        dmfs_fsm_unlock(f);
        err = dmig_enqueue_msg(s, m, f_kind);
    }
    // Drops the sender's hold on every path. A message that was never queued has no other hold and
    // is freed here; a queued one lives on until the queue lets go.
    dmig_msg_event_hold_put(m);
    // An unmount event with no session is dropped.
    if (err == ZR_ENOENT && f_event == DM_EVENT_UNMOUNT)
        err = ZR_OK;
    ZRTRACE(dmig_log, 0x2, "dmig deliver: event %d error %d\n", f_event, static_cast<int>(err));
    return err;
}

} // namespace

void dmig_session_globals_init(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_init_lock, &fl);
    // Tested under the spin lock, so racing first callers set things up once. Later calls change
    // nothing until dmig_drop_all_sessions clears the mark.
    if (!dmig_session_initted) {
        zrInitRwlock(&dmig_SESSq_global_lock);
        InitHdr(&dmig_sessions);
        dmig_session_count = 0;
        dmig_session_number = 0;
        dmig_sequence = 0;
        dmig_token = 1;
        dmig_session_initted = 1;
    }
    linuxif_spinunlock_irqrestore(&g_init_lock, fl);
}

ZrError_t dmig_session_init(void *)
{
    dmig_session_globals_init();
    return ZR_OK;
}

void dmig_sess_unlock(dmig_sess *f_sess) { zrRelLock(&f_sess->dmig_sess_lock); }

ZrError_t dmig_find_session_and_lock(uint32_t f_sid, dmig_sess **f_sessp)
{
    *f_sessp = nullptr;
    // On ZR_OK the caller holds the session's write lock and must give it back with
    // dmig_sess_unlock. On an error nothing is locked and *f_sessp is null.
    dmig_session_globals_init();
    ZrError_t err = list_lock_shared();
    if (err != ZR_OK)
        return err;
    dmig_sess *s = find_locked_list(f_sid);
    if (s == nullptr) {
        list_unlock();
        return ZR_EINVAL;
    }
    // The session's lock is taken while the list is still locked. Released the other way round,
    // the list would let a destroy free the record between the search and this line.
    err = zrAcqWriteLock(&s->dmig_sess_lock, 0);
    list_unlock();
    if (err != ZR_OK)
        return err;
    // A session being destroyed takes no new work.
    if (s->dmig_sess_flags & DMIG_SESS_DYING) {
        dmig_sess_unlock(s);
        return ZR_EINVAL;
    }
    *f_sessp = s;
    return ZR_OK;
}

ZrError_t dmig_find_next_session_and_lock(uint32_t f_sid, uint32_t *f_nextid, dmig_sess **f_sessp)
{
    *f_sessp = nullptr;
    dmig_session_globals_init();
    ZrError_t err = list_lock_shared();
    if (err != ZR_OK)
        return err;
    dmig_sess *s = nullptr;
    // Picks the first record in list order whose id is above f_sid; 0 starts a walk, as ids begin
    // at 1. Dying sessions are returned too, so the caller has to test the flag. ZR_ENOENT marks
    // the end.
    for (Link_t *l = dmig_sessions.h_first; l != nullptr && s == nullptr; l = l->n_next) {
        auto *c = static_cast<dmig_sess *>(l->n_data);
        if (c->dmig_sess_id > f_sid)
            s = c;
    }
    if (s == nullptr) {
        list_unlock();
        return ZR_ENOENT;
    }
    err = zrAcqWriteLock(&s->dmig_sess_lock, 0);
    list_unlock();
    if (err != ZR_OK)
        return err;
    *f_nextid = s->dmig_sess_id;
    *f_sessp = s;
    return ZR_OK;
}

ZrError_t dmig_create_session(void *f_ubuf)
{
    dmig_session_globals_init();
    URec r(DM_CREATE_SESS_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    char info[DM_SESS_INFO_LEN];
    if (read_info(r, DM_CS_INFO, info) != ZR_OK)
        return ZR_EINVAL;
    if ((err = list_lock()) != ZR_OK)
        return err;
    uint32_t id = ++dmig_session_number;
    r.put32(DM_CS_NEW, id);
    // The new id reaches the user's record before any session carries it. A bad address therefore
    // fails with nothing to undo, and the number is simply skipped.
    if ((err = r.out(f_ubuf)) != ZR_OK) {
        list_unlock();
        return err;
    }
    uint32_t old = r.u32(DM_CS_OLD);
    if (old != 0) {
        // A take-over keeps the session's queues, counters and place. It
        // changes the session under its own lock, and not one being
        // destroyed: the destroy would free it after the take-over said it
        // lives on.
        dmig_sess *s = find_locked_list(old);
        if (s != nullptr && (err = zrAcqWriteLock(&s->dmig_sess_lock, 0)) != ZR_OK) {
            list_unlock();
            return err;
        }
        if (s != nullptr && (s->dmig_sess_flags & DMIG_SESS_DYING)) {
            dmig_sess_unlock(s);
            s = nullptr;
        }
        if (s != nullptr) {
            s->dmig_sess_id = id;
            linuxif_memcpy(s->dmig_sess_info, info, sizeof info);
            dmig_sess_unlock(s);
        }
        list_unlock();
        ZRTRACE(dmig_log, 0x2, "dmig_create_session: take-over of %u as %u: %s\n", old, id, s ? "done" : "none");
        return s != nullptr ? ZR_OK : ZR_EINVAL;
    }
    // The list is not locked while the record is allocated and filled. No other thread can see the
    // record until AppendNode, and the id is already reserved by the counter.
    list_unlock();
    auto *s = static_cast<dmig_sess *>(zrZoneAlloc(sizeof(dmig_sess), ALLOC_NOSLEEP, dmigsessZone));
    if (s == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(s, 0, sizeof *s);
    InitNode(&s->dmig_sess_link, s);
    zrInitRwlock(&s->dmig_sess_lock);
    linuxif_spinlock_init(&s->dmig_sess_bcast_lock);
    ZrBcastInit(&s->dmig_sess_bcast);
    InitHdr(&s->dmig_sess_pending_q);
    InitHdr(&s->dmig_sess_delivered_q);
    s->dmig_sess_id = id;
    linuxif_memcpy(s->dmig_sess_info, info, sizeof info);
    // The second wait for the list lock can fail as well; the record was never linked, so it is
    // freed directly.
    if ((err = list_lock()) != ZR_OK) {
        free_session(s);
        return err;
    }
    AppendNode(&dmig_sessions, &s->dmig_sess_link);
    dmig_session_count++;
    list_unlock();
    ZRTRACE(dmig_log, 0x2, "dmig_create_session: %u\n", id);
    return ZR_OK;
}

ZrError_t dmig_destroy_session(void *f_ubuf)
{
    URec r(DM_DESTROY_SESS_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    uint32_t id = r.u32(DM_DS_ID);
    dmig_sess *s = nullptr;
    if ((err = dmig_find_session_and_lock(id, &s)) != ZR_OK)
        return err;
    // Queued or unanswered messages and sleeping readers all keep a session alive. The caller gets
    // ZR_EBUSY and the session goes on unchanged.
    if (busy(s)) {
        dmig_sess_unlock(s);
        return ZR_EBUSY;
    }
    // Marked first: from here no disposition or event reaches it, and the
    // file-system records are walked without the session's lock.
    s->dmig_sess_flags |= DMIG_SESS_DYING;
    // The session's lock has to go before dmfs_fsm_clear_disp, because file-system records come
    // first in the lock order. The mark stands in for the lock meanwhile: a second destroy fails
    // in the look-up with ZR_EINVAL.
    dmig_sess_unlock(s);
    dmfs_fsm_clear_disp(id);
    (void)zrAcqWriteLock(&dmig_SESSq_global_lock, ZR_LOCK_NOINTR);
    (void)zrAcqWriteLock(&s->dmig_sess_lock, ZR_LOCK_NOINTR);
    // Work that found it just before the mark may have come in meanwhile.
    if (busy(s)) {
        s->dmig_sess_flags &= ~DMIG_SESS_DYING;
        dmig_sess_unlock(s);
        list_unlock();
        return ZR_EBUSY;
    }
    // Off the list under both locks, so no look-up can reach the record any more. The locks are
    // then released before free_session, which destroys one of them.
    unlink_session(s);
    dmig_sess_unlock(s);
    list_unlock();
    free_session(s);
    ZRTRACE(dmig_log, 0x2, "dmig_destroy_session: %u\n", id);
    return ZR_OK;
}

void dmig_drop_all_sessions(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_init_lock, &fl);
    int initted = dmig_session_initted;
    linuxif_spinunlock_irqrestore(&g_init_lock, fl);
    // Without the mark the list lock was never initialised and must not be taken.
    if (!initted)
        return;
    for (;;) {
        (void)zrAcqWriteLock(&dmig_SESSq_global_lock, ZR_LOCK_NOINTR);
        // Takes whatever session is first until the list is empty. The record is used after the
        // list lock is dropped, so no other thread may be destroying sessions during this call.
        auto *s = dmig_sessions.h_first ? static_cast<dmig_sess *>(dmig_sessions.h_first->n_data) : nullptr;
        list_unlock();
        if (s == nullptr)
            break;
        dmfs_fsm_clear_disp(s->dmig_sess_id);
        (void)zrAcqWriteLock(&dmig_SESSq_global_lock, ZR_LOCK_NOINTR);
        (void)zrAcqWriteLock(&s->dmig_sess_lock, ZR_LOCK_NOINTR);
        // Unlike dmig_destroy_session this does not refuse a session with queued messages: they
        // are answered or dropped, and then the session goes.
        drain_session(s);
        unlink_session(s);
        dmig_sess_unlock(s);
        list_unlock();
        free_session(s);
    }
    // The module goes: a new start begins again from id 1 and token 1.
    linuxif_spinlock_irqsave(&g_init_lock, &fl);
    dmig_session_initted = 0;
    linuxif_spinunlock_irqrestore(&g_init_lock, fl);
}

ZrError_t dmig_getall_sessions(void *f_ubuf)
{
    dmig_session_globals_init();
    URec r(DM_GETALL_SESS_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    if ((err = list_lock()) != ZR_OK)
        return err;
    // The count is written back before the room is judged, so a caller with too little learns the
    // size to ask for. With 3 sessions and room for 2, the record says 3 and the result is
    // ZR_E2BIG.
    uint32_t room = r.u32(DM_GAS_NELEM), count = static_cast<uint32_t>(dmig_session_count);
    r.put32(DM_GAS_NELEM, count);
    err = r.out(f_ubuf);
    if (err == ZR_OK && room < count)
        err = ZR_E2BIG;
    if (err != ZR_OK || count == 0) {
        list_unlock();
        return err;
    }
    uint32_t len = count * 4;
    auto *ids = static_cast<uint8_t *>(zrZoneAlloc(len, ALLOC_NOSLEEP, rawZone));
    if (ids == nullptr) {
        list_unlock();
        return ZR_ENOMEM;
    }
    uint32_t i = 0;
    // The list lock has been held since the count was read, so the walk yields exactly count ids
    // and stays inside the len bytes.
    for (Link_t *l = dmig_sessions.h_first; l != nullptr; l = l->n_next, i++)
        DmPut32(ids, len, i * 4, static_cast<dmig_sess *>(l->n_data)->dmig_sess_id);
    list_unlock();
    err = linuxif_copy_to_user(r.uaddr(DM_GAS_UBUF), ids, len) != 0 ? ZR_EFAULT : ZR_OK;
    zrZoneFree(ids, len, rawZone);
    return err;
}

ZrError_t dmig_query_session(void *f_ubuf)
{
    URec r(DM_QUERY_SESS_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    dmig_sess *s = nullptr;
    if ((err = dmig_find_session_and_lock(r.u32(DM_QS_ID), &s)) != ZR_OK)
        return err;
    // The text is copied into the kernel record under the session's lock, as a take-over may
    // rewrite it; the copy to the user happens after the unlock.
    DmPutBytes(r.b, r.n, DM_QS_INFO, s->dmig_sess_info, DM_SESS_INFO_LEN);
    dmig_sess_unlock(s);
    return r.out(f_ubuf);
}

ZrError_t dmig_set_disp(void *f_ubuf)
{
    URec r(DM_SET_DISP_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    uint32_t maxevent = r.u32(DM_SD_MAXEVENT);
    if (maxevent < 1 || maxevent > DM_EVENT_MAX)
        return ZR_EINVAL;
    uint64_t set = r.u64(DM_SD_EVENTSET) & DmEventsBelow(maxevent);
    uint32_t sid = r.u32(DM_SD_SID), hlen = r.u32(DM_SD_HANDLE_LEN);
    dmig_sess *s = nullptr;
    if (hlen == 1) {
        // The global handle carries only the mount event.
        if (static_cast<int32_t>(r.u32(DM_SD_TOKEN)) != -1 || (set & ~(1ULL << DM_EVENT_MOUNT)) != 0)
            return ZR_EINVAL;
        if ((err = dmig_find_session_and_lock(sid, &s)) != ZR_OK)
            return err;
        if (set != 0)
            s->dmig_sess_flags |= DMIG_SESS_MOUNT;
        else
            s->dmig_sess_flags &= ~DMIG_SESS_MOUNT;
        dmig_sess_unlock(s);
        return err;
    }
    if ((set & ~DM_FS_EVENT_MASK) != 0)
        return ZR_EINVAL;
    uint64_t fsid = 0;
    // The length is checked first, so the handle decoder is not sent past the handle area of the
    // record.
    if (hlen > DM_HANDLE_MAX || dmig_handle_to_fsid(r.b + DM_SD_HANDLE, hlen, &fsid) != ZR_OK)
        return ZR_EINVAL;
    dmigfs_fsm *f = nullptr;
    if ((err = dmfs_find_fsm_and_lock(fsid, &f, 1)) != ZR_OK)
        return err;
    // The file-system record is locked before the session, as the lock order demands. Holding the
    // session until the table is written keeps a destroy from marking it halfway through.
    if ((err = dmig_find_session_and_lock(sid, &s)) != ZR_OK) {
        dmfs_fsm_unlock(f);
        return err;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f->dmfs_fsm_disp_lock, &fl);
    // Events in the set go to this session even if another had them; events outside it are cleared
    // only where this session had them. For session 7, a table starting 7, 4, 0, 7 and a set of
    // events 1 and 2 gives 0, 7, 7, 0.
    for (uint32_t ev = 0; ev < DM_EVENT_MAX; ev++) {
        if ((set >> ev) & 1)
            f->dmfs_fsm_disp[ev] = sid;
        else if (f->dmfs_fsm_disp[ev] == sid)
            f->dmfs_fsm_disp[ev] = 0;
    }
    // Wakes senders that found no session for their event in dmig_find_disp_session_and_lock. They
    // look at the table again, as the change may concern another event.
    ZrBcastRelease(&f->dmfs_fsm_disp_bcast);
    linuxif_spinunlock_irqrestore(&f->dmfs_fsm_disp_lock, fl);
    dmig_sess_unlock(s);
    dmfs_fsm_unlock(f);
    ZRTRACE(dmig_log, 0x2, "dmig_set_disp: session %u set 0x%llx\n", sid, static_cast<unsigned long long>(set));
    return ZR_OK;
}

ZrError_t dmig_getall_disp(void *f_ubuf)
{
    URec r(DM_GETALL_DISP_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    uint32_t sid = r.u32(DM_GAD_SID), room = r.u32(DM_GAD_BUFLEN);
    // The session must exist; its lock is not kept while the file-system
    // records are walked (they come first in the lock order).
    dmig_sess *s = nullptr;
    if ((err = dmig_find_session_and_lock(sid, &s)) != ZR_OK)
        return err;
    dmig_sess_unlock(s);
    r.put32(DM_GAD_BUFLEN, 0);
    uint8_t *buf = nullptr;
    uint32_t bufsize = 0, used = 0;
    err = dmfs_collect_disp(sid, room, &buf, &bufsize, &used);
    // The size needed goes back in the length field together with ZR_E2BIG. If even that write
    // fails, its error is returned, since the caller has not learned the size.
    if (err == ZR_E2BIG) {
        r.put32(DM_GAD_BUFLEN, bufsize);
        ZrError_t oerr = r.out(f_ubuf);
        return oerr != ZR_OK ? oerr : ZR_E2BIG;
    }
    if (err != ZR_OK)
        return err;
    if (buf != nullptr) {
        if (used != 0 && linuxif_copy_to_user(r.uaddr(DM_GAD_UBUF), buf, used) != 0)
            err = ZR_EFAULT;
        // dmfs_collect_disp allocates the buffer and this function frees it with the size reported
        // in bufsize, not with the bytes used. The early returns above free nothing, so an error
        // from that call must come without a buffer.
        zrZoneFree(buf, bufsize, rawZone);
    }
    if (err != ZR_OK)
        return err;
    r.put32(DM_GAD_BUFLEN, used);
    return r.out(f_ubuf);
}

ZrError_t dmig_getall_tokens(void *f_ubuf)
{
    URec r(DM_GETALL_TOK_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    dmig_sess *s = nullptr;
    if ((err = dmig_find_session_and_lock(r.u32(DM_GAT_SID), &s)) != ZR_OK)
        return err;
    // The delivered count serves as an upper bound and is reported at once, so a caller with too
    // little room learns how much to bring.
    uint32_t room = r.u32(DM_GAT_NELEM), count = s->dmig_sess_deliveredQ_cnt;
    r.put32(DM_GAT_NELEM, count);
    err = r.out(f_ubuf);
    if (err == ZR_OK && room < count)
        err = ZR_E2BIG;
    if (err != ZR_OK || count == 0) {
        dmig_sess_unlock(s);
        return err;
    }
    uint32_t len = count * 4, n = 0;
    auto *toks = static_cast<uint8_t *>(zrZoneAlloc(len, ALLOC_NOSLEEP, rawZone));
    if (toks == nullptr) {
        dmig_sess_unlock(s);
        return ZR_ENOMEM;
    }
    // Tokens that cannot be answered, 0 and DM_ASYNC_TOKEN, are left out. n may thus end below
    // count, and the length field is written a second time with the true number.
    for (Link_t *l = s->dmig_sess_delivered_q.h_first; l != nullptr && n < count; l = l->n_next) {
        auto *m = static_cast<dmig_msg *>(l->n_data);
        int32_t tok = static_cast<int32_t>(DmGet32(dmig_msg_hdr(m), m->dmig_msg_totlen, DM_EVMSG_TOKEN));
        if (tok != 0 && tok != DM_ASYNC_TOKEN)
            DmPut32(toks, len, 4 * n++, static_cast<uint32_t>(tok));
    }
    dmig_sess_unlock(s);
    if (linuxif_copy_to_user(r.uaddr(DM_GAT_UBUF), toks, 4 * n) != 0)
        err = ZR_EFAULT;
    zrZoneFree(toks, len, rawZone);
    if (err != ZR_OK)
        return err;
    r.put32(DM_GAT_NELEM, n);
    return r.out(f_ubuf);
}

ZrError_t dmig_construct_event_msg(int32_t f_event, uint32_t f_reserve, dmig_msg **f_msgp)
{
    *f_msgp = nullptr;
    uint32_t ssize = DmEventStructSize(f_event);
    if (ssize == 0 || f_event >= DM_EVENT_MAX)
        return ZR_EINVAL;
    // For a 40-byte event structure and a reserve of 24, the payload is 64 bytes and
    // dmig_msg_totlen is DM_EVMSG_HDR_SIZE + 64. dmig_msg_alloc adds the descriptor on top and is
    // the size to free.
    uint32_t paylen = ssize + f_reserve;
    uint32_t alloc = static_cast<uint32_t>(sizeof(dmig_msg)) + DM_EVMSG_HDR_SIZE + paylen;
    auto *m = static_cast<dmig_msg *>(zrZoneAlloc(alloc, ALLOC_NOSLEEP, rawZone));
    if (m == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(m, 0, alloc);
    InitNode(&m->dmig_msg_link, m);
    zrInitRwlock(&m->dmig_msg_lock);
    linuxif_spinlock_init(&m->dmig_msg_spin);
    ZrBcastInit(&m->dmig_msg_bcast);
    // The caller starts with the sender's hold and must drop it with dmig_msg_event_hold_put, even
    // if the message is never queued.
    m->dmig_msg_event_hold = 1;
    m->dmig_msg_alloc = alloc;
    m->dmig_msg_totlen = DM_EVMSG_HDR_SIZE + paylen;
    m->dmig_msg_length = paylen;
    m->dmig_msg_data = dmig_msg_hdr(m) + DM_EVMSG_HDR_SIZE;
    // The sequence number and token are not known yet; dmig_enqueue_msg writes them into this
    // header.
    DmEventMsgHdrEncode(dmig_msg_hdr(m), m->dmig_msg_totlen, f_event, 0, 0, paylen);
    *f_msgp = m;
    return ZR_OK;
}

namespace {

// Drops one hold under the message's lock; the drop that leaves none frees.
void hold_put(dmig_msg *m, uint32_t dmig_msg::*f_hold)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&m->dmig_msg_spin, &fl);
    ZR_KASSERT(m->*f_hold > 0);
    m->*f_hold -= 1;
    // Both counts are judged in the same hold as the decrement, so exactly one of two racing
    // droppers sees them reach zero. The free follows the unlock, because the spin lock lies
    // inside the message; callers must not touch the message afterwards.
    bool last = m->dmig_msg_event_hold == 0 && m->dmig_msg_appl_hold == 0;
    linuxif_spinunlock_irqrestore(&m->dmig_msg_spin, fl);
    if (last)
        free_msg(m);
}

} // namespace

// The sender's hold lasts from construction until the sender stops waiting. The queue's hold below
// starts in dmig_enqueue_msg and ends with delivery, response or the draining of the session.
void dmig_msg_event_hold_put(dmig_msg *f_msg) { hold_put(f_msg, &dmig_msg::dmig_msg_event_hold); }
void dmig_msg_appl_hold_put(dmig_msg *f_msg) { hold_put(f_msg, &dmig_msg::dmig_msg_appl_hold); }

ZrError_t dmig_enqueue_msg(dmig_sess *f_sess, dmig_msg *f_msg, int f_kind)
{
    // Called with the session locked and the sender's hold in place; the session is unlocked on
    // return. An asynchronous message returns ZR_OK once queued, a synchronous one returns the
    // manager's answer or the error that ended the wait.
    uint8_t *h = dmig_msg_hdr(f_msg);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&dmig_token_global_lock, &fl);
    DmPut32(h, f_msg->dmig_msg_totlen, DM_EVMSG_SEQUENCE, ++dmig_sequence);
    bool sync = f_kind == DM_MSGTYPE_SYNC;
    if (sync) {
        f_msg->dmig_msg_flags |= DMIG_MSG_SYNC;
        DmPut32(h, f_msg->dmig_msg_totlen, DM_EVMSG_TOKEN, static_cast<uint32_t>(dmig_token));
        // Tokens stay positive: a response can reach every one.
        dmig_token = dmig_token == INT32_MAX ? 1 : dmig_token + 1;
    } else {
        f_msg->dmig_msg_flags |= DMIG_MSG_ASYNC;
        DmPut32(h, f_msg->dmig_msg_totlen, DM_EVMSG_TOKEN, static_cast<uint32_t>(DM_ASYNC_TOKEN));
    }
    linuxif_spinunlock_irqrestore(&dmig_token_global_lock, fl);

    linuxif_spinlock_irqsave(&f_msg->dmig_msg_spin, &fl);
    // The queue's own hold. It lets the sender give up and drop its hold while the message is
    // still linked in a session.
    f_msg->dmig_msg_appl_hold++;
    linuxif_spinunlock_irqrestore(&f_msg->dmig_msg_spin, fl);
    AppendNode(&f_sess->dmig_sess_pending_q, &f_msg->dmig_msg_link);
    f_sess->dmig_sess_pendingQ_cnt++;
    // A woken reader's first step is to take the session: it is released
    // before the wake-up leaves this thread (when it lets go of its last
    // spin lock), with the readers' lock held across.
    linuxif_spinlock_irqsave(&f_sess->dmig_sess_bcast_lock, &fl);
    ZrBcastRelease(&f_sess->dmig_sess_bcast);
    dmig_sess_unlock(f_sess);
    linuxif_spinunlock_irqrestore(&f_sess->dmig_sess_bcast_lock, fl);
    if (!sync)
        return ZR_OK;
    for (;;) {
        ZrError_t err = zrAcqWriteLock(&f_msg->dmig_msg_lock, 0);
        if (err != ZR_OK)
            return err;
        // Tested before the first sleep too, as the manager may have read and answered the message
        // since the session was unlocked.
        linuxif_spinlock_irqsave(&f_msg->dmig_msg_spin, &fl);
        if (f_msg->dmig_msg_flags & DMIG_MSG_RESPONDED) {
            ZrError_t reply = static_cast<ZrError_t>(f_msg->dmig_msg_reply);
            linuxif_spinunlock_irqrestore(&f_msg->dmig_msg_spin, fl);
            zrRelLock(&f_msg->dmig_msg_lock);
            return reply;
        }
        // The message lock is released so that readers and responders can work, but the spin lock
        // stays held into the wait. store_response needs that spin lock, so no answer can slip in
        // between the test and the sleep.
        zrRelLock(&f_msg->dmig_msg_lock);
        // The message stays queued with its queue hold when this ends in 21.
        if ((err = ZrBcastWaitBrief(&f_msg->dmig_msg_bcast, 0, &f_msg->dmig_msg_spin, fl, 1)) != ZR_OK)
            return err;
    }
}

ZrError_t dmig_get_events(void *f_ubuf)
{
    URec r(DM_GET_EVENTS_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    uint32_t sid = r.u32(DM_GEV_SID);
    bool wait = (r.u32(DM_GEV_FLAGS) & 1) != 0;
    uint32_t limit = r.u32(DM_GEV_MAXMSGS);
    // The field is used as the wait time, not as a number of messages; one call returns one
    // message. 0 and 1 become 0, 5000 stays 5000, and 0xFFFFFFFF is capped at INT32_MAX.
    int usecs = limit <= 1 ? 0 : (limit > INT32_MAX ? INT32_MAX : static_cast<int>(limit));
    dmig_sess *s = nullptr;
    if ((err = dmig_find_session_and_lock(sid, &s)) != ZR_OK)
        return err;
    dmig_msg *m = nullptr;
    for (;;) {
        m = static_cast<dmig_msg *>(RemoveFirstNode(&s->dmig_sess_pending_q));
        if (m != nullptr)
            break;
        if (!wait) {
            dmig_sess_unlock(s);
            return ZR_EAGAIN;
        }
        // The count makes the session busy, so dmig_destroy_session cannot free it while this
        // thread sleeps without the lock. The id is saved because a take-over may change it
        // meanwhile.
        s->dmig_sess_waiting_cnt++;
        uint32_t id = s->dmig_sess_id;
        linuxif_irqflags_t fl;
        // Taken before the session is unlocked. dmig_enqueue_msg needs this spin lock for its
        // wake-up, so a message queued from here on cannot wake the readers before this one
        // sleeps.
        linuxif_spinlock_irqsave(&s->dmig_sess_bcast_lock, &fl);
        dmig_sess_unlock(s);
        ZrError_t werr = ZrBcastWaitBrief(&s->dmig_sess_bcast, usecs, &s->dmig_sess_bcast_lock, fl, 1);
        dmig_sess *again = nullptr;
        ZrError_t ferr = dmig_find_session_and_lock(id, &again);
        if (ferr != ZR_OK || again != s) {
            // Taken over (or the lock was interrupted): the old record is
            // still ours to count down, as the waiting count keeps it.
            if (again != nullptr)
                dmig_sess_unlock(again);
            (void)zrAcqWriteLock(&s->dmig_sess_lock, ZR_LOCK_NOINTR);
            s->dmig_sess_waiting_cnt--;
            dmig_sess_unlock(s);
            return ferr != ZR_OK ? ferr : ZR_EINVAL;
        }
        // The session is locked again and is the same one. A plain wake-up goes round the loop,
        // since another reader may already have taken the message.
        s->dmig_sess_waiting_cnt--;
        if (werr == ZR_ETIME) {
            dmig_sess_unlock(s);
            return ZR_EAGAIN;
        }
        if (werr != ZR_OK) {
            dmig_sess_unlock(s);
            return werr;
        }
    }
    // The message is off the queue from here on, so each failure below has to link it again and
    // restore the count.
    s->dmig_sess_pendingQ_cnt--;
    if ((err = zrAcqWriteLock(&m->dmig_msg_lock, 0)) != ZR_OK) {
        AppendNode(&s->dmig_sess_pending_q, &m->dmig_msg_link);
        s->dmig_sess_pendingQ_cnt++;
        dmig_sess_unlock(s);
        return err;
    }
    uint64_t room = r.u64(DM_GEV_BUFLEN);
    if (room < m->dmig_msg_totlen) {
        zrRelLock(&m->dmig_msg_lock);
        // Put back at the head, so a retry with a larger buffer gets the same message. With 100
        // bytes of room for a message of 160, the record says 160 and the result is ZR_E2BIG.
        InsertFirstNode(&s->dmig_sess_pending_q, &m->dmig_msg_link);
        s->dmig_sess_pendingQ_cnt++;
        dmig_sess_unlock(s);
        r.put64(DM_GEV_BUFLEN, m->dmig_msg_totlen);
        err = r.out(f_ubuf);
        return err != ZR_OK ? err : ZR_E2BIG;
    }
    if (linuxif_copy_to_user(r.uaddr(DM_GEV_BUFP), dmig_msg_hdr(m), m->dmig_msg_totlen) != 0) {
        zrRelLock(&m->dmig_msg_lock);
        AppendNode(&s->dmig_sess_pending_q, &m->dmig_msg_link);
        s->dmig_sess_pendingQ_cnt++;
        dmig_sess_unlock(s);
        return ZR_EFAULT;
    }
    // Copied out now because dropping the hold further down may free an asynchronous message.
    uint32_t totlen = m->dmig_msg_totlen;
    bool sync = (m->dmig_msg_flags & DMIG_MSG_SYNC) != 0;
    if (sync) {
        // The queue's hold moves along to the delivered queue, where the message waits to be found
        // by its token.
        AppendNode(&s->dmig_sess_delivered_q, &m->dmig_msg_link);
        s->dmig_sess_deliveredQ_cnt++;
        zrRelLock(&m->dmig_msg_lock);
    } else {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&m->dmig_msg_spin, &fl);
        m->dmig_msg_flags |= DMIG_MSG_RESPONDED;
        linuxif_spinunlock_irqrestore(&m->dmig_msg_spin, fl);
        // Unlocked before the hold is dropped, as the drop may destroy this very lock.
        zrRelLock(&m->dmig_msg_lock);
        dmig_msg_appl_hold_put(m);
    }
    dmig_sess_unlock(s);
    r.put64(DM_GEV_BUFLEN, totlen);
    return r.out(f_ubuf);
}

ZrError_t dmig_find_eventmsg(void *f_ubuf)
{
    URec r(DM_FIND_EVENTMSG_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    int32_t token = static_cast<int32_t>(r.u32(DM_FE_TOKEN));
    // Synchronous tokens start at 1, so zero, DM_ASYNC_TOKEN if negative, and other values below 1
    // are refused without a search.
    if (token <= 0)
        return ZR_EINVAL;
    dmig_sess *s = nullptr;
    if (dmig_find_session_and_lock(r.u32(DM_FE_SID), &s) != ZR_OK)
        return ZR_EINVAL;
    dmig_msg *m = find_token(&s->dmig_sess_delivered_q, token);
    if (m == nullptr) {
        dmig_sess_unlock(s);
        return ZR_EINVAL;
    }
    uint64_t room = r.u64(DM_FE_BUFLEN);
    // The full size is written back before the room is compared, so a caller with a short buffer
    // learns what it needs. The message stays on the delivered queue and can be read again or
    // answered later.
    r.put64(DM_FE_BUFLEN, m->dmig_msg_totlen);
    err = r.out(f_ubuf);
    if (err == ZR_OK && room < m->dmig_msg_totlen)
        err = ZR_E2BIG;
    if (err == ZR_OK && linuxif_copy_to_user(r.uaddr(DM_FE_BUFP), dmig_msg_hdr(m), m->dmig_msg_totlen) != 0)
        err = ZR_EFAULT;
    dmig_sess_unlock(s);
    return err;
}

ZrError_t dmig_respond_event(void *f_ubuf)
{
    URec r(DM_RESPOND_EVENT_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    uint16_t response = DmGet16(r.b, r.n, DM_RE_RESPONSE), reterrno = DmGet16(r.b, r.n, DM_RE_RETERRNO);
    // The manager gives a positive errno, while LinuxErrtoVop is called with the negative kernel
    // form: 13 goes in as -13.
    ZrError_t reply = reterrno != 0 ? LinuxErrtoVop(-static_cast<int>(reterrno)) : ZR_OK;
    // Two pairs are accepted: continue with no errno, and abort with one. Continue with 13, or
    // abort with 0, gives ZR_EINVAL and the sender keeps waiting.
    if (!((response == DM_RESP_CONTINUE && reterrno == 0) || (response == DM_RESP_ABORT && reterrno != 0)))
        return ZR_EINVAL;
    // The sender is handed ZR_EAGAIN in place of ZR_EINTR, so a manager's answer cannot look like
    // an interrupted wait.
    if (reply == ZR_EINTR)
        reply = ZR_EAGAIN;
    int32_t token = static_cast<int32_t>(r.u32(DM_RE_TOKEN));
    dmig_sess *s = nullptr;
    if ((err = dmig_find_session_and_lock(r.u32(DM_RE_SID), &s)) != ZR_OK)
        return err;
    // A message leaves the delivered queue with its first answer, so a second answer to the same
    // token gets ZR_ESRCH. Tokens that cannot exist get ZR_EINVAL.
    dmig_msg *m = token > 0 ? find_token(&s->dmig_sess_delivered_q, token) : nullptr;
    if (m == nullptr) {
        dmig_sess_unlock(s);
        return token > 0 ? ZR_ESRCH : ZR_EINVAL;
    }
    if ((err = zrAcqWriteLock(&m->dmig_msg_lock, 0)) != ZR_OK) {
        dmig_sess_unlock(s);
        return err;
    }
    // Unlinked only after the message lock is ours; if that wait fails, the message stays on the
    // queue and can still be answered.
    RemoveNode(&s->dmig_sess_delivered_q, &m->dmig_msg_link);
    s->dmig_sess_deliveredQ_cnt--;
    store_response(m, response, reply, false);
    zrRelLock(&m->dmig_msg_lock);
    // Woken only now: the sender's first step is to take the message lock.
    // The queue's hold, still ours, keeps the message.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&m->dmig_msg_spin, &fl);
    wake_sender_spinlocked(m);
    linuxif_spinunlock_irqrestore(&m->dmig_msg_spin, fl);
    dmig_sess_unlock(s);
    dmig_msg_appl_hold_put(m);
    ZRTRACE(dmig_log, 0x2, "dmig_respond_event: token %d response %u error %d\n", token, response,
            static_cast<int>(reply));
    return ZR_OK;
}

// ---------------------------------------------------------------------------
// Delivery.

ZrError_t dmig_find_disp_session_and_lock(dmigfs_fsm *f_fsm, int f_event, dmig_sess **f_sessp)
{
    *f_sessp = nullptr;
    // Called with the file-system record locked. On ZR_OK both record and session are locked; on
    // an error neither is. The id is kept because the record is unlocked during a wait and has to
    // be looked up again.
    uint64_t fsid = f_fsm->dmfs_fsm_fsid;
    for (;;) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_fsm->dmfs_fsm_disp_lock, &fl);
        uint32_t sid = f_fsm->dmfs_fsm_disp[f_event];
        if (sid != 0) {
            // The spin lock goes first, because the session look-up may sleep on its locks.
            linuxif_spinunlock_irqrestore(&f_fsm->dmfs_fsm_disp_lock, fl);
            ZrError_t err = dmig_find_session_and_lock(sid, f_sessp);
            if (err != ZR_OK)
                dmfs_fsm_unlock(f_fsm);
            return err;
        }
        // These two events do not wait for a session to turn up: the sender gets ZR_ENOSPC or
        // ZR_ENOENT at once. deliver turns the latter into success for an unmount.
        if (f_event == DM_EVENT_NOSPACE || f_event == DM_EVENT_UNMOUNT) {
            linuxif_spinunlock_irqrestore(&f_fsm->dmfs_fsm_disp_lock, fl);
            dmfs_fsm_unlock(f_fsm);
            return f_event == DM_EVENT_NOSPACE ? ZR_ENOSPC : ZR_ENOENT;
        }
        // Wait for a session to take the event; the disposition lock is
        // held from the test to the sleep, so a set-disposition between
        // the two still wakes us.
        dmfs_fsm_unlock(f_fsm);
        ZrError_t err = ZrBcastWait(&f_fsm->dmfs_fsm_disp_bcast, 0, &f_fsm->dmfs_fsm_disp_lock, fl, 1);
        if (err != ZR_OK)
            return err;
        if ((err = dmfs_find_fsm_and_lock(fsid, &f_fsm, 1)) != ZR_OK)
            return err;
    }
}

namespace {

// A message for one event, built and delivered; f_fill writes the payload.
template <typename Fill>
ZrError_t send_one(uint64_t f_fsid, int f_event, uint32_t f_reserve, int f_kind, Fill f_fill)
{
    // f_reserve must cover all that f_fill appends behind the event structure. deliver drops the
    // sender's hold, so the message must not be used after it.
    dmig_session_globals_init();
    dmig_msg *m = nullptr;
    ZrError_t err = dmig_construct_event_msg(f_event, f_reserve, &m);
    if (err != ZR_OK)
        return err;
    f_fill(m);
    return deliver(f_fsid, f_event, m, f_kind);
}

void file_handle(uint64_t f_fsid, uint64_t f_ino, uint32_t f_gen, uint8_t *f_out, uint64_t *f_len)
{
    // Inode bits outside DM_INO_MASK are dropped. f_out must have room for a whole handle; the
    // callers here pass DM_HANDLE_MAX bytes.
    dmig_make_handle(f_fsid, f_ino & DM_INO_MASK, f_gen, f_out, f_len);
}

} // namespace

ZrError_t dmig_send_namesp_event(uint64_t f_fsid, int f_event, uint64_t f_ino1, uint32_t f_gen1, uint64_t f_ino2,
                                 uint32_t f_gen2, const char *f_name1, const char *f_name2, uint64_t f_mode,
                                 int32_t f_retcode, int f_kind)
{
    // -1 marks an absent name and 0 an empty one, which still takes up its NUL. Longer names are
    // cut to DMIG_NAME_LEN - 1 bytes.
    int32_t n1 = f_name1 ? static_cast<int32_t>(bounded_len(f_name1, DMIG_NAME_LEN - 1)) : -1;
    int32_t n2 = f_name2 ? static_cast<int32_t>(bounded_len(f_name2, DMIG_NAME_LEN - 1)) : -1;
    // The reserve is worked out from the same three conditions that decide below which items are
    // written. A change to one side needs the same change on the other.
    uint32_t reserve = DmNamespEventReserve(f_ino2 != 0, n1, n2);
    return send_one(f_fsid, f_event, reserve, f_kind, [&](dmig_msg *m) {
        uint8_t h[DM_HANDLE_MAX];
        uint64_t hl = 0;
        uint32_t next = DM_NAMESP_EVENT_SIZE;
        DmPut64(m->dmig_msg_data, m->dmig_msg_length, DM_NE_MODE, f_mode);
        file_handle(f_fsid, f_ino1, f_gen1, h, &hl);
        put_item(m, DM_NE_HANDLE1, &next, h, static_cast<uint32_t>(hl));
        if (f_ino2 != 0) {
            file_handle(f_fsid, f_ino2, f_gen2, h, &hl);
            put_item(m, DM_NE_HANDLE2, &next, h, static_cast<uint32_t>(hl));
        }
        if (n1 >= 0)
            put_name(m, DM_NE_NAME1, &next, f_name1, static_cast<uint32_t>(n1));
        if (n2 >= 0)
            put_name(m, DM_NE_NAME2, &next, f_name2, static_cast<uint32_t>(n2));
        DmPut32(m->dmig_msg_data, m->dmig_msg_length, DM_NE_RETCODE, static_cast<uint32_t>(f_retcode));
    });
}

ZrError_t dmig_send_data_event(uint64_t f_fsid, int f_event, uint64_t f_ino, uint32_t f_gen, int64_t f_off,
                               uint64_t f_len)
{
    if (FindMiFromFsid(f_fsid) == nullptr)
        return ZR_ENOENT;
    // Tested with the same mask that file_handle applies, so an inode number that would become 0
    // in the handle is refused.
    if ((f_ino & DM_INO_MASK) == 0)
        return ZR_EINVAL;
    // Synchronous, so the calling thread sleeps until the manager answers and gets that answer as
    // its result.
    return send_one(f_fsid, f_event, DM_DATA_EVENT_RESERVE, DM_MSGTYPE_SYNC, [&](dmig_msg *m) {
        uint8_t h[DM_HANDLE_MAX];
        uint64_t hl = 0;
        file_handle(f_fsid, f_ino, f_gen, h, &hl);
        DmDataEventEncode(m->dmig_msg_data, m->dmig_msg_length, h, static_cast<uint32_t>(hl), f_off, f_len);
    });
}

ZrError_t dmig_send_destroy_event(uint64_t f_fsid, int f_event, uint64_t f_ino, uint32_t f_gen,
                                  const uint8_t *f_attrname, const uint8_t *f_attrcopy, uint32_t f_copylen,
                                  int f_kind)
{
    return send_one(f_fsid, f_event, DM_DESTROY_EVENT_RESERVE, f_kind, [&](dmig_msg *m) {
        uint8_t h[DM_HANDLE_MAX];
        uint64_t hl = 0;
        file_handle(f_fsid, f_ino, f_gen, h, &hl);
        uint32_t next = DM_DESTROY_EVENT_SIZE;
        put_item(m, DM_DS_HANDLE, &next, h, static_cast<uint32_t>(hl));
        // Without an attribute name, null or starting with a zero byte, the name and copy fields
        // stay as zeroed.
        if (f_attrname != nullptr && f_attrname[0] != 0) {
            DmPutBytes(m->dmig_msg_data, m->dmig_msg_length, DM_DS_ATTRNAME, f_attrname, 8);
            // A full DM_DMATTR_MAX bytes are copied whatever f_copylen says, so f_attrcopy must
            // point to at least that many. Only the recorded length follows f_copylen, capped at
            // the same limit.
            DmPutBytes(m->dmig_msg_data, m->dmig_msg_length, next, f_attrcopy, DM_DMATTR_MAX);
            DmPutVardata(m->dmig_msg_data, m->dmig_msg_length, DM_DS_ATTRCOPY, next,
                         f_copylen > DM_DMATTR_MAX ? uint32_t{DM_DMATTR_MAX} : f_copylen);
        }
    });
}

ZrError_t dmig_send_blocklet_event(uint64_t f_fsid, uint32_t f_subtype, uint64_t f_ino, uint32_t f_gen,
                                   int64_t f_key, int64_t f_foff, uint64_t f_len)
{
    if (FindMiFromFsid(f_fsid) == nullptr)
        return ZR_ENOENT;
    // Asynchronous, so no answer is awaited. The call can still sleep in deliver until some
    // session takes the blocklet event.
    return send_one(f_fsid, DM_EVENT_BLOCKLET, DM_BLOCKLET_EVENT_RESERVE, DM_MSGTYPE_ASYNC_MSG, [&](dmig_msg *m) {
        uint8_t h[DM_HANDLE_MAX];
        uint64_t hl = 0;
        file_handle(f_fsid, f_ino, f_gen, h, &hl);
        DmBlockletEventEncode(m->dmig_msg_data, m->dmig_msg_length, h, static_cast<uint32_t>(hl), f_subtype, f_key,
                              f_foff, f_len);
    });
}

ZrError_t dmig_send_mount_event(uint64_t f_fsid, int f_event, uint64_t f_root, uint32_t f_rootgen, uint64_t f_under,
                                uint32_t f_undergen, const char *f_mntpnt, const char *f_fsname, uint64_t f_mode,
                                int f_kind)
{
    dmig_session_globals_init();
    uint32_t ml = static_cast<uint32_t>(bounded_len(f_mntpnt, DMIG_NAME_LEN - 1));
    uint32_t nl = static_cast<uint32_t>(bounded_len(f_fsname, DMIG_NAME_LEN - 1));
    uint32_t reserve = DmMountEventReserve(ml, nl, f_under != 0);
    uint32_t last = 0;
    ZrError_t result = ZR_OK;
    for (;;) {
        // Each session needs a message of its own, since the queue link, token and answer belong
        // to one. It is built before the session is locked, so a spare one is dropped when the
        // walk ends or the session does not qualify.
        dmig_msg *m = nullptr;
        ZrError_t err = dmig_construct_event_msg(f_event, reserve, &m);
        if (err != ZR_OK)
            return err;
        uint8_t h[DM_HANDLE_MAX];
        uint64_t hl = 0;
        uint32_t next = DM_MOUNT_EVENT_SIZE;
        DmPut64(m->dmig_msg_data, m->dmig_msg_length, DM_ME_MODE, f_mode);
        file_handle(f_fsid, f_root, f_rootgen, h, &hl);
        // The file-system handle is the first DM_FSHANDLE_LEN bytes of the root's handle. The
        // whole handle follows later as the root handle item.
        put_item(m, DM_ME_HANDLE1, &next, h, DM_FSHANDLE_LEN);
        if (f_under != 0) {
            uint8_t u[DM_HANDLE_MAX];
            uint64_t ul = 0;
            file_handle(f_fsid, f_under, f_undergen, u, &ul);
            put_item(m, DM_ME_HANDLE2, &next, u, static_cast<uint32_t>(ul));
        }
        put_name(m, DM_ME_NAME1, &next, f_mntpnt, ml);
        put_name(m, DM_ME_NAME2, &next, f_fsname, nl);
        put_item(m, DM_ME_ROOTHANDLE, &next, h, static_cast<uint32_t>(hl));

        dmig_sess *s = nullptr;
        uint32_t id = 0;
        err = dmig_find_next_session_and_lock(last, &id, &s);
        if (err != ZR_OK) {
            dmig_msg_event_hold_put(m);
            return err == ZR_ENOENT ? result : err;
        }
        // Moved on before the flags are tested, or a session without the mount flag would be found
        // again and again.
        last = id;
        if (!(s->dmig_sess_flags & DMIG_SESS_MOUNT) || (s->dmig_sess_flags & DMIG_SESS_DYING)) {
            dmig_sess_unlock(s);
            dmig_msg_event_hold_put(m);
            continue;
        }
        // Releases the session's lock. A synchronous event waits here for this session's answer
        // before the next is tried, and the first error ends the walk.
        result = dmig_enqueue_msg(s, m, f_kind);
        dmig_msg_event_hold_put(m);
        if (result != ZR_OK)
            return result;
    }
}
