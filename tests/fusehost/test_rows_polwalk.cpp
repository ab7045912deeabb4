// Storage policies on a real mount, with the stand-in policy daemon: a
// directory assigned a policy inheriting "gold" and walked (every entry's
// event attribute carries the key), what the interface says of its paths,
// the report, the rescan of its files when a switch of "gold" turns on,
// reconcile, the skip, truncate and retrieve walks, and unassign.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <sys/mount.h>
#include <algorithm>
#include <set>
#include <thread>
#include <tuple>
#include <sstream>
#include "tests/fusehost/poldaemon_mount.h"
#include "tests/poltree/postrestore_run.h"

namespace {

using polmnt::PolMount;

// The first len bytes of a file read past every cache ("" on failure).
std::string ReadDirect(const std::string &path, size_t len)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    void *buf = nullptr;
    if (fd < 0 || posix_memalign(&buf, 4096, len) != 0) {
        if (fd >= 0)
            close(fd);
        return "";
    }
    ssize_t n = pread(fd, buf, len, 0);
    std::string out = n > 0 ? std::string(static_cast<char *>(buf), static_cast<size_t>(n)) : "";
    free(buf);
    close(fd);
    return out;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The tree assigned in every row: a file with data, one with more, an
// empty one.
const char *const kTree[] = {"proj", "proj/one", "proj/a", "proj/a/two", "proj/a/b", "proj/a/b/three"};

class PolicyRows : public PolMount {
protected:
    qvpol_hndl_t *hndl = nullptr;
    uint64_t key = 0;

    void SetUp() override
    {
        PolMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        mkdirs("proj/a/b");
        mkdirs("plain");
        file("proj/one", 10, true);
        file("proj/a/two", 8192, true);
        file("proj/a/b/three", 0, false);
        ASSERT_EQ(0, qvpol_open(mnt.c_str(), &hndl, err, sizeof err)) << err;
        ASSERT_EQ(0, qvpol_create_by_str(hndl, "gold", "dedup=on,dedup_min_size=0", err, sizeof err)) << err;
    }
    void TearDown() override
    {
        if (hndl != nullptr)
            qvpol_close(&hndl);
        PolMount::TearDown();
    }
    // proj assigned a policy inheriting "gold" and walked.
    void Assign(int want_files = 3)
    {
        qvp_progress_t *pr = nullptr;
        ASSERT_EQ(0, qvpol_assign(p("proj").c_str(), "gold", &key, 0, &pr, err, sizeof err)) << err;
        int files = -1;
        ASSERT_EQ(0, Finish(&pr, &files)) << err;
        EXPECT_EQ(want_files, files);
    }
    std::string keyfile(uint64_t k) { return mnt + "/.rep_private/config/key_" + std::to_string(k); }
    // A walk of proj with the key: its result.
    int Walk(qvpol_op_t op, unsigned tags)
    {
        struct stat64 st;
        if (lstat64(p("proj").c_str(), &st) != 0)
            return -200;
        qvp_progress_t *pr = nullptr;
        std::string path = p("proj");
        int r = qvpol_tree_walk(path.data(), op, tags, key, &st, &pr, err, sizeof err);
        return r != 0 ? r : Finish(&pr);
    }
    // The daemon knows the policy of proj, which inherits gold, with
    // deduplication on.
    void DaemonKnowsProj()
    {
        pol_summary_t sum = {};
        sum.polsum_fsid = polmnt::StandinFsid();
        sum.polsum_key = key;
        sum.polsum_flags = POL_DEDUP;
        snprintf(sum.polsum_inherit, sizeof sum.polsum_inherit, "gold");
        snprintf(sum.polsum_mount, sizeof sum.polsum_mount, "%s", p("proj").c_str());
        uint8_t buf[1024];
        int n = pol_encode_summary(&sum, buf, sizeof buf);
        ASSERT_GT(n, 0);
        pold->Script(REP_LIST_SUMMARY, SimQvpold::Cat({SimQvpold::Rec(REP_LIST_SUMMARY, buf, static_cast<size_t>(n)),
                                                        SimQvpold::Done(0)}));
    }
};

TEST_F(PolicyRows, AssignWritesTheKeyEverywhere)
{
    Assign();
    EXPECT_EQ(static_cast<uint64_t>(ino("proj")), key) << "a new root's key is its inode number";
    EXPECT_TRUE(ReadWholeFile(keyfile(key)).find("gold") != std::string::npos) << "the key's policy file";
    for (const char *rel : kTree) {
        event_attr_t a;
        ASSERT_TRUE(attr(rel, &a)) << rel;
        EXPECT_EQ(key, a.blk_key) << rel;
        EXPECT_EQ(std::string(rel) == "proj", (a.blk_flags & BLK_POLICY_ROOT) != 0) << rel;
    }
    EXPECT_FALSE(has_attr("plain"));
}

// What the interface says of each kind of path, and the policy loaded by
// the key it gives.
TEST_F(PolicyRows, StatKindsAndLoadByKey)
{
    Assign();
    struct {
        const char *rel;
        qvpol_type_t type;
        bool keyed;
    } rows[] = {
        {"proj", QVPOL_TYPE_POLICY_ROOT, true},
        {"proj/a", QVPOL_TYPE_BELOW_ROOT, true},
        {"proj/a/two", QVPOL_TYPE_BELOW_ROOT, true},
        {"plain", QVPOL_TYPE_NONE, false},
    };
    for (auto &r : rows) {
        qvpol_stat_t st{};
        ASSERT_EQ(0, qvpol_stat(p(r.rel).c_str(), &st, err, sizeof err)) << r.rel << ": " << err;
        EXPECT_EQ(r.type, st.Qvpol_Type) << r.rel;
        EXPECT_EQ(r.keyed ? key : 0, st.Qvpol_KeyNbr) << r.rel;
        EXPECT_EQ(static_cast<uint64_t>(ino(r.rel)), st.Qvpol_Inum) << r.rel;
        EXPECT_EQ(polmnt::StandinFsid(), st.Qvpol_FsId) << r.rel;
    }
    Qvp_t *q = nullptr;
    ASSERT_EQ(0, qvpol_load(hndl, nullptr, key, &q, err, sizeof err)) << err;
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(key, q->qvp_key);
    EXPECT_TRUE(q->qvp_dedup_onoff) << "inherited from gold";
    qvp_free(&q);
    EXPECT_NE(0, qvpol_load(hndl, nullptr, key + 1000, &q, err, sizeof err)) << "no policy of that key";
    EXPECT_EQ(nullptr, q);
}

TEST_F(PolicyRows, ReportOfADirectoryAndAFile)
{
    Assign();
    struct {
        const char *rel;
        int flag;
        std::vector<std::string> lines;  // the report's first lines
    } rows[] = {
        {"proj", FTW_D,
         {p("proj") + ": [ " + std::to_string(key) + " " + std::to_string(ino("proj")) + "] ROOT "}},
        {"proj/a/two", FTW_F,
         {p("proj/a/two"), "   policy: " + std::to_string(key) + "    inode: " + std::to_string(ino("proj/a/two")),
          "    flags: NO_TAG"}},
    };
    for (auto &r : rows) {
        struct stat64 st;
        ASSERT_EQ(0, lstat64(p(r.rel).c_str(), &st));
        FILE *out = tmpfile();
        report_filespace_to(out, p(r.rel).c_str(), QVPOL_OP_REPORT, 3, &st, r.flag);
        rewind(out);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0)
            text.append(buf, n);
        fclose(out);
        std::string want;
        for (auto &l : r.lines)
            want += l + "\n";
        EXPECT_EQ(want, text.substr(0, want.size())) << r.rel << ":\n" << text;
        if (r.flag == FTW_F) {
            EXPECT_NE(std::string::npos, text.find("     size:         8192 disk blocks: ")) << text;
        }
    }
}

TEST_F(PolicyRows, ReassignUnchangedThenUnassign)
{
    Assign();
    uint64_t again = 0;
    qvp_progress_t *pr = nullptr;
    ASSERT_EQ(0, qvpol_assign(p("proj").c_str(), "gold", &again, 0, &pr, err, sizeof err)) << err;
    EXPECT_EQ(key, again);
    EXPECT_EQ(nullptr, pr) << "the same policy again starts no walk";

    // The policy file was put in place by a rename from the store's
    // temporary directory (a longer name); unassign removes it.
    ASSERT_EQ(0, qvpol_unassign(p("proj").c_str(), &pr, err, sizeof err)) << err;
    ASSERT_EQ(0, Finish(&pr)) << err;
    for (const char *rel : kTree)
        EXPECT_FALSE(has_attr(rel)) << rel;
    EXPECT_FALSE(Exists(keyfile(key))) << "the key's policy file is removed";
    qvpol_stat_t st{};
    ASSERT_EQ(0, qvpol_stat(p("proj").c_str(), &st, err, sizeof err)) << err;
    EXPECT_EQ(QVPOL_TYPE_NONE, st.Qvpol_Type);
}

// A tree restored from elsewhere carries another key: reconcile rewrites
// it everywhere.
TEST_F(PolicyRows, ReconcileRewritesTheKeys)
{
    Assign();
    policy_file("key_4242", "inherit=gold\n");
    for (const char *rel : kTree)
        set_attr(rel, 4242, std::string(rel) == "proj" ? BLK_POLICY_ROOT : 0);
    uint64_t rec = 0;
    qvp_progress_t *pr = nullptr;
    ASSERT_EQ(0, qvpol_assign_ext(p("proj").c_str(), "gold", &rec, 1, 0, &pr, err, sizeof err)) << err;
    EXPECT_EQ(key, rec);
    ASSERT_EQ(0, Finish(&pr)) << err;
    for (const char *rel : kTree) {
        event_attr_t a;
        ASSERT_TRUE(attr(rel, &a)) << rel;
        EXPECT_EQ(key, a.blk_key) << rel;
    }
}

// A switch of "gold" turned on asks the client to ingest again every file
// with data below each root of a policy inheriting it (one blocklet event
// per such file; with no local manager registered here the client refuses
// each, which the library logs and passes over).
TEST_F(PolicyRows, ASwitchTurnedOnRescansTheDependants)
{
    Assign();
    DaemonKnowsProj();
    auto events = [&] {
        std::string l = log.take();
        std::multiset<ino_t> inos;
        const std::string tag = "send_blocklet_event failed, fsid ";
        for (size_t at = l.find(tag); at != std::string::npos; at = l.find(tag, at + 1)) {
            unsigned long fs = 0;
            long i = 0;
            if (sscanf(l.c_str() + at + tag.size(), "0x%lx inode %ld", &fs, &i) == 2)
                inos.insert(static_cast<ino_t>(i));
        }
        return inos;
    };
    events();
    // The same switches again: nothing to rescan.
    ASSERT_EQ(0, qvpol_update_by_str(hndl, "gold", "dedup=on,dedup_min_size=0", err, sizeof err)) << err;
    EXPECT_TRUE(events().empty());
    ASSERT_EQ(0, qvpol_update_by_str(hndl, "gold", "dedup=on,dedup_min_size=0,trunc=on", err, sizeof err)) << err;
    EXPECT_EQ((std::multiset<ino_t>{ino("proj/one"), ino("proj/a/two")}), events())
        << "the empty file has nothing to ingest";
    bool asked = false;
    for (auto &r : pold->Requests())
        asked = asked || r.code == REP_LIST_SUMMARY;
    EXPECT_TRUE(asked);
}

// With the local data-management manager registered, the blocklet events
// the client is sent arrive there as entries of the file system's blocklet
// event file: one per file when the tree is assigned, one per file with
// data when a switch of "gold" turns on.
TEST_F(PolicyRows, BlockletEntriesReachARegisteredLocalManager)
{
    RegisterDmManager();
    if (HasFatalFailure())
        return;
    Assign();
    using Row = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;  // inode, key, offset, length
    auto rows = [&](size_t from) {
        std::multiset<Row> out;
        std::vector<dm_blocklet_entry_t> es = EventEntries(DM_EVENT_BLOCKLET);
        for (size_t i = from; i < es.size(); i++) {
            EXPECT_EQ(BLOCKLET_MARKER, es[i].blk_marker);
            EXPECT_EQ(polmnt::kGen, es[i].blk_gen);
            out.insert({es[i].blk_ino, es[i].blk_key, es[i].blk_offset, es[i].blk_length});
        }
        return out;
    };
    auto ino64 = [&](const char *rel) { return static_cast<uint64_t>(ino(rel)); };
    EXPECT_EQ((std::multiset<Row>{{ino64("proj/one"), key, 0, 10},
                                  {ino64("proj/a/two"), key, 0, 8192},
                                  {ino64("proj/a/b/three"), key, 0, 0}}),
              rows(0))
        << "every file newly assigned, directories none";
    EXPECT_EQ(std::string::npos, log.take().find("send_blocklet_event failed"));

    DaemonKnowsProj();
    size_t before = EventEntries(DM_EVENT_BLOCKLET).size();
    ASSERT_EQ(0, qvpol_update_by_str(hndl, "gold", "dedup=on,dedup_min_size=0,trunc=on", err, sizeof err)) << err;
    EXPECT_EQ((std::multiset<Row>{{ino64("proj/one"), key, 0, 10}, {ino64("proj/a/two"), key, 0, 8192}}),
              rows(before))
        << "the rescan asks again for the files with data";
    EXPECT_TRUE(EventEntries(DM_EVENT_BLOCKLET_TRUNCATE).empty()) << "nothing is tagged: nothing to truncate";
}

// The skip, truncate and retrieve walks over an assigned tree.
TEST_F(PolicyRows, SkipTruncateAndRetrieveWalks)
{
    file("proj/sparse", 100, false);
    Assign(4);
    auto walk = [&](qvpol_op_t op, unsigned tags) { return Walk(op, tags); };

    // Skip: the update rule sets the tags outside the mask 0x099C and
    // clears the skip flags (and the root flags) inside it.
    set_attr("proj/one", key, BLK_NODEDUP | BLK_NOREP | BLK_TAG_PRESENT);
    EXPECT_EQ(0, walk(QVPOL_OP_SKIP, BLK_NOTRUNC | BLK_REP_STALE)) << err;
    event_attr_t a;
    ASSERT_TRUE(attr("proj/one", &a));
    EXPECT_EQ(BLK_TAG_PRESENT | BLK_REP_STALE, a.blk_flags);
    ASSERT_TRUE(attr("proj/a/two", &a));
    EXPECT_EQ(BLK_REP_STALE, a.blk_flags);
    ASSERT_TRUE(attr("proj", &a));
    EXPECT_EQ(BLK_REP_STALE, a.blk_flags) << "the start directory's root flag lies in the mask";

    // Truncate: files whose data is stored nowhere else keep it.
    EXPECT_EQ(0, walk(QVPOL_OP_TRUNCATE, 0)) << err;
    EXPECT_EQ(std::string(8192, 'q'), ReadDirect(p("proj/a/two"), 8192));

    // Retrieve: only the file with fewer blocks than its size is asked
    // back from the file system.
    EXPECT_EQ(0, walk(QVPOL_OP_RETRIEVE, 0)) << err;
}

// A file whose data lives elsewhere (sized, no blocks, the read event on)
// is asked back by the retrieve walk: the read event, naming the file and
// its whole size, reaches a session of this test through the local manager
// process, and the session's answer is the walk's result. (The session
// cannot write the data back first here: the stand-in manager serves no
// request of the client, such as the allocation that write needs, while it
// waits for the event's answer.)
class RetrieveRows : public PolicyRows {
protected:
    static constexpr uint64_t kLen = 8192;
    dm_sessid_t sid = 0;
    RetrieveRows() { read_watched = {"stored"}; }
    void TearDown() override
    {
        if (sid != 0) {
            EXPECT_EQ(0, dm_destroy_session(sid)) << strerror(errno);
        }
        PolicyRows::TearDown();
    }
};

TEST_F(RetrieveRows, TheSessionsAnswerIsTheRetrieveWalksResult)
{
    file("proj/stored", kLen, false);
    Assign(4);
    ASSERT_EQ(0, dm_create_session(0, "qvhost1 retrieve", &sid)) << strerror(errno);
    dm_fsid_t fsid = polmnt::StandinFsid();
    void *fsh = nullptr;
    size_t fsl = 0;
    ASSERT_EQ(0, dm_make_fshandle(&fsid, &fsh, &fsl));
    dm_eventset_t reads = 1ull << DM_EVENT_READ;
    EXPECT_EQ(0, dm_set_disp(sid, fsh, fsl, polmnt::kNoToken, &reads, DM_EVENT_MAX)) << strerror(errno);
    dm_handle_free(fsh, fsl);
    ASSERT_FALSE(HasFailure());
    // The session's wait must not hold the walk's requests: every request
    // on a descriptor of its own from here on.
    dm_release_dmfd();
    std::vector<uint8_t> want(DM_FILE_HANDLE_LEN);
    DmHandleEncode(want.data(), polmnt::StandinFsid(), ino("proj/stored"), polmnt::kGen);

    struct {
        const char *what;
        dm_response_t response;
        int reterrno;
        int walk;           // the walk's result
    } cases[] = {
        {"continue: the walk completes", DM_RESP_CONTINUE, 0, 0},
        {"abort with EIO: the walk fails at the file", DM_RESP_ABORT, EIO, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One event taken (its wait bounded) and answered, whatever it is.
        std::vector<uint8_t> msg(2048);
        int responded = -1;
        std::thread session([&] {
            size_t rlen = 0;
            if (dm_get_events(sid, 20000000, 1, msg.size(), msg.data(), &rlen) != 0 || rlen < DM_EVMSG_HDR_SIZE) {
                msg.clear();
                return;
            }
            msg.resize(rlen);
            auto token = static_cast<dm_token_t>(DmGet32(msg.data(), rlen, DM_EVMSG_TOKEN));
            responded = dm_respond_event(sid, token, c.response, c.reterrno, 0, nullptr);
        });
        err[0] = '\0';
        int walked = Walk(QVPOL_OP_RETRIEVE, 0);
        session.join();
        ASSERT_FALSE(msg.empty()) << "no read event\n" << ReadWholeFile(dir + "/dmmgr.log") << h->Log();
        EXPECT_EQ(0, responded) << strerror(errno);
        EXPECT_EQ(c.walk, walked) << err;
        EXPECT_EQ(c.walk == 0 ? ""
                              : "QvPolicy (_qvpol_tree_walk_nftw64_callback): Error on '" + p("proj/stored") +
                                    "'.\nRetrieve Failed",
                  std::string(err));
        ASSERT_EQ(uint32_t{DM_EVENT_READ}, DmGet32(msg.data(), msg.size(), DM_EVMSG_TYPE));
        const uint8_t *pay = msg.data() + DM_EVMSG_HDR_SIZE;
        size_t paylen = msg.size() - DM_EVMSG_HDR_SIZE;
        uint32_t at = DmGet32(pay, paylen, 0), hlen = DmGet32(pay, paylen, 4);
        ASSERT_LE(at + static_cast<size_t>(hlen), paylen);
        EXPECT_EQ(want, std::vector<uint8_t>(pay + at, pay + at + hlen)) << "the file without its blocks";
        EXPECT_EQ(0u, DmGet64(pay, paylen, 8));
        EXPECT_EQ(kLen, DmGet64(pay, paylen, 16)) << "its whole size";
    }
    // Only that file was asked for, once per walk.
    std::string dmlog = ReadWholeFile(dir + "/dmmgr.log");
    size_t reads_handed = 0;
    for (size_t i = dmlog.find("handed 16 "); i != std::string::npos; i = dmlog.find("handed 16 ", i + 1))
        reads_handed++;
    EXPECT_EQ(2u, reads_handed) << dmlog;
    event_attr_t a;
    ASSERT_TRUE(attr("proj/stored", &a));
    EXPECT_EQ(key, a.blk_key);
}

// qvpostrestore over a tree restored on the mount: files with and without
// blocks under no policy, an object-store policy, a deduplication policy
// with a subdirectory, a built-in policy, a relation point of the tiering
// product; below it a link to a directory outside and (as root) a bind
// mount, whose sparse files must stay.
class PostRestoreRows : public PolMount {
protected:
    std::string outside, logpath;
    dm_sessid_t sid = 0;

    void SetUp() override
    {
        PolMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        outside = dir + "/outside";
        logpath = dir + "/qvpostrestore.out";
        FILE *f = fopen((cfgdir + "/objs.conf").c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("objs_id=qvobj1,access_host_ports=qvhost1,namespaces=qvns1\n", f);
        fclose(f);
        qvpol_hndl_t *hn = nullptr;
        ASSERT_EQ(0, qvpol_open(mnt.c_str(), &hn, err, sizeof err)) << err;
        EXPECT_EQ(0, qvpol_create_by_str(hn, "cold", "objs=on,objs_id=qvobj1,objs_namespace=qvns1", err, sizeof err))
            << err;
        EXPECT_EQ(0, qvpol_create_by_str(hn, "gold", "dedup=on", err, sizeof err)) << err;
        qvpol_close(&hn);
        policy_file("key_10", "inherit=cold\n");
        policy_file("key_20", "inherit=gold\n");
        ASSERT_EQ(0, dm_create_session(0, "qvhost1 post-restore", &sid)) << strerror(errno);
    }
    void TearDown() override
    {
        if (sid != 0)
            dm_destroy_session(sid);
        PolMount::TearDown();
    }

    // The restored state, made afresh.
    void Restore()
    {
        for (const char *d : {"plain", "objs", "dedup", "builtin", "tw"})
            std::filesystem::remove_all(p(d));
        std::filesystem::remove_all(outside);
        mkdirs("plain");
        file("plain/nob", 100, false);
        file("plain/alloc", 4096, true);
        file("plain/empty", 0, false);
        mkdirs("objs");
        file("objs/kept", 100, false);
        file("objs/listed", 100, false);
        file("objs/noattr", 100, false);
        mkdirs("dedup/sub");
        file("dedup/tagged", 100, false);
        file("dedup/untagged", 100, false);
        file("dedup/data", 4096, true);
        file("dedup/sub/deep", 100, false);
        mkdirs("builtin");
        file("builtin/file", 100, false);
        mkdirs("tw/below");
        file("tw/below/file", 100, false);
        std::filesystem::create_directories(outside);
        FILE *f = fopen((outside + "/victim").c_str(), "w");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(0, ftruncate(fileno(f), 100));
        fclose(f);
        ASSERT_EQ(0, symlink(outside.c_str(), p("plain/link").c_str()));
        struct stat st;
        ASSERT_EQ(0, stat(p("plain/nob").c_str(), &st));
        ASSERT_EQ(0, st.st_blocks) << "a sized file without data has no blocks";

        set_attr("objs", 10, BLK_POLICY_ROOT);
        set_attr("objs/kept", 10, BLK_OBJID_PRESENT);
        set_attr("objs/listed", 10, 0);
        set_attr("dedup", 20, BLK_POLICY_ROOT);
        set_attr("dedup/tagged", 20, BLK_TAG_PRESENT);
        set_attr("dedup/untagged", 20, 0);
        set_attr("dedup/data", 20, 0);
        set_attr("dedup/sub/deep", 20, BLK_TAG_PRESENT);
        set_attr("builtin", 0, BLK_POLICY_ROOT);
        set_attr("builtin/file", 0, BLK_TAG_PRESENT);
        // The tiering product's relation point: its attribute, and create,
        // remove and link watched on the directory.
        int fd = ::open(p("tw").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        dm_attrname_t qvea = {{'Q', 'V', 'E', 'A'}};
        uint8_t value[88];
        memset(value, 1, sizeof value);
        EXPECT_EQ(0, dm_set_dmattr_fd(fd, sid, polmnt::kNoToken, &qvea, 0, sizeof value, value)) << strerror(errno);
        dm_eventset_t set = (1ull << DM_EVENT_CREATE) | (1ull << DM_EVENT_REMOVE) | (1ull << DM_EVENT_LINK);
        EXPECT_EQ(0, dm_set_eventlist_fd(fd, sid, polmnt::kNoToken, &set, DM_EVENT_MAX)) << strerror(errno);
        ::close(fd);
    }

    using Result = PostRestoreResult;
    Result Run(std::vector<std::string> args, const std::string &input)
    {
        std::vector<std::string> words{"/usr/bin/qvpostrestore", "-f", logpath};
        words.insert(words.end(), args.begin(), args.end());
        return RunPostRestore(words, input, logpath);
    }
    // The log as its header and its listed paths (relative, sorted).
    std::string Golden(bool removed, std::set<std::string> files)
    {
        std::string g = "Files with no allocated blocks in non-managed directories under " + mnt +
                        ".\nThese files " + (removed ? "were" : "were not") + " removed.\n\n";
        for (const std::string &f : files)
            g += f + "\n";
        return g;
    }
    std::string Sorted(const std::string &log)
    {
        std::istringstream in(log);
        std::string line, head;
        std::set<std::string> files;
        for (int n = 1; std::getline(in, line); n++) {
            if (n <= 3)
                head += line + "\n";
            else
                files.insert(line.compare(0, mnt.size() + 1, mnt + "/") == 0 ? line.substr(mnt.size() + 1)
                                                                              : line);
        }
        for (const std::string &f : files)
            head += f + "\n";
        return head;
    }
};

const char *const kQuestion =
    "File system has deduplicated files stored in blockpool, do you wish to keep them (<y>/n)?";

TEST_F(PostRestoreRows, ListingsLeftoversAndExitStatusPerOptionsAndAnswer)
{
    const std::set<std::string> base = {"plain/nob", "objs/listed", "objs/noattr", "dedup/untagged",
                                        "builtin/file"};
    std::set<std::string> with_dedup = base;
    with_dedup.insert({"dedup/tagged", "dedup/sub/deep"});
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        bool asked;
        std::set<std::string> listed;
        bool dedup_leftovers_removed;
        bool deleted;
    } cases[] = {
        {"keep: answer y", {}, "y\n", true, base, false, false},
        {"keep: end of input", {}, "", true, base, false, false},
        {"drop: answer n", {}, "n\n", true, with_dedup, true, false},
        {"-p keeps every leftover", {"-p"}, "n\n", true, with_dedup, false, false},
        {"-r deletes what it lists", {"-r"}, "y\n", true, base, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Restore();
        if (HasFatalFailure())
            return;
        std::vector<std::string> args = c.args;
        args.push_back(mnt + "/");
        Result r = Run(args, c.input);
        EXPECT_EQ(0, r.rc) << r.err << r.out;
        EXPECT_EQ("Unable to obtain BFST EA for qvpolicyd managed file " + p("objs/noattr") + ": No data available\n",
                  r.err);
        EXPECT_EQ(c.asked, r.out.find(kQuestion) != std::string::npos);
        EXPECT_EQ(Golden(c.deleted, c.listed), Sorted(r.log));
        for (const char *f : {"plain/nob", "objs/listed", "dedup/untagged"})
            EXPECT_EQ(!c.deleted, Exists(p(f))) << f;
        for (const char *f : {"plain/alloc", "plain/empty", "objs/kept", "dedup/tagged", "tw/below/file", "plain/link"})
            EXPECT_TRUE(Exists(p(f))) << f;
        EXPECT_TRUE(Exists(outside + "/victim")) << "beyond a link: never touched";
        for (const char *f : {"dedup", "dedup/tagged", "dedup/data", "dedup/sub/deep"})
            EXPECT_EQ(!c.dedup_leftovers_removed, has_attr(f)) << f;
        for (const char *f : {"objs", "objs/kept", "objs/listed", "builtin", "builtin/file"})
            if (!(c.deleted && c.listed.count(f))) {
                EXPECT_TRUE(has_attr(f)) << "object-store and built-in policies keep their leftovers: " << f;
            }
    }
}

TEST_F(PostRestoreRows, RelationPointHidesItsSubtree)
{
    Restore();
    Result r = Run({"-vv", mnt}, "y\n");
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Directory " + p("tw") + " is under a TW relation point.\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  File is managed by TW, Skipping.\n"));
    EXPECT_EQ(std::string::npos, r.log.find(p("tw/below/file")));
}

// As root: a directory of another file system bind-mounted below the tree
// is neither walked nor changed under -r.
TEST_F(PostRestoreRows, ABindMountBelowStaysUntouched)
{
    Restore();
    std::string src = dir + "/bindsrc", at = p("plain/bind");
    std::filesystem::create_directories(src);
    FILE *f = fopen((src + "/sparse").c_str(), "w");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, ftruncate(fileno(f), 100));
    fclose(f);
    mkdirs("plain/bind");
    if (mount(src.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
    Result r = Run({"-r", mnt}, "y\n");
    umount2(at.c_str(), MNT_DETACH);
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_TRUE(Exists(src + "/sparse"));
    EXPECT_EQ(std::string::npos, r.log.find("sparse"));
    EXPECT_NE(std::string::npos, r.out.find("Skipping " + at + ": not on the file system of " + mnt + ".\n"))
        << r.out;
}

}  // namespace
