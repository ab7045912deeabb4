// Disk proxy on real mounts: a client host without disk files mounts and
// moves its data through a server host that has them; what it writes lands
// in the disk files where the file's blocks are and reads back on both
// hosts; with two servers a dead one's I/O moves to the other; with none,
// I/O waits for one.
#include <sys/wait.h>
#include <atomic>
#include <map>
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

}  // namespace
