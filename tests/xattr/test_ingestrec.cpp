// The ingest-parameter and event-command records against their byte
// layouts: big-endian fields at the offsets the manager reads.
#include <gtest/gtest.h>
#include <vector>
#include "include/fsmingestrec.h"

namespace {

template <typename F, typename T> std::vector<uint8_t> body(F fields, const T &rec, size_t size)
{
    std::vector<uint8_t> m(size, 0xAA);
    EXPECT_EQ(zrfsmsg_put_body(fields, rec, m.data(), m.size(), size), 0);
    return std::vector<uint8_t>(m.begin() + ZRFSMSG_HDR_SIZE, m.end());
}

TEST(IngestRecords, GoldenBytes)
{
    VfsSetIngestParamH_t p = {0x0102030405060708ull, 0x1112131415161718ull, 0x21222324u};
    EXPECT_EQ(body(VfsSetIngestParamHFields, p, VFS_INGESTPARAM_SIZE),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22,
                                    0x23, 0x24, 0, 0, 0, 0}));
    EventCtlReq_t e = {5, 0xA1A2A3A4u, 0xB1B2B3B4B5B6B7B8ull};
    EXPECT_EQ(body(EventCtlReqFields, e, EVENTCTL_REQ_SIZE),
              (std::vector<uint8_t>{0, 5, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8}));
}

// The answer of commands 1 and 3: counts at 8, spaces from 40; a short
// answer is refused.
TEST(IngestRecords, KeyGenAnswer)
{
    std::vector<uint8_t> m(ZRFSMSG_HDR_SIZE + KEY_GEN_SIZE, 0);
    uint8_t *b = m.data() + ZRFSMSG_HDR_SIZE;
    b[3] = 1;            // md_gen
    b[7] = 2;            // data_gen
    b[11] = 3;           // total_files
    b[36] = 0xFF, b[37] = 0xFF, b[38] = 0xFF, b[39] = 0xFE;   // rep_dst_files: -2
    b[40] = 0x01;        // deduped_space: 1 << 56
    b[87] = 9;           // rep_dst_space
    key_gen_t k;
    ASSERT_EQ(zrfsmsg_get_body(KeyGenFields, &k, m.data(), m.size(), m.size()), 0);
    EXPECT_EQ(k.md_gen, 1u);
    EXPECT_EQ(k.data_gen, 2u);
    EXPECT_EQ(k.total_files, 3u);
    EXPECT_EQ(static_cast<int32_t>(k.rep_dst_files), -2);
    EXPECT_EQ(k.deduped_space, 1ull << 56);
    EXPECT_EQ(k.rep_dst_space, 9u);
    EXPECT_NE(zrfsmsg_get_body(KeyGenFields, &k, m.data(), m.size() - 1, m.size()), 0);
}

}  // namespace
