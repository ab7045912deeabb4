// The local range algebra of one lock owner judged by the kernel: each
// sequence of sets and clears is applied both to the mount's lock mirror
// and, as POSIX record locks of this process, to a local file; the ranges
// the kernel lists in /proc/locks for the file must be the mirror's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmbrl.h"
#include "tests/client/client_fixture.h"

namespace {

// Each case pushes its Ops through Mirror into the mount's range list and through Kernel into
// fcntl locks on a temporary file, then reads both back as vectors of Held that must be equal.
// Both sides use inclusive ranges with kEof for an open end, so the two can be compared directly.
// KernelHeld sorts by start while MirrorHeld keeps its queue order, so the order of the mirror's
// queue is tested too. The cases share one mount and one file, which is why each ends by clearing
// everything on both sides.
constexpr uint64_t kEof = BRL_END_OF_FILE;
constexpr uint64_t kFile = 0x4242;
const uint32_t R = BRL_TYPE_SHARED, W = BRL_TYPE_EXCL, U = BRL_TYPE_NONE;

struct Op {
    uint32_t type;          // U clears
    uint64_t start, end;    // inclusive; end kEof: to the end of the file
};
struct Held {
    uint32_t type;
    uint64_t start, end;
    bool operator==(const Held &o) const { return type == o.type && start == o.start && end == o.end; }
    // The start alone is enough to order by: one owner's ranges never overlap in the kernel's
    // list, so no two begin at the same offset.
    bool operator<(const Held &o) const { return start < o.start; }
};
std::ostream &operator<<(std::ostream &os, const Held &h)
{
    return os << (h.type == R ? "R" : "W") << " " << h.start << "-" << (h.end == kEof ? std::string("EOF")
                                                                                      : std::to_string(h.end));
}

class BrlFcntl : public ::testing::Test {
protected:
    MountInfo_t mi{};
    int fd = -1;
    char path[64] = "/tmp/qvbrl_fcntl_XXXXXX";

    void SetUp() override
    {
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        zrInitRwlock(&mi.mi_brl_splay_mutex);
        BrlFsm_localinit(&mi);
        fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // Without the list KernelHeld has nothing to read. A skip here leaves out the test body,
        // yet TearDown still runs and removes the temporary file.
        std::ifstream probe("/proc/locks");
        if (!probe)
            GTEST_SKIP() << "no /proc/locks here";
    }
    void TearDown() override
    {
        if (fd >= 0) {
            close(fd);
            unlink(path);
        }
        EXPECT_EQ(BrlFsm_unmount(&mi), 0);
        zrDelRwlock(&mi.mi_brl_splay_mutex);
        zrZoneDestroyAll();
        linuxif_test_reset();
    }

    void Mirror(const Op &op)
    {
        zrbrl_range_t *r = BrlRangeAlloc();
        r->range_flags = BRL_FLAGS_POSIX;
        r->range_type = op.type;
        r->range_start = op.start;
        r->range_end = op.end;
        // One fixed owner, as the kernel sees one process behind the fcntl calls; a second id
        // would let ranges coexist that the kernel replaces.
        r->range_id = 1;
        if (op.type == U) {
            (void)BrlSplay_RemRange(&mi, kFile, r);
            BrlRangeFree(r);
            return;
        }
        // A set may keep r in the mirror's list: r is freed here only if free_it is still nonzero
        // after the call.
        int free_it = 1;
        ASSERT_EQ(BrlSplay_AddRangeMi(&mi, kFile, r, &free_it), 0);
        if (free_it)
            BrlRangeFree(r);
    }
    void Kernel(const Op &op)
    {
        struct flock fl = {};
        fl.l_type = static_cast<short>(op.type == U ? F_UNLCK : op.type == R ? F_RDLCK : F_WRLCK);
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(op.start);
        // l_len 0 means to the end of the file, however far it grows. Otherwise the inclusive end
        // needs the + 1: 100-199 becomes start 100, length 100. The file stays empty, since record
        // locks may lie beyond its end.
        fl.l_len = op.end == kEof ? 0 : static_cast<off_t>(op.end - op.start + 1);
        ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
    }

    std::vector<Held> MirrorHeld()
    {
        std::vector<Held> out;
        EXPECT_EQ(zrAcqWriteLock(&mi.mi_brl_splay_mutex, ZR_LOCK_NOINTR), ZR_OK);
        for (auto *f = static_cast<zrbrl_t *>(mi.mi_brl_listHead); f != nullptr; f = f->next)
            for (zrbrl_range_t *r = f->brl_granted.tqh_first; r != nullptr; r = r->next.tqe_next)
                out.push_back({r->range_type, r->range_start, r->range_end});
        zrRelLock(&mi.mi_brl_splay_mutex);
        return out;
    }
    // This process's locks on the file as the kernel lists them, e.g.
    // "3: POSIX  ADVISORY  WRITE 1234 fe:00:10953376 100 199".
    std::vector<Held> KernelHeld()
    {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        // The colon makes the suffix match whole inode numbers: "376" would match the end of
        // "fe:00:10953376", ":376" does not.
        std::string ino = ":" + std::to_string(st.st_ino);
        std::string pid = std::to_string(getpid());
        std::vector<Held> out;
        std::ifstream in("/proc/locks");
        for (std::string line; std::getline(in, line);) {
            std::istringstream ls(line);
            std::string num, kind, adv, type, p, dev, start, end;
            // Locks that are not POSIX ones are skipped by their kind. A blocked request is listed
            // with "->" before its kind, which shifts the fields, so it is skipped as well.
            if (!(ls >> num >> kind >> adv >> type >> p >> dev >> start >> end) || kind != "POSIX" || p != pid)
                continue;
            // The size test comes first, since the subtraction would wrap on a shorter field.
            if (dev.size() < ino.size() || dev.compare(dev.size() - ino.size(), ino.size(), ino) != 0)
                continue;
            out.push_back({type == "READ" ? R : W, std::stoull(start), end == "EOF" ? kEof : std::stoull(end)});
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(BrlFcntl, OneOwnerMatchesTheKernel)
{
    struct Case {
        const char *name;
        std::vector<Op> ops;
    } cases[] = {
        {"write inside read", {{R, 0, 999}, {W, 100, 199}}},
        {"same start, shorter, other type", {{W, 0, 999}, {R, 0, 99}}},
        {"same end, shorter, other type", {{W, 0, 999}, {R, 900, 999}}},
        {"same type inside", {{R, 0, 999}, {R, 10, 20}}},
        {"equal range, new type", {{R, 5, 9}, {W, 5, 9}}},
        {"adjacent same type", {{R, 0, 99}, {R, 100, 199}}},
        {"adjacent other type", {{R, 0, 99}, {W, 100, 199}}},
        {"adjacent before", {{R, 100, 199}, {R, 0, 99}}},
        {"to the end, then before it", {{R, 100, kEof}, {R, 0, 99}}},
        {"cover swallows two", {{W, 10, 20}, {W, 30, 40}, {R, 0, 100}}},
        {"overlap of the end", {{R, 0, 49}, {W, 40, 89}}},
        {"overlap of the start", {{R, 40, 89}, {W, 0, 49}}},
        {"overlap of the end, same type", {{R, 0, 49}, {R, 40, 89}}},
        {"bridge two of the same type", {{R, 0, 9}, {R, 20, 29}, {R, 10, 19}}},
        {"bridge two with another type", {{R, 0, 9}, {R, 20, 29}, {W, 5, 24}}},
        {"unlock the middle", {{W, 0, 999}, {U, 100, 199}}},
        {"unlock the start", {{W, 0, 999}, {U, 0, 99}}},
        {"unlock nothing held", {{W, 0, 99}, {U, 5000, 6000}}},
        {"unlock across two", {{R, 0, 99}, {W, 200, 299}, {U, 50, 249}}},
        {"unlock to the end", {{R, 0, 99}, {W, 200, kEof}, {U, 0, kEof}}},
        {"unlock the tail of an endless lock", {{W, 0, kEof}, {U, 500, kEof}}},
        {"relock after unlock", {{W, 0, 99}, {U, 20, 29}, {W, 20, 29}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Op &op : c.ops) {
            Mirror(op);
            Kernel(op);
        }
        std::vector<Held> kernel = KernelHeld();
        EXPECT_EQ(MirrorHeld(), kernel);
        // Equality alone would also hold if both readers found nothing, so one case is checked
        // against written-out ranges: W 100-199 cuts R 0-999 into 0-99 and 200-999.
        if (std::string(c.name) == "write inside read") {
            // The judge itself reads what it should.
            EXPECT_EQ(kernel, (std::vector<Held>{{R, 0, 99}, {W, 100, 199}, {R, 200, 999}}));
        }
        // The next case must start from nothing: ranges left behind here would mix with its own on
        // either side.
        Op all{U, 0, kEof};
        Mirror(all);
        Kernel(all);
        EXPECT_TRUE(KernelHeld().empty());
        EXPECT_EQ(BrlSplay_Empty(&mi, kFile, 0), 1);
    }
}

} // namespace
