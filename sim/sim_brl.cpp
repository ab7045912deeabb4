// The stand-in manager's answers to byte-range lock requests (type 20):
// one row per subtype. A clear that lets a blocked request through pushes
// the grant notice, to the client that asked, before its own reply. A
// client whose connection ends loses its blocked requests at once and its
// locks after the lock resync time.
#include <algorithm>
#include "include/zrerror.h"
#include "libutil/zrenv.h"
#include "include/zrvoprec.h"
#include "sim/sim_manager.h"
#include "sim/simcore.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kBrlType = 20;
constexpr uint16_t kGrant = 4;

bool overlap(const SimBrlLock &a, const SimBrlLock &b)
{
    return a.cookie == b.cookie && a.start <= b.end && b.start <= a.end;
}
bool conflicts(const SimBrlLock &held, const SimBrlLock &want)
{
    return held.pid != want.pid && overlap(held, want) && (held.type == 2 || want.type == 2);
}

// Takes want's bytes out of the owner's locks.
void cut(std::vector<SimBrlLock> &locks, const SimBrlLock &want)
{
    std::vector<SimBrlLock> out;
    for (const SimBrlLock &l : locks) {
        if (l.pid != want.pid || !overlap(l, want)) {
            out.push_back(l);
            continue;
        }
        if (l.start < want.start) {
            SimBrlLock h = l;
            h.end = want.start - 1;
            out.push_back(h);
        }
        if (l.end > want.end) {
            SimBrlLock t = l;
            t.start = want.end + 1;
            out.push_back(t);
        }
    }
    locks.swap(out);
}

const SimBrlLock *first_conflict(const SimBrlState &s, const SimBrlLock &want)
{
    for (const SimBrlLock &l : s.locks)
        if (conflicts(l, want))
            return &l;
    return nullptr;
}

bool decode(SimMgrCall &c, Brlop_setlockH_t *q, SimBrlLock *l)
{
    if (zrfsmsg_get_body(BrlopSetlockHFields, q, c.req.data(), c.req.size(), BRLOP_REQ_SIZE) != 0)
        return false;
    *l = SimBrlLock{q->filecookie, q->pid, q->type, q->start, q->end, c.conn};
    return q->start <= q->end;
}

Bytes status(SimMgrCall &c, uint32_t st)
{
    Bytes r = SimReplyFrame(c.req.data(), BRLOP_STATUS_RD_SIZE);
    Brlop_setlockRD_t d{st, 0};
    if (zrfsmsg_put_body(BrlopSetlockRDFields, d, r.data(), r.size(), BRLOP_STATUS_RD_SIZE) != 0)
        return SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, ZR_EIO);
    return r;
}

// Every request passes here first: recorded, and answered "busy" while a
// test asks for it.
bool busy(SimMgrCall &c, Bytes *out)
{
    c.fx.brl.seen.push_back(c.h.subtype);
    if (c.fx.brl.busy_next <= 0)
        return false;
    c.fx.brl.busy_next--;
    *out = SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, ZR_EBUSY);
    return true;
}

// Announces each blocked request that no lock stands against any more.
void announce(SimMgrCall &c)
{
    SimBrlState &s = c.fx.brl;
    for (auto it = s.waiters.begin(); it != s.waiters.end();) {
        if (first_conflict(s, *it) != nullptr) {
            ++it;
            continue;
        }
        Brlop_asyncRD_t g{it->cookie, 0, it->type, it->start, it->end, it->pid, 0};
        Bytes m(BRLOP_ASYNC_SIZE);
        zrfsmsg_t h{};
        h.length = BRLOP_ASYNC_SIZE;
        h.type = kBrlType;
        h.subtype = kGrant;
        if (zrfsmsg_encode(&h, m.data(), m.size()) == ZRFSMSG_OK &&
            zrfsmsg_put_body(BrlopAsyncRDFields, g, m.data(), m.size(), BRLOP_ASYNC_SIZE) == 0)
            (void)(it->conn >= 0 ? c.mgr.PushTo(it->conn, m) : c.mgr.Push(m));
        it = s.waiters.erase(it);
    }
}

// Drops the locks of clients gone for longer than the resync time and
// tells the requests they held back.
void expire(SimMgrCall &c)
{
    SimBrlState &s = c.fx.brl;
    uint64_t now = ZrMonotonicUsec();
    auto gone = [&](const SimBrlLock &l) {
        return l.lost_us != 0 && now >= l.lost_us && now - l.lost_us >= s.resync_us;
    };
    size_t before = s.locks.size();
    s.locks.erase(std::remove_if(s.locks.begin(), s.locks.end(), gone), s.locks.end());
    if (s.locks.size() != before)
        announce(c);
}

// Every lock request: counted, maybe answered busy, then decoded (a request
// that does not decode answers 22). True when r is the answer already.
bool opening(SimMgrCall &c, Bytes *r, Brlop_setlockH_t *q, SimBrlLock *want)
{
    if (busy(c, r))
        return true;
    expire(c);
    if (decode(c, q, want))
        return false;
    *r = SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, ZR_EINVAL);
    return true;
}

Bytes set_lock(SimMgrCall &c)
{
    Bytes r;
    Brlop_setlockH_t q;
    SimBrlLock want;
    if (opening(c, &r, &q, &want))
        return r;
    if (first_conflict(c.fx.brl, want) != nullptr) {
        if (!(q.flags & 0x10))
            return status(c, 2);
        c.fx.brl.waiters.push_back(want);
        return status(c, 3);
    }
    cut(c.fx.brl.locks, want);
    c.fx.brl.locks.push_back(want);
    return status(c, 1);
}

Bytes clear_lock(SimMgrCall &c)
{
    Bytes r;
    Brlop_setlockH_t q;
    SimBrlLock want;
    if (opening(c, &r, &q, &want))
        return r;
    cut(c.fx.brl.locks, want);
    announce(c);
    return status(c, 1);
}

Bytes get_lock(SimMgrCall &c)
{
    Bytes r;
    Brlop_setlockH_t q;
    SimBrlLock want;
    if (opening(c, &r, &q, &want))
        return r;
    const SimBrlLock *l = first_conflict(c.fx.brl, want);
    Brlop_getlockRD_t d{2, 0, 0, 0, 0, 0, 0};
    if (l != nullptr)
        d = Brlop_getlockRD_t{3, l->type, l->pid, 1, l->start, l->end, 0};
    r = SimReplyFrame(c.req.data(), BRLOP_GETLOCK_RD_SIZE);
    if (zrfsmsg_put_body(BrlopGetlockRDFields, d, r.data(), r.size(), BRLOP_GETLOCK_RD_SIZE) != 0)
        return SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, ZR_EIO);
    return r;
}

Bytes clear_all(SimMgrCall &c)
{
    Bytes r;
    if (busy(c, &r))
        return r;
    Brlop_setlockH_t q;
    if (zrfsmsg_get_body(BrlopSetlockHFields, &q, c.req.data(), c.req.size(), BRLOP_REQ_SIZE) != 0)
        return SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, ZR_EINVAL);
    expire(c);
    // Owner 0 is every owner of the asking client, never another client's.
    auto mine = [&](const SimBrlLock &l) {
        return l.cookie == q.filecookie && (q.pid == 0 ? l.conn == c.conn && l.lost_us == 0 : l.pid == q.pid);
    };
    auto &s = c.fx.brl;
    s.locks.erase(std::remove_if(s.locks.begin(), s.locks.end(), mine), s.locks.end());
    s.waiters.erase(std::remove_if(s.waiters.begin(), s.waiters.end(), mine), s.waiters.end());
    announce(c);
    return status(c, 5);
}

Bytes restore_lock(SimMgrCall &c)
{
    Bytes r;
    Brlop_setlockH_t q;
    SimBrlLock want;
    if (opening(c, &r, &q, &want))
        return r;
    if (first_conflict(c.fx.brl, want) != nullptr)
        return status(c, 2);
    // The owner's range as kept from its lost connection, if it was, is
    // this connection's now.
    cut(c.fx.brl.locks, want);
    c.fx.brl.locks.push_back(want);
    return status(c, 1);
}

Bytes restore_done(SimMgrCall &c)
{
    Bytes r;
    if (busy(c, &r))
        return r;
    return status(c, 1);
}

constexpr uint32_t kCode = SimMgrCode(MSGCLASS_FSM, kBrlType);

const SimMgrHandler kBrl[] = {
    {kCode, set_lock, 1},     {kCode, clear_lock, 2},   {kCode, get_lock, 3},
    {kCode, clear_all, 5},    {kCode, restore_done, 6}, {kCode, restore_lock, 7},
};

}  // namespace

const SimMgrTable SimBrlTable = {kBrl, sizeof kBrl / sizeof kBrl[0]};

void SimBrlConnectionEnded(SimMgrCall &c)
{
    SimBrlState &s = c.fx.brl;
    uint64_t now = ZrMonotonicUsec();
    for (SimBrlLock &l : s.locks)
        if (l.conn == c.conn && l.lost_us == 0)
            l.lost_us = now != 0 ? now : 1;
    // A client that comes back asks again for what it waited for.
    s.waiters.erase(std::remove_if(s.waiters.begin(), s.waiters.end(),
                                   [&](const SimBrlLock &w) { return w.conn == c.conn; }),
                    s.waiters.end());
    expire(c);
}
