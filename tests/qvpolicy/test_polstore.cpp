// The policy store against a temporary directory standing for a mounted
// file system.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <set>
#include <string>
#include "include/zrdmrec.h"
#include "libutil/zrenv.h"
#include "qvpolicy/lib/qvpolrec.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/qvpolicy/pol_fixture.h"

namespace {

// Store's constructor ties this id to the temporary mount directory, so lookups under it reach
// real files. Tests that need a file system without a mount entry use 0x99 instead.
constexpr dm_fsid_t FS = 0x1122334455667788ull;

// Puts a settable second counter behind the environment's time-of-day hook, so throttle periods
// and history times don't depend on the wall clock. ops is declared before installed because
// installed takes its address: members are built in that order and destroyed in reverse, so the
// table outlives the object that points at it.
struct Clock {
    // Static because tod is passed as a plain function pointer and has no object to read from.
    // Tests move time by writing to it directly.
    static inline uint64_t now_sec = 1700000000;
    static void tod(struct timeval *tv)
    {
        tv->tv_sec = (time_t)now_sec;
        tv->tv_usec = 0;
    }
    zr_env_ops_t ops{.gettimeofday_fn = tod};
    ScopedInstall<zr_env_ops_t> installed{ZrEnvInstall, &ops};
    // The static value survives from one test to the next in the same process, and RasThrottle
    // pushes it forward by more than a day, so each fixture starts it again.
    Clock() { now_sec = 1700000000; }
};

// Gives a test its own mount directory, a fixed clock, captured log messages and an empty policy
// store. Tests place files with put(), or through the store's own create and update calls, then
// read the result back through with() for the cached view or file() for the bytes on disk. The
// store and the mount table live in the process, not in this object, so they are cleared both
// before and after a test.
struct Store : testing::Test {
    PolDirs dirs;
    Clock clock;
    LogCapture log;
    std::string pdir;

    Store()
    {
        QvPolStandinClear();
        // The name qvfs1 comes back as a directory under dirs.data(), which is where the history
        // test looks for its copies.
        EXPECT_EQ(QvPolStandinAddMount(FS, dirs.mnt().c_str(), "qvfs1"), 0);
        pdir = dirs.mnt() + "/.rep_private/config";
        // mkdir makes one level at a time, so the parent has to come before the config directory
        // that put() writes into.
        mkdir((dirs.mnt() + "/.rep_private").c_str(), 0700);
        mkdir(pdir.c_str(), 0700);
        qvpol_store_reset();
        init_policy_module();
    }
    ~Store() override
    {
        qvpol_store_reset();
        QvPolStandinClear();
        // Throttling stays on once set_pol_ras_throttle() has run. RasThrottle expects its first
        // two calls to go unthrottled, so the state must not leak out of a test.
        free_pol_ras_throttle();
    }
    // Writes the file behind the store's back: the text is neither validated nor rewritten on the
    // way, so a test can plant content that create_policy would refuse.
    void put(const std::string &name, const std::string &text) { PolDirs::write(pdir + "/" + name, text); }
    std::string file(const std::string &name) { return PolDirs::read(pdir + "/" + name); }
    // Looks a policy up and returns one of its values through f, or "none".
    template <typename F>
    std::string with(const char *name, uint64_t key, F f)
    {
        // The handle is released before returning, so f has to hand back a copy as a string and
        // not a pointer into the config.
        Policy_t *p = lookup_policy(FS, dirs.mnt().c_str(), name, key);
        if (p == nullptr)
            return "none";
        std::string v = f(p->pol_config);
        release_policy(p);
        return v;
    }
    std::string text_of(const char *name, uint64_t key = 0)
    {
        // Uses the display form, which includes inherited settings; the file form would leave them
        // out.
        return with(name, key, [](PolicyConfig_t *pc) {
            char buf[8192];
            format_policy_contents(pc, QVPOL_FMT_DISPLAY, buf, sizeof buf);
            return std::string(buf);
        });
    }
    static std::set<std::string> listing(const std::string &dir)
    {
        std::set<std::string> out;
        // A directory that can't be opened gives the same empty set as an empty one, so checks for
        // zero entries also hold when the directory was not created.
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    out.insert(e->d_name);
            closedir(d);
        }
        return out;
    }
};

TEST_F(Store, LookupsByKeyNameAndBuiltIns)
{
    put("key_12", "dedup=on\n");
    // The same file is reached once by its name and once by its number. Both handles must share
    // one config, while each caller still gets a handle of its own to release.
    Policy_t *a = lookup_policy(FS, nullptr, "key_12", 0);
    Policy_t *b = lookup_policy(FS, nullptr, nullptr, 12);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->pol_config, b->pol_config);
    EXPECT_NE(a, b);
    // Two handles account for two references and the cache holds the third.
    // HandedOutPoliciesOutliveTheCache shows the cache's share going away.
    EXPECT_EQ(a->pol_config->polcfg_ref, 3);
    EXPECT_TRUE(a->pol_config->polcfg_flags & POL_DEDUP);
    // Inherited from the compiled default through "global".
    EXPECT_EQ(a->pol_config->polcfg_dedup_min_size, 4096u);
    EXPECT_EQ(a->pol_config->polcfg_origin[M_dedup_min_size], QVP_ORIGIN_INHERITED);
    release_policy(a);
    release_policy(b);

    EXPECT_EQ(with(nullptr, 1, [](PolicyConfig_t *pc) { return std::string(pc->polcfg_name); }), "global");
    // to_string prints decimal, so "64" means that of the bits in mask 0x70 only 0x40 is set.
    EXPECT_EQ(with(nullptr, 3, [](PolicyConfig_t *pc) { return std::to_string(pc->polcfg_rep_flags & 0x70); }), "64");
    // The key_ prefix with no number after it does not turn into a key, and with no such file
    // either the lookup finds nothing.
    EXPECT_EQ(with("key_x", 0, [](PolicyConfig_t *) { return std::string("found"); }), "none");
    EXPECT_EQ(with("nosuch", 0, [](PolicyConfig_t *) { return std::string("found"); }), "none");
    // Drops what the earlier lookups logged, since the next check compares the whole captured text
    // and not just a part of it.
    log.take();
    EXPECT_EQ(with(nullptr, 13, [](PolicyConfig_t *) { return std::string("found"); }), "none");
    EXPECT_EQ(log.take(), "3:Policy file for key 13 does not exist.\n\n");
}

TEST_F(Store, InheritanceCycleAndDepth)
{
    // A leads to B and B back to A. The lookup fails as a whole; it does not return A with the
    // settings gathered before the loop was noticed.
    put("A", "inherit=B\n");
    put("B", "inherit=A\n");
    EXPECT_EQ(text_of("A"), "none");
    EXPECT_NE(log.take().find("Cycle detected in policy inheritance"), std::string::npos);

    // Keys 100 to 116 make a chain of 17 files and keys 200 to 215 one of 16. The first must be
    // refused and the second accepted, which pins the limit from both sides. A change to the limit
    // has to move both ranges.
    for (int i = 100; i <= 116; i++)
        put("key_" + std::to_string(i), i < 116 ? "inherit=key_" + std::to_string(i + 1) + "\n" : "dedup_pri=9\n");
    for (int i = 200; i <= 215; i++)
        put("key_" + std::to_string(i), i < 215 ? "inherit=key_" + std::to_string(i + 1) + "\n" : "dedup_pri=9\n");
    EXPECT_EQ(text_of(nullptr, 100), "none");
    EXPECT_NE(log.take().find("Policy inheritance too deep"), std::string::npos);
    // Only key_215 sets dedup_pri, so reading 9 through key 200 shows that the value travelled
    // over all 15 links.
    EXPECT_EQ(with(nullptr, 200, [](PolicyConfig_t *pc) { return std::to_string(pc->polcfg_dedup_pri); }), "9");
}

TEST_F(Store, TruncatedFileIsNotRead)
{
    int fd = open((pdir + "/sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Growing the file without writing gives it a size of 1 MiB with no data behind it, the state
    // the store takes as truncated.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat((pdir + "/sparse").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. If they already cover the size, this file system filled
    // the hole and the file can't stand for a truncated one.
    if ((uint64_t)st.st_blocks * 512 >= (uint64_t)st.st_size)
        GTEST_SKIP() << "the temporary file system allocates holes";
    EXPECT_EQ(text_of("sparse"), "none");
    EXPECT_NE(log.take().find("Policy file for policy sparse  is truncated.\n"), std::string::npos);
}

TEST_F(Store, CompletionAndConfigTruncation)
{
    // Loading a policy also completes it. The text asks for trunc_min_size=0, yet the config holds
    // 4096, the same number as dedup_min_size. rep_dedup is not in the text at all, yet it is
    // switched on. Both count as local settings, so a later rewrite of the file stores them.
    put("c1", "dedup=on,dedup_min_size=4096,trunc_min_size=0\n");
    Policy_t *p = lookup_policy(FS, nullptr, "c1", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pol_config->polcfg_trunc_size, 4096u);
    EXPECT_EQ(p->pol_config->polcfg_origin[M_trunc_min_size], QVP_ORIGIN_LOCAL);
    EXPECT_TRUE(p->pol_config->polcfg_rep_flags & POL_REP_DEDUP);
    EXPECT_EQ(p->pol_config->polcfg_origin[M_rep_dedup_onoff], QVP_ORIGIN_LOCAL);
    release_policy(p);

    // In the config policy the trunc switch is dropped while the watermarks are kept, so the flag
    // is clear but the high watermark still reads 20.
    put("config", "trunc=on,trunc_low_water=10,trunc_high_water=20\n");
    // Key 0 stands for a lookup by the name "config", and key 2 for one by number with no name.
    // Both must reach the same policy and the same adjusted values.
    for (uint64_t key : {0, 2}) {
        Policy_t *c = lookup_policy(FS, nullptr, key == 0 ? "config" : nullptr, key);
        ASSERT_NE(c, nullptr) << log.take();
        EXPECT_EQ(c->pol_config->polcfg_flags & POL_TRUNC, 0u);
        EXPECT_EQ(c->pol_config->polcfg_trunc_high_water, 20u);
        release_policy(c);
    }
}

TEST_F(Store, CreateUpdateKeepsLocalSettingsAndWritesHistory)
{
    char err[4096] = "";
    ASSERT_EQ(create_policy(FS, "base", "dedup_pri=1", err, sizeof err), 0) << err;
    // u1 takes dedup_pri from base. The file checked below must not contain it, because only local
    // settings are stored; copying it in would cut u1 off from later changes to base.
    ASSERT_EQ(create_policy(FS, "u1", "inherit=base,dedup=on,trunc_pri=3", err, sizeof err), 0) << err;
    ASSERT_EQ(update_policy(FS, "u1", "rep_pri=7", err, sizeof err), 0) << err;
    // Completion made replicating deduplicated data a setting of the stored policy.
    EXPECT_EQ(file("u1"), "name=u1\ninherit=base\ndedup=on\ntrunc_pri=3\nrep_dedup=true\nrep_pri=7\n");
    // The inherited value is missing from u1's file but present in the looked-up config, so it was
    // merged at load time.
    EXPECT_EQ(with("u1", 0, [](PolicyConfig_t *pc) { return std::to_string(pc->polcfg_dedup_pri); }), "1");
    EXPECT_EQ(create_policy(FS, "default", nullptr, err, sizeof err), -1);
    // The two messages are compared exactly and differ in their ending: the update message closes
    // with a full stop and a line break, the create message with neither.
    EXPECT_STREQ(err, "Cannot create the built-in \"default\" policy");
    EXPECT_EQ(update_policy(FS, "default", "dedup", err, sizeof err), -1);
    EXPECT_STREQ(err, "Cannot update the built-in \"default\" policy.\n");
    // A built-in without a file stands in for its stored form.
    ASSERT_EQ(update_policy(FS, "target", "rep_pri=2", err, sizeof err), 0) << err;
    EXPECT_EQ(file("target"), "name=target\ninherit=global\nrep_input=disabled\nrep_pri=2\n");

    std::string hist = dirs.data() + "/qvfs1/policy_history";
    std::set<std::string> copies = listing(hist);
    // The third copy belongs to target. The clock stands still during the test, so both writes of
    // u1 fall in the same second and share one history file.
    ASSERT_EQ(copies.size(), 3u);  // base, u1 twice in one second: one copy each second
    // rfind with position 0 matches only at the start of the string, so this picks the copy whose
    // name begins with "u1.".
    std::string last;
    for (const std::string &c : copies)
        if (c.rfind("u1.", 0) == 0)
            last = c;
    ASSERT_FALSE(last.empty());
    // Equality with the current file shows that the second write in that second replaced the first
    // copy and was not dropped.
    EXPECT_EQ(PolDirs::read(hist + "/" + last), file("u1"));
    struct stat st;
    ASSERT_EQ(stat((hist + "/" + last).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Files under tmp are renamed into place on success, so none may remain after these writes.
    EXPECT_EQ(listing(pdir + "/tmp").size(), 0u);
}

TEST_F(Store, DeleteOfAnInheritedPolicyRemovesNothing)
{
    char err[4096];
    ASSERT_EQ(create_policy(FS, "base", "dedup_pri=1", err, sizeof err), 0) << err;
    ASSERT_EQ(create_policy(FS, "child", "inherit=base", err, sizeof err), 0) << err;
    // Loads child, and through it base, before the deletion is tried.
    EXPECT_NE(text_of("child"), "none");
    // 1 means refused because another policy inherits from this one, and 0 means done. The same
    // call returns 0 further down, once child is gone.
    EXPECT_EQ(delete_policy(FS, "base", 0), 1);
    EXPECT_TRUE(PolDirs::exists(pdir + "/base"));
    EXPECT_EQ(delete_policy(FS, "child", 0), 0);
    EXPECT_FALSE(PolDirs::exists(pdir + "/child"));
    EXPECT_EQ(delete_policy(FS, "base", 0), 0);
    EXPECT_FALSE(PolDirs::exists(pdir + "/base"));
    // For a file system with no mount entry the deletion counts as done, not as an error.
    EXPECT_EQ(delete_policy(0x99, "base", 0), 0);
}

TEST_F(Store, OverflowLeavesTheOldFile)
{
    char err[4096];
    ASSERT_EQ(create_policy(FS, "big", "dedup_pri=1", err, sizeof err), 0) << err;
    std::string before = file("big");
    // Nine options of 500 characters each come to 4500 before their names are counted, which is
    // more than the 4096 bytes a policy file may have. Fewer or shorter values could fit, and the
    // update would then succeed.
    std::string longtext(500, 'x');
    std::string opts;
    for (const char *k : {"dedup_skip", "trunc_skip", "rep_skip", "rep_callout", "rep_name", "rep_relation",
                          "rep_realize", "dedup_bfst", "objs_skip"})
        opts += std::string(k) + "=" + longtext + "\n";
    EXPECT_EQ(update_policy(FS, "big", opts.c_str(), err, sizeof err), -1);
    EXPECT_EQ(std::string(err).rfind("Overflow(", 0), 0u) << err;
    EXPECT_NE(std::string(err).find("/4096) formatting policy file for key 0\n"), std::string::npos);
    // The overflow is found while formatting, so neither the stored file nor the tmp directory may
    // show a trace of the attempt.
    EXPECT_EQ(file("big"), before);
    EXPECT_EQ(listing(pdir + "/tmp").size(), 0u);
}

TEST_F(Store, CrashBeforeRenameLeavesTheOldFileWhole)
{
    char err[4096];
    ASSERT_EQ(create_policy(FS, "keep", "dedup_pri=1", err, sizeof err), 0) << err;
    std::string before = file("keep");
    // The interruption happens in a child process, because the replaced rename ends the process
    // that calls it. The parent keeps its own operations table and can inspect the files
    // afterwards.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With exit in place of the rename, the child stops at the moment when the new text should
        // take the old file's place. Status 42 tells this apart from the plain _exit(0) below,
        // which is reached only if no rename was tried.
        static const qvpol_ops_t crash =
            QvPolWithStandin({.rename_fn = [](const char *, const char *) -> int { _exit(42); }});
        QvPolInstall(&crash);
        char e[4096];
        update_policy(FS, "keep", "rep_pri=5", e, sizeof e);
        // _exit skips destructors and exit handlers, so the child does not run the fixture's
        // cleanup on directories the parent still uses.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended normally and not by a signal, so this
    // is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(file("keep"), before);
    // The left-over temporary file does not stop the next rewrite.
    ASSERT_EQ(update_policy(FS, "keep", "rep_pri=5", err, sizeof err), 0) << err;
    EXPECT_NE(file("keep").find("rep_pri=5\n"), std::string::npos);
}

TEST_F(Store, HostileNamesAndTextsCreateNothing)
{
    // Taken before the attempts, so that a file landing outside the config directory, as
    // "../escape" might cause, shows up as a difference at the end.
    std::set<std::string> base_before = listing(PolDirs::base);
    const char *names[] = {"", "/", ".", "..", ".hidden", "../escape", "a/b", "a\nb", "tab\tname",
                           "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"};
    char err[4096];
    for (const char *n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(create_policy(FS, n, "dedup_pri=1", err, sizeof err), -1);
        EXPECT_EQ(update_policy(FS, n, "dedup_pri=1", err, sizeof err), -1);
        EXPECT_EQ(delete_policy(FS, n, 0), -1);
    }
    // A policy file holds one option to a line, so a value with a line break could be read back as
    // a further option, such as a second rep_callout. Quotes and the unprintable byte 0x7f have to
    // be refused for the same kind of reason: the stored text must read back as what was set.
    const char *texts[] = {"rep_callout=\"/bin/true\nrep_callout=/tmp/evil\"", "rep_callout=a\"\nx",
                           "rep_callout=/bin/true\r", "dedup_skip=\"a\"b\"", "name=x\"\nrep_callout=y",
                           "affinity=\x7f"};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(create_policy(FS, "h1", t, err, sizeof err), -1);
    }
    // Even the tmp directory must be absent, so the refusal comes before anything is prepared on
    // disk.
    EXPECT_TRUE(listing(pdir).empty());
    EXPECT_FALSE(PolDirs::exists(pdir + "/h1"));
    EXPECT_EQ(listing(PolDirs::base), base_before);
    // No history directory either: a refused policy leaves no copy.
    EXPECT_FALSE(PolDirs::exists(dirs.data() + "/qvfs1"));
}

TEST_F(Store, AssignPivotAndStoredRoots)
{
    uint8_t h[24];
    DmHandleEncode(h, FS, 0x101112131415, 0x0c0d0e0f);
    // Two digits for each of the 24 bytes give 48 characters, and the 49th holds the terminator.
    // snprintf gets a size of 3 each time, for two digits and a terminator that the next round
    // overwrites.
    auto hex_of = [](const uint8_t *b) {
        char s[49];
        for (int i = 0; i < 24; i++)
            snprintf(s + 2 * i, 3, "%02x", b[i]);
        return std::string(s);
    };
    char err[4096] = "";
    // The stored text is put together from all the arguments: the handle becomes root= in
    // hexadecimal, POL_DEDUP becomes dedup=on and the option string adds dedup_pri=4. There is no
    // name line because the policy is known by its key alone.
    ASSERT_EQ(assign_policy(h, sizeof h, 12, POL_DEDUP, "dedup_pri=4", err, sizeof err), 0) << err;
    std::string hex = hex_of(h);
    EXPECT_EQ(file("key_12"), "inherit=global\nkey=12\nroot=" + hex + "\ndedup=on\ndedup_pri=4\n");
    // The file keeps only the digits. Loading turns them into a path below the mount point, so the
    // stored form doesn't depend on where the file system is mounted.
    EXPECT_EQ(with(nullptr, 12, [](PolicyConfig_t *pc) { return std::string(pc->polcfg_root); }),
              dirs.mnt() + "/__ZRFS_Handle." + hex);
    // Changing the last byte makes a different handle, so finding its digits in the file shows
    // that the root was replaced.
    h[23] = 0xff;
    ASSERT_EQ(pivot_policy_root(h, sizeof h, 12), 0);
    EXPECT_NE(file("key_12").find("root=" + hex_of(h) + "\n"), std::string::npos);
    // A handle one byte short of 24 is refused.
    EXPECT_EQ(assign_policy(h, 23, 13, 0, nullptr, err, sizeof err), -1);

    // A path in place of the 48 digits makes the whole policy unreadable, so a hand-written file
    // can't point the root at an arbitrary directory.
    put("key_40", "root=../../../etc\n");
    EXPECT_EQ(text_of(nullptr, 40), "none");
    EXPECT_NE(log.take().find("Policy root must be a stored handle of 48 hexadecimal digits"), std::string::npos);
}

TEST_F(Store, DirectoryChangesMakeCachedPoliciesStale)
{
    char err[4096];
    ASSERT_EQ(create_policy(FS, "s1", "dedup_pri=1", err, sizeof err), 0) << err;
    // The first check reports the change made by create_policy and remembers the new state; the
    // second finds nothing new and returns 0.
    EXPECT_EQ(daemon_check_policy_cache(FS), 1);
    EXPECT_EQ(daemon_check_policy_cache(FS), 0);
    EXPECT_EQ(with("s1", 0, [](PolicyConfig_t *pc) { return std::to_string(pc->polcfg_dedup_pri); }), "1");
    // Another writer renames a new file in.
    PolDirs::write(pdir + "/tmp/s1.new", "dedup_pri=2\n");
    ASSERT_EQ(rename((pdir + "/tmp/s1.new").c_str(), (pdir + "/s1").c_str()), 0);
    // A lookup is served from the cache and does not look at the directory, so the old value stays
    // visible until daemon_check_policy_cache() has noticed the change.
    EXPECT_EQ(with("s1", 0, [](PolicyConfig_t *pc) { return std::to_string(pc->polcfg_dedup_pri); }), "1");
    EXPECT_EQ(daemon_check_policy_cache(FS), 1);
    EXPECT_EQ(with("s1", 0, [](PolicyConfig_t *pc) { return std::to_string(pc->polcfg_dedup_pri); }), "2");
    // A file system outside the mount cache has only the built-in policies.
    Policy_t *g = lookup_policy(0x99, nullptr, "global", 0);
    ASSERT_NE(g, nullptr);
    release_policy(g);
    // Three outcomes: -1 when the file system is not known, 1 when the file is there and 0 when it
    // is not.
    EXPECT_EQ(policy_file_exists(0x99, "s1", err, sizeof err), -1);
    EXPECT_EQ(policy_file_exists(FS, "s1", err, sizeof err), 1);
    EXPECT_EQ(policy_file_exists(FS, "s2", err, sizeof err), 0);
}

TEST_F(Store, HandedOutPoliciesOutliveTheCache)
{
    put("h1", "dedup_pri=3\n");
    Policy_t *p = lookup_policy(FS, nullptr, "h1", 0);
    ASSERT_NE(p, nullptr);
    // Only the cache's reference is dropped here. The count falls to 1, the one held through p,
    // and the config must stay readable.
    delete_policy_from_hash(FS, 0, "h1");
    EXPECT_EQ(p->pol_config->polcfg_ref, 1);
    EXPECT_EQ(p->pol_config->polcfg_dedup_pri, 3u);
    // hold_policy adds a hold of its own, so q and p each need a release.
    Policy_t *q = hold_policy(p);
    release_policy(q);
    release_policy(p);
    EXPECT_EQ(policy_test(), 0);
}

TEST_F(Store, RasThrottle)
{
    // 1 means report and 0 means keep quiet. Before throttling is switched on, repeated calls for
    // the same policy all say report.
    EXPECT_EQ(need_pol_ras("p", 0), 1);
    EXPECT_EQ(need_pol_ras("p", 0), 1);
    set_pol_ras_throttle();
    EXPECT_EQ(need_pol_ras("p", 0), 1);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(need_pol_ras("p", 0), 0);
    // A policy known only by its key has an entry of its own and is not silenced by "p".
    EXPECT_EQ(need_pol_ras(nullptr, 5), 1);
    EXPECT_EQ(need_pol_ras(nullptr, 5), 0);
    // One second more than a day lets "p" report again. Key 5 is not asked about here, so it keeps
    // its old time and becomes the oldest entry.
    Clock::now_sec += 86401;
    EXPECT_EQ(need_pol_ras("p", 0), 1);
    // Fill the table: "p" (newest), key 5 (oldest) and 126 more.
    for (int i = 0; i < 126; i++) {
        // Each entry gets its own second, which makes the order of age definite. With equal times
        // the entry to be replaced would be unclear.
        Clock::now_sec += 1;
        EXPECT_EQ(need_pol_ras(("n" + std::to_string(i)).c_str(), 0), 1);
    }
    Clock::now_sec += 1;
    EXPECT_EQ(need_pol_ras("extra", 0), 1);   // takes the slot of key 5
    // The oldest left is "p", last reported one second before n0. That is why n5 and extra are
    // still known below and stay quiet.
    EXPECT_EQ(need_pol_ras(nullptr, 5), 1);   // so key 5 is new again, taking the oldest left
    EXPECT_EQ(need_pol_ras("n5", 0), 0);
    EXPECT_EQ(need_pol_ras("extra", 0), 0);
}

}  // namespace

namespace {

TEST_F(Store, MergeFillsOnlyDefaultSettingsAndMarksThemInherited)
{
    // Both records are filled straight from text with inheritance off, so merge_policy is tried
    // alone, without files or the cache.
    PolicyConfig_t src, dst;
    init_policy_config(&src);
    init_policy_config(&dst);
    char *chain[QVPOL_INHERIT_MAX] = {};
    char err[512];
    std::string s = "dedup_pri=5,trunc_skip=x,objs_namespace=1G:a|b,rep_target=\"[@daily] target:/t@h:\",rep_input=off";
    std::string d = "dedup_pri=1";
    ASSERT_EQ(parse_policy_string(0, &src, s.data(), (int)s.size(), 0, 0, chain, err, sizeof err), 0) << err;
    ASSERT_EQ(parse_policy_string(0, &dst, d.data(), (int)d.size(), 0, 0, chain, err, sizeof err), 0) << err;
    src.polcfg_mtime = 50;
    // The destination comes first. Its dedup_pri=1 is local and must win over the 5 in src.
    merge_policy(&dst, &src);
    EXPECT_EQ(dst.polcfg_dedup_pri, 1u);
    EXPECT_EQ(dst.polcfg_origin[M_dedup_pri], QVP_ORIGIN_LOCAL);
    EXPECT_STREQ(dst.polcfg_trunc_regex, "x");
    EXPECT_EQ(dst.polcfg_origin[M_trunc_regex], QVP_ORIGIN_INHERITED);
    // Set in neither text, so it has to stay a default; marking it inherited would claim a source
    // that doesn't exist.
    EXPECT_EQ(dst.polcfg_origin[M_trunc_pri], QVP_ORIGIN_DEFAULT);
    EXPECT_EQ(dst.polcfg_rep_flags & POL_REP_INPUT_MASK, (uint32_t)POL_REP_INPUT_FALSE);
    ASSERT_EQ(dst.polcfg_cloud_steer_cnt, 2);
    EXPECT_STREQ(dst.polcfg_cloud_steer_entries[1].container, "b");
    ASSERT_EQ(dst.polcfg_rep_targ_cnt, 1u);
    // The schedule must be a separate copy, because both records free their contents at the end of
    // the test.
    EXPECT_NE(dst.polcfg_rep_target[0]->schedule, src.polcfg_rep_target[0]->schedule);
    EXPECT_EQ(dst.polcfg_rep_target[0]->tgt_policy, nullptr);
    EXPECT_STREQ(dst.polcfg_target_names[0], "target:/t@h:");
    EXPECT_EQ(dst.polcfg_origin[M_rep_target], QVP_ORIGIN_INHERITED);
    EXPECT_EQ(dst.polcfg_mtime, 50);
    // The display form shows what was inherited, the file form does not.
    char buf[4096];
    format_policy_contents(&dst, QVPOL_FMT_DISPLAY, buf, sizeof buf);
    EXPECT_NE(std::string(buf).find("trunc_skip=\"x\"\n"), std::string::npos);
    // Inherited values are left out of the file form, so the child keeps following its parent. The
    // inherit=global line is written although neither text named a parent.
    format_policy_contents(&dst, QVPOL_FMT_FILE, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), "inherit=global\ndedup_pri=1\n");
    free_policy_config_contents(&src);
    free_policy_config_contents(&dst);
}

TEST_F(Store, BuiltInRecords)
{
    PolicyConfig_t pc;
    // Asking for "global" fills in the record that carries the name "default", so callers can't
    // rely on the name in the record matching the one they asked for.
    ASSERT_EQ(builtin_policy_config("global", &pc), 1);
    EXPECT_STREQ(pc.polcfg_name, "default");
    EXPECT_EQ(pc.polcfg_dedup_max_round, 256u << 20);
    EXPECT_EQ(pc.polcfg_origin[M_rep_copies], QVP_ORIGIN_DEFAULT);
    EXPECT_EQ(pc.polcfg_origin[M_rep_inline_size], QVP_ORIGIN_LOCAL);
    free_policy_config_contents(&pc);
    // The same variable is used again, which is fine only because its contents were freed just
    // above.
    ASSERT_EQ(builtin_policy_config("config", &pc), 1);
    EXPECT_EQ(pc.polcfg_fencepost_gap, -1);
    free_policy_config_contents(&pc);
    // An unknown name and a null name both return 0, and the test frees nothing after them.
    EXPECT_EQ(builtin_policy_config("other", &pc), 0);
    EXPECT_EQ(builtin_policy_config(nullptr, &pc), 0);
}

// The callouts are plain function pointers, so the lambdas can't capture anything and have to
// count in static members.
struct CalloutLog {
    static inline int inits, checks, freed_configs, freed_states;
    static inline dm_fsid_t last_fsid;
};

TEST_F(Store, CalloutsAreCalledAtTheirPoints)
{
    // Statics keep their values between runs in one process, for example with a repeated test, so
    // they are zeroed by hand.
    CalloutLog::inits = CalloutLog::checks = CalloutLog::freed_configs = CalloutLog::freed_states = 0;
    register_policy_callouts([](Policy_t *) { CalloutLog::inits++; }, nullptr,
                             [](PolicyConfig_t *) { CalloutLog::freed_configs++; },
                             [](PolicyState_t *) { CalloutLog::freed_states++; },
                             [](dm_fsid_t f) {
                                 CalloutLog::checks++;
                                 CalloutLog::last_fsid = f;
                             });
    put("cb", "dedup_pri=2\n");
    Policy_t *p = lookup_policy(FS, nullptr, "cb", 0);
    ASSERT_NE(p, nullptr);
    // One lookup must lead to exactly one check, with the id of the file system asked for. The
    // other counts are only lower bounds.
    EXPECT_EQ(CalloutLog::checks, 1);
    EXPECT_EQ(CalloutLog::last_fsid, FS);
    EXPECT_GE(CalloutLog::inits, 1);
    // The handle goes first, so that the reset drops the last references and the free callouts
    // really run.
    release_policy(p);
    qvpol_store_reset();
    EXPECT_GE(CalloutLog::freed_states, 1);
    EXPECT_GE(CalloutLog::freed_configs, 1);
    // The registration outlives the test, so it is cleared here for the tests that follow.
    register_policy_callouts(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(Store, RootPathIsTheRealDirectory)
{
    mkdir((dirs.mnt() + "/d1").c_str(), 0700);
    PolicyConfig_t pc;
    init_policy_config(&pc);
    // Allocated with strdup because free_policy_config_contents() frees these fields. For the same
    // reason the root is freed by hand before it is replaced below.
    pc.polcfg_root = strdup((dirs.mnt() + "/d1/../d1").c_str());
    pc.polcfg_mount = strdup(dirs.mnt().c_str());
    char path[4096];
    int type = -1;
    // With 1 as the third argument the result is the absolute path with "d1/.." resolved; with 0
    // it is the path relative to the mount point, here just "d1".
    ASSERT_EQ(get_policy_root_path(&pc, 0, 1, sizeof path, &type, path), 0);
    EXPECT_EQ(std::string(path), dirs.mnt() + "/d1");
    ASSERT_EQ(get_policy_root_path(&pc, 0, 0, sizeof path, &type, path), 0);
    EXPECT_STREQ(path, "d1");
    free(pc.polcfg_root);
    pc.polcfg_root = strdup((dirs.mnt() + "/absent").c_str());
    // A root that doesn't exist is an error, not a path returned unresolved.
    EXPECT_EQ(get_policy_root_path(&pc, 0, 1, sizeof path, &type, path), -1);
    free_policy_config_contents(&pc);
}

}  // namespace
