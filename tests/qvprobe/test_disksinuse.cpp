// The collector called in-process for disk labels on "localhost": each
// label found, not found, or seen with two serial numbers, and the file
// system using it.
#include "libqvadmin/qvaprobe.h"
#include "tests/qvprobe/probe_fixture.h"

namespace probetest {
namespace {

class DisksInUse : public ProbeTest {
protected:
    void SetUp() override
    {
        ProbeTest::SetUp();
        AltPmapPort.store(altport);
        AltPmapPortKnown.store(1);
        QVAdmin_Init();
    }
    void TearDown() override
    {
        QVAdmin_Teardown();
        alt_forget_port();
        ProbeTest::TearDown();
    }
};

TEST_F(DisksInUse, MatchesLabelsOnLocalhost)
{
    AddFs(1, "qvfs1", true);
    Host(1).pm.AddDisk(Disk("qvdisk1", "S1"));
    Host(1).pm.AddDisk(Disk("spare", "S2"));
    char l1[] = "qvdisk1", l2[] = "spare", l3[] = "nosuch";
    QVADiskMatchStatus_t m[3] = {};
    m[0].disk_label_match = l1;
    m[1].disk_label_match = l2;
    m[2].disk_label_match = l3;
    ASSERT_EQ(QVAdmin_DisksInUse(m, 3), 0);
    EXPECT_EQ(m[0].disk_match_status, 0);
    EXPECT_STREQ(m[0].disk_stat.serial_number, "S1");
    EXPECT_STREQ(m[0].active_fs, "qvfs1");
    EXPECT_EQ(m[1].disk_match_status, 0);
    EXPECT_STREQ(m[1].active_fs, "");
    EXPECT_EQ(m[2].disk_match_status, 2);
    // Nothing listening: logged and -1.
    Host(1).alt.Stop();
    EXPECT_EQ(QVAdmin_DisksInUse(m, 3), -1);
}

}  // namespace
}  // namespace probetest
