// Truncation by handle, one row per step's outcome: a real file stands for
// the managed file (its size, blocks and times), opened by its special
// path; attributes, event lists and punches go to the stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "libutil/zrioctl.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/qvpolicy/pol_fixture.h"
#include "tests/support/seam_scope.h"
#include "tests/zrdmapi/dm_standin.h"

namespace {

// The mount registered in SetUp and the file handle both carry this id, and the two have to agree.
constexpr dm_fsid_t FS = 0x5566;
constexpr uint64_t MiB = 1 << 20;

struct Trunc : testing::Test {
    DmStandin k;
    PolDirs dirs;
    LogCapture log;
    std::string real;
    dm_ino_t ino = 0;
    std::vector<uint8_t> handle;
    // Descriptors open on the real file. t_close uses the set to pick the back end, and a test
    // finds a leaked descriptor by the set not being empty.
    std::set<int> real_fds;
    std::vector<std::pair<uint64_t, uint64_t>> punches;
    std::vector<uint64_t> events_set;
    // Returned for a punch after it has been recorded, so a refused punch still shows up in
    // punches.
    int punch_errno = 0;

    static int t_open(void *ctx, const char *path, int flags)
    {
        auto *t = (Trunc *)ctx;
        if (strstr(path, "/__ZRFS_Handle.") != nullptr && strstr(path, "/mnt/qvfs1/") == path) {
            int fd = ::open(t->real.c_str(), flags | O_CLOEXEC);
            if (fd >= 0)
                t->real_fds.insert(fd);
            return fd;
        }
        return t->k.open(path, flags);
    }
    static int t_ioctl(void *ctx, int fd, unsigned long req, void *arg) { return ((Trunc *)ctx)->k.ioctl(fd, req, arg); }
    static int t_close(void *ctx, int fd)
    {
        auto *t = (Trunc *)ctx;
        if (t->real_fds.erase(fd) != 0)
            return ::close(fd);
        return t->k.close(fd);
    }
    // Holds this as context, so the table must not stay installed after the fixture is gone.
    zr_ioctl_ops_t ops{this, t_open, t_ioctl, t_close};
    std::unique_ptr<ScopedInstall<zr_ioctl_ops_t>> in;

    PolicyConfig_t pc{};
    PolicyState_t ps{};
    fs_threads fst{};
    Policy_t pol{};

    // The order matters: the file is written before stat, because its inode number goes into the
    // handle and later keys the stored attribute.
    void SetUp() override
    {
        zrdmapi_reset_for_tests();
        util_init();
        k.add_mount("/mnt/qvfs1", FS);
        real = dirs.mnt() + "/data";
        std::string block(MiB, 'd');
        std::string all;
        for (int i = 0; i < 4; i++)
            all += block;
        PolDirs::write(real, all);
        struct stat st;
        ASSERT_EQ(0, stat(real.c_str(), &st));
        ino = st.st_ino;
        handle = DmFileHandle(FS, ino, 1);
        in = std::make_unique<ScopedInstall<zr_ioctl_ops_t>>(ZrIoctlInstall, &ops);
        k.answer = [this](int code, uint8_t *rec, size_t) -> int {
            if (code == DMF_PUNCH_HOLE) {
                punches.emplace_back(DmGet64(rec, DM_PROBE_HOLE_SIZE, DM_PRH_OFFSET),
                                     DmGet64(rec, DM_PROBE_HOLE_SIZE, DM_PRH_LENGTH));
                return punch_errno;
            }
            if (code == DMF_UPDATE_EVENTLIST) {
                events_set.push_back(DmGet64(rec, DM_UPDATE_EVENTLIST_SIZE, DM_UE_TO_SET));
                return 0;
            }
            return -1;
        };
        pc.polcfg_flags = POL_TRUNC;
        pc.polcfg_trunc_stub_size = MiB;
        // The block size equals the stub size, so with a 4 MiB file the punch should start at 1
        // MiB and cover 3 MiB.
        fst.fs_blocksize = (uint32_t)MiB;
        pc.polcfg_threads = &fst;
        // pol points at the fixture's own members, so a test can change pc or ps between runs
        // without rebuilding it.
        pol = Policy_t{&pc, &ps, 1};
    }
    void TearDown() override
    {
        in.reset();
        zrdmapi_reset_for_tests();
    }
    // Stores a fresh encoded attribute for the file, which also drops any BLK_TRUNCATED left by an
    // earlier run. The ingest time is the file's present modification time, or one nanosecond
    // later when ingest_is_mtime is false, the smallest possible mismatch.
    void set_attr(uint16_t flags, bool ingest_is_mtime = true)
    {
        struct stat st;
        stat(real.c_str(), &st);
        event_attr_t a{};
        a.blk_key = 5;
        a.blk_flags = flags;
        a.blk_ingest_time = {(uint32_t)st.st_mtim.tv_sec, (uint32_t)st.st_mtim.tv_nsec + (ingest_is_mtime ? 0 : 1)};
        std::vector<uint8_t> raw(EVENT_ATTR_SIZE);
        event_attr_encode(&a, raw.data());
        k.dmattrs[{ino, "BFST"}] = raw;
    }
    // Needs a stored attribute: a lookup of a missing one yields an empty buffer with nothing to
    // decode.
    uint16_t flags_now()
    {
        event_attr_t a{};
        event_attr_decode(k.dmattrs[{ino, "BFST"}].data(), EVENT_ATTR_SIZE, &a);
        return a.blk_flags;
    }
    int run(time_t age = 0, uint64_t offset = 0, uint64_t end = 4 * MiB, uint64_t *space = nullptr)
    {
        // Starts at a value no case expects, so a refusal that reports 0 shows that the callee
        // wrote it.
        uint64_t s = 77;
        int rc = truncate_file_by_handle((char *)"/mnt/qvfs1", handle.data(), handle.size(), &pol, age, offset, end, &s);
        if (space != nullptr)
            *space = s;
        return rc;
    }
};

// Each row changes one condition and gives the return code and whether a punch was requested. The
// two are separate because a refused punch is requested and yet returns 0.
TEST_F(Trunc, StepOutcomes)
{
    struct Case {
        const char *what;
        std::function<void(Trunc &)> setup;
        int rc;
        bool punched;
    } cases[] = {
        {"stored copy of the current data: truncated", [](Trunc &t) { t.set_attr(BLK_TAG_PRESENT); }, 1, true},
        {"object ids count as a stored copy", [](Trunc &t) { t.set_attr(BLK_OBJID_PRESENT); }, 1, true},
        {"no attribute", [](Trunc &) {}, -1, false},
        {"never truncate", [](Trunc &t) { t.set_attr(BLK_TAG_PRESENT | BLK_NOTRUNC); }, 0, false},
        {"nothing stored elsewhere", [](Trunc &t) { t.set_attr(0); }, 0, false},
        {"ingest time is not the modification time", [](Trunc &t) { t.set_attr(BLK_TAG_PRESENT, false); }, 0,
         false},
        {"stale replica without deduplicated data",
         [](Trunc &t) {
             t.pc.polcfg_flags |= POL_REP_OUTPUT;
             t.set_attr(BLK_TAG_PRESENT | BLK_REP_STALE);
         },
         0, false},
        {"file smaller than the truncation size",
         [](Trunc &t) {
             // The threshold of 8 MiB is above the file's 4 MiB.
             t.pc.polcfg_trunc_size = 8 * MiB;
             t.set_attr(BLK_TAG_PRESENT);
         },
         -1, false},
        {"stub covers the file",
         [](Trunc &t) {
             // The stub is as long as the file, which leaves no range to punch.
             t.pc.polcfg_trunc_stub_size = 4 * MiB;
             t.set_attr(BLK_TAG_PRESENT);
         },
         0, false},
        {"tiering product manages it: armed, not punched",
         [](Trunc &t) {
             t.ps.polst_klr_present = 1;
             t.set_attr(BLK_TAG_PRESENT);
         },
         -1, false},
        {"punch refused (open elsewhere)",
         [](Trunc &t) {
             t.punch_errno = EBUSY;
             t.set_attr(BLK_TAG_PRESENT);
         },
         0, true},
        {"both tags and object ids stored: refused", [](Trunc &t) { t.set_attr(BLK_TAG_PRESENT | BLK_OBJID_PRESENT); },
         -1, false},
    };
    // The rows share one fixture, so whatever a setup may alter is put back before the next setup
    // runs.
    for (const Case &c : cases) {
        k.dmattrs.clear();
        punches.clear();
        events_set.clear();
        punch_errno = 0;
        pc.polcfg_flags = POL_TRUNC;
        pc.polcfg_trunc_size = 0;
        pc.polcfg_trunc_stub_size = MiB;
        ps.polst_klr_present = 0;
        c.setup(*this);
        uint64_t space = 0;
        EXPECT_EQ(c.rc, run(0, 0, 4 * MiB, &space)) << c.what;
        EXPECT_EQ(c.punched, !punches.empty()) << c.what;
        if (c.rc == 1) {
            ASSERT_EQ(1u, punches.size());
            EXPECT_EQ(MiB, punches[0].first) << "the stub stays: " << c.what;
            EXPECT_EQ(3 * MiB, punches[0].second) << c.what;
            EXPECT_TRUE(flags_now() & BLK_TRUNCATED) << c.what;
            EXPECT_EQ(0x60030000u, events_set.at(0)) << "retrieval armed: " << c.what;
        } else {
            EXPECT_EQ(0u, space) << c.what;
            // The row without an attribute has nothing for flags_now to decode.
            if (!k.dmattrs.empty()) {
                // This also covers the refused punch: the file must not be left marked as
                // truncated.
                EXPECT_FALSE(flags_now() & BLK_TRUNCATED) << c.what;
            }
        }
        // The row is picked by the start of its description, so rewording that text would silently
        // skip this check.
        if (std::string(c.what).find("tiering") == 0) {
            EXPECT_EQ(std::vector<uint64_t>{0x60000000u}, events_set) << "ok-to-punch and policy events";
        }
        EXPECT_TRUE(real_fds.empty()) << "file closed: " << c.what;
    }
}

TEST_F(Trunc, RoundingAgeAndSpace)
{
    // Offset inside the first block rounds up to the block size.
    set_attr(BLK_TAG_PRESENT);
    // With no stub, the offset argument alone decides where the punch starts: 1 rounds up to 1
    // MiB.
    pc.polcfg_trunc_stub_size = 0;
    uint64_t space = 0;
    ASSERT_EQ(1, run(0, 1, 4 * MiB, &space));
    ASSERT_EQ(1u, punches.size());
    EXPECT_EQ(MiB, punches[0].first);
    struct stat st;
    stat(real.c_str(), &st);
    EXPECT_EQ((uint64_t)st.st_blocks / 2, space) << "no stub: the blocks before the punch, in KiB";

    // Recently used: not now.
    punches.clear();
    set_attr(BLK_TAG_PRESENT);
    // The cutoff lies ten seconds before the modification time, so the file counts as too recent.
    // The refusal leaves the attribute usable for the next run, whose later cutoff lets the file
    // through.
    EXPECT_EQ(0, run(st.st_mtim.tv_sec - 10));
    EXPECT_TRUE(punches.empty());
    EXPECT_EQ(1, run(st.st_mtim.tv_sec + 10));

    // Start at or past the end.
    punches.clear();
    set_attr(BLK_TAG_PRESENT);
    // 3 MiB + 1 rounds up to 4 MiB, which is the end, so the range is empty.
    EXPECT_EQ(0, run(0, 3 * MiB + 1, 4 * MiB));
    EXPECT_TRUE(punches.empty());
}

TEST_F(Trunc, EmptyFile)
{
    PolDirs::write(real, "");
    // Set after the rewrite, since emptying the file changes the modification time that the ingest
    // time must match.
    set_attr(BLK_TAG_PRESENT);
    // An empty file returns -1, unlike the 0 for a stub that covers the whole file.
    EXPECT_EQ(-1, run());
}

}  // namespace
