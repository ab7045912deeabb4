// The manager requests each name operation through the mount costs, counted
// by the stand-in manager: a create pays the miss of its new name and the
// create, a remove and a rename of known names one request each, a stat
// and an open of a known file none. The kernel looks every name up before
// it acts on it (nothing is cached in it here), so a request more than
// these means the host or the client asked again for what it had just
// been told.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "sim/sim_counts.h"
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

constexpr int kNames = 8;

class RealTrips : public RealMount {
protected:
    std::string counts;

    void SetUp() override
    {
        RealMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        counts = dir + "/fsm.counts";
        RestartManager({"--counts", counts});
    }

    // The manager's counters now.
    std::vector<uint64_t> Counts()
    {
        std::vector<uint64_t> v(simcounts::kSlots, 0);
        int fd = open(counts.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << counts;
        if (fd >= 0) {
            EXPECT_EQ(static_cast<ssize_t>(simcounts::kBytes), pread(fd, v.data(), simcounts::kBytes, 0));
            close(fd);
        }
        return v;
    }
};

// Each operation run on kNames names, between counts.
struct Case {
    const char *what;
    std::function<int(const std::string &)> setup;   // 0 or an errno, not counted
    std::function<int(const std::string &)> op;      // 0 or an errno
    uint64_t lookups, creates, removes, renames, opens;
};

int Errno(bool ok) { return ok ? 0 : errno; }

int MakeFile(const std::string &p)
{
    int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    return fd >= 0 ? Errno(close(fd) == 0) : errno;
}

int None(const std::string &) { return 0; }

TEST_F(RealTrips, EachNameOperationSendsOnlyTheRequestsItNeeds)
{
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    const std::vector<Case> cases = {
        {"create", None, MakeFile, 1, 1, 0, 0, 0},
        {"stat", MakeFile,
         [](const std::string &p) {
             struct stat st;
             return Errno(stat(p.c_str(), &st) == 0);
         },
         0, 0, 0, 0, 0},
        {"open", MakeFile,
         [](const std::string &p) {
             int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
             return fd >= 0 ? Errno(close(fd) == 0) : errno;
         },
         0, 0, 0, 0, 0},
        {"unlink", MakeFile, [](const std::string &p) { return Errno(unlink(p.c_str()) == 0); }, 0, 0, 1, 0, 0},
        // The new name's miss; the host takes the kernel's word for it.
        {"rename", MakeFile, [](const std::string &p) { return Errno(rename(p.c_str(), (p + "r").c_str()) == 0); },
         1, 0, 0, 1, 0},
        // The miss, and the client's own lookup of its link once made.
        {"symlink", None, [](const std::string &p) { return Errno(symlink("elsewhere", p.c_str()) == 0); }, 2, 0, 0,
         0, 0},
        {"mkdir", None, [](const std::string &p) { return Errno(mkdir(p.c_str(), 0755) == 0); }, 1, 1, 0, 0, 0},
        {"rmdir", [](const std::string &p) { return Errno(mkdir(p.c_str(), 0755) == 0); },
         [](const std::string &p) { return Errno(rmdir(p.c_str()) == 0); }, 0, 0, 1, 0, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = h->mnt + "/" + c.what;
        ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << strerror(errno);
        std::vector<std::string> names;
        for (int i = 0; i < kNames; i++)
            names.push_back(d + "/n" + std::to_string(n++));
        for (const std::string &p : names)
            ASSERT_EQ(0, c.setup(p)) << p;
        std::vector<uint64_t> before = Counts();
        for (const std::string &p : names) {
            int e = c.op(p);
            ASSERT_EQ(0, e) << p << ": " << strerror(e);
        }
        std::vector<uint64_t> after = Counts();
        auto sent = [&](std::initializer_list<int> subtypes) {
            uint64_t s = 0;
            for (int t : subtypes)
                s += after[simcounts::kVop + t] - before[simcounts::kVop + t];
            return s;
        };
        std::string all;
        for (size_t i = 0; i < simcounts::kSlots; i++)
            if (after[i] != before[i])
                all += " [" + std::to_string(i) + "]=" + std::to_string(after[i] - before[i]);
        SCOPED_TRACE("requests by slot over " + std::to_string(kNames) + " names:" + all);
        EXPECT_EQ(c.lookups * kNames, sent({VOP_LOOKUP})) << "lookups";
        EXPECT_EQ(c.creates * kNames,
                  sent({VOP_CREATE_V4, VOP_CREATE_V4 + 1, VOP_CREATE_V5, VOP_CREATE_V5 + 1, VOP_CREATE_V6,
                        VOP_CREATE_V6 + 1}))
            << "creates";
        EXPECT_EQ(c.removes * kNames, sent({VOP_REMOVE, VOP_REMOVE_DIR})) << "removes";
        EXPECT_EQ(c.renames * kNames, sent({VOP_RENAME})) << "renames";
        EXPECT_EQ(c.opens * kNames, sent({VOP_OPEN})) << "opens";
    }
}

}  // namespace
