// Directory quotas and name spaces on an in-process mount: a directory tree
// listed in a fixture mount table as file system qvfs1 (its mount point has a
// blank, escaped in the table), whose per-file requests a recording kernel
// side answers, and the stand-in manager for the quota records.
#include "dirquota_fixture.h"

namespace qvatest {
namespace {

// Follows a directory quota through the library: a file system name is looked up in the mount
// table, a path under that mount becomes a name such as D:4096, and that name keys the manager's
// quota records. Limits travel to the manager over the connection h, while name space commands and
// the name-to-path lookup go to the recording kernel side. The tests change the fixtures or the
// kernel side's answer, make a call, and check result, reason and what was sent. Result codes are
// not uniform: one manager status can give different numbers in the set, get and list calls.
TEST_F(QvaDirQuota, FindMountDecodesTheMountTable)
{
    char mp[PATH_MAX], why[QVA_REASON_LEN];
    ASSERT_EQ(find_mount("qvfs1", mp, sizeof mp, why), 0);
    EXPECT_EQ(std::string(mp), mnt);    // the blank decoded; another type with the same device passed over
    // A buffer of exactly the path's length has no room for the terminating null, so the lookup
    // fails instead of cutting the path short.
    EXPECT_EQ(find_mount("qvfs1", mp, static_cast<unsigned>(mnt.size()), why), -1);
    EXPECT_EQ(find_mount("qvfs2", mp, sizeof mp, why), -1);
    EXPECT_STREQ(why, "could not find mount point for file system 'qvfs2'");
    // The table writes special characters as a backslash and three octal digits: 040 is a blank,
    // 011 a tab and 134 the backslash itself. The first field is decoded as well, which is why the
    // lookup below asks for "qv fs3".
    WriteMounts("qv\\040fs3 /mnt/a\\011b\\134c zrfs rw 0 0\n");
    ASSERT_EQ(find_mount("qv fs3", mp, sizeof mp, why), 0);
    EXPECT_STREQ(mp, "/mnt/a\tb\\c");
    // A mount served through the FUSE host is listed under the host's type.
    WriteMounts("qvfs1 /mnt/qvfs1 fuse.qvfs rw 0 0\n");
    ASSERT_EQ(find_mount("qvfs1", mp, sizeof mp, why), 0);
    EXPECT_STREQ(mp, "/mnt/qvfs1");
}

TEST_F(QvaDirQuota, PathToName)
{
    char name[QVA_NAME_LEN], why[QVA_REASON_LEN];
    int fd = 99;
    // When a descriptor pointer is passed, the directory stays open and the caller must close it;
    // the absolute lookup below passes null and has nothing to close.
    ASSERT_EQ(DirQuotaPath2Name("qvfs1", QVA_PATH_RELATIVE, const_cast<char *>("projects"), name, sizeof name, &fd,
                                why),
              0);
    EXPECT_STREQ(name, "D:4096");
    EXPECT_GE(fd, 0);
    close(fd);
    std::string abs = mnt + "/projects";
    ASSERT_EQ(DirQuotaPath2Name("qvfs1", QVA_PATH_ABSOLUTE, abs.data(), name, sizeof name, nullptr, why), 0);
    EXPECT_STREQ(name, "D:4096");

    // Relative paths that join to n characters, of short components.
    auto rel = [this](size_t n) {
        std::string r;
        while (r.size() < n - mnt.size() - 1)
            r += "a/";
        r.resize(n - mnt.size() - 1);
        return r;
    };
    std::string other = mnt + "/other", plain = mnt + "/plain.txt", away = top + "/elsewhere",
                missing = mnt + "/missing", longrel = rel(1024);
    // A directory that cannot be opened gives the errno value of the open, here ENOENT; the other
    // refusals give -1 and are told apart by the reason alone.
    const struct {
        const char *name;
        unsigned type;
        std::string path;
        int result;
        std::string reason;
    } cases[] = {
        {"another file system", QVA_PATH_ABSOLUTE, other, -1,
         "Directory '" + other + "' is not in file system 'qvfs1' (it's in 'qvfs2')"},
        {"not a directory", QVA_PATH_ABSOLUTE, plain, -1, "The path '" + plain + "' is not a directory"},
        {"not this system's", QVA_PATH_ABSOLUTE, away, -1,
         "Directory '" + away + "' is not on a known file system.\n"},
        {"missing", QVA_PATH_ABSOLUTE, missing, ENOENT,
         "Error opening directory '" + missing + "': No such file or directory"},
        {"joined path of 1024", QVA_PATH_RELATIVE, longrel, -1, "full path too long"},
        {"path type 3", 3, "projects", -1, "unknown path type: 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = c.path;
        // Filled beforehand so that the empty string checked below proves the call cleared the
        // name on failure.
        snprintf(name, sizeof name, "unset");
        EXPECT_EQ(DirQuotaPath2Name("qvfs1", c.type, p.data(), name, sizeof name, nullptr, why), c.result);
        EXPECT_EQ(std::string(why), c.reason);
        EXPECT_STREQ(name, "");
    }
    // One character shorter joins to 1023 and goes on to the directory.
    std::string fits = rel(1023);
    EXPECT_EQ(DirQuotaPath2Name("qvfs1", QVA_PATH_RELATIVE, fits.data(), name, sizeof name, nullptr, why), ENOENT);
}

TEST_F(QvaDirQuota, SetAndGetByPath)
{
    // Space limits are given in bytes but kept by the manager in blocks of 4096, rounded up: 4097
    // bytes become 2 blocks and come back as 8192, while 4096 stays 1 block.
    QVAQuotaStat_t q = Limits(4097, 4096, 60);
    char projects[] = "projects";
    ASSERT_EQ(QVAdmin_SetDirQuota(h, QVA_QUOTA_DIR_SPACE, QVA_PATH_RELATIVE, projects, &q, reason), 0) << reason;
    EXPECT_STREQ(q.name, "D:4096");
    EXPECT_EQ(q.hard_limit, 8192u);
    EXPECT_EQ(q.amt_used, 4096u);
    ATQuotaRecRD_t kept = sim.fsm.Fixtures().quota_records[SIM_QUOTA_DIRSPACE]["D:4096"];
    EXPECT_EQ(kept.hardlimit, 2u);
    EXPECT_EQ(kept.softlimit, 1u);

    // File counts pass as they are.
    q = Limits(100, 50, 60);
    ASSERT_EQ(QVAdmin_SetDirQuota(h, QVA_QUOTA_DIR_FILES, QVA_PATH_RELATIVE, projects, &q, reason), 0) << reason;
    EXPECT_EQ(sim.fsm.Fixtures().quota_records[SIM_QUOTA_DIRFILES]["D:4096"].hardlimit, 100u);

    QVAQuotaStat_t g;
    ASSERT_EQ(QVAdmin_GetDirQuota(h, QVA_QUOTA_DIR_SPACE, QVA_PATH_RELATIVE, projects, &g, reason), 0) << reason;
    EXPECT_EQ(g.hard_limit, 8192u);
    EXPECT_EQ(g.type, 3u);
    ASSERT_EQ(QVAdmin_GetDirQuota(h, QVA_QUOTA_DIR_FILES, QVA_PATH_RELATIVE, projects, &g, reason), 0) << reason;
    EXPECT_EQ(g.hard_limit, 100u);
    EXPECT_EQ(g.soft_limit, 50u);

    // A path on another file system goes no further than the path.
    std::string other = mnt + "/other";
    // Counted before the call, so the equal count afterwards shows that the path was refused
    // before any quota command went out.
    size_t before = QuotaCommands().size();
    EXPECT_EQ(QVAdmin_SetDirQuota(h, QVA_QUOTA_DIR_SPACE, QVA_PATH_ABSOLUTE, other.data(), &q, reason), -1);
    EXPECT_EQ(std::string(reason), "Directory '" + other + "' is not in file system 'qvfs1' (it's in 'qvfs2')");
    EXPECT_EQ(QuotaCommands().size(), before);
}

TEST_F(QvaDirQuota, SetMapsTheManagersStatuses)
{
    // The state is looked at as well as the error: with quotas off the result is 2 although the
    // error is 0. That is the same number as for a missing name space, so a caller needs the
    // reason to tell the two apart.
    const struct {
        uint32_t state, error;
        int result;
        const char *reason;
    } cases[] = {
        {0, 0, 2, "Quotas are not enabled on this file system."},
        {1, 2, 2, "File or directory namespace not found."},
        {1, 6, 7, "The file system namespace is busy."},
        {1, 5, 25, "This file system does not support Directory Quotas."},
        {1, 13, -1, "Unexpected error(13) from FSM setting file/dir quota."},
    };
    char projects[] = "projects";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case works on its own copy of the fixtures, so a status set for one case does not
        // carry over into the next.
        SimAdminFixtures f = fx;
        f.quotas_state = c.state;
        f.quota_records[SIM_QUOTA_DIRSPACE]["D:4096"] = Record("D:4096", 4, 2, 1, 60, 0, c.error);
        Use(f);
        QVAQuotaStat_t q = Limits(8192, 4096, 60);
        EXPECT_EQ(QVAdmin_SetDirQuota(h, QVA_QUOTA_DIR_SPACE, QVA_PATH_RELATIVE, projects, &q, reason), c.result);
        EXPECT_STREQ(reason, c.reason);
    }
    QVAQuotaStat_t q = Limits(8192, 4096, 60);
    EXPECT_EQ(QVAdmin_SetDirQuota(h, 5, QVA_PATH_RELATIVE, projects, &q, reason), -1);
    EXPECT_STREQ(reason, "Internal Error: Invalid quota type: 5\n");
    // A hard limit without a soft one is refused; the two must be both zero or both set.
    q = Limits(4096, 0, 60);
    EXPECT_EQ(QVAdmin_SetDirQuota(h, QVA_QUOTA_DIR_SPACE, QVA_PATH_RELATIVE, projects, &q, reason), -1);
    EXPECT_STREQ(reason, "Quota hard and soft limits must both be either zero or non-zero, HL = 4096, SL = 0.");
    Reinit(1000);
    // The restart leaves the old handle behind, so a new connection is made before the privilege
    // check is tried.
    h = FsmConnect();
    ASSERT_GE(h, 0);
    EXPECT_EQ(QVAdmin_SetDirQuota(h, QVA_QUOTA_DIR_SPACE, QVA_PATH_RELATIVE, projects, &q, reason), 1);
    EXPECT_STREQ(reason, "Access denied (administrator only).");
}

TEST_F(QvaDirQuota, GetByNameMapsTheManagersStatuses)
{
    // These numbers differ from those of the set call: status 5 gives 2 here but 25 there, and the
    // reasons are worded differently.
    const struct {
        uint32_t state, error;
        int result;
        const char *reason;
    } cases[] = {
        {1, 0, 0, ""},
        {0, 0, 2, "quotas disabled"},
        {1, 2, 2, "no such namespace"},
        {1, 5, 2, "no DQ support in FSM"},
        {1, 6, 7, "namespace is busy"},
        {1, 13, -1, "error from FSM: 13"},
    };
    char name[] = "D:4096";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        SimAdminFixtures f = fx;
        f.quotas_state = c.state;
        f.quota_records[SIM_QUOTA_DIRSPACE]["D:4096"] = Record("D:4096", 4, 2, 1, 60, 0, c.error);
        Use(f);
        QVAQuotaStat_t q;
        EXPECT_EQ(QVAdmin_GetDirQuotaByName(h, QVA_QUOTA_DIR_SPACE, name, &q, reason), c.result);
        EXPECT_STREQ(reason, c.reason);
        if (c.result == 0) {
            // The record holds 4 blocks, returned as 4 * 4096 = 16384 bytes.
            EXPECT_EQ(q.hard_limit, 4u * 4096);
        }
    }
    QVAQuotaStat_t q;
    EXPECT_EQ(QVAdmin_GetDirQuotaByName(h, 5, name, &q, reason), -1);
    EXPECT_STREQ(reason, "unknown quota type: 5\n");
    EXPECT_EQ(QVAdmin_GetDirQuotaByName(h + 1, QVA_QUOTA_DIR_SPACE, name, &q, reason), -1);
    EXPECT_STREQ(reason, "invalid fshandle");
    std::string n256(256, 'D');
    EXPECT_EQ(QVAdmin_GetDirQuotaByName(h, QVA_QUOTA_DIR_SPACE, n256.data(), &q, reason), -1);
    SimAdminFixtures zero = fx;
    // Block counts cannot be turned into bytes with a block size of zero, so the call fails even
    // though the quota record itself is there.
    zero.fsstat.fsblocksize = 0;
    Use(zero);
    EXPECT_EQ(QVAdmin_GetDirQuotaByName(h, QVA_QUOTA_DIR_SPACE, name, &q, reason), -1);
    EXPECT_STREQ(reason, "error talking to the FSM");
}

// A failed exchange is reported with the exchange's own error, on each
// call that names one.
TEST_F(QvaDirQuota, FailedExchangesNameTheirError)
{
    const struct {
        SimAction action;
        int error;
    } cases[] = {{SIM_REFUSE, 1}, {SIM_CLOSE, 104}, {SIM_BADMAGIC, 22}};
    char name[] = "D:4096", projects[] = "projects";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        const std::string talking = "error talking to the FSM: " + std::to_string(c.error);
        for (int call = 0; call < 3; call++) {
            // A failed exchange may leave the connection unusable, so each of the three calls gets
            // a new one. The old rule is cleared before the next is added, which leaves one rule
            // in force at a time.
            QVAdmin_FSMDisconnect(h);
            h = FsmConnect();
            ASSERT_GE(h, 0) << reason;
            sim.fsm.ClearRules();
            sim.fsm.AddRule(2u << 8 | AT_QUOTAREC, c.action, 1);
            QVAQuotaStat_t q = Limits(8192, 4096, 60);
            if (call == 0) {
                EXPECT_EQ(QVAdmin_GetDirQuotaByName(h, QVA_QUOTA_DIR_SPACE, name, &q, reason), -1);
                EXPECT_EQ(std::string(reason), talking);
            } else if (call == 1) {
                // The list call reads q as its position, so it has to start zeroed.
                memset(&q, 0, sizeof q);
                EXPECT_EQ(QVAdmin_ListDirQuotas(h, QVA_QUOTA_DIR_SPACE, &q, reason), -1);
                EXPECT_EQ(std::string(reason), talking);
            } else {
                EXPECT_EQ(QVAdmin_SetDirQuota(h, QVA_QUOTA_DIR_SPACE, QVA_PATH_RELATIVE, projects, &q, reason), -1);
                // The set call has its own wording for a failed exchange, but carries the same
                // error number.
                EXPECT_EQ(std::string(reason), "Error (" + std::to_string(c.error) + ") communicating with the FSM.");
            }
        }
    }
    sim.fsm.ClearRules();
}

TEST_F(QvaDirQuota, ListWalk)
{
    Put(SIM_QUOTA_DIRSPACE, "D:5000", Record("D:5000", 8, 4, 0));
    QVAQuotaStat_t q;
    // q is both output and cursor: zeroed it starts the walk, and the name left by one call tells
    // the next where to go on. Changing the name between calls would move the walk.
    memset(&q, 0, sizeof q);
    ASSERT_EQ(QVAdmin_ListDirQuotas(h, QVA_QUOTA_DIR_SPACE, &q, reason), 0);
    EXPECT_STREQ(q.name, "D:4096");
    ASSERT_EQ(QVAdmin_ListDirQuotas(h, QVA_QUOTA_DIR_SPACE, &q, reason), 0);
    EXPECT_STREQ(q.name, "D:5000");
    EXPECT_EQ(q.hard_limit, 8u * 4096);
    // The end of the list is reported as 6, not as the 2 that a get by name gives for the same
    // reason text.
    EXPECT_EQ(QVAdmin_ListDirQuotas(h, QVA_QUOTA_DIR_SPACE, &q, reason), 6);
    EXPECT_STREQ(reason, "no such namespace");
    EXPECT_EQ(QuotaCommands().back(), 8u);

    Put(SIM_QUOTA_DIRFILES, "D:1", Record("", 1, 1, 0));
    memset(&q, 0, sizeof q);
    EXPECT_EQ(QVAdmin_ListDirQuotas(h, QVA_QUOTA_DIR_FILES, &q, reason), -1);
    EXPECT_STREQ(q.name, "????");
    EXPECT_EQ(QuotaCommands().back(), 11u);
    Put(SIM_QUOTA_DIRFILES, "D:1", Record("D:1", 1, 1, 0, 0, 0, 6));
    memset(&q, 0, sizeof q);
    EXPECT_EQ(QVAdmin_ListDirQuotas(h, QVA_QUOTA_DIR_FILES, &q, reason), 7);
    EXPECT_STREQ(reason, "namespace is busy");

    SimAdminFixtures off = fx;
    off.quotas_state = 0;
    Use(off);
    memset(&q, 0, sizeof q);
    // Disabled quotas also return 6, so a loop that stops on 6 sees an empty list; only the reason
    // shows why it is empty.
    EXPECT_EQ(QVAdmin_ListDirQuotas(h, QVA_QUOTA_DIR_SPACE, &q, reason), 6);
    EXPECT_STREQ(reason, "quotas disabled");
}

TEST_F(QvaDirQuota, NameSpaceCommands)
{
    char projects[] = "projects";
    const struct {
        uint32_t vop;
        int result;
        const char *reason;
    } cases[] = {
        {0, 0, ""},
        {2, 2, "No such namespace"},
        {6, 7, "Namespace is busy"},
        {7, 3, "Quota namespace already exists."},
        {14, 6, "Quotas are disabled on this file system."},
        {99, -1, "Unexpected error from the FSM: 99"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        vop = c.vop;
        // Cleared for each case, so the count of one below belongs to this call alone.
        kernel.Clear();
        EXPECT_EQ(QVAdmin_CreateDirQuotaNameSpace("qvfs1", QVA_PATH_RELATIVE, projects, reason), c.result);
        EXPECT_STREQ(reason, c.reason);
        ASSERT_EQ(kernel.Count(F_DIRQUOTA), 1u);
        // The whole request of 40 bytes is compared: the command number sits at offset 0 and is 3
        // for create, 2 for destroy and 1 for mark.
        EXPECT_EQ(kernel.Calls().back().sent, fakekernel::Bytes(fakekernel::Rec(40).u32(0, 3)));
    }
    vop = 0;
    kernel.Clear();
    EXPECT_EQ(QVAdmin_DestroyDirQuotaNameSpace("qvfs1", QVA_PATH_RELATIVE, projects, reason), 0);
    EXPECT_EQ(QVAdmin_MarkDirQuotaNameSpace("qvfs1", QVA_PATH_RELATIVE, projects, reason), 0);
    auto calls = kernel.Calls();
    ASSERT_EQ(calls.size(), 6u);    // status, name and command, twice
    EXPECT_EQ(calls[2].sent, fakekernel::Bytes(fakekernel::Rec(40).u32(0, 2)));
    EXPECT_EQ(calls[5].sent, fakekernel::Bytes(fakekernel::Rec(40).u32(0, 1)));

    // A refused request; a path on another file system; an unprivileged caller.
    kernel.answer = [this](int fd, unsigned long request, void *arg) {
        // Only the quota command is refused; other requests still get their usual answers, so the
        // lookup before it succeeds. EIO is 5 on Linux, the number shown in the reason.
        return request == F_DIRQUOTA ? EIO : Answer(fd, request, arg);
    };
    EXPECT_EQ(QVAdmin_CreateDirQuotaNameSpace("qvfs1", QVA_PATH_RELATIVE, projects, reason), -1);
    EXPECT_STREQ(reason, "Communications error with the FSM: 5");
    // From here on no command may be sent: both the foreign path and the unprivileged caller have
    // to be stopped earlier, and the zero counts depend on this clear.
    kernel.Clear();
    char other[] = "other";
    EXPECT_EQ(QVAdmin_CreateDirQuotaNameSpace("qvfs1", QVA_PATH_RELATIVE, other, reason), -1);
    EXPECT_EQ(kernel.Count(F_DIRQUOTA), 0u);
    Reinit(1000);
    EXPECT_EQ(QVAdmin_CreateDirQuotaNameSpace("qvfs1", QVA_PATH_RELATIVE, projects, reason), 1);
    EXPECT_STREQ(reason, "insufficient privileges");
    EXPECT_EQ(kernel.Count(F_DIRQUOTA), 0u);
}

TEST_F(QvaDirQuota, NameToPath)
{
    fullpath_answer = "/projects";
    char path[PATH_MAX], name[] = "D:4096";
    ASSERT_EQ(QVAdmin_DirQuotaName2Path("qvfs1", name, QVA_PATH_RELATIVE, path, sizeof path, reason), 0) << reason;
    EXPECT_STREQ(path, "/projects");
    auto calls = kernel.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().request, F_GETFULLPATH);
    // The number after "D:" travels as a 64-bit id at offset 8; only the first 16 bytes of the
    // request are compared.
    EXPECT_EQ(fakekernel::Bytes(calls.back().sent.begin(), calls.back().sent.begin() + 16),
              fakekernel::Bytes(fakekernel::Rec(16).u64(8, 4096)));
    ASSERT_EQ(QVAdmin_DirQuotaName2Path("qvfs1", name, QVA_PATH_ABSOLUTE, path, sizeof path, reason), 0) << reason;
    // The kernel side answers with a path from the root of the file system, beginning with a
    // slash, so the absolute form is the mount point with that answer appended.
    EXPECT_EQ(std::string(path), mnt + "/projects");

    const struct {
        const char *what, *name;
        unsigned type, len;
        const char *reason;
    } cases[] = {
        {"not a quota name", "X:1", QVA_PATH_RELATIVE, PATH_MAX, "invalid name"},
        {"id 1", "D:1", QVA_PATH_RELATIVE, PATH_MAX, "invalid name"},
        {"path type 3", "D:4096", 3, PATH_MAX, ""},
        {"buffer one short", "D:4096", QVA_PATH_RELATIVE, 9, "string too short to hold path"},
        {"unknown file system", "D:4096", QVA_PATH_RELATIVE, PATH_MAX,
         "could not find mount point for file system 'qvfs7'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(path, sizeof path, "unset");
        std::string n = c.name;
        // The file system is picked by the text of the case, so renaming that case without
        // changing this line would make it look up qvfs1.
        const char *fs = strcmp(c.what, "unknown file system") == 0 ? "qvfs7" : "qvfs1";
        EXPECT_EQ(QVAdmin_DirQuotaName2Path(fs, n.data(), c.type, path, c.len, reason), -1);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_STREQ(path, "");
    }
    ASSERT_EQ(QVAdmin_DirQuotaName2Path("qvfs1", name, QVA_PATH_RELATIVE, path, 10, reason), 0);
}

}  // namespace
}  // namespace qvatest
