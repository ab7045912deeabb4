// The stand-in heartbeat answer.
#include "sim/sim_heartbeat.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>

namespace {
int udp_socket(const char *addr, uint16_t port, uint16_t *bound)
{
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A null address keeps the loopback default set above; text that is not IPv4 fails before a
    // socket exists.
    if (addr && inet_pton(AF_INET, addr, &sa.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    socklen_t sl = sizeof sa;
    // With port 0 the kernel picks the port, and getsockname overwrites sa with the real one for
    // the caller.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sl) != 0) {
        close(fd);
        return -1;
    }
    if (bound)
        *bound = ntohs(sa.sin_port);
    return fd;
}
}  // namespace

int SimHeartbeat::Start(const char *addr, uint16_t port)
{
    fd_ = udp_socket(addr, port, &port_);
    if (fd_ < 0)
        return -1;
    // The decoy needs its own socket, as a reply's source port is that of the socket it is sent
    // from.
    decoy_fd_ = udp_socket(addr, 0, nullptr);
    if (decoy_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        Stop();
        return -1;
    }
    th_ = std::thread([this] { Loop(); });
    return 0;
}

void SimHeartbeat::Stop()
{
    // The byte in the pipe wakes the poll, which has no timeout. The join comes before the
    // closing, so the loop never polls a closed descriptor.
    if (th_.joinable()) {
        (void)!write(wake_[1], "x", 1);
        th_.join();
    }
    // Resetting to -1 lets Stop run again, as the destructor does, and clean up after a Start that
    // failed halfway.
    for (int *fd : {&fd_, &decoy_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void SimHeartbeat::SetEntries(const std::vector<Entry> &e)
{
    std::lock_guard<std::mutex> g(mu_);
    entries_ = e;
}

void SimHeartbeat::SetRawReply(const std::vector<uint8_t> &raw)
{
    std::lock_guard<std::mutex> g(mu_);
    raw_ = raw;
}

std::vector<nss_msg_t> SimHeartbeat::Queries()
{
    std::lock_guard<std::mutex> g(mu_);
    return queries_;
}

std::vector<uint8_t> SimHeartbeat::BuildReply(const std::vector<Entry> &entries)
{
    nss_msg_t h;
    memset(&h, 0, sizeof h);
    h.nsm_type = NSS_TYPE_HB_REPLY;
    h.nsm_data16 = NSS_DATA16_PACKED;
    h.nsm_revision = NSS_REVISION;
    h.nsm_fss_count = static_cast<uint32_t>(entries.size());
    std::vector<uint8_t> out(NSS_MSG_SIZE);
    (void)nss_msg_encode(&h, out.data(), out.size());
    for (const Entry &e : entries) {
        nss_fss_msg_t f;
        memset(&f, 0, sizeof f);
        f.nsfm_ipaddr.s6_addr[10] = f.nsfm_ipaddr.s6_addr[11] = 0xff;
        f.nsfm_ipaddr.s6_addr[12] = 127;
        f.nsfm_ipaddr.s6_addr[15] = 1;
        f.nsfm_pid = e.pid;
        f.nsfm_port = e.port;
        f.nsfm_type = e.type;
        f.nsfm_flags = e.flags;
        snprintf(f.nsfm_fss, sizeof f.nsfm_fss, "%s", e.name.c_str());
        // At -1 the length is that of the copied, possibly truncated name: "fs1" gives 3. Any
        // value from 0 up is sent as given, even if it disagrees with the name.
        f.nsfm_name_len = static_cast<uint16_t>(e.name_len >= 0 ? e.name_len : int(strlen(f.nsfm_fss)));
        size_t at = out.size();
        // Room is made for the header plus the stated name length; an entry that the encoder
        // rejects with 0 is cut off again.
        out.resize(at + NSS_FSS_HDR_SIZE + f.nsfm_name_len);
        if (nss_fss_encode(&f, out.data() + at, out.size() - at) == 0)
            out.resize(at);
    }
    return out;
}

void SimHeartbeat::Loop()
{
    for (;;) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 || p[1].revents)
            return;
        uint8_t buf[NSS_REPLY_MAX];
        struct sockaddr_storage from = {};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0)
            continue;
        nss_msg_t q;
        (void)nss_msg_decode(buf, size_t(n), &q);
        std::vector<uint8_t> reply;
        {
            // Recording the query and choosing the reply share one lock hold, so a concurrent
            // SetEntries is seen whole or not at all. Sending happens after the release.
            std::lock_guard<std::mutex> g(mu_);
            queries_.push_back(q);
            // A raw reply wins while it is not empty; setting an empty one brings back the built
            // reply.
            reply = raw_.empty() ? BuildReply(entries_) : raw_;
        }
        // This comes before the check of silent, so a silent server can still send the decoy.
        if (decoy_first.load()) {
            std::vector<uint8_t> decoy = BuildReply({{"decoyfs", NSFM_FLAG_HA_SHARED}});
            (void)sendto(decoy_fd_, decoy.data(), decoy.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
        if (!silent.load())
            (void)sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
    }
}
