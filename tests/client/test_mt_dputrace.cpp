// Last references dropped while the unmount drains the deferred release:
// each one is either taken by the daemon before it ends or released at
// once, never left on the list of a daemon that has gone.
#include <sched.h>
#include <atomic>
#include <thread>
#include <vector>
#include "tests/client/dputter_fixture.h"

namespace {

constexpr int kDroppers = 4;
constexpr int kPerDropper = 400;
constexpr int kRounds = 8;

class DputRace : public kt::DputMount {};

TEST_F(DputRace, ReferencesDroppedDuringTheDrainAreAllReleased)
{
    ZrCookie_t next = 0x20000;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&fc.fc_spinlock, &fl);
            fc.fc_flags = FC_CONNECTED | FC_HARD;
            linuxif_spinunlock_irqrestore(&fc.fc_spinlock, fl);
        }
        std::vector<std::vector<zrnode_t *>> mine(kDroppers);
        for (auto &v : mine)
            for (int i = 0; i < kPerDropper; i++)
                v.push_back(Node(next++));
        int cleared0 = __atomic_load_n(&kt::g_cleared, __ATOMIC_RELAXED);
        StartDaemon();
        std::atomic<int> dropped{0};
        std::vector<std::thread> droppers;
        for (auto &v : mine)
            droppers.emplace_back([&v, &dropped] {
                for (zrnode_t *z : v) {
                    zrfs_dentry_iput(nullptr, z->zr_ip);
                    dropped++;
                    sched_yield();
                }
            });
        ASSERT_TRUE(wait_until([&] { return dropped.load() >= kDroppers * kPerDropper / 4; }, kWaitBound,
                               "the first drops"));
        zrfs_start_unmount(&mi);
        for (std::thread &t : droppers)
            t.join();
        EXPECT_EQ(Flags() & FC_DPUTTER_RUNNING, 0u);
        linuxmi_t *md = &mi.mi_machdep;
        int left = md->milinux_dputs;
        EXPECT_EQ(left, 0) << "queued behind a daemon that had ended";
        // What was left behind goes now, so the round ends clean.
        while (!EmptyList(&md->milinux_dputlist)) {
            zrnode_t *z = static_cast<zrnode_t *>(RemoveFirstNode(&md->milinux_dputlist));
            md->milinux_dputs--;
            zrfs_iput(z->zr_ip);
        }
        EXPECT_EQ(__atomic_load_n(&kt::g_cleared, __ATOMIC_RELAXED) - cleared0, kDroppers * kPerDropper);
        if (HasFailure())
            break;
    }
}

} // namespace
