// Names another host makes: a name this host looked up and did not find is
// found as soon as the other host has made it. No "not found" is kept for
// it here, whatever this host's cached directory attributes say.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

class RealNames : public RealMount {};

TEST_F(RealNames, ANameMadeOnAnotherHostIsFoundAtOnce)
{
    Host *a = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, a);
    Host *b = MountedHostWith(2, SmallCache());
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(0, mkdir((a->mnt + "/d").c_str(), 0755)) << strerror(errno);
    struct stat st{};
    ASSERT_TRUE(wait_until([&] { return stat((b->mnt + "/d").c_str(), &st) == 0; }, kWaitBound,
                           "the directory on the other host"));
    // Each round: not found here, made there, then found here at once (in
    // the directory and at the root, whose attributes this host changed
    // itself).
    for (int round = 0; round < 20; round++) {
        for (const std::string &in : {std::string("/d/"), std::string("/")}) {
            const std::string name = "late" + std::to_string(round);
            SCOPED_TRACE(in + name);
            errno = 0;
            ASSERT_EQ(-1, stat((a->mnt + in + name).c_str(), &st));
            ASSERT_EQ(ENOENT, errno);
            int fd = open((b->mnt + in + name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << strerror(errno);
            ASSERT_EQ(0, close(fd));
            EXPECT_EQ(0, stat((a->mnt + in + name).c_str(), &st)) << strerror(errno);
            int afd = open((a->mnt + in + name).c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(afd, 0) << strerror(errno);
            if (afd >= 0)
                close(afd);
        }
    }
}

} // namespace
