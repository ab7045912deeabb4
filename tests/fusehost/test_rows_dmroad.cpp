// The whole road of a data-management read event on a real mount: a read
// of a file whose region has the read flag goes from the client to the
// stand-in manager, which hands it to the local data-management manager
// process (sim_dmmgr); that process writes it through the manager channel
// of the host's client to the session of this test, whose answer comes back
// the same way and lets the read complete or fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <cstdio>
#include <string>
#include <vector>
#include "include/zrdmevent.h"
#include "include/zrerror.h"
#include "tests/fusehost/realmount.h"
#include "zrdmapi/zrdmapi.h"

namespace {

using rm::Host;
using rm::RealMount;

// The stand-in manager's file system as handles carry its id (its epoch,
// most significant byte first), and the generation of its nodes.
constexpr uint64_t kStandinEpoch = 0x5f5e1000ull;
constexpr dm_fsid_t kStandinFsid = __builtin_bswap64(kStandinEpoch);
constexpr dm_igen_t kStandinGen = 1;
constexpr uint32_t kReadFlag = 1u << DM_EVENT_READ;
constexpr size_t kLen = 8192;
// A session's wait for an event, in microseconds (the wait limit of
// get-events): far past what the road takes, short of the test's bound.
constexpr u_int kEventWaitUs = 20000000;
constexpr u_int kWaitFlag = 1;

class DmRoad : public RealMount {
protected:
    pid_t dmmgr = -1;
    std::string dmlog, dmsock;

    void SetUp() override
    {
        RealMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        dmsock = dir + "/dmmgr.sock";
        dmlog = dir + "/dmmgr.log";
        RestartManager({"--dm-word", "watched=" + std::to_string(kReadFlag), "--dm-forward", dmsock});
    }
    void TearDown() override
    {
        // The manager process runs until it is stopped.
        (void)rm::Stop(&dmmgr);
        zrdmapi_reset_for_tests();
        unsetenv("QVFS_HOST_SOCKET");
        RealMount::TearDown();
    }
    std::string DmLog() { return ReadWholeFile(dmlog); }

    // The local manager process, registered on host h and listening for the
    // stand-in manager's events; extra are its further options.
    bool StartDmManager(Host *h, const std::vector<std::string> &extra = {})
    {
        char id[32];
        snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(kStandinEpoch));
        std::vector<std::string> argv = {SIM_DMMGR, "-i", id, "-l", dmsock};
        argv.insert(argv.end(), extra.begin(), extra.end());
        dmmgr = rm::Spawn(argv, h->Env(), dmlog);
        return wait_until([&] { return DmLog().find("listening\n") != std::string::npos; }, kWaitBound,
                          "the manager process's registration");
    }
    bool DmSaid(const std::string &line) { return DmLog().find(line + "\n") != std::string::npos; }

    // This test as the application: the library's control requests go to
    // host h's client.
    dm_sessid_t Session(Host *h, dm_eventset_t events)
    {
        setenv("QVFS_HOST_SOCKET", h->sock.c_str(), 1);
        zrdmapi_reset_for_tests();
        char *version = nullptr;
        EXPECT_EQ(0, dm_init_service(&version)) << strerror(errno);
        dm_sessid_t sid = 0;
        EXPECT_EQ(0, dm_create_session(0, "qvhost1 road", &sid)) << strerror(errno);
        dm_fsid_t fsid = kStandinFsid;
        void *fsh = nullptr;
        size_t fshlen = 0;
        EXPECT_EQ(0, dm_make_fshandle(&fsid, &fsh, &fshlen));
        EXPECT_EQ(0, dm_set_disp(sid, fsh, fshlen, 0, &events, DM_EVENT_MAX)) << strerror(errno);
        dm_handle_free(fsh, fshlen);
        return sid;
    }
};

// The 24-byte handle of a node of the stand-in manager's file system, as
// laid out: the id, fid length 14, pad, generation, inode, big-endian.
std::vector<uint8_t> Handle(uint64_t ino, uint32_t gen)
{
    std::vector<uint8_t> h(DM_FILE_HANDLE_LEN, 0);
    for (int i = 0; i < 8; i++) {
        h[i] = static_cast<uint8_t>(kStandinEpoch >> (56 - 8 * i));
        h[16 + i] = static_cast<uint8_t>(ino >> (56 - 8 * i));
    }
    h[9] = 14;
    for (int i = 0; i < 4; i++)
        h[12 + i] = static_cast<uint8_t>(gen >> (24 - 8 * i));
    return h;
}

void Put32(std::vector<uint8_t> &b, size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }
void Put64(std::vector<uint8_t> &b, size_t off, uint64_t v) { memcpy(b.data() + off, &v, 8); }
void PutBytes(std::vector<uint8_t> &b, size_t off, const std::vector<uint8_t> &v)
{
    memcpy(b.data() + off, v.data(), v.size());
}

// A direct read of kLen bytes in a child process (so that a read that
// never ends cannot hold the test): the child's exit status is the read's
// errno, or 0 when it read kLen bytes of want.
pid_t ReadInChild(const std::string &path, char want)
{
    static char buf[kLen] __attribute__((aligned(4096)));
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        _exit(errno);
    ssize_t n = pread(fd, buf, kLen, 0);
    int e = n < 0 ? errno : 0;
    close(fd);
    if (n >= 0 && std::string(buf, static_cast<size_t>(n)) != std::string(kLen, want))
        _exit(200);
    _exit(e);
}

// A session's wait for the next event (bounded): the message, empty when
// none came.
std::vector<uint8_t> NextEvent(dm_sessid_t sid)
{
    std::vector<uint8_t> msg(2048);
    size_t rlen = 0;
    if (dm_get_events(sid, kEventWaitUs, kWaitFlag, msg.size(), msg.data(), &rlen) != 0)
        return {};
    msg.resize(rlen);
    return msg;
}

bool WriteDirect(const std::string &path, char tag)
{
    static char buf[kLen] __attribute__((aligned(4096)));
    memset(buf, tag, kLen);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_DIRECT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = pwrite(fd, buf, kLen, 0) == static_cast<ssize_t>(kLen);
    return close(fd) == 0 && ok;
}

TEST_F(DmRoad, AReadOfAFileWithTheReadFlagWaitsForTheSessionsAnswer)
{
    Host *h = StartHost(1);
    ASSERT_NE(nullptr, h);
    // Registered before the mount: the mount's own event goes the same road
    // and, with no session taking mount events, is answered at once.
    ASSERT_TRUE(StartDmManager(h)) << DmLog();
    ASSERT_EQ(0, MountCommand(h, SmallCache())) << ReadWholeFile(h->dir + "/mount.log") << h->Log();
    ASSERT_TRUE(wait_until([&] { return DmSaid("handed 1 0"); }, kWaitBound, "the mount event's hand-over"))
        << DmLog() << ReadWholeFile(dir + "/fsm.log");

    std::string file = h->mnt + "/watched";
    ASSERT_TRUE(WriteDirect(file, 'r')) << strerror(errno);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));

    dm_sessid_t sid = Session(h, 1ull << DM_EVENT_READ);
    ASSERT_FALSE(HasFailure());

    // The data event as laid out: the handle's place, offset, length, the
    // handle, then the reserve.
    std::vector<uint8_t> want_payload(24 + 64, 0);
    Put32(want_payload, 0, 24);
    Put32(want_payload, 4, DM_FILE_HANDLE_LEN);
    Put64(want_payload, 8, 0);
    Put64(want_payload, 16, kLen);
    PutBytes(want_payload, 24, Handle(st.st_ino, kStandinGen));
    struct {
        const char *what;
        dm_response_t response;
        int reterrno;
        int read_errno;         // the reader's: 0 read the file's bytes
        unsigned answer;        // what the client was answered
    } cases[] = {
        {"continue: the read completes", DM_RESP_CONTINUE, 0, 0, 0},
        {"abort with EACCES: the read fails with it", DM_RESP_ABORT, EACCES, EACCES, ZR_EACCES},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t reader = ReadInChild(file, 'r');
        ASSERT_GT(reader, 0);
        std::vector<uint8_t> msg = NextEvent(sid);
        if (msg.empty()) {
            int ge = errno;
            rm::Reap(reader, std::chrono::milliseconds(1));
            FAIL() << "no event: " << strerror(ge) << "\n" << DmLog() << ReadWholeFile(dir + "/fsm.log") << h->Log();
        }
        ASSERT_EQ(DM_EVMSG_HDR_SIZE + want_payload.size(), msg.size());
        EXPECT_EQ(uint32_t{DM_EVENT_READ}, DmGet32(msg.data(), msg.size(), DM_EVMSG_TYPE));
        // The session sees the file's handle and the read's range.
        EXPECT_EQ(want_payload, std::vector<uint8_t>(msg.begin() + DM_EVMSG_HDR_SIZE, msg.end()));
        auto token = static_cast<dm_token_t>(DmGet32(msg.data(), msg.size(), DM_EVMSG_TOKEN));
        EXPECT_GT(token, 0) << "a read event is synchronous";
        ASSERT_EQ(0, dm_respond_event(sid, token, c.response, c.reterrno, 0, nullptr)) << strerror(errno);
        EXPECT_EQ(c.read_errno, rm::Reap(reader)) << DmLog() << h->Log();
        std::string line = "handed 16 " + std::to_string(c.answer);
        EXPECT_TRUE(wait_until([&] { return DmSaid(line); }, kWaitBound, "the outcome's hand-back")) << DmLog();
    }
    EXPECT_EQ(0, dm_destroy_session(sid)) << strerror(errno);
}

// Every event kind the local manager process writes for a mounted file
// system reaches the session byte for byte as laid out, and the writer reads
// each outcome: status 0, or 255 with the error after an abort.
TEST_F(DmRoad, EachEventKindTheManagerProcessWritesReachesTheSession)
{
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    // sim_dmmgr's events: inode 0x1234 generation 7, offset 4096, length
    // 8192; the blocklet's subtype 1 and key 0x55.
    const std::vector<uint8_t> handle = Handle(0x1234, 7);
    std::vector<uint8_t> data(24 + 64, 0);
    Put32(data, 0, 24);
    Put32(data, 4, DM_FILE_HANDLE_LEN);
    Put64(data, 8, 4096);
    Put64(data, 16, 8192);
    PutBytes(data, 24, handle);
    std::vector<uint8_t> blocklet(56 + 64, 0);
    Put32(blocklet, 0, 56);
    Put32(blocklet, 4, DM_FILE_HANDLE_LEN);
    Put64(blocklet, 16, 1);
    Put64(blocklet, 24, 0x55);
    Put64(blocklet, 32, 4096);
    Put64(blocklet, 40, 8192);
    PutBytes(blocklet, 56, handle);
    // A no-space event names the file alone: its handle, mode and return
    // code 0, no names.
    std::vector<uint8_t> nospace(48 + 64, 0);
    Put32(nospace, 8, 48);
    Put32(nospace, 12, DM_FILE_HANDLE_LEN);
    PutBytes(nospace, 48, handle);
    struct Kind {
        int event;
        const std::vector<uint8_t> *payload;
        bool sync;
        int abort_errno;    // the session's answer: CONTINUE when 0
    };
    const Kind kinds[] = {
        {DM_EVENT_READ, &data, true, 0},         {DM_EVENT_WRITE, &data, true, EACCES},
        {DM_EVENT_TRUNCATE, &data, true, 0},     {DM_EVENT_INGEST_READ, &data, true, 0},
        {DM_EVENT_INGEST_WRITE, &data, true, 0}, {DM_EVENT_ENTIRE_READ, &data, true, 0},
        {DM_EVENT_ENTIRE_WRITE, &data, true, 0}, {DM_EVENT_INGEST_TRUNCATE, &data, true, 0},
        {DM_EVENT_INVIS_READ, &data, true, 0},   {DM_EVENT_INGEST_NOSPACE, &nospace, true, ENOSPC},
        {DM_EVENT_BLOCKLET, &blocklet, false, 0},
    };
    std::string list;
    dm_eventset_t events = 0;
    for (const Kind &k : kinds) {
        list += (list.empty() ? "" : ",") + std::to_string(k.event);
        events |= 1ull << k.event;
    }
    // Each write waits for a session holding its event, which the session
    // below takes once the process has registered.
    ASSERT_TRUE(StartDmManager(h, {"-e", list})) << DmLog();
    dm_sessid_t sid = Session(h, events);
    ASSERT_FALSE(HasFailure());

    uint32_t last_seq = 0;
    std::vector<std::string> want_lines;
    for (const Kind &k : kinds) {
        SCOPED_TRACE("event " + std::to_string(k.event));
        std::vector<uint8_t> msg = NextEvent(sid);
        ASSERT_FALSE(msg.empty()) << strerror(errno) << "\n" << DmLog() << h->Log();
        ASSERT_EQ(DM_EVMSG_HDR_SIZE + k.payload->size(), msg.size());
        EXPECT_EQ(0u, DmGet32(msg.data(), msg.size(), 0)) << "_link";
        EXPECT_EQ(static_cast<uint32_t>(k.event), DmGet32(msg.data(), msg.size(), 4));
        auto token = static_cast<int32_t>(DmGet32(msg.data(), msg.size(), 8));
        uint32_t seq = DmGet32(msg.data(), msg.size(), 12);
        EXPECT_GT(seq, last_seq) << "one sequence across the kinds";
        last_seq = seq;
        EXPECT_EQ(24u, DmGet32(msg.data(), msg.size(), 16));
        EXPECT_EQ(k.payload->size(), DmGet32(msg.data(), msg.size(), 20));
        EXPECT_EQ(*k.payload, std::vector<uint8_t>(msg.begin() + DM_EVMSG_HDR_SIZE, msg.end()));
        std::string outcome = "outcome " + std::to_string(k.event);
        want_lines.push_back("written " + std::to_string(k.event) + " 0");
        if (!k.sync) {
            EXPECT_EQ(-2, token) << "asynchronous";
            want_lines.push_back(outcome + " 0 0");
            continue;
        }
        EXPECT_GT(token, 0);
        if (k.abort_errno == 0) {
            ASSERT_EQ(0, dm_respond_event(sid, token, DM_RESP_CONTINUE, 0, 0, nullptr)) << strerror(errno);
            want_lines.push_back(outcome + " 0 0");
        } else {
            ASSERT_EQ(0, dm_respond_event(sid, token, DM_RESP_ABORT, k.abort_errno, 0, nullptr)) << strerror(errno);
            unsigned zr = k.abort_errno == EACCES ? ZR_EACCES : ZR_ENOSPC;
            want_lines.push_back(outcome + " 255 " + std::to_string(zr));
        }
    }
    for (const std::string &l : want_lines)
        EXPECT_TRUE(wait_until([&] { return DmSaid(l); }, kWaitBound, "the writer's outcome")) << l << "\n" << DmLog();
    EXPECT_EQ(0, dm_destroy_session(sid)) << strerror(errno);
}

}  // namespace
