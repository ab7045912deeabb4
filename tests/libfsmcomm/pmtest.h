// The stand-in port mapper on loopback with one connection to it, shared by
// the request and list tests.
#pragma once
#include <unistd.h>
#include <cstdint>
#include <vector>
#include "fsmtest.h"
#include "sim/sim.h"

namespace fsmtest {

// Codes of the messages a stand-in received, in order.
inline std::vector<uint32_t> MessageCodes(SimServer &s)
{
    std::vector<uint32_t> c;
    for (auto &m : s.Messages())
        c.push_back(m.code);
    return c;
}

class PmFixture : public ::testing::Test {
protected:
    SimPortMapper pm;
    int fd = -1;
    char why[256] = "";

    void SetUp() override
    {
        ASSERT_EQ(pm.Start(), 0);
        fd = Connect();
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        pm.Stop();
    }
    int Connect() { return ConnectLoopback(pm.Port()); }
};

}  // namespace fsmtest
