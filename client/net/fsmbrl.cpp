// Byte-range locks: requests to the manager and the local mirror of the
// ranges this client holds. One mutex per mount guards the tree, every
// per-file record, range and waiter stack; it is never held across a
// request except by the restore after a reconnect, so no lock operation of
// the mount runs while the locks are replayed.
#include "client/net/fsmbrl.h"
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmrecon.h"
#include "client/net/fsmstub.h"
#include "client/vfs/zrnodecache.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "common/zrsplay.h"
#include "include/zrvoprec.h"

// Sends lock, unlock and query requests to the manager and mirrors the granted ranges per file, in
// a tree keyed by cookie and a list for walks over the whole mount. A record is made for the first
// range or waiter and dropped with the last. After a success reply the set calls cut the owner's
// old ranges, insert the new one and join neighbours. A blocking set queues a message first, then
// repeats its request when a grant, a reconnect or ten timeouts end its wait. The tree and list
// must be initialised before ranges or waiters are added.
extern ModuleLogInfo_t fsmvnops_log;

namespace {

constexpr uint32_t kBrlFileSize = sizeof(zrbrl_t);
constexpr uint32_t kBrlRangeSize = sizeof(zrbrl_range_t);
constexpr uint32_t kBrlMsgSize = sizeof(brl_msg_t);
// Seconds to wait after a busy reply: 2 for the non-blocking set, 5 for the blocking set and the
// two clears.
constexpr int kSetBackoffSecs = 2;
constexpr int kBackoffSecs = 5;
constexpr int kBlockedPolls = 10;  // one-second waits before a blocked request is sent again

// The wait cannot be interrupted, but an error can still come back; callers test for it and then
// leave the tree and list alone.
ZrError_t brl_lock(MountInfo_t *f_mi) { return zrAcqWriteLock(&f_mi->mi_brl_splay_mutex, ZR_LOCK_NOINTR); }
void brl_unlock(MountInfo_t *f_mi) { zrRelLock(&f_mi->mi_brl_splay_mutex); }

// Views the mount's field as a typed head pointer. It returns a reference, so an assignment
// changes the mount itself and get_file can keep the field's address in headp.
zrbrl_t *&list_head(MountInfo_t *f_mi) { return *reinterpret_cast<zrbrl_t **>(&f_mi->mi_brl_listHead); }

// Needs the mutex held. The record may be used only until the mutex is released or put_file drops
// it.
zrbrl_t *find_file(MountInfo_t *f_mi, uint64_t f_cookie)
{
    void *info = nullptr;
    if (ZrSplayFind(&f_mi->mi_brl_localSplay, nullptr, f_cookie, &info, nullptr, nullptr) != 0)
        return nullptr;
    return static_cast<zrbrl_t *>(info);
}

// The file's record, created on first need; ZR_ENOMEM or the tree's error.
int get_file(MountInfo_t *f_mi, uint64_t f_cookie, zrbrl_t **f_out)
{
    // The mutex must be held from this look-up to the insert, or two callers could each create a
    // record for the same cookie.
    zrbrl_t *f = find_file(f_mi, f_cookie);
    if (f == nullptr) {
        f = static_cast<zrbrl_t *>(zrZoneAlloc(kBrlFileSize, ALLOC_NORM, brlZone));
        if (f == nullptr)
            return ZR_ENOMEM;
        linuxif_memset(f, 0, kBrlFileSize);
        f->inodenum = f_cookie;
        // An empty tail queue has tqh_last pointing at its own tqh_first. With the zero left by
        // the memset, the first q_append would write through a null pointer.
        f->brl_granted.tqh_last = &f->brl_granted.tqh_first;
        // The insert can fail, so it comes before the list linking: on failure the record is in
        // neither place and freeing it is enough.
        int rc = ZrSplayInsert(&f_mi->mi_brl_localSplay, f_cookie, f, nullptr);
        if (rc != 0) {
            zrZoneFree(f, kBrlFileSize, brlZone);
            return rc;
        }
        zrbrl_t *&head = list_head(f_mi);
        // The new record goes in front. Its prev stays null from the memset, which put_file takes
        // as the sign to move the head instead of a neighbour.
        f->next = head;
        if (head != nullptr)
            head->prev = f;
        head = f;
        f->headp = &head;
    }
    *f_out = f;
    return 0;
}

// Drops the record once it holds neither ranges nor waiters.
void put_file(MountInfo_t *f_mi, zrbrl_t *f_f)
{
    // A waiter alone keeps the record, because BrlFsm_Grant finds it through brl_queue. Callers
    // must not use f_f after this call, since it may have been freed.
    if (f_f->brl_granted.tqh_first != nullptr || f_f->brl_queue != nullptr)
        return;
    (void)ZrSplayDelete(&f_mi->mi_brl_localSplay, f_f->inodenum, nullptr);
    if (f_f->prev != nullptr)
        f_f->prev->next = f_f->next;
    else
        *f_f->headp = f_f->next;
    if (f_f->next != nullptr)
        f_f->next->prev = f_f->prev;
    zrZoneFree(f_f, kBrlFileSize, brlZone);
}

// Tail-queue links of the granted ranges.
void q_insert_before(zrbrl_range_head_t *f_h, zrbrl_range_t *f_at, zrbrl_range_t *f_r)
{
    // tqe_prev holds the address of the pointer that leads to an element, either tqh_first or the
    // previous tqe_next, so a write through it needs no special case for the first element. It is
    // copied from f_at before f_at gets its new one.
    f_r->next.tqe_prev = f_at->next.tqe_prev;
    f_r->next.tqe_next = f_at;
    *f_at->next.tqe_prev = f_r;
    f_at->next.tqe_prev = &f_r->next.tqe_next;
    f_r->headp = f_h;
}
void q_insert_after(zrbrl_range_head_t *f_h, zrbrl_range_t *f_at, zrbrl_range_t *f_r)
{
    f_r->next.tqe_next = f_at->next.tqe_next;
    // A new last element must also move tqh_last, because q_append writes through it.
    if (f_r->next.tqe_next != nullptr)
        f_r->next.tqe_next->next.tqe_prev = &f_r->next.tqe_next;
    else
        f_h->tqh_last = &f_r->next.tqe_next;
    f_at->next.tqe_next = f_r;
    f_r->next.tqe_prev = &f_at->next.tqe_next;
    f_r->headp = f_h;
}
void q_append(zrbrl_range_head_t *f_h, zrbrl_range_t *f_r)
{
    f_r->next.tqe_next = nullptr;
    f_r->next.tqe_prev = f_h->tqh_last;
    *f_h->tqh_last = f_r;
    f_h->tqh_last = &f_r->next.tqe_next;
    f_r->headp = f_h;
}
void q_remove(zrbrl_range_head_t *f_h, zrbrl_range_t *f_r)
{
    // Removing the last element hands tqh_last back to the pointer that led to it. For a lone
    // element that is tqh_first, which restores the empty form.
    if (f_r->next.tqe_next != nullptr)
        f_r->next.tqe_next->next.tqe_prev = f_r->next.tqe_prev;
    else
        f_h->tqh_last = f_r->next.tqe_prev;
    *f_r->next.tqe_prev = f_r->next.tqe_next;
    f_r->headp = nullptr;
}

bool same_owner(const zrbrl_range_t *f_a, const zrbrl_range_t *f_b)
{
    // Both fields must match, so the same range_id under two range_owner values counts as two
    // owners.
    return f_a->range_owner == f_b->range_owner && f_a->range_id == f_b->range_id;
}
bool overlaps(const zrbrl_range_t *f_e, const zrbrl_range_t *f_n)
{
    // Both ends are inclusive: 0-9 and 10-19 do not overlap, while 0-10 and 10-19 share byte 10.
    return f_e->range_start <= f_n->range_end && f_n->range_start <= f_e->range_end;
}

// Cuts n's bytes out of the owner's ranges: ranges inside n go, ranges
// reaching past it shrink, one that holds n inside is split (its tail
// taken from *spare). Returns the number of ranges n overlapped.
int cut_out(zrbrl_t *f_f, const zrbrl_range_t *f_n, zrbrl_range_t **f_spare)
{
    zrbrl_range_head_t *h = &f_f->brl_granted;
    int cnt = 0;
    zrbrl_range_t *e = h->tqh_first;
    while (e != nullptr) {
        // Read now, because e may be freed below.
        zrbrl_range_t *nx = e->next.tqe_next;
        if (e != f_n && same_owner(e, f_n) && overlaps(e, f_n)) {
            cnt++;
            // These two tests also keep the arithmetic below in range: tail proves that n's end is
            // not the highest value, so adding 1 cannot wrap, and head proves that n's start is
            // above 0, so subtracting 1 cannot either.
            bool head = e->range_start < f_n->range_start;
            bool tail = e->range_end > f_n->range_end;
            // With e 0-99 and n 40-59, e shrinks to 0-39 and the spare becomes 60-99. The caller
            // must supply a spare whenever holder_of finds a range. Taking it sets *f_spare to
            // null, so the caller does not free a range that is now linked.
            if (head && tail) {
                zrbrl_range_t *t = *f_spare;
                *f_spare = nullptr;
                *t = *e;
                // The struct copy also brought e's links and headp, which q_insert_after
                // overwrites.
                t->range_start = f_n->range_end + 1;
                e->range_end = f_n->range_start - 1;
                q_insert_after(h, e, t);
                nx = t->next.tqe_next;
            } else if (head) {
                e->range_end = f_n->range_start - 1;
            } else if (tail) {
                e->range_start = f_n->range_end + 1;
            } else {
                q_remove(h, e);
                BrlRangeFree(e);
            }
        }
        e = nx;
    }
    return cnt;
}

// The owner's range that holds n strictly inside, if any (the one case that
// needs a second range).
zrbrl_range_t *holder_of(zrbrl_t *f_f, const zrbrl_range_t *f_n)
{
    // An owner's ranges never overlap one another, since cut_out runs before each insert, so at
    // most one can hold n.
    for (zrbrl_range_t *e = f_f->brl_granted.tqh_first; e != nullptr; e = e->next.tqe_next)
        if (same_owner(e, f_n) && e->range_start < f_n->range_start && e->range_end > f_n->range_end)
            return e;
    return nullptr;
}

bool mergeable(const zrbrl_range_t *f_a, const zrbrl_range_t *f_b)
{
    // Ranges 0-9 and 10-19 of one type and owner can join. The end-of-file test comes before the
    // addition because adding 1 to the highest value wraps to 0 and would match a range that
    // starts at 0.
    return f_a != f_b && f_a->range_type == f_b->range_type && same_owner(f_a, f_b) &&
           f_a->range_end != BRL_END_OF_FILE && f_a->range_end + 1 == f_b->range_start;
}

// Joins r with the owner's adjacent ranges of the same type; returns the
// range that survives.
zrbrl_range_t *coalesce(zrbrl_t *f_f, zrbrl_range_t *f_r)
{
    zrbrl_range_head_t *h = &f_f->brl_granted;
    // With 0-9 and 20-29 held and 10-19 added, the first merge gives 0-19 and the second 0-29. The
    // walk restarts at the head after a merge because nx may point to the freed range; it ends
    // because each merge leaves one range fewer.
    for (zrbrl_range_t *x = h->tqh_first; x != nullptr;) {
        zrbrl_range_t *nx = x->next.tqe_next;
        if (mergeable(x, f_r)) {  // x absorbs r
            x->range_end = f_r->range_end;
            q_remove(h, f_r);
            BrlRangeFree(f_r);
            // The old f_r is freed, so x stands in for it in the rest of the walk and as the
            // result.
            f_r = x;
            nx = h->tqh_first;
        } else if (mergeable(f_r, x)) {  // r absorbs x
            f_r->range_end = x->range_end;
            q_remove(h, x);
            BrlRangeFree(x);
            nx = h->tqh_first;
        }
        x = nx;
    }
    return f_r;
}

// Sorted place among the owner's ranges: before the first that starts
// after n ends.
void insert_sorted(zrbrl_t *f_f, zrbrl_range_t *f_n)
{
    // With 0-9 and 50-59 held by the owner, 20-29 goes in front of 50-59. Other owners' ranges are
    // passed over, so the order holds within one owner and not across the whole queue. cut_out
    // must have run first, so that none of the owner's ranges overlaps n.
    for (zrbrl_range_t *e = f_f->brl_granted.tqh_first; e != nullptr; e = e->next.tqe_next)
        if (same_owner(e, f_n) && e->range_start > f_n->range_end) {
            q_insert_before(&f_f->brl_granted, e, f_n);
            return;
        }
    q_append(&f_f->brl_granted, f_n);
}

// One exchange of a lock request. Returns the send error; otherwise
// *hdr_err is the reply's own result and, when that is 0, the reply record
// is decoded into *setrd or *getrd.
ZrError_t brl_exchange(MountInfo_t *f_mi, uint16_t f_subtype, const Brlop_setlockH_t &f_rec, uint32_t f_flagword,
                       Brlop_setlockRD_t *f_setrd, Brlop_getlockRD_t *f_getrd, ZrError_t *f_hdr_err)
{
    // A query has its own reply size and record. The caller passes the matching one of f_setrd and
    // f_getrd and may pass null for the other.
    bool get = f_subtype == BRLOP_GETLOCK;
    FsmMsgBuf_t *req = nullptr;
    FsmMsgBuf_t *rep = nullptr;
    if (fsmstub::build_typed(&req, BRLOP_REQ_SIZE, get ? 0 : BRLOP_REQ_PAD, get ? ReqNoDataZone : ReqDataZone,
                             FSM_MSGTYPE_BRL, f_subtype, BrlopSetlockHFields, f_rec) != ZR_OK)
        return ZR_EGENERIC;
    uint32_t body = get ? BRLOP_GETLOCK_RD_SIZE - fsmstub::H : BRLOP_STATUS_RD_SIZE - fsmstub::H;
    if (InitFsmReply(&rep, body, ReplyNoDataZone) != ZR_OK) {
        FreeFsmMessage(req);
        return ZR_EGENERIC;
    }
    // The send gets this word by address and the clean-up gets it afterwards, so the clean-up acts
    // on the flags as the send left them.
    uint32_t flags = f_flagword;
    ZrError_t err = SendFsmMsg(f_mi->mi_fsmcon, req, rep, &flags);
    if (err == ZR_OK) {
        *f_hdr_err = get_msgbuf_error(rep);
        if (*f_hdr_err == ZR_OK)
            *f_hdr_err = get ? fsmstub::reply_record(rep, BrlopGetlockRDFields, f_getrd, BRLOP_GETLOCK_RD_SIZE,
                                                   "BrlFsm_getlock", f_rec.filecookie)
                           : fsmstub::reply_record(rep, BrlopSetlockRDFields, f_setrd, BRLOP_STATUS_RD_SIZE,
                                                   "BrlFsm", f_rec.filecookie);
    }
    // Runs whether or not the send worked, and only after the reply record has been decoded out of
    // rep.
    cleanup_msgbufs(req, rep, flags);
    return err;
}

// range_owner is not part of the request. The key is a separate argument because the query and the
// restore send 0 in place of range_key.
Brlop_setlockH_t request_of(uint64_t f_cookie, const zrbrl_range_t *f_r, uint32_t f_flags, uint64_t f_key)
{
    return Brlop_setlockH_t{f_cookie, f_flags, f_r->range_type, f_r->range_start, f_r->range_end, f_r->range_id, f_key};
}

brl_msg_t *msg_alloc(void)
{
    brl_msg_t *m = static_cast<brl_msg_t *>(zrZoneAlloc(kBrlMsgSize, ALLOC_NORM, rawZone));
    if (m == nullptr)
        return nullptr;
    linuxif_memset(m, 0, kBrlMsgSize);
    linuxif_spinlock_init(&m->brl_msg_bcast_lock);
    ZrBcastInit(&m->brl_msg_bcast);
    return m;
}
void msg_free(brl_msg_t *f_m)
{
    ZrBcastDestroy(&f_m->brl_msg_bcast);
    zrZoneFree(f_m, kBrlMsgSize, rawZone);
}

// Sets bits of a waiter's reply word and wakes it.
void msg_post(brl_msg_t *f_m, uint32_t f_bits)
{
    linuxif_irqflags_t fl;
    // The bit is set and the signal given under the lock that wait_grant holds while it tests the
    // word, so a post cannot slip in between that test and the wait.
    linuxif_spinlock_irqsave(&f_m->brl_msg_bcast_lock, &fl);
    f_m->brl_msg_reply |= f_bits;
    ZrBcastSignal(&f_m->brl_msg_bcast);
    linuxif_spinunlock_irqrestore(&f_m->brl_msg_bcast_lock, fl);
}

// The busy manager's delay; 21 when a signal ends it.
ZrError_t backoff(int f_secs)
{
    // This message is private to the call and on no queue, so nothing posts to it and the wait
    // runs until its timeout or a signal.
    brl_msg_t *m = msg_alloc();
    if (m == nullptr)
        return ZR_ENOMEM;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&m->brl_msg_bcast_lock, &fl);
    // Two seconds are passed as 2000000. The wait comes back with the spinlock released, which is
    // why no unlock follows here and why wait_grant takes the lock again after its own wait.
    ZrError_t w = ZrBcastWait(&m->brl_msg_bcast, f_secs * 1000000, &m->brl_msg_bcast_lock, fl, 1);
    msg_free(m);
    return w == ZR_EINTR ? ZR_EINTR : ZR_OK;
}

MountInfo_t *mount_of(zrnode_t *f_zrdp) { return f_zrdp->zr_mi; }

}  // namespace

zrbrl_range_t *BrlRangeAlloc(void)
{
    zrbrl_range_t *r = static_cast<zrbrl_range_t *>(zrZoneAlloc(kBrlRangeSize, ALLOC_NORM, brlraZone));
    if (r != nullptr)
        linuxif_memset(r, 0, kBrlRangeSize);
    return r;
}
void BrlRangeFree(zrbrl_range_t *f_r) { zrZoneFree(f_r, kBrlRangeSize, brlraZone); }

// Records a granted range. It replaces the owner's bytes beneath it, so a change of type is a cut
// followed by an insert. Once *f_free_rangep is 0 the range belongs to the mirror, and coalesce
// may already have freed it, so the caller must not touch it again. On the other returns the flag
// is left as it was and the caller still owns the range.
int BrlSplay_AddRangeMi(MountInfo_t *f_mi, uint64_t f_inodenum, zrbrl_range_t *f_n, int *f_free_rangep)
{
    if (f_n->range_start > f_n->range_end)
        return ZR_EINVAL;
    ZrError_t err = brl_lock(f_mi);
    if (err != ZR_OK)
        return err;
    zrbrl_t *f = nullptr;
    int rc = get_file(f_mi, f_inodenum, &f);
    if (rc != 0) {
        brl_unlock(f_mi);
        return rc;
    }
    zrbrl_range_t *spare = nullptr;
    zrbrl_range_t *holder = holder_of(f, f_n);
    // Adding 10-19 to a held 0-99 of the same type would split it into three parts that coalesce
    // joins again, so nothing is done and the caller keeps f_n.
    if (holder != nullptr && holder->range_type == f_n->range_type) {
        brl_unlock(f_mi);  // already held as asked
        return 0;
    }
    // An exclusive 40-59 inside a shared 0-99 leaves three ranges, so a second one is needed for
    // the tail. It is allocated before anything changes, so running out of memory leaves the held
    // ranges intact.
    if (holder != nullptr && (spare = BrlRangeAlloc()) == nullptr) {
        put_file(f_mi, f);
        brl_unlock(f_mi);
        return ZR_ENOMEM;
    }
    (void)cut_out(f, f_n, &spare);
    insert_sorted(f, f_n);
    *f_free_rangep = 0;
    (void)coalesce(f, f_n);
    if (spare != nullptr)
        BrlRangeFree(spare);
    brl_unlock(f_mi);
    return 0;
}

int BrlSplay_AddRange(uint64_t f_inodenum, zrnode_t *f_zrdp, zrbrl_range_t *f_rangep, int *f_free_rangep)
{
    return BrlSplay_AddRangeMi(mount_of(f_zrdp), f_inodenum, f_rangep, f_free_rangep);
}

// Removes the bytes of f_n from its owner's ranges, whatever their type; f_n itself stays with the
// caller. The result is the number of ranges touched, and 0 also when the mutex cannot be taken.
int BrlSplay_RemRange(MountInfo_t *f_mi, uint64_t f_inodenum, zrbrl_range_t *f_n)
{
    if (brl_lock(f_mi) != ZR_OK)
        return 0;
    zrbrl_t *f = find_file(f_mi, f_inodenum);
    if (f == nullptr) {
        brl_unlock(f_mi);
        return ZR_ENOENT;
    }
    zrbrl_range_t *spare = nullptr;
    if (holder_of(f, f_n) != nullptr)
        spare = BrlRangeAlloc();
    int cnt = 0;
    if (holder_of(f, f_n) == nullptr || spare != nullptr)
        cnt = cut_out(f, f_n, &spare);
    else  // keeps the whole range rather than dropping bytes still held at the manager
        sLog(3, "BrlSplay_RemRange: no memory to split a range of 0x%llx", static_cast<unsigned long long>(f_inodenum));
    if (spare != nullptr)
        BrlRangeFree(spare);
    put_file(f_mi, f);
    brl_unlock(f_mi);
    return cnt;
}

// The caller must already hold the mutex. Waiters are only marked here and stay queued; each takes
// itself off through BrlFsm_DeQueueMsg, so the record outlives this call while one remains.
int BrlSplay_RemAllLocked(MountInfo_t *f_mi, uint64_t f_inodenum, uint64_t f_pid)
{
    zrbrl_t *f = find_file(f_mi, f_inodenum);
    if (f == nullptr)
        return ZR_ENOENT;
    for (zrbrl_range_t *e = f->brl_granted.tqh_first; e != nullptr;) {
        zrbrl_range_t *nx = e->next.tqe_next;
        // A pid of 0 matches every range. Otherwise only range_id is compared, not range_owner.
        if (f_pid == 0 || e->range_id == f_pid) {
            q_remove(&f->brl_granted, e);
            BrlRangeFree(e);
        }
        e = nx;
    }
    // Waiters notice the abort within their one-second wait.
    for (brl_msg_t *m = f->brl_queue; m != nullptr; m = m->next)
        if (f_pid == 0 || m->range.range_id == f_pid) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&m->brl_msg_bcast_lock, &fl);
            m->brl_msg_reply |= BRL_MSG_ABORT;
            linuxif_spinunlock_irqrestore(&m->brl_msg_bcast_lock, fl);
        }
    put_file(f_mi, f);
    return 0;
}

int BrlSplay_RemAll(MountInfo_t *f_mi, uint64_t f_inodenum, uint64_t f_pid)
{
    ZrError_t err = brl_lock(f_mi);
    if (err != ZR_OK)
        return err;
    int rc = BrlSplay_RemAllLocked(f_mi, f_inodenum, f_pid);
    brl_unlock(f_mi);
    return rc;
}

// Returns 1 when the file has no record, 2 when only waiters keep the record, and 0 when ranges
// are held. A failed lock also gives 0, the answer for a file with locks.
int BrlSplay_Empty(MountInfo_t *f_mi, uint64_t f_inodenum, uint64_t)
{
    if (brl_lock(f_mi) != ZR_OK)
        return 0;
    zrbrl_t *f = find_file(f_mi, f_inodenum);
    int rc = f == nullptr ? 1 : (f->brl_granted.tqh_first == nullptr ? 2 : 0);
    brl_unlock(f_mi);
    return rc;
}

// Creates the file's record if needed, so a file can have waiters before it has a range. The
// message still belongs to the caller, who must dequeue it before freeing it.
int BrlFsm_QueueMsg(MountInfo_t *f_mi, brl_msg_t *f_msg, uint64_t f_cookie, zrbrl_range_t *f_range)
{
    ZrError_t err = brl_lock(f_mi);
    if (err != ZR_OK)
        return err;
    zrbrl_t *f = nullptr;
    int rc = get_file(f_mi, f_cookie, &f);
    if (rc == 0) {
        f_msg->cookie = f_cookie;
        f_msg->range = *f_range;
        // The copy serves only for matching grants and is on no granted queue, so it must not keep
        // a headp.
        f_msg->range.headp = nullptr;
        f_msg->next = f->brl_queue;
        f->brl_queue = f_msg;
    }
    brl_unlock(f_mi);
    return rc;
}

// The message is found by its address and not by its range, so two waiters for the same bytes are
// kept apart. ZR_ENOENT means it was no longer queued, as after BrlFsm_unmount has emptied the
// queue.
int BrlFsm_DeQueueMsg(MountInfo_t *f_mi, brl_msg_t *f_msg, uint64_t f_cookie, zrbrl_range_t *)
{
    if (brl_lock(f_mi) != ZR_OK)
        return ZR_EGENERIC;
    zrbrl_t *f = find_file(f_mi, f_cookie);
    int rc = ZR_ENOENT;
    if (f != nullptr) {
        for (brl_msg_t **pp = &f->brl_queue; *pp != nullptr; pp = &(*pp)->next)
            if (*pp == f_msg) {
                *pp = f_msg->next;
                rc = 0;
                break;
            }
        put_file(f_mi, f);
    }
    brl_unlock(f_mi);
    return rc;
}

// The non-blocking set: a busy manager is asked again after a delay, while a conflict goes
// straight back to the caller. Results are checked in order: the send error, the reply's own
// error, then the status, which counts only when the first two are ZR_OK.
ZrError_t BrlFsm_setlock(zrnode_t *f_zrdp, zrbrl_range_t *f_irange, uint64_t *f_lockcookie, int *f_free_irange)
{
    MountInfo_t *mi = mount_of(f_zrdp);
    for (;;) {
        Brlop_setlockRD_t rd{};
        ZrError_t hdr = ZR_OK;
        Brlop_setlockH_t rec = request_of(*f_lockcookie, f_irange, f_irange->range_flags, f_irange->range_key);
        ZrError_t err = brl_exchange(mi, BRLOP_SETLOCK, rec, MSG_WAITREPLY, &rd, nullptr, &hdr);
        if (err != ZR_OK)
            return err;
        if (hdr == ZR_OK) {
            switch (rd.status) {
            case BrlopStatusSuccess:
                return BrlSplay_AddRange(*f_lockcookie, f_zrdp, f_irange, f_free_irange) == ZR_ENOMEM ? ZR_ENOMEM
                                                                                                      : ZR_OK;
            case BrlopStatusRefused:
                return ZR_EACCES;
            case BrlopStatusWouldBlock:
                return ZR_EWOULDBLOCK;
            default:
                return ZR_EINVAL;
            }
        }
        if (hdr != ZR_EBUSY)
            return hdr;
        if (backoff(kSetBackoffSecs) == ZR_EINTR)
            return ZR_EINTR;
    }
}

namespace {

// Waits for the grant announcement of a blocked request: 0 to send again,
// 11 on abort, or the wait's error.
ZrError_t wait_grant(brl_msg_t *f_m)
{
    // Only timeouts count towards the limit; another wake-up just goes round the loop and tests
    // the word again.
    int timeouts = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_m->brl_msg_bcast_lock, &fl);
    // The grant is tested before the abort, so with both bits set the request is sent once more.
    // The next round does not clear the abort bit, so a later wait ends at once unless a new grant
    // has been posted.
    while (!(f_m->brl_msg_reply & BRL_MSG_GRANTED)) {
        if (f_m->brl_msg_reply & BRL_MSG_ABORT) {
            linuxif_spinunlock_irqrestore(&f_m->brl_msg_bcast_lock, fl);
            return ZR_EINVAL;
        }
        // Ten one-second timeouts also lead to ZR_OK, so the request is repeated even if no grant
        // notice arrived.
        if (timeouts >= kBlockedPolls)
            break;
        ZrError_t w = ZrBcastWait(&f_m->brl_msg_bcast, 1000000, &f_m->brl_msg_bcast_lock, fl, 1);
        linuxif_spinlock_irqsave(&f_m->brl_msg_bcast_lock, &fl);
        if (w == ZR_ETIME)
            timeouts++;
        else if (w != ZR_OK) {
            linuxif_spinunlock_irqrestore(&f_m->brl_msg_bcast_lock, fl);
            return w;
        }
    }
    linuxif_spinunlock_irqrestore(&f_m->brl_msg_bcast_lock, fl);
    return ZR_OK;
}

// A grant notice records nothing by itself; it only starts another round, and the range enters the
// mirror when a round is answered with success.
ZrError_t setlockW_rounds(MountInfo_t *f_mi, brl_msg_t *f_m, zrnode_t *f_zrdp, zrbrl_range_t *f_irange,
                          uint64_t *f_lockcookie, int *f_free_irange)
{
    // Bit 0x20 is taken out and 0x10 put in, so BRL_FLAGS_POSIX, 0x220, becomes 0x210, which is
    // BRL_FLAGS_WAIT. The caller's range keeps its own flags.
    uint32_t flags = (f_irange->range_flags & ~0x20u) | 0x10u;
    for (;;) {
        // A grant is for the round it follows; one that came earlier is spent.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_m->brl_msg_bcast_lock, &fl);
        // This must come before the send. A grant can arrive between the blocked reply and
        // wait_grant; clearing the bit after the reply would lose it and leave the waiter to sleep
        // through its timeouts.
        f_m->brl_msg_reply &= ~BRL_MSG_GRANTED;
        linuxif_spinunlock_irqrestore(&f_m->brl_msg_bcast_lock, fl);

        Brlop_setlockRD_t rd{};
        ZrError_t hdr = ZR_OK;
        ZrError_t err =
            brl_exchange(f_mi, BRLOP_SETLOCK, request_of(*f_lockcookie, f_irange, flags, f_irange->range_key),
                         MSG_WAITREPLY, &rd, nullptr, &hdr);
        if (err != ZR_OK)
            return err == ZR_EAGAIN ? ZR_EAGAIN : ZR_EGENERIC;
        if (hdr == ZR_EBUSY) {
            if (backoff(kBackoffSecs) == ZR_EINTR)
                return ZR_EINTR;
            continue;
        }
        if (hdr != ZR_OK)
            return hdr;
        switch (rd.status) {
        case BrlopStatusSuccess:
            return BrlSplay_AddRange(*f_lockcookie, f_zrdp, f_irange, f_free_irange) == ZR_ENOMEM ? ZR_ENOMEM : ZR_OK;
        case BrlopStatusDeadlock:
            return ZR_EDEADLK;
        case BrlopStatusBlock:
            err = wait_grant(f_m);
            if (err != ZR_OK)
                return err;
            // Leaves only the switch, so the loop sends the request again.
            break;
        default:
            return ZR_EINVAL;
        }
    }
}

}  // namespace

// The message is queued before the first request because a grant can follow the manager's reply at
// once, and BrlFsm_Grant wakes only queued messages. It is dequeued before it is freed: the walks
// over the queue and the dequeue all run under the mutex, so no walk can still be using it
// afterwards.
ZrError_t BrlFsm_setlockW(zrnode_t *f_zrdp, zrbrl_range_t *f_irange, uint64_t *f_lockcookie, int *f_free_irange)
{
    MountInfo_t *mi = mount_of(f_zrdp);
    brl_msg_t *m = msg_alloc();
    if (m == nullptr)
        return ZR_ENOMEM;
    if (BrlFsm_QueueMsg(mi, m, *f_lockcookie, f_irange) != 0) {
        msg_free(m);
        return ZR_EGENERIC;
    }
    ZrError_t err = setlockW_rounds(mi, m, f_zrdp, f_irange, f_lockcookie, f_free_irange);
    (void)BrlFsm_DeQueueMsg(mi, m, *f_lockcookie, f_irange);
    msg_free(m);
    return err;
}

// The manager is asked first, and the mirror changes only after a reply without an error of its
// own. If the send fails or a signal ends the back-off, the range stays in the mirror, as the
// manager may still hold it.
ZrError_t BrlFsm_clearlock(zrnode_t *f_zrdp, zrbrl_range_t *f_irange, uint64_t *f_lockcookie)
{
    MountInfo_t *mi = mount_of(f_zrdp);
    for (;;) {
        Brlop_setlockRD_t rd{};
        ZrError_t hdr = ZR_OK;
        ZrError_t err = brl_exchange(mi, BRLOP_CLEARLOCK,
                                     request_of(*f_lockcookie, f_irange, f_irange->range_flags, f_irange->range_key),
                                     MSG_WAITREPLY, &rd, nullptr, &hdr);
        if (err != ZR_OK)
            return err;
        if (hdr == ZR_OK) {
            // The local copy never keeps what this client asked to release.
            (void)BrlSplay_RemRange(mi, *f_lockcookie, f_irange);
            if (rd.status != BrlopStatusSuccess && rd.status != BrlopStatusCleared)
                ZRTRACE(fsmvnops_log, 0x4, "BrlFsm_clearlock 0x%llx: status %u\n",
                        static_cast<unsigned long long>(*f_lockcookie), rd.status);
            return ZR_OK;
        }
        if (hdr != ZR_EBUSY)
            return hdr;
        if (backoff(kBackoffSecs) == ZR_EINTR)
            return ZR_EINTR;
    }
}

// Asks the manager without reading or changing the mirror. f_irange is both question and answer,
// so ZR_OK means its fields have been overwritten. A busy reply is not retried here but returned.
ZrError_t BrlFsm_getlock(zrnode_t *f_zrdp, zrbrl_range_t *f_irange, uint64_t *f_lockcookie)
{
    Brlop_getlockRD_t rd{};
    ZrError_t hdr = ZR_OK;
    ZrError_t err = brl_exchange(mount_of(f_zrdp), BRLOP_GETLOCK,
                                 request_of(*f_lockcookie, f_irange, f_irange->range_flags, 0), MSG_WAITREPLY, nullptr,
                                 &rd, &hdr);
    if (err != ZR_OK)
        return err;
    if (hdr != ZR_OK)
        return hdr;
    switch (rd.status) {
    case BrlopStatusSuccess:
    case BrlopStatusBlock:
        if (rd.start > rd.end)
            return ZR_EGENERIC;  // a conflict the manager cannot have
        f_irange->range_owner = rd.client;
        f_irange->range_id = rd.pid;
        f_irange->range_start = rd.start;
        f_irange->range_end = rd.end;
        // A reply type of 0 leaves the type that was asked about.
        if (rd.type != 0)
            f_irange->range_type = rd.type;
        return ZR_OK;
    // For a query this status gives ZR_OK and an empty range of BRL_TYPE_NONE, not an error as in
    // BrlFsm_setlock.
    case BrlopStatusWouldBlock:
        f_irange->range_type = BRL_TYPE_NONE;
        f_irange->range_owner = f_irange->range_id = f_irange->range_start = f_irange->range_end = 0;
        return ZR_OK;
    case BrlopStatusRefused:
        return ZR_EGENERIC;
    default:
        return ZR_EINVAL;
    }
}

// Clears a process's locks on the file at the manager and then in the mirror. The mirror is
// cleared even when the reply carries an error or a signal ends the back-off; only a failed send
// returns early and leaves it as it was.
ZrError_t BrlFsm_clearall(zrnode_t *f_zrdp, zrbrl_range_t *f_rangep, uint64_t f_pid, uint64_t *f_lockcookie)
{
    MountInfo_t *mi = mount_of(f_zrdp);
    Brlop_setlockH_t rec{*f_lockcookie, 0, 0, 0, 0, f_pid, 0};
    // A given range replaces the whole record, so the process then comes from its range_id and
    // f_pid is not used. The mirror is cleared by that pid alone, so the process's ranges outside
    // f_rangep go as well, and a pid of 0 clears them all.
    if (f_rangep != nullptr)
        rec = request_of(*f_lockcookie, f_rangep, f_rangep->range_flags, f_rangep->range_key);
    ZrError_t result = ZR_OK;
    for (;;) {
        Brlop_setlockRD_t rd{};
        ZrError_t hdr = ZR_OK;
        ZrError_t err = brl_exchange(mi, BRLOP_CLEARALL, rec, MSG_WAITREPLY, &rd, nullptr, &hdr);
        if (err != ZR_OK)
            return err;
        if (hdr == ZR_EBUSY) {
            if (backoff(kBackoffSecs) != ZR_EINTR)
                continue;
            result = ZR_EINTR;
        } else if (hdr != ZR_OK) {
            result = hdr;
        } else if (rd.status != BrlopStatusSuccess && rd.status != BrlopStatusCleared) {
            ZRTRACE(fsmvnops_log, 0x4, "BrlFsm_clearall 0x%llx: status %u\n",
                    static_cast<unsigned long long>(*f_lockcookie), rd.status);
        }
        break;
    }
    (void)BrlSplay_RemAll(mi, *f_lockcookie, rec.pid);
    return result;
}

// Start, end and pid must equal those of the queued request: for a request of 100-199, a notice
// for 100-149 wakes nobody. Several waiters can match and all of them are woken. The mutex keeps a
// message from being dequeued and freed during the walk.
ZrError_t BrlFsm_Grant(MountInfo_t *f_mi, uint64_t f_inodenum, uint64_t f_start, uint64_t f_end, uint64_t f_pid)
{
    if (f_mi == nullptr || brl_lock(f_mi) != ZR_OK)
        return ZR_ENOENT;
    int matched = 0;
    zrbrl_t *f = find_file(f_mi, f_inodenum);
    for (brl_msg_t *m = f != nullptr ? f->brl_queue : nullptr; m != nullptr; m = m->next)
        if (m->cookie == f_inodenum && m->range.range_start == f_start && m->range.range_end == f_end &&
            m->range.range_id == f_pid) {
            msg_post(m, BRL_MSG_GRANTED);
            matched++;
        }
    brl_unlock(f_mi);
    return matched > 0 ? ZR_OK : ZR_ENOENT;
}

void Brl_Resend(MountInfo_t *f_mi)
{
    if (brl_lock(f_mi) != ZR_OK)
        return;
    // The grant bit serves here as a plain order to send again. A waiter still in the middle of
    // its exchange keeps the bit and does not sleep when it reaches wait_grant.
    for (zrbrl_t *f = list_head(f_mi); f != nullptr; f = f->next)
        for (brl_msg_t *m = f->brl_queue; m != nullptr; m = m->next)
            msg_post(m, BRL_MSG_GRANTED);
    brl_unlock(f_mi);
}

// Replays one held range with a key of 0. ZR_EWOULDBLOCK stays apart from the other failures
// because Brl_ReconstructAll counts it separately.
int BrlFsm_restorelock(MountInfo_t *f_mi, zrbrl_range_t *f_irange, uint64_t *f_lockcookie)
{
    Brlop_setlockRD_t rd{};
    ZrError_t hdr = ZR_OK;
    ZrError_t err = brl_exchange(f_mi, BRLOP_RESTORELOCK,
                                 request_of(*f_lockcookie, f_irange, f_irange->range_flags | BRL_FLAGS_RESTORE, 0),
                                 MSG_WAITREPLY | MSG_RECON, &rd, nullptr, &hdr);
    if (err != ZR_OK)
        return err;
    if (hdr != ZR_OK)
        return ZR_EGENERIC;
    switch (rd.status) {
    case BrlopStatusRefused:
        return ZR_EGENERIC;
    case BrlopStatusSuccess:
        return ZR_OK;
    case BrlopStatusWouldBlock:
        return ZR_EWOULDBLOCK;
    default:
        return ZR_EINVAL;
    }
}

// The record is all zero because the message concerns the mount and not one file. The status in
// the reply is not looked at; only a send error or the reply's own error is returned.
ZrError_t BrlFsm_restoredone(MountInfo_t *f_mi)
{
    Brlop_setlockRD_t rd{};
    ZrError_t hdr = ZR_OK;
    Brlop_setlockH_t rec{};
    ZrError_t err = brl_exchange(f_mi, BRLOP_RESTOREDONE, rec, MSG_WAITREPLY | MSG_RECON, &rd, nullptr, &hdr);
    return err != ZR_OK ? err : hdr;
}

bool BrlSplay_HeldByCaller(MountInfo_t *f_mi)
{
    return zrWriteHeldByMe(&f_mi->mi_brl_splay_mutex);
}

namespace {

// The file's node from the node cache, held (not locked) so that it stays
// while it is re-opened; NULL when the cache has no live node for it.
zrnode_t *held_node(MountInfo_t *f_mi, uint64_t f_cookie)
{
    if (f_mi->mi_zrphash == nullptr)
        return nullptr;
    ZrHash_t *h = ZrHashOf(f_mi, f_cookie);
    if (zrAcqReadLock(&h->h_lock, ZR_LOCK_NOINTR) != ZR_OK)
        return nullptr;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&h->h_spinlock, &fl);
    void *info = nullptr;
    zrnode_t *zrp = nullptr;
    if (ZrSplayFind(&h->h_tree, nullptr, f_cookie, &info, nullptr, nullptr) == 0 && info != nullptr) {
        zrnode_t *cand = static_cast<zrnode_t *>(info);
        linuxif_irqflags_t zfl;
        linuxif_spinlock_irqsave(&cand->zr_spinlock, &zfl);
        // The test and the hold happen under one taking of zr_spinlock, so a change made under
        // that lock cannot come between them. The caller must give the hold back with ZrReleZrp.
        if (cand->zr_magic == ZR_MAGIC && !(cand->zr_flags & ZR_DEAD)) {
            ZrHoldZrp(cand, 1, "client/net/fsmbrl", __LINE__);
            zrp = cand;
        }
        linuxif_spinunlock_irqrestore(&cand->zr_spinlock, zfl);
    }
    linuxif_spinunlock_irqrestore(&h->h_spinlock, fl);
    zrRelLock(&h->h_lock);
    return zrp;
}

} // namespace

// Held across the restore requests so no lock operation of the mount runs
// while the manager relearns the locks. Each locked file is re-opened for
// writing, its node held while in use.
int Brl_ReconstructAll(MountInfo_t *f_mi, int *f_msg_cnt)
{
    ZrError_t lerr = brl_lock(f_mi);
    if (lerr != ZR_OK)
        return lerr;
    int overall = 0;
    long long failed = 0;
    uint64_t last_failed = 0;
    zrbrl_t *next = nullptr;
    for (zrbrl_t *f = list_head(f_mi); f != nullptr; f = next) {
        // Keeps the first error of this file while its remaining ranges are still replayed:
        // results of 0, ZR_EWOULDBLOCK and ZR_EINVAL count as ZR_EWOULDBLOCK.
        int first = 0;
        for (zrbrl_range_t *r = f->brl_granted.tqh_first; r != nullptr; r = r->next.tqe_next) {
            int rc = BrlFsm_restorelock(f_mi, r, &f->inodenum);
            if (rc != 0 && first == 0)
                first = rc;
        }
        // A range refused with ZR_EWOULDBLOCK is counted and logged but does not make the restore
        // fail. Of the other errors, the first one met is kept for the return value.
        if (first == ZR_EWOULDBLOCK) {
            failed++;
            last_failed = f->inodenum;
        } else if (first != 0 && overall == 0) {
            overall = first;
        }
        // A forced close of the file (the manager no longer knows it) may
        // free its record: the next one is taken first.
        uint64_t cookie = f->inodenum;
        next = f->next;
        if (zrnode_t *zrp = held_node(f_mi, cookie)) {
            // A failed re-open is only traced. The trace uses the copied cookie because f may be
            // gone by then.
            ZrError_t oerr = fsm_OpenResync(f_mi->mi_fsmcon, zrp, f_msg_cnt, 1, 0);
            if (oerr != ZR_OK)
                ZRTRACE(fsmvnops_log, 0x4, "Brl_ReconstructAll 0x%llx: re-open error %d\n",
                        static_cast<unsigned long long>(cookie), static_cast<int>(oerr));
            ZrReleZrp(zrp, 0, "client/net/fsmbrl", __LINE__);
        }
    }
    // Sent even when some ranges or re-opens failed. Its own error is returned only if overall
    // holds no earlier one.
    ZrError_t done = BrlFsm_restoredone(f_mi);
    brl_unlock(f_mi);
    if (failed > 0) {
        sLog(4, "Failed to restore byte range locks on %lld inodes.", failed);
        sLog(4, "Last failed inode: 0x%llx", static_cast<unsigned long long>(last_failed));
    }
    return overall != 0 ? overall : done;
}

namespace {
// Resets the head and the tree without freeing anything or taking the mutex, so it suits only a
// mount that has no records and is not yet in use for locks.
void local_init(MountInfo_t *f_mi)
{
    list_head(f_mi) = nullptr;
    ZrSplayInit(&f_mi->mi_brl_localSplay, nullptr, ZRSPLAY_ALLOC_NODES | ZRSPLAY_ALLOC_SLEEP);
}
}  // namespace

int BrlFsm_init(MountInfo_t *f_mi)
{
    local_init(f_mi);
    // With the local state empty there is nothing to replay, so the end of the restore is
    // announced at once. An error here leaves the tree and list set up.
    return BrlFsm_restoredone(f_mi);
}

void BrlFsm_localinit(MountInfo_t *f_mi) { local_init(f_mi); }

int BrlFsm_unmount(MountInfo_t *f_mi)
{
    if (brl_lock(f_mi) != ZR_OK)
        return 0;
    // Each pass empties the record at the head so that put_file frees it and moves the head on. A
    // range or waiter left on it would keep the record there and the loop would not end.
    while (zrbrl_t *f = list_head(f_mi)) {
        ZRTRACE(fsmvnops_log, 0x4, "BrlFsm_unmount: leftover locks of 0x%llx\n",
                static_cast<unsigned long long>(f->inodenum));
        // Waiters are ended by their callers, never freed here.
        for (brl_msg_t *m = f->brl_queue; m != nullptr; m = m->next)
            msg_post(m, BRL_MSG_ABORT);
        // Detached only after each message has been posted. A woken waiter's dequeue then finds no
        // record, and its own caller frees the message; the mutex held here keeps that from
        // happening during the walk above.
        f->brl_queue = nullptr;
        while (zrbrl_range_t *r = f->brl_granted.tqh_first) {
            q_remove(&f->brl_granted, r);
            BrlRangeFree(r);
        }
        put_file(f_mi, f);
    }
    brl_unlock(f_mi);
    return 0;
}
