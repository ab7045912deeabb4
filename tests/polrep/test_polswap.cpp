// The in-place conversions of the daemon protocol's and the replication
// stream's records: each record, filled with a distinct value per field,
// converted, must hold in memory the bytes that travel, every field at its
// offset of the format (texts and fields in the sender's order untouched);
// the codec writes the same bytes; converting again gives the record back.
#include <gtest/gtest.h>
#include <string.h>
#include <cstdint>
#include <vector>
#include "qvpolicy/lib/qvpolproto.h"
#include "qvpolicy/lib/qvrepstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a record as they travel, built field by field at the
// format's offsets. Each field gets a value of its own: its bytes count up
// from its offset.
struct Golden {
    // Bytes given no value stay 0, and zero() clears the record the same way, so gaps between
    // fields are compared as zeros too.
    Bytes b;
    explicit Golden(size_t n) : b(n, 0) {}
    // A big-endian field of w bytes at offset o; its value.
    uint64_t be(size_t o, size_t w)
    {
        // The value is built from the same bytes that are stored, first byte highest, so it does
        // not depend on the host's byte order. For example be(16, 4) stores 20 21 22 23 and
        // returns 0x20212223. The bytes are written without a bounds check, so o + w must lie
        // within the size given to the constructor.
        uint64_t v = 0;
        for (size_t i = 0; i < w; i++) {
            // The cast keeps the low eight bits, so the count wraps at large offsets: offset 592
            // gives 608, stored as 0x60.
            uint8_t x = static_cast<uint8_t>(0x10 + o + i);
            b[o + i] = x;
            v = v << 8 | x;
        }
        return v;
    }
    // A field that travels in the sender's own order: the host's bytes.
    template <typename T> T host(size_t o, T v)
    {
        // Copied as it lies in memory, so a conversion that turned this field round would no
        // longer match. The type T sets how many bytes are written.
        memcpy(b.data() + o, &v, sizeof v);
        return v;
    }
    // Copies the letters without the ending zero; that zero and the rest of the field come from
    // the cleared buffer. The text must not contain a zero byte, as strlen would stop there.
    void text(size_t o, const char *s) { memcpy(b.data() + o, s, strlen(s)); }
};

template <typename T> Bytes head(const T &r, size_t n)
{
    // Reads the record's raw memory, padding included, so n must not be larger than the object.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
    return Bytes(p, p + n);
}

// Converted: the travelling bytes; converted again: the record as it was.
template <typename T, typename Swap> void check(T &r, const Golden &g, Swap swap)
{
    // The copy is taken byte for byte because the last comparison is a memcmp over the whole
    // record, which also covers padding and whatever lies behind the golden bytes.
    T before;
    memcpy(&before, &r, sizeof r);
    swap(&r);
    // Only as many bytes as the golden record has are compared here, so a long text field at the
    // end can be covered by its first few bytes. A mismatch does not stop the function, so the
    // second conversion still runs and the caller can go on using r.
    EXPECT_EQ(g.b, head(r, g.b.size()));
    swap(&r);
    EXPECT_EQ(0, memcmp(&before, &r, sizeof r));
}

template <typename T, typename Enc> void same_as_codec(const T &r, const Golden &g, Enc enc)
{
    // The filler 0xEE shows up any byte the encoder skips: a gap expected to be 0 would still read
    // 0xEE. The encoder gets the record with its fields in host order, so this has to be called
    // while r is unconverted.
    Bytes out(sizeof(T) + 64, 0xEE);
    int n = enc(&r, out.data(), out.size());
    // The size is cast to int to keep the comparison signed; a negative result then counts as too
    // small instead of as a huge length. When this fails, only this helper returns, and the
    // calling test goes on.
    ASSERT_GE(n, static_cast<int>(g.b.size()));
    EXPECT_EQ(g.b, Bytes(out.begin(), out.begin() + static_cast<long>(g.b.size())));
}

// Clears padding as well as fields, which assigning the members one by one would not do. Both the
// golden comparison and the memcmp in check() depend on it.
template <typename T> void zero(T &r) { memset(static_cast<void *>(&r), 0, sizeof r); }

TEST(PolSwap, QueryCommandCopyAdminAndTargetQuery)
{
    pol_query_t q;
    zero(q);
    Golden gq(16);
    q.polqry_fsid = gq.be(0, 8);
    q.polqry_key = gq.be(8, 8);
    same_as_codec(q, gq, pol_encode_query);
    check(q, gq, swap_pol_query);

    pol_cmd_t c;
    zero(c);
    Golden gc(48);
    c.polcmd_fsid = gc.be(0, 8);
    // This key is expected to stay in the sender's order, unlike the query's key above. On a
    // little-endian host its bytes travel as 08 07 down to 01.
    c.polcmd_key = gc.host<uint64_t>(8, 0x0102030405060708ull);
    c.polcmd_inum = gc.be(16, 8);
    c.polcmd_igen = static_cast<uint32_t>(gc.be(24, 4));
    c.polcmd_flags = static_cast<uint16_t>(gc.be(28, 2));
    c.polcmd_opts = static_cast<uint16_t>(gc.be(30, 2));
    c.polcmd_space_param = gc.be(32, 8);
    c.polcmd_age_param = gc.be(40, 8);
    same_as_codec(c, gc, pol_encode_cmd);
    check(c, gc, swap_pol_cmd);

    rep_copy_admin_t a;
    zero(a);
    // The path starts at 20 and has four letters, so 28 bytes also cover four of the zeros behind
    // it.
    Golden ga(28);
    a.rep_copy_fsid = ga.be(0, 8);
    a.rep_copy_key = ga.be(8, 8);
    a.rep_copy_num = static_cast<int32_t>(ga.be(16, 4));
    strcpy(a.rep_copy_path, "/qvc");
    ga.text(20, "/qvc");
    same_as_codec(a, ga, pol_encode_copy_admin);
    check(a, ga, swap_rep_copy_cmd);

    tgt_query_t t;
    zero(t);
    // From offset 16 this covers 256 bytes of text: the 18 letters and the zeros after them, which
    // the encoder has to write as well.
    Golden gt(272);
    t.qry_key = gt.be(0, 8);
    t.qry_type = static_cast<uint32_t>(gt.be(8, 4));
    t.qry_flags = static_cast<uint32_t>(gt.be(12, 4));
    strcpy(t.tgt_location, "target:/qv@qvhost2");
    gt.text(16, "target:/qv@qvhost2");
    same_as_codec(t, gt, pol_encode_tgt_query);
    check(t, gt, swap_tgt_query);
}

TEST(PolSwap, FileSystemSummaryAndPolicyReports)
{
    fs_state_t f;
    zero(f);
    // The fixed part ends at 96, where the mount path starts; the 8 more bytes are the seven
    // letters of "/mnt/qv" and its ending zero.
    Golden gf(96 + 8);
    f.fs_fsid = gf.be(0, 8);
    f.fs_flags = static_cast<uint16_t>(gf.be(8, 2));
    f.fs_bfst_state = static_cast<uint16_t>(gf.be(10, 2));
    // The state before this ends at 12 and the age starts at 16, so bytes 12 to 15 are a gap that
    // must travel as zeros.
    f.fs_age = gf.be(16, 8);
    f.fs_bfst_age = gf.be(24, 8);
    strcpy(f.fs_name, "qvfs1");
    gf.text(32, "qvfs1");
    strcpy(f.fs_mount, "/mnt/qv");
    gf.text(96, "/mnt/qv");
    same_as_codec(f, gf, pol_encode_fs_state);
    check(f, gf, swap_fs_state);

    pol_summary_t s;
    zero(s);
    Golden gs(64 + 8);
    s.polsum_fsid = gs.be(0, 8);
    s.polsum_key = gs.be(8, 8);
    s.polsum_flags = static_cast<uint32_t>(gs.be(16, 4));
    s.polsum_rep_flags = static_cast<uint32_t>(gs.be(20, 4));
    s.polsum_md_gen = static_cast<uint32_t>(gs.be(24, 4));
    s.polsum_data_gen = static_cast<uint32_t>(gs.be(28, 4));
    strcpy(s.polsum_inherit, "qvpol");
    gs.text(32, "qvpol");
    strcpy(s.polsum_mount, "/mnt/qv");
    gs.text(64, "/mnt/qv");
    same_as_codec(s, gs, pol_encode_summary);
    check(s, gs, swap_pol_summary);

    pol_info_t i;
    zero(i);
    Golden gi(224 + 8);
    i.polinfo_fsid = gi.be(0, 8);
    i.polinfo_key = gi.be(8, 8);
    i.polinfo_flags = static_cast<uint32_t>(gi.be(16, 4));
    i.polinfo_rep_flags = static_cast<uint32_t>(gi.be(20, 4));
    i.polinfo_md_gen = static_cast<uint32_t>(gi.be(24, 4));
    i.polinfo_data_gen = static_cast<uint32_t>(gi.be(28, 4));
    i.polinfo_total_files = static_cast<uint32_t>(gi.be(32, 4));
    i.polinfo_total_dirs = static_cast<uint32_t>(gi.be(36, 4));
    i.polinfo_deduped_files = gi.be(40, 8);
    i.polinfo_deduped_space = gi.be(48, 8);
    i.polinfo_cloud_files = gi.be(56, 8);
    i.polinfo_cloud_space = gi.be(64, 8);
    // From here on 4-byte counts alternate with 8-byte sizes that start at multiples of 8. Each
    // such count is followed by four zero bytes: this one fills 72 to 75, 76 to 79 stay 0, and the
    // size begins at 80.
    i.polinfo_ingest_pend_files = static_cast<uint32_t>(gi.be(72, 4));
    i.polinfo_ingest_pend_space = gi.be(80, 8);
    i.polinfo_truncate_pend_files = static_cast<uint32_t>(gi.be(88, 4));
    i.polinfo_truncate_pend_space = gi.be(96, 8);
    i.polinfo_replicate_pend_files = static_cast<uint32_t>(gi.be(104, 4));
    i.polinfo_replicate_pend_space = gi.be(112, 8);
    i.polinfo_ingested_files = static_cast<uint32_t>(gi.be(120, 4));
    i.polinfo_ingested_space = gi.be(128, 8);
    i.polinfo_retrieved_files = static_cast<uint32_t>(gi.be(136, 4));
    i.polinfo_retrieved_space = gi.be(144, 8);
    i.polinfo_truncated_files = static_cast<uint32_t>(gi.be(152, 4));
    i.polinfo_truncated_space = gi.be(160, 8);
    i.polinfo_replicated_files = static_cast<uint32_t>(gi.be(168, 4));
    i.polinfo_replicated_space = gi.be(176, 8);
    i.polinfo_virtual_tx = gi.be(184, 8);
    i.polinfo_actual_tx = gi.be(192, 8);
    i.polinfo_actual_rx = gi.be(200, 8);
    i.polinfo_metadata_tx = gi.be(208, 8);
    i.polinfo_rep_rate = gi.be(216, 8);
    strcpy(i.polinfo_mount, "/mnt/qv");
    gi.text(224, "/mnt/qv");
    same_as_codec(i, gi, pol_encode_info);
    check(i, gi, swap_pol_info);

    bfst_stats_t b;
    zero(b);
    Golden gb(64);
    // The order of this list is the order on the wire: entry k belongs at offset 8 * k, so
    // input_blobs is at 0 and deleted_bytes at 56. A counter added here also needs a larger golden
    // record and loop bound.
    uint64_t *fields[] = {&b.input_blobs, &b.data_blobs, &b.input_blocklets, &b.data_blocklets,
                          &b.input_bytes, &b.data_bytes, &b.disk,            &b.deleted_bytes};
    for (size_t k = 0; k < 8; k++)
        *fields[k] = gb.be(8 * k, 8);
    same_as_codec(b, gb, pol_encode_bfst_stats);
    check(b, gb, swap_bfst_stats);
}

TEST(PolSwap, PendingAndProgress)
{
    pending_info_t p;
    zero(p);
    Golden gp(304 + 8);
    p.pending_fsid = gp.be(0, 8);
    p.pending_key = gp.be(8, 8);
    // A time is two separate 4-byte fields, seconds first. Converting it as one 8-byte number
    // would exchange the two halves.
    p.pending_start.tv_sec = static_cast<uint32_t>(gp.be(16, 4));
    p.pending_start.tv_nsec = static_cast<uint32_t>(gp.be(20, 4));
    p.pending_elapsed = gp.be(24, 8);
    p.pending_stream_id = gp.be(32, 8);
    p.pending_state = static_cast<uint32_t>(gp.be(40, 4));
    p.pending_type = static_cast<uint32_t>(gp.be(44, 4));
    strcpy(p.pending_target, "qvhost2");
    gp.text(48, "qvhost2");
    strcpy(p.pending_source, "/mnt/qv");
    gp.text(304, "/mnt/qv");
    same_as_codec(p, gp, pol_encode_pending);
    check(p, gp, swap_pending_info);

    progress_info_t g;
    zero(g);
    // The last field set below ends at 632, so the size must reach at least that far for be() and
    // host() to stay inside the buffer.
    Golden gg(PROGRESS_INFO_SIZE);
    g.prog_pending_fsid = gg.be(0, 8);
    g.prog_pending_key = gg.be(8, 8);
    g.prog_retcode = static_cast<uint32_t>(gg.be(16, 4));
    g.prog_flags = static_cast<uint32_t>(gg.be(20, 4));
    g.prog_pending_start.tv_sec = static_cast<uint32_t>(gg.be(24, 4));
    g.prog_pending_start.tv_nsec = static_cast<uint32_t>(gg.be(28, 4));
    g.prog_pending_elapsed = gg.be(32, 8);
    g.prog_pending_stream_id = gg.be(40, 8);
    g.prog_pending_state = static_cast<uint32_t>(gg.be(48, 4));
    g.prog_pending_type = static_cast<uint32_t>(gg.be(52, 4));
    strcpy(g.prog_src_tgt, "qvhost1->qvhost2");
    gg.text(56, "qvhost1->qvhost2");
    for (size_t k = 0; k < PROGRESS_PHASES; k++) {
        // The phases follow the 256 bytes of text that start at 56, each taking 40 bytes: phase 1
        // starts at 352. The totals start at 592, which leaves room for seven.
        size_t o = 312 + 40 * k;
        progress_stats_t &st = g.prog_stats[k];
        st.start_time.tv_sec = static_cast<uint32_t>(gg.be(o, 4));
        st.start_time.tv_nsec = static_cast<uint32_t>(gg.be(o + 4, 4));
        st.elapsed_time = gg.be(o + 8, 8);
        st.file_count = static_cast<uint32_t>(gg.be(o + 16, 4));
        st.dir_count = static_cast<uint32_t>(gg.be(o + 20, 4));
        st.failed_files = static_cast<uint32_t>(gg.be(o + 24, 4));
        // Padding is left unconverted, and a value that differs when its bytes are reversed makes
        // any conversion of it visible. A zero here would hide one.
        st.pad = gg.host<uint32_t>(o + 28, 0xA1A2A3A4u);
        st.data_size = gg.be(o + 32, 8);
    }
    g.prog_total_metadata = gg.be(592, 8);
    g.prog_total_files = static_cast<uint32_t>(gg.be(600, 4));
    g.prog_total_dirs = static_cast<uint32_t>(gg.be(604, 4));
    g.prog_missing_files = static_cast<uint32_t>(gg.be(608, 4));
    g.prog_pulling_files = static_cast<uint32_t>(gg.be(612, 4));
    g.prog_pulling_space = gg.be(616, 8);
    g.prog_tag_cnt = static_cast<uint32_t>(gg.be(624, 4));
    // As with the padding of the phases, these bytes must come through in host order.
    g.prog_pad = gg.host<uint32_t>(628, 0xB1B2B3B4u);
    same_as_codec(g, gg, pol_encode_progress);
    check(g, gg, swap_progress_info);
}

// A replication source state and its targets: the source's fixed part, its
// statistics (the stream length in the sender's order), and as many
// targets as asked for, no more than a state has room for.
TEST(PolSwap, TargetAndReplicationStates)
{
    pol_target_state_t t;
    zero(t);
    Golden gt(POL_TGT_STATE_WIRE);
    t.pts_magic = static_cast<uint32_t>(gt.be(0, 4));
    t.pts_version = static_cast<uint32_t>(gt.be(4, 4));
    t.src_fsid = gt.be(8, 8);
    t.src_key = gt.be(16, 8);
    t.tgt_key = gt.be(24, 8);
    t.rep_flags = gt.be(32, 8);
    strcpy(t.src_location, "qvhost1");
    // The two locations take 256 bytes each (40 and 296), the path 1024 (552), and the name starts
    // at 1576. Only the start of each is filled; the rest is compared as zeros.
    gt.text(40, "qvhost1");
    strcpy(t.dst_location, "qvhost2");
    gt.text(296, "qvhost2");
    strcpy(t.src_path, "/mnt/qv/src");
    gt.text(552, "/mnt/qv/src");
    strcpy(t.rep_name, "qvrep");
    gt.text(1576, "qvrep");
    same_as_codec(t, gt, pol_encode_target_state);
    check(t, gt, swap_target_state);

    rep_state_buf_t st;
    zero(st);
    // The golden bytes hold the source and two targets with no gap between them, and are compared
    // with st from its first byte, so the buffer must be laid out in the same way.
    Golden g(REP_SRC_STATE_SIZE + 2 * REP_TARGET_STATE_SIZE);
    rep_src_state_t &s = st.src;
    s.rep_file_magic = static_cast<uint32_t>(g.be(0, 4));
    s.rep_file_version = static_cast<uint32_t>(g.be(4, 4));
    s.rep_key = g.be(8, 8);
    s.rep_scan_time.tv_sec = static_cast<uint32_t>(g.be(16, 4));
    s.rep_scan_time.tv_nsec = static_cast<uint32_t>(g.be(20, 4));
    // The field gets its pattern value, 0x28292A2B, and not the real count of two. The number of
    // targets to convert is the argument given to swap_rep_state, so a conversion that went by
    // this field would fail the test.
    s.rep_target_count = static_cast<uint32_t>(g.be(24, 4));
    s.rep_unused = static_cast<uint32_t>(g.be(28, 4));
    s.rep_stats.rep_data_size = g.be(32, 8);
    s.rep_stats.rep_file_cnt = static_cast<uint32_t>(g.be(40, 4));
    s.rep_stats.rep_files_skipped = static_cast<uint32_t>(g.be(44, 4));
    s.rep_stats.rep_dir_cnt = static_cast<uint32_t>(g.be(48, 4));
    s.rep_stats.rep_tag_cnt = static_cast<uint32_t>(g.be(52, 4));
    // The only statistic kept in the sender's order; the ones around it are all big-endian.
    s.rep_stats.rep_stream_len = g.host<uint64_t>(56, 0xC1C2C3C4C5C6C7C8ull);
    for (size_t k = 0; k < 2; k++) {
        // Offsets below are relative to the start of target k. The two texts take 256 and 512
        // bytes, which puts the version at 768; the last statistic ends at 864.
        size_t o = REP_SRC_STATE_SIZE + REP_TARGET_STATE_SIZE * k;
        rep_target_state_t &x = st.tgt[k];
        strcpy(x.rep_tgt, "qvhost2");
        g.text(o, "qvhost2");
        strcpy(x.rep_tgt_path, "/mnt/qv/dst");
        g.text(o + 256, "/mnt/qv/dst");
        x.rep_tgt_version = static_cast<uint16_t>(g.be(o + 768, 2));
        x.rep_tgt_pad1 = static_cast<uint16_t>(g.be(o + 770, 2));
        x.rep_tgt_pad2 = static_cast<uint32_t>(g.be(o + 772, 4));
        x.rep_tgt_state = static_cast<uint16_t>(g.be(o + 776, 2));
        x.rep_tgt_uptodate = static_cast<uint16_t>(g.be(o + 778, 2));
        x.rep_tgt_success_time.tv_sec = static_cast<uint32_t>(g.be(o + 780, 4));
        x.rep_tgt_success_time.tv_nsec = static_cast<uint32_t>(g.be(o + 784, 4));
        x.rep_tgt_failure_time.tv_sec = static_cast<uint32_t>(g.be(o + 788, 4));
        x.rep_tgt_failure_time.tv_nsec = static_cast<uint32_t>(g.be(o + 792, 4));
        x.rep_tgt_metadata_gen = static_cast<uint32_t>(g.be(o + 796, 4));
        x.rep_tgt_data_gen = static_cast<uint32_t>(g.be(o + 800, 4));
        x.rep_tgt_unused = static_cast<uint32_t>(g.be(o + 804, 4));
        x.rep_last_report_id = g.be(o + 808, 8);
        x.rep_last_fail_report_id = g.be(o + 816, 8);
        x.rep_target_stats.rep_files_moved = static_cast<uint32_t>(g.be(o + 824, 4));
        x.rep_target_stats.rep_metadata_updated = static_cast<uint32_t>(g.be(o + 828, 4));
        x.rep_target_stats.rep_data_moved = g.be(o + 832, 8);
        x.rep_target_stats.rep_data_sent = g.be(o + 840, 8);
        x.rep_target_stats.rep_metadata_sent = g.be(o + 848, 8);
        x.rep_target_stats.rep_data_read = g.be(o + 856, 8);
    }
    // The third target is left as it is: two were asked for.
    st.tgt[2].rep_tgt_version = 0x0102;
    // The steps of check() are written out because this conversion takes a count as well. The copy
    // is made after the third target's version is set, so the later comparisons cover that value
    // too.
    rep_state_buf_t before;
    memcpy(&before, &st, sizeof st);
    // Only the source's address is passed, yet the targets behind it are converted too, so the
    // source must be the one inside a complete state buffer.
    swap_rep_state(&st.src, 2);
    EXPECT_EQ(g.b, head(st, g.b.size()));
    // Had the third target been converted, a little-endian host would read 0x0201 here.
    EXPECT_EQ(0x0102, st.tgt[2].rep_tgt_version);
    swap_rep_state(&st.src, 2);
    EXPECT_EQ(0, memcmp(&before, &st, sizeof st));
    // The statistics alone.
    Golden gs(32);
    // The statistics lie at bytes 32 to 63 of the state, so that slice of the golden record serves
    // as their own. It includes the stream length in host order. check() converts them back,
    // leaving st equal to before for the comparisons that follow.
    gs.b.assign(g.b.begin() + 32, g.b.begin() + 64);
    check(st.src.rep_stats, gs, swap_rep_stats);
    // A count out of range converts no target beyond the eight.
    swap_rep_state(&st.src, 1000);
    // The same count has to be given both times, so that whatever the first call converted is
    // converted back by this one.
    swap_rep_state(&st.src, 1000);
    EXPECT_EQ(0, memcmp(&before, &st, sizeof st));
    // No targets: the source alone.
    swap_rep_state(&st.src, -1);
    // A negative count must still convert the source. The targets are compared with their
    // unconverted copy on the next line, while the source is still in its travelling form.
    EXPECT_EQ(Bytes(g.b.begin(), g.b.begin() + REP_SRC_STATE_SIZE), head(st, REP_SRC_STATE_SIZE));
    EXPECT_EQ(0, memcmp(&before.tgt, &st.tgt, sizeof st.tgt));
    swap_rep_state(&st.src, -1);
    EXPECT_EQ(0, memcmp(&before, &st, sizeof st));
}

TEST(PolSwap, ReplicationStreamRecords)
{
    rep_cmd_t c;
    zero(c);
    Golden gc(REP_CMD_SIZE);
    c.rep_magic = static_cast<uint32_t>(gc.be(0, 4));
    c.rep_type = static_cast<uint16_t>(gc.be(4, 2));
    c.rep_cmdlen = static_cast<uint16_t>(gc.be(6, 2));
    same_as_codec(c, gc, rep_encode_cmd);
    check(c, gc, swap_rep_cmd);

    // A static record would keep its contents if the test were repeated in one process, so it is
    // cleared like the others. check() still makes its copy on the stack.
    static rep_sd_mapping_t m;
    zero(m);
    Golden gm(REP_SD_MAPPING_SIZE + 4);
    m.rep_magic = static_cast<uint32_t>(gm.be(0, 4));
    m.rep_type = static_cast<uint16_t>(gm.be(4, 2));
    m.rep_pad = static_cast<uint16_t>(gm.be(6, 2));
    m.rep_sd_key = gm.be(8, 8);
    // The length holds the pattern 0x20212223 and not the four bytes stored below, so the
    // conversion must not use it to walk through the data.
    m.rep_sd_data_len = static_cast<uint32_t>(gm.be(16, 4));
    // The data is raw bytes that must pass through unchanged. None of them is zero, which lets
    // text() copy the same four on the golden side.
    memcpy(m.rep_sd_data, "\x01\x02\x03\x04", 4);
    gm.text(20, "\x01\x02\x03\x04");
    check(m, gm, swap_rep_sd_mapping);

    rep_reply_t r;
    zero(r);
    Golden gr(REP_REPLY_SIZE);
    r.rep_result_code = static_cast<uint32_t>(gr.be(0, 4));
    r.rep_files_moved = static_cast<uint32_t>(gr.be(4, 4));
    r.rep_metadata_updated = static_cast<uint32_t>(gr.be(8, 4));
    // The count before this ends at 12, so bytes 12 to 15 are a gap and are expected to be 0.
    r.rep_data_moved = gr.be(16, 8);
    r.rep_data_sent = gr.be(24, 8);
    r.rep_data_read = gr.be(32, 8);
    r.rep_secs_elapsed = static_cast<uint32_t>(gr.be(40, 4));
    r.rep_usecs_elapsed = static_cast<uint32_t>(gr.be(44, 4));
    same_as_codec(r, gr, rep_encode_reply);
    check(r, gr, swap_rep_reply);

    static rep_miss_t x;
    zero(x);
    // The name starts at 16; seven bytes cover the six letters of "qvfile" and the ending zero.
    Golden gx(16 + 7);
    x.missing_inum = gx.be(0, 8);
    x.missing_igen = static_cast<uint32_t>(gx.be(8, 4));
    x.missed_reason = static_cast<uint32_t>(gx.be(12, 4));
    strcpy(x.missing_file, "qvfile");
    gx.text(16, "qvfile");
    same_as_codec(x, gx, rep_encode_miss);
    check(x, gx, swap_rep_miss);

    rep_delta_t d;
    zero(d);
    Golden gd(REP_DELTA_SIZE);
    d.rep_files = static_cast<int32_t>(gd.be(0, 4));
    // The padding stays in host order while the signed count before it and the signed space after
    // it are both converted.
    d.rep_pad = gd.host<int32_t>(4, 0x7A7B7C7D);
    d.rep_space = static_cast<int64_t>(gd.be(8, 8));
    same_as_codec(d, gd, rep_encode_delta);
    check(d, gd, swap_rep_delta);

    tmspec_t t;
    zero(t);
    Golden gt(8);
    t.tv_sec = static_cast<uint32_t>(gt.be(0, 4));
    t.tv_nsec = static_cast<uint32_t>(gt.be(4, 4));
    same_as_codec(t, gt, rep_encode_tmspec);
    check(t, gt, swap_tmspec);
}

}  // namespace
