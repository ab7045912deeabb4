// The daemon protocol against the stand-in daemon: opening status streams,
// the commands and their payload bytes, messages, the reports and what a
// malformed answer does to each.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpolrec.h"
#include "sim/sim_portmapper.h"
#include "tests/polrep/daemon_fixture.h"
#include "tests/polrep/rep_fixture.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using D = SimQvpold;

// Encodes a structure with the given encoder and wraps it as a record of the given type. The
// payload length is whatever the encoder returns, so records that end in texts vary in size with
// them.
template <typename T, typename F> Bytes rec(uint16_t type, const T &r, F encode)
{
    uint8_t buf[8192];
    int n = encode(&r, buf, sizeof buf);
    EXPECT_GT(n, 0);
    return D::Rec(type, buf, static_cast<size_t>(n));
}

// Builds one policy summary record. With POL_NAME_SET in flags, mount holds the name of a named
// policy instead of a directory, and other summaries can refer to that name through inherit.
Bytes summary(const char *inherit, const char *mount, uint32_t flags, uint64_t key = 1)
{
    pol_summary_t s = {};
    s.polsum_fsid = kFsid;
    s.polsum_key = key;
    s.polsum_flags = flags;
    snprintf(s.polsum_inherit, sizeof s.polsum_inherit, "%s", inherit);
    snprintf(s.polsum_mount, sizeof s.polsum_mount, "%s", mount);
    return rec(REP_LIST_SUMMARY, s, pol_encode_summary);
}

// Builds a progress record with a chosen return code. The data size 1234 and the source/target
// text are the two values that ProgressReports reads back in its callback.
Bytes progress(uint32_t retcode, uint64_t key = 77)
{
    progress_info_t p = {};
    p.prog_pending_fsid = kFsid;
    p.prog_pending_key = key;
    p.prog_retcode = retcode;
    p.prog_pending_state = 9;
    p.prog_stats[6].data_size = 1234;
    snprintf(p.prog_src_tgt, sizeof p.prog_src_tgt, "qvhost2:/mnt/qvfs1");
    return rec(REP_LIST_PROGRESS, p, pol_encode_progress);
}

// Opens a status stream by "+host" or by path and checks which daemon it reaches. The 5 passed in
// is the default key: it comes back where the argument names no policy of its own, while gold
// gives 77 and the private copy 88.
TEST_F(DaemonTest, StatusStreamsReachTheRightDaemon)
{
    struct Case {
        const char *path;
        bool ok;
        uint64_t key;
        bool local;
        const char *err;
    } cases[] = {
        {"+qvhost2", true, 5, false, ""},
        {"+qvhost1", true, 5, true, ""},
        {"+qvhost9", false, 0, false, "qvpolicyd not running on host qvhost9\n"},
        {"/mnt/qvfs1", true, 5, true, ""},
        {"/mnt/qvfs1/gold", true, 77, true, ""},
        {"/mnt/qvfs1/.rep_private/copy0", true, 88, true, ""},
        {"/mnt/qvfs1/gold/sub", false, 0, false, "/mnt/qvfs1/gold/sub is not the root of a policy\n"},
        {"/elsewhere", false, 0, false, "/elsewhere is not an qvfs managed filesystem\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Starts at a value other than 0, so that the check on failure proves the call cleared it.
        dm_fsid_t fsid = 9;
        uint64_t key = 0;
        char err[256] = "";
        size_t before = daemon->Requests().size();
        status_stream_t *s = create_status_stream(c.path, &fsid, &key, 5, err, sizeof err);
        EXPECT_STREQ(c.err, err);
        ASSERT_EQ(c.ok, s != nullptr);
        if (!s) {
            EXPECT_EQ(0u, fsid);
            continue;
        }
        EXPECT_EQ(c.key, key);
        // A command has to be sent before anything can be checked, because the stream's header
        // travels with the first request.
        EXPECT_EQ(0, set_debug_flags(s, 1));
        cleanup_status_stream(s);
        auto reqs = daemon->Requests();
        ASSERT_EQ(before + 1, reqs.size());
        EXPECT_EQ(c.local, reqs.back().local);
        // The header has flag 4 and a file system id of 0, even for streams opened through a path
        // within a file system.
        EXPECT_EQ(4, reqs.back().header.rep_flags);
        EXPECT_EQ(0u, reqs.back().header.rep_fsid);
    }
}

TEST_F(DaemonTest, RegistersWithThePortMapper)
{
    SimPortMapper pm;
    daemon->Register(pm);
    auto services = pm.Services();
    ASSERT_EQ(1u, services.size());
    EXPECT_EQ("process/qvpolicyd", services[0].name);
    EXPECT_EQ(daemon->Port(), services[0].port);
}

// qvhost1 is the local host in this fixture. With a second argument of 0 a local daemon is
// refused, while one on another host is still connected.
TEST_F(DaemonTest, LocalDaemonRefusedWhenNotAllowed)
{
    EXPECT_EQ(nullptr, create_rep_status_connection_host("qvhost1", 0));
    status_stream_t *s = create_rep_status_connection_host("qvhost2", 0);
    ASSERT_NE(nullptr, s);
    cleanup_status_stream(s);
}

// A stream to a daemon named by host and port: the local socket on this
// host, TCP to another; the status-stream header leaves with the first
// request; an unreachable daemon gives null and its host in the log line.
TEST_F(DaemonTest, TargetStatusStreamByHostAndPort)
{
    struct Case {
        const char *host;
        // Tries the port one above the daemon's, so the host is known but the connection fails.
        // qvhost3 fails with the right port.
        bool wrong_port;
        bool ok;
        bool local;
    } cases[] = {
        {"qvhost1", false, true, true},
        {"qvhost2", false, true, false},
        {"qvhost2", true, false, false},
        {"qvhost3", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.wrong_port ? " (wrong port)" : ""));
        LogCapture log;
        size_t before = daemon->Requests().size();
        char host[32];
        snprintf(host, sizeof host, "%s", c.host);
        status_stream_t *s = create_rep_target_status_stream(host, daemon->Port() + (c.wrong_port ? 1 : 0));
        ASSERT_EQ(c.ok, s != nullptr);
        if (!s) {
            // The log line is searched for this row's host. LogCapture is created anew for each
            // row, so a line from an earlier failure cannot satisfy the check.
            EXPECT_NE(std::string::npos, log.take().find(std::string("Failed to establish link to ") + c.host + " : "));
            EXPECT_EQ(before, daemon->Requests().size());
            continue;
        }
        EXPECT_EQ(0, set_debug_flags(s, 7));
        cleanup_status_stream(s);
        auto reqs = daemon->Requests();
        ASSERT_EQ(before + 1, reqs.size());
        EXPECT_EQ(c.local, reqs.back().local);
        EXPECT_EQ(4, reqs.back().header.rep_flags);
        EXPECT_EQ(REP_SET_DEBUG, reqs.back().code);
    }
}

// Each command's code and payload bytes, and the daemon's status passed back.
TEST_F(DaemonTest, CommandsSendTheirRecords)
{
    Bytes cmd_tail = {0, 0, 0, 0, 0, 0, 0, 0x4D, 0, 0, 0, 3};   // inode 77, generation 3
    // Each row holds a function without captures, which converts to the plain pointer in call; its
    // arguments are therefore constants and the expected payload can be written out byte by byte.
    struct Case {
        const char *what;
        int (*call)(status_stream_t *);
        int code;       // -1: nothing may be sent
        // Numbers travel high byte first, with one exception: the key. In the event command, key 1
        // is sent as 1, 0, 0, 0, 0, 0, 0, 0, while the flags 8 become 0, 8 and the two parameters
        // follow as big-endian 64-bit values. The replicate row's 0x47 is the four switches
        // combined: 0x01, 0x02, 0x04 and 0x40.
        Bytes payload;
    } cases[] = {
        {"event command", [](status_stream_t *s) { return run_event_cmd_args(s, "/mnt/qvfs1/gold", REP_INGEST_CTL, 8, 1, 2, 3); },
         REP_INGEST_CTL,
         D::Cat({be64v(kFsid), {1, 0, 0, 0, 0, 0, 0, 0}, cmd_tail, {0, 8, 0, 0}, be64v(2), be64v(3)})},
        {"replicate", [](status_stream_t *s) { return run_replicate_cmd(s, "/mnt/qvfs1/gold", 1, 1, 1, 1); },
         REP_REPLICATE, D::Cat({be64v(kFsid), be64v(0), cmd_tail, {0, 0x47, 0, 0}, be64v(0), be64v(0)})},
        {"undecodable path", [](status_stream_t *s) { return run_event_cmd(s, "/elsewhere", REP_TRUNCATE_CTL, 4); },
         -1, {}},
        {"delete", [](status_stream_t *s) { return delete_named_policy(s, kFsid, "gold"); }, REP_DELETE_POLICY,
         D::Cat({be64v(kFsid), {'g', 'o', 'l', 'd', 0, 0, 0, 0, 0, 0, 0, 0}})},
        {"copies with path", [](status_stream_t *s) { return manage_target_copies(s, 150, kFsid, 9, 2, "/p"); }, 150,
         D::Cat({be64v(kFsid), be64v(9), {0, 0, 0, 2, '/', 'p', 0, 0, 0, 0}})},
        {"copies without path", [](status_stream_t *s) { return manage_target_copies(s, 151, kFsid, 9, -1, nullptr); },
         151, D::Cat({be64v(kFsid), be64v(9), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}})},
        {"debug flags", [](status_stream_t *s) { return set_debug_flags(s, 0x12345678); }, REP_SET_DEBUG,
         {0x12, 0x34, 0x56, 0x78}},
        {"test mode", [](status_stream_t *s) { return set_test_mode(s, std::string(40, 'm').c_str()); },
         REP_SET_TEST_MODE, Bytes(40, 'm')},
        {"test mode too long", [](status_stream_t *s) { return set_test_mode(s, std::string(41, 'm').c_str()); }, -1,
         {}},
        {"reload", [](status_stream_t *s) { return send_reload_config(s, REP_RELOAD_CONFIG, "objs"); },
         REP_RELOAD_CONFIG, {'o', 'b', 'j', 's', 0}},
        {"reload of another kind", [](status_stream_t *s) { return send_reload_config(s, REP_CHECK_OBJS_CONN, "objs"); },
         -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.code >= 0)
            daemon->Script(static_cast<uint16_t>(c.code), D::Done(3));
        Stream s;
        size_t before = daemon->Requests().size();
        // Status 3 is scripted because it cannot be confused with success or with the -1 of a call
        // that was refused locally. A test mode of 40 characters is sent in full without a
        // terminator; 41 characters are refused.
        EXPECT_EQ(c.code >= 0 ? 3 : -1, c.call(s));
        auto reqs = daemon->Requests();
        if (c.code < 0) {
            EXPECT_EQ(before, reqs.size());
            continue;
        }
        ASSERT_EQ(before + 1, reqs.size());
        EXPECT_EQ(c.code, reqs.back().code);
        EXPECT_EQ(c.payload, reqs.back().payload);
    }
}

// Refreshing by path concerns the whole file system: the command carries the file system id but
// inode 0, although the path given is that of the policy with inode 77.
TEST_F(DaemonTest, RefreshByPathMarksTheDaemonsCache)
{
    char err[256] = "";
    EXPECT_EQ(0, update_policy_db_by_path("/mnt/qvfs1/gold", err, sizeof err));
    auto reqs = daemon->Requests();
    ASSERT_EQ(1u, reqs.size());
    pol_cmd_t c;
    ASSERT_EQ(0, pol_decode_cmd(reqs[0].payload.data(), reqs[0].payload.size(), &c));
    EXPECT_EQ(kFsid, c.polcmd_fsid);
    EXPECT_EQ(0u, c.polcmd_inum);
    // A status from the daemon is passed back with a fixed text, while a path that is no policy
    // root fails with -1.
    daemon->SetStatus(REP_UPDATE_POLICY, 5);
    EXPECT_EQ(5, update_policy_db_by_path("/mnt/qvfs1", err, sizeof err));
    EXPECT_STREQ("Unable to refresh policies\n", err);
    EXPECT_EQ(-1, update_policy_db_by_path("/mnt/qvfs1/gold/sub", err, sizeof err));
}

// Messages that come before the final status are passed on while the command waits. The texts
// contain %n and %s, which must appear literally both on standard output and in the log.
TEST_F(DaemonTest, MessagesAreLoggedAsPlainText)
{
    // The record of type 150 is no message and no status. It must be skipped without ending the
    // command, so the error after it is still logged and the final 0 is still returned.
    daemon->Script(REP_SET_DEBUG, D::Cat({D::Msg(REP_MSG_INFO, "copy %n %s done\n"), D::Msg(REP_MSG_WARN, "w\n"),
                                          D::Rec(150, "xyz", 3), D::Msg(REP_MSG_ERROR, "e %d\n"), D::Done(0)}));
    LogCapture log;
    Stream s;
    qvpol_set_cli_call(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, set_debug_flags(s, 1));
    std::string out = testing::internal::GetCapturedStdout();
    // Turned off before the checks so that the setting does not carry over into other tests.
    qvpol_set_cli_call(0);
    // Information and warning texts appear on standard output with a letter in front; the error
    // text does not.
    EXPECT_EQ("I copy %n %s done\nW w\n", out);
    // The three lines must follow each other directly, which also shows that the skipped record
    // logged nothing between them.
    EXPECT_NE(std::string::npos, log.take().find("1:copy %n %s done\n2:w\n3:e %d\n"));
}

// Each damaged answer must make the command return -1 instead of a status taken from the damage.
// Several rows end with a good final status of 0, so a reader that skipped the bad record would
// return 0 and fail the test.
TEST_F(DaemonTest, MalformedAnswersEndTheCommand)
{
    Bytes long_msg = D::Msg(REP_MSG_INFO, std::string(600, 'x'));
    Bytes unterminated = D::Rec(REP_MSG_WARN, "abc", 3);
    Bytes bad_magic = D::Done(0);
    // The magic number starts at byte 0 of the header.
    bad_magic[0] = 0;
    Bytes oversize = D::Done(0);
    // Bytes 6 and 7 of the header hold the payload length, high byte first. A status payload has 4
    // bytes, so changing the high byte to 0x23 claims 8964 bytes.
    oversize[6] = 0x23;     // a payload of 0x2304 bytes
    // Two bytes where a status needs four.
    Bytes short_done = D::Rec(REP_DONE, "\0\0", 2);
    struct Case {
        const char *what;
        Bytes answer;
        SimAction action;
    } cases[] = {
        {"bad magic", bad_magic, SIM_ANSWER},
        {"oversized payload", oversize, SIM_ANSWER},
        {"message too long", D::Cat({long_msg, D::Done(0)}), SIM_ANSWER},
        {"message not terminated", D::Cat({unterminated, D::Done(0)}), SIM_ANSWER},
        {"status too short", short_done, SIM_ANSWER},
        {"closed without answer", D::Done(0), SIM_CLOSE},
        {"closed mid-answer", D::Cat({D::Msg(REP_MSG_INFO, "half"), D::Done(0)}), SIM_SHORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        daemon->ClearScripts();
        // Rules outlast a row just as scripts do, so a close or short answer set for one row must
        // be removed before the next.
        daemon->ClearRules();
        daemon->Script(REP_SET_DEBUG, c.answer);
        if (c.action != SIM_ANSWER)
            daemon->AddRule(REP_SET_DEBUG, c.action);
        Stream s;
        EXPECT_EQ(-1, set_debug_flags(s, 1));
    }
}

// What a report callback saw. The callbacks are plain functions without captures, so the test
// passes a pointer to this as the handle and they cast it back.
struct Seen {
    std::vector<std::string> texts;
    std::vector<size_t> lens;
    int calls = 0;
};

// Runs four reports over one stream. Each must read its answer through to the final status,
// because anything left unread would be taken for the start of the next report's answer.
TEST_F(DaemonTest, ReportsHandEachRecordToTheCaller)
{
    fs_state_t fs = {};
    fs.fs_fsid = kFsid;
    fs.fs_flags = 3;
    fs.fs_age = 99;
    snprintf(fs.fs_name, sizeof fs.fs_name, "qvfs1");
    snprintf(fs.fs_mount, sizeof fs.fs_mount, "/mnt/qvfs1");
    // A message stands between the two records. It must be dealt with on the way and not reach the
    // callback, which expects exactly two file systems.
    daemon->Script(REP_LIST_FS, D::Cat({rec(REP_LIST_FS, fs, pol_encode_fs_state), D::Msg(REP_MSG_INFO, "hi\n"),
                                        rec(REP_LIST_FS, fs, pol_encode_fs_state), D::Done(0)}));
    pol_info_t info = {};
    info.polinfo_key = 77;
    // Larger than 32 bits, so the expected text 4886718345 shows that the whole 64-bit value got
    // through.
    info.polinfo_replicated_space = 0x123456789ull;
    info.polinfo_rep_rate = 5;
    snprintf(info.polinfo_mount, sizeof info.polinfo_mount, "/mnt/qvfs1/gold");
    daemon->Script(REP_LIST_POLICY, D::Cat({rec(REP_LIST_POLICY, info, pol_encode_info), D::Done(0)}));
    // Eight different values: the callback prints input_blobs and deleted_bytes, the 1 and the 8,
    // so a shift by one field would change the text "18".
    bfst_stats_t bs = {1, 2, 3, 4, 5, 6, 7, 8};
    daemon->Script(REP_LIST_BFST, D::Cat({rec(REP_LIST_BFST, bs, pol_encode_bfst_stats), D::Done(0)}));
    pending_info_t pi = {};
    pi.pending_state = 5;
    snprintf(pi.pending_target, sizeof pi.pending_target, "target:/mnt/qvfs1@qvhost2");
    snprintf(pi.pending_source, sizeof pi.pending_source, "source:/mnt/qvfs1@qvhost1");
    // The count of 1 makes this script answer once. The second collect_active_rep call then finds
    // no record and returns 1.
    daemon->Script(REP_LIST_ACTIVE, D::Cat({rec(REP_LIST_ACTIVE, pi, pol_encode_pending), D::Done(0)}), 1);

    Stream s;
    Seen seen;
    ASSERT_EQ(0, collect_filesystem_info(s, kFsid, [](void *h, fs_state_t *st, size_t len) {
        auto *v = static_cast<Seen *>(h);
        v->texts.push_back(std::string(st->fs_name) + "@" + st->fs_mount + "/" + std::to_string(st->fs_age));
        v->lens.push_back(len);
    }, &seen));
    EXPECT_EQ((std::vector<std::string>{"qvfs1@/mnt/qvfs1/99", "qvfs1@/mnt/qvfs1/99"}), seen.texts);
    // The length is the record's 96 fixed bytes plus the mount text: "/mnt/qvfs1" has 10
    // characters and its terminator makes 11.
    EXPECT_EQ(96u + 11u, seen.lens[0]);
    pol_query_t q;
    ASSERT_EQ(0, pol_decode_query(daemon->Requests().back().payload.data(), 16, &q));
    EXPECT_EQ(kFsid, q.polqry_fsid);

    seen = {};
    ASSERT_EQ(0, collect_policy_state(s, kFsid, 77, [](void *h, pol_info_t *in, size_t) {
        auto *v = static_cast<Seen *>(h);
        v->texts.push_back(std::string(in->polinfo_mount) + " " + std::to_string(in->polinfo_replicated_space) + " " +
                           std::to_string(in->polinfo_rep_rate));
    }, &seen));
    EXPECT_EQ((std::vector<std::string>{"/mnt/qvfs1/gold 4886718345 5"}), seen.texts);

    seen = {};
    ASSERT_EQ(0, collect_bfst_stats(s, kFsid, 77, [](void *h, bfst_stats_t *st) {
        static_cast<Seen *>(h)->texts.push_back(std::to_string(st->input_blobs) + std::to_string(st->deleted_bytes));
    }, &seen));
    EXPECT_EQ((std::vector<std::string>{"18"}), seen.texts);

    auto active = [](void *h, pending_info_t *p, size_t) {
        static_cast<Seen *>(h)->texts.push_back(std::string(p->pending_target) + " " + p->pending_source + " " +
                                                replication_state(p->pending_state));
    };
    seen = {};
    EXPECT_EQ(0, collect_active_rep(s, kFsid, 77, active, &seen));
    EXPECT_EQ((std::vector<std::string>{"target:/mnt/qvfs1@qvhost2 source:/mnt/qvfs1@qvhost1 completed"}), seen.texts);
    EXPECT_EQ(1, collect_active_rep(s, kFsid, 77, active, &seen));   // nothing active
}

// Checks the four outcomes of a progress report: 0 when records were delivered, 1 when there were
// none, -2 when the first record already carries a failure code, and -1 when a later one does or a
// record is malformed.
TEST_F(DaemonTest, ProgressReports)
{
    auto count = [](void *h, progress_info_t *p, size_t len) {
        auto *v = static_cast<Seen *>(h);
        v->calls++;
        v->lens.push_back(len);
        v->texts.push_back(std::string(p->prog_src_tgt) + " " + std::to_string(p->prog_stats[6].data_size));
    };
    Bytes short_rec = progress(0);
    // Cuts the payload to 600 bytes and writes that length into the header as 0x02, 0x58. Without
    // the new length the reader would take the following status record for the rest of this
    // payload.
    short_rec.resize(REP_CMD_SIZE + 600);
    short_rec[7] = 600 & 0xFF;
    short_rec[6] = 600 >> 8;
    struct Case {
        const char *what;
        Bytes answer;
        int want;
        // How often the callback must run. A record with a failure code is not handed on, and the
        // good record after a failed first one is not either.
        int calls;
    } cases[] = {
        {"two records", D::Cat({progress(0), progress(0), D::Done(0)}), 0, 2},
        {"first record failed with 5", D::Cat({progress(5), progress(0), D::Done(0)}), -2, 0},
        {"second record failed", D::Cat({progress(0), progress(3), D::Done(0)}), -1, 1},
        {"nothing in progress", D::Done(0), 1, 0},
        {"record shorter than its fixed part", D::Cat({short_rec, D::Done(0)}), -1, 0},
        {"record of another type", D::Cat({summary("a", "b", 0), D::Done(0)}), -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        daemon->ClearScripts();
        daemon->Script(REP_LIST_PROGRESS, c.answer);
        Stream s;
        Seen seen;
        EXPECT_EQ(c.want, collect_rep_progress(s, kFsid, 77, count, &seen));
        EXPECT_EQ(c.calls, seen.calls);
        // The vectors are empty when the callback did not run, so their first elements may be read
        // only in this case.
        if (c.calls) {
            EXPECT_EQ("qvhost2:/mnt/qvfs1 1234", seen.texts[0]);
            EXPECT_EQ(size_t{PROGRESS_INFO_SIZE}, seen.lens[0]);
        }
    }
}

TEST_F(DaemonTest, SummariesAndDependants)
{
    // A is inherited by the named policy B, which the directory policy C
    // inherits; D inherits nothing known.
    daemon->Script(REP_LIST_SUMMARY,
                   D::Cat({summary("A", "B", POL_NAME_SET, 1), summary("B", "/mnt/qvfs1/c", 0, 2),
                           summary("Z", "/mnt/qvfs1/d", 0, 3), summary("A", "/mnt/qvfs1/e", 0x1, 4), D::Done(0)}));
    Stream s;
    pol_sum_t *list = nullptr;
    ASSERT_EQ(0, collect_policy_summary(s, kFsid, collate_policy_info, &list));
    ASSERT_NE(nullptr, list);
    // The collating callback puts each new entry at the head, so the list runs from key 4 down to
    // key 1. A level of -1 means that no walk has reached the entry yet.
    EXPECT_EQ(4u, list->polsum_key);    // newest first
    EXPECT_EQ(-1, list->polsum_level);
    // Two directories depend on A: key 4 directly, and key 2 by way of the named policy B. B
    // itself is neither counted nor marked for update, as the loop below confirms.
    EXPECT_EQ(2, check_depends(list, "A"));
    for (pol_sum_t *e = list; e; e = e->polsum_next)
        EXPECT_EQ(e->polsum_key == 2 || e->polsum_key == 4 ? 1u : 0u, e->polsum_need_update) << e->polsum_key;
    pol_sum_t root = {};
    // A root entry made up on the stack, with the name that the walk looks for. It is not linked
    // into the list, so free_policy_list does not touch it.
    char name[] = "A";
    root.polsum_mount = name;
    // The result is the deepest level reached: A at 0, B at 1 and the directory inheriting from B
    // at 2.
    EXPECT_EQ(2, check_inherit(list, &root, 0));
    free_policy_list(list);
}

TEST(PolicyLists, CyclesAreWalkedOnce)
{
    // B and C, both named, inherit from each other; D inherits from C: D is
    // one dependant, counted once, one level below C.
    pol_sum_t d = {kFsid, 4, 0, 0, 0, -1, const_cast<char *>("C"), const_cast<char *>("/mnt/qvfs1/d"), nullptr};
    pol_sum_t c = {kFsid, 3, 0, POL_NAME_SET, 0, -1, const_cast<char *>("B"), const_cast<char *>("C"), &d};
    // The entries are defined last to first so that each can point to the next. Their texts are
    // literals and they live on the stack, so this list must not go to free_policy_list.
    pol_sum_t b = {kFsid, 2, 0, POL_NAME_SET, 0, -1, const_cast<char *>("C"), const_cast<char *>("B"), &c};
    EXPECT_EQ(1, check_depends(&b, "B"));
    EXPECT_EQ(1u, d.polsum_need_update);
    // The walk starts at B on level 0, reaches C on level 1 and D on level 2. C also leads back to
    // B, which must not be entered a second time.
    EXPECT_EQ(2, check_inherit(&b, &b, 0));
    EXPECT_EQ(1, c.polsum_level);
    EXPECT_EQ(2, d.polsum_level);
}

// Runs fn in a child process: its exit status, or -1 when it did not end
// by itself in time (it is then killed, so a wait that never ends fails
// the test instead of hanging it).
int InChild(const std::function<int()> &fn)
{
    pid_t pid = fork();
    // _exit ends the child without running the parent's exit handlers or flushing output buffers
    // inherited from it.
    if (pid == 0)
        _exit(fn());
    int status = 0;
    // WNOHANG keeps waitpid from blocking, so the time limit can take effect while the child is
    // still running.
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kWaitBound, "the child to end");
    if (!ended) {
        kill(pid, SIGKILL);
        // Collects the killed child so that it does not remain as a zombie.
        waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal gives 128 plus its number, for example 139 for signal 11, so a
    // crash cannot look like the 0 of a successful run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Named policies that all inherit from each other: every path through
// them reaches the same entries, so a walk that visits each once ends at
// once where one that follows every path runs for ever.
TEST(PolicyLists, EntriesThatInheritEachOtherAreVisitedOnce)
{
    for (int named : {3, 6, 40}) {
        SCOPED_TRACE(named);
        // The checks run in the child, where a failed EXPECT would not be reported by the parent,
        // so they use the exit status: 1 for wrong dependants, 2 for a depth out of range.
        EXPECT_EQ(0, InChild([named] {
            // The vector gets its full size at once because the entries point at each other;
            // growing it later would leave those pointers dangling. The extra last entry is the
            // one directory policy.
            std::vector<pol_sum_t> e((size_t)named + 1);
            for (int i = 0; i <= named; i++) {
                e[(size_t)i] = {kFsid, (uint64_t)i, 0, i < named ? (uint32_t)POL_NAME_SET : 0u, 0, -1,
                                const_cast<char *>("qvpol"),
                                const_cast<char *>(i < named ? "qvpol" : "/mnt/qvfs1/dir"), nullptr};
                if (i > 0)
                    e[(size_t)i - 1].polsum_next = &e[(size_t)i];
            }
            // The directory can be reached through each of the named entries but must be counted
            // once.
            if (check_depends(&e[0], "qvpol") != 1 || e[(size_t)named].polsum_need_update != 1)
                return 1;
            int deepest = check_inherit(&e[0], &e[0], 0);
            // The walk's order decides how deep it gets, so the test asks for a range: at least
            // one level and no more than POL_WALK_MAX_DEPTH.
            return deepest >= 1 && deepest <= POL_WALK_MAX_DEPTH ? 0 : 2;
        }));
    }
}

// The count inside the record may claim more targets than were sent. The callback must get a count
// that covers just the targets present, since it uses that count to index the array.
TEST_F(DaemonTest, ReplicationStateClampsTheTargetCount)
{
    rep_state_buf_t st = {};
    st.src.rep_key = 77;
    st.src.rep_stats.rep_stream_len = 0x0102;
    for (int i = 0; i < POL_MAX_REP_TARGETS; i++) {
        snprintf(st.tgt[i].rep_tgt, sizeof st.tgt[i].rep_tgt, "qvhost%d", i + 2);
        st.tgt[i].rep_tgt_state = 4;
        st.tgt[i].rep_target_stats.rep_data_read = 100u + static_cast<unsigned>(i);
    }
    // Encodes present targets while the count field says claimed, so the two can disagree. With a
    // claim of 8 and 2 present, the callback must see 2; with a claim of 9 and 8 present, it must
    // see 8.
    auto state_rec = [&](uint32_t claimed, int present) {
        uint8_t buf[REP_STATE_BUF];
        st.src.rep_target_count = claimed;
        int n = pol_encode_rep_state(&st, present, buf, sizeof buf);
        EXPECT_GT(n, 0);
        return D::Rec(REP_NAME, buf, static_cast<size_t>(n));
    };
    struct Case {
        uint32_t claimed;
        int present;
        uint32_t seen;
    } cases[] = {{2, 2, 2}, {8, 2, 2}, {9, 8, 8}, {0xFFFFFFFF, 3, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.claimed);
        daemon->ClearScripts();
        // The summary comes first and the state follows in a REP_NAME record; the callback
        // receives both together.
        daemon->Script(REP_LIST_REP_STATE, D::Cat({summary("A", "/mnt/qvfs1/gold", 0, 77), state_rec(c.claimed, c.present),
                                                   D::Done(0)}));
        Stream s;
        Seen seen;
        ASSERT_EQ(0, collect_replication_state(s, kFsid, 77, [](void *h, pol_summary_t *sum, size_t, rep_src_state_t *rs) {
            auto *v = static_cast<Seen *>(h);
            // The source state is the src member of a rep_state_buf_t, and the targets lie behind
            // it in the same buffer. The cast depends on the library passing a pointer into such a
            // buffer, not to a copy of the source part alone.
            const rep_target_state_t *t = reinterpret_cast<rep_state_buf_t *>(rs)->tgt;
            std::string text = std::string(sum->polsum_mount) + " " + std::to_string(rs->rep_target_count);
            for (uint32_t i = 0; i < rs->rep_target_count; i++)
                text += std::string(" ") + t[i].rep_tgt + ":" + rep_target_state(t[i].rep_tgt_state) + ":" +
                        std::to_string(t[i].rep_target_stats.rep_data_read);
            v->texts.push_back(text);
            v->calls++;
        }, &seen));
        ASSERT_EQ(1, seen.calls);
        std::string want = "/mnt/qvfs1/gold " + std::to_string(c.seen);
        for (uint32_t i = 0; i < c.seen; i++)
            want += " qvhost" + std::to_string(i + 2) + ":done:" + std::to_string(100 + i);
        EXPECT_EQ(want, seen.texts[0]);
    }
}

// A target state is followed by the names of its copies and closed by REP_CLEANUP. Twenty names
// are sent and sixteen must be kept; the other four are dropped without failing the report.
TEST_F(DaemonTest, TargetStateKeepsSixteenNames)
{
    pol_target_state_t ts = {};
    ts.tgt_key = 5;
    snprintf(ts.src_path, sizeof ts.src_path, "/mnt/qvfs1/gold");
    memset(ts.rep_name, 'n', 600);     // only its first 472 bytes travel
    Bytes answer = rec(REP_LIST_TGT_STATE, ts, pol_encode_target_state);
    for (int i = 0; i < 20; i++)
        answer = D::Cat({answer, D::Msg(REP_NAME, "copy" + std::to_string(i))});
    // A second state without names follows the first. It must report 0 names, which shows that the
    // sixteen from before are not carried over.
    answer = D::Cat({answer, D::Rec(REP_CLEANUP, nullptr, 0), rec(REP_LIST_TGT_STATE, ts, pol_encode_target_state),
                     D::Rec(REP_CLEANUP, nullptr, 0), D::Done(0)});
    daemon->Script(REP_LIST_TGT_STATE, answer);
    Stream s;
    Seen seen;
    ASSERT_EQ(0, collect_policy_target_state(s, kFsid, 77, [](void *h, pol_target_state_t *t, size_t len, char **names,
                                                             int count) {
        auto *v = static_cast<Seen *>(h);
        std::string text = std::string(t->src_path) + "|" + t->rep_name + "|" + std::to_string(count);
        // Runs to the null entry instead of using count, so the array must have a terminator even
        // when all sixteen names are taken.
        for (int i = 0; names[i]; i++)
            text += " " + std::string(names[i]);
        v->texts.push_back(text);
        v->lens.push_back(len);
    }, &seen));
    ASSERT_EQ(2u, seen.texts.size());
    // The replica name is the last part of a 2048-byte record and starts at offset 1576, which
    // leaves 472 bytes of it.
    std::string cut(2048 - 1576, 'n');
    std::string want = "/mnt/qvfs1/gold|" + cut + "|16";
    for (int i = 0; i < 16; i++)
        want += " copy" + std::to_string(i);
    EXPECT_EQ(want, seen.texts[0]);
    EXPECT_EQ("/mnt/qvfs1/gold|" + cut + "|0", seen.texts[1]);
    EXPECT_EQ(size_t{POL_TGT_STATE_WIRE}, seen.lens[0]);
}

TEST_F(DaemonTest, MalformedReportRecordsEndTheReport)
{
    Bytes short_sum = summary("A", "B", 0);
    // Ends the record after 48 payload bytes and corrects the length in the header to match, so
    // the record is complete as a record but too short for a summary.
    short_sum.resize(REP_CMD_SIZE + 48);
    short_sum[6] = 0;
    short_sum[7] = 48;
    Bytes unterminated = summary("A", "/mnt/qvfs1/x", 0);
    unterminated.resize(REP_CMD_SIZE + 68);      // the text cut before its end
    unterminated[6] = 0;
    unterminated[7] = 68;
    Bytes oversize = summary("A", std::string(900, 'm').c_str(), 0);    // fits the record, not 1024 with padding
    // A well-formed header with 2000 payload bytes, more than the report's buffer takes. It must
    // be refused, not cut to fit.
    Bytes huge = D::Rec(REP_LIST_SUMMARY, std::string(2000, 'x').c_str(), 2000);
    struct Case {
        const char *what;
        Bytes answer;
        SimAction action;
        int want;
    } cases[] = {
        {"short record", D::Cat({short_sum, D::Done(0)}), SIM_ANSWER, -1},
        {"unterminated text", D::Cat({unterminated, D::Done(0)}), SIM_ANSWER, -1},
        {"largest record that fits", D::Cat({oversize, D::Done(0)}), SIM_ANSWER, 0},
        {"record over the buffer", D::Cat({huge, D::Done(0)}), SIM_ANSWER, -1},
        {"record of another type", D::Cat({progress(0), D::Done(0)}), SIM_ANSWER, -1},
        {"closed mid-answer", D::Cat({summary("A", "B", 0), summary("A", "B", 0), D::Done(0)}), SIM_SHORT, -1},
        {"delayed answer", D::Cat({summary("A", "B", 0), D::Done(0)}), SIM_DELAY, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        daemon->ClearScripts();
        daemon->ClearRules();
        daemon->Script(REP_LIST_SUMMARY, c.answer);
        if (c.action != SIM_ANSWER)
            daemon->AddRule(REP_LIST_SUMMARY, c.action, -1, 20);
        Stream s;
        pol_sum_t *list = nullptr;
        EXPECT_EQ(c.want, collect_policy_summary(s, kFsid, collate_policy_info, &list));
        // Runs after failures too: the list may hold entries collected before the answer broke
        // off, or still be null.
        free_policy_list(list);
    }
}

// The RAS event about an unreachable daemon: from the third failure in a
// row, at most once an hour.
struct RasSeen {
    static inline int events = 0;
    static ZrError_t fn(const char *event, const char *detail, uint32_t, uint32_t)
    {
        // Counts the link event for qvhost3 and ignores any other, so unrelated events cannot
        // disturb the numbers. The counter is static because the hook is a plain function pointer.
        if (strcmp(event, "KX_EVT_REP_DEDUPE_COMM") == 0 && strstr(detail, "status:/qvhost3:") != nullptr)
            events++;
        return ZR_OK;
    }
};
// The test's own clock, in microseconds. fake_tod splits it into seconds and microseconds.
uint64_t wall_now;
void fake_tod(struct timeval *tv)
{
    tv->tv_sec = static_cast<time_t>(wall_now / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(wall_now % 1000000);
}

TEST_F(DaemonTest, RepeatedLinkFailuresRaiseOnePacedEvent)
{
    // Kept between runs in the same process. The failure times remembered by the library outlive a
    // test, so a repeated run has to start well over an hour after the last one.
    static uint64_t base = 4000000000ull * 1000000;
    base += 100ull * 3600 * 1000000;    // a fresh hour on every run
    wall_now = base;
    static const zr_env_ops_t env_ops = {.gettimeofday_fn = fake_tod};
    ScopedInstall<zr_env_ops_t> env(ZrEnvInstall, &env_ops);
    // Put back by hand further down. Nothing between here and there can leave the test early,
    // since the checks are all EXPECTs.
    ras_fn_t saved = RasFn;
    RasFn = RasSeen::fn;
    RasSeen::events = 0;
    LogCapture log;
    EXPECT_EQ(nullptr, create_rep_status_connection_host("qvhost3", 1));
    EXPECT_EQ(nullptr, create_rep_status_connection_host("qvhost3", 1));
    // Two failures in a row are still silent; the third raises the first event.
    EXPECT_EQ(0, RasSeen::events);
    EXPECT_EQ(nullptr, create_rep_status_connection_host("qvhost3", 1));
    EXPECT_EQ(1, RasSeen::events);
    // Half an hour after the event a further failure must stay silent. The next step brings the
    // distance to 5401 seconds, over the hour, and a second event is due.
    wall_now += 1800ull * 1000000;
    EXPECT_EQ(nullptr, create_rep_status_connection_host("qvhost3", 1));
    EXPECT_EQ(1, RasSeen::events);
    wall_now += 3601ull * 1000000;
    EXPECT_EQ(nullptr, create_rep_status_connection_host("qvhost3", 1));
    EXPECT_EQ(2, RasSeen::events);
    RasFn = saved;
    EXPECT_NE(std::string::npos, log.take().find("Failed to establish link to status:/qvhost3:"));
    // A success starts the count again.
    status_stream_t *s = create_rep_status_connection_host("qvhost2", 1);
    ASSERT_NE(nullptr, s);
    cleanup_status_stream(s);
}

// Most of the tables are probed at their last known code and the one after it, such as states 13
// and 14. Failure reason 8 is a gap instead: 12 and 14 have texts of their own. The first argument
// of rep_progress_activity selects between two lists of different length.
TEST(PolicyTexts, Tables)
{
    EXPECT_STREQ("replication queued successfully", replication_failure_reason(14));
    EXPECT_STREQ("Unknown replication error", replication_failure_reason(8));
    EXPECT_STREQ("cancelled", replication_state(13));
    EXPECT_STREQ("Unknown replication state", replication_state(14));
    EXPECT_STREQ("Unknown tgt state", rep_target_state(5));
    EXPECT_STREQ("Metadata collection", rep_progress_activity(1, 1));
    EXPECT_STREQ("Unknown src activity", rep_progress_activity(1, 2));
    EXPECT_STREQ("Post processing (on src)", rep_progress_activity(0, 7));
    EXPECT_STREQ("Unknown src activity", rep_progress_activity(0, 8));
}

// Golden bytes of the status records (at the fields' fixed offsets).
TEST(PolicyRecords, GoldenOffsets)
{
    // Gives distinct small values to the fields so that a swapped or shifted field shows up at the
    // offset checked.
    pol_cmd_t c = {0x0102030405060708ull, 1, 3, 4, 5, 0, 6, 7};
    uint8_t b[3076];
    ASSERT_EQ(48, pol_encode_cmd(&c, b, sizeof b));
    // The key is stored low byte first, unlike the flags below, where 5 appears as 0, 5.
    EXPECT_EQ((Bytes{1, 0, 0, 0, 0, 0, 0, 0}), Bytes(b + 8, b + 16));
    EXPECT_EQ((Bytes{0, 5, 0, 0}), Bytes(b + 28, b + 32));
    progress_info_t p = {};
    p.prog_pulling_space = 0x11;
    p.prog_tag_cnt = 0x22;
    p.prog_stats[0].failed_files = 0x33;
    ASSERT_EQ(PROGRESS_INFO_SIZE, pol_encode_progress(&p, b, sizeof b));
    // A small value in a big-endian field shows in its last byte, so the offsets here and below
    // are the ends of the numeric fields.
    EXPECT_EQ(0x11, b[623]);
    EXPECT_EQ(0x22, b[627]);
    // The statistics start at offset 312, and the field's last byte is 27 bytes into the first
    // entry.
    EXPECT_EQ(0x33, b[312 + 27]);
    pol_info_t in = {};
    in.polinfo_replicated_files = 0x44;
    in.polinfo_replicated_space = 0x55;
    ASSERT_EQ(225, pol_encode_info(&in, b, sizeof b));
    EXPECT_EQ(0x44, b[171]);
    EXPECT_EQ(0x55, b[183]);
    pending_info_t pi = {};
    snprintf(pi.pending_source, sizeof pi.pending_source, "s");
    pi.pending_type = 0x66;
    ASSERT_EQ(306, pol_encode_pending(&pi, b, sizeof b));
    EXPECT_EQ(0x66, b[47]);
    // The source text closes the record: s at 304 and its terminator at 305 make the 306 bytes.
    EXPECT_EQ('s', b[304]);
    rep_state_buf_t rs = {};
    rs.src.rep_target_count = 1;
    rs.tgt[0].rep_tgt_state = 0x77;
    rs.tgt[0].rep_last_fail_report_id = 0x88;
    ASSERT_EQ(REP_SRC_STATE_SIZE + REP_TARGET_STATE_SIZE, pol_encode_rep_state(&rs, 1, b, sizeof b));
    // The first target begins at offset 64, directly after the source state.
    EXPECT_EQ(0x77, b[64 + 777]);
    EXPECT_EQ(0x88, b[64 + 823]);
    was_conn_info_t w = {};
    snprintf(w.url, sizeof w.url, "u");
    ASSERT_EQ(WAS_CONN_INFO_SIZE, pol_encode_was_conn_info(&w, b, sizeof b));
    EXPECT_EQ('u', b[1800]);
    objs_header_info_t o = {};
    o.max_cnt = 9;
    snprintf(o.url, sizeof o.url, "u");
    ASSERT_EQ(OBJS_HEADER_INFO_SIZE, pol_encode_objs_header(&o, b, sizeof b));
    EXPECT_EQ(9, b[7]);
    EXPECT_EQ('u', b[1560]);
    container_list_stat_t cl = {};
    cl.cur_cnt = 2;
    snprintf(cl.errMsg, sizeof cl.errMsg, "e");
    ASSERT_EQ(CONTAINER_LIST_STAT_SIZE, pol_encode_container_stat(&cl, b, sizeof b));
    EXPECT_EQ(2, b[7]);
    EXPECT_EQ('e', b[2056]);
    fs_state_t fs = {};
    snprintf(fs.fs_mount, sizeof fs.fs_mount, "m");
    // The mount text starts at 96, so one letter and its terminator give 98 bytes.
    ASSERT_EQ(98, pol_encode_fs_state(&fs, b, sizeof b));
    EXPECT_EQ('m', b[96]);
}

}  // namespace
