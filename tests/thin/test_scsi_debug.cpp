// Against the kernel's own thin LUN (scsi_debug with UNMAP support), where
// it can be loaded: the map qv_dmap shows agrees with sg_get_lba_status,
// before and after an unmap. Skipped where the module or the tool is missing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/wait_until.h"
#include "tests/thin/dmap_fixture.h"

namespace {

// Compares two independent readings of the thin map of a scsi_debug disk. The fixture loads the
// module, waits for its disk, makes a private block node for it and labels that node, so the setup
// steps depend on each other in order. Each reader parses one tool's text output into segments and
// joins neighbours of equal state, which leaves two lists that can be compared directly. The test
// does this after writing two ranges and again after unmapping the first.
struct Seg {
    uint64_t lba, n;
    bool mapped;
    bool operator==(const Seg &o) const { return lba == o.lba && n == o.n && mapped == o.mapped; }
};

// Neighbours of the same state as one segment: the two tools may cut runs
// at different reply boundaries.
std::vector<Seg> merged(const std::vector<Seg> &in)
{
    std::vector<Seg> out;
    for (const Seg &s : in) {
        // Both state and adjacency must match: {0, 64, mapped} and {64, 64, mapped} become {0,
        // 128, mapped}, while a gap between two mapped runs keeps them apart.
        if (!out.empty() && out.back().mapped == s.mapped && out.back().lba + out.back().n == s.lba)
            out.back().n += s.n;
        else
            out.push_back(s);
    }
    return out;
}

std::string scsi_debug_disk()
{
    glob_t g;
    std::string name;
    if (glob("/sys/bus/pseudo/drivers/scsi_debug/adapter*/host*/target*/*:*/block/*", 0, nullptr, &g) == 0 &&
        g.gl_pathc > 0) {
        name = g.gl_pathv[0];
        // Keeps what follows the last slash, so a path ending in block/sdb gives sdb. With no
        // match the name stays empty, which the caller's wait takes as not there yet.
        name = name.substr(name.rfind('/') + 1);
    }
    globfree(&g);
    return name;
}

struct ScsiDebugTest : DmapTest {
    bool loaded = false;
    std::string node;
    uint64_t blocks = 0;

    void SetUp() override
    {
        DmapTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "loading scsi_debug needs root";
        if (system("command -v sg_get_lba_status >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "sg_get_lba_status (sg3-utils) is not installed";
        // Skipping here leaves loaded false, so TearDown does not unload a module this test did
        // not load.
        if (access("/sys/module/scsi_debug", F_OK) == 0)
            GTEST_SKIP() << "scsi_debug is already loaded by someone else";
        if (system("modprobe scsi_debug dev_size_mb=16 lbpu=1 unmap_granularity=8 unmap_max_blocks=4096 "
                   ">/dev/null 2>&1") != 0)
            GTEST_SKIP() << "scsi_debug cannot be loaded here";
        // Set before the assertions below, so that a failure in any of them still gets the module
        // unloaded in TearDown.
        loaded = true;
        std::string name;
        ASSERT_TRUE(wait_until([&] { return !(name = scsi_debug_disk()).empty(); }, kWaitBound, "the scsi_debug disk"));
        unsigned maj = 0, min = 0;
        ASSERT_EQ(sscanf(slurp("/sys/block/" + name + "/dev").c_str(), "%u:%u", &maj, &min), 2);
        blocks = std::stoull(slurp("/sys/block/" + name + "/size"));  // 512-byte sectors, as the LUN's blocks
        // A node of our own: no udev needed.
        node = dir + "/qvsd";
        ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(maj, min)), 0);
        label_lines({"qvfs1_sd " + node});
        over_fake = false;
    }
    void TearDown() override
    {
        if (loaded && system("rmmod scsi_debug >/dev/null 2>&1") != 0)
            ADD_FAILURE() << "scsi_debug could not be unloaded";
        DmapTest::TearDown();
    }

    void write_blocks(uint64_t lba, size_t n)
    {
        // O_DIRECT needs an aligned buffer, offset and length, hence posix_memalign below. The
        // test's ranges also start and end on multiples of the 8-block unmap granularity.
        int fd = open(node.c_str(), O_WRONLY | O_DIRECT);
        ASSERT_GE(fd, 0);
        void *buf = nullptr;
        ASSERT_EQ(posix_memalign(&buf, 4096, n * 512), 0);
        memset(buf, 0x5A, n * 512);
        EXPECT_EQ(pwrite(fd, buf, n * 512, (off_t)(lba * 512)), (ssize_t)(n * 512));
        fsync(fd);
        free(buf);
        close(fd);
    }

    std::vector<Seg> sg_map()
    {
        std::vector<Seg> all;
        for (uint64_t at = 0; at < blocks;) {
            std::string cmd = "sg_get_lba_status -b -m 16392 -l " + std::to_string(at) + " " + node;
            FILE *p = popen(cmd.c_str(), "r");
            if (p == nullptr)
                break;
            char line[256];
            uint64_t next = at;
            while (fgets(line, sizeof line, p) != nullptr) {
                unsigned long long lba, n;
                int st;
                if (sscanf(line, "0x%llx 0x%llx %d", &lba, &n, &st) == 3) {
                    // Status 0 is the mapped state in the SCSI reply; every other value counts as
                    // not mapped.
                    all.push_back({lba, n, st == 0});
                    next = lba + n;
                }
            }
            pclose(p);
            // One reply may not reach the end of the disk, so the loop asks again from where the
            // last segment ended. Without progress it must stop, or it would repeat the same query
            // forever.
            if (next <= at)
                break;
            at = next;
        }
        return merged(all);
    }

    std::vector<Seg> our_map()
    {
        DmapRan r = run({"-v", "-x", "qvfs1_sd"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Seg> all;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            unsigned long long seg, lba, n;
            char state[16];
            // Lines without three hex numbers and a word are passed over. The first number is
            // parsed only to reach the others, and %15s leaves room for the terminator in state.
            if (sscanf(line.c_str(), "0x%llx 0x%llx 0x%llx %15s", &seg, &lba, &n, state) == 4)
                all.push_back({lba, n, strcmp(state, "mapped") == 0});
        }
        return merged(all);
    }
};

TEST_F(ScsiDebugTest, MapAgreesWithTheOutsideTool)
{
    write_blocks(0, 64);
    write_blocks(10000, 128);
    std::vector<Seg> want = sg_map();
    // Guards against two trivially equal maps: on a fresh disk the writes should give runs of 64
    // mapped, 9936 unmapped and 128 mapped blocks, then an unmapped rest.
    ASSERT_GT(want.size(), 1u);
    EXPECT_EQ(our_map(), want);

    DmapRan r = run({"-u", "-f", "-l", "0", "-n", "64", "qvfs1_sd"});
    EXPECT_EQ(r.status, 0) << r.err;
    want = sg_map();
    ASSERT_FALSE(want.empty());
    EXPECT_FALSE(want[0].mapped);
    EXPECT_EQ(our_map(), want);
}

}  // namespace
