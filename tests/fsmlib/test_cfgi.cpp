// The configuration information block and the metadata block header, judged
// by an independent reader (its own LZ4 block decoder, zlib's CRC-32 and its
// own CRC-32C) and by corrupting what the library wrote.
#include "tests/fsmlib/fsmcfg_fixture.h"

#include <lz4.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace fsmcfgtest;

namespace {

// An address other than zero shows that the writer honours it: the stored image must reach exactly
// CFGI_SIZE bytes beyond this point.
constexpr uint64_t kAddr = 8192;

// Passes MetaStore::io to the library in place of real metadata I/O. Its image, counters and
// failure switches are static, so all calls within a test work on the same store.
class CfgiBlock : public ::testing::Test {
protected:
    MetaStore md;
    void SetUp() override
    {
        InitParserGlobals();
        // One of the tests selects another metadata group, so the global is put back for each
        // test.
        MetaRoot = 0;
    }
    // One heading and 40 nearly equal lines: enough repetition for LZ4 to make the stored form
    // shorter than the text.
    static std::string Text()
    {
        std::string t = Ascii("# Configuration of qvfs1 on qvhost1.\n");
        for (int i = 0; i < 40; i++)
            t += "# stripe group notes " + std::to_string(i) + " for qvhost" + std::to_string(i % 3) + "\n";
        return t;
    }
    // The seed fixes the sequence, so the bytes, and with them their compressed length, are the
    // same in every run.
    static std::string Random(size_t n, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::string s(n, '\0');
        for (char &c : s)
            c = (char)(gen() & 0xff);
        return s;
    }
    static void Dump(const std::vector<uint8_t> &b, const std::string &path)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
    }
    // The header with a new field value and a sum that matches again.
    static void Rewrite(std::vector<uint8_t> &b, void (*change)(cfgi_header_t &))
    {
        cfgi_header_t h;
        ASSERT_EQ(cfgi_decode_header(b.data(), b.size(), &h), 0);
        change(h);
        // The sum is taken with its own field at zero, so the header is encoded once with the
        // changed field and a zero sum, and again when the sum is known.
        h.cfgi_sum = 0;
        ASSERT_EQ(cfgi_encode_header(&h, b.data(), b.size()), 0);
        // Stores the negated sum in 32 bit arithmetic: a DoSum() result of 5 is stored as
        // 0xFFFFFFFB.
        h.cfgi_sum = 0u - DoSum(b.data(), CFGI_SIZE);
        ASSERT_EQ(cfgi_encode_header(&h, b.data(), b.size()), 0);
    }
    static uint32_t Check(const std::vector<uint8_t> &b)
    {
        // The result is the length of the text, or 0 when the block holds no valid configuration.
        return check_cfgi(reinterpret_cast<const cfgi_t *>(b.data()), TextBuf());
    }
};

TEST_F(CfgiBlock, AnIndependentReaderGetsTheTextBack)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 not available";
    const std::string text = Text();
    ASSERT_EQ(cfgi_write(text.data(), text.size(), MetaStore::io, kAddr), 0);
    // The header and the compressed text must go out in a single write.
    EXPECT_EQ(MetaStore::writes, 1);
    ASSERT_EQ(MetaStore::bytes.size(), kAddr + CFGI_SIZE);

    labeltest::TempDir tmp;
    // Cuts off the part before kAddr, since the decoder expects the block at the start of its
    // file.
    std::vector<uint8_t> area(MetaStore::bytes.begin() + kAddr, MetaStore::bytes.end());
    Dump(area, tmp.path("area"));
    // Standard error is joined in, so messages from the decoder end up in the output that is
    // parsed.
    auto kv = labeltest::key_values(labeltest::run(labeltest::python3() + " " + Decoder() + " cfgi " +
                                                   tmp.path("area") + " " + tmp.path("text") + " 2>&1"));
    EXPECT_EQ(kv["marker"], "CnFgI$20");
    EXPECT_EQ(kv["sum_ok"], "1");
    EXPECT_EQ(kv["vers"], "1");
    EXPECT_EQ(kv["orig_len"], std::to_string(text.size()));
    EXPECT_EQ(kv["reserved"], "0");
    EXPECT_EQ(kv["tail_zero"], "1");
    EXPECT_EQ(kv["decoded_len"], std::to_string(text.size()));
    EXPECT_LT(std::stoul(kv["con_len"]), text.size());     // it did compress
    EXPECT_EQ(dsctest::ReadText(tmp.path("text")), text);

    // The library reads back what the other reader saw.
    cfgi_t *block = cfgi_read(MetaStore::io, kAddr);
    ASSERT_NE(block, nullptr);
    // Filled with 'x' so that the text ends properly only if check_cfgi() writes the terminating
    // NUL itself; the string built from the buffer below depends on it.
    std::vector<char> out(CFGI_TEXT_BUF, 'x');
    EXPECT_EQ(check_cfgi(block, out.data()), text.size());
    EXPECT_EQ(std::string(out.data()), text);
    // The block returned by cfgi_read() belongs to the caller, who releases it with free() after
    // the last use.
    free(block);
}

// Any byte changed, a field out of its range, or nothing there: no
// configuration.
TEST_F(CfgiBlock, DamagedBlocksHoldNoConfiguration)
{
    const std::string text = Text();
    ASSERT_EQ(cfgi_write(text.data(), text.size(), MetaStore::io, 0), 0);
    const std::vector<uint8_t> good = md.block(0);
    ASSERT_EQ(Check(good), text.size());
    cfgi_header_t h;
    ASSERT_EQ(cfgi_decode_header(good.data(), good.size(), &h), 0);

    // Bytes 0 to 31 are the header and 32 starts the compressed data. The last offsets are the
    // final compressed byte, the first fill byte and the end of the block, so damage to unused
    // space must be noticed as well.
    for (size_t off : {size_t{0}, size_t{7}, size_t{8}, size_t{12}, size_t{16}, size_t{20}, size_t{24}, size_t{31},
                       size_t{32}, size_t{32} + h.cfgi_con_len - 1, size_t{32} + h.cfgi_con_len, size_t{65535}}) {
        std::vector<uint8_t> b = good;
        b[off] ^= 0x10;
        EXPECT_EQ(Check(b), 0u) << "byte " << off;
    }
    // The sum is made to match again for these, so each refusal has to come from the check of the
    // field itself. The length cases lie exactly one past the limits.
    const struct {
        const char *name;
        void (*change)(cfgi_header_t &);
    } fields[] = {
        {"version", [](cfgi_header_t &x) { x.cfgi_vers = 2; }},
        {"no compressed bytes", [](cfgi_header_t &x) { x.cfgi_con_len = 0; }},
        {"compressed past the block", [](cfgi_header_t &x) { x.cfgi_con_len = CFGI_CONTENTS_SIZE + 1; }},
        {"no text", [](cfgi_header_t &x) { x.cfgi_orig_len = 0; }},
        {"text too long", [](cfgi_header_t &x) { x.cfgi_orig_len = CFGI_MAX_TEXT + 1; }},
        {"reserved", [](cfgi_header_t &x) { x.cfgi_reserved = 1; }},
        {"marker", [](cfgi_header_t &x) { x.cfgi_marker[7] = '1'; }},
    };
    for (const auto &f : fields) {
        std::vector<uint8_t> b = good;
        Rewrite(b, f.change);
        EXPECT_EQ(Check(b), 0u) << f.name;
    }
    EXPECT_EQ(Check(std::vector<uint8_t>(CFGI_SIZE, 0)), 0u);
}

// The recorded text length must be exactly what the block decompresses to.
TEST_F(CfgiBlock, DecompressionMustGiveTheRecordedLength)
{
    const std::string text = Text();
    ASSERT_EQ(cfgi_write(text.data(), text.size(), MetaStore::io, 0), 0);
    dsctest::LogCapture log;
    // The block still unpacks to the original length, one byte less than now recorded. The log has
    // to name both numbers.
    std::vector<uint8_t> longer = md.block(0);
    Rewrite(longer, [](cfgi_header_t &x) { x.cfgi_orig_len += 1; });
    EXPECT_EQ(Check(longer), 0u);
    EXPECT_TRUE(log.has("can't decompress config file in meta-data of " + std::to_string(text.size() + 1) +
                        " bytes.\nExpected " + std::to_string(text.size() + 1) + " and " +
                        std::to_string(text.size()) + " resulted from LZ4 uncompress."))
        << log.text;
    std::vector<uint8_t> shorter = md.block(0);
    // The other direction: the text is one byte longer than the header now admits, and it must be
    // refused and not cut off.
    Rewrite(shorter, [](cfgi_header_t &x) { x.cfgi_orig_len -= 1; });
    EXPECT_EQ(Check(shorter), 0u);
}

// The writer's largest compressed length is readable; one more byte is
// refused before anything is written.
TEST_F(CfgiBlock, LargestCompressedLength)
{
    // Random bytes hardly compress: some length of them packs to exactly the limit.
    const std::string noise = Random(CFGI_CONTENTS_SIZE, 7);
    // LZ4_compressBound() is the worst case for this input size, so no attempt in the loop fails
    // for lack of room.
    std::vector<char> out(LZ4_compressBound((int)noise.size()));
    std::string fits;
    // LZ4 keeps random bytes as they are and adds about one length byte for every 255, some 257
    // for nearly 64 KiB. Starting 300 bytes below the limit therefore passes through the length
    // that packs to exactly the limit.
    for (size_t n = CFGI_CONTENTS_SIZE - 300; n < CFGI_CONTENTS_SIZE && fits.empty(); n++)
        if (LZ4_compress_default(noise.data(), out.data(), (int)n, (int)out.size()) == (int)CFGI_CONTENTS_SIZE)
            fits = noise.substr(0, n);
    ASSERT_FALSE(fits.empty());
    ASSERT_EQ(cfgi_write(fits.data(), fits.size(), MetaStore::io, 0), 0);
    cfgi_header_t h;
    ASSERT_EQ(cfgi_decode_header(md.block(0).data(), CFGI_SIZE, &h), 0);
    EXPECT_EQ(h.cfgi_con_len, CFGI_CONTENTS_SIZE);
    EXPECT_EQ(md.stored(0), fits);

    dsctest::LogCapture log;
    // As many random bytes as the contents area holds, which grow beyond it when packed. The write
    // count stays at 1, so the good block is not overwritten.
    const std::string big = Random(CFGI_CONTENTS_SIZE, 8);
    EXPECT_EQ(cfgi_write(big.data(), big.size(), MetaStore::io, 0), -1);
    EXPECT_TRUE(log.has("It is too big at ")) << log.text;
    EXPECT_EQ(MetaStore::writes, 1);
    // One repeated letter packs to very little, so this text has to be refused for its own length
    // and not for its compressed size.
    const std::string huge(CFGI_WORK_BUF, 'q');
    EXPECT_EQ(cfgi_write(huge.data(), huge.size(), MetaStore::io, 0), -1);
    EXPECT_EQ(MetaStore::writes, 1);
}

// Blocks larger than 64 KiB make a larger area; the block is its start.
TEST_F(CfgiBlock, AreasOfLargerBlocks)
{
    const std::string text = Text();
    for (uint64_t bs : {4096ull, 65536ull, 131072ull, 524288ull}) {
        SCOPED_TRACE(bs);
        // Each block size starts with an empty store, since the check below takes the size of the
        // stored image as the size of the area.
        MetaStore fresh;
        FsBlockSize = bs;
        // The area is at least 65536 bytes: 4096 gives 65536, while 131072 gives 131072.
        EXPECT_EQ(cfgi_area_size(), bs < 65536 ? 65536 : bs);
        ASSERT_EQ(cfgi_write(text.data(), text.size(), MetaStore::io, 0), 0);
        EXPECT_EQ(MetaStore::bytes.size(), cfgi_area_size());
        cfgi_t *block = cfgi_read(MetaStore::io, 0);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(check_cfgi(block, TextBuf()), text.size());
        free(block);
    }
}

TEST_F(CfgiBlock, MetadataIoFailuresAndTheSelector)
{
    const std::string text = Text();
    dsctest::LogCapture log;
    MetaStore::fail_writes = true;
    EXPECT_EQ(cfgi_write(text.data(), text.size(), MetaStore::io, 0), -1);
    EXPECT_TRUE(log.has("Cannot write to CFGI block! - ")) << log.text;
    MetaStore::fail_writes = false;

    // The store delivers 4096 bytes where 65536 are asked for. A partial block must give a null
    // pointer, not a half filled one.
    MetaStore::short_read = 4096;
    EXPECT_EQ(cfgi_read(MetaStore::io, 0), nullptr);
    EXPECT_TRUE(log.has("cfgi_read: Cannot read MD config. Tried 65536 got 4096")) << log.text;
    MetaStore::short_read = -1;

    // Reads and writes name the metadata group the same way: by the
    // server's table when it has one.
    MetaRoot = 2;
    ASSERT_EQ(cfgi_write(text.data(), text.size(), MetaStore::io, 0), 0);
    // Without a table the group number is passed on as it is.
    EXPECT_EQ(MetaStore::last_sg, 2);
    // With a table, group 2 is looked up as table[2], which is 12. The values differ from their
    // indexes so that a skipped lookup would show.
    int table[] = {10, 11, 12};
    PioTable = table;
    ASSERT_EQ(cfgi_write(text.data(), text.size(), MetaStore::io, 0), 0);
    EXPECT_EQ(MetaStore::last_sg, 12);
    cfgi_t *block = cfgi_read(MetaStore::io, 0);
    EXPECT_EQ(MetaStore::last_sg, 12);
    free(block);
    // The table is a local array, so the global pointer to it has to be cleared before the test
    // returns.
    PioTable = nullptr;
}

// ---- Metadata block header ----------------------------------------------------

constexpr uint32_t kTop = 0x51564d44, kBottom = 0x51564d45;

TEST(McanHeader, FieldsAndMagics)
{
    std::vector<uint8_t> b(4096, 0);
    EXPECT_EQ(mcan_check(b.data(), b.size(), kTop, kBottom), 1);    // an empty block

    // Both sizes are stored in units of 8 bytes and big-endian, so 4096 becomes 512, the bytes
    // 0x02 0x00 at the end of the golden header.
    ASSERT_EQ(mcan_init(b.data(), b.size(), kTop, 4096, 4096), 0);
    const uint8_t golden[16] = {0x51, 0x56, 0x4d, 0x44, 0, 0, 0, 0, 2, 0, 0, 2, 0x02, 0x00, 0x02, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 16), std::vector<uint8_t>(golden, golden + 16));
    // The bottom record would lie behind the buffer.
    EXPECT_EQ(mcan_check(b.data(), b.size(), kTop, kBottom), -2);

    // The bottom record starts where the scope ends. A scope of 4088 leaves exactly the 8 bytes it
    // needs in a block of 4096.
    ASSERT_EQ(mcan_init(b.data(), b.size(), kTop, 4088, 4096), 0);
    mcan_bottom_t bot = {kBottom, 0};
    ASSERT_EQ(mcan_bottom_encode(&bot, b.data() + 4088, 8), 0);
    EXPECT_EQ(mcan_check(b.data(), b.size(), kTop, kBottom), 0);
    // The results tell the faults apart: -1 for the top magic, -2 for a header or bottom record
    // that does not fit, -3 for the bottom magic.
    EXPECT_EQ(mcan_check(b.data(), b.size(), kTop, kBottom + 1), -3);
    EXPECT_EQ(mcan_check(b.data(), b.size(), kTop + 1, kBottom), -1);
    // The header takes 16 bytes, so a buffer of 15 is the largest one that must be refused.
    EXPECT_EQ(mcan_check(b.data(), 15, kTop, kBottom), -2);
    EXPECT_EQ(mcan_magic_check(b.data(), b.size(), kTop), 0);
    EXPECT_EQ(mcan_magic_check(b.data(), b.size(), kBottom), -1);
    // Three bytes cannot hold the 4 byte magic, so the check has to fail before comparing.
    EXPECT_EQ(mcan_magic_check(b.data(), 3, kTop), -1);
    EXPECT_EQ(mcan_init(b.data(), 15, kTop, 4088, 4096), -1);
}

// Both checksum kinds over offset 8 to the end of the scope, compared with
// zlib's CRC-32 and the decoder's own CRC-32C (start value all ones, no
// final inversion).
TEST(McanHeader, ChecksumsAgreeWithAnIndependentReader)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 not available";
    labeltest::TempDir tmp;
    for (uint8_t kind : {MCAN_CS_CRC32, MCAN_CS_CRC32C}) {
        SCOPED_TRACE((int)kind);
        std::vector<uint8_t> b(4096);
        std::mt19937 gen(kind);
        // Random contents in the whole block, so that a checksum over the wrong range would not
        // agree by chance. mcan_init() then writes the header over the first bytes.
        for (uint8_t &x : b)
            x = (uint8_t)gen();
        ASSERT_EQ(mcan_init(b.data(), b.size(), kTop, 2048, 4096), 0);
        mcan_t m;
        ASSERT_EQ(mcan_decode(b.data(), b.size(), &m), 0);
        m.mc_cstype = kind;
        ASSERT_EQ(mcan_encode(&m, b.data(), b.size()), 0);
        // Comes last, because the checksum covers the header from offset 8 on, including the kind.
        // The sum itself is stored before offset 8 and so does not change its own value.
        ASSERT_EQ(mcan_set_checksum(b.data(), b.size()), 0);
        uint32_t stored = mcan_get_checksum(b.data(), b.size());
        EXPECT_EQ(mcan_checksum(b.data(), b.size()), stored);
        EXPECT_EQ(mcan_check_checksum(b.data(), b.size()), 0);

        std::ofstream(tmp.path("block"), std::ios::binary).write(reinterpret_cast<const char *>(b.data()), 4096);
        auto kv = labeltest::key_values(
            labeltest::run(labeltest::python3() + " " + Decoder() + " mcan " + tmp.path("block") + " 2>&1"));
        EXPECT_EQ(kv["stored"], std::to_string(stored));
        EXPECT_EQ(kv[kind == MCAN_CS_CRC32 ? "crc32" : "crc32c"], std::to_string(stored));
        EXPECT_EQ(kv["scope"], "256");

        // Inside the scope a change shows; behind it none does.
        std::vector<uint8_t> inside = b, behind = b;
        // The scope is 256 words of 8 bytes, so offset 2047 is the last byte covered and 2048 the
        // first one behind it.
        inside[2047] ^= 1;
        behind[2048] ^= 1;
        EXPECT_EQ(mcan_check_checksum(inside.data(), inside.size()), 1);
        EXPECT_EQ(mcan_check_checksum(behind.data(), behind.size()), 0);
    }
}

// A scope word that reaches past the buffer handed in covers nothing.
TEST(McanHeader, ScopeIsBoundedByTheBuffer)
{
    // For the check, 0 means accepted and 1 refused; for setting, 0 means stored and -1 refused.
    // The scope counts 8 byte words, so 513 reaches 4104 in a buffer of 4096.
    const struct {
        const char *name;
        uint16_t dwscope;
        uint8_t kind;
        uint32_t stored;
        int valid, set;
        uint32_t sum;   // what set stores (when it may)
    } cases[] = {
        {"scope past the buffer", 0xFFFF, MCAN_CS_CRC32C, 0, 1, -1, 0},
        {"scope one word past", 513, MCAN_CS_CRC32, 0, 1, -1, 0},
        {"no scope", 0, MCAN_CS_CRC32C, 0, 1, -1, 0},
        {"no checksum", 0xFFFF, MCAN_CS_NONE, 77, 0, 0, 0},
        {"unknown kind, zero", 0xFFFF, 9, 0, 0, 0, 0},
        {"unknown kind, set", 0xFFFF, 9, 5, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b(4096, 0x5a);
        mcan_t m = {kTop, c.stored, c.kind, 0, 2, c.dwscope, 512};
        ASSERT_EQ(mcan_encode(&m, b.data(), b.size()), 0);
        // A sum of 0 is also what the first three cases have stored, yet they must be refused. The
        // check therefore cannot rest on comparing the two values alone.
        EXPECT_EQ(mcan_checksum(b.data(), b.size()), 0u);
        EXPECT_EQ(mcan_check_checksum(b.data(), b.size()), c.valid);
        // Kept to show that a refused call leaves the block as it was, byte for byte.
        const std::vector<uint8_t> before = b;
        EXPECT_EQ(mcan_set_checksum(b.data(), b.size()), c.set);
        if (c.set != 0)
            EXPECT_EQ(b, before);
        else
            EXPECT_EQ(mcan_get_checksum(b.data(), b.size()), c.sum);
    }
}

}  // namespace
