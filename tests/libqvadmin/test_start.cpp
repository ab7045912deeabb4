// Starting, stopping and activating managers and processes against stand-in
// port mappers on four loopback hosts (qvhost2 to qvhost4 on 127.0.0.2 to
// .4, named by the test's resolver), with run states on scripted timelines
// and every wait on the test's clock.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <functional>
#include <memory>
#include <thread>
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrnet.h"
#include "qva_fixture.h"

namespace qvatest {
namespace {

// Converts seconds to the microseconds that Seam::now_usec counts in, dropping any fraction:
// Sec(0.001) is 1000.
constexpr uint64_t Sec(double s) { return static_cast<uint64_t>(s * 1e6); }

// Another host: its alternate port map and port mapper.
struct Host {
    SimAltPmap alt;
    SimPortMapper pm;
    // The alternate port map goes first because it hands out the port of pm, which SetUp stored in
    // alt.pm_port.
    ~Host()
    {
        alt.Stop();
        pm.Stop();
    }
    // The count covers everything received since the host started, so a test with several cases
    // has to subtract a count taken before each case.
    size_t Count(uint32_t code)
    {
        size_t n = 0;
        for (auto &m : pm.Messages())
            n += m.code == code;
        return n;
    }
    // Arrival number of the first request with this code, 0 when none came.
    uint64_t FirstSeq(uint32_t code)
    {
        for (auto &m : pm.Messages())
            if (m.code == code)
                return m.seq;
        return 0;
    }
    // 0xFFFF answers for a name the port mapper does not list, so a missing service shows up in a
    // failed comparison as that value and not as a crash.
    uint16_t State(const std::string &name)
    {
        for (auto &s : pm.Services())
            if (s.name == name)
                return s.lpm.state;
        return 0xFFFF;
    }
};

class QvaCluster : public QvaTest {
protected:
    // Slots 0 and 1 stay null, since the local host is sim itself; the loops in SetUp and the
    // tests therefore start at 2.
    std::unique_ptr<Host> host[5];      // by the last octet: 2, 3, 4
    // Index into QVAdminConnection, or -1 while not connected, in which case TearDown has nothing
    // to disconnect.
    int ns = -1;
    // Clock value in microseconds from which Elapsed measures.
    uint64_t t0 = 0;

    // The order matters. Port mappers start first because each alternate port map needs the
    // finished port number of its own pm, and the fake clock is switched on before the library is
    // initialised and connected, so that no wait of the library runs in real time.
    void SetUp() override
    {
        Tree();
        sim.StartServers();
        for (int i = 2; i <= 4; i++) {
            host[i] = std::make_unique<Host>();
            ASSERT_EQ(host[i]->pm.Start(0, Addr(i).c_str()), 0);
        }
        // Every host's alternate port map listens on one port.
        const std::string a2 = Addr(2), a3 = Addr(3), a4 = Addr(4);
        ASSERT_NE(StartOnCommonPort({{&sim.alt, nullptr},
                                     {&host[2]->alt, a2.c_str()},
                                     {&host[3]->alt, a3.c_str()},
                                     {&host[4]->alt, a4.c_str()}}),
                  0);
        sim.Wire();
        // Points each alternate port map at the port mapper of the same host; the ports differ
        // from host to host, only the alternate port map's own port is common.
        for (int i = 2; i <= 4; i++)
            host[i]->alt.pm_port = host[i]->pm.Port();
        Seam::fake_clock = true;
        t0 = Seam::now_usec.load();
        QVAdmin_Init();
        ns = NsConnect();
        ASSERT_GE(ns, 0) << reason;
        // Sleeps made while connecting must not count toward a test that checks the number of
        // sleeps without calling Mark first.
        Seam::sleeps = 0;
    }
    // The peer file left by an HA test is removed, then the connection is closed while the servers
    // behind it are still there, and the extra hosts are stopped last.
    void TearDown() override
    {
        unlink(Tree().Config("ha_peer").c_str());
        if (ns >= 0)
            QVAdmin_NSDisconnect(ns);
        QvaTest::TearDown();
        for (auto &h : host)
            h.reset();
    }
    static std::string Addr(int i) { return "127.0.0." + std::to_string(i); }
    // Seconds of the test's clock since the last Mark.
    double Elapsed() { return double(Seam::now_usec.load() - t0) / 1e6; }
    // Resets the clock origin and the sleep counter together, so that each case of a table can
    // state its expected seconds and sleeps from zero.
    void Mark()
    {
        t0 = Seam::now_usec.load();
        Seam::sleeps = 0;
    }
    // The waits poll with PORTMAP_LIST_LOCAL, so this is the number of polls a port mapper has
    // answered or at least received.
    size_t LocalRequests(SimPortMapper &pm) { return CountCode(pm, PORTMAP_LIST_LOCAL); }
    static size_t CountCode(SimPortMapper &pm, uint32_t code)
    {
        size_t n = 0;
        for (auto &m : pm.Messages())
            n += m.code == code;
        return n;
    }
    // Builds the record for _QVAdmin_QVAFsm_StartStopFsm, which finds the target host from
    // ip_address alone, without a connection handle. Fields not set here are zero.
    QVAFsm_t Instance(const char *name, uint8_t last_octet, uint32_t port = 7100)
    {
        QVAFsm_t e{};
        snprintf(e.name, sizeof e.name, "%s", name);
        e.ip_address = Mapped(127, 0, 0, last_octet);
        e.port = port;
        return e;
    }
};

// The answers of a start or stop request, scripted on the target host, and
// the library codes they become.
TEST_F(QvaCluster, StartAndStopAnswersMapToLibraryCodes)
{
    // Only host 2 knows the manager. The local port mapper does not list it, which lets the counts
    // at the end prove where the requests went.
    host[2]->pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_STOPPED, Mapped(127, 0, 0, 2)));
    // Wire status and library code are numbered differently: wire 2 becomes 3, 3 becomes 4 and 13
    // becomes 12, while 10 and 11 stay as they are. Wire 9 becomes 0 and counts as success. Wire 2
    // is the one status here whose text depends on the call used.
    struct {
        uint16_t wire;
        int code;
        const char *start_text, *stop_text;
    } cases[] = {
        {0, 0, "Success", "Success"},
        {2, 3, "FSM is already running", "FSM already exists"},
        {1, 2, "No FSM found", "No FSM found"},
        {3, 4, "FSM not configured", "FSM not configured"},
        {4, 5, "FSM not local", "FSM not local"},
        {11, 11, "HA timers mis-configured", "HA timers mis-configured"},
        {10, 10, "FSM cannot start on non-Primary server", "FSM cannot start on non-Primary server"},
        {13, 12, "Cannot start non-approved daemons", "Cannot start non-approved daemons"},
        {9, 0, "Success", "Success"},
    };
    char fs[] = "qvfs1", h2[] = "qvhost2";
    QVAFsm_t inst = Instance("qvfs1", 2);
    for (auto &c : cases) {
        SCOPED_TRACE(c.wire);
        // Both codes get the same status, since each pass sends one start through the
        // connection-based call and one stop through the single-instance call.
        host[2]->pm.SetStatus(PORTMAP_START, c.wire);
        host[2]->pm.SetStatus(PORTMAP_STOP, c.wire);
        EXPECT_EQ(QVAdmin_FSMStart(ns, fs, h2, reason), c.code);
        EXPECT_STREQ(reason, c.start_text);
        char err[QVA_REASON_LEN];
        EXPECT_EQ(_QVAdmin_QVAFsm_StartStopFsm(&inst, QVAFSM_ACTION_STOP, err, sizeof err), c.code);
        EXPECT_STREQ(err, c.stop_text);
    }
    // Nine cases give nine starts and nine stops on host 2. None at sim means that the start went
    // straight to the named host and was not relayed by the connection's own server.
    EXPECT_EQ(host[2]->Count(PORTMAP_START), sizeof cases / sizeof cases[0]);
    EXPECT_EQ(host[2]->Count(PORTMAP_STOP), sizeof cases / sizeof cases[0]);
    EXPECT_EQ(sim.Count(PORTMAP_START), 0u);
    // The temporary connections are all released.
    for (int i = 0; i < QVA_MAX_CONNECTIONS; i++)
        if (i != ns) {
            EXPECT_EQ(QVAdminConnection[i].type.load(), QVACONN_TYPE_CLOSED) << i;
        }
}

// An exchange that fails is reported as a failure, with its reason, and no
// wait begins.
TEST_F(QvaCluster, FailedExchangesAreNeverSuccess)
{
    SimPortMapper::Service job = ServiceEntry("process/qvjob", 8, 0, FSM_STOPPED);
    sim.pm.AddService(job);
    // The local list gives host 2's address for qvfs1, so the stops look it up here and then talk
    // to host 2. The priority 0x8000 marks the active instance, which the plain stop and the
    // failover look for.
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 0x8000, FSM_REGISTERED, Mapped(127, 0, 0, 2)));
    host[2]->pm.AddService(ServiceEntry("qvfs1", 1, 0x8000, FSM_REGISTERED, Mapped(127, 0, 0, 2)));
    // Each of these requests has its connection closed in place of an answer, on both hosts, so
    // that a call fails whichever port mapper it picks.
    for (uint32_t code : {PORTMAP_START, PORTMAP_STOP, PORTMAP_STOP_FAILOVER, PORTMAP_START_ONCE, PORTMAP_ACTIVATE}) {
        sim.pm.AddRule(code, SIM_CLOSE);
        host[2]->pm.AddRule(code, SIM_CLOSE);
    }
    char fs[] = "qvfs1", job_name[] = "process/qvjob", h2[] = "qvhost2", lh[] = "localhost";
    QVAFsm_t inst = Instance("qvfs1", 2);
    QVAFsServiceState_t st;
    int cancel = 0;
    struct {
        const char *what;
        std::function<int()> call;
    } calls[] = {
        {"start", [&] { return QVAdmin_FSMStart(ns, fs, h2, reason); }},
        {"activate", [&] { return QVAdmin_FSMActivate(ns, fs, h2, reason); }},
        {"stop", [&] { return QVAdmin_FSMStop(ns, fs, 0, reason); }},
        {"fail over", [&] { return QVAdmin_FSMStop(ns, fs, 1, reason); }},
        {"start and wait", [&] { return QVAdmin_FSMStartAndWaitOnce(ns, fs, h2, 5, &st, reason); }},
        {"process stop", [&] { return QVAdmin_ProcessStopAndWait(ns, job_name, lh, 5, &cancel, reason); }},
        {"one instance", [&] { return _QVAdmin_QVAFsm_StartStopFsm(&inst, QVAFSM_ACTION_STOP, reason, 256); }},
        // Gives up at the first failed stop.
        {"stop and wait", [&] { return QVAdmin_FSMStopAndWait(ns, fs, 5, reason); }},
        // Last: the port mapper of ns closes that connection.
        {"process start", [&] { return QVAdmin_ProcessStartAndWait(ns, job_name, lh, 5, &cancel, &st, reason); }},
    };
    // The reason is emptied before each call so that a text left by the previous one cannot pass
    // for this one's, and zero sleeps show that no polling followed the failed request.
    for (auto &c : calls) {
        SCOPED_TRACE(c.what);
        reason[0] = 0;
        Mark();
        EXPECT_EQ(c.call(), -1);
        EXPECT_NE(reason[0], 0);
        EXPECT_EQ(Seam::sleeps.load(), 0u);
    }
}

TEST_F(QvaCluster, ActivationAnswers)
{
    host[2]->pm.AddService(ServiceEntry("qvfs1", 1, 1, FSM_REGISTERED, Mapped(127, 0, 0, 2)));
    char fs[] = "qvfs1", h2[] = "qvhost2", other[] = "qvfs9";
    ASSERT_EQ(QVAdmin_FSMActivate(ns, fs, h2, reason), 0);
    EXPECT_STREQ(reason, "FSM Activated");
    // Reads the result back from host 2 itself over a second connection, because the answer to the
    // activation alone does not show that anything changed. The priority is still the 1 it was
    // registered with.
    int h = QVAdmin_NSConnect(h2, reason);
    ASSERT_GE(h, 0);
    QVAFsmList_t e;
    ASSERT_EQ(QVAdmin_NSListFsm(h, 0, &e, reason), 0);
    EXPECT_EQ(e.state, 2);
    EXPECT_EQ(e.priority, 1);
    QVAdmin_NSDisconnect(h);
    EXPECT_EQ(QVAdmin_FSMActivate(ns, other, h2, reason), 2);
    EXPECT_STREQ(reason, "FSM Not found");
    // Refused as internal: nothing was activated, so it is no success.
    host[2]->pm.SetStatus(PORTMAP_ACTIVATE, 6);
    EXPECT_EQ(QVAdmin_FSMActivate(ns, fs, h2, reason), -1);
    EXPECT_STREQ(reason, "Internal use only");
    // The resolver has no answer for this name, so the call fails with -1 before there is a host
    // to send to.
    char nowhere[] = "nohost.invalid";
    EXPECT_EQ(QVAdmin_FSMActivate(ns, fs, nowhere, reason), -1);
    EXPECT_NE(strstr(reason, "Cannot get host by name"), nullptr) << reason;
}

TEST_F(QvaCluster, UnprivilegedCallersAreRefusedBeforeAnyRequest)
{
    // The connection made by SetUp is closed before the library is set up again. The new one
    // replaces ns, so TearDown closes the right one, and it shows that connecting needs no
    // privilege.
    QVAdmin_NSDisconnect(ns);
    Reinit(1000);
    ns = NsConnect();
    ASSERT_GE(ns, 0);
    // Taken after connecting, so that the messages of the connect itself are in both totals and
    // only the refused calls could make them differ.
    size_t before = sim.pm.Messages().size() + host[2]->pm.Messages().size();
    char fs[] = "qvfs1", h2[] = "qvhost2";
    QVAFsServiceState_t st;
    int cancel = 0;
    // The refusals are not uniform, and callers see the difference: the process stop answers -1
    // where the others answer 1, the plain stop and the start with wait leave the reason empty,
    // and some texts end in a full stop. A change that evens them out fails here.
    struct {
        const char *what;
        std::function<int()> call;
        int rc;
        const char *text;
    } calls[] = {
        {"start", [&] { return QVAdmin_FSMStart(ns, fs, h2, reason); }, 1, "Insufficient privileges"},
        {"activate", [&] { return QVAdmin_FSMActivate(ns, fs, h2, reason); }, 1, "Insufficient privileges."},
        {"start and wait", [&] { return QVAdmin_FSMStartAndWaitOnce(ns, fs, h2, 5, &st, reason); }, 1, ""},
        {"start HA", [&] { return QVAdmin_FSMStartHA(ns, fs, reason); }, 1, "Insufficient privileges"},
        {"stop", [&] { return QVAdmin_FSMStop(ns, fs, 0, reason); }, 1, ""},
        {"stop by host", [&] { return QVAdmin_FSMStopByHost(ns, fs, h2, reason); }, 1, "Permission denied"},
        {"stop and wait", [&] { return QVAdmin_FSMStopAndWait(ns, fs, 5, reason); }, 1, "Permission denied"},
        {"process start", [&] { return QVAdmin_ProcessStartAndWait(ns, fs, h2, 5, &cancel, &st, reason); }, 1,
         "Insufficient privileges."},
        {"process stop", [&] { return QVAdmin_ProcessStopAndWait(ns, fs, h2, 5, &cancel, reason); }, -1,
         "Permission denied"},
    };
    for (auto &c : calls) {
        SCOPED_TRACE(c.what);
        reason[0] = 0;
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_STREQ(reason, c.text);
    }
    EXPECT_EQ(sim.pm.Messages().size() + host[2]->pm.Messages().size(), before);
}

// Start once and wait: polls a second apart through the caller's port
// mapper, done when two polls in a row find the manager registered.
TEST_F(QvaCluster, StartAndWaitPollsUntilRegisteredTwiceInARow)
{
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_STOPPED));
    char fs[] = "qvfs1", lh[] = "localhost";
    using S = SimPortMapper::Step;
    // Worked through for "registered at 3 s": the polls at 3 s and 4 s are the two registered
    // ones, so four sleeps pass. With a limit of 3 the first registered poll is also the last, and
    // the answer is 8. A limit of 0 allows one poll without a sleep, which can never be enough.
    // Flapping counts the polls at 1 s and 3 s and is done after three sleeps.
    struct {
        const char *what;
        std::vector<S> start;
        int timeout, rc;
        uint64_t sleeps;
    } cases[] = {
        {"registered at 3 s", {{0, FSM_LAUNCHED}, {Sec(3), FSM_REGISTERED}}, 10, 0, 4},
        {"timeout 3", {{0, FSM_LAUNCHED}, {Sec(3), FSM_REGISTERED}}, 3, 8, 3},
        {"timeout 0", {{0, FSM_LAUNCHED}, {0, FSM_REGISTERED}}, 0, 8, 0},
        // Another state between two registered polls keeps the count.
        {"flapping",
         {{0, FSM_LAUNCHED}, {Sec(1), FSM_REGISTERED}, {Sec(2), FSM_LAUNCHED}, {Sec(3), FSM_REGISTERED}},
         10, 0, 3},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The first list of a timeline is played after a start request and the second after a
        // stop; the times count from that request.
        sim.pm.SetTimeline("qvfs1", {c.start, {}});
        Mark();
        QVAFsServiceState_t st;
        EXPECT_EQ(QVAdmin_FSMStartAndWaitOnce(ns, fs, lh, c.timeout, &st, reason), c.rc);
        EXPECT_EQ(Seam::sleeps.load(), c.sleeps);
        if (c.rc == 0) {
            EXPECT_EQ(st.state, FSM_REGISTERED);
        }
    }
    // One launch request for each call: the polls that follow only ask for the state and never
    // repeat the start.
    EXPECT_EQ(sim.Count(PORTMAP_START_ONCE), sizeof cases / sizeof cases[0]);
}

// A process launched once: the launch is seen (registered, or the launched
// flag), then the run wait polls fast at first and slower later until the
// process has stopped; its limit is measured on the clock.
TEST_F(QvaCluster, ProcessStartAndWaitOnTheClock)
{
    sim.pm.AddService(ServiceEntry("process/qvjob", 8, 0, FSM_STOPPED));
    char job[] = "process/qvjob", lh[] = "localhost";
    using S = SimPortMapper::Step;
    // A limit of 0 means no limit for processes, unlike the start and wait for managers, where it
    // means no waiting. The launch wait has its own limit of 60 s, whatever the timeout: 24000
    // polls in that time are one every 2.5 ms. Code 7 is a launch that was not seen, 8 a run that
    // lasted too long. Poll counts are ranges because the run wait changes its pace: 100 s may
    // take 700 polls at most, though 10 s already takes 150 or more.
    struct {
        const char *what;
        std::vector<S> start;
        int timeout, rc;
        double min_s, max_s;
        size_t min_polls, max_polls;
        const char *text;
    } cases[] = {
        {"ends before the first poll", {{0, FSM_LAUNCHED}, {0, FSM_STOPPED, 0}}, 30, 0, 0, 0.01, 1, 1, "Success"},
        {"runs ten seconds", {{0, FSM_LAUNCHED}, {Sec(0.001), FSM_REGISTERED}, {Sec(10), FSM_STOPPED, 3}}, 30, 0,
         10, 10.5, 150, 260, "Success"},
        {"run wait times out", {{0, FSM_LAUNCHED}, {0, FSM_REGISTERED}}, 5, 8, 5, 5.5, 100, 200, "Wait timed out"},
        {"no limit", {{0, FSM_LAUNCHED}, {0, FSM_REGISTERED}, {Sec(100), FSM_STOPPED, 0}}, 0, 0, 100, 100.5, 400,
         700, "Success"},
        {"never launched", {{Sec(100), FSM_LAUNCHED}}, 30, 7, 60, 60.01, 24000, 24000, "Launch timed out"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim.pm.SetTimeline("process/qvjob", {c.start, {}});
        // The port mapper keeps the messages of earlier cases, so the polls of this one are a
        // difference.
        size_t polls0 = LocalRequests(sim.pm);
        Mark();
        QVAFsServiceState_t st;
        // A nonzero word on entry must not count as a cancel. The call clears it before it waits,
        // which the check for 0 below confirms.
        int cancel = 5;
        EXPECT_EQ(QVAdmin_ProcessStartAndWait(ns, job, lh, c.timeout, &cancel, &st, reason), c.rc);
        EXPECT_EQ(cancel, 0);
        EXPECT_STREQ(reason, c.text);
        EXPECT_GE(Elapsed(), c.min_s);
        EXPECT_LE(Elapsed(), c.max_s);
        size_t polls = LocalRequests(sim.pm) - polls0;
        EXPECT_GE(polls, c.min_polls);
        EXPECT_LE(polls, c.max_polls);
        // The exit status is the third member of the last scripted step, for instance 3 for the
        // process that runs ten seconds.
        if (c.rc == 0) {
            EXPECT_EQ(st.state, FSM_STOPPED);
            EXPECT_EQ(st.last_exit_status, c.start.back().exit_status);
        }
    }
}

// Another thread's cancel word ends each of the waits.
TEST_F(QvaCluster, CancelWordInterruptsTheWaits)
{
    sim.pm.AddService(ServiceEntry("process/qvjob", 8, 0, FSM_STOPPED));
    char job[] = "process/qvjob", lh[] = "localhost";
    // The scripted events are 1000 s away or absent and the limit is 0, so that the cancel word is
    // what ends the run and stop waits.
    struct {
        const char *what;
        SimPortMapper::Timeline t;
        bool stop;
        const char *text;
    } cases[] = {
        {"launch wait", {{{Sec(1000), FSM_LAUNCHED}}, {}}, false, "Launch Wait interrupted"},
        {"run wait", {{{0, FSM_LAUNCHED}, {0, FSM_REGISTERED}}, {}}, false, "Wait interrupted"},
        {"stop wait", {{{0, FSM_LAUNCHED}, {0, FSM_REGISTERED}}, {{Sec(1000), FSM_STOPPED}}}, true,
         "Wait interrupted"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim.pm.SetTimeline("process/qvjob", c.t);
        std::atomic<int> word{0};
        size_t polls0 = LocalRequests(sim.pm);
        // Sets the word only after 20 more polls, when the wait is surely under way. Set any
        // earlier it could be lost, since the process start clears the word on entry.
        std::thread canceller([&] {
            EXPECT_TRUE(wait_until([&] { return LocalRequests(sim.pm) >= polls0 + 20; }, kWaitBound, "polls"));
            word.store(1);
        });
        QVAFsServiceState_t st;
        int rc = c.stop ? QVAdmin_ProcessStopAndWait(ns, job, lh, 0, reinterpret_cast<int *>(&word), reason)
                        : QVAdmin_ProcessStartAndWait(ns, job, lh, 0, reinterpret_cast<int *>(&word), &st, reason);
        // The thread uses word and polls0 by reference, so it has to end before this pass of the
        // loop does.
        canceller.join();
        EXPECT_EQ(rc, 9);
        EXPECT_STREQ(reason, c.text);
    }
}

TEST_F(QvaCluster, ProcessStopWaitsForTheStoppedState)
{
    sim.pm.AddService(ServiceEntry("process/qvjob", 8, 0, FSM_REGISTERED));
    char job[] = "process/qvjob", lh[] = "localhost";
    // Dying is not stopped: the wait has to go on through it until the step at 3 s.
    sim.pm.SetTimeline("process/qvjob", {{}, {{0, FSM_DYING}, {Sec(3), FSM_STOPPED, 0}}});
    // Polls come a second apart, so the stop at 3 s takes three sleeps; a limit of 2 gives up
    // after two with code 8; a limit of 0 waits as long as needed. The third case needs all three
    // sleeps again because its own stop request starts the timeline afresh.
    struct {
        int timeout, rc;
        uint64_t sleeps;
    } cases[] = {{10, 0, 3}, {2, 8, 2}, {0, 0, 3}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.timeout);
        Mark();
        EXPECT_EQ(QVAdmin_ProcessStopAndWait(ns, job, lh, c.timeout, nullptr, reason), c.rc);
        EXPECT_EQ(Seam::sleeps.load(), c.sleeps);
    }
    EXPECT_EQ(sim.Count(PORTMAP_STOP), 3u);
}

// Stop and wait: stand-by instances first, each waited for on its own host.
TEST_F(QvaCluster, StopAndWaitStopsStandbyBeforeActive)
{
    // The active instance is listed before the stand-by one, so stopping in list order would fail
    // this test. The process and qvfs2 are there to be left alone.
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 0x8000, FSM_REGISTERED, Mapped(127, 0, 0, 3), 7103));
    sim.pm.AddService(ServiceEntry("process/qvjob", 8, 0, FSM_REGISTERED));
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 1, FSM_REGISTERED, Mapped(127, 0, 0, 2), 7102));
    sim.pm.AddService(ServiceEntry("qvfs2", 1, 0x8000, FSM_REGISTERED, Mapped(127, 0, 0, 4), 7104));
    for (int i : {2, 3}) {
        host[i]->pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_REGISTERED, Mapped(127, 0, 0, uint8_t(i))));
        // The start list is unused. After a stop the instance keeps its registered state for 2 s,
        // which makes each of the two waits cost two sleeps, four in all.
        host[i]->pm.SetTimeline("qvfs1", {{}, {{Sec(2), FSM_STOPPED, 0}}});
    }
    host[4]->pm.AddService(ServiceEntry("qvfs2", 1, 0, FSM_REGISTERED, Mapped(127, 0, 0, 4)));
    char fs[] = "qvfs1";
    ASSERT_EQ(QVAdmin_FSMStopAndWait(ns, fs, 30, reason), 0);
    // The second pass stops every instance the list still names, the
    // stand-by (already stopped) again among them.
    EXPECT_GE(host[2]->Count(PORTMAP_STOP), 1u);
    EXPECT_EQ(host[3]->Count(PORTMAP_STOP), 1u);
    EXPECT_EQ(host[4]->Count(PORTMAP_STOP), 0u);
    // The two numbers come from different port mappers, so this comparison depends on one arrival
    // count shared by all of them.
    EXPECT_LT(host[2]->FirstSeq(PORTMAP_STOP), host[3]->FirstSeq(PORTMAP_STOP));
    EXPECT_EQ(host[2]->State("qvfs1"), FSM_STOPPED);
    EXPECT_EQ(host[3]->State("qvfs1"), FSM_STOPPED);
    // Each wait watched its own host until the instance stopped.
    EXPECT_EQ(Seam::sleeps.load(), 4u);
    // Host 2 is asked at about 0, 1 and 2 s, and only the last of these polls finds the instance
    // stopped.
    EXPECT_GE(LocalRequests(host[2]->pm), 3u);
}

// Without time to wait, each pass stops at most one instance.
TEST_F(QvaCluster, StopAndWaitWithoutTimeStopsOneInstanceAPass)
{
    for (int i : {2, 3, 4}) {
        // Instances 2 and 3 are stand-by, with their number as priority, and the one on host 4 is
        // active.
        uint16_t pri = i == 4 ? 0x8000 : uint16_t(i);
        sim.pm.AddService(ServiceEntry("qvfs1", 1, pri, FSM_REGISTERED, Mapped(127, 0, 0, uint8_t(i))));
        host[i]->pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_REGISTERED, Mapped(127, 0, 0, uint8_t(i))));
        host[i]->pm.SetTimeline("qvfs1", {{}, {{Sec(5), FSM_STOPPED}}});
    }
    char fs[] = "qvfs1";
    // The answer is 0 although three instances were listed and only two were sent a stop, one for
    // each of the two passes. With a limit of 0, success therefore does not mean that everything
    // has stopped.
    EXPECT_EQ(QVAdmin_FSMStopAndWait(ns, fs, 0, reason), 0);
    size_t stops = 0;
    for (int i : {2, 3, 4})
        stops += host[i]->Count(PORTMAP_STOP);
    EXPECT_EQ(stops, 2u);
    EXPECT_EQ(Seam::sleeps.load(), 0u);
}

TEST_F(QvaCluster, StopByHostMatchesTheHostsAddresses)
{
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 1, FSM_REGISTERED, Mapped(192, 0, 2, 3)));
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 2, FSM_REGISTERED, Mapped(192, 0, 2, 4)));
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 0x8000, FSM_REGISTERED, Mapped(127, 0, 0, 1)));
    for (int i : {3, 4})
        host[i]->pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_REGISTERED, Mapped(192, 0, 2, uint8_t(i))));
    // Code 6 covers both a host without a matching instance and an unknown manager name. Code 2
    // here is a host name that does not resolve, whereas QVAdmin_FSMStop uses the same 2 for a
    // manager it cannot find.
    struct {
        const char *host, *fs;
        int rc;
        SimPortMapper *target;
        const char *text;
    } cases[] = {
        // The loopback name matches the instance at an address of this host.
        {"localhost", "qvfs1", 0, &sim.pm, "Success"},
        {"qvbc3", "qvfs1", 0, &host[3]->pm, "Success"},
        // An answer in IPv6 form only (the mapped form of 192.0.2.4).
        {"qvbc6", "qvfs1", 0, &host[4]->pm, "Success"},
        {"qvbc2", "qvfs1", 6, nullptr, "FSM not found (incorrect name or not a backchannel IP address)"},
        {"localhost", "qvfs9", 6, nullptr, "FSM not found (incorrect name or not a backchannel IP address)"},
        {"nohost.invalid", "qvfs1", 2, nullptr, "Unknown Host"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.host);
        char h[64], f[64];
        snprintf(h, sizeof h, "%s", c.host);
        snprintf(f, sizeof f, "%s", c.fs);
        size_t before[3] = {CountCode(sim.pm, PORTMAP_STOP), host[3]->Count(PORTMAP_STOP),
                            host[4]->Count(PORTMAP_STOP)};
        EXPECT_EQ(QVAdmin_FSMStopByHost(ns, f, h, reason), c.rc);
        EXPECT_STREQ(reason, c.text);
        size_t after[3] = {CountCode(sim.pm, PORTMAP_STOP), host[3]->Count(PORTMAP_STOP),
                           host[4]->Count(PORTMAP_STOP)};
        // Same order as the two count arrays. The target must have exactly one stop more and the
        // others none; a null target matches no entry, so all three counts must stay as they were.
        SimPortMapper *pms[3] = {&sim.pm, &host[3]->pm, &host[4]->pm};
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(after[i], before[i] + (pms[i] == c.target ? 1 : 0)) << i;
    }
}

TEST_F(QvaCluster, StopFindsTheActiveInstance)
{
    // The stand-by instance comes first in the list, so taking the first entry of that name would
    // send the stop to host 2.
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 1, FSM_REGISTERED, Mapped(127, 0, 0, 2), 7102));
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 0x8000, FSM_REGISTERED, Mapped(127, 0, 0, 3), 7103));
    host[3]->pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_REGISTERED, Mapped(127, 0, 0, 3)));
    char fs[] = "qvfs1", other[] = "qvfs2";
    EXPECT_EQ(QVAdmin_FSMStop(ns, fs, 0, reason), 0);
    // The flag 1 changes the request to PORTMAP_STOP_FAILOVER; the choice of the instance stays
    // the same.
    EXPECT_EQ(QVAdmin_FSMStop(ns, fs, 1, reason), 0);
    auto msgs = host[3]->pm.Messages();
    std::vector<uint32_t> codes;
    for (auto &m : msgs)
        if (m.code == PORTMAP_STOP || m.code == PORTMAP_STOP_FAILOVER) {
            codes.push_back(m.code);
            // The record sent must carry port 7103 from the local server's list. Host 3's own
            // entry was added without that port, so it could not have come from there.
            FsmPortMap rec;
            ASSERT_EQ(FsmPortMapDecode(m.bytes.data(), m.bytes.size(), &rec), 0);
            EXPECT_EQ(rec.port, 7103);
            EXPECT_STREQ(rec.fsmname, "qvfs1");
        }
    EXPECT_EQ(codes, (std::vector<uint32_t>{PORTMAP_STOP, PORTMAP_STOP_FAILOVER}));
    EXPECT_EQ(host[2]->Count(PORTMAP_STOP), 0u);
    EXPECT_EQ(QVAdmin_FSMStop(ns, other, 0, reason), 2);
}

// The HA peer file names the second server of the pair: a start that
// succeeded here is repeated there.
TEST_F(QvaCluster, StartHAFollowsThePeerFile)
{
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_STOPPED));
    host[2]->pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_STOPPED, Mapped(127, 0, 0, 2)));
    // Comment lines and the all-255 placeholder are passed over, and a port may follow the host
    // name or the bracketed address. In the last case the local status 3 becomes library code 4,
    // and the usable peer name must not lead to a start there.
    struct {
        const char *what;
        const char *file;      // null: no file
        uint16_t local_status;
        int rc;
        size_t peer_starts;
    } cases[] = {
        {"peer after comments", "# the pair\n255.255.255.255\nqvhost2:5189\n", 0, 0, 1},
        {"only the placeholder", "255.255.255.255\n", 0, 0, 0},
        {"no file", nullptr, 0, 0, 0},
        {"bracketed address", "[::ffff:127.0.0.2]:5189\n", 0, 0, 1},
        {"local start refused", "qvhost2\n", 3, 4, 0},
    };
    char fs[] = "qvfs1";
    // The variant with a wait must follow the same rules, so every file is tried with both calls.
    for (bool wait : {false, true})
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (wait ? " (wait)" : ""));
            // Removes the file of the previous case, without which "no file" would still find a
            // peer.
            unlink(Tree().Config("ha_peer").c_str());
            if (c.file)
                Tree().Write(Tree().Config("ha_peer"), c.file);
            sim.pm.SetStatus(PORTMAP_START, c.local_status);
            // The requests add up over ten runs, hence the counts from before each. The local
            // start is sent once in every run, even when it is refused.
            size_t local0 = sim.Count(PORTMAP_START), peer0 = host[2]->Count(PORTMAP_START);
            QVAFsServiceState_t st;
            int rc = wait ? QVAdmin_FSMStartAndWaitHA(ns, fs, 5, &st, reason) : QVAdmin_FSMStartHA(ns, fs, reason);
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(sim.Count(PORTMAP_START), local0 + 1);
            EXPECT_EQ(host[2]->Count(PORTMAP_START), peer0 + c.peer_starts);
        }
}

TEST_F(QvaCluster, OneInstanceCallCutsItsReasonToTheCallersBuffer)
{
    host[2]->pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_REGISTERED, Mapped(127, 0, 0, 2)));
    QVAFsm_t inst = Instance("qvfs1", 2);
    // Five bytes hold four characters and the terminator, so "Success" becomes "Succ". The fill
    // with x would expose a missing terminator.
    char small[5];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(_QVAdmin_QVAFsm_StartStopFsm(&inst, QVAFSM_ACTION_STOP, small, sizeof small), 0);
    EXPECT_STREQ(small, "Succ");
    host[2]->pm.SetStatus(PORTMAP_START, 10);
    EXPECT_EQ(_QVAdmin_QVAFsm_StartStopFsm(&inst, QVAFSM_ACTION_START, small, sizeof small), 10);
    EXPECT_STREQ(small, "FSM ");
    // A buffer size of 0 is accepted and the request is still sent, as the failover count at the
    // end shows.
    EXPECT_EQ(_QVAdmin_QVAFsm_StartStopFsm(&inst, QVAFSM_ACTION_FAILOVER, small, 0), 0);
    char err[QVA_REASON_LEN];
    // An action outside the known three is refused with -1 and named by its number in the text.
    EXPECT_EQ(_QVAdmin_QVAFsm_StartStopFsm(&inst, 3, err, sizeof err), -1);
    EXPECT_STREQ(err, "Invalid FSM Action (3)");
    EXPECT_EQ(host[2]->Count(PORTMAP_STOP_FAILOVER), 1u);
}

// The wait for one stopped instance as a call of its own, on the caller's
// port-mapper socket for a loopback host.
TEST_F(QvaCluster, WaitForOneStoppedInstance)
{
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_REGISTERED));
    sim.pm.SetTimeline("qvfs1", {{}, {{0, FSM_DYING}, {Sec(3), FSM_STOPPED}}});
    char fs[] = "qvfs1", lh[] = "localhost", lh2[] = "localhost", gone[] = "qvfs9";
    // The limit of 1 s ends this call at 1 s of the 3 s the stop takes, leaving the instance dying
    // for the waits below.
    ASSERT_EQ(QVAdmin_ProcessStopAndWait(ns, fs, lh, 1, nullptr, reason), 8);     // stop sent, not yet stopped
    // The budget is read and written back. One second brings the clock to 2 s, still before the
    // stop, so the answer is 8 and nothing is left. With 5 the next call sees the stop at 3 s and
    // returns with time to spare.
    int budget = 1;
    int fd = QVAdminConnection[ns].fd;
    EXPECT_EQ(WaitForStoppedFsm(fd, fs, lh2, &budget, 0), 8);
    EXPECT_EQ(budget, 0);
    budget = 5;
    EXPECT_EQ(WaitForStoppedFsm(fd, fs, lh2, &budget, 0), 0);
    EXPECT_GT(budget, 0);
    // A name the port mapper does not list counts as stopped, so waiting for it succeeds.
    EXPECT_EQ(WaitForStoppedFsm(fd, gone, lh2, &budget, 0), 0);
    char nowhere[] = "nohost.invalid";
    EXPECT_EQ(WaitForStoppedFsm(fd, fs, nowhere, &budget, 0), -1);
}

}  // namespace
}  // namespace qvatest
