// Disk proxy on real mounts: a client host without disk files mounts and
// moves its data through a server host that has them; what it writes lands
// in the disk files where the file's blocks are and reads back on both
// hosts; with two servers a dead one's I/O moves to the other; with none,
// I/O waits for one; a client host in a network namespace of its own
// reaches the server across a veth pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include "tests/fusehost/realproxy.h"

using rm::Host;

namespace {

constexpr size_t kBlock = 4096;
constexpr uint64_t kLabelArea = 1048576;

class RealProxy : public rp::ProxyMount {
protected:
    void SetUp() override
    {
        rp::ProxyMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The servers admit only clients the manager lists: host 3 is the
        // client host of every test here.
        RestartManager({"--client", "3"});
    }

    // Writes the bytes at offset 0 of path with direct I/O: 0 or the errno.
    static int WriteDirect(const std::string &path, const std::vector<char> &bytes, bool create = true)
    {
        int fd = open(path.c_str(), (create ? O_CREAT : 0) | O_WRONLY | O_DIRECT | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
        void *buf = nullptr;
        if (posix_memalign(&buf, kBlock, bytes.size()) != 0) {
            close(fd);
            return ENOMEM;
        }
        memcpy(buf, bytes.data(), bytes.size());
        ssize_t n = pwrite(fd, buf, bytes.size(), 0);
        int e = n < 0 ? errno : n != static_cast<ssize_t>(bytes.size()) ? EIO : 0;
        free(buf);
        if (close(fd) != 0 && e == 0)
            e = errno;
        return e;
    }

    // The first len bytes of path read with direct I/O ("" on failure).
    static std::string ReadDirect(const std::string &path, size_t len)
    {
        int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (fd < 0)
            return "";
        void *buf = nullptr;
        if (posix_memalign(&buf, kBlock, len) != 0) {
            close(fd);
            return "";
        }
        ssize_t n = pread(fd, buf, len, 0);
        std::string out = n == static_cast<ssize_t>(len) ? std::string(static_cast<char *>(buf), len) : "";
        free(buf);
        close(fd);
        return out;
    }

    // Where each block of the bytes is in the disk files: block index to
    // (disk, byte offset); blocks not found are missing.
    std::map<size_t, std::pair<size_t, uint64_t>> Placement(const std::vector<char> &bytes)
    {
        std::map<std::string, size_t> index;
        for (size_t b = 0; b * kBlock < bytes.size(); b++)
            index.emplace(std::string(bytes.data() + b * kBlock, kBlock), b);
        std::map<size_t, std::pair<size_t, uint64_t>> at;
        std::vector<char> buf(1 << 20);
        for (size_t d = 0; d < disks.size(); d++) {
            int fd = open(disks[d].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            for (uint64_t off = 0; off < rm::kSectors * 512; off += buf.size()) {
                ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
                if (n <= 0)
                    break;
                for (size_t i = 0; i + kBlock <= static_cast<size_t>(n); i += kBlock) {
                    auto it = index.find(std::string(buf.data() + i, kBlock));
                    if (it != index.end())
                        at[it->second] = {d, off + i};
                }
            }
            close(fd);
        }
        return at;
    }
};

// The client host has no disk files: every byte it writes goes through the
// server host into the disk files, each file block at a block of the file
// system area (the label area first, whole blocks after it, ascending with
// the file within the one disk of its stripe group), and reads back the same
// on the client and on the server; the server's own writes read back on the
// client.
TEST_F(RealProxy, ClientDataGoesThroughTheServerToTheDiskFiles)
{
    Host *s = ProxyHost(2, true);
    ASSERT_NE(nullptr, s);
    Host *c = ProxyHost(3, false);
    ASSERT_NE(nullptr, c);

    std::vector<char> data = rm::Pattern((1u << 20) + 2 * kBlock, 54);
    ASSERT_EQ(0, WriteDirect(c->mnt + "/through", data)) << c->Log();
    EXPECT_EQ(std::string(data.begin(), data.end()), ReadDirect(c->mnt + "/through", data.size()))
        << "read back on the client";
    EXPECT_EQ(std::string(data.begin(), data.end()), ReadDirect(s->mnt + "/through", data.size()))
        << "read back on the server";

    auto at = Placement(data);
    ASSERT_EQ(data.size() / kBlock, at.size()) << "every block of the file is in a disk file";
    for (auto &[b, where] : at) {
        EXPECT_GE(where.second, kLabelArea) << "block " << b << " past the label area";
        EXPECT_EQ(0u, (where.second - kLabelArea) % kBlock) << "block " << b << " on a block boundary";
        if (b > 0 && at.count(b - 1) && at[b - 1].first == where.first) {
            EXPECT_LT(at[b - 1].second, where.second) << "block " << b << " after the one before";
        }
    }

    std::vector<char> back = rm::Pattern(8 * kBlock, 55);
    ASSERT_EQ(0, WriteDirect(s->mnt + "/from-server", back));
    EXPECT_EQ(std::string(back.begin(), back.end()), ReadDirect(c->mnt + "/from-server", back.size()))
        << "the server's write read on the client";
}

// fio writes and checks through the client's mount; the same job checks
// the file again through the server's own mount.
TEST_F(RealProxy, FioThroughTheClientVerifiesOnBothHosts)
{
    if (!HaveTool("fio"))
        GTEST_SKIP() << "fio is not installed";
    Host *s = ProxyHost(2, true);
    ASSERT_NE(nullptr, s);
    Host *c = ProxyHost(3, false);
    ASSERT_NE(nullptr, c);
    const std::string job = " --name=pxverify --size=8m --direct=1 --ioengine=psync --verify=crc32c --verify_fatal=1"
                            " --verify_state_save=0";
    struct {
        const char *what;
        std::string args;
    } runs[] = {
        {"sequential 1 MiB on the client", "--filename=" + c->mnt + "/seq --rw=write --bs=1m" + job},
        {"the same file checked on the server", "--filename=" + s->mnt + "/seq --rw=write --bs=1m --verify_only" + job},
        {"random 64 KiB on the client", "--filename=" + c->mnt + "/rand --rw=randwrite --bs=64k" + job},
        {"the same file checked on the server", "--filename=" + s->mnt + "/rand --rw=randwrite --bs=64k --verify_only" + job},
    };
    for (auto &r : runs) {
        std::string out;
        EXPECT_EQ(0, RunShell("fio " + r.args, &out)) << r.what << "\n" << out << c->Log();
    }
}

// Two servers: the client's writes go on while one server dies under them,
// and every block ends where it belongs, read back through the other.
TEST_F(RealProxy, ADeadServersIoMovesToTheOther)
{
    Host *s1 = ProxyHost(2, true);
    ASSERT_NE(nullptr, s1);
    Host *s2 = ProxyHost(4, true);
    ASSERT_NE(nullptr, s2);
    Host *c = ProxyHost(3, false);
    ASSERT_NE(nullptr, c);

    constexpr size_t kChunk = 64 * 1024, kChunks = 48;
    std::vector<char> data = rm::Pattern(kChunk * kChunks, 56);
    int fd = open((c->mnt + "/moving").c_str(), O_CREAT | O_WRONLY | O_DIRECT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    void *buf = nullptr;
    ASSERT_EQ(0, posix_memalign(&buf, kBlock, kChunk));
    std::atomic<size_t> done{0};
    std::atomic<int> failed{0};
    std::thread writer([&] {
        for (size_t i = 0; i < kChunks; i++) {
            memcpy(buf, data.data() + i * kChunk, kChunk);
            if (pwrite(fd, buf, kChunk, static_cast<off_t>(i * kChunk)) != static_cast<ssize_t>(kChunk))
                failed = errno;
            done = i + 1;
        }
    });
    EXPECT_TRUE(wait_until([&] { return done.load() >= kChunks / 4; }, kWaitBound, "the first writes"));
    KillHost(s1);
    writer.join();
    free(buf);
    EXPECT_EQ(0, failed.load()) << strerror(failed.load()) << c->Log();
    EXPECT_EQ(0, close(fd));
    std::string want(data.begin(), data.end());
    EXPECT_EQ(want, ReadDirect(c->mnt + "/moving", data.size())) << "on the client";
    EXPECT_EQ(want, ReadDirect(s2->mnt + "/moving", data.size())) << "on the surviving server";
    EXPECT_EQ(data.size() / kBlock, Placement(data).size()) << "every block in a disk file";
}

// With no server left, the client's I/O waits; a server that comes up
// carries it, and nothing is lost.
TEST_F(RealProxy, WithoutServersIoWaitsAndResumes)
{
    Host *s1 = ProxyHost(2, true);
    ASSERT_NE(nullptr, s1);
    Host *c = ProxyHost(3, false);
    ASSERT_NE(nullptr, c);
    std::vector<char> first = rm::Pattern(4 * kBlock, 57);
    ASSERT_EQ(0, WriteDirect(c->mnt + "/waiting", first));
    KillHost(s1);

    std::vector<char> data = rm::Pattern(16 * kBlock, 58);
    // The waiting write is another process's: a thread of ours blocked in
    // the mount would hold up the forks that start the next server.
    pid_t writer = fork();
    if (writer == 0)
        _exit(WriteDirect(c->mnt + "/waiting", data, false));
    ASSERT_GT(writer, 0);
    int status = 0;
    bool reaped = false;
    auto finished = [&] { return reaped = reaped || waitpid(writer, &status, WNOHANG) == writer; };
    // Nothing can carry the write before a server is up again (and a
    // write refused meanwhile shows in its result).
    EXPECT_FALSE(finished()) << "the write finished without a server";
    Host *s2 = ProxyHost(4, true);
    bool ended = wait_until(finished, std::chrono::milliseconds(120000), "the write");
    if (!ended) {
        kill(writer, SIGKILL);
        waitpid(writer, &status, 0);
    }
    EXPECT_TRUE(ended);
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ASSERT_NE(nullptr, s2);
    EXPECT_EQ(0, result) << strerror(result) << c->Log();
    std::string want(data.begin(), data.end());
    EXPECT_EQ(want, ReadDirect(c->mnt + "/waiting", data.size())) << "on the client";
    EXPECT_EQ(want, ReadDirect(s2->mnt + "/waiting", data.size())) << "on the new server";
}

// ---------------------------------------------------------------------------
// The client host in a network namespace of its own, joined to the server
// host's by a veth pair.

// TCP connections accepted on a listener (made in whichever network
// namespace) joined to a target reached from the namespace the relay was
// started in: the stand-in manager and port mapper listen on loopback only.
class Relay {
public:
    Relay(int lfd, const sockaddr_in &to) : lfd_(lfd), to_(to)
    {
        if (pipe2(stop_, O_CLOEXEC) != 0)
            stop_[0] = stop_[1] = -1;
        th_ = std::thread([this] { Accept(); });
    }
    ~Relay()
    {
        if (stop_[1] >= 0)
            (void)!write(stop_[1], "x", 1);
        th_.join();
        {
            std::lock_guard<std::mutex> g(mu_);
            for (int fd : open_)
                shutdown(fd, SHUT_RDWR);
        }
        for (auto &t : pumps_)
            t.join();
        close(lfd_);
        for (int fd : stop_)
            if (fd >= 0)
                close(fd);
    }

private:
    void Accept()
    {
        for (;;) {
            pollfd p[2] = {{lfd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[1].revents != 0)
                return;
            if (!(p[0].revents & POLLIN))
                continue;
            int a = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (a < 0)
                continue;
            int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (b < 0 || connect(b, reinterpret_cast<const sockaddr *>(&to_), sizeof to_) != 0) {
                close(a);
                if (b >= 0)
                    close(b);
                continue;
            }
            std::lock_guard<std::mutex> g(mu_);
            open_.push_back(a);
            open_.push_back(b);
            pumps_.emplace_back([a, b] { Pump(a, b); });
        }
    }
    // Both directions of one joined connection until either end goes.
    static void Pump(int a, int b)
    {
        char buf[65536];
        for (;;) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                break;
            bool ended = false;
            for (int i = 0; i < 2 && !ended; i++) {
                if (p[i].revents == 0)
                    continue;
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                ended = n <= 0 || send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
            }
            if (ended)
                break;
        }
        shutdown(a, SHUT_RDWR);
        shutdown(b, SHUT_RDWR);
    }

    int lfd_;
    sockaddr_in to_;
    int stop_[2] = {-1, -1};
    std::thread th_;
    std::mutex mu_;
    std::vector<int> open_;
    std::list<std::thread> pumps_;
};

sockaddr_in Inet(const std::string &addr, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    return sa;
}

// A listening socket at addr:port in the calling thread's namespace, or -1.
int Listen(const std::string &addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in sa = Inet(addr, port);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

class RealProxyNetns : public RealProxy {
protected:
    std::string ip, ns, outer, inner, log;
    int self_ns = -1, client_ns = -1;
    std::string outer_addr, inner_addr;
    std::vector<std::unique_ptr<Relay>> relays;

    void SetUp() override
    {
        RealProxy::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/bin/ip"})
            if (ip.empty() && access(p, X_OK) == 0)
                ip = p;
        if (ip.empty())
            GTEST_SKIP() << "no ip command to make network namespaces with";
        std::string tag = std::to_string(getpid() % 100000);
        ns = "qvpx" + tag;
        outer = "qvpx" + tag + "a";
        inner = "qvpx" + tag + "b";
        std::string net = "10.213." + std::to_string(getpid() % 250) + ".";
        outer_addr = net + "1";
        inner_addr = net + "2";
        log = dir + "/netns.log";
        if (Ip({"netns", "add", ns}) != 0)
            GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)\n" << ReadWholeFile(log);
        bool made = Ip({"link", "add", outer, "type", "veth", "peer", "name", inner}) == 0 &&
                    Ip({"link", "set", inner, "netns", ns}) == 0 &&
                    Ip({"addr", "add", outer_addr + "/24", "dev", outer}) == 0 && Ip({"link", "set", outer, "up"}) == 0 &&
                    Ip({"-n", ns, "addr", "add", inner_addr + "/24", "dev", inner}) == 0 &&
                    Ip({"-n", ns, "link", "set", inner, "up"}) == 0 && Ip({"-n", ns, "link", "set", "lo", "up"}) == 0;
        if (!made)
            GTEST_SKIP() << "no veth pair between network namespaces here\n" << ReadWholeFile(log);
        ResetAddrLists();   // the interface list read before the pair was made
        self_ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        client_ns = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(self_ns, 0);
        ASSERT_GE(client_ns, 0);
    }
    void TearDown() override
    {
        // The hosts stop first: the client's unmount still speaks to the
        // manager through its relay.
        RealProxy::TearDown();
        relays.clear();
        for (int fd : {self_ns, client_ns})
            if (fd >= 0)
                close(fd);
        if (!ns.empty()) {
            (void)Ip({"link", "del", outer});
            (void)Ip({"netns", "del", ns});
        }
    }

    // The ip command with no shell between: its exit status.
    int Ip(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {ip};
        argv.insert(argv.end(), args.begin(), args.end());
        return rm::Reap(rm::Spawn(argv, {}, log));
    }
    // The calling thread into the client's namespace (true) or back: what
    // it forks from then on starts there.
    bool Enter(bool client) { return setns(client ? client_ns : self_ns, CLONE_NEWNET) == 0; }

    uint64_t OuterBytes(const char *which)
    {
        std::string v = ReadWholeFile("/sys/class/net/" + outer + "/statistics/" + which);
        return v.empty() ? 0 : std::stoull(v);
    }
};

// The server host serves on the veth's outer end; the client host, whose
// processes all run in the other namespace, reaches the manager through a
// relay and the server's port mapper and data listener across the pair.
// What it writes with direct I/O reads back on both hosts, and the bytes
// crossed the pair.
TEST_F(RealProxyNetns, AClientInItsOwnNamespaceWritesThroughTheServerAcrossAVethPair)
{
    nic = rp::UsableNic(outer);
    ASSERT_FALSE(nic.name.empty()) << "the veth end is not a usable interface";
    nic_target = outer_addr;
    Host *s = ProxyHost(2, true);
    ASSERT_NE(nullptr, s);
    std::string ports = ReadWholeFile(s->dir + "/pm.ports");
    uint16_t pmport = static_cast<uint16_t>(std::stoi(ports.substr(ports.find(' ') + 1)));
    int pl = Listen(outer_addr, pmport);
    ASSERT_GE(pl, 0) << "the server's port mapper at the veth end: " << strerror(errno);
    relays.push_back(std::make_unique<Relay>(pl, Inet(rp::HostAddr(2), pmport)));

    ASSERT_TRUE(Enter(true)) << strerror(errno);
    int ml = Listen("127.0.0.1", fsm_port);
    ASSERT_TRUE(Enter(false)) << strerror(errno);
    ASSERT_GE(ml, 0) << "the manager's port in the client's namespace";
    relays.push_back(std::make_unique<Relay>(ml, Inet("127.0.0.1", fsm_port)));

    uint64_t before = OuterBytes("rx_bytes");
    ASSERT_TRUE(Enter(true)) << strerror(errno);
    Host *c = ProxyHost(3, false);
    ASSERT_TRUE(Enter(false)) << strerror(errno);
    ASSERT_NE(nullptr, c);

    std::vector<char> data = rm::Pattern((1u << 20) + 2 * kBlock, 61);
    ASSERT_EQ(0, WriteDirect(c->mnt + "/across", data)) << c->Log();
    std::string want(data.begin(), data.end());
    EXPECT_EQ(want, ReadDirect(c->mnt + "/across", data.size())) << "read back on the client";
    EXPECT_EQ(want, ReadDirect(s->mnt + "/across", data.size())) << "read back on the server";
    EXPECT_EQ(data.size() / kBlock, Placement(data).size()) << "every block in a disk file";
    EXPECT_GE(OuterBytes("rx_bytes") - before, data.size()) << "the client's writes came across the pair";
}

}  // namespace
