// The road of a data-management event across processes: the kernel client
// hosted by zrfs_host, the stand-in manager process (sim_dmmgr) writing
// events and answering requests through the control device, and this test
// as the application holding a session.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <future>
#include <memory>
#include <map>
#include <string>
#include <vector>
#include "include/zrdmevent.h"
#include "include/zrerror.h"
#include "include/zrhostmsg.h"
#include "libutil/zrioctl.h"
#include "libutil/zrsockio.h"

namespace {

// Given to the manager process as hex text and to the control requests as big-endian bytes; both
// must name the same file system.
constexpr uint64_t kId = 0x5151000000000001ull;
constexpr unsigned long kDmigIoctl = 0xC018E571UL;

// A child program with its standard input and output on pipes.
struct Proc {
    // -1 means that there is no child left to signal or reap, which the destructor and wait() rely
    // on.
    pid_t pid = -1;
    int in = -1, out = -1;
    // Bytes read beyond the last line handed out; the next call of line() looks here before it
    // reads again.
    std::string pending;

    // Forks and starts `path` with `args`, leaving the parent one end of each pipe. A program that
    // cannot be started shows up later as an empty line() and exit status 127.
    Proc(const char *path, std::vector<std::string> args)
    {
        int i[2], o[2];
        // Close-on-exec drops the original pipe ends in the child, while the copies that dup2
        // makes on 0 and 1 stay open. Otherwise the child would hold the write end of its own
        // input and never see it end.
        EXPECT_EQ(pipe2(i, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            // Asks the kernel to send SIGTERM when the parent goes away, so that a crashed test
            // leaves no process behind. The setting lasts across execv.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(i[0], 0);
            dup2(o[1], 1);
            std::vector<char *> argv{const_cast<char *>(path)};
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path, argv.data());
            // Reached only if execv fails. _exit avoids running the exit handlers and flushing the
            // buffers that the child copied from the test process.
            _exit(127);
        }
        // The parent must give up the child's ends: with its own copy of the output's write end
        // open, read() would never report that the child ended.
        close(i[0]);
        close(o[1]);
        in = i[1];
        out = o[0];
    }
    // Closes the pipes, then signals and reaps the child, so none is left as a zombie. After
    // wait() the pid is -1 and no signal can go to a reused number.
    ~Proc()
    {
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // The next line of its output ("" when it ended or said nothing in time).
    std::string line(int ms = 60000)
    {
        // One deadline for the whole line, fixed before the loop, so output that trickles in does
        // not extend the wait.
        uint64_t deadline = ZrDeadlineMs(ms);
        for (;;) {
            // A read may bring several lines or part of one: from "done\nwrit" this returns "done"
            // and keeps "writ" until its rest arrives.
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            short rev = 0;
            if (ZrWaitFd(out, POLLIN, 1, deadline, &rev) != 0)
                return "";
            char b[256];
            ssize_t n = read(out, b, sizeof b);
            if (n <= 0)
                return "";
            pending.append(b, static_cast<size_t>(n));
        }
    }
    // Lines up to and including the first that starts with `what`.
    std::vector<std::string> until(const std::string &what)
    {
        // The result has at least one entry, so back() can be used on it. If the output ends or
        // stalls first, that last entry is the empty string.
        std::vector<std::string> got;
        for (;;) {
            std::string l = line();
            got.push_back(l);
            if (l.empty() || l.rfind(what, 0) == 0)
                return got;
        }
    }
    // Reads until every one of `want` was said (each once or more): the
    // ones still missing when the output ends or stalls.
    std::vector<std::string> expect(std::vector<std::string> want)
    {
        // Order does not matter and lines not asked for are skipped. Callers compare the result
        // with an empty list, so a failure prints just the missing lines.
        while (!want.empty()) {
            std::string l = line();
            if (l.empty())
                break;
            want.erase(std::remove(want.begin(), want.end(), l), want.end());
        }
        return want;
    }
    // Waits for its end: its exit status.
    int wait()
    {
        // The caller must know that the child ends by itself, since waitpid here has no time
        // limit. A child killed by a signal gives -1.
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

// Gives each test its own host process on a socket in a fresh directory, and a control descriptor
// opened through it. Manager processes started later reach the same host through the environment
// they inherit.
class DmigProcs : public ::testing::Test {
protected:
    std::string dir;
    std::unique_ptr<Proc> host;
    int fd = -1;

    void SetUp() override
    {
        struct stat st;
        // Skipping here leaves fd at -1, host null and dir empty, which TearDown checks for or
        // tolerates.
        if (stat(ZRFSCTL_DEVICE0, &st) == 0)
            GTEST_SKIP() << "this machine has a kernel control device";
        char tmpl[] = "/tmp/qvdmig.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        std::string sock = dir + "/host.sock", notify = dir + "/notify";
        // Bound before the host is started, so its readiness message is queued even if it comes
        // before the wait below.
        int nfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, notify.c_str());
        ASSERT_EQ(0, bind(nfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        // Set only around the fork: the host inherits the variable, and manager processes started
        // later do not.
        setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        host = std::make_unique<Proc>(ZRFS_HOST, std::vector<std::string>{"-s", sock});
        unsetenv("NOTIFY_SOCKET");
        char msg[64] = {};
        short rev = 0;
        ASSERT_EQ(0, ZrWaitFd(nfd, POLLIN, 1, ZrDeadlineMs(60000), &rev)) << "zrfs_host never became ready";
        ASSERT_GT(recv(nfd, msg, sizeof msg - 1, 0), 0);
        close(nfd);
        // Has to follow readiness and precede the open. It stays set until TearDown so that the
        // manager processes inherit it.
        setenv(ZRHOST_SOCKET_ENV, sock.c_str(), 1);
        fd = ZrIoctlOpen(ZRFSCTL_DEVICE, O_RDWR);
        ASSERT_GE(fd, 0) << strerror(errno);
    }
    void TearDown() override
    {
        // The descriptor is closed while the host still runs. Resetting the host waits for its
        // end, so the directory is removed only when the host no longer uses it.
        if (fd >= 0)
            ZrIoctlClose(fd);
        host.reset();
        unsetenv(ZRHOST_SOCKET_ENV);
        if (!dir.empty())
            (void)system(("rm -rf " + dir).c_str());
    }
    // Returns only after the process said "registered", so a request sent afterwards finds a
    // manager. The id goes in front of the caller's arguments as bare hex digits.
    std::unique_ptr<Proc> manager(std::vector<std::string> args)
    {
        char id[32];
        snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(kId));
        args.insert(args.begin(), {"-i", id});
        auto p = std::make_unique<Proc>(SIM_DMMGR, args);
        EXPECT_EQ(p->line(), "registered");
        return p;
    }
    // One control request of the application: 0 or the errno.
    int dmig(int func, std::vector<uint8_t> &rec)
    {
        // The descriptor carries the function code, the length and the address of `rec`; results
        // come back in `rec` itself.
        uint8_t d[DMIG_SIZE];
        DmigEncode(d, func, static_cast<uint32_t>(rec.size()), rec.data());
        return ZrIoctl(fd, kDmigIoctl, d) == 0 ? 0 : errno;
    }
    // Takes the id from its top byte down: i = 0 shifts by 56 and gives 0x51, i = 7 shifts by 0
    // and gives 0x01. The copy keeps that byte order in memory.
    static uint64_t fsid()
    {
        uint8_t b[8];
        for (int i = 0; i < 8; i++)
            b[i] = static_cast<uint8_t>(kId >> (56 - 8 * i));
        uint64_t v;
        memcpy(&v, b, 8);
        return v;
    }
};

// Registers for the events, fetches and answers them one by one, then checks what the manager was
// told and the exact bytes of one event.
TEST_F(DmigProcs, EventsFromTheManagerProcessReachTheSession)
{
    // Rename first: its writer waits until the session holds the event.
    std::unique_ptr<Proc> mgr = manager({"-e", "10,20,21,3,1", "-r", "3"});
    std::vector<uint8_t> cs(DM_CREATE_SESS_SIZE, 0);
    memcpy(cs.data() + DM_CS_INFO, "application", 12);
    ASSERT_EQ(dmig(DMIG_CREATE_SESS, cs), 0);
    uint32_t sid = DmGet32(cs.data(), cs.size(), DM_CS_NEW);
    std::vector<uint8_t> sd(DM_SET_DISP_SIZE, 0);
    DmPut32(sd.data(), sd.size(), DM_SD_SID, sid);
    DmPut32(sd.data(), sd.size(), DM_SD_TOKEN, static_cast<uint32_t>(-1));
    DmPut32(sd.data(), sd.size(), DM_SD_MAXEVENT, 40);
    // The mount event is registered first, under a handle of length 1. The record is then used
    // again with the file system's handle for the other four, keeping session, token and maxevent.
    DmPut32(sd.data(), sd.size(), DM_SD_HANDLE_LEN, 1);
    DmPut64(sd.data(), sd.size(), DM_SD_EVENTSET, 1ull << DM_EVENT_MOUNT);
    ASSERT_EQ(dmig(DMIG_SET_DISP, sd), 0);
    uint64_t id = fsid();
    DmPut32(sd.data(), sd.size(), DM_SD_HANDLE_LEN, DM_FSHANDLE_LEN);
    memcpy(sd.data() + DM_SD_HANDLE, &id, 8);
    DmPut64(sd.data(), sd.size(), DM_SD_EVENTSET,
            (1ull << DM_EVENT_UNMOUNT) | (1ull << DM_EVENT_RENAME) | (1ull << 20) | (1ull << DM_EVENT_NOSPACE));
    ASSERT_EQ(dmig(DMIG_SET_DISP, sd), 0);

    // Keyed by type because the arrival order is not part of the check; five entries at the end
    // mean that five different events came.
    std::map<int, std::vector<uint8_t>> got;
    for (int i = 0; i < 5; i++) {
        std::vector<uint8_t> buf(2048);
        std::vector<uint8_t> ge(DM_GET_EVENTS_SIZE, 0);
        DmPut32(ge.data(), ge.size(), DM_GEV_SID, sid);
        DmPut32(ge.data(), ge.size(), DM_GEV_MAXMSGS, 1);
        DmPut32(ge.data(), ge.size(), DM_GEV_FLAGS, 1);
        // Goes in as the capacity of the buffer and comes back as the bytes used, to which the
        // buffer is then cut.
        DmPut64(ge.data(), ge.size(), DM_GEV_BUFLEN, buf.size());
        DmPut64(ge.data(), ge.size(), DM_GEV_BUFP, reinterpret_cast<uintptr_t>(buf.data()));
        ASSERT_EQ(dmig(DMIG_GET_EVENTS, ge), 0);
        buf.resize(DmGet64(ge.data(), ge.size(), DM_GEV_BUFLEN));
        int type = static_cast<int>(DmGet32(buf.data(), buf.size(), DM_EVMSG_TYPE));
        int32_t token = static_cast<int32_t>(DmGet32(buf.data(), buf.size(), DM_EVMSG_TOKEN));
        got[type] = buf;
        // An event with this token has nobody waiting for a response, so there is nothing to
        // answer.
        if (token == DM_ASYNC_TOKEN)
            continue;
        // The no-space event is refused, the rest go on.
        std::vector<uint8_t> re(DM_RESPOND_EVENT_SIZE, 0);
        DmPut32(re.data(), re.size(), DM_RE_SID, sid);
        DmPut32(re.data(), re.size(), DM_RE_TOKEN, static_cast<uint32_t>(token));
        bool refuse = type == DM_EVENT_NOSPACE;
        DmPut16(re.data(), re.size(), DM_RE_RESPONSE, refuse ? DM_RESP_ABORT : DM_RESP_CONTINUE);
        DmPut16(re.data(), re.size(), DM_RE_RETERRNO, refuse ? EACCES : 0);
        ASSERT_EQ(dmig(DMIG_RESPOND_EVENT, re), 0);
    }
    EXPECT_EQ(got.size(), 5u);
    char refused[64];
    // An outcome line has the event, the status and the extended error. The refusal arrives as
    // status 255 with the error beside it; the others end with 0 0.
    snprintf(refused, sizeof refused, "outcome 21 255 %d", ZR_EACCES);
    EXPECT_EQ(mgr->expect({"written 10 0", "written 20 0", "written 21 0", "written 3 0", "written 1 0", "done",
                           "outcome 10 0 0", "outcome 20 0 0", "outcome 3 0 0", "outcome 1 0 0", refused}),
              std::vector<std::string>{});

    // Byte for byte: the destroy event as the session reads it.
    const std::vector<uint8_t> &de = got[DM_EVENT_DESTROY];
    // Fatal on mismatch, since the comparison below reads as many bytes as `want` has.
    ASSERT_EQ(de.size(), size_t{DM_EVMSG_HDR_SIZE + DM_DESTROY_EVENT_SIZE + DM_DESTROY_EVENT_RESERVE});
    std::vector<uint8_t> want(DM_DESTROY_EVENT_SIZE + DM_DESTROY_EVENT_RESERVE, 0);
    uint8_t h[DM_FILE_HANDLE_LEN];
    DmHandleEncode(h, id, 0x1234, 7);
    // Offsets count from the start of the event structure, after the message header. The handle
    // takes bytes 24 to 47, so the attribute copy starts at 48; what remains of the reserve must
    // be zero.
    DmPutVardata(want.data(), want.size(), DM_DS_HANDLE, 24, 24);
    DmPutBytes(want.data(), want.size(), DM_DS_ATTRNAME, "QVDM", 4);
    DmPutVardata(want.data(), want.size(), DM_DS_ATTRCOPY, 48, 4);
    DmPutBytes(want.data(), want.size(), 24, h, 24);
    DmPutBytes(want.data(), want.size(), 48, "copy", 4);
    EXPECT_EQ(memcmp(de.data() + DM_EVMSG_HDR_SIZE, want.data(), want.size()), 0);
    EXPECT_EQ(DmGet32(de.data(), de.size(), DM_EVMSG_TOKEN), static_cast<uint32_t>(DM_ASYNC_TOKEN));
}

TEST_F(DmigProcs, ScriptedManagerFaults)
{
    // A request read by a process that ends without replying is offered to
    // the next one, whose reply (after one that is too long) answers it.
    std::unique_ptr<Proc> quitter = manager({"-x", "exit"});
    // The request blocks until some manager answers it, so it runs on another thread while this
    // one starts and watches the managers.
    std::future<int> roll = std::async(std::launch::async, [this] {
        std::vector<uint8_t> r(DM_ROLL_EVENTFILE_SIZE, 0);
        uint64_t id = fsid();
        memcpy(r.data() + DM_RL_FSID, &id, 8);
        DmPut32(r.data(), r.size(), DM_RL_EVENT, 44);
        return dmig(DMIG_ROLL_EVENTFILE, r);
    });
    // The first cookie the channel hands out.
    std::string first = quitter->until("request").back();
    EXPECT_EQ(first, "request 37 4294967297");
    // The first manager must be gone before the next one starts, which makes sure that its request
    // is left without a reply.
    EXPECT_EQ(quitter->wait(), 0);
    std::unique_ptr<Proc> next = manager({"-x", "long"});
    std::vector<std::string> lines = next->until("reply 0");
    // "done" can fall anywhere between the other lines, so it is taken out before the order is
    // compared.
    lines.erase(std::remove(lines.begin(), lines.end(), "done"), lines.end());
    char toolong[32];
    snprintf(toolong, sizeof toolong, "reply %d", E2BIG);
    // The same request line, cookie included, shows that the request was offered again and not
    // made anew. A reply refused with E2BIG leaves it open for the correct one.
    EXPECT_EQ(lines, (std::vector<std::string>{first, toolong, "reply 0"}));
    EXPECT_EQ(roll.get(), 0);
    // Ends this manager before the next starts, so that it cannot read outcomes meant for the
    // other.
    next.reset();

    // Events written with their data inside the event header: 11 in the
    // outcome.
    std::unique_ptr<Proc> bad = manager({"-x", "badoffset", "-e", "20"});
    char outcome[64];
    snprintf(outcome, sizeof outcome, "outcome 20 255 %d", ZR_EINVAL);
    // Writing the event succeeds with 0; the manager learns of the bad offset only from the
    // outcome.
    EXPECT_EQ(bad->expect({outcome, "written 20 0"}), std::vector<std::string>{});
}

} // namespace
