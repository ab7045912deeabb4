// Configuration calls from several threads at once: parser_lock lets one
// into the configuration library at a time, and each thread's file system
// ends up with exactly what that thread stored.
#include <thread>
#include "qva_fixture.h"

namespace qvatest {
namespace {

// Builds a whole configuration in which only the Quotas value follows the argument, so rounds next
// to each other store different texts: round 0 writes No, round 1 writes Yes.
std::string Text(int quotas)
{
    return std::string("FsBlockSize 4K\nJournalSize 64M\nGlobalSuperUser Yes\nQuotas ") + (quotas ? "Yes" : "No") +
           "\n[DiskType qvtype1]\nSectors 33554432\n[Disk qvdisk0]\nType qvtype1\n[Disk qvdisk1]\nType qvtype1\n"
           "[StripeGroup qvmeta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nNode qvdisk0 0\n"
           "[StripeGroup qvdata]\nNode qvdisk1 0\n";
}

TEST_F(QvaTest, ConcurrentConfigurationCallsSerialise)
{
    constexpr int kThreads = 4, kRounds = 5;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // The thread number is copied because the loop goes on changing it. The counter is shared, and
    // it outlives the threads because they are joined below.
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &failures] {
            // Each thread has its own name, so a text it did not store can only come from a mix-up
            // between calls.
            std::string fs = "qvmt" + std::to_string(t);
            for (int r = 0; r < kRounds; r++) {
                std::string text = Text(r % 2);
                char *msg = nullptr;
                if (QVAdmin_ValidateFSConfig(fs.data(), text.data(), 2, &msg) != 0)
                    failures++;
                QVAdmin_FreeReasonBuffer(msg);
                if (QVAdmin_PutFSConfig(fs.data(), text.data(), 1, &msg) != 0)
                    failures++;
                QVAdmin_FreeReasonBuffer(msg);
                // The comparison is byte for byte. A text left over from the round before fails
                // too, since its Quotas value is the other one.
                char *got = QVAdmin_GetFSConfig(fs.data(), 0, 2, &msg);
                if (!got || text != got)
                    failures++;
                QVAdmin_FreeReasonBuffer(got);
                QVAdmin_FreeReasonBuffer(msg);
                // The second argument runs through 1, 2, 3, 1, 2 over the five rounds.
                got = QVAdmin_GetFSTemplate(fs.data(), 1 + r % 3, &msg);
                if (!got)
                    failures++;
                QVAdmin_FreeReasonBuffer(got);
                QVAdmin_FreeReasonBuffer(msg);
            }
            char *msg = nullptr;
            if (QVAdmin_RemoveFSConfig(fs.data(), 2, &msg) != 0)
                failures++;
            QVAdmin_FreeReasonBuffer(msg);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qvatest
