// The policy daemon protocol: records, the status stream, commands and
// reports.
#include "qvpolicy/lib/qvpolproto.h"
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <unordered_set>
#include "include/bytecodec.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "qvpolicy/lib/qvpollink.h"
#include "qvpolicy/lib/qvpolswap.h"
#include "qvpolicy/lib/qvpolrec.h"

namespace {

// Process-wide switch, off at start. handle_message reads it for each daemon message and, when it
// is set, prints the text on the terminal as well as logging it.
std::atomic<int> cli_call{0};

// A time takes 8 bytes on the wire, 4 for the seconds and 4 for the nanoseconds, whatever the
// width of the fields in memory.
template <typename IO, typename T> void tm_fields(IO &io, T &t)
{
    io.be32(t.tv_sec);
    io.be32(t.tv_nsec);
}

// Each field list is written once and run with a writer, a reader or the in-place swapper as io.
// The order and widths here are therefore the wire layout, and a change alters encoding, decoding
// and swapping together.
auto query_fields = [](auto &io, auto &q) {
    io.be64(q.polqry_fsid);
    io.be64(q.polqry_key);
};

// Adds up to 48 bytes: 8 + 8 + 8 + 4 + 2 + 2 + 8 + 8. The decoder and the raw buffers of the
// command senders use that number literally, so a new field must change them too.
auto cmd_fields = [](auto &io, auto &c) {
    io.be64(c.polcmd_fsid);
    io.bytes(&c.polcmd_key, 8);     // the sender's own byte order
    io.be64(c.polcmd_inum);
    io.be32(c.polcmd_igen);
    io.be16(c.polcmd_flags);
    io.be16(c.polcmd_opts);
    io.be64(c.polcmd_space_param);
    io.be64(c.polcmd_age_param);
};

// The fixed part; the path follows it.
auto copy_admin_fields = [](auto &io, auto &c) {
    io.be64(c.rep_copy_fsid);
    io.be64(c.rep_copy_key);
    s32(io, c.rep_copy_num);
};

// The location is a fixed field of 256 bytes, so the record has one length, 8 + 4 + 4 + 256 = 272,
// however short the text is.
auto tgt_query_fields = [](auto &io, auto &q) {
    io.be64(q.qry_key);
    io.be32(q.qry_type);
    io.be32(q.qry_flags);
    io.text(q.tgt_location, 256);
};

// The two 16-bit fields end at byte 12, and the pad brings the 64-bit age to byte 16. With the
// name the fixed part is 96 bytes, the number pol_decode_fs_state passes; the mount point follows
// it.
auto fs_state_fields = [](auto &io, auto &s) {
    io.be64(s.fs_fsid);
    io.be16(s.fs_flags);
    io.be16(s.fs_bfst_state);
    io.pad(4);
    io.be64(s.fs_age);
    io.be64(s.fs_bfst_age);
    io.text(s.fs_name, 64);
};

// 8 + 8 + 4 * 4 + 32 = 64 bytes, after which the mount point travels as a text of variable length.
auto summary_fields = [](auto &io, auto &s) {
    io.be64(s.polsum_fsid);
    io.be64(s.polsum_key);
    io.be32(s.polsum_flags);
    io.be32(s.polsum_rep_flags);
    io.be32(s.polsum_md_gen);
    io.be32(s.polsum_data_gen);
    io.text(s.polsum_inherit, 32);
};

// The pads after single 32-bit counts keep each 64-bit value on a multiple of 8. The fixed part is
// 224 bytes: 40 up to the totals, 32 for the deduped and cloud values, 7 pairs of 16, and 40 for
// the last five values.
auto info_fields = [](auto &io, auto &s) {
    io.be64(s.polinfo_fsid);
    io.be64(s.polinfo_key);
    io.be32(s.polinfo_flags);
    io.be32(s.polinfo_rep_flags);
    io.be32(s.polinfo_md_gen);
    io.be32(s.polinfo_data_gen);
    io.be32(s.polinfo_total_files);
    io.be32(s.polinfo_total_dirs);
    io.be64(s.polinfo_deduped_files);
    io.be64(s.polinfo_deduped_space);
    io.be64(s.polinfo_cloud_files);
    io.be64(s.polinfo_cloud_space);
    io.be32(s.polinfo_ingest_pend_files);
    io.pad(4);
    io.be64(s.polinfo_ingest_pend_space);
    io.be32(s.polinfo_truncate_pend_files);
    io.pad(4);
    io.be64(s.polinfo_truncate_pend_space);
    io.be32(s.polinfo_replicate_pend_files);
    io.pad(4);
    io.be64(s.polinfo_replicate_pend_space);
    io.be32(s.polinfo_ingested_files);
    io.pad(4);
    io.be64(s.polinfo_ingested_space);
    io.be32(s.polinfo_retrieved_files);
    io.pad(4);
    io.be64(s.polinfo_retrieved_space);
    io.be32(s.polinfo_truncated_files);
    io.pad(4);
    io.be64(s.polinfo_truncated_space);
    io.be32(s.polinfo_replicated_files);
    io.pad(4);
    io.be64(s.polinfo_replicated_space);
    io.be64(s.polinfo_virtual_tx);
    io.be64(s.polinfo_actual_tx);
    io.be64(s.polinfo_actual_rx);
    io.be64(s.polinfo_metadata_tx);
    io.be64(s.polinfo_rep_rate);
};

auto bfst_fields = [](auto &io, auto &s) {
    io.be64(s.input_blobs);
    io.be64(s.data_blobs);
    io.be64(s.input_blocklets);
    io.be64(s.data_blocklets);
    io.be64(s.input_bytes);
    io.be64(s.data_bytes);
    io.be64(s.disk);
    io.be64(s.deleted_bytes);
};

// The fixed part is 304 bytes: 40 up to the stream id, 8 for state and type, and 256 for the
// target. The source follows as the trailing text.
auto pending_fields = [](auto &io, auto &s) {
    io.be64(s.pending_fsid);
    io.be64(s.pending_key);
    tm_fields(io, s.pending_start);
    io.be64(s.pending_elapsed);
    io.be64(s.pending_stream_id);
    io.be32(s.pending_state);
    io.be32(s.pending_type);
    io.text(s.pending_target, 256);
};

auto progress_fields = [](auto &io, auto &s) {
    io.be64(s.prog_pending_fsid);
    io.be64(s.prog_pending_key);
    io.be32(s.prog_retcode);
    io.be32(s.prog_flags);
    tm_fields(io, s.prog_pending_start);
    io.be64(s.prog_pending_elapsed);
    io.be64(s.prog_pending_stream_id);
    io.be32(s.prog_pending_state);
    io.be32(s.prog_pending_type);
    io.text(s.prog_src_tgt, 256);
    // Each entry of the array takes 40 bytes, its pad included, so the record's length depends on
    // the number of entries in prog_stats and must stay equal to PROGRESS_INFO_SIZE.
    for (auto &p : s.prog_stats) {
        tm_fields(io, p.start_time);
        io.be64(p.elapsed_time);
        io.be32(p.file_count);
        io.be32(p.dir_count);
        io.be32(p.failed_files);
        io.bytes(&p.pad, 4);
        io.be64(p.data_size);
    }
    io.be64(s.prog_total_metadata);
    io.be32(s.prog_total_files);
    io.be32(s.prog_total_dirs);
    io.be32(s.prog_missing_files);
    io.be32(s.prog_pulling_files);
    io.be64(s.prog_pulling_space);
    io.be32(s.prog_tag_cnt);
    io.bytes(&s.prog_pad, 4);
};

// The numbers take 40 bytes, the two locations 512 and the two long texts 2048, together 2600.
// That is the size of the full buffers in the encoder and decoder, although less than that is
// sent.
auto target_state_fields = [](auto &io, auto &s) {
    io.be32(s.pts_magic);
    io.be32(s.pts_version);
    io.be64(s.src_fsid);
    io.be64(s.src_key);
    io.be64(s.tgt_key);
    io.be64(s.rep_flags);
    io.text(s.src_location, 256);
    io.text(s.dst_location, 256);
    io.text(s.src_path, 1024);
    io.text(s.rep_name, 1024);
};

auto rep_stats_fields = [](auto &io, auto &s) {
    io.be64(s.rep_data_size);
    io.be32(s.rep_file_cnt);
    io.be32(s.rep_files_skipped);
    io.be32(s.rep_dir_cnt);
    io.be32(s.rep_tag_cnt);
    io.bytes(&s.rep_stream_len, 8);     // the sender's own byte order
};

// 32 bytes of its own and 32 of rep_stats_fields make 64. The target records start right behind,
// so this sum has to match REP_SRC_STATE_SIZE.
auto src_state_fields = [](auto &io, auto &s) {
    io.be32(s.rep_file_magic);
    io.be32(s.rep_file_version);
    io.be64(s.rep_key);
    tm_fields(io, s.rep_scan_time);
    io.be32(s.rep_target_count);
    io.be32(s.rep_unused);
    rep_stats_fields(io, s.rep_stats);
};

// One target takes 864 bytes: 768 for the two texts, 40 up to rep_tgt_unused, 16 for the report
// ids and 40 for the statistics. Decoding and swapping step from target to target by
// REP_TARGET_STATE_SIZE, which must equal this.
auto target_fields = [](auto &io, auto &t) {
    io.text(t.rep_tgt, 256);
    io.text(t.rep_tgt_path, 512);
    io.be16(t.rep_tgt_version);
    io.be16(t.rep_tgt_pad1);
    io.be32(t.rep_tgt_pad2);
    io.be16(t.rep_tgt_state);
    io.be16(t.rep_tgt_uptodate);
    tm_fields(io, t.rep_tgt_success_time);
    tm_fields(io, t.rep_tgt_failure_time);
    io.be32(t.rep_tgt_metadata_gen);
    io.be32(t.rep_tgt_data_gen);
    io.be32(t.rep_tgt_unused);
    io.be64(t.rep_last_report_id);
    io.be64(t.rep_last_fail_report_id);
    io.be32(t.rep_target_stats.rep_files_moved);
    io.be32(t.rep_target_stats.rep_metadata_updated);
    io.be64(t.rep_target_stats.rep_data_moved);
    io.be64(t.rep_target_stats.rep_data_sent);
    io.be64(t.rep_target_stats.rep_metadata_sent);
    io.be64(t.rep_target_stats.rep_data_read);
};

// Four 16-bit numbers, then texts in fields of fixed width, 2824 bytes in all. The password is
// among them, so buffers that held an encoded record hold it in plain form.
auto was_conn_fields = [](auto &io, auto &c) {
    s16(io, c.provider);
    s16(io, c.auth_method);
    s16(io, c.vhost);
    s16(io, c.server_auth);
    io.text(c.container, 256);
    io.text(c.username, 256);
    io.text(c.password, 256);
    io.text(c.cacertfile, 512);
    io.text(c.capath, 512);
    io.text(c.url, 1024);
};

auto objs_header_fields = [](auto &io, auto &o) {
    s16(io, o.provider);
    s16(io, o.auth_method);
    s16(io, o.server_auth);
    s16(io, o.max_cnt);
    s32(io, o.opt1);
    s32(io, o.opt2);
    s32(io, o.opt3);
    s32(io, o.opt4);
    io.text(o.username, 256);
    io.text(o.password, 256);
    io.text(o.cacertfile, 512);
    io.text(o.capath, 512);
    io.text(o.url, 1024);
};

auto was_stat_fields = [](auto &io, auto &s) {
    s32(io, s.retCode);
    io.text(s.errMsg, 1020);
};

// The name area is copied as raw bytes between the counts and the error text. It is not taken
// apart here; a reader of the record has to do that.
auto container_stat_fields = [](auto &io, auto &c) {
    s32(io, c.retCode);
    s16(io, c.cnt);
    s16(io, c.cur_cnt);
    io.bytes(c.container_list, CONTAINER_LIST_AREA);
    io.text(c.errMsg, 1020);
};

// The result is the number of bytes written, taken from the writer's position, or -1 when the
// record does not fit outsz. Bytes may already have been written to out when it fails.
template <typename F, typename T> int enc(F f, const T &rec, uint8_t *out, size_t outsz)
{
    ZrByteWriter w(out, outsz);
    return ZrEncodeFields(f, rec, w) == 0 ? static_cast<int>(w.pos) : -1;
}

// Fixed part, then a text with its terminator.
template <typename F, typename T, size_t N>
int enc_text(F f, const T &rec, const char (&txt)[N], uint8_t *out, size_t outsz)
{
    ZrByteWriter w(out, outsz);
    if (ZrEncodeFields(f, rec, w) != 0)
        return -1;
    // A text that lacks its terminator is cut to N - 1 characters, so the record always ends in a
    // zero byte. A file system state mounted at /a takes 96 + 2 + 1 = 99 bytes.
    size_t n = strnlen(txt, N - 1);
    w.bytes(txt, n);
    w.zero(1);
    return w.ok() ? static_cast<int>(w.pos) : -1;
}

// The fixed part must be there in full.
template <typename F, typename T> int dec(F f, const uint8_t *in, size_t insz, size_t fixed, T &rec)
{
    if (insz < fixed)
        return -1;
    // The reader sees just the fixed part, so bytes beyond it are ignored here; dec_text looks at
    // them afterwards.
    ZrByteReader r(in, fixed);
    return ZrDecodeFields(f, rec, r);
}

// Fixed part and a trailing text that must end inside the bytes (none at
// all is an empty text).
template <typename F, typename T, size_t N>
int dec_text(F f, const uint8_t *in, size_t insz, size_t fixed, T &rec, char (&txt)[N])
{
    if (dec(f, in, insz, fixed, rec) != 0)
        return -1;
    size_t n = insz - fixed;
    txt[0] = 0;
    if (n == 0)
        return 0;
    // The search stays inside the bytes received, so a text without a terminator is refused
    // instead of being read past the end of the buffer.
    const void *z = memchr(in + fixed, 0, n);
    if (z == nullptr)
        return -1;
    size_t l = static_cast<size_t>(static_cast<const uint8_t *>(z) - (in + fixed));
    // l counts the characters before the zero. With l equal to N the terminator would land one
    // byte past txt, so N - 1 is the longest text accepted; bytes after the terminator are
    // ignored.
    if (l >= N)
        return -1;
    memcpy(txt, in + fixed, l + 1);
    return 0;
}

}  // namespace

// ---- Record codec ----

int pol_encode_query(const pol_query_t *q, uint8_t *out, size_t outsz) { return enc(query_fields, *q, out, outsz); }
int pol_decode_query(const uint8_t *in, size_t insz, pol_query_t *q) { return dec(query_fields, in, insz, 16, *q); }
int pol_encode_cmd(const pol_cmd_t *c, uint8_t *out, size_t outsz) { return enc(cmd_fields, *c, out, outsz); }
int pol_decode_cmd(const uint8_t *in, size_t insz, pol_cmd_t *c) { return dec(cmd_fields, in, insz, 48, *c); }
int pol_encode_tgt_query(const tgt_query_t *q, uint8_t *out, size_t outsz)
{
    return enc(tgt_query_fields, *q, out, outsz);
}

// Layout: 8 bytes of file system id, the name, then 8 zero bytes, so a name of 3 characters gives
// 8 + 3 + 8 = 19 bytes. A name above POL_NAME_MAX_DELETE is refused, not cut.
int pol_encode_delete(const pol_delete_t *d, uint8_t *out, size_t outsz)
{
    size_t n = strnlen(d->pol_del_name, sizeof d->pol_del_name);
    if (n > POL_NAME_MAX_DELETE)
        return -1;
    ZrByteWriter w(out, outsz);
    w.be64(d->pol_del_fsid);
    w.bytes(d->pol_del_name, n);
    w.zero(8);      // the terminator and zero bytes up to 16 + the name
    return w.ok() ? static_cast<int>(w.pos) : -1;
}

int pol_decode_delete(const uint8_t *in, size_t insz, pol_delete_t *d)
{
    // Eight bytes of id and at least the terminator of an empty name; this also keeps insz - 8
    // below from wrapping round.
    if (insz < 9)
        return -1;
    ZrByteReader r(in, insz);
    d->pol_del_fsid = r.be64();
    const void *z = memchr(in + 8, 0, insz - 8);
    if (z == nullptr)
        return -1;
    size_t l = static_cast<size_t>(static_cast<const uint8_t *>(z) - (in + 8));
    if (l > POL_NAME_MAX_DELETE)
        return -1;
    // The l + 1 bytes include the terminator. Zero bytes that the encoder added after it are
    // ignored.
    memcpy(d->pol_del_name, in + 8, l + 1);
    return 0;
}

// The path starts at byte 20, behind the fixed fields, and is closed by 4 zero bytes, the first of
// which is its terminator. A path of 10 characters gives 20 + 10 + 4 = 34 bytes.
int pol_encode_copy_admin(const rep_copy_admin_t *c, uint8_t *out, size_t outsz)
{
    size_t n = strnlen(c->rep_copy_path, sizeof c->rep_copy_path - 1);
    ZrByteWriter w(out, outsz);
    if (ZrEncodeFields(copy_admin_fields, *c, w) != 0)
        return -1;
    w.bytes(c->rep_copy_path, n);
    w.zero(4);
    return w.ok() ? static_cast<int>(w.pos) : -1;
}

int pol_encode_fs_state(const fs_state_t *s, uint8_t *out, size_t outsz)
{
    return enc_text(fs_state_fields, *s, s->fs_mount, out, outsz);
}
int pol_decode_fs_state(const uint8_t *in, size_t insz, fs_state_t *s)
{
    return dec_text(fs_state_fields, in, insz, 96, *s, s->fs_mount);
}
int pol_encode_summary(const pol_summary_t *s, uint8_t *out, size_t outsz)
{
    return enc_text(summary_fields, *s, s->polsum_mount, out, outsz);
}
int pol_decode_summary(const uint8_t *in, size_t insz, pol_summary_t *s)
{
    return dec_text(summary_fields, in, insz, 64, *s, s->polsum_mount);
}
int pol_encode_info(const pol_info_t *s, uint8_t *out, size_t outsz)
{
    return enc_text(info_fields, *s, s->polinfo_mount, out, outsz);
}
int pol_decode_info(const uint8_t *in, size_t insz, pol_info_t *s)
{
    return dec_text(info_fields, in, insz, 224, *s, s->polinfo_mount);
}
int pol_encode_bfst_stats(const bfst_stats_t *s, uint8_t *out, size_t outsz) { return enc(bfst_fields, *s, out, outsz); }
int pol_decode_bfst_stats(const uint8_t *in, size_t insz, bfst_stats_t *s)
{
    return dec(bfst_fields, in, insz, 64, *s);
}
int pol_encode_pending(const pending_info_t *s, uint8_t *out, size_t outsz)
{
    return enc_text(pending_fields, *s, s->pending_source, out, outsz);
}
int pol_decode_pending(const uint8_t *in, size_t insz, pending_info_t *s)
{
    return dec_text(pending_fields, in, insz, 304, *s, s->pending_source);
}
int pol_encode_progress(const progress_info_t *s, uint8_t *out, size_t outsz)
{
    return enc(progress_fields, *s, out, outsz);
}
int pol_decode_progress(const uint8_t *in, size_t insz, progress_info_t *s)
{
    return dec(progress_fields, in, insz, PROGRESS_INFO_SIZE, *s);
}

int pol_encode_target_state(const pol_target_state_t *s, uint8_t *out, size_t outsz)
{
    // The whole record is laid out first and only its beginning is copied out, so the cut can fall
    // inside the last text without the field list knowing of it.
    uint8_t full[2600];
    if (enc(target_state_fields, *s, full, sizeof full) < 0)
        return -1;
    // A small output buffer shortens the record further instead of failing, so a caller has to use
    // the returned length and not assume POL_TGT_STATE_WIRE.
    size_t n = outsz < size_t{POL_TGT_STATE_WIRE} ? outsz : size_t{POL_TGT_STATE_WIRE};
    memcpy(out, full, n);
    return static_cast<int>(n);
}

// Only the first 2048 bytes travel: what is missing reads as zeros.
int pol_decode_target_state(const uint8_t *in, size_t insz, pol_target_state_t *s)
{
    // The magic, version, ids, keys and flags take 40 bytes and must have come; only the texts
    // behind them may be missing or cut.
    if (insz < 40)
        return -1;
    uint8_t full[2600] = {};
    memcpy(full, in, insz < sizeof full ? insz : sizeof full);
    return dec(target_state_fields, full, sizeof full, sizeof full, *s);
}

// tgt_count decides how many targets are written, while rep_target_count goes out as it stands in
// src. The decoder goes by the latter, so the caller has to keep the two equal.
int pol_encode_rep_state(const rep_state_buf_t *s, int tgt_count, uint8_t *out, size_t outsz)
{
    if (tgt_count < 0 || tgt_count > POL_MAX_REP_TARGETS)
        return -1;
    ZrByteWriter w(out, outsz);
    if (ZrEncodeFields(src_state_fields, s->src, w) != 0)
        return -1;
    for (int i = 0; i < tgt_count; i++)
        if (ZrEncodeFields(target_fields, s->tgt[i], w) != 0)
            return -1;
    return static_cast<int>(w.pos);
}

int pol_decode_rep_state(const uint8_t *in, size_t insz, rep_state_buf_t *s)
{
    if (insz < REP_SRC_STATE_SIZE)
        return -1;
    ZrByteReader r(in, insz);
    if (ZrDecodeFields(src_state_fields, s->src, r) != 0)
        return -1;
    // The daemon's count, but never more targets than came or fit.
    uint32_t fit = static_cast<uint32_t>((insz - REP_SRC_STATE_SIZE) / REP_TARGET_STATE_SIZE);
    // The count comes from the daemon and is cut twice before the loop. If it says 5 but the bytes
    // hold two whole targets, fit is 2 and so is n; POL_MAX_REP_TARGETS then guards the array.
    uint32_t n = s->src.rep_target_count;
    if (n > fit)
        n = fit;
    if (n > POL_MAX_REP_TARGETS)
        n = POL_MAX_REP_TARGETS;
    // The reduced count is stored back, so that callers can loop up to rep_target_count and meet
    // only targets that were decoded.
    s->src.rep_target_count = n;
    for (uint32_t i = 0; i < n; i++)
        if (ZrDecodeFields(target_fields, s->tgt[i], r) != 0)
            return -1;
    return 0;
}

int pol_encode_was_conn_info(const was_conn_info_t *c, uint8_t *out, size_t outsz)
{
    return enc(was_conn_fields, *c, out, outsz);
}

int pol_decode_was_conn_info(const uint8_t *in, size_t insz, was_conn_info_t *c)
{
    return dec(was_conn_fields, in, insz, WAS_CONN_INFO_SIZE, *c);
}

int pol_encode_was_conn_stat(const was_conn_stat_t *s, uint8_t *out, size_t outsz)
{
    return enc(was_stat_fields, *s, out, outsz);
}

// The status must be there; the text is whatever part of it came.
int pol_decode_was_conn_stat(const uint8_t *in, size_t insz, was_conn_stat_t *s)
{
    if (insz < 4)
        return -1;
    // Zero-filled and then overlaid with what arrived, so a short reply decodes with the full
    // field list and the missing part of the text reads as zeros.
    uint8_t full[WAS_CONN_STAT_SIZE] = {};
    memcpy(full, in, insz < sizeof full ? insz : sizeof full);
    return dec(was_stat_fields, full, sizeof full, sizeof full, *s);
}

int pol_encode_objs_header(const objs_header_info_t *o, uint8_t *out, size_t outsz)
{
    return enc(objs_header_fields, *o, out, outsz);
}

int pol_decode_objs_header(const uint8_t *in, size_t insz, objs_header_info_t *o)
{
    return dec(objs_header_fields, in, insz, OBJS_HEADER_INFO_SIZE, *o);
}

int pol_encode_container_stat(const container_list_stat_t *c, uint8_t *out, size_t outsz)
{
    return enc(container_stat_fields, *c, out, outsz);
}

// The counts and the status must be there; the name area and the text are
// what came of them, the rest zero.
int pol_decode_container_stat(const uint8_t *in, size_t insz, container_list_stat_t *c)
{
    // 4 bytes of status and two counts of 2 bytes each are the least that makes sense; a reply
    // with those alone gives an empty name area and an empty text.
    if (insz < 8)
        return -1;
    uint8_t full[CONTAINER_LIST_STAT_SIZE] = {};
    memcpy(full, in, insz < sizeof full ? insz : sizeof full);
    return dec(container_stat_fields, full, sizeof full, sizeof full, *c);
}

// ---- In-place conversions, over the codec's field lists ----

void swap_pol_query(pol_query_t *q) { PolSwapFields(query_fields, *q); }
void swap_pol_cmd(pol_cmd_t *c) { PolSwapFields(cmd_fields, *c); }
void swap_rep_copy_cmd(rep_copy_admin_t *c) { PolSwapFields(copy_admin_fields, *c); }
void swap_tgt_query(tgt_query_t *q) { PolSwapFields(tgt_query_fields, *q); }
void swap_fs_state(fs_state_t *s) { PolSwapFields(fs_state_fields, *s); }
void swap_pol_summary(pol_summary_t *s) { PolSwapFields(summary_fields, *s); }
void swap_pol_info(pol_info_t *s) { PolSwapFields(info_fields, *s); }
void swap_bfst_stats(bfst_stats_t *s) { PolSwapFields(bfst_fields, *s); }
void swap_pending_info(pending_info_t *s) { PolSwapFields(pending_fields, *s); }
void swap_progress_info(progress_info_t *s) { PolSwapFields(progress_fields, *s); }
void swap_target_state(pol_target_state_t *s) { PolSwapFields(target_state_fields, *s); }
void swap_rep_stats(rep_stats_t *s) { PolSwapFields(rep_stats_fields, *s); }

// The number of targets comes from the caller and is not read from the record, so it makes no
// difference that rep_target_count changes its byte order in the first step.
void swap_rep_state(rep_src_state_t *s, int tgt_count)
{
    PolSwapFields(src_state_fields, *s);
    // The targets follow the source state in memory, as they travel; never
    // more than a state has room for.
    int n = tgt_count < 0 ? 0 : tgt_count > POL_MAX_REP_TARGETS ? POL_MAX_REP_TARGETS : tgt_count;
    // The targets are reached by byte offset from s, so s must point into a buffer that really
    // holds n targets behind the source state, not at a lone rep_src_state_t.
    unsigned char *t = reinterpret_cast<unsigned char *>(s) + REP_SRC_STATE_SIZE;
    for (int i = 0; i < n; i++)
        PolSwapFields(target_fields, *reinterpret_cast<rep_target_state_t *>(t + (size_t)i * REP_TARGET_STATE_SIZE));
}

// ---- Texts ----

const char *replication_failure_reason(uint32_t code)
{
    // The codes have a gap: 8 and 9 have no text and get the default answer, as does each code
    // above 15.
    switch (code) {
    case 0: return "success";
    case 1: return "replication rejected by target";
    case 2: return "replication stream corrupted";
    case 3: return "replication target communication error";
    case 4: return "target not configured for replication";
    case 5: return "target filesystem not managed";
    case 6: return "replication disabled at target";
    case 7: return "replication suspended";
    case 10: return "target namespace realize failed";
    case 11: return "internal error on target";
    case 12: return "could not connect to target";
    case 13: return "target asked source to retry";
    case 14: return "replication queued successfully";
    case 15: return "memory allocation failure";
    default: return "Unknown replication error";
    }
}

const char *replication_state(uint32_t code)
{
    // The position is the code, so 0 is "started" and 13 is "cancelled". New states go at the end,
    // and the bound follows the table's size by itself.
    static const char *const states[] = {
        "started", "sending metadata", "sent waiting reply", "acknowledged by target", "rejected by target",
        "completed", "failed", "receiving metadata", "ingesting metadata", "pulling data",
        "namespace management", "namespace cleanup", "requeued", "cancelled",
    };
    return code < sizeof states / sizeof states[0] ? states[code] : "Unknown replication state";
}

const char *rep_target_state(uint32_t code)
{
    static const char *const states[] = {"uninit", "queued", "pending", "target", "done"};
    // The bound is written out as 5, so it has to change together with the table.
    return code < 5 ? states[code] : "Unknown tgt state";
}

// With src set, only activity 1 has a name. Otherwise the types count from 1 while the table
// counts from 0, so type 4 picks entry 3, "Data pulling"; 0 and anything above 7 get the fallback
// text.
const char *rep_progress_activity(int src, uint32_t type)
{
    static const char *const tgt[] = {
        "Metadata sending (on src)", "Metadata receiving", "Replicate event generation", "Data pulling",
        "Namespace realization", "Namespace cleanup", "Post processing (on src)",
    };
    if (src != 0)
        return type == 1 ? "Metadata collection" : "Unknown src activity";
    return type >= 1 && type <= 7 ? tgt[type - 1] : "Unknown src activity";
}

void qvpol_set_cli_call(int cli) { cli_call.store(cli); }
int qvpol_get_cli_call(void) { return cli_call.load(); }

// ---- Status stream ----

namespace {

// Failures in a row since the last good connection, one counter for each way of connecting; a
// success sets its own counter back to 0.
std::atomic<int> host_failures{0};
std::atomic<int> target_failures{0};
// The last RAS event about an unreachable daemon, seconds (process-wide).
std::atomic<uint64_t> ras_last_link_event{0};

// Logs each failure but raises a RAS event only from the third in a row, and then at most once in
// 3600 seconds for both counters together. With an event at second 10000, a failure at 13600 stays
// quiet and one at 13601 raises the next.
void link_failed(std::atomic<int> &counter, const char *what, const char *reason)
{
    __zrfs_logfn(LOG_LVL_ERROR, "Failed to establish link to %s : %s\n", what, reason);
    int n = ++counter;
    uint64_t now = ZrWallUsec() / 1000000;
    uint64_t last = ras_last_link_event.load();
    // The exchange comes last, so the time is recorded only when the other conditions hold. If two
    // threads get this far with the same old value, one exchange succeeds and a single event is
    // raised.
    if (n >= 3 && (last == 0 || now - last > 3600) && ras_last_link_event.compare_exchange_strong(last, now))
        RasEvent(KX_EVT_REP_DEDUPE_COMM, "Failed to establish link to %s\n", what);
}

status_stream_t *new_status_stream(void)
{
    // Zeroed memory leaves the receiving half null until a socket is attached, which is what
    // cleanup_status_stream tests for.
    status_stream_t *s = static_cast<status_stream_t *>(calloc(1, sizeof(status_stream_t)));
    if (s == nullptr)
        return nullptr;
    s->out = create_rep_out_stream();
    if (s->out == nullptr) {
        free(s);
        return nullptr;
    }
    if (pthread_mutex_init(&s->stat_mutex, nullptr) != 0)
        DoPanic("stream stat_mutex THREAD_MUTEX_INIT", "", 1, __FILE__, __LINE__);
    return s;
}

// For streams whose receiving half was never created: it releases the sending half, the mutex and
// the record but does not look at s->in.
void free_failed(status_stream_t *s)
{
    close_rep_stream(s->out, REP_OUT_NEVER_CONNECTED);
    drop_stream(s->out);
    pthread_mutex_destroy(&s->stat_mutex);
    free(s);
}

// Gives the socket to a new stream and queues the header: 0, or -1.
int attach(status_stream_t *s, int sock)
{
    // The sending half gets the socket first, because the header is sent through it. The receiving
    // half is then built on the same descriptor, so both halves share one socket.
    assign_rep_target_sync(s->out, sock);
    if (send_rep_header(s->out, nullptr, 0, REP_STATUS_STREAM_FLAGS, 0, 0) != 0)
        return -1;
    s->in = create_rep_in_stream(sock);
    return s->in ? 0 : -1;
}

}  // namespace

// The socket belongs to this function from the call on, and a caller must not close it after a
// null result.
status_stream_t *status_stream_on_socket(int sock)
{
    status_stream_t *s = new_status_stream();
    if (s == nullptr) {
        // No stream holds the socket yet, so it has to be closed directly here.
        close(sock);
        return nullptr;
    }
    if (attach(s, sock) != 0) {
        free_failed(s);
        return nullptr;
    }
    return s;
}

// Finds the daemon's port, builds the target text, connects and attaches both halves. A null
// result does not tell the caller why; when connecting or attaching failed, the reason goes to the
// log through link_failed.
status_stream_t *create_rep_status_connection_host(const char *host, int local_ok)
{
    uint32_t port = 0;
    if (QvPolMapPort(host, &port) != 0)
        return nullptr;
    char target[512];
    // Host nodea with port 5000 becomes "status:/nodea:5000", the form the connect call takes. The
    // same text names the daemon in the log when the link fails.
    ZrSnprintf(target, sizeof target, "status:/%s:%d", host, static_cast<int>(port));
    if (!local_ok && QvPolIsLocal(host)) {
        __zrfs_logfn(LOG_LVL_WARN, "Host %s is local, but local is not OK\n", host);
        return nullptr;
    }
    status_stream_t *s = new_status_stream();
    if (s == nullptr)
        return nullptr;
    char reason[256] = "";
    int sock = QvPolConnectTarget(target, reason, sizeof reason);
    if (sock >= 0 && attach(s, sock) == 0) {
        host_failures.store(0);
        return s;
    }
    // The connect call gives a reason only for its own failures. With a good socket and an empty
    // reason it was attach that failed, so the log gets a text of its own.
    if (sock >= 0 && reason[0] == 0)
        ZrSnprintf(reason, sizeof reason, "out of memory");
    link_failed(host_failures, target, reason);
    free_failed(s);
    return nullptr;
}

// Connects to a given port without asking for a mapping, and counts failures in target_failures,
// apart from those of the other way in. A null host is passed on as an empty text.
status_stream_t *create_rep_target_status_stream(char *host, uint32_t port)
{
    status_stream_t *s = new_status_stream();
    if (s == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "Failed to alloc space for target status stream.\n");
        return nullptr;
    }
    const char *what = host != nullptr ? host : "";
    char reason[256] = "";
    int sock = QvPolConnectHost(what, port, reason, sizeof reason);
    if (sock >= 0) {
        assign_rep_target_sync(s->out, sock);
        if (send_rep_header(s->out, nullptr, 0, REP_STATUS_STREAM_FLAGS, 0, 0) == 0) {
            // The header has been accepted by the sending half before this is built. If the
            // allocation fails, control falls through to the common failure path, which releases
            // the sending half.
            s->in = create_rep_in_stream(sock);
            if (s->in != nullptr) {
                target_failures.store(0);
                return s;
            }
            __zrfs_logfn(LOG_LVL_ERROR, "Failed to allocate space for target in_stream.\n");
        }
        if (reason[0] == 0)
            ZrSnprintf(reason, sizeof reason, "out of memory");
    }
    link_failed(target_failures, what, reason);
    free_failed(s);
    return nullptr;
}

// The daemon is looked up on the host of the file system's active manager, which may be this very
// node; the 1 allows that case.
status_stream_t *create_rep_status_connection(const char *fspath)
{
    char host[256];
    if (QvPolLocateFsServer(fspath, host, sizeof host) != 0)
        return nullptr;
    return create_rep_status_connection_host(host, 1);
}

// Takes either a path or a plus sign and a host. For a path it must be a file system root, which
// gives default_key, or a policy or private root, which gives its own key. After a failure *key
// may be unset, so only a non-null result makes the outputs usable.
status_stream_t *create_status_stream(const char *fspath, dm_fsid_t *fsid, uint64_t *key, uint64_t default_key,
                                      char *err_msg, size_t err_msg_sz)
{
    *fsid = 0;
    if (fspath == nullptr) {
        ZrSnprintf(err_msg, err_msg_sz, "%s is not an qvfs managed filesystem\n", "(null)");
        return nullptr;
    }
    // "+nodea" goes straight to the daemon on nodea without decoding a path, so fsid stays 0 and
    // the key is the caller's default.
    if (fspath[0] == '+') {
        status_stream_t *s = create_rep_status_connection_host(fspath + 1, 1);
        if (s == nullptr) {
            ZrSnprintf(err_msg, err_msg_sz, "qvpolicyd not running on host %s\n", fspath + 1);
            return nullptr;
        }
        *key = default_key;
        return s;
    }
    qvpol_crack_t c = {};
    if (QvPolCrackPath(fspath, &c) != 0) {
        ZrSnprintf(err_msg, err_msg_sz, "%s is not an qvfs managed filesystem\n", fspath);
        return nullptr;
    }
    if (c.path_type == QVPOL_PATH_FS_ROOT) {
        *key = default_key;
    } else if (c.path_type == QVPOL_PATH_POLICY_ROOT || c.path_type == QVPOL_PATH_PRIVATE_ROOT) {
        *key = c.key;
    } else {
        ZrSnprintf(err_msg, err_msg_sz, "%s is not the root of a policy\n", fspath);
        return nullptr;
    }
    *fsid = c.fsid;
    // By now fsid and key are filled in, so they hold values even when the daemon cannot be
    // reached and null is returned.
    status_stream_t *s = create_rep_status_connection(fspath);
    if (s == nullptr)
        ZrSnprintf(err_msg, err_msg_sz, "qvpolicyd not running for filesystem %s\n", fspath);
    return s;
}

// Accepts null. Otherwise the stream must have its sending half, and no other thread may still be
// using it, since the mutex is destroyed and the memory freed here.
void cleanup_status_stream(status_stream_t *stream)
{
    if (stream == nullptr)
        return;
    // Has to come before cleanup_rep_stream, which gives the sending half up; its buffer could not
    // be wiped afterwards.
    status_stream_scrub(stream);
    cleanup_rep_stream(stream->out, REP_OUT_CLOSED);
    if (stream->in != nullptr) {
        // Both halves hold the same descriptor. Without this the number would be closed twice, and
        // by the second time it could belong to a file or socket another thread has just opened.
        stream->in->rep_sock = -1;     // closed with the sending half
        // explicit_bzero and not memset, because a compiler may drop a plain fill of memory that
        // is about to be freed.
        explicit_bzero(stream->in->rep_buffer.rep_data, sizeof stream->in->rep_buffer.rep_data);
        cleanup_rep_in_stream(stream->in);
    }
    pthread_mutex_destroy(&stream->stat_mutex);
    free(stream);
}

// Answers 1 only for a Unix-domain socket whose peer has user id 0. A TCP connection, a missing
// socket or a failed query gives 0, so doubt counts as no.
int status_stream_peer_is_local_root(const status_stream_t *stream)
{
    int sock = stream->out->rep_sock;
    struct sockaddr_storage sa;
    socklen_t sl = sizeof sa;
    if (sock < 0 || getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &sl) != 0 || sa.ss_family != AF_UNIX)
        return 0;
    struct ucred cred;
    socklen_t cl = sizeof cred;
    // The kernel supplies these credentials, not the peer's messages. They describe the peer as it
    // was when the connection was made.
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0)
        return 0;
    return cred.uid == 0 ? 1 : 0;
}

// Wipes the sending buffer only and leaves the stream usable, so it can be called after a request
// that carried a password as well as at the end.
void status_stream_scrub(status_stream_t *stream)
{
    explicit_bzero(stream->out->rep_buffer.rep_data, sizeof stream->out->rep_buffer.rep_data);
}

// ---- Commands ----

namespace {

// A daemon message: logged as plain text (and shown on the terminal for
// command-line tools). -1 when the text does not fit or is not terminated.
int handle_message(int type, const uint8_t *buf, uint32_t len)
{
    // An empty message fails here too, since a search over 0 bytes finds no terminator. The
    // callers turn the -1 into the end of the request.
    if (rep_pad4(len) > POL_MSG_BUF || memchr(buf, 0, len) == nullptr)
        return -1;
    const char *text = reinterpret_cast<const char *>(buf);
    int cli = cli_call.load();
    if (type == REP_MSG_INFO) {
        // The text is passed as an argument and never as the format, so a percent sign sent by the
        // daemon is printed as it is.
        __zrfs_logfn(LOG_LVL_DEBUG, "%s", text);
        if (cli)
            fprintf(stdout, "I %s", text);
    } else if (type == REP_MSG_WARN) {
        __zrfs_logfn(LOG_LVL_WARN, "%s", text);
        if (cli)
            fprintf(stdout, "W %s", text);
    } else {
        __zrfs_logfn(LOG_LVL_ERROR, "%s", text);
        if (cli)
            fprintf(stderr, "(E) %s", text);
    }
    return 0;
}

bool is_message(int type) { return type == REP_MSG_INFO || type == REP_MSG_WARN || type == REP_MSG_ERROR; }

int send_request(status_stream_t *stream, uint16_t cmd, const uint8_t *payload, size_t len)
{
    return send_rep_command_sync(stream->out, cmd, payload, len);
}

}  // namespace

// Reads records until the final status and returns that number, or -1 when reading fails, the
// status is short or a message is malformed. Records of other types are skipped. It takes no lock,
// so a caller sharing the stream must hold stat_mutex, as status_request does.
int wait_status_reply(status_stream_t *stream)
{
    uint8_t buf[REP_MAX_CMD_LEN + 4];
    for (;;) {
        uint32_t len = 0;
        int type = extract_rep_cmd(stream->in, buf, sizeof buf, &len);
        if (type < 0)
            return -1;
        if (type == REP_DONE) {
            if (len < 4)
                return -1;
            // The status travels as 4 bytes, highest first, so 00 00 00 05 gives 5. Bytes after
            // the first four are ignored.
            ZrByteReader r(buf, 4);
            return static_cast<int>(r.be32());
        }
        if (is_message(type) && handle_message(type, buf, len) != 0)
            return -1;
    }
}

int status_request(status_stream_t *stream, uint16_t cmd, const uint8_t *payload, size_t len)
{
    // Held from the request to its reply. Records carry nothing here that ties a reply to its
    // request, so with two threads on one stream one could otherwise read the other's status.
    pthread_mutex_lock(&stream->stat_mutex);
    int r = send_request(stream, cmd, payload, len) != 0 ? -1 : wait_status_reply(stream);
    pthread_mutex_unlock(&stream->stat_mutex);
    return r;
}

// Decodes the path to name the object by file system id, inode and generation, and sends the
// command with the caller's key, space and age. A path that cannot be decoded gives -1 before
// anything is sent.
int run_event_cmd_args(status_stream_t *stream, const char *path, int cmd, int options, uint64_t key,
                       uint64_t space, uint64_t age)
{
    qvpol_crack_t c = {};
    if (QvPolCrackPath(path, &c) != 0)
        return -1;
    // Filled by position, so it depends on the order of the members of pol_cmd_t. The options go
    // into the flags field, cut to 16 bits, and the opts field stays 0.
    pol_cmd_t pc = {c.fsid, key, c.inum, c.igen, static_cast<uint16_t>(options), 0, space, age};
    uint8_t raw[48];
    pol_encode_cmd(&pc, raw, sizeof raw);
    return status_request(stream, static_cast<uint16_t>(cmd), raw, sizeof raw);
}

int run_event_cmd(status_stream_t *stream, const char *path, int cmd, int options)
{
    return run_event_cmd_args(stream, path, cmd, options, 0, 0, 0);
}

// Turns the four switches into flag bits, so force and wait together send REP_FLAG_FORCE |
// REP_FLAG_WAIT. The key stays 0 and the directory is named by its inode. The result is the
// daemon's status or -1.
int run_replicate_cmd(status_stream_t *stream, const char *path, int force, int test, int reconcile, int wait)
{
    qvpol_crack_t c = {};
    if (QvPolCrackPath(path, &c) != 0)
        return -1;
    uint16_t flags = static_cast<uint16_t>((force ? REP_FLAG_FORCE : 0) | (test ? REP_FLAG_TEST : 0) |
                                           (wait ? REP_FLAG_WAIT : 0) | (reconcile ? REP_FLAG_RECONCILE : 0));
    // Data still in this node's cache is written out before the daemon is asked to replicate; a
    // test run is spared that cost.
    if (!test)
        sync();
    pol_cmd_t pc = {c.fsid, 0, c.inum, c.igen, flags, 0, 0, 0};
    uint8_t raw[48];
    pol_encode_cmd(&pc, raw, sizeof raw);
    return status_request(stream, REP_REPLICATE, raw, sizeof raw);
}

// Opens a stream for this one command and closes it again whatever the outcome. The command
// carries only the file system id, which is 0 when pathname has the plus-and-host form; the key
// found on the way is not sent.
int update_policy_db_by_path(const char *pathname, char *err_msg, size_t err_len)
{
    dm_fsid_t fsid = 0;
    uint64_t key = 0;
    status_stream_t *s = create_status_stream(pathname, &fsid, &key, 0, err_msg, err_len);
    if (s == nullptr)
        return -1;
    pol_cmd_t pc = {};
    pc.polcmd_fsid = fsid;
    uint8_t raw[48];
    pol_encode_cmd(&pc, raw, sizeof raw);
    int r = status_request(s, REP_UPDATE_POLICY, raw, sizeof raw);
    cleanup_status_stream(s);
    // Replaces whatever is in err_msg. When the stream could not be opened, the text from
    // create_status_stream is kept, as that path has already returned.
    if (r != 0)
        ZrSnprintf(err_msg, err_len, "Unable to refresh policies\n");
    return r;
}

// Returns the daemon's status, or -1 for a null name or one longer than POL_NAME_MAX_DELETE. The
// length test comes before the strcpy because nothing else limits the copy.
int delete_named_policy(status_stream_t *stream, dm_fsid_t fsid, const char *name)
{
    if (name == nullptr || strlen(name) > POL_NAME_MAX_DELETE)
        return -1;
    pol_delete_t d = {};
    d.pol_del_fsid = fsid;
    strcpy(d.pol_del_name, name);
    // The encoder writes 16 bytes more than the name has, so this holds the longest name allowed.
    uint8_t raw[16 + POL_NAME_MAX_DELETE];
    int n = pol_encode_delete(&d, raw, sizeof raw);
    if (n < 0)
        return -1;
    return status_request(stream, REP_DELETE_POLICY, raw, static_cast<size_t>(n));
}

// A null path is sent as an empty one. A path must be at least 4 bytes shorter than its field, and
// the encoded record must also fit REP_MAX_CMD_LEN; otherwise the answer is -1 and nothing is
// sent.
int manage_target_copies(status_stream_t *stream, int cmd, dm_fsid_t fsid, uint64_t key, int32_t copy,
                         const char *path)
{
    rep_copy_admin_t *c = static_cast<rep_copy_admin_t *>(calloc(1, sizeof(rep_copy_admin_t)));
    if (c == nullptr)
        return -1;
    if (path != nullptr && strlen(path) >= sizeof c->rep_copy_path - 4) {
        free(c);
        return -1;
    }
    c->rep_copy_fsid = fsid;
    c->rep_copy_key = key;
    c->rep_copy_num = copy;
    if (path != nullptr)
        strcpy(c->rep_copy_path, path);
    uint8_t raw[REP_MAX_CMD_LEN];
    int n = pol_encode_copy_admin(c, raw, sizeof raw);
    // The encoded copy in raw is all that is needed from here on, so the record is not kept while
    // waiting for the daemon.
    free(c);
    if (n < 0)
        return -1;
    return status_request(stream, static_cast<uint16_t>(cmd), raw, static_cast<size_t>(n));
}

int set_debug_flags(status_stream_t *stream, uint32_t flags)
{
    uint8_t raw[4];
    ZrByteWriter w(raw, sizeof raw);
    w.be32(flags);
    return status_request(stream, REP_SET_DEBUG, raw, sizeof raw);
}

// Always sends POL_TEST_MODE_LEN bytes, filled up with zeros. A mode of exactly that length is
// allowed and travels without a terminator, so the length and not a zero byte ends it.
int set_test_mode(status_stream_t *stream, const char *mode)
{
    if (mode == nullptr || strlen(mode) > POL_TEST_MODE_LEN)
        return -1;
    uint8_t raw[POL_TEST_MODE_LEN] = {};
    memcpy(raw, mode, strlen(mode));
    return status_request(stream, REP_SET_TEST_MODE, raw, sizeof raw);
}

// cmd is checked although only one value is accepted; anything else gives -1. The strict length
// test leaves room for the terminator, which is sent along.
int send_reload_config(status_stream_t *stream, int cmd, const char *config)
{
    if (cmd != REP_RELOAD_CONFIG || config == nullptr || strlen(config) >= REP_MAX_CMD_LEN)
        return -1;
    return status_request(stream, REP_RELOAD_CONFIG, reinterpret_cast<const uint8_t *>(config), strlen(config) + 1);
}

// ---- Reports ----

namespace {

// Sends a report request and hands each record of the request's type to
// on_record(buf, len), which answers 0 to go on or a result to end with.
// Messages are handled as in a command; another type ends with -1; the
// final status record ends with 0.
// on_record may also end the report with 0 by answering REPORT_ENDED.
constexpr int REPORT_ENDED = -1000;

// While result is 1 the loop goes on, so on_record must not use 1 as a result. It runs with
// stat_mutex held, so it may read further records from stream->in itself but must not start
// another request on the same stream. After an error, unread records may remain on the stream.
template <typename F>
int report(status_stream_t *stream, uint16_t req, uint16_t rec_type, dm_fsid_t fsid, uint64_t key, uint32_t cap,
           F on_record)
{
    pol_query_t q = {fsid, key};
    uint8_t raw[16];
    pol_encode_query(&q, raw, sizeof raw);
    uint8_t *buf = static_cast<uint8_t *>(malloc(REP_MAX_CMD_LEN + 4));
    if (buf == nullptr)
        return -1;
    pthread_mutex_lock(&stream->stat_mutex);
    int result = send_request(stream, req, raw, sizeof raw) != 0 ? -1 : 1;
    while (result == 1) {
        uint32_t len = 0;
        uint16_t type = 0, cmdlen = 0;
        // The type is looked at before the record is taken, because the room allowed depends on
        // it: messages and the final status have their own limits, data records the caller's cap.
        // cap must not exceed the size of buf.
        if (peek_rep_cmd(stream->in, &type, &cmdlen) != 0) {
            result = -1;
            break;
        }
        uint32_t room = is_message(type) ? uint32_t{POL_MSG_BUF} : type == REP_DONE ? uint32_t{REP_MAX_CMD_LEN + 4} : cap;
        int got = extract_rep_cmd(stream->in, buf, room, &len);
        if (got < 0) {
            result = -1;
        } else if (got == REP_DONE) {
            result = 0;
        } else if (is_message(got)) {
            if (handle_message(got, buf, len) != 0)
                result = -1;
        } else if (got != rec_type) {
            result = -1;
        } else {
            int r = on_record(buf, len);
            if (r != 0)
                result = r;
        }
    }
    pthread_mutex_unlock(&stream->stat_mutex);
    free(buf);
    // The private code is turned into 0 here, so no caller of a collect function sees it.
    return result == REPORT_ENDED ? 0 : result;
}

}  // namespace

// Calls report_filesystem once for each file system listed. The state lives in the handler's frame
// and is gone when the callback returns, so a callback has to copy what it keeps; the same holds
// for the summaries and statistics below.
int collect_filesystem_info(status_stream_t *stream, dm_fsid_t fsid,
                            void (*report_filesystem)(void *handle, fs_state_t *state, size_t len), void *handle)
{
    return report(stream, REP_LIST_FS, REP_LIST_FS, fsid, 0, POL_REPORT_BUF, [&](const uint8_t *buf, uint32_t len) {
        fs_state_t s;
        if (pol_decode_fs_state(buf, len, &s) != 0)
            return -1;
        report_filesystem(handle, &s, len);
        return 0;
    });
}

// The signature of the callback matches collate_policy_info, which builds a list when handle is
// the address of a null list head.
int collect_policy_summary(status_stream_t *stream, dm_fsid_t fsid,
                           void (*report_policy)(void *handle, pol_summary_t *summary, size_t len), void *handle)
{
    return report(stream, REP_LIST_SUMMARY, REP_LIST_SUMMARY, fsid, 0, POL_REPORT_BUF, [&](const uint8_t *buf, uint32_t len) {
        pol_summary_t s;
        if (pol_decode_summary(buf, len, &s) != 0)
            return -1;
        report_policy(handle, &s, len);
        return 0;
    });
}

int collect_policy_state(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                         void (*report_policy)(void *handle, pol_info_t *info, size_t len), void *handle)
{
    return report(stream, REP_LIST_POLICY, REP_LIST_POLICY, fsid, key, POL_REPORT_BUF, [&](const uint8_t *buf, uint32_t len) {
        pol_info_t s;
        if (pol_decode_info(buf, len, &s) != 0)
            return -1;
        report_policy(handle, &s, len);
        return 0;
    });
}

int collect_bfst_stats(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                       void (*report_bfst)(void *handle, bfst_stats_t *stats), void *handle)
{
    return report(stream, REP_LIST_BFST, REP_LIST_BFST, fsid, key, POL_REPORT_BUF, [&](const uint8_t *buf, uint32_t len) {
        bfst_stats_t s;
        if (pol_decode_bfst_stats(buf, len, &s) != 0)
            return -1;
        report_bfst(handle, &s);
        return 0;
    });
}

// Tells an empty answer from a failure: 0 when at least one replication was reported, 1 when the
// daemon finished without naming one, otherwise the error.
int collect_active_rep(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                       void (*report_active)(void *handle, pending_info_t *pending, size_t len), void *handle)
{
    int seen = 0;
    int r = report(stream, REP_LIST_ACTIVE, REP_LIST_ACTIVE, fsid, key, POL_REPORT_BUF, [&](const uint8_t *buf, uint32_t len) {
        pending_info_t s;
        if (pol_decode_pending(buf, len, &s) != 0)
            return -1;
        seen++;
        report_active(handle, &s, len);
        return 0;
    });
    return r == 0 && seen == 0 ? 1 : r;
}

int collect_rep_progress(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                         void (*report_progress)(void *handle, progress_info_t *progress, size_t len), void *handle)
{
    int seen = 0;
    int r = report(stream, REP_LIST_PROGRESS, REP_LIST_PROGRESS, fsid, key, POL_REPORT_BUF, [&](const uint8_t *buf, uint32_t len) {
        progress_info_t s;
        if (pol_decode_progress(buf, len, &s) != 0)
            return -1;
        // A record with a return code carries no progress and ends the report before the callback
        // is reached. Code 5 becomes -2, so that callers can tell it from other failures, which
        // give -1.
        if (s.prog_retcode != 0)
            return s.prog_retcode == 5 ? -2 : -1;
        seen++;
        report_progress(handle, &s, len);
        return 0;
    });
    return r == 0 && seen == 0 ? 1 : r;
}

// Each answer is a pair of records, a summary and then the replication state. report matches the
// summary, and the handler fetches the state behind it. Both buffers are allocated once and
// reused, so state is valid only during the callback.
int collect_replication_state(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                              void (*report_rep)(void *handle, pol_summary_t *summary, size_t summary_len,
                                                 rep_src_state_t *state),
                              void *handle)
{
    rep_state_buf_t *state = static_cast<rep_state_buf_t *>(malloc(sizeof(rep_state_buf_t)));
    uint8_t *raw = static_cast<uint8_t *>(malloc(REP_STATE_BUF));
    if (state == nullptr || raw == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "collect_replication_state: Failed to malloc %d bytes.\n", REP_STATE_BUF);
        free(state);
        free(raw);
        return -1;
    }
    int r = report(stream, REP_LIST_REP_STATE, REP_LIST_SUMMARY, fsid, key, POL_REPORT_BUF,
                   [&](const uint8_t *buf, uint32_t len) {
        pol_summary_t s;
        if (pol_decode_summary(buf, len, &s) != 0)
            return -1;
        uint32_t slen = 0;
        // Must be read here even if the callback has no use for it; left on the stream, the state
        // would reach report as a record of the wrong type and end it with -1.
        if (extract_rep_cmd(stream->in, raw, REP_STATE_BUF, &slen) < 0 ||
            pol_decode_rep_state(raw, slen, state) != 0)
            return -1;
        report_rep(handle, &s, len, &state->src);
        return 0;
    });
    free(state);
    free(raw);
    return r;
}

// Each target state is followed by its copy names, one record each, and then by a record of
// another type that ends them. The callback gets the state together with all its names, which are
// freed as soon as it returns.
int collect_policy_target_state(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                                void (*report_target)(void *handle, pol_target_state_t *state, size_t len,
                                                      char **names, int count),
                                void *handle)
{
    pol_target_state_t *ts = static_cast<pol_target_state_t *>(malloc(sizeof(pol_target_state_t)));
    uint8_t *raw = static_cast<uint8_t *>(malloc(REP_MAX_CMD_LEN + 4));
    if (ts == nullptr || raw == nullptr) {
        free(ts);
        free(raw);
        return -1;
    }
    int r = report(stream, REP_LIST_TGT_STATE, REP_LIST_TGT_STATE, fsid, key, POL_TGT_STATE_WIRE,
                   [&](const uint8_t *buf, uint32_t len) {
        if (pol_decode_target_state(buf, len, ts) != 0)
            return -1;
        // One slot more than can be filled, so the array ends with a null pointer even when it is
        // full.
        char *names[POL_MAX_COPY_NAMES + 1] = {};
        int count = 0;
        int ended = 0;
        for (;;) {
            uint32_t nlen = 0;
            int type = extract_rep_cmd(stream->in, raw, REP_MAX_CMD_LEN + 4, &nlen);
            if (type < 0) {
                ended = -1;
                break;
            }
            if (type != REP_NAME) {
                // The record that ends the names; a final status record
                // there also ends the report, so that nothing waits for
                // an answer the daemon has already given.
                if (type == REP_DONE)
                    ended = REPORT_ENDED;
                break;
            }
            // Names beyond the limit are still read from the stream but dropped, so that the next
            // record is again where report expects it.
            if (count < POL_MAX_COPY_NAMES) {
                names[count] = strndup(reinterpret_cast<const char *>(raw), nlen);
                if (names[count] == nullptr) {
                    ended = -1;
                    break;
                }
                count++;
            }
        }
        // REPORT_ENDED passes this test as well: the final status after the last name ends the
        // report, but the state and names collected so far are complete and are handed over.
        if (ended != -1)
            report_target(handle, ts, len, names, count);
        for (int i = 0; i < count; i++)
            free(names[i]);
        return ended;
    });
    free(ts);
    free(raw);
    return r;
}

// ---- Policy summary lists ----

void collate_policy_info(void *handle, pol_summary_t *summary, size_t)
{
    pol_sum_t **head = static_cast<pol_sum_t **>(handle);
    pol_sum_t *e = static_cast<pol_sum_t *>(calloc(1, sizeof(pol_sum_t)));
    // Copied because the summary lasts only for this call; free_policy_list releases both texts.
    char *inherit = strdup(summary->polsum_inherit);
    char *mount = strdup(summary->polsum_mount);
    if (e == nullptr || inherit == nullptr || mount == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "collate_policy_info: malloc failed.\n");
        free(e);
        free(inherit);
        free(mount);
        return;
    }
    e->polsum_fsid = summary->polsum_fsid;
    e->polsum_key = summary->polsum_key;
    e->polsum_flags = summary->polsum_flags;
    e->polsum_rep_flags = summary->polsum_rep_flags;
    // Marks an entry that no inheritance walk has reached; inherit_walk sets levels counted from
    // the caller's start.
    e->polsum_level = -1;
    e->polsum_inherit = inherit;
    e->polsum_mount = mount;
    e->polsum_next = *head;
    *head = e;
}

void free_policy_list(pol_sum_t *list)
{
    while (list != nullptr) {
        // Read before the entry is freed, as its link is gone after that. A null list is simply an
        // empty one.
        pol_sum_t *next = list->polsum_next;
        free(list->polsum_inherit);
        free(list->polsum_mount);
        free(list);
        list = next;
    }
}

// Both walks visit each entry once and stop at a depth of 16: the store
// refuses inheritance cycles, but a list from the daemon may still hold
// one, and entries that inherit each other would otherwise be walked again
// on every path that reaches them.
typedef std::unordered_set<const pol_sum_t *> pol_seen_t;

// Marks and counts the entries that inherit name, directly or through named policies. If gold
// inherits base, /fs1 inherits gold and /fs2 inherits base, the answer for base is 2: gold has
// POL_NAME_SET, so it is followed but not counted.
static int depends(pol_sum_t *list, const char *name, int depth, pol_seen_t &seen)
{
    if (name == nullptr || depth >= POL_WALK_MAX_DEPTH)
        return 0;
    int count = 0;
    for (pol_sum_t *e = list; e != nullptr; e = e->polsum_next) {
        // The insert stands last, so only entries that match the name are remembered. An insert
        // that finds the entry already there means it was handled on another path.
        if (e->polsum_inherit == nullptr || strcmp(e->polsum_inherit, name) != 0 || !seen.insert(e).second)
            continue;
        if (!(e->polsum_flags & POL_NAME_SET)) {
            e->polsum_need_update = 1;
            count++;
        } else {
            count += depends(list, e->polsum_mount, depth + 1, seen);
        }
    }
    return count;
}

// Earlier marks are not cleared: polsum_need_update stays set from one call to the next, while the
// count covers this call alone.
int check_depends(pol_sum_t *list, const char *name)
{
    pol_seen_t seen;
    return depends(list, name, 0, seen);
}

// Gives current its level, its heirs one more, and returns the deepest level reached. From base at
// level 0, a named gold gets 1 and /fs1 below gold gets 2, so the result is 2.
static int inherit_walk(pol_sum_t *list, pol_sum_t *current, int level, int depth, pol_seen_t &seen)
{
    current->polsum_level = level;
    int deepest = level;
    // The entry has its level by now; only the search for its heirs is cut off, at the depth limit
    // or when it has no name to inherit from.
    if (depth >= POL_WALK_MAX_DEPTH || current->polsum_mount == nullptr)
        return deepest;
    for (pol_sum_t *e = list; e != nullptr; e = e->polsum_next) {
        if (e->polsum_inherit == nullptr || strcmp(e->polsum_inherit, current->polsum_mount) != 0)
            continue;
        // A current entry with id 0 accepts heirs of each file system, others only of their own.
        // The test comes before the insert, so an entry refused here can still be reached through
        // another parent.
        if (current->polsum_fsid != 0 && e->polsum_fsid != current->polsum_fsid)
            continue;
        if (!seen.insert(e).second)
            continue;
        int got;
        // Only a named entry can have heirs of its own, so the others get their level directly
        // without a further search of the list.
        if (e->polsum_flags & POL_NAME_SET) {
            got = inherit_walk(list, e, level + 1, depth + 1, seen);
        } else {
            e->polsum_level = level + 1;
            got = level + 1;
        }
        if (got > deepest)
            deepest = got;
    }
    return deepest;
}

int check_inherit(pol_sum_t *list, pol_sum_t *current, int level)
{
    // The entry the walk starts from counts as visited.
    pol_seen_t seen{current};
    return inherit_walk(list, current, level, 0, seen);
}
