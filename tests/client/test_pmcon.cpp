// The port-mapper client's parts that need no port mapper: one disk-list
// page as received, whole or broken, and the table that throttles repeated
// RAS events.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "client/misclib/zrmemzone.h"
#include "client/net/zrpmcon.h"
#include "client/vfs/zrfsinfo.h"
#include "libfsmcomm/fsmportmap.h"
#include "tests/client/pmcon_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PmPieces : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::reset_layer();
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        InitHdr(&list);
    }
    void TearDown() override
    {
        FreePmDiskList(&list);
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
    ListHdr_t list;

    size_t Count()
    {
        size_t n = 0;
        for (Link_t *l = list.h_first; l != nullptr; l = l->n_next)
            n++;
        return n;
    }
};

// A page as the port mapper sends it: the head saying `count` records,
// then the records given.
Bytes page(uint16_t count, const std::vector<Bytes> &recs)
{
    Bytes b(FSMPM_OFF_FSMNAME, 0);
    zrfsmsg_t h = {};
    h.flags = ZRFSMSG_FLAG_REPLY;
    EXPECT_EQ(zrfsmsg_encode(&h, b.data(), b.size()), ZRFSMSG_OK);
    FsmPortMapHead_t head = {PORTMAP_KCLIENT_DISKS, count, 0, 0, 7, 2};
    ZrByteWriter w(b.data(), b.size());
    w.seek(FSMPM_OFF_TYPE);
    EXPECT_EQ(ZrEncodeFields(FsmPortMapHeadFields, head, w), 0);
    for (const Bytes &r : recs)
        b.insert(b.end(), r.begin(), r.end());
    return b;
}

// A record as the user-space encoder writes it (eight texts).
Bytes record(int i)
{
    zrfsdsklabel_t d = pt::disk(i);
    Bytes r(2048);
    size_t n = DskLabelMsgEncode(&d, r.data(), r.size());
    EXPECT_GT(n, 0u);
    r.resize(n);
    return r;
}

// A record written by hand: its length field as given, and these texts.
Bytes raw_record(uint32_t msglen, const std::vector<std::string> &texts, bool terminate_last = true)
{
    zrfsdsklabel_msg_t f = {};
    f.zrdi_size = 42;
    Bytes r(DSKMSG_FIXED, 0);
    ZrByteWriter w(r.data(), r.size());
    w.be32(msglen);
    EXPECT_EQ(ZrEncodeFields(DskLabelMsgFixedFields, f, w), 0);
    for (size_t i = 0; i < texts.size(); i++) {
        r.insert(r.end(), texts[i].begin(), texts[i].end());
        if (i + 1 < texts.size() || terminate_last)
            r.push_back(0);
    }
    return r;
}

uint32_t len_of(const Bytes &b) { return static_cast<uint32_t>(b.size()); }

// Whole pages: the first four texts of each record taken, the others
// skipped by the record's length; a name longer than its field is cut.
TEST_F(PmPieces, WholePages)
{
    Bytes p = page(3, {record(0), record(1), record(2)});
    uint32_t taken = 0;
    ASSERT_EQ(GetPmDiskPage(p.data(), len_of(p), 0, &list, &taken), ZR_OK);
    EXPECT_EQ(taken, 3u);
    int i = 0;
    for (Link_t *l = list.h_first; l != nullptr; l = l->n_next, i++) {
        vhlabel_list_t *e = static_cast<vhlabel_list_t *>(l->n_data);
        EXPECT_EQ(std::string(e->vh_label.vh_name), "qvfs1_disk" + std::to_string(i));
        EXPECT_EQ(std::string(e->vh_label.vh_serial_number), pt::disk(i).zrdi_serial_number);
        EXPECT_EQ(std::string(e->path_info.path_rawdevname), "/dev/raw/rawq" + std::to_string(i));
        EXPECT_EQ(e->vh_label.vh_size, pt::disk(i).zrdi_size);
        EXPECT_EQ(e->path_info.path_dev, 0x900u + static_cast<uint32_t>(i));
    }
    FreePmDiskList(&list);

    std::string longname(300, 'L');
    std::string longserial(100, 'S');
    Bytes one = raw_record(0, {longname, longserial, "/dev/sdq9", "/dev/raw/rawq9"});
    ZrByteWriter w(one.data(), one.size());
    w.be32(len_of(one));
    p = page(1, {one});
    ASSERT_EQ(GetPmDiskPage(p.data(), len_of(p), PMDISK_PROXY, &list, &taken), ZR_OK);
    vhlabel_list_t *e = static_cast<vhlabel_list_t *>(list.h_first->n_data);
    EXPECT_EQ(std::string(e->vh_label.vh_name), longname.substr(0, 255));
    EXPECT_EQ(std::string(e->vh_label.vh_serial_number), longserial.substr(0, 63));
    EXPECT_EQ(std::string(e->path_info.path_blkdevname), "/dev/sdq9");
    EXPECT_EQ(e->path_info.path_state, PATH_STATE_PROXY);
}

// A page that is not whole gives 28, without reading past what arrived.
TEST_F(PmPieces, BrokenPages)
{
    Bytes good = record(0);
    Bytes short_len = raw_record(DSKMSG_FIXED - 1, {"a", "b", "c", "d"});
    Bytes past = record(1);
    ZrByteWriter w(past.data(), past.size());
    w.be32(len_of(past) + 1);
    Bytes unterminated = raw_record(0, {"a", "b", "c", "ddd"}, false);
    ZrByteWriter w2(unterminated.data(), unterminated.size());
    w2.be32(len_of(unterminated));
    Bytes three_texts = raw_record(0, {"a", "b", "c"});
    ZrByteWriter w3(three_texts.data(), three_texts.size());
    w3.be32(len_of(three_texts));
    Bytes head_only = page(0, {});
    head_only.resize(FSMPM_OFF_FSMNAME - 2);
    struct Case {
        const char *what;
        Bytes page;
        uint32_t kept;
    } cases[] = {
        {"length below the fixed part", page(1, {short_len}), 0},
        {"length past the reply", page(1, {past}), 0},
        {"text not ended in the record", page(1, {unterminated}), 0},
        {"fewer texts than read", page(1, {three_texts}), 0},
        {"count beyond the records", page(3, {good, good}), 2},
        {"reply short of the head", head_only, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t taken = 99;
        // Exactly the bytes that arrived: anything past is out of bounds.
        std::vector<uint8_t> exact(c.page);
        EXPECT_EQ(GetPmDiskPage(exact.data(), len_of(exact), 0, &list, &taken), ZR_EGENERIC);
        EXPECT_EQ(taken, c.kept);
        EXPECT_EQ(Count(), c.kept);
        FreePmDiskList(&list);
    }
}

// Events sent per file system: recorded once, compared by content, and
// older than the limit given forgotten - exactly at the limit still known.
TEST_F(PmPieces, RasThrottle)
{
    const char *evt = "KX_EVT_FS_FULL";
    char same[] = "KX_EVT_FS_FULL";         // another pointer, same text
    EXPECT_EQ(FsRasSent("qvfs1", evt), 0);
    SetFsRasSent("qvfs1", evt);
    SetFsRasSent("qvfs1", same);            // already recorded
    EXPECT_EQ(FsRasSent("qvfs1", same), 1);
    EXPECT_EQ(FsRasSent("qvfs2", evt), 0);
    EXPECT_EQ(FsRasSent("qvfs1", "KX_EVT_OTHER"), 0);
    int n = 0;
    for (Link_t *l = FsList.fi_rasthrottle.h_first; l != nullptr; l = l->n_next)
        n++;
    EXPECT_EQ(n, 1);

    const uint64_t limit = 5000000000ull;
    linuxif_test_clock_advance(5000000);
    EXPECT_EQ(FsRasSentTimeout("qvfs1", evt, limit), 1);
    linuxif_test_clock_advance(1);
    EXPECT_EQ(FsRasSentTimeout("qvfs1", evt, limit), 0);
    EXPECT_EQ(FsRasSent("qvfs1", evt), 0);      // the old entry went
    EXPECT_EQ(FsRasSentTimeout("qvfs1", evt, limit), 0);

    // Names are kept cut to 255 bytes.
    std::string longname(300, 'q');
    SetFsRasSent(longname.c_str(), evt);
    EXPECT_EQ(FsRasSent(longname.c_str(), evt), 1);
    EXPECT_NE(FsRasSearch(longname.substr(0, 255).c_str(), evt), nullptr);
    ClearFsRasSent(longname.c_str(), evt);
    EXPECT_EQ(FsRasSent(longname.c_str(), evt), 0);
    ClearFsRasSent("qvfs9", evt);               // nothing to clear
    EXPECT_TRUE(EmptyList(&FsList.fi_rasthrottle));
}

} // namespace
