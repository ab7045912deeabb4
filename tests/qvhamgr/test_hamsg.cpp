// HAMgrMsg bytes, the decoders' refusals and the reason texts.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "qvhamgr/hamsg.h"

namespace {

HAMgrMsg Sample()
{
    HAMgrMsg m{};
    m.stdmsg.msgclass = MSGCLASS_HAMGR;
    m.stdmsg.type = HAMGR_MSG_TYPE;
    m.stdmsg.flags = 1;
    m.type = HM_SET_MODE;
    m.flags = HM_FLAG_PEER;
    m.status = 3;
    m.sub_status = 14;
    m._data32 = 0x01020304;
    m.peer_reachable = 1;
    m.local_mode = HM_MODE_LOCKED;
    m.local_status = HM_STAT_PRIMARY;
    m.local_peerdown = 1;
    m.local_mode_ts = 0xA1A2A3A4;
    m.local_peerdown_ts = 0xB1B2B3B4;
    m.peer_mode = HM_MODE_PEERDOWN;
    m.peer_status = HM_STAT_UNKNOWN;
    m.peer_mode_ts = 0xC1C2C3C4;
    return m;
}

TEST(HaMsg, GoldenBytesAtTheirOffsets)
{
    HAMgrMsg m = Sample();
    uint8_t b[HAMGR_MSG_SIZE];
    HAMgrMsgEncode(&m, b);
    const uint8_t head[24] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0x00, 0x01, 0x00, 8, 27, 1, 0,
                              0,    0,    0,    0,    0,    0,    0,    0,    0, 0,  0, 0};
    EXPECT_EQ(0, memcmp(b, head, sizeof head));
    struct {
        size_t off;
        std::vector<uint8_t> bytes;
    } fields[] = {
        {24, {0, 10}},           {26, {0, 0}},           {28, {0, 2}},           {30, {0, 3}},
        {32, {0, 14}},           {34, {0, 0}},           {56, {1, 2, 3, 4}},     {68, {0, 1}},
        {70, {0, 3}},            {72, {0, 2}},           {74, {0, 1}},           {76, {0xA1, 0xA2, 0xA3, 0xA4}},
        {80, {0xB1, 0xB2, 0xB3, 0xB4}}, {84, {0, 4}},    {86, {0, 4}},           {88, {0xC1, 0xC2, 0xC3, 0xC4}},
    };
    for (auto &f : fields)
        EXPECT_EQ(0, memcmp(b + f.off, f.bytes.data(), f.bytes.size())) << "offset " << f.off;
    for (size_t i = 92; i < HAMGR_MSG_SIZE; i++)
        ASSERT_EQ(0, b[i]) << "msg byte " << i;
    for (size_t i = 36; i < 56; i++)
        ASSERT_EQ(0, b[i]) << "ipaddr/version byte " << i;

    HAMgrMsg back;
    ASSERT_EQ(HM_DEC_OK, HAMgrMsgDecodeRequest(b, sizeof b, &back));
    uint8_t again[HAMGR_MSG_SIZE];
    HAMgrMsgEncode(&back, again);
    EXPECT_EQ(0, memcmp(b, again, sizeof b));
}

// Each case changes one thing in a good request.
TEST(HaMsg, RequestDecoderRefusals)
{
    struct Case {
        const char *what;
        size_t off;
        uint8_t value;
        size_t len;
        int want;
    } cases[] = {
        {"good", 0, 0xC0, 256, HM_DEC_OK},
        {"bad magic", 2, 0x00, 256, HM_DEC_MAGIC},
        {"length 300", 6, 0x2C, 256, HM_DEC_LENGTH},
        {"short read", 0, 0xC0, 200, HM_DEC_SHORT},
        {"under a header", 0, 0xC0, 10, HM_DEC_SHORT},
        {"class 0", 8, 0, 256, HM_DEC_CLASS},
        {"type 26", 9, 26, 256, HM_DEC_CLASS},
        {"flags 3", 29, 3, 256, HM_DEC_VALUE},
        {"flags 0", 29, 0, 256, HM_DEC_VALUE},
        {"peer mode 9", 71, 9, 256, HM_DEC_VALUE},
        {"peer status 5", 73, 5, 256, HM_DEC_VALUE},
        {"peerdown 2", 75, 2, 256, HM_DEC_VALUE},
    };
    for (const Case &c : cases) {
        HAMgrMsg m = Sample();
        m.status = m.sub_status = 0;
        uint8_t b[HAMGR_MSG_SIZE];
        HAMgrMsgEncode(&m, b);
        if (c.off == 6) {
            b[5] = 0;
            b[6] = 0x01;
        }
        b[c.off] = c.value;
        HAMgrMsg out;
        EXPECT_EQ(c.want, HAMgrMsgDecodeRequest(b, c.len, &out)) << c.what;
        if (c.want != HM_DEC_OK) {
            EXPECT_EQ(0, out.type) << c.what << ": nothing decoded on refusal";
        }
    }
}

TEST(HaMsg, LocalRequestModesAreNotJudgedButUnknownCommandsPass)
{
    // A local request's mode fields are not read; an unknown command decodes
    // (the daemon answers it "unsupported"); "set mode 9" decodes and is
    // refused by the daemon before use.
    HAMgrMsg m{};
    m.stdmsg.msgclass = MSGCLASS_HAMGR;
    m.stdmsg.type = HAMGR_MSG_TYPE;
    m.flags = HM_FLAG_LOCAL;
    m.local_mode = 77;
    m.type = 42;
    uint8_t b[HAMGR_MSG_SIZE];
    HAMgrMsgEncode(&m, b);
    HAMgrMsg out;
    EXPECT_EQ(HM_DEC_OK, HAMgrMsgDecodeRequest(b, sizeof b, &out));
    EXPECT_EQ(42, out.type);
}

TEST(HaMsg, ReplyHeaderLengths)
{
    HAMgrMsg m = Sample();
    uint8_t b[HAMGR_MSG_SIZE];
    HAMgrMsgEncode(&m, b);
    struct {
        uint32_t len;
        int want;
    } cases[] = {{256, HM_DEC_OK}, {24, HM_DEC_OK}, {300, HM_DEC_LENGTH}, {23, HM_DEC_LENGTH}, {0, HM_DEC_LENGTH}};
    for (auto &c : cases) {
        b[5] = static_cast<uint8_t>(c.len >> 16);
        b[6] = static_cast<uint8_t>(c.len >> 8);
        b[7] = static_cast<uint8_t>(c.len);
        zrfsmsg_t h;
        EXPECT_EQ(c.want, HAMgrMsgDecodeReplyHeader(b, 24, &h)) << c.len;
    }
}

TEST(HaMsg, ReplyWithOutOfRangeStateIsRefused)
{
    HAMgrMsg m = Sample();
    m.local_mode = 9;
    uint8_t b[HAMGR_MSG_SIZE];
    HAMgrMsgEncode(&m, b);
    HAMgrMsg out;
    EXPECT_EQ(HM_DEC_VALUE, HAMgrMsgDecodeReply(b, sizeof b, &out));
    EXPECT_EQ(HM_DEC_SHORT, HAMgrMsgDecodeReply(b, 100, &out));
}

TEST(HaMsg, ReasonTexts)
{
    struct {
        unsigned sub;
        const char *want;
    } cases[] = {
        {1, "Actions are blocked on the peer MDC because\n of a previous failed startup of ZRFS."},
        {2, "Failed to start ZRFS on the local MDC.\n Please review the /dbg/hamgr_cmds_trace\n file for clues as to why."},
        {14, "Failed because the peer MDC must be\n available for this command."},
        {18, "Failed to set a mode on the peer MDC.\n Please review the ha_mgr.out\n file on that MDC for clues as to why."},
        {30, "The peer must be off for this command to succeed."},
        {32, "Internal Error: Invalid request to start ZRFS.\n Please review the ha_mgr.out file."},
        {5, "Command (10) req failed, peer (1), new_mode(3), \n status (3), sub_status(5)."},
        {60000, "Command (10) req failed, peer (1), new_mode(3), \n status (3), sub_status(60000)."},
    };
    for (auto &c : cases) {
        char buf[HAMGR_REASON_LEN];
        HmReasonText(buf, sizeof buf, "/dbg", HM_SET_MODE, 1, 3, 3, c.sub);
        EXPECT_STREQ(c.want, buf) << c.sub;
    }
}

TEST(HaMsg, NamesAndTableNeverIndexOutOfRange)
{
    EXPECT_STREQ("failed_startup", HmModeName(5));
    EXPECT_STREQ("<unknown>", HmModeName(6));
    EXPECT_STREQ("unknown", HmStateName(4));
    EXPECT_STREQ("<unknown>", HmStateName(65535));
    EXPECT_STREQ("start zrfs", HmCmdName(11));
    EXPECT_STREQ("<unknown>", HmCmdName(12));
    EXPECT_TRUE(HmAllowed(HM_MODE_DEFAULT, HM_MODE_LOCKED));
    EXPECT_FALSE(HmAllowed(HM_MODE_CONFIG, HM_MODE_DEFAULT));
    EXPECT_FALSE(HmAllowed(9, 0));
    EXPECT_FALSE(HmAllowed(0, 9));
    EXPECT_EQ(HM_MODE_LOCKED, HmModeByName("locked"));
    EXPECT_EQ(-1, HmModeByName("peer"));
}

}  // namespace
