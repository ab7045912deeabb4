// The manager killed in the middle of a write workload on the real mount
// and a new one started on the same disks, state and port: the client
// finds it, replays, and the workload goes on; every byte an fsync
// acknowledged before the kill is there afterwards, and so are the files
// written and closed before it. Also with a file that another host removes
// while the manager is away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <functional>
#include <string>
#include <vector>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

constexpr size_t kRecord = 4096;
constexpr uint32_t kFiles = 4;
constexpr uint32_t kRecords = 48;        // per file
constexpr uint32_t kBeforeKill = 24;     // acknowledged records before the manager goes

// The bytes of record r of file f: every 8 bytes say which record and where.
void Fill(uint32_t f, uint32_t r, char *out)
{
    for (size_t i = 0; i < kRecord; i += 8) {
        uint64_t v = (uint64_t{f} << 56) ^ (uint64_t{r} << 32) ^ (i * 0x9e3779b1u);
        memcpy(out + i, &v, 8);
    }
}

std::string FileName(uint32_t f) { return "w" + std::to_string(f); }

// One acknowledgement from the writer: file, record, and 0 or the errno.
struct Ack {
    uint32_t file, record;
    int32_t err;
};

class RealFailover : public RealMount {
protected:
    std::string state;
    int acks_fd = -1;
    pid_t writer = -1;
    std::vector<Ack> acks;

    void SetUp() override
    {
        RealMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        state = dir + "/fsmstate";
        ASSERT_EQ(0, mkdir(state.c_str(), 0700));
        // The manager with a store, before any host mounts.
        ASSERT_EQ(0, rm::Stop(&fsmd)) << ReadWholeFile(dir + "/fsm.log");
        ASSERT_NO_FATAL_FAILURE(StartManager(0));
    }

    void TearDown() override
    {
        if (writer > 0) {
            kill(writer, SIGKILL);
            (void)rm::Reap(writer);
        }
        if (acks_fd >= 0)
            close(acks_fd);
        RealMount::TearDown();
    }

    // A manager over the disks and the store, on the port given (0: any).
    void StartManager(uint16_t port)
    {
        std::string portfile = dir + "/fsm.port";
        unlink(portfile.c_str());
        std::vector<std::string> argv = {SIM_FSMD, "--portfile", portfile, "--state-dir", state};
        if (port != 0) {
            argv.push_back("--port");
            argv.push_back(std::to_string(port));
        }
        for (size_t i = 0; i < disks.size(); i++) {
            argv.push_back("--disk");
            argv.push_back("qvfs1_d" + std::to_string(i) + "=" + std::to_string(rm::kSectors));
        }
        fsmd = rm::Spawn(argv, {}, dir + "/fsm.log");
        std::string text;
        ASSERT_TRUE(wait_until([&] { return !(text = ReadWholeFile(portfile)).empty(); }, kWaitBound,
                               "the manager's port"))
            << ReadWholeFile(dir + "/fsm.log");
        fsm_port = static_cast<uint16_t>(std::stoi(text));
        if (port != 0) {
            ASSERT_EQ(port, fsm_port);
        }
    }

    // The manager dies at once (nothing more written), and a new one takes
    // over on the same disks, store and port; `meanwhile` runs between.
    void KillAndReplaceManager(const std::function<void()> &meanwhile = {})
    {
        ASSERT_EQ(0, kill(fsmd, SIGKILL));
        int status = 0;
        ASSERT_EQ(fsmd, waitpid(fsmd, &status, 0));
        fsmd = -1;
        if (meanwhile)
            meanwhile();
        ASSERT_NO_FATAL_FAILURE(StartManager(fsm_port));
    }

    // The workload in a process of its own on host h: each round writes the
    // next record of every file and fsyncs it, and says so on a pipe. A file
    // whose write or fsync fails is told once and left alone.
    void StartWriter(Host *h)
    {
        int p[2];
        ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
        std::vector<std::string> paths;
        for (uint32_t f = 0; f < kFiles; f++)
            paths.push_back(h->mnt + "/" + FileName(f));
        std::vector<char> rec(kRecord);
        writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            close(p[0]);
            int fds[kFiles];
            bool failed[kFiles] = {};
            for (uint32_t f = 0; f < kFiles; f++)
                if ((fds[f] = open(paths[f].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) < 0)
                    _exit(100 + static_cast<int>(f));
            for (uint32_t r = 0; r < kRecords; r++)
                for (uint32_t f = 0; f < kFiles; f++) {
                    if (failed[f])
                        continue;
                    Fill(f, r, rec.data());
                    Ack a = {f, r, 0};
                    if (pwrite(fds[f], rec.data(), kRecord, static_cast<off_t>(r * kRecord)) !=
                            static_cast<ssize_t>(kRecord) ||
                        fsync(fds[f]) != 0) {
                        a.err = errno != 0 ? errno : EIO;
                        failed[f] = true;
                    }
                    if (write(p[1], &a, sizeof a) != sizeof a)
                        _exit(99);
                }
            for (uint32_t f = 0; f < kFiles; f++)
                (void)close(fds[f]);
            _exit(0);
        }
        close(p[1]);
        acks_fd = p[0];
        ASSERT_EQ(0, fcntl(acks_fd, F_SETFL, O_NONBLOCK));
    }

    // What the writer has said so far.
    size_t Drain()
    {
        Ack a;
        while (read(acks_fd, &a, sizeof a) == sizeof a)
            acks.push_back(a);
        return acks.size();
    }

    // The writer's end: its exit status, everything it said drained.
    int WaitWriter()
    {
        int status = -1;
        bool ended = wait_until(
            [&] {
                Drain();
                return waitpid(writer, &status, WNOHANG) == writer;
            },
            std::chrono::milliseconds(180000), "the workload's end");
        if (!ended) {
            kill(writer, SIGKILL);
            waitpid(writer, &status, 0);
        }
        writer = -1;
        Drain();
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Every record of file f the writer saw acknowledged, read back through
    // the mount at mnt: the first record that differs, or -1.
    long FirstBadRecord(const std::string &mnt, uint32_t f)
    {
        std::string got = ReadWholeFile(mnt + "/" + FileName(f));
        std::vector<char> want(kRecord);
        for (const Ack &a : acks) {
            if (a.file != f || a.err != 0)
                continue;
            Fill(f, a.record, want.data());
            size_t at = a.record * kRecord;
            if (got.size() < at + kRecord || memcmp(got.data() + at, want.data(), kRecord) != 0)
                return a.record;
        }
        return -1;
    }

    size_t Acked(uint32_t f)
    {
        size_t n = 0;
        for (const Ack &a : acks)
            n += a.file == f && a.err == 0;
        return n;
    }

    // A file written whole, synced and closed: it is not open when the
    // manager goes.
    void WriteClosed(Host *h, const std::string &name, uint32_t seed)
    {
        std::vector<char> data = rm::Pattern(3 * kRecord + 100, seed);
        int fd = open((h->mnt + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
        ASSERT_EQ(0, fsync(fd)) << strerror(errno);
        ASSERT_EQ(0, close(fd));
    }

    // The same once the writer has made its files, with one more create:
    // a create's answer gives the journal position synced before it, so
    // these two tell the host that the workload's creates are durable (a
    // create not known durable is made again by the replay, also after
    // another host removed it).
    void WriteClosedAfterTheWorkloadsCreates(Host *h, const std::string &name, uint32_t seed)
    {
        ASSERT_TRUE(wait_until([&] { return Drain() >= kFiles; }, kWaitBound, "the workload's files made"));
        ASSERT_NO_FATAL_FAILURE(WriteClosed(h, name, seed));
        int fd = open((h->mnt + "/" + name + ".more").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(0, close(fd));
    }

    void ExpectClosedFile(const std::string &mnt, const std::string &name, uint32_t seed)
    {
        std::vector<char> data = rm::Pattern(3 * kRecord + 100, seed);
        EXPECT_EQ(std::string(data.begin(), data.end()), ReadWholeFile(mnt + "/" + name)) << name << " on " << mnt;
    }
};

TEST_F(RealFailover, AcknowledgedWritesSurviveAManagerKill)
{
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    ASSERT_NO_FATAL_FAILURE(StartWriter(h));
    ASSERT_NO_FATAL_FAILURE(WriteClosedAfterTheWorkloadsCreates(h, "closed", 71));
    ASSERT_TRUE(wait_until([&] { return Drain() >= kBeforeKill; }, kWaitBound, "the workload under way"));
    size_t before = acks.size();
    ASSERT_NO_FATAL_FAILURE(KillAndReplaceManager());
    EXPECT_EQ(0, WaitWriter()) << h->Log();
    EXPECT_GT(acks.size(), before) << "the workload went on after the failover";
    for (uint32_t f = 0; f < kFiles; f++) {
        EXPECT_EQ(kRecords, Acked(f)) << FileName(f);
        EXPECT_EQ(-1, FirstBadRecord(h->mnt, f)) << FileName(f);
        struct stat st{};
        ASSERT_EQ(0, stat((h->mnt + "/" + FileName(f)).c_str(), &st)) << strerror(errno);
        EXPECT_EQ(static_cast<off_t>(kRecords * kRecord), st.st_size) << FileName(f);
    }
    ExpectClosedFile(h->mnt, "closed", 71);
    // The new manager reports the space the files hold as used.
    struct stat st{};
    EXPECT_EQ(0, stat((h->mnt + "/" + FileName(0)).c_str(), &st));
    EXPECT_GE(st.st_blocks * 512, static_cast<blkcnt_t>(kRecords * kRecord));
}

// Another host removes a file the workload holds open, while the manager
// is away (its remove waits for the new manager): the workload's other
// files go on untouched, the removed file is gone on both hosts, and the
// mount keeps answering.
TEST_F(RealFailover, AFileRemovedByAnotherHostDuringTheFailover)
{
    Host *a = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, a);
    Host *b = MountedHostWith(2, SmallCache());
    ASSERT_NE(nullptr, b);
    ASSERT_NO_FATAL_FAILURE(StartWriter(a));
    ASSERT_NO_FATAL_FAILURE(WriteClosedAfterTheWorkloadsCreates(a, "closed", 72));
    ASSERT_TRUE(wait_until([&] { return Drain() >= kBeforeKill; }, kWaitBound, "the workload under way"));
    const uint32_t gone = kFiles - 1;
    const std::string gone_on_b = b->mnt + "/" + FileName(gone);
    pid_t remover = -1;
    ASSERT_NO_FATAL_FAILURE(KillAndReplaceManager([&] {
        remover = fork();
        if (remover == 0)
            _exit(unlink(gone_on_b.c_str()) == 0 ? 0 : errno);
    }));
    ASSERT_GT(remover, 0);
    EXPECT_EQ(0, rm::Reap(remover)) << "the remove on the other host";
    EXPECT_EQ(0, WaitWriter()) << a->Log();
    for (uint32_t f = 0; f < gone; f++) {
        EXPECT_EQ(kRecords, Acked(f)) << FileName(f);
        EXPECT_EQ(-1, FirstBadRecord(a->mnt, f)) << FileName(f);
        EXPECT_EQ(-1, FirstBadRecord(b->mnt, f)) << FileName(f) << " on the other host";
    }
    struct stat st{};
    EXPECT_EQ(-1, stat((a->mnt + "/" + FileName(gone)).c_str(), &st));
    EXPECT_EQ(-1, stat(gone_on_b.c_str(), &st));
    ExpectClosedFile(a->mnt, "closed", 72);
    ExpectClosedFile(b->mnt, "closed", 72);
    // The mount answers as before: a new file on one host, seen on the other.
    ASSERT_NO_FATAL_FAILURE(WriteClosed(a, "after", 73));
    ExpectClosedFile(b->mnt, "after", 73);
}

} // namespace
