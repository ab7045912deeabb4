// The daemon control calls against the stand-in daemon.
#include <gtest/gtest.h>
#include <string.h>
#include <algorithm>
#include <string>
#include <vector>
#include "qvpolicy/lib/qvpolctl.h"
#include "tests/polrep/daemon_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using D = SimQvpold;

pol_cmd_t last_cmd(const SimQvpold::Request &r)
{
    pol_cmd_t c = {};
    EXPECT_EQ(0, pol_decode_cmd(r.payload.data(), r.payload.size(), &c));
    return c;
}

// Each row makes one qvpol_subsys_ctrl call and checks three things: the return value, the start
// of the error text, and the command that reached the daemon. Rows with code 0 must be refused
// with 22 before anything is sent.
TEST_F(DaemonTest, SubsystemControl)
{
    // status is what the daemon answers and want is what the caller gets back, and the two can
    // differ. A suspend or resume answered 1 returns 0, a state query returns 1 for suspended and
    // 0 for running, a state query answered 5 returns -5, and a wait answered 2 returns 2.
    struct Case {
        const char *what;
        qvpol_subsys_t sub;
        qvpol_action_t act;
        uint64_t key, age, space;
        uint32_t status;
        int want;
        int code;       // 0: nothing sent
        // The polcmd_flags value the action must turn into: 4 for wait, 8 for suspend, 16 for
        // resume and 32 for the state query. The subsystem does not show here; it selects the
        // request code instead.
        int opt;
        const char *err;
    } cases[] = {
        {"ingest wait", QVPOL_SUBSYS_INGEST, QVPOL_ACTION_WAIT, 7, 8, 0, 0, 0, REP_INGEST_CTL, 4, ""},
        {"ingest with space", QVPOL_SUBSYS_INGEST, QVPOL_ACTION_WAIT, 0, 0, 5, 0, 22, 0, 0,
         "Error(22): Invalid INGEST option sz=0x5"},
        {"replicate with key", QVPOL_SUBSYS_REPLICATE, QVPOL_ACTION_WAIT, 1, 0, 0, 0, 22, 0, 0,
         "Error(22): Invalid REPLICATE optionage=0x0 key=0x1 sz=0x0"},
        {"unknown subsystem", static_cast<qvpol_subsys_t>(3), QVPOL_ACTION_WAIT, 0, 0, 0, 0, 22, 0, 0,
         "Error(22): Invalid subsystem 3"},
        {"unknown action", QVPOL_SUBSYS_TRUNCATE, static_cast<qvpol_action_t>(3), 0, 0, 0, 0, 22, 0, 0,
         "Error(22): Invalid ingest control action 3"},
        {"suspend answered 1", QVPOL_SUBSYS_TRUNCATE, QVPOL_ACTION_SUSPEND, 0, 0, 9, 1, 0, REP_TRUNCATE_CTL, 8, ""},
        {"resume answered 1", QVPOL_SUBSYS_REPLICATE, QVPOL_ACTION_RESUME, 0, 0, 0, 1, 0, REP_REPLICATE_CTL, 16, ""},
        {"suspended", QVPOL_SUBSYS_INGEST, QVPOL_ACTION_IS_SUSPENDED, 0, 0, 0, 1, 1, REP_INGEST_CTL, 32, ""},
        {"running", QVPOL_SUBSYS_INGEST, QVPOL_ACTION_IS_SUSPENDED, 0, 0, 0, 0, 0, REP_INGEST_CTL, 32, ""},
        {"state unknown", QVPOL_SUBSYS_INGEST, QVPOL_ACTION_IS_SUSPENDED, 0, 0, 0, 5, -5, REP_INGEST_CTL, 32,
         "Error(5): Failed to get suspend/resume state for \"/mnt/qvfs1\"."},
        {"wait failed", QVPOL_SUBSYS_INGEST, QVPOL_ACTION_WAIT, 0, 0, 0, 2, 2, REP_INGEST_CTL, 4,
         "Error(2): Ingest control action 1 failed for \"/mnt/qvfs1\"."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the previous row's script so that it cannot answer this row's request.
        daemon->ClearScripts();
        if (c.code)
            daemon->Script(static_cast<uint16_t>(c.code), D::Done(c.status));
        // The log of requests is compared by its growth, so a row does not depend on what earlier
        // rows sent.
        size_t before = daemon->Requests().size();
        char err[256] = "";
        EXPECT_EQ(c.want, qvpol_subsys_ctrl("/mnt/qvfs1", c.sub, c.act, c.key, c.age, c.space, err, sizeof err));
        // Compares the beginning of the text, since find returns 0 for a prefix. An empty c.err is
        // found at 0 in whatever text there is, so those rows place no condition on err.
        EXPECT_EQ(0u, std::string(err).find(c.err)) << err;
        auto reqs = daemon->Requests();
        if (!c.code) {
            EXPECT_EQ(before, reqs.size());
            continue;
        }
        // This has to stop the test on failure: without a new request, reqs.back() would be an
        // earlier row's request or the back of an empty vector.
        ASSERT_EQ(before + 1, reqs.size());
        EXPECT_EQ(c.code, reqs.back().code);
        pol_cmd_t pc = last_cmd(reqs.back());
        EXPECT_EQ(c.opt, pc.polcmd_flags);
        EXPECT_EQ(c.key, pc.polcmd_key);
        // Parameters are passed on as given where the action accepts them: the suspend row's space
        // of 9 must arrive, although a wait on ingest with a space of 5 is refused.
        EXPECT_EQ(c.space, pc.polcmd_space_param);
        EXPECT_EQ(c.age, pc.polcmd_age_param);
    }
    char err[256];
    // A path inside a policy but below its root fails with -1, unlike the 22 for bad options. The
    // buffer is left unset here, so the call itself has to write the text.
    EXPECT_EQ(-1, qvpol_subsys_ctrl("/mnt/qvfs1/gold/sub", QVPOL_SUBSYS_INGEST, QVPOL_ACTION_WAIT, 0, 0, 0, err,
                                    sizeof err));
    EXPECT_STREQ("/mnt/qvfs1/gold/sub is not the root of a policy\n", err);
}

// Checks how the wait argument changes the meaning of the daemon's status. Status 14 (queued) is a
// success for a caller who does not wait, but is returned as a failure to one who does; status 12
// is a failure even without waiting.
TEST_F(DaemonTest, ReplicateNowWithAndWithoutWaiting)
{
    struct Case {
        int wait, test;
        uint32_t status;
        int want;
        const char *err;
    } cases[] = {
        {0, 1, 14, 0, ""},
        {1, 1, 14, 14, "Replication failed for \"/mnt/qvfs1/gold\" replication queued successfully"},
        {1, 1, 0, 0, ""},
        {0, 0, 12, 12, "Replication failed for \"/mnt/qvfs1/gold\" could not connect to target"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        daemon->ClearScripts();
        daemon->Script(REP_REPLICATE, D::Done(c.status));
        char err[256] = "";
        EXPECT_EQ(c.want, qvpol_replicate(nullptr, "/mnt/qvfs1/gold", 1, c.test, c.wait, err, sizeof err));
        EXPECT_STREQ(c.err, err);
        pol_cmd_t pc = last_cmd(daemon->Requests().back());
        // Bit 0x01 is set in each row, 0x02 follows test and 0x04 follows wait. The first row
        // therefore sends 0x03, the second and third 0x07, and the last 0x01.
        EXPECT_EQ(0x01 | (c.test ? 0x02 : 0) | (c.wait ? 0x04 : 0), pc.polcmd_flags);
        // The path is sent as an inode number; 77 is the one belonging to /mnt/qvfs1/gold.
        EXPECT_EQ(77u, pc.polcmd_inum);
    }
}

// Encodes a whole progress record and then passes on its first cut bytes, which gives a record
// whose header is sound but whose payload is short. cut must not exceed PROGRESS_INFO_SIZE, the
// size of buf.
Bytes progress_rec(uint32_t retcode, size_t cut = PROGRESS_INFO_SIZE)
{
    progress_info_t p = {};
    p.prog_retcode = retcode;
    p.prog_pending_key = 77;
    p.prog_total_files = 12;
    uint8_t buf[PROGRESS_INFO_SIZE];
    pol_encode_progress(&p, buf, sizeof buf);
    return D::Rec(REP_LIST_PROGRESS, buf, cut);
}

// Walks through open, get and close by hand. The get calls consume the daemon's answer one record
// at a time, so their order has to match the order of the scripted records.
TEST_F(DaemonTest, ProgressStepByStep)
{
    char err[256] = "";
    void *stream = nullptr;
    // The root of the file system is no replication source, so open fails and must leave the
    // stream pointer null.
    EXPECT_EQ(-1, qvpol_rep_progress_open("/mnt/qvfs1", &stream, err, sizeof err));
    EXPECT_STREQ("/mnt/qvfs1 is not replication source directory.\n", err);
    EXPECT_EQ(nullptr, stream);

    // Three records precede the final status: one with return code 0, one with return code 1, and
    // one cut to 600 bytes. The three get calls below must return 0, 1 and -1 for them.
    daemon->Script(REP_LIST_PROGRESS, D::Cat({progress_rec(0), progress_rec(1), progress_rec(0, 600), D::Done(0)}));
    ASSERT_EQ(0, qvpol_rep_progress_open("/mnt/qvfs1/gold", &stream, err, sizeof err)) << err;
    progress_info_t p = {};
    EXPECT_EQ(0, qvpol_rep_progress_get(stream, &p));
    EXPECT_EQ(12u, p.prog_total_files);
    EXPECT_EQ(1, qvpol_rep_progress_get(stream, &p));
    EXPECT_EQ(-1, qvpol_rep_progress_get(stream, &p));    // under 632 bytes
    // Closing still succeeds after a get that failed, so the caller releases the stream the same
    // way on both paths. A null stream is refused with -1.
    EXPECT_EQ(0, qvpol_rep_progress_close(stream));
    EXPECT_EQ(-1, qvpol_rep_progress_close(nullptr));
    pol_query_t q;
    // The query payload is 16 bytes, the file system id followed by the policy key. Both must come
    // from the path given to open.
    ASSERT_EQ(0, pol_decode_query(daemon->Requests().back().payload.data(), 16, &q));
    EXPECT_EQ(kFsid, q.polqry_fsid);
    EXPECT_EQ(77u, q.polqry_key);

    daemon->ClearScripts();
    // With nothing in progress the answer is a lone final status. open still succeeds, and the
    // caller learns from the first get that there is no record.
    daemon->Script(REP_LIST_PROGRESS, D::Done(0));
    ASSERT_EQ(0, qvpol_rep_progress_open("/mnt/qvfs1/gold", &stream, err, sizeof err));
    EXPECT_EQ(-1, qvpol_rep_progress_get(stream, &p));    // the final status record
    qvpol_rep_progress_close(stream);
}

// Builds one answer record of a container listing. type is REP_LIST_CONTAINERS when more records
// follow and REP_DONE for the last one. names holds the names one after the other, each ended by a
// zero byte, so callers must build the string with an explicit length.
Bytes containers(uint16_t type, int32_t ret, int16_t cnt, int16_t cur, const std::string &names,
                 const char *msg = "")
{
    container_list_stat_t c = {};
    c.retCode = ret;
    c.cnt = cnt;
    c.cur_cnt = cur;
    // Names longer than the area are cut to it. A string of CONTAINER_LIST_AREA characters fills
    // it to the last byte and leaves no terminator, which is the case the "names past the area"
    // row needs.
    memcpy(c.container_list, names.data(), std::min(names.size(), size_t{CONTAINER_LIST_AREA}));
    snprintf(c.errMsg, sizeof c.errMsg, "%s", msg);
    uint8_t buf[CONTAINER_LIST_STAT_SIZE];
    pol_encode_container_stat(&c, buf, sizeof buf);
    return D::Rec(type, buf, sizeof buf);
}

// The outcome of one listing call, copied out so that the tests own no raw names. cnt is the value
// the call left behind, and names has one entry for each offered place, with "-" for a place still
// null.
struct Listed {
    int result;
    int cnt;
    std::vector<std::string> names;
    std::string err;
    bool sentinel_kept;
};

// Calls qvpol_get_container_list with an array of room places plus one more. The extra last place
// holds a sentinel pointer, so a write one past the offered room shows up as a changed pointer.
// room may be 0; the array then holds just the sentinel.
Listed list_containers(int room, const char *path = "/mnt/qvfs1")
{
    std::vector<char *> list(static_cast<size_t>(room) + 1, nullptr);
    char sentinel[] = "sentinel";
    list[static_cast<size_t>(room)] = sentinel;
    char err[256] = "";
    int cnt = room;
    Listed l;
    l.result = qvpol_get_container_list(path, "https://objs.qvhost2", 2, 9, "user", "secret", 0, "/etc/ca.pem", "",
                                        &cnt, list.data(), err, sizeof err);
    l.cnt = cnt;
    l.err = err;
    for (int i = 0; i < room; i++) {
        // Places start out null, so "-" marks one the call did not fill or has cleared again.
        // Names are copied before they are freed, and free accepts the null ones.
        l.names.push_back(list[static_cast<size_t>(i)] ? list[static_cast<size_t>(i)] : "-");
        free(list[static_cast<size_t>(i)]);
    }
    l.sentinel_kept = list[static_cast<size_t>(room)] == sentinel;
    return l;
}

// Names spread over several records must land in consecutive places, stop at the caller's room and
// survive odd counts. A daemon failure keeps the names already stored, whereas a broken answer
// takes them back.
TEST_F(DaemonTest, ContainerListsOverSeveralAnswers)
{
    using std::string;
    // The lengths are spelled out because the literals contain zero bytes; without them the string
    // would end after the first name.
    string ab("a\0b\0", 4), cd("cc\0d\0", 5), e("e\0", 2);
    Bytes three = D::Cat({containers(REP_LIST_CONTAINERS, 0, 2, 2, ab), containers(REP_LIST_CONTAINERS, 0, 2, 2, cd),
                          containers(REP_DONE, 0, 1, 1, e)});
    struct Case {
        const char *what;
        Bytes answer;
        int room;
        int result;
        // The count left after the call. With several answers it is the last one's count, not the
        // sum: "room for all" stores five names and ends with 1. A claimed count of 5 with room
        // for 2 ends as 2.
        int cnt;
        std::vector<string> names;
        const char *err;
    } cases[] = {
        {"room for all", three, 6, 0, 1, {"a", "b", "cc", "d", "e", "-"}, ""},
        {"room for three", three, 3, 0, 1, {"a", "b", "cc"}, ""},
        {"daemon failure", D::Cat({containers(REP_LIST_CONTAINERS, 0, 1, 1, e), containers(REP_DONE, 4, 0, 0, "", "no %n bucket")}),
         2, 4, 1, {"e", "-"}, "no %n bucket"},
        {"names past the area", containers(REP_DONE, 0, 3, 3, string(CONTAINER_LIST_AREA, 'x')), 2, 0, 2, {"-", "-"}, ""},
        {"a count beyond the room", containers(REP_DONE, 0, 5, 5, string("a\0b\0c\0d\0e\0", 10)), 2, 0, 2,
         {"a", "b"}, ""},
        {"one place named twice", D::Cat({containers(REP_LIST_CONTAINERS, 0, 1, 0, string("a\0", 2)),
                                          containers(REP_DONE, 0, 1, 1, string("b\0", 2))}),
         2, 0, 1, {"b", "-"}, ""},
        {"negative counts", containers(REP_DONE, 0, -1, 0, ""), 2, -1, 2, {"-", "-"},
         "Failed to receive response from qvpolicyd.\n"},
        {"record of another type", D::Cat({containers(REP_LIST_CONTAINERS, 0, 1, 1, e), D::Rec(REP_NAME, "x", 1)}), 2,
         -1, 1, {"-", "-"}, "Failed to receive response from qvpolicyd.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        daemon->ClearScripts();
        daemon->Script(REP_LIST_CONTAINERS, c.answer);
        // In "one place named twice" the first answer has a current count of 0, so the next answer
        // starts at place 0 again and b replaces a.
        Listed l = list_containers(c.room);
        EXPECT_EQ(c.result, l.result);
        EXPECT_EQ(c.cnt, l.cnt);
        EXPECT_EQ(c.names, l.names);
        // The daemon's text must arrive unchanged. "no %n bucket" would come out differently, or
        // do damage, if it were used as a format string.
        EXPECT_EQ(c.err, l.err);
        EXPECT_TRUE(l.sentinel_kept);
    }
    objs_header_info_t req;
    auto reqs = daemon->Requests();
    ASSERT_EQ(0, pol_decode_objs_header(reqs.back().payload.data(), reqs.back().payload.size(), &req));
    EXPECT_EQ(2, req.max_cnt);
    EXPECT_STREQ("secret", req.password);
    EXPECT_STREQ("https://objs.qvhost2", req.url);
    // The request went over the local link, which is why the password could be sent without
    // qvpol_set_objs_cleartext being turned on.
    EXPECT_TRUE(reqs.back().local);
}

// A C caller's array need not be cleared: what it holds is neither freed
// nor kept track of; only the names the call stored there are the
// caller's to free, also when the answer breaks off half-way.
TEST_F(DaemonTest, ContainerListLeavesTheCallersOwnEntriesAlone)
{
    using std::string;
    // An array on the stack, so a call that wrongly freed one of the caller's old entries would
    // hand free a pointer that malloc did not return.
    char junk[] = "left over by the caller";
    struct Case {
        const char *what;
        Bytes answer;
        int result;
        // "junk" is a place the call left alone and "-" one it set to null. In the broken-off row
        // the first two places were filled and taken back, and the last two must still hold the
        // caller's pointer.
        std::vector<string> names;
    } cases[] = {
        {"answered", D::Cat({containers(REP_LIST_CONTAINERS, 0, 2, 2, string("a\0b\0", 4)),
                             containers(REP_DONE, 0, 1, 1, string("c\0", 2))}),
         0, {"a", "b", "c", "junk"}},
        {"broken off", D::Cat({containers(REP_LIST_CONTAINERS, 0, 2, 2, string("a\0b\0", 4)), D::Rec(REP_NAME, "x", 1)}),
         -1, {"-", "-", "junk", "junk"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        daemon->ClearScripts();
        daemon->Script(REP_LIST_CONTAINERS, c.answer);
        char *list[4] = {junk, junk, junk, junk};
        int cnt = 4;
        char err[256] = "";
        EXPECT_EQ(c.result, qvpol_get_container_list("/mnt/qvfs1", "https://objs.qvhost2", 2, 9, "user", "secret", 0,
                                                     "/etc/ca.pem", "", &cnt, list, err, sizeof err));
        std::vector<string> names;
        for (char *&e : list) {
            // Compares the pointer, not the text, to tell the caller's own entry from a name the
            // call allocated. The allocated ones are freed here.
            names.push_back(e == junk ? "junk" : e == nullptr ? "-" : e);
            if (e != junk)
                free(e);
        }
        EXPECT_EQ(c.names, names);
    }
}

TEST_F(DaemonTest, ContainerListArgumentsAreCheckedFirst)
{
    Listed l = list_containers(0);
    EXPECT_EQ(-1, l.result);
    EXPECT_EQ("cnt 0 must be greater than 0.\n", l.err);
    // One character over the limit of 255 that the error text names.
    std::string big(256, 'u');
    char *list[1] = {nullptr};
    int cnt = 1;
    char err[256];
    EXPECT_EQ(-1, qvpol_get_container_list("/mnt/qvfs1", "u", 2, 9, big.c_str(), "p", 0, "", "", &cnt, list, err,
                                           sizeof err));
    EXPECT_STREQ("username too long (max 255).\n", err);
    EXPECT_EQ(-1, qvpol_get_container_list("/mnt/qvfs1", nullptr, 2, 9, "u", "p", 0, "", "", &cnt, list, err,
                                           sizeof err));
    EXPECT_STREQ("url cannot be NULL.\n", err);
    // All the refusals above must come before anything is sent, so the daemon's log is still
    // empty.
    EXPECT_TRUE(daemon->Requests().empty());
}

// A request that carries a password is refused for a daemon on another host until clear text is
// allowed. The refusal must come before sending, hence the empty request log after the first call.
TEST_F(DaemonTest, CredentialsGoToARemoteDaemonOnlyWhenAllowed)
{
    server_host = "qvhost2";    // reached over TCP
    daemon->Script(REP_LIST_CONTAINERS, containers(REP_DONE, 0, 0, 0, ""));
    Listed l = list_containers(1);
    EXPECT_EQ(-1, l.result);
    EXPECT_NE(std::string::npos, l.err.find("clear text")) << l.err;
    EXPECT_TRUE(daemon->Requests().empty());
    qvpol_set_objs_cleartext(1);
    l = list_containers(1);
    // The setting belongs to no stream or call, so it is turned off again before the checks; a
    // failed ASSERT below would otherwise leave it on for later tests.
    qvpol_set_objs_cleartext(0);
    EXPECT_EQ(0, l.result);
    ASSERT_EQ(1u, daemon->Requests().size());
    EXPECT_FALSE(daemon->Requests()[0].local);
}

// The table pairs the connection arguments with either the URL that must be sent or the text of
// the refusal. A port of 0 is left out of the URL, provider 1 adds /namespace before the
// container, and a virtual host carries the bucket in the host name, so the path stays empty.
TEST_F(DaemonTest, ConnectivityChecks)
{
    struct Case {
        const char *what;
        int provider, https, vhost;
        const char *host;
        int port;
        const char *container;
        int auth;
        const char *user, *pass, *cacert;
        const char *url;    // sent; null: refused before sending with err
        const char *err;
    } cases[] = {
        {"namespace service", 1, 0, 0, "objs.qvhost2", 8080, "bkt", 0, "", "", "", "http://objs.qvhost2:8080/namespace/bkt", ""},
        {"no port, no container", 1, 0, 0, "objs.qvhost2", 0, "", 0, "", "", "", "http://objs.qvhost2/namespace", ""},
        {"virtual host", 2, 1, 1, "bkt.objs.qvhost2", 443, "BKT", 9, "k", "s", "/ca.pem", "https://bkt.objs.qvhost2:443", ""},
        {"s3 with container", 4, 0, 0, "objs.qvhost2", 0, "bkt", 9, "k", "s", "", "http://objs.qvhost2/bkt", ""},
        {"virtual host elsewhere", 1, 0, 1, "h", 0, "b", 0, "", "", "", nullptr,
         "virtual hosting is only valid for AWS S3 REST interface.\n"},
        {"virtual host without bucket", 2, 0, 1, "h", 0, "", 9, "k", "s", "", nullptr,
         "bucket name is required for virtual hosting style.\n"},
        {"other signature", 5, 0, 0, "h", 0, "", 4, "k", "s", "", nullptr,
         "Only AWS Signature Version 2 is supported  for AWS S3 authentication.\n"},
        {"no host", 1, 0, 0, "", 0, "", 0, "", "", "", nullptr, "host name cannot be NULL.\n"},
        {"bucket not the host's prefix", 2, 0, 1, "objs.qvhost2", 0, "bkt", 9, "k", "s", "", nullptr,
         "bucket (bkt) must be the prefix of host(objs.qvhost2) if virtual hosting style is used.\n"},
        {"s3 without keys", 9, 0, 0, "h", 0, "", 9, "k", "", "", nullptr,
         "access key ID and secret access key must be specified for AWS S3 protocol.\n"},
        {"https without certificates", 1, 1, 0, "h", 0, "", 0, "", "", "", nullptr,
         "cacertfile or capath must be specified to use https.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        daemon->ClearScripts();
        daemon->Script(REP_CHECK_OBJS_CONN, D::Done(0));
        size_t before = daemon->Requests().size();
        char err[256] = "";
        int r = qvpol_was_connectivity("/mnt/qvfs1", c.provider, c.https, c.vhost, c.host, c.port, c.container, c.auth,
                                       c.user, c.pass, 0, c.cacert, "", err, sizeof err);
        // The script is set for refused rows too. What proves a refusal is the exact text here
        // together with the unchanged request count below.
        EXPECT_STREQ(c.err, err);
        auto reqs = daemon->Requests();
        if (c.url == nullptr) {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(before, reqs.size());
            continue;
        }
        EXPECT_EQ(0, r);
        ASSERT_EQ(before + 1, reqs.size());
        was_conn_info_t w;
        ASSERT_EQ(0, pol_decode_was_conn_info(reqs.back().payload.data(), reqs.back().payload.size(), &w));
        EXPECT_STREQ(c.url, w.url);
        // The container is sent as the caller wrote it. The virtual host row gives BKT for the
        // host bkt.objs.qvhost2: the prefix test ignores case, but the record keeps the capitals.
        EXPECT_STREQ(c.container, w.container);
        EXPECT_EQ(c.vhost, w.vhost);
    }
    was_conn_stat_t st = {};
    st.retCode = 6;
    // The doubled signs store the text "denied %s %n", which must reach the caller literally.
    snprintf(st.errMsg, sizeof st.errMsg, "denied %%s %%n");
    uint8_t buf[WAS_CONN_STAT_SIZE];
    pol_encode_was_conn_stat(&st, buf, sizeof buf);
    daemon->ClearScripts();
    // The count of 1 limits this script to the first check; the second check then gets the
    // REP_NAME record, which is no valid answer and must give -1.
    daemon->Script(REP_CHECK_OBJS_CONN, D::Rec(REP_DONE, buf, sizeof buf), 1);
    daemon->Script(REP_CHECK_OBJS_CONN, D::Rec(REP_NAME, "x", 1));
    char err[256];
    EXPECT_EQ(6, qvpol_was_connectivity("/mnt/qvfs1", 1, 0, 0, "h", 0, "", 0, "", "", 0, "", "", err, sizeof err));
    EXPECT_STREQ("denied %s %n", err);
    EXPECT_EQ(-1, qvpol_was_connectivity("/mnt/qvfs1", 1, 0, 0, "h", 0, "", 0, "", "", 0, "", "", err, sizeof err));
    EXPECT_STREQ("Failed to receive response from qvpolicyd.\n", err);
}

TEST_F(DaemonTest, ReloadObjectStoreConfiguration)
{
    char err[256] = "";
    // The kind is matched without regard to case but sent as typed, with its terminator, so the
    // payload is the five bytes of "OBJS".
    EXPECT_EQ(0, qvpol_reload_config("/mnt/qvfs1", "OBJS", err, sizeof err));
    auto reqs = daemon->Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(REP_RELOAD_CONFIG, reqs[0].code);
    EXPECT_EQ((Bytes{'O', 'B', 'J', 'S', 0}), reqs[0].payload);
    EXPECT_EQ(22, qvpol_reload_config("/mnt/qvfs1", "xml", err, sizeof err));
    EXPECT_STREQ("Invaid config type, only 'objs' is supported.\n", err);
    // A status from the daemon is returned as it is, with a general text. The other two failures
    // differ: an unknown kind gives 22, and a path that is not a policy root gives 107.
    daemon->SetStatus(REP_RELOAD_CONFIG, 4);
    EXPECT_EQ(4, qvpol_reload_config("/mnt/qvfs1", "objs", err, sizeof err));
    EXPECT_STREQ("REP_RELOAD_CONFIG command failed.\n", err);
    EXPECT_EQ(107, qvpol_reload_config("/mnt/qvfs1/gold/sub", "objs", err, sizeof err));
}

}  // namespace
