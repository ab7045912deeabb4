// The device seam: a table that fakes some calls gets its own ctx back in
// them and the system's calls and roots for the members it leaves null.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string>
#include "fsmlib/devaccess.h"
#include "tests/fsmlib/fake_target.h"
#include "tests/support/seam_scope.h"

namespace {

// The fake carries its own state: the seam hands the table's ctx back as the first argument, and
// the static function turns it into this object to count the call.
struct StatOnly {
    int calls = 0;
    static int stat(void *ctx, const char *path, struct stat *st)
    {
        static_cast<StatOnly *>(ctx)->calls++;
        *st = {};
        st->st_size = 4242;
        return 0;
    }
};

std::string dev_path_of(const char *name)
{
    char buf[128];
    EXPECT_EQ(dev_path(buf, sizeof buf, "/%s", name), 0);
    return buf;
}

}  // namespace

TEST(DevAccessSeam, PartialTableKeepsTheSystemForTheRest)
{
    StatOnly fake;
    // Members not named here, open, read and close among them, are null; dev_path also has no root
    // of its own, so it keeps "/dev" while sys_path moves under /tmp/qvsys.
    const devaccess_ops_t ops{.ctx = &fake, .sys_root = "/tmp/qvsys", .stat = StatOnly::stat};
    ScopedInstall installed(DevAccessInstall, &ops);
    struct stat st;
    ASSERT_EQ(dev_stat("/dev/qvfs1", &st), 0);
    EXPECT_EQ(st.st_size, 4242);
    EXPECT_EQ(fake.calls, 1);
    int fd = dev_open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char c;
    // The null device reports end of file at once, so 0 means a real read took place.
    EXPECT_EQ(dev_read(fd, &c, 1), 0);
    EXPECT_EQ(dev_close(fd), 0);
    EXPECT_EQ(dev_path_of("sdq"), "/dev/sdq");
    char sys[128];
    ASSERT_EQ(sys_path(sys, sizeof sys, "/block/%s", "sdq"), 0);
    EXPECT_STREQ(sys, "/tmp/qvsys/block/sdq");
    // Still 1: opening, reading and building paths never went through the fake stat.
    EXPECT_EQ(fake.calls, 1);
}

TEST(DevAccessSeam, ScopeInsideAFakeTargetGivesItBack)
{
    FakeTarget target;
    target.add_file("/sys/qvfs1", "fake");
    char buf[16];
    EXPECT_EQ(dev_read_file("/sys/qvfs1", buf, sizeof buf), 4);
    {
        static constexpr devaccess_ops_t system_only{};
        ScopedInstall installed(DevAccessInstall, &system_only);
        // The empty table hides the fake target completely, so its file is gone until the scope
        // ends.
        EXPECT_EQ(dev_read_file("/sys/qvfs1", buf, sizeof buf), -1);
    }
    EXPECT_EQ(dev_read_file("/sys/qvfs1", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "fake");
}
