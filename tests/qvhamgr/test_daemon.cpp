// The daemon's commands, checks and files, run as its workers run them,
// against the stand-in peer and port mapper.
#include <gtest/gtest.h>
#include "tests/qvhamgr/hm_fixture.h"

namespace hmtest {
namespace {

using T = HmDaemonTest;

// "set mode" through the transition table and the mode rules. The peer
// stand-in answers the common processing's query with its mode and status.
TEST_F(T, SetModeRules)
{
    // peer_mode, local_mode, running and primary describe both servers before the request, and
    // stop_rc is what stopping the service returns. want is the reply as "status/sub_status";
    // mode_after and stops are the local mode and the number of stop commands afterwards.
    struct Case {
        const char *what;
        uint16_t peer_mode;
        uint16_t local_mode;
        bool running;
        bool primary;
        int stop_rc;
        uint32_t want_mode;
        const char *want;
        uint16_t mode_after;
        size_t stops;
    } cases[] = {
        {"config while the peer is default: the table refuses", HM_MODE_DEFAULT, HM_MODE_DEFAULT, false, false, 0,
         HM_MODE_CONFIG, "2/7", HM_MODE_DEFAULT, 0},
        {"mode 9 is refused before any use", HM_MODE_LOCKED, HM_MODE_DEFAULT, false, false, 0, 9, "2/7",
         HM_MODE_DEFAULT, 0},
        {"single with the peer locked", HM_MODE_LOCKED, HM_MODE_DEFAULT, false, false, 0, HM_MODE_SINGLE, "0/0",
         HM_MODE_SINGLE, 0},
        {"single from config stops the file system first", HM_MODE_LOCKED, HM_MODE_CONFIG, true, false, 0,
         HM_MODE_SINGLE, "0/0", HM_MODE_SINGLE, 1},
        {"single from config when the stop fails", HM_MODE_LOCKED, HM_MODE_CONFIG, true, false, 1, HM_MODE_SINGLE,
         "3/9", HM_MODE_CONFIG, 1},
        {"default from config stops the file system", HM_MODE_LOCKED, HM_MODE_CONFIG, true, false, 0,
         HM_MODE_DEFAULT, "0/0", HM_MODE_DEFAULT, 1},
        {"locked refused while primary", HM_MODE_DEFAULT, HM_MODE_DEFAULT, true, true, 0, HM_MODE_LOCKED, "3/16",
         HM_MODE_DEFAULT, 0},
        {"locked stops a running file system", HM_MODE_DEFAULT, HM_MODE_DEFAULT, true, false, 0, HM_MODE_LOCKED,
         "0/0", HM_MODE_LOCKED, 1},
        {"failed_startup is never set", HM_MODE_LOCKED, HM_MODE_DEFAULT, false, false, 0, HM_MODE_FAILED_STARTUP,
         "3/19", HM_MODE_DEFAULT, 0},
    };
    // One daemon serves all the cases, so the loop sets everything a case depends on before each
    // request.
    Boot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer.SetState(c.peer_mode, HM_STAT_STOPPED);
        pm.ha_primary = c.primary ? 1 : 0;
        {
            // The lock is held only in this block. FakeHost::Run takes it too, on this same
            // thread, so holding it during Request would hang the test.
            std::lock_guard<std::mutex> g(host.lock);
            host.running = c.running;
            host.stop_rc = c.stop_rc;
            // Cleared so that the count of stops below belongs to this case alone.
            host.calls.clear();
        }
        Given(c.local_mode, c.peer_mode);
        HAMgrMsg r = Request(HM_SET_MODE, HM_FLAG_LOCAL, c.want_mode);
        // A mismatch prints the daemon's log, which tells more than the two codes.
        EXPECT_EQ(c.want, Sts(r)) << Slurp(root + "/dbg/ha_mgr.out");
        // The mode is checked in the reply and in the daemon's own state. When the stop fails, for
        // example, the answer is 3/9, one stop was tried and both still say config.
        EXPECT_EQ(c.mode_after, r.local_mode);
        EXPECT_EQ(c.mode_after, HmDaemonState(d).hm_lmode);
        EXPECT_EQ(c.stops, host.Count("service zrfs stop"));
    }
}

TEST_F(T, NodeResetsFollowTheMode)
{
    Boot();
    // A locked peer lets this server enter single.
    peer.SetState(HM_MODE_LOCKED, HM_STAT_STOPPED);
    EXPECT_EQ("0/0", Sts(Request(HM_SET_MODE, HM_FLAG_LOCAL, HM_MODE_SINGLE)));
    // Single suspends the node's resets, and going back to default below resumes them. Only the
    // last request to the device is compared, so others may come before it.
    EXPECT_EQ(static_cast<unsigned long>(MON_SUSPEND), FakeCtl::LastReq());
    EXPECT_EQ("0/0", Sts(Request(HM_SET_MODE, HM_FLAG_LOCAL, HM_MODE_DEFAULT)));
    EXPECT_EQ(static_cast<unsigned long>(MON_RESUME), FakeCtl::LastReq());
}

TEST_F(T, GetStatusReportsBothSides)
{
    Boot();
    peer.SetState(HM_MODE_LOCKED, HM_STAT_RUNNING);
    host.running = true;
    HAMgrMsg r = Request(HM_GET_STATUS);
    EXPECT_EQ("0/0", Sts(r));
    // This field does not tell whether the peer answered the query: it did, and a local request
    // still gets 0. The same request sent as a peer's gets 1 at the end of this test.
    EXPECT_EQ(0, r.peer_reachable);
    EXPECT_EQ(HM_STAT_RUNNING, r.local_status);
    EXPECT_EQ(HM_MODE_LOCKED, r.peer_mode);
    EXPECT_EQ(HM_STAT_RUNNING, r.peer_status);
    // The daemon asked the peer with its own state (flags 2).
    HAMgrMsg asked = peer.Last(HM_GET_STATUS);
    EXPECT_EQ(HM_FLAG_PEER, asked.flags);
    // The query carries this server's own status, so asking the peer also informs it.
    EXPECT_EQ(HM_STAT_RUNNING, asked.local_status);

    EXPECT_EQ(1, Request(HM_GET_STATUS, HM_FLAG_PEER).peer_reachable);
}

// Commands that one side may not send, and codes nobody knows.
TEST_F(T, RefusedByOrigin)
{
    // Start, config and force smith are taken only from this host, and HM_START_ZRFS only from the
    // peer. A peer that asks for peerdown gets 3/30, the code also used when a peer declared down
    // turns out to answer.
    struct {
        int cmd;
        int flags;
        const char *want;
    } cases[] = {
        {HM_START, HM_FLAG_PEER, "2/11"},      {HM_CONFIG, HM_FLAG_PEER, "2/11"},
        {HM_FORCE_SMITH, HM_FLAG_PEER, "2/11"}, {HM_START_ZRFS, HM_FLAG_LOCAL, "2/32"},
        {HM_PEERDOWN, HM_FLAG_PEER, "3/30"},
    };
    Boot();
    peer.SetState(HM_MODE_DEFAULT, HM_STAT_STOPPED);
    for (auto &c : cases)
        EXPECT_EQ(c.want, Sts(Request(c.cmd, c.flags))) << HmCmdName(c.cmd);
    // The refusals came before any action on the service.
    EXPECT_EQ(0u, host.Count("service zrfs start"));

    // HM_CLEAR has a code, but the daemon does not serve it: "clear" is handled in the command. It
    // is cast to int so that the list has one type.
    for (int cmd : {int(HM_CLEAR), 0, 12, 999}) {
        hm_reply_t rep;
        HAMgrMsg r = Request(cmd, HM_FLAG_LOCAL, 0, &rep);
        EXPECT_TRUE(rep.unsupported) << cmd;
        // An unsupported command is reported in the message header, as an extended error with
        // EPERM, and not in status and sub_status.
        EXPECT_EQ(ZRFSMSG_STATUS_EXTENDED, r.stdmsg.status);
        EXPECT_EQ(EPERM, r.stdmsg.extended_error);
    }
}

TEST_F(T, FailedStartupBlocksEveryCommandUntilCleared)
{
    Boot();
    peer.SetState(HM_MODE_LOCKED, HM_STAT_STOPPED);
    // A mode other than default is saved first, so that finding it again after the block cannot be
    // mistaken for a fresh start.
    ASSERT_EQ("0/0", Sts(Request(HM_SET_MODE, HM_FLAG_LOCAL, HM_MODE_SINGLE)));
    // The marker blocks by being there; other tests write other text into it.
    Touch(cfg.failed_marker, "Mon 2026-12-14 10:00:00 UTC\n");
    for (int cmd : {HM_GET_STATUS, HM_START, HM_SET_MODE, HM_PEERUP}) {
        // The mode in the data matters only to HM_SET_MODE. All four commands get the same 3/1,
        // and both modes read failed_startup whatever the peer says.
        HAMgrMsg r = Request(cmd, HM_FLAG_LOCAL, HM_MODE_DEFAULT);
        EXPECT_EQ("3/1", Sts(r)) << HmCmdName(cmd);
        EXPECT_EQ(HM_MODE_FAILED_STARTUP, r.local_mode);
        EXPECT_EQ(HM_MODE_FAILED_STARTUP, r.peer_mode);
        EXPECT_EQ(HM_STAT_UNKNOWN, r.local_status);
    }
    // HM_START was among them and did not reach the service.
    EXPECT_EQ(0u, host.Count("service zrfs start"));
    // The requester takes reason 1 as success, with the text.
    unlink(cfg.failed_marker.c_str());
    HAMgrMsg r = Request(HM_GET_STATUS);
    EXPECT_EQ("0/0", Sts(r));
    EXPECT_EQ(HM_MODE_SINGLE, r.local_mode) << "the state file was read again";
}

TEST_F(T, UnconfiguredServerAnswers28)
{
    // The daemon is set up while the marker exists, so this shows that it looks again when a
    // request comes and not only at its start.
    Boot();
    unlink(cfg.configured_marker.c_str());
    HAMgrMsg r = Request(HM_START);
    EXPECT_EQ("3/28", Sts(r));
    EXPECT_EQ(HM_STAT_UNCONFIGURED, r.local_status);
    EXPECT_EQ(HM_STAT_UNKNOWN, r.peer_status);
    EXPECT_EQ(0u, host.Count("service zrfs start"));
    // A server that is not configured also has its node resets suspended.
    EXPECT_EQ(static_cast<unsigned long>(MON_SUSPEND), FakeCtl::LastReq());
}

TEST_F(T, PeerdownAndPeerup)
{
    Boot();
    // Nothing was declared down yet, so there is nothing to take back.
    EXPECT_EQ("3/27", Sts(Request(HM_PEERUP)));
    EXPECT_EQ("3/30", Sts(Request(HM_PEERDOWN))) << "the peer answers";
    // Only a silent peer can be declared down.
    peer.Stop();
    HAMgrMsg r = Request(HM_PEERDOWN);
    EXPECT_EQ("0/0", Sts(r));
    EXPECT_EQ(1, r.local_peerdown);
    EXPECT_EQ(HM_MODE_PEERDOWN, r.peer_mode);
    // The flag goes into the state file too, so that it can be read back later.
    EXPECT_NE(std::string::npos, Slurp(cfg.state_file).find("peerdown:1\n"));
    // With the peer declared down, single is allowed and peerup is not.
    EXPECT_EQ("0/0", Sts(Request(HM_SET_MODE, HM_FLAG_LOCAL, HM_MODE_SINGLE)));
    EXPECT_EQ("3/26", Sts(Request(HM_PEERUP)));
    // Peerup was refused with 3/26 in single; after going back to default the same request
    // succeeds.
    EXPECT_EQ("0/0", Sts(Request(HM_SET_MODE, HM_FLAG_LOCAL, HM_MODE_DEFAULT)));
    r = Request(HM_PEERUP);
    EXPECT_EQ("0/0", Sts(r));
    EXPECT_EQ(0, r.local_peerdown);
    EXPECT_NE(std::string::npos, Slurp(cfg.state_file).find("peerdown:0\n"));
}

TEST_F(T, CommandWhilePeerdownAndThePeerAnswers)
{
    Boot();
    // The daemon is brought to single with the peer declared down, and then the peer comes back on
    // the same port.
    peer.Stop();
    ASSERT_EQ("0/0", Sts(Request(HM_PEERDOWN)));
    ASSERT_EQ("0/0", Sts(Request(HM_SET_MODE, HM_FLAG_LOCAL, HM_MODE_SINGLE)));
    ASSERT_EQ(0, peer.Start(port, "127.0.0.3"));
    peer.SetState(HM_MODE_DEFAULT, HM_STAT_STOPPED);
    HAMgrMsg r = Request(HM_GET_STATUS);
    // An answer from a peer declared down contradicts the flag: the request fails with 3/30, the
    // flag is cleared and the mode falls from single to default.
    EXPECT_EQ("3/30", Sts(r));
    EXPECT_EQ(0, r.local_peerdown);
    EXPECT_EQ(HM_MODE_DEFAULT, r.local_mode);
}

// What the peer's own requests meet when either side declared the other down.
TEST_F(T, PeerRequestsAgainstPeerdown)
{
    Boot();
    peer.Stop();
    ASSERT_EQ("0/0", Sts(Request(HM_PEERDOWN)));
    // The service runs here while the peer counts as down, the state in which a request from that
    // peer must not simply be served.
    host.running = true;
    HAMgrMsg r = Request(HM_GET_STATUS, HM_FLAG_PEER);
    // The request is refused with 3/24, and this server also gives way: it clears the flag, stops
    // its service and resumes node resets.
    EXPECT_EQ("3/24", Sts(r));
    EXPECT_EQ(0, r.local_peerdown);
    EXPECT_EQ(1u, host.Count("service zrfs stop"));
    EXPECT_FALSE(host.Running());
    EXPECT_GE(FakeCtl::Count(MON_RESUME), 2u);

    // The service cannot be stopped: the node resets itself.
    ASSERT_EQ(0, peer.Start(port, "127.0.0.3"));
    peer.Stop();
    ASSERT_EQ("0/0", Sts(Request(HM_PEERDOWN)));
    host.running = true;
    // The stop command now fails and leaves the service running, so the daemon goes on to the
    // reset. The fake reset returns, which is why there is still a reply to check.
    host.stop_rc = 1;
    EXPECT_EQ("3/24", Sts(Request(HM_GET_STATUS, HM_FLAG_PEER)));
    EXPECT_EQ(1u, FakeCtl::Count(MON_SMITH));

    // The peer says it declared this server down: this one locks itself.
    host.running = false;
    host.stop_rc = 0;
    // The last argument is the sender's peerdown flag. The service is stopped already, so locking
    // is all that remains to be done.
    r = Request(HM_GET_STATUS, HM_FLAG_PEER, 0, nullptr, HM_MODE_DEFAULT, 1);
    EXPECT_EQ("3/30", Sts(r));
    EXPECT_EQ(HM_MODE_LOCKED, r.local_mode);
}

TEST_F(T, ForceSmith)
{
    Boot();
    HAMgrMsg r = Request(HM_FORCE_SMITH);
    EXPECT_EQ("3/20", Sts(r)) << "the reset returned: it did not happen";
    EXPECT_EQ(1u, FakeCtl::Count(MON_SMITH));
    // From here on opening the device fails with ENOENT, so the second request does not get as far
    // as the ioctl.
    FakeCtl::missing = true;
    EXPECT_EQ("3/20", Sts(Request(HM_FORCE_SMITH))) << "no device is no reset, never success";
}

TEST_F(T, SetPrimaryTellsThePortMapper)
{
    Boot();
    // The service has to be running for this server to become primary.
    host.running = true;
    HAMgrMsg r = Request(HM_SET_PRIMARY);
    EXPECT_EQ("0/0", Sts(r));
    // The port mapper also records the daemon's queries, so only the HA operations are decoded and
    // counted. Exactly one must have arrived, with 4 as its data.
    size_t ops = 0;
    for (auto &m : pm.Messages())
        if (m.code == PORTMAP_HAMON_OP) {
            FsmPortMap rec;
            ASSERT_EQ(0, FsmPortMapDecode(m.bytes.data(), m.bytes.size(), &rec));
            EXPECT_EQ(4u, rec._data32);
            ops++;
        }
    EXPECT_EQ(1u, ops);

    // The first request is not repeated against the same peer: it now reports itself primary, and
    // two primaries are refused.
    peer.SetState(HM_MODE_DEFAULT, HM_STAT_PRIMARY);
    EXPECT_EQ("3/13", Sts(Request(HM_SET_PRIMARY))) << "the peer is primary already";
}

TEST_F(T, StartRunsBothSides)
{
    Boot();
    peer.SetState(HM_MODE_DEFAULT, HM_STAT_STOPPED);
    HAMgrMsg r = Request(HM_START);
    EXPECT_EQ("0/0", Sts(r));
    // Here the field is 1 for a local request, unlike in the reply to a local HM_GET_STATUS.
    EXPECT_EQ(1, r.peer_reachable);
    EXPECT_TRUE(host.Running());
    EXPECT_EQ(1u, peer.Count(HM_START_ZRFS));
    EXPECT_EQ(HM_STAT_RUNNING, peer.State().hm_lstatus);
}

TEST_F(T, StartFailures)
{
    // script_cmd is the request the peer is told to fail, with script_sub as its reason; 0 means
    // that no failure is scripted. start_rc is the result of the local start command, and peer_up
    // tells whether the peer listens at all.
    struct Case {
        const char *what;
        uint16_t peer_mode;
        int script_cmd;
        uint16_t script_sub;
        int start_rc;
        bool peer_up;
        const char *want;
    } cases[] = {
        {"peer unreachable", HM_MODE_DEFAULT, 0, 0, 0, false, "3/14"},
        {"the peer's mode change fails", HM_MODE_LOCKED, HM_SET_MODE, 17, 0, true, "3/18"},
        {"the peer's start fails", HM_MODE_DEFAULT, HM_START_ZRFS, 4, 0, true, "3/4"},
        {"the local start fails", HM_MODE_DEFAULT, 0, 0, 1, true, "3/2"},
    };
    Boot();
    // The reasons tell the failures apart. When the locked peer fails its mode change with 17, the
    // caller gets 3/18 and not 3/17; a failed start on the peer gives 3/4, and one on this host
    // 3/2.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer.Stop();
        if (c.peer_up) {
            ASSERT_EQ(0, peer.Start(port, "127.0.0.3"));
        }
        peer.SetState(c.peer_mode, HM_STAT_STOPPED);
        if (c.script_cmd)
            peer.Script(c.script_cmd, HM_ST_FAILED, c.script_sub);
        // Each case begins with a stopped service and both modes default, whatever the case before
        // left behind.
        host.running = false;
        host.start_rc = c.start_rc;
        Given(HM_MODE_DEFAULT, HM_MODE_DEFAULT);
        EXPECT_EQ(c.want, Sts(Request(HM_START)));
    }
}

TEST_F(T, StopFromPrimary)
{
    Boot();
    host.running = true;
    // A running service together with this answer from the port mapper makes this server the
    // primary.
    pm.ha_primary = 1;
    peer.SetState(HM_MODE_DEFAULT, HM_STAT_RUNNING);
    HAMgrMsg r = Request(HM_STOP);
    EXPECT_EQ("0/0", Sts(r));
    EXPECT_EQ(1, r.peer_reachable);
    EXPECT_FALSE(host.Running());
    EXPECT_EQ(HM_MODE_DEFAULT, r.local_mode);
    EXPECT_EQ(HM_MODE_DEFAULT, peer.State().hm_lmode) << "the peer was locked, then set back to default";
    // One change to locked and one back to default; more would be accepted.
    EXPECT_GE(peer.Count(HM_SET_MODE), 2u);

    // The first stop ended the service, so it is made to run again. The port mapper still names
    // this server primary, and now the stop command fails.
    host.running = true;
    host.stop_rc = 1;
    peer.SetState(HM_MODE_DEFAULT, HM_STAT_RUNNING);
    EXPECT_EQ("3/9", Sts(Request(HM_STOP)));
}

TEST_F(T, Config)
{
    Boot();
    // Config locks the peer, which cannot be done to a primary, so the request is refused with
    // 2/15.
    peer.SetState(HM_MODE_DEFAULT, HM_STAT_PRIMARY);
    EXPECT_EQ("2/15", Sts(Request(HM_CONFIG)));
    peer.SetState(HM_MODE_DEFAULT, HM_STAT_STOPPED);
    // One request does three things: it locks the peer, sets the local mode to config and starts
    // the local service.
    HAMgrMsg r = Request(HM_CONFIG);
    EXPECT_EQ("0/0", Sts(r));
    EXPECT_EQ(HM_MODE_CONFIG, r.local_mode);
    EXPECT_EQ(HM_MODE_LOCKED, peer.State().hm_lmode);
    EXPECT_TRUE(host.Running());
    EXPECT_EQ("0/0", Sts(Request(HM_CONFIG))) << "already config";
    peer.Stop();
    // Config with the peer unreachable reads an invalid pair and falls back.
    EXPECT_EQ("3/7", Sts(Request(HM_CONFIG)));
    // The same request gets another answer because the one before it changed the mode from config
    // to default.
    EXPECT_EQ("3/14", Sts(Request(HM_CONFIG))) << "from default: the peer is needed";
}

TEST_F(T, InvalidPairIsCorrectedToDefault)
{
    Boot();
    // Config here and locked there is an allowed pair, so the mode is set without trouble.
    peer.SetState(HM_MODE_LOCKED, HM_STAT_STOPPED);
    ASSERT_EQ("0/0", Sts(Request(HM_SET_MODE, HM_FLAG_LOCAL, HM_MODE_CONFIG)));
    // The peer left locked behind this server's back.
    peer.SetState(HM_MODE_DEFAULT, HM_STAT_STOPPED);
    // A plain status request is enough to find the bad pair. It fails with 3/7 and leaves this
    // server in default.
    HAMgrMsg r = Request(HM_GET_STATUS);
    EXPECT_EQ("3/7", Sts(r));
    EXPECT_EQ(HM_MODE_DEFAULT, r.local_mode);
}

// ---- files ----

TEST_F(T, StateFileBytesAndReadBack)
{
    Boot();
    // Most fields get values other than those of an empty state, so a field that is not written or
    // read back shows.
    hmstate s{};
    s.hm_lmode = HM_MODE_CONFIG;
    s.hm_lstatus = HM_STAT_RUNNING;
    s.hm_pmode = HM_MODE_PEERDOWN;
    s.hm_pstatus = HM_STAT_UNKNOWN;
    s.hm_peerdown = 1;
    s.hm_lmode_ts = 1700000000;
    s.hm_peerdown_ts = 1700000100;
    ASSERT_EQ(0, HmWriteStateFile(d, s));
    std::string text = Slurp(cfg.state_file);
    // A result of 0 means that the file begins with this text. The change times are not compared
    // as text; reading the file back below checks their values.
    EXPECT_EQ(0u, text.find("### This file is for internal use. Please don't make any changes! ###\n\nlocal_mode:config\n"
                            "local_state:running\nlocal_mode_change_time:"));
    EXPECT_NE(std::string::npos, text.find("\npeer_mode:peerdown\npeer_state:unknown\npeerdown:1\npeerdown_change_time:"));
    EXPECT_NE(0, access((cfg.state_file + ".tmp").c_str(), F_OK)) << "no temporary left behind";
    // The state in memory is emptied first, so the values checked below can only come from the
    // file.
    HmDaemonSetState(d, hmstate{});
    ASSERT_EQ(0, HmReadStateFile(d));
    hmstate r = HmDaemonState(d);
    EXPECT_EQ(HM_MODE_CONFIG, r.hm_lmode);
    EXPECT_EQ(1, r.hm_peerdown);
    EXPECT_EQ(1700000000, r.hm_lmode_ts);
    EXPECT_EQ(1700000100, r.hm_peerdown_ts);
}

TEST_F(T, StateFileReadingCases)
{
    Boot();
    // rc is what the reading returns. When it is -1, mode and peerdown are not looked at, and
    // their zeros mean nothing.
    struct {
        const char *what;
        const char *text;
        int rc;
        uint16_t mode;
        uint16_t peerdown;
    } cases[] = {
        {"unknown mode name reads default", "local_mode:sideways\n", 0, HM_MODE_DEFAULT, 0},
        {"comments and blanks skipped", "# x\n\nlocal_mode:locked\npeer_mode:single\n", 0, HM_MODE_LOCKED, 0},
        {"a peerdown flag other than 1 is not set", "local_mode:default\npeerdown:7\n", 0, HM_MODE_DEFAULT, 0},
        {"an unexpected line fails the reading", "local_mode:single\nweather:fine\n", -1, 0, 0},
    };
    for (auto &c : cases) {
        Touch(cfg.state_file, c.text);
        // Emptied for each case, so a mode read in the case before cannot pass for this one's.
        HmDaemonSetState(d, hmstate{});
        EXPECT_EQ(c.rc, HmReadStateFile(d)) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(c.mode, HmDaemonState(d).hm_lmode) << c.what;
            EXPECT_EQ(c.peerdown, HmDaemonState(d).hm_peerdown) << c.what;
        }
    }
    // A missing file is no error: the reading returns 0 and writes a new one.
    unlink(cfg.state_file.c_str());
    ASSERT_EQ(0, HmReadStateFile(d));
    EXPECT_NE(std::string::npos, Slurp(cfg.state_file).find("local_mode:default\n")) << "created with the defaults";
}

TEST_F(T, RasQueueSequence)
{
    Boot();
    ASSERT_EQ(0, HmMakeRasDirs(d));
    // The first "ras" is the configured directory, the second is made below it by HmMakeRasDirs.
    std::string q = root + "/ras/ras/queue";
    // seqno holds the number for the next event. With 41 in it the event goes to event.41, and 42
    // is written back.
    Touch(q + "/seqno", "41\n");
    ASSERT_EQ(0, HmRasQueueEvent(d, "KX_EVT_HARESET_UNEXPECTED_COMM", "detail text"));
    EXPECT_EQ("42\n", Slurp(q + "/seqno"));
    std::string ev = Slurp(q + "/local/event.41");
    EXPECT_EQ(0u, ev.find("eventType=KX_EVT_HARESET_UNEXPECTED_COMM\nhostname=localhost\nflags=0\nsecs="));
    EXPECT_NE(std::string::npos, ev.find("\ndetail=detail text\n"));
    // event.42 taken already: the next free number.
    Touch(q + "/local/event.42", "x");
    // seqno says 42, but that file exists and must not be overwritten, so the event goes to
    // event.43.
    ASSERT_EQ(0, HmRasQueueEvent(d, "E", "d"));
    EXPECT_NE(std::string::npos, Slurp(q + "/local/event.43").find("eventType=E\n"));
    // A counter that is no number does not lose the event: the call succeeds and counting starts
    // over, with 1 left as the next number.
    Touch(q + "/seqno", "garbage");
    ASSERT_EQ(0, HmRasQueueEvent(d, "E", "d"));
    EXPECT_EQ("1\n", Slurp(q + "/seqno"));
}

TEST(HmLogSize, Parse)
{
    // Unset, "0" and "junk" all give the default of 1048576 bytes. "1k" would be 1024 and is
    // raised to 65536. "2m" is 2097152, hexadecimal is accepted, and the word unlimited in any
    // case gives 0, which the text "0" does not.
    struct {
        const char *text;
        uint64_t want;
    } cases[] = {{nullptr, 1 << 20}, {"0", 1 << 20},       {"1k", 65536},      {"UnLimited", 0},
                 {"2m", 2 << 20},     {"0x20000", 0x20000}, {"1g", 1ull << 30}, {"junk", 1 << 20}};
    for (auto &c : cases)
        EXPECT_EQ(c.want, HmParseLogSize(c.text)) << (c.text ? c.text : "(unset)");
}

TEST_F(T, LogRollsAtItsLimit)
{
    // Set before Boot, which hands cfg to the daemon.
    cfg.max_log_size = 65536;
    cfg.max_log_files = 2;
    Boot();
    std::string line(1000, 'x');
    // 200 lines of at least 1000 bytes make 200000, more than three times the limit of 65536
    // (196608). The log therefore fills up three times, and without the limit of two old files
    // there would be an ha_mgr.out_3.
    for (int i = 0; i < 200; i++)
        HmDaemonLog(d, LOG_INFO, line.c_str());
    EXPECT_EQ(0, access((root + "/dbg/ha_mgr.out_1").c_str(), F_OK));
    EXPECT_EQ(0, access((root + "/dbg/ha_mgr.out_2").c_str(), F_OK));
    EXPECT_NE(0, access((root + "/dbg/ha_mgr.out_3").c_str(), F_OK));
    // The current log, too, says that it follows a rolled one.
    EXPECT_NE(std::string::npos, Slurp(root + "/dbg/ha_mgr.out").find("log rolled"));
}

}  // namespace
}  // namespace hmtest
