// The stand-in manager's open sharing and revokes (sim_share.h).
#include "sim/sim_share.h"
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include "include/zrnotice.h"
#include "include/zrvoprec.h"
#include "libutil/zrenv.h"
#include "libutil/zrsockio.h"
#include "sim/sim_notice.h"
#include "sim/simcore.h"

namespace {
// A client answers a revoke once it has written back; a client that never
// does must not hold the opener forever.
constexpr int kRevokeBoundMs = 10000;
// Open requests: 0x1 for writing, 0x200 a read open raised to writing.
constexpr uint16_t kOpenWrite = 0x1, kOpenUpgrade = 0x200;
// An open return carries the access the client reopened with.
constexpr uint16_t kWriteAccess = 0x4;
// A create answer's flag: the new file is open for its creator too.
constexpr uint32_t kCreateOpened = 0x80000000u;
}

bool SimShare::Seen(SimServer &srv, const std::vector<uint8_t> &req, const zrfsmsg_t &h, int conn,
                    const std::function<bool()> &serve_one)
{
    if (h.msgclass != MSGCLASS_FSM || h.type != FSM_MSGTYPE_VOP)
        return true;
    if (h.subtype == VOP_OPEN) {
        VopOpenH_t q;
        if (zrfsmsg_get_body(VopOpenHFields, &q, req.data(), req.size(), VOP_OPEN_H_SIZE) == 0 && q.file_cookie != 0)
            return Open(srv, q.file_cookie, (q.flags & (kOpenWrite | kOpenUpgrade)) != 0, conn, serve_one);
        return true;
    }
    uint64_t cookie = 0;
    bool gone = true, write = false;
    if (h.subtype == VOP_CLOSE || h.subtype == VOP_CLOSE_BLOCKLET) {
        VopCloseH_t q;
        int rc = h.subtype == VOP_CLOSE
                     ? zrfsmsg_get_body(VopCloseV2HFields, &q, req.data(), req.size(), VOP_CLOSE_H_SIZE)
                     : zrfsmsg_get_body(VopCloseBlockletHFields, &q, req.data(), req.size(), VOP_CLOSE_BLOCKLET_H_SIZE);
        if (rc != 0)
            return true;
        cookie = q.file_cookie;
    } else if (h.subtype == VOP_OPENRET) {
        VopOpenRetH_t q;
        if (zrfsmsg_get_body(VopOpenRetHFields, &q, req.data(), req.size(), VOP_OPENRET_H_SIZE) != 0)
            return true;
        cookie = q.or_cookie;
        // A client that still has the file open answers with the access it
        // reopened with; one that had nothing open echoes the notice's bits.
        gone = (q.or_flags & OPENCHG_SHARED) != 0;
        write = (q.or_flags & kWriteAccess) != 0;
    } else {
        return true;
    }
    std::lock_guard<std::mutex> g(mu_);
    auto f = holds_.find(cookie);
    if (f == holds_.end())
        return true;
    auto it = f->second.find(conn);
    if (it == f->second.end())
        return true;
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
    Wake();
    return true;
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

bool SimShare::Revoked(uint64_t cookie, const std::vector<int> &asked)
{
    auto f = holds_.find(cookie);
    if (f == holds_.end())
        return true;
    for (int other : asked) {
        auto it = f->second.find(other);
        if (it != f->second.end() && it->second.revoked)
            return false;
    }
    return true;
}

void SimShare::Wake()
{
    const uint64_t one = 1;
    for (int efd : wakers_)
        (void)!write(efd, &one, sizeof one);
}

bool SimShare::Open(SimServer &srv, uint64_t cookie, bool write, int conn, const std::function<bool()> &serve_one)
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
        // The answers come on the other connections; this one is read on
        // meanwhile, as the answer to a revoke sent to this client may be on
        // it, with another opener waiting for it.
        int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (efd >= 0)
            wakers_.insert(efd);
        const uint64_t deadline = ZrDeadlineMs(kRevokeBoundMs);
        bool served = true;
        while (!Revoked(cookie, asked)) {
            const uint64_t now = ZrNowMs();
            if (now >= deadline) {
                unanswered_++;
                fprintf(stderr, "sim manager: a revoke of cookie 0x%llx was not answered\n",
                        static_cast<unsigned long long>(cookie));
                break;
            }
            g.unlock();
            pollfd p[2] = {{conn, POLLIN, 0}, {efd, POLLIN, 0}};
            int n = ZrPoll(p, efd >= 0 ? 2 : 1, static_cast<int>(deadline - now));
            if (n > 0 && (p[1].revents & POLLIN)) {
                uint64_t v;
                (void)!read(efd, &v, sizeof v);
            }
            if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
                served = serve_one();
            else if (n < 0 && errno != EINTR)
                served = false;
            g.lock();
            // A stop shuts the connection down: serve_one finds it ended.
            if (!served)
                break;
        }
        if (efd >= 0) {
            wakers_.erase(efd);
            close(efd);
        }
        if (!served)
            return false;
    }
    Hold &mine = holds_[cookie][conn];
    mine.write = mine.write || write;
    return true;
}

void SimShare::Forget(int conn)
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto f = holds_.begin(); f != holds_.end();) {
        f->second.erase(conn);
        f = f->second.empty() ? holds_.erase(f) : std::next(f);
    }
    Wake();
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
