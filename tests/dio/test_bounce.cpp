// Memory for bounce buffers: the layer's allocator aligns a block to its
// size rounded up to a power of two, up to a page, as the kernel's does.
// A bounce buffer moves to the device straight from that memory, so a
// block that lands off the device's alignment would fail the transfer
// depending on what the heap looked like before.
#include <gtest/gtest.h>
#include <cstdint>
#include <vector>
#include "client/linuxif/linuxif.h"

namespace {

TEST(DeviceMemory, KernelBlocksAreAlignedToTheirSizeUpToAPage)
{
    struct Case {
        size_t size;
        uintptr_t align;
    } const cases[] = {
        {300, 512}, {512, 512}, {1000, 1024}, {4096, 4096}, {5000, 4096}, {65536, 4096}, {131072, 4096},
    };
    std::vector<void *> held;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // Odd small blocks in between leave the heap at odd addresses.
        for (int round = 0; round < 8; round++) {
            held.push_back(linuxif_kmalloc(24 + 8 * round, LINUXIF_GFP_KERNEL_NOWARN));
            void *p = linuxif_kmalloc(c.size, LINUXIF_GFP_KERNEL_NOWARN);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u);
            held.push_back(p);
        }
    }
    for (void *p : held)
        linuxif_kfree(p);
}

} // namespace
