// Two servers of an HA pair on this machine (pair.sh): config, stop, start,
// the primary's host dying and the standby taking over, the returning peer
// answered 3/24, a survivor whose stop fails resetting, and "force smith".
#include <gtest/gtest.h>
#include <string>
#include "tests/support/outside_tools.h"

namespace {

TEST(HmPair, FailoverOnOneMachine)
{
    std::string out;
    int rc = RunShell(std::string("'") + QVHAMGR_PAIR_SCRIPT + "' '" + QVHAMGR_PROGRAM + "' '" + QVHAMGR_DAEMON +
                          "' '" + QVHAMGR_SIMPMD + "'",
                      &out);
    if (rc == 77)
        GTEST_SKIP() << "this machine cannot host the pair: " << out;
    EXPECT_EQ(0, rc) << out;
}

}  // namespace
