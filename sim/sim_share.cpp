// The stand-in manager's open sharing and revokes (sim_share.h).
#include "sim/sim_share.h"
#include <chrono>
#include <cstdio>
#include "include/zrnotice.h"
#include "include/zrvoprec.h"
#include "sim/sim_notice.h"
#include "sim/simcore.h"

namespace {
// A client answers a revoke once it has written back; a client that never
// does must not hold the opener forever.
constexpr auto kRevokeBound = std::chrono::seconds(10);
// Open requests: 0x1 for writing, 0x200 a read open raised to writing.
constexpr uint16_t kOpenWrite = 0x1, kOpenUpgrade = 0x200;
// An open return carries the access the client reopened with.
constexpr uint16_t kWriteAccess = 0x4;
// A create answer's flag: the new file is open for its creator too.
constexpr uint32_t kCreateOpened = 0x80000000u;
}

void SimShare::Seen(SimServer &srv, const std::vector<uint8_t> &req, const zrfsmsg_t &h, int conn)
{
    if (h.msgclass != MSGCLASS_FSM || h.type != FSM_MSGTYPE_VOP)
        return;
    if (h.subtype == VOP_OPEN) {
        VopOpenH_t q;
        if (zrfsmsg_get_body(VopOpenHFields, &q, req.data(), req.size(), VOP_OPEN_H_SIZE) == 0 && q.file_cookie != 0)
            Open(srv, q.file_cookie, (q.flags & (kOpenWrite | kOpenUpgrade)) != 0, conn);
        return;
    }
    uint64_t cookie = 0;
    bool gone = true, write = false;
    if (h.subtype == VOP_CLOSE || h.subtype == VOP_CLOSE_BLOCKLET) {
        VopCloseH_t q;
        int rc = h.subtype == VOP_CLOSE
                     ? zrfsmsg_get_body(VopCloseV2HFields, &q, req.data(), req.size(), VOP_CLOSE_H_SIZE)
                     : zrfsmsg_get_body(VopCloseBlockletHFields, &q, req.data(), req.size(), VOP_CLOSE_BLOCKLET_H_SIZE);
        if (rc != 0)
            return;
        cookie = q.file_cookie;
    } else if (h.subtype == VOP_OPENRET) {
        VopOpenRetH_t q;
        if (zrfsmsg_get_body(VopOpenRetHFields, &q, req.data(), req.size(), VOP_OPENRET_H_SIZE) != 0)
            return;
        cookie = q.or_cookie;
        // A client that still has the file open answers with the access it
        // reopened with; one that had nothing open echoes the notice's bits.
        gone = (q.or_flags & OPENCHG_SHARED) != 0;
        write = (q.or_flags & kWriteAccess) != 0;
    } else {
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    auto f = holds_.find(cookie);
    if (f == holds_.end())
        return;
    auto it = f->second.find(conn);
    if (it == f->second.end())
        return;
    Hold &hd = it->second;
    if (h.subtype == VOP_OPENRET) {
        hd.revoked = false;
        if (gone)
            f->second.erase(it);
        else
            hd.write = write;
    } else {
        // A client holds one open of a file here, whatever opens built it
        // (a create that opened it, an upgrade for writing): its close ends
        // it, and answers a revoke that waits.
        f->second.erase(it);
    }
    if (f->second.empty())
        holds_.erase(f);
    cv_.notify_all();
}

void SimShare::Answered(const std::vector<uint8_t> &reply, const zrfsmsg_t &h, int conn)
{
    if (h.msgclass != MSGCLASS_FSM || h.type != FSM_MSGTYPE_VOP)
        return;
    uint16_t st = h.subtype;
    if (st != VOP_CREATE_V4 && st != VOP_CREATE_V5 && st != VOP_CREATE_V6)
        return;
    zrfsmsg_t rh;
    VopCreateRD_t p;
    if (zrfsmsg_decode(reply.data(), reply.size(), &rh) != 0 || rh.status != 0 ||
        zrfsmsg_get_body(VopCreateV2RDFields, &p, reply.data(), reply.size(), VOP_CREATE_V2_RD_SIZE) != 0 ||
        (p.flags & kCreateOpened) == 0 || p.file_cookie == 0)
        return;
    // A new file: nobody else can hold it yet.
    std::lock_guard<std::mutex> g(mu_);
    holds_[p.file_cookie][conn].write = true;
}

void SimShare::Open(SimServer &srv, uint64_t cookie, bool write, int conn)
{
    std::unique_lock<std::mutex> g(mu_);
    std::map<int, Hold> &hs = holds_[cookie];
    std::vector<int> asked;
    for (auto &[other, hd] : hs) {
        if (other == conn || !(write || hd.write))
            continue;
        // Sequence 0: a revoke is applied whatever the client's open state,
        // and the client's next open answer is not taken for older. One of
        // the two writes: neither may cache the file's data from now on.
        uint16_t flags = OPENCHG_REVOKE | OPENCHG_SHARED | OPENCHG_SHARED_WRITE;
        hd.revoked = true;
        revokes_++;
        if (srv.PushTo(other, SimOpenChangeMsg(cookie, 0, flags)))
            asked.push_back(other);
        else
            hd.revoked = false;
    }
    if (!asked.empty()) {
        auto answered = [&] {
            auto f = holds_.find(cookie);
            if (f == holds_.end())
                return true;
            for (int other : asked) {
                auto it = f->second.find(other);
                if (it != f->second.end() && it->second.revoked)
                    return false;
            }
            return true;
        };
        if (!cv_.wait_for(g, kRevokeBound, answered)) {
            unanswered_++;
            fprintf(stderr, "sim manager: a revoke of cookie 0x%llx was not answered\n",
                    static_cast<unsigned long long>(cookie));
        }
    }
    Hold &mine = holds_[cookie][conn];
    mine.write = mine.write || write;
}

void SimShare::Forget(int conn)
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto f = holds_.begin(); f != holds_.end();) {
        f->second.erase(conn);
        f = f->second.empty() ? holds_.erase(f) : std::next(f);
    }
    cv_.notify_all();
}

uint16_t SimShare::Sharing(uint64_t cookie, int conn)
{
    std::lock_guard<std::mutex> g(mu_);
    auto f = holds_.find(cookie);
    if (f == holds_.end())
        return 0;
    bool others = false, writer = false;
    for (const auto &[c, hd] : f->second) {
        others = others || c != conn;
        writer = writer || hd.write;
    }
    if (!others)
        return 0;
    return static_cast<uint16_t>(OPENCHG_SHARED | (writer ? OPENCHG_SHARED_WRITE : 0));
}

size_t SimShare::Revokes()
{
    std::lock_guard<std::mutex> g(mu_);
    return revokes_;
}

size_t SimShare::Unanswered()
{
    std::lock_guard<std::mutex> g(mu_);
    return unanswered_;
}
