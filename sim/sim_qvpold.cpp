// Stand-in policy daemon.
#include "sim/sim_qvpold.h"
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include "qvpolicy/lib/qvpolstore.h"
#include "sim/sim_portmapper.h"

namespace {

// The status comes from StatusFor, 0 unless a test has set one. A payload that does not decode is
// answered 22 and leaves the policy cache as it was.
std::vector<uint8_t> refresh(SimQvpold &d, const SimQvpold::Request &req)
{
    pol_cmd_t c;
    if (pol_decode_cmd(req.payload.data(), req.payload.size(), &c) != 0)
        return SimQvpold::Done(22);
    mark_policy_cache_stale(c.polcmd_fsid);
    return SimQvpold::Done(d.StatusFor(req.code));
}

// Compares at most 16 reported mounts. A count of zero or less skips the loop, so the file system
// is then taken as not managed.
bool fs_managed(dm_fsid_t fsid)
{
    qvpol_mnt_t m[16];
    int n = QvPolReportMounts(m, 16);
    for (int i = 0; i < n; i++)
        if (m[i].fsid == fsid)
            return true;
    return false;
}

// 1 file system not managed, 2 policy not found, 7 policy in use.
std::vector<uint8_t> remove_policy(SimQvpold &, const SimQvpold::Request &req)
{
    pol_delete_t d;
    if (pol_decode_delete(req.payload.data(), req.payload.size(), &d) != 0)
        return SimQvpold::Done(22);
    if (!fs_managed(d.pol_del_fsid))
        return SimQvpold::Done(1);
    char err[256];
    // This runs after the mount check, so a file system that is not managed answers 1 even if the
    // policy is missing too. Any result but 1, not just "absent", becomes status 2.
    if (policy_file_exists(d.pol_del_fsid, d.pol_del_name, err, sizeof err) != 1)
        return SimQvpold::Done(2);
    int r = delete_policy(d.pol_del_fsid, d.pol_del_name, 0);
    return SimQvpold::Done(r == 0 ? 0 : r == 1 ? 7 : 2);
}

// A code without a row is still answered, with a bare final record holding its StatusFor value.
const SimQvpoldHandler table[] = {
    {REP_UPDATE_POLICY, refresh},
    {REP_DELETE_POLICY, remove_policy},
};

}  // namespace

SimQvpold::~SimQvpold()
{
    // Both stops run while this class's members still exist; destroying a std::thread that is
    // still joinable would end the process.
    StopLocal();
    Stop();
}

std::vector<uint8_t> SimQvpold::Rec(uint16_t type, const void *payload, size_t len)
{
    std::vector<uint8_t> out(REP_CMD_SIZE + rep_pad4(static_cast<uint32_t>(len)), 0);
    // The header carries the unpadded length, while the buffer is sized by rep_pad4 and
    // zero-filled, so the padding after the payload is zeros.
    rep_cmd_t c = {REP_CMD_MAGIC, type, static_cast<uint16_t>(len)};
    rep_encode_cmd(&c, out.data(), REP_CMD_SIZE);
    if (len)
        memcpy(out.data() + REP_CMD_SIZE, payload, len);
    return out;
}

std::vector<uint8_t> SimQvpold::Done(uint32_t status)
{
    // The status goes out most significant byte first: 22 becomes 00 00 00 16 in hex.
    uint8_t b[4] = {static_cast<uint8_t>(status >> 24), static_cast<uint8_t>(status >> 16),
                    static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
    return Rec(REP_DONE, b, 4);
}

std::vector<uint8_t> SimQvpold::Msg(uint16_t type, const std::string &text)
{
    // The extra byte sends the terminating NUL, so "busy" has a payload length of 5.
    return Rec(type, text.c_str(), text.size() + 1);
}

std::vector<uint8_t> SimQvpold::Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void SimQvpold::Script(uint16_t code, std::vector<uint8_t> answer, int times)
{
    std::lock_guard<std::mutex> g(mu_);
    // Answers for one code queue up behind each other. One added with times -1 stays at the front,
    // so later ones are not reached until ClearScripts.
    scripts_[code].push_back({std::move(answer), times});
}

void SimQvpold::ClearScripts()
{
    std::lock_guard<std::mutex> g(mu_);
    scripts_.clear();
}

void SimQvpold::SetStatus(uint16_t code, uint32_t status)
{
    std::lock_guard<std::mutex> g(mu_);
    statuses_[code] = status;
}

uint32_t SimQvpold::StatusFor(uint16_t code)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = statuses_.find(code);
    return it == statuses_.end() ? 0 : it->second;
}

std::vector<SimQvpold::Request> SimQvpold::Requests()
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

void SimQvpold::Register(SimPortMapper &pm)
{
    SimPortMapper::Service s;
    s.name = "process/qvpolicyd";
    s.port = Port();
    s.pid = static_cast<uint32_t>(getpid());
    pm.AddService(s);
}

void SimQvpold::Serve(int fd) { ServeConn(fd, false); }

// Reads one stream header, then answers commands in turn until a read falls short, a command's
// magic is wrong or sending fails.
void SimQvpold::ServeConn(int fd, bool local)
{
    uint8_t raw[REP_HEADER_SIZE];
    rep_header_t h;
    if (ReadFull(fd, raw, sizeof raw) != sizeof raw)
        return;
    rep_decode_header(raw, sizeof raw, &h);
    if (h.rep_magic != REP_HEADER_MAGIC) {
        bad_headers++;
        return;
    }
    for (;;) {
        uint8_t ch[REP_CMD_SIZE];
        rep_cmd_t c;
        if (ReadFull(fd, ch, sizeof ch) != sizeof ch)
            return;
        rep_decode_cmd(ch, sizeof ch, &c);
        if (c.rep_magic != REP_CMD_MAGIC)
            return;
        std::vector<uint8_t> payload(rep_pad4(c.rep_cmdlen));
        // The padding is read along with the payload so that the next read starts at a command
        // header; the resize below then cuts it off.
        if (!payload.empty() && ReadFull(fd, payload.data(), payload.size()) != payload.size())
            return;
        payload.resize(c.rep_cmdlen);
        Request req{c.rep_type, payload, h, local};
        SimMsg m;
        m.code = c.rep_type;
        m.msgclass = 0;
        m.type = 0;
        m.raw = true;
        m.bytes = payload;
        Record(m);
        std::vector<uint8_t> answer;
        bool scripted = false;
        {
            // The lock ends with this block because StatusFor, called below, takes the same
            // non-recursive mutex and would deadlock.
            std::lock_guard<std::mutex> g(mu_);
            requests_.push_back(req);
            auto it = scripts_.find(c.rep_type);
            if (it != scripts_.end() && !it->second.empty()) {
                Scripted &s = it->second.front();
                // Copied before the erase below, which destroys the entry s refers to.
                answer = s.answer;
                scripted = true;
                // With times 2, the first request leaves 1 and the second reaches 0 and drops the
                // entry. A negative count is never lowered.
                if (s.times > 0 && --s.times == 0)
                    it->second.erase(it->second.begin());
            }
        }
        // A scripted answer skips the handler and its effects: a scripted refresh does not mark
        // the cache stale.
        if (!scripted) {
            answer = Done(StatusFor(c.rep_type));
            for (const auto &row : table)
                if (row.code == c.rep_type)
                    answer = row.handler(*this, req);
        }
        if (!SendScripted(fd, c.rep_type, answer))
            return;
    }
}

int SimQvpold::StartLocal(const std::string &dir)
{
    sock_path_ = dir + "/.qvpol_sock";
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since strcpy also needs room for the NUL.
    if (sock_path_.size() >= sizeof sa.sun_path)
        return -1;
    strcpy(sa.sun_path, sock_path_.c_str());
    // A socket file left by an earlier run would make bind fail.
    unlink(sock_path_.c_str());
    local_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (local_fd_ < 0)
        return -1;
    if (bind(local_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(local_fd_, 16) != 0 ||
        pipe2(local_wake_, O_CLOEXEC) != 0) {
        close(local_fd_);
        local_fd_ = -1;
        return -1;
    }
    local_acceptor_ = std::thread([this] { LocalAccept(); });
    return 0;
}

void SimQvpold::LocalAccept()
{
    for (;;) {
        struct pollfd p[2] = {{local_fd_, POLLIN, 0}, {local_wake_[0], POLLIN, 0}};
        // An interrupted poll falls through with both revents still zero, as p is built afresh
        // each round, and so polls again.
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents & POLLIN)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(local_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> g(mu_);
        local_fds_.push_back(fd);
        local_conns_.emplace_back([this, fd] {
            ServeConn(fd, true);
            // The peer sees the end now; the descriptor is closed at stop,
            // so that its number is not reused under the list.
            shutdown(fd, SHUT_RDWR);
        });
    }
}

void SimQvpold::StopLocal()
{
    // Makes a repeated call do nothing, as when the destructor follows an explicit stop.
    if (local_fd_ < 0)
        return;
    char c = 1;
    (void)!write(local_wake_[1], &c, 1);
    // Once the acceptor has ended, no connection can be added to the lists handled below.
    local_acceptor_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Wakes connection threads blocked in a read, which would otherwise keep the joins below
        // waiting.
        for (int fd : local_fds_)
            shutdown(fd, SHUT_RDWR);
        // The threads are moved out so they can be joined without the lock; ServeConn takes mu_,
        // so joining under it could deadlock.
        conns.swap(local_conns_);
    }
    for (auto &t : conns)
        t.join();
    for (int fd : local_fds_)
        close(fd);
    local_fds_.clear();
    close(local_fd_);
    close(local_wake_[0]);
    close(local_wake_[1]);
    local_fd_ = -1;
    unlink(sock_path_.c_str());
}
