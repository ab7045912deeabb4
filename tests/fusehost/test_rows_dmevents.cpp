// Data-management events of ordinary writes on a real mount: a file whose
// DM word (set by the stand-in manager) has the write flag sends one event
// to the manager per write, and the write completes or fails with the
// manager's answer.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <string>
#include <vector>
#include "include/zrerror.h"
#include "tests/fusehost/dmonhost.h"
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

constexpr uint32_t kReadEvent = 1u << 16;
constexpr uint32_t kWriteEvent = 1u << 17;

// The real mount with the stand-in manager started again with options of
// its own (the fixture's first one never served anyone).
class DmEventMount : public RealMount {
protected:
    void Restart(const std::vector<std::string> &extra) { RestartManager(extra); }

    // The events the manager logged: each its bit, its record and the
    // answer it got.
    struct Event {
        int bit = -1;
        std::vector<uint8_t> data;
        unsigned answer = 0;
    };
    std::vector<Event> Events()
    {
        std::vector<Event> out;
        std::string log = ReadWholeFile(dir + "/fsm.log");
        const std::string tag = "sim_fsmd: dm event ";
        for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
            Event e;
            char hex[512] = {};
            if (sscanf(log.c_str() + at + tag.size(), "%d data %511s answer %u", &e.bit, hex, &e.answer) != 3)
                continue;
            for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
                e.data.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
            out.push_back(e);
        }
        return out;
    }
};

uint64_t Be64(const std::vector<uint8_t> &b, size_t off)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8 && off + i < b.size(); i++)
        v = (v << 8) | b[off + i];
    return v;
}

// A direct write of len bytes at off: the errno, or 0 when it all went.
int DirectWrite(int fd, size_t off, size_t len)
{
    void *buf = nullptr;
    if (posix_memalign(&buf, 4096, len) != 0)
        return ENOMEM;
    memset(buf, 'w', len);
    ssize_t n = pwrite(fd, buf, len, static_cast<off_t>(off));
    int e = n < 0 ? errno : (static_cast<size_t>(n) == len ? 0 : EIO);
    free(buf);
    return e;
}

TEST_F(DmEventMount, WritesToAFileWithTheWriteFlagSendOneEventEachAndTakeItsAnswer)
{
    Restart({"--dm-word", "watched=" + std::to_string(kWriteEvent), "--dm-answers",
             "0," + std::to_string(ZR_EACCES)});
    Host *h = MountedHost(1);
    ASSERT_NE(nullptr, h);

    int plain = open((h->mnt + "/plain").c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0644);
    ASSERT_GE(plain, 0) << strerror(errno);
    EXPECT_EQ(0, DirectWrite(plain, 0, 8192));
    EXPECT_EQ(0, close(plain));
    EXPECT_TRUE(Events().empty()) << "no event for a file without the flag";

    int fd = open((h->mnt + "/watched").c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    struct {
        const char *what;
        size_t off, len;
        int want;       // the write's errno
    } writes[] = {
        {"answered 0: the write completes", 0, 8192, 0},
        {"answered with an error: the write fails with it", 8192, 4096, EACCES},
        {"answers used up, 0 again", 8192, 4096, 0},
    };
    size_t n = 0;
    for (auto &w : writes) {
        EXPECT_EQ(w.want, DirectWrite(fd, w.off, w.len)) << w.what;
        n++;
        std::vector<Event> ev = Events();
        ASSERT_EQ(n, ev.size()) << w.what << ": one event per write\n" << ReadWholeFile(dir + "/fsm.log");
        const Event &e = ev.back();
        EXPECT_EQ(17, e.bit) << w.what;
        ASSERT_EQ(32u, e.data.size()) << w.what;
        EXPECT_EQ(static_cast<uint64_t>(st.st_ino), Be64(e.data, 0) & 0x7f807fffffffffffull) << w.what;
        EXPECT_EQ(w.off, Be64(e.data, 8)) << w.what;
        EXPECT_EQ(w.len, Be64(e.data, 16)) << w.what;
        EXPECT_EQ(1u, static_cast<uint32_t>(Be64(e.data, 24) >> 32)) << w.what << ": the generation";
    }
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(12288, st.st_size);
    EXPECT_EQ(0, close(fd));
}

// Invisible I/O leaves no trace: on a file whose region has the read and
// write flags, invisible writes and reads send no event and keep the times
// and size, where ordinary reads and writes of the same file send one each.
TEST_F(DmEventMount, InvisibleIoSendsNoEventWhereOrdinaryIoDoes)
{
    Restart({"--dm-word", "watched=" + std::to_string(kReadEvent | kWriteEvent)});
    Host *h = MountedHost(1);
    ASSERT_NE(nullptr, h);
    std::string file = h->mnt + "/watched";
    int fd = open(file.c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, DirectWrite(fd, 0, 8192));
    ASSERT_EQ(1u, Events().size()) << "the first write's event\n" << ReadWholeFile(dir + "/fsm.log");
    struct stat before;
    ASSERT_EQ(0, fstat(fd, &before));

    dmh::DmOnHost on(h);
    char *version = nullptr;
    ASSERT_EQ(0, dm_init_service(&version)) << strerror(errno);
    dm_sessid_t sid = 0;
    ASSERT_EQ(0, dm_create_session(0, "qvhost1 invisible", &sid)) << strerror(errno);
    dm_handle_t handle;
    size_t hlen = dmh::StandinHandle(before.st_ino, &handle);
    void *buf = nullptr;
    ASSERT_EQ(0, posix_memalign(&buf, 4096, 8192));
    char *b = static_cast<char *>(buf);
    memset(b, 'i', 4096);
    EXPECT_EQ(4096, dm_write_invis(sid, handle.bytes, hlen, dmh::kNoToken, 0, 4096, 4096, b))
        << strerror(errno) << "\n" << h->Log();
    memset(b, 0, 8192);
    EXPECT_EQ(8192, dm_read_invis(sid, handle.bytes, hlen, dmh::kNoToken, 0, 8192, b)) << strerror(errno);
    EXPECT_TRUE(std::string(b, 8192) == std::string(4096, 'w') + std::string(4096, 'i')) << "the bytes written";
    EXPECT_EQ(1u, Events().size()) << "no event for invisible I/O\n" << ReadWholeFile(dir + "/fsm.log");
    struct stat after;
    ASSERT_EQ(0, fstat(fd, &after));
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_atim.tv_sec, after.st_atim.tv_sec);
    EXPECT_EQ(before.st_atim.tv_nsec, after.st_atim.tv_nsec);

    // The same file read and written in the ordinary way: one event each.
    EXPECT_EQ(4096, pread(fd, b, 4096, 4096)) << strerror(errno);
    EXPECT_TRUE(std::string(b, 4096) == std::string(4096, 'i')) << "read back in the ordinary way";
    EXPECT_EQ(0, DirectWrite(fd, 8192, 4096));
    std::vector<Event> ev = Events();
    ASSERT_EQ(3u, ev.size()) << ReadWholeFile(dir + "/fsm.log");
    EXPECT_EQ(16, ev[1].bit) << "the read";
    EXPECT_EQ(4096u, Be64(ev[1].data, 8));
    EXPECT_EQ(17, ev[2].bit) << "the write";
    EXPECT_EQ(8192u, Be64(ev[2].data, 8));
    free(buf);
    EXPECT_EQ(0, close(fd));
    EXPECT_EQ(0, dm_destroy_session(sid));
}

// Reads that the NFS server makes of an offline file (its read flag set,
// the range not allocated) do not hold up its threads: the first sends the
// one read event and waits for its answer; a second read of the file while
// that event is out is told to come back later (ETIMEDOUT) and sends none.
TEST_F(DmEventMount, TwoAsynchronousReadsOfAnOfflineFileSendOneEvent)
{
    std::string hold = dir + "/hold";
    ASSERT_EQ(0, mkfifo(hold.c_str(), 0600)) << strerror(errno);
    Restart({"--dm-word", "offline=" + std::to_string(kReadEvent), "--dm-hold", hold});
    Host *h = MountedHostWith(1, {"dmnfsthreads=2"});
    ASSERT_NE(nullptr, h);
    int fd = open((h->mnt + "/offline").c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Only the file's last block is on disk: the reads' range is not.
    ASSERT_EQ(0, DirectWrite(fd, 1 << 20, 4096));
    ASSERT_TRUE(Events().empty()) << "writes send none";

    // A read as the NFS server's thread: its errno, 0 when it read zeros.
    auto nfsd_read = [fd] {
        prctl(PR_SET_NAME, "nfsd");
        void *buf = nullptr;
        if (posix_memalign(&buf, 4096, 65536) != 0)
            return ENOMEM;
        ssize_t n = pread(fd, buf, 65536, 0);
        bool zeros = n == 65536 && std::string(static_cast<char *>(buf), 65536) == std::string(65536, '\0');
        int e = n < 0 ? errno : zeros ? 0 : EBADMSG;
        free(buf);
        return e;
    };
    int first = -1, second = -1;
    std::thread a([&] { first = nfsd_read(); });
    bool sent = wait_until([&] { return Events().size() == 1; }, kWaitBound, "the first read's event");
    if (sent)
        std::thread([&] { second = nfsd_read(); }).join();
    // The answer goes (the first read ends) whatever happened.
    int w = open(hold.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(1, write(w, "a", 1)) << strerror(errno);
    close(w);
    a.join();
    ASSERT_TRUE(sent) << ReadWholeFile(dir + "/fsm.log") << h->Log();
    EXPECT_EQ(ETIMEDOUT, second) << "the second read while the event is out: " << strerror(second);
    // The application answered without bringing the file online (its read
    // flag stays): the first read too is told to come back.
    EXPECT_EQ(ETIMEDOUT, first) << "the first read after the answer: " << strerror(first);
    std::vector<Event> ev = Events();
    ASSERT_EQ(1u, ev.size()) << ReadWholeFile(dir + "/fsm.log");
    EXPECT_EQ(16, ev[0].bit);
    EXPECT_EQ(0u, Be64(ev[0].data, 8)) << "the offset";
    EXPECT_EQ(0, close(fd));
    // The event's daemon gives the file back just after it wakes the
    // reader: the file system is free again once it has.
    int busy = 0;
    EXPECT_TRUE(wait_until([&] { return (busy = Umount(h)) == 0; }, kWaitBound, "the unmount"))
        << strerror(busy) << "\n" << h->Log();
}

}  // namespace
