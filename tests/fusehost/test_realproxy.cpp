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

}  // namespace
