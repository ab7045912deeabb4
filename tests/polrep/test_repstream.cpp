// The replication stream: golden bytes of its records, reading them back,
// buffering across the 64 KiB buffer, the read time-out and the dump.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <climits>
#include <string>
#include <vector>
#include "libutil/zrenv.h"
#include "qvpolicy/lib/qvpolproto.h"
#include "tests/polrep/rep_fixture.h"
#include "tests/support/seam_scope.h"

namespace {

// Sixteen tag characters plus the terminator. Records carry only the sixteen, which the dump
// prints as the hex digits 30313233 to 63646566 with no 00 after them.
const char kTag[17] = "0123456789abcdef";

// Gives the tests one fixed set of attributes in which only the size varies. Inode 0x1234 and
// generation 7 come back in the dump as "inode 0x1234.7", so a change here breaks the expected
// dump text too.
ExtendedStat_t stat_of(uint64_t size)
{
    ExtendedStat_t st = {};
    st.sr_ino = 0x1234;
    st.sr_gen = 7;
    // Octal 0100644 is the regular-file type bits plus 0644. A header keeps only the 0644 part,
    // which is 0x1A4 and so the bytes 01 A4 at offset 26.
    st.sr_mode = 0100644;
    st.sr_uid = 10;
    st.sr_gid = 20;
    st.sr_size = size;
    st.sr_nt_sd_key = 0x55;
    st.sr_ctim = {100, 1};
    st.sr_mtim = {200, 2};
    st.sr_attr_flags = 3;
    return st;
}

TEST(RepStream, HeaderAndCommandGoldenBytes)
{
    RepFile rf;
    ASSERT_EQ(0, send_rep_header(rf.out, nullptr, 0x0102030405060708ull, 4, 9, 0x11));
    ASSERT_EQ(0, send_rep_command(rf.out, nullptr, REP_NAME, reinterpret_cast<const uint8_t *>("gold!"), 5));
    ASSERT_EQ(0, send_rep_command(rf.out, nullptr, REP_CLEANUP, nullptr, 0));
    // Numbers are big-endian. A command starts with a 4-byte magic, a 2-byte type and a 2-byte
    // length, and that length counts the payload without its padding: 5 here, although 8 bytes
    // follow.
    std::vector<uint8_t> want = {0xFA, 0xCE, 0xBA, 0xBE, 0, 4, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8,
                                 0,    0,    0,    0,    0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0x11,
                                 // a 5-byte command: 8 + 5 + 3 zero bytes
                                 0xBA, 0xAD, 0xF0, 0x0D, 0, 15, 0, 5, 'g', 'o', 'l', 'd', '!', 0, 0, 0,
                                 0xBA, 0xAD, 0xF0, 0x0D, 0, 9, 0, 0};
    EXPECT_EQ(want, rf.bytes());

    rep_in_stream_t *in = rf.reader();
    rep_header_t h;
    ASSERT_EQ(0, extract_rep_header(in, &h));
    EXPECT_EQ(0x11u, in->stream_id);
    EXPECT_EQ(5, h.rep_stream_version);
    uint8_t buf[16];
    // Starts at 99 so that the checks below can tell a written length from an untouched one.
    uint32_t len = 99;
    EXPECT_EQ(REP_NAME, extract_rep_cmd(in, buf, sizeof buf, &len));
    EXPECT_EQ(5u, len);
    EXPECT_EQ(0, memcmp(buf, "gold!", 5));
    // Succeeds only if the previous read also skipped the 3 padding bytes; otherwise the zeros
    // would be taken for the start of the next magic.
    EXPECT_EQ(REP_CLEANUP, extract_rep_cmd(in, buf, sizeof buf, &len));
    EXPECT_EQ(0u, len);
    // At the clean end of the stream a read fails and the length is 0. A record cut short fails as
    // well, but gives the number of bytes that did arrive.
    EXPECT_EQ(-1, extract_rep_cmd(in, buf, sizeof buf, &len));
    EXPECT_EQ(0u, len);
}

TEST(RepStream, OversizedCommandIsRefusedBeforeAnythingIsQueued)
{
    RepFile rf;
    std::vector<uint8_t> big(REP_MAX_CMD_LEN + 1, 'x');
    EXPECT_EQ(-1, send_rep_command(rf.out, nullptr, REP_NAME, big.data(), big.size()));
    // A refused command must not leave a head or part of a payload in the buffer, since the next
    // record would then follow a fragment and the reader would lose its place.
    EXPECT_EQ(0u, rf.out->rep_buffer.rep_used);
    // The limit is inclusive: exactly REP_MAX_CMD_LEN bytes are accepted, one more is not.
    EXPECT_EQ(0, send_rep_command(rf.out, nullptr, REP_NAME, big.data(), REP_MAX_CMD_LEN));
    // A payload that does not fit the reader's buffer is left unread.
    rep_in_stream_t *in = rf.reader();
    uint8_t small[64];
    uint32_t len;
    EXPECT_EQ(-1, extract_rep_cmd(in, small, sizeof small, &len));
    // An offset of 0 means that not even the 8-byte command head counts as consumed.
    EXPECT_EQ(0u, in->rep_stream_offset);
}

// Blob references are small up to 0xFFFFFFFE bytes of file, large beyond.
TEST(RepStream, BlobReferencesFollowTheFileSize)
{
    // The small form packs offset, length and blob offset as three 4-byte numbers, so its 12 head
    // bytes show all three. The large form uses 8 bytes for each, so 16 bytes end with the length;
    // its blob offset is checked by reading it back.
    struct Case {
        uint64_t size;
        size_t blob;
        std::vector<uint8_t> head;   // the blob's first bytes
    } cases[] = {
        {0xFFFFFFFEull, REP_SMALL_BLOB_SIZE, {0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0, 0x30}},
        {0xFFFFFFFFull, REP_BLOB_SIZE, {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        RepFile rf;
        ExtendedStat_t st = stat_of(c.size);
        inode_id_t parent = {0x99, 2};
        tmspec_t et = {300, 3};
        ASSERT_EQ(0, send_file_header(rf.out, REP_FILE_DEDUP, "f1", &parent, 1, &st, &et, 1, 42));
        // The caller picks the record form that matches the file size, both here and when reading
        // back below.
        if (c.blob == REP_SMALL_BLOB_SIZE)
            ASSERT_EQ(0, send_small_blob_record(rf.out, 0x1000, 0x2000, 0x30, kTag));
        else
            ASSERT_EQ(0, send_blob_record(rf.out, 0x1000, 0x2000, 0x30, kTag));
        std::vector<uint8_t> b = rf.bytes();
        // The two-letter name takes 4 bytes because names are padded with zeros to a multiple of
        // four. The fixed header is 96 bytes, so the blob starts at 100.
        ASSERT_EQ(REP_FILE_SIZE + 4 + c.blob, b.size());
        // Header: type 2, name length 2, one blob, status 1, mode without the type bits.
        EXPECT_EQ((std::vector<uint8_t>{0xCA, 0xFE, 0xFE, 0xED, 0, 2, 0, 2, 0, 0, 0, 1, 0, 1, 3, 0}),
                  std::vector<uint8_t>(b.begin(), b.begin() + 16));
        EXPECT_EQ((std::vector<uint8_t>{0, 0, 0x01, 0xA4}), std::vector<uint8_t>(b.begin() + 24, b.begin() + 28));
        EXPECT_EQ((std::vector<uint8_t>{'f', '1', 0, 0}), std::vector<uint8_t>(b.begin() + 96, b.begin() + 100));
        EXPECT_EQ(c.head, std::vector<uint8_t>(b.begin() + 100, b.begin() + 100 + c.head.size()));
        // Both forms end with the 16-byte tag, so counting back from the end of the blob works for
        // either.
        EXPECT_EQ(0, memcmp(b.data() + 100 + c.blob - 16, kTag, 16));

        rep_in_stream_t *in = rf.reader();
        // Peeking consumes nothing: the extraction that follows reads this same header from its
        // first byte.
        EXPECT_EQ(REP_FILE_DEDUP, peek_rep_stream(in));
        rep_file_t f;
        char name[8];
        // The return value is the length of the name, not a plain success code, so 0 would not
        // mean success here.
        ASSERT_EQ(2, extract_rep_file(in, &f, name, sizeof name));
        EXPECT_STREQ("f1", name);
        EXPECT_EQ(c.size, f.rep_size);
        EXPECT_EQ(0x99u, f.rep_parent_inum);
        EXPECT_EQ(300u, f.rep_etime.tv_sec);
        EXPECT_EQ(42u, f.rep_seqno);
        rep_blob_t blob;
        ASSERT_EQ(0, c.blob == REP_SMALL_BLOB_SIZE ? extract_rep_small_blob(in, &blob) : extract_rep_blob(in, &blob));
        EXPECT_EQ(0x1000u, blob.rep_offset);
        EXPECT_EQ(0x2000u, blob.rep_length);
        EXPECT_EQ(0x30u, blob.rep_bloboff);
    }
}

TEST(RepStream, NamesMustFitTheCallersBufferAndTheHeader)
{
    RepFile rf;
    ExtendedStat_t st = stat_of(10);
    // Stays the first record of rf and is the one the last check reads: "name5" needs 6 bytes with
    // its terminator, and the buffer there has 5. The later headers are only appended behind it.
    ASSERT_EQ(0, send_file_header(rf.out, REP_FILE_INLINE, "name5", nullptr, 0, &st, nullptr, 9, 0));
    rep_file_t f;
    {
        RepFile tmp;
        // A count of 9 is passed together with a content argument of 0. The content argument wins,
        // so the header that f receives carries a count of 0.
        ASSERT_EQ(0, send_file_header(tmp.out, REP_FILE_INLINE, "name5", nullptr, 0, &st, nullptr, 9, 0));
        rep_in_stream_t *in = tmp.reader();
        char name[64];
        ASSERT_EQ(5, extract_rep_file(in, &f, name, sizeof name));
        EXPECT_EQ(0u, f.rep_data_cnt);     // no content: no count
    }
    // A re-sent header must carry a name of the length it states.
    EXPECT_EQ(-1, send_packed_file_header(rf.out, REP_FILE_EXTERN, &f, "longer-name"));
    // Only the length has to agree: "other" has five letters like "name5", so a re-sent header can
    // carry a different name.
    EXPECT_EQ(0, send_packed_file_header(rf.out, REP_FILE_EXTERN, &f, "other"));
    rep_in_stream_t *in = rf.reader();
    char tiny[5];   // no room for the terminator
    EXPECT_EQ(-1, extract_rep_file(in, &f, tiny, sizeof tiny));
}

TEST(RepStream, SecurityDescriptorMappingLimits)
{
    RepFile rf;
    // One byte longer than the limit, so the refused call is still handed as many bytes as it
    // states.
    std::vector<uint8_t> sd(REP_MAX_SD_LEN + 1, 0x5A);
    EXPECT_EQ(-3, send_sd_mapping(rf.out, 7, sd.data(), REP_MAX_SD_LEN + 1));
    ASSERT_EQ(0, send_sd_mapping(rf.out, 7, sd.data(), REP_MAX_SD_LEN));
    // A mapping of length 0 is refused by the reader.
    rf.raw({0xBA, 0xAD, 0xDE, 0xED, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0});
    rep_in_stream_t *in = rf.reader();
    uint64_t key = 0;
    uint8_t *data = nullptr;
    // The length works both ways: it goes in as the most the caller accepts and comes out as the
    // descriptor's real length. That is why it is set again before the second read.
    uint32_t len = REP_MAX_SD_LEN;
    ASSERT_EQ(0, extract_rep_sd_mapping(in, &key, &data, &len));
    EXPECT_EQ(7u, key);
    EXPECT_EQ(uint32_t{REP_MAX_SD_LEN}, len);
    EXPECT_EQ(0, memcmp(data, sd.data(), len));
    // The reader allocates the descriptor and the caller owns it from then on.
    free(data);
    len = REP_MAX_SD_LEN;
    EXPECT_EQ(-1, extract_rep_sd_mapping(in, &key, nullptr, &len));
}

TEST(RepStream, PeekKnowsTheRecordMagics)
{
    // The magic decides whether a record is known, and the type comes from bytes 4 and 5. A type
    // such as 77 is passed on as it is, without a check against the known types.
    struct Case {
        std::vector<uint8_t> bytes;
        int want;
    } cases[] = {
        {{0xFA, 0xCE, 0xBA, 0xBE, 0, 4, 0, 5}, REP_HEADER},
        {{0xCA, 0xFE, 0xFA, 0xCE, 0, 77, 0, 0}, 77},
        {{0xCA, 0xFE, 0xBE, 0xAD, 0, 3, 0, 0}, 3},
        {{0xBA, 0xAD, 0xDE, 0xED, 0, 20, 0, 0}, REP_SD_MAPPING},
        {{0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 0, 0}, -1},
        {{0xBA, 0xAD, 0xF0, 0x0D, 0}, -1},  // fewer than 8 bytes
    };
    for (const Case &c : cases) {
        RepFile rf;
        rf.raw(c.bytes);
        EXPECT_EQ(c.want, peek_rep_stream(rf.reader()));
        // Holds for the failing rows too: a peek that returns -1 leaves the input where it was.
        EXPECT_EQ(0u, rf.in->rep_stream_offset);
    }
}

TEST(RepStream, RecordsLargerThanTheBufferSpanFlushes)
{
    RepFile rf;
    // Three full buffers and 5 bytes: 3 * 65536 + 5 = 196613. With 3 bytes of padding and the
    // 8-byte command, the stream comes to 196624 bytes.
    std::vector<uint8_t> data(3 * REP_BUFFER_SIZE + 5);
    // As 7 is odd, the pattern repeats only after 256 bytes, so a few bytes lost or doubled at a
    // flush show up in the comparison.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(0, send_file_data(rf.out, data.data(), static_cast<uint32_t>(data.size())));
    ASSERT_EQ(0, send_rep_command(rf.out, nullptr, REP_CLEANUP, nullptr, 0));
    EXPECT_EQ(data.size() + 3 + 8, rf.bytes().size());
    EXPECT_EQ(rf.out->rep_stream_offset, data.size() + 3 + 8);
    rep_in_stream_t *in = rf.reader();
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(0, extract_rep_data(in, back.data(), static_cast<uint32_t>(back.size())));
    EXPECT_EQ(data, back);
    uint32_t len;
    // Proves that the padding after the data was skipped. A command without a payload needs no
    // buffer, hence the null pointer and size 0.
    EXPECT_EQ(REP_CLEANUP, extract_rep_cmd(in, nullptr, 0, &len));
}

TEST(RepStream, FlushWithoutSocketOrFileDiscards)
{
    rep_stream_t *s = create_rep_out_stream();
    ASSERT_EQ(0, send_rep_command(s, nullptr, REP_CLEANUP, nullptr, 0));
    EXPECT_EQ(0, flush_rep_stream(s));
    // The flush must empty the buffer even with nowhere to write; a stream without a target would
    // otherwise fill up.
    EXPECT_EQ(0u, s->rep_buffer.rep_used);
    hold_stream(s);
    // Dropping the extra hold leaves 1, the creator's own reference, so the stream is still valid
    // for the cleanup call.
    EXPECT_EQ(1, drop_stream(s));
    EXPECT_EQ(0, cleanup_rep_stream(s, 1));
}

TEST(RepStream, CopyAppendsEverythingReadable)
{
    RepFile src;
    ASSERT_EQ(0, send_rep_header(src.out, nullptr, 1, 0, 2, 3));
    ASSERT_EQ(0, send_rep_command(src.out, nullptr, REP_NAME, reinterpret_cast<const uint8_t *>("abc"), 3));
    RepFile dst;
    EXPECT_EQ(0, copy_rep_stream(src.reader(), dst.out));
    EXPECT_EQ(src.bytes(), dst.bytes());
}

// A read time-out on a silent socket, on the injected clock.
uint64_t fake_now;
uint64_t fake_mono() { return fake_now; }
// Reports that nothing became ready and moves the clock on by the whole wait. Milliseconds times
// 1000 give the microseconds of the clock, so the test takes no real time.
int fake_poll(struct pollfd *, nfds_t, int timeout_ms)
{
    fake_now += static_cast<uint64_t>(timeout_ms) * 1000;
    return 0;
}

TEST(RepStream, OneSecondTimeOutMarksTheStream)
{
    static const zr_env_ops_t ops = {.monotonic_usec_fn = fake_mono, .poll_fn = fake_poll};
    ScopedInstall<zr_env_ops_t> env(ZrEnvInstall, &ops);
    fake_now = 5000000;
    int sv[2];
    // The peer end stays open and silent until the test is over. Closing it earlier would make the
    // read see an end of stream instead of a time-out.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    rep_in_stream_t *in = create_rep_in_stream(sv[0]);
    set_stream_in_timeout(in, 1);
    rep_header_t h;
    EXPECT_EQ(-1, extract_rep_header(in, &h));
    // Compared as a whole, not as one bit, so a time-out must not set the ended flag as well.
    EXPECT_EQ(uint32_t{REP_IN_TIMEDOUT}, in->rep_stream_flags);
    // One second is a single poll of 1000 ms, which moves the clock by 1000000 microseconds;
    // wait_time counts in that unit.
    EXPECT_EQ(1000000u, in->wait_time);
    cleanup_rep_in_stream(in);
    close(sv[1]);
}

// Seconds become milliseconds without wrapping, held to what one poll can
// wait: a large time-out stays a long wait, never a short or an endless one.
TEST(RepStream, LargeTimeOutsStayLongFiniteWaits)
{
    // The limit comes from poll, which takes an int and waits without end on a negative value.
    // 2147483 seconds still fit, as 2147483000 is below INT32_MAX (2147483647).
    const struct {
        uint32_t seconds, want_ms;
    } cases[] = {
        {0, 0},                       // blocking reads, as asked
        {1, 1000},
        {2147483, 2147483000},
        {2147484, INT32_MAX},         // 2147484000 is past an int
        {4294968, INT32_MAX},         // would wrap to 704
        {4294967295u, INT32_MAX},
    };
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    rep_in_stream_t *in = create_rep_in_stream(sv[0]);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        set_stream_in_timeout(in, c.seconds);
        EXPECT_EQ(c.want_ms, in->read_timeout);
    }
    cleanup_rep_in_stream(in);
    close(sv[1]);
}

// A command record is built in a scratch area of the sender's stack; one
// that carries credentials leaves no copy there. Nothing runs between the
// send and the look at the stack that could cover what it left.
uint8_t secret_payload[OBJS_HEADER_INFO_SIZE];
// Neither 0 nor -1, so a send that never ran cannot pass for a result. It is a global so that the
// outcome can wait until the stack has been searched.
int secret_sent = -2;

// Kept out of line so that the send's frames lie below the test's own and are given up on return,
// which is where stack_holds then looks.
__attribute__((noinline)) void send_secret(rep_stream_t *out)
{
    secret_sent = send_rep_command(out, nullptr, REP_LIST_CONTAINERS, secret_payload, sizeof secret_payload);
}

// Whether the stack below the caller still holds the text: the area the
// previous call's frames used.
__attribute__((noinline)) bool stack_holds(const char *text, size_t len)
{
    // Left uninitialised on purpose: its old contents are what the search is about, and clearing
    // it would wipe the evidence.
    uint8_t probe[65536];
    // Tells the compiler that probe may have been written, so it has to search the real memory and
    // cannot treat the contents as undefined.
    asm volatile("" : : "r"(probe) : "memory");
    return memmem(probe, sizeof probe, text, len) != nullptr;
}

TEST(RepStream, CredentialsLeaveNoCopyOnTheStack)
{
    // Static, so that the test's own text is not on the stack, where the search would find it.
    static const char secret[] = "qv-objs-secret-0123456789abcdef";
    memcpy(secret_payload + 280, secret, sizeof secret - 1);
    RepFile rf;
    send_secret(rf.out);
    bool left = stack_holds(secret, sizeof secret - 1);
    // Checked only after the search, because the calls behind the check could overwrite the area.
    EXPECT_EQ(0, secret_sent);
    EXPECT_FALSE(left);
}

TEST(RepStream, PeerCloseEndsTheStreamAndKeepsWhatCame)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // Six of a command head's eight bytes. They stay readable after the peer closes, and the
    // length then reports 6.
    uint8_t part[6] = {0xBA, 0xAD, 0xF0, 0x0D, 0, 1};
    ASSERT_EQ(6, write(sv[1], part, sizeof part));
    close(sv[1]);
    rep_in_stream_t *in = create_rep_in_stream(sv[0]);
    uint32_t len = 0;
    EXPECT_EQ(-1, extract_rep_cmd(in, nullptr, 0, &len));
    EXPECT_EQ(6u, len);
    EXPECT_TRUE(in->rep_stream_flags & REP_IN_ENDED);
    cleanup_rep_in_stream(in);
}

// Returns the dump's result code, a bar and the text, so "0|EOF\n" is a result of 0 with the
// output "EOF". The stream is closed before text is used, since open_memstream sets the pointer
// only on a flush or close.
std::string dump(RepFile &rf)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    int r = dump_replication_stream(out, rf.reader());
    fclose(out);
    std::string s = std::to_string(r) + "|" + text;
    free(text);
    return s;
}

TEST(RepStream, DumpPrintsEveryRecord)
{
    RepFile rf;
    ASSERT_EQ(0, send_rep_header(rf.out, nullptr, 0xAB, 0, 12, 0));
    ExtendedStat_t st = stat_of(100);
    inode_id_t parent = {0x10, 1};
    ASSERT_EQ(0, send_file_header(rf.out, REP_FILE_DEDUP, "dd", &parent, 1, &st, nullptr, 1, 0));
    ASSERT_EQ(0, send_small_blob_record(rf.out, 0, 100, 0, kTag));
    // Inline content larger than the buffer is skipped in pieces.
    std::vector<uint8_t> big(REP_BUFFER_SIZE + 3, 1);
    ExtendedStat_t stb = stat_of(big.size());
    // The count argument is 0 for inline content, so the size in the attributes is what tells the
    // dump how many bytes to skip.
    ASSERT_EQ(0, send_file_header(rf.out, REP_FILE_INLINE, "in", &parent, 1, &stb, nullptr, 0, 0));
    ASSERT_EQ(0, send_file_data(rf.out, big.data(), static_cast<uint32_t>(big.size())));
    // A link target longer than the dump shows is cut.
    std::string target(2000, 't');
    ExtendedStat_t stl = stat_of(target.size());
    ASSERT_EQ(0, send_file_header(rf.out, REP_SYMLINK, "ln", &parent, 1, &stl, nullptr,
                                  static_cast<uint32_t>(target.size()), 0));
    ASSERT_EQ(0, send_file_data(rf.out, reinterpret_cast<const uint8_t *>(target.data()),
                                static_cast<uint32_t>(target.size())));
    // Eleven bytes are the ten characters and the terminator, while the REP_NAME payloads in these
    // tests are sent without one. The dump prints both kinds as text.
    ASSERT_EQ(0, send_rep_command(rf.out, nullptr, REP_TARGET, reinterpret_cast<const uint8_t *>("/mnt/qvfs1"), 11));
    std::vector<uint8_t> three = be32v(3);
    ASSERT_EQ(0, send_rep_command(rf.out, nullptr, REP_COPIES, three.data(), 4));
    ASSERT_EQ(0, send_rep_command(rf.out, nullptr, REP_CLEANUP, nullptr, 0));
    rep_file_t rfile = {};
    rfile.rep_inode_inum = 0x20;
    rfile.rep_parent_inum = 0x10;
    ASSERT_EQ(0, send_file_ns(rf.out, REP_NS_FILE, "nsname", &rfile, 5, 6, 0));
    uint8_t sd[3] = {1, 2, 3};
    ASSERT_EQ(0, send_sd_mapping(rf.out, 0x77, sd, 3));
    ASSERT_EQ(0, send_rep_command(rf.out, nullptr, REP_DONE, nullptr, 0));
    std::string out = dump(rf);
    const std::string want[] = {
        "0|REP_HEADER: key 12 fsid 0xab\n",
        "32 100 REP_FILE_DEDUP inode 0x1234.7 parent 0x10.1 \"dd\" content yes\n",
        "  REP_BLOB offset            0 len          100 30313233343536373839616263646566\n",
        "REP_FILE_INLINE inode 0x1234.7 parent 0x10.1 \"in\" content yes\n",
        "REP_SYMLINK inode 0x1234.7 parent 0x10.1 \"ln\" content yes\n-> " + std::string(1023, 't') + "...\n",
        "REP_TARGET: /mnt/qvfs1\nREP_COPIES: 3\nREP_CLEANUP\n",
        "REP_NS_FILE inode 0x20.0 parent 0x10.0 \"nsname\"\n",
        "REP_SD_MAPPING: key 0x77 sd_data_len 3\nREP_DONE - end of stream\n",
    };
    // Each search starts behind the previous match, so the pieces must appear in this order,
    // though other text may stand between them.
    size_t at = 0;
    for (const std::string &w : want) {
        size_t p = out.find(w, at);
        ASSERT_NE(std::string::npos, p) << w << " in\n" << out;
        at = p + w.size();
    }
}

// Command payloads of up to 4096 bytes, padding included, are read and
// shown; a longer one is refused.
TEST(RepStream, DumpReadsCommandsOfUpTo4096Bytes)
{
    // Payloads are padded to a multiple of four: 4093 and 4095 both fill exactly 4096 bytes and
    // are read, while 4097 would need 4100.
    for (size_t n : {size_t{4092}, size_t{4093}, size_t{4095}, size_t{4096}, size_t{4097}}) {
        SCOPED_TRACE(n);
        RepFile rf;
        std::string text(n, 'q');
        ASSERT_EQ(0, send_rep_command(rf.out, nullptr, REP_NAME, reinterpret_cast<const uint8_t *>(text.data()), n));
        ASSERT_EQ(0, send_rep_command(rf.out, nullptr, REP_DONE, nullptr, 0));
        std::string want = n <= 4096 ? "0|REP_NAME: " + text + "\nREP_DONE - end of stream\n"
                                     : "0|extract REP_NAME failed\nUnexpected input";
        EXPECT_EQ(0u, dump(rf).find(want));
    }
}

TEST(RepStream, DumpStopsAtBadInput)
{
    // The output has to begin with want. Most bad input is reported in the text with a result of
    // 0; the directory row gives -1. Its 96 bytes are a complete header with a name length of 0,
    // so it fails over the name and not for being cut short.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *want;
    } cases[] = {
        {"empty", {}, "0|EOF\n"},
        {"foreign magic", {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 0, 0}, "0|Unexpected cmd (-1) in stream, len = 0\nUnexpected input"},
        {"unknown command", {0xBA, 0xAD, 0xF0, 0x0D, 0, 99, 0, 0}, "0|Unexpected cmd (99) in stream, len = 0\n"},
        {"cut command", {0xBA, 0xAD, 0xF0, 0x0D, 0, 15, 0, 8, 'a'}, "0|extract REP_NAME failed\nUnexpected input"},
        {"directory without name",
         {0xCA, 0xFE, 0xFE, 0xED, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "-1|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RepFile rf;
        if (!c.bytes.empty())
            rf.raw(c.bytes);
        std::string out = dump(rf);
        EXPECT_EQ(0u, out.find(c.want)) << out;
    }
}

}  // namespace
