// Client information read while the control request replaces it: every
// reader copy is one whole record or the other, never a mix.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <thread>
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "tests/client/client_fixture.h"

namespace {

// One thread replaces the client record through SetClInfo, alternating two fillings, while the
// test's own thread copies it out through three getters and counts the copies that match neither.
// Each getter's copy is judged alone, because a replacement may fall between two calls.
struct Info {
    mac_addrs_t macs;
    in46addr_t id;
    uint16_t port;
    uint16_t flags;
};

// The fill byte is also the address count, so a copy of macs carries the value its own bytes must
// have: a count of 0x11 demands 0x11 throughout mac_addr_str.
Info make(uint8_t fill, uint16_t port, uint16_t flags)
{
    Info i;
    memset(&i, 0, sizeof i);
    i.macs.mac_addr_count = fill;
    memset(i.macs.mac_addr_str, fill, sizeof i.macs.mac_addr_str);
    memset(i.id.s6_addr, fill, sizeof i.id.s6_addr);
    i.port = port;
    i.flags = flags;
    return i;
}

bool all_bytes(const void *p, size_t n, uint8_t v)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != v)
            return false;
    return true;
}

TEST(ClientInfoMt, ReadersNeverSeeAHalfWrittenRecord)
{
    kt::reset_layer();
    const Info one = make(0x11, 1111, 1);
    const Info two = make(0x22, 2222, 2);
    // Set before the writer starts, so even the first read finds one of the two records.
    ASSERT_EQ(SetClInfo(&one.macs, one.port, one.flags, &one.id, 0, 0), ZR_OK);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 3000; i++) {
            const Info &w = (i & 1) ? one : two;
            ASSERT_EQ(SetClInfo(&w.macs, w.port, w.flags, &w.id, 0, 0), ZR_OK);
        }
        done = true;
    });
    int torn = 0;
    // Makes at least 100 reads even if the writer finishes first.
    for (int reads = 0; !done || reads < 100; reads++) {
        in46addr_t id;
        GetClientId(&id);
        if (!all_bytes(id.s6_addr, sizeof id.s6_addr, 0x11) && !all_bytes(id.s6_addr, sizeof id.s6_addr, 0x22))
            torn++;
        uint16_t flags = 0;
        uint16_t port = GetFsmPmPort(&flags);
        // The pair must match: port 1111 with flags 2 counts as torn.
        if (!(port == one.port && flags == one.flags) && !(port == two.port && flags == two.flags))
            torn++;
        mac_addrs_t macs;
        GetAuthString(&macs);
        if (!all_bytes(&macs.mac_addr_str, sizeof macs.mac_addr_str, macs.mac_addr_count))
            torn++;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    linuxif_test_reset();
}

} // namespace
