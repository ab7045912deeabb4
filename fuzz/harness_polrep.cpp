// Fuzz bodies of the replication stream and the daemon protocol.
#include "fuzz/harness_polrep.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include "qvpolicy/lib/qvpolproto.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "replication stream fuzz: %s\n", what);
    abort();
}

// A receiving stream over the bytes (through a temporary file).
rep_in_stream_t *stream_over(const uint8_t *data, size_t size)
{
    FILE *f = tmpfile();
    if (f == nullptr)
        return nullptr;
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        fclose(f);
        return nullptr;
    }
    // The bytes may still sit in the stdio buffer; they have to reach the file before it is read
    // through the descriptor.
    fflush(f);
    // fclose closes the original descriptor, so a duplicate keeps the unnamed file alive. The two
    // share one offset, which writing left at the end, hence the lseek back to the start.
    int fd = dup(fileno(f));
    fclose(f);
    lseek(fd, 0, SEEK_SET);
    rep_in_stream_t *in = create_rep_in_stream(fd);
    // Without a stream nobody else will close the descriptor. On success it stays open for the
    // stream.
    if (in == nullptr)
        close(fd);
    return in;
}

// decode(encode(x)) == x for a record read back from its own bytes.
template <typename T>
void same_again(const uint8_t *raw, size_t n, int (*enc)(const T *, uint8_t *, size_t),
                int (*dec)(const uint8_t *, size_t, T *))
{
    T rec;
    if (dec(raw, n, &rec) < 0)
        return;
    uint8_t out[128];
    int m = enc(&rec, out, sizeof out);
    // The encoder may write fewer bytes than the n offered, never more, and only the m bytes
    // written are compared. A record the decoder rejects has nothing to compare.
    if (m < 0 || static_cast<size_t>(m) > n || memcmp(out, raw, static_cast<size_t>(m)) != 0)
        fail("record changed on the way back");
}

void read_all(rep_in_stream_t *in)
{
    static uint8_t buf[REP_MAX_CMD_LEN + 4];
    char name[256];
    // The cap ends a run even if the input announces records without end; normally a negative peek
    // or read stops it.
    for (int i = 0; i < 4096; i++) {
        int type = peek_rep_stream(in);
        if (type < 0)
            return;
        // The unread part of the stream's buffer after the peek. It must be looked at before the
        // extract call consumes it, and have can be less than a whole record, so the round-trip
        // checks test it first.
        const uint8_t *at = in->rep_buffer.rep_data + in->rep_buffer.rep_used;
        uint32_t have = in->rep_buffer.rep_buf_offset - in->rep_buffer.rep_used;
        int r;
        uint32_t len = 0;
        if (type == REP_HEADER) {
            if (have >= REP_HEADER_SIZE)
                same_again<rep_header_t>(at, REP_HEADER_SIZE, rep_encode_header, rep_decode_header);
            rep_header_t h;
            r = extract_rep_header(in, &h);
        } else if (type >= REP_FILE_DEDUP && type <= REP_DIR) {
            if (have >= REP_FILE_INFO_SIZE)
                same_again<file_info_t>(at, REP_FILE_INFO_SIZE, rep_encode_file_info, rep_decode_file_info);
            rep_file_t f;
            r = extract_rep_file(in, &f, name, sizeof name);
            rep_blob_t b;
            // The blob count comes from the input, so at most 64 are read; bytes left over are
            // taken as the next record by the following peek. The file size picks the blob form:
            // size 10 uses small blobs, 0xFFFFFFFF the large ones.
            for (uint32_t k = 0; r >= 0 && type == REP_FILE_DEDUP && k < f.rep_data_cnt && k < 64; k++)
                r = f.rep_size <= 0xFFFFFFFEull ? extract_rep_small_blob(in, &b) : extract_rep_blob(in, &b);
            // For a symbolic link rep_data_cnt is the length of its text, which follows the name.
            // No buffer is given, so none of it is kept here.
            if (r >= 0 && type == REP_SYMLINK)
                r = extract_rep_data(in, nullptr, f.rep_data_cnt);
        } else if (type == REP_NS_FILE) {
            rep_ns_file_t f;
            r = extract_rep_ns_file(in, &f, name, sizeof name);
        } else if (type == REP_SD_MAPPING) {
            uint64_t key;
            uint8_t *sd = nullptr;
            // Goes in as the largest length accepted. sd starts as null, so the free below is
            // harmless when nothing was allocated.
            uint32_t sdlen = REP_MAX_SD_LEN;
            r = extract_rep_sd_mapping(in, &key, &sd, &sdlen);
            free(sd);
        } else {
            r = extract_rep_cmd(in, buf, sizeof buf, &len);
            // A result that is not negative is the command's type, and buf then holds len bytes of
            // payload for the matching decoder.
            if (r == REP_MISSING) {
                rep_miss_t m;
                (void)rep_decode_miss(buf, len, &m);
            } else if (r == REP_RETURN_RES) {
                rep_reply_t rr;
                (void)rep_decode_reply(buf, len, &rr);
            } else if (r == REP_DELTA) {
                rep_delta_t d;
                (void)rep_decode_delta(buf, len, &d);
            }
        }
        if (r < 0)
            return;
    }
}

}  // namespace

// Goes over the input twice. The dump uses up its stream, so the readers get a new one over the
// same bytes. A result of -2 means no stream could be made, which keeps it apart from the dump's
// own result.
int FuzzRepStream(const uint8_t *data, size_t size)
{
    rep_in_stream_t *in = stream_over(data, size);
    if (in == nullptr)
        return -2;
    FILE *out = fopen("/dev/null", "w");
    int r = dump_replication_stream(out, in);
    fclose(out);
    cleanup_rep_in_stream(in);
    in = stream_over(data, size);
    if (in != nullptr) {
        read_all(in);
        cleanup_rep_in_stream(in);
    }
    return r;
}

int FuzzPolReports(const uint8_t *data, size_t size)
{
    if (size == 0)
        return -2;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    // Remainders 0 to 10 have their own case and 11 falls to the default. A first byte of 13, for
    // example, picks the summary decoder.
    switch (data[0] % 12) {
    case 0: { fs_state_t s; return pol_decode_fs_state(p, n, &s); }
    case 1: { pol_summary_t s; return pol_decode_summary(p, n, &s); }
    case 2: { pol_info_t s; return pol_decode_info(p, n, &s); }
    case 3: {
        bfst_stats_t s;
        int r = pol_decode_bfst_stats(p, n, &s);
        if (r == 0) {
            uint8_t out[64];
            // Success must mean that all 64 bytes were there, and encoding the result must give
            // them back unchanged.
            if (pol_encode_bfst_stats(&s, out, sizeof out) != 64 || memcmp(out, p, 64) != 0)
                fail("blockpool statistics changed on the way back");
        }
        return r;
    }
    case 4: { pending_info_t s; return pol_decode_pending(p, n, &s); }
    case 5: { progress_info_t s; return pol_decode_progress(p, n, &s); }
    case 6: {
        // The structure is not cleared before decoding, so its fields may be read only after a
        // result of 0.
        pol_target_state_t *s = static_cast<pol_target_state_t *>(malloc(sizeof(pol_target_state_t)));
        int r = pol_decode_target_state(p, n, s);
        free(s);
        return r;
    }
    case 7: {
        rep_state_buf_t *s = static_cast<rep_state_buf_t *>(malloc(sizeof(rep_state_buf_t)));
        int r = pol_decode_rep_state(p, n, s);
        // The count is read from the input; anyone looping over the targets trusts it to stay
        // within the array.
        if (r == 0 && s->src.rep_target_count > POL_MAX_REP_TARGETS)
            fail("more targets than the buffer holds");
        free(s);
        return r;
    }
    case 8: { was_conn_stat_t s; return pol_decode_was_conn_stat(p, n, &s); }
    case 9: {
        container_list_stat_t *s = static_cast<container_list_stat_t *>(malloc(sizeof(container_list_stat_t)));
        int r = pol_decode_container_stat(p, n, s);
        free(s);
        return r;
    }
    case 10: {
        pol_cmd_t c;
        int r = pol_decode_cmd(p, n, &c);
        if (r == 0) {
            uint8_t out[48];
            if (pol_encode_cmd(&c, out, sizeof out) != 48 || memcmp(out, p, 48) != 0)
                fail("command record changed on the way back");
        }
        return r;
    }
    default: { pol_delete_t d; return pol_decode_delete(p, n, &d); }
    }
}

namespace {

// The callbacks receive the handle given to the collect function, here the address of seen, and
// count one record per call.
void count_fs(void *h, fs_state_t *, size_t) { ++*static_cast<int *>(h); }
void count_sum(void *h, pol_summary_t *, size_t) { ++*static_cast<int *>(h); }
void count_info(void *h, pol_info_t *, size_t) { ++*static_cast<int *>(h); }
void count_bfst(void *h, bfst_stats_t *) { ++*static_cast<int *>(h); }
void count_rep(void *h, pol_summary_t *, size_t, rep_src_state_t *s)
{
    if (s->rep_target_count > POL_MAX_REP_TARGETS)
        fail("more targets than the buffer holds");
    ++*static_cast<int *>(h);
}
void count_active(void *h, pending_info_t *, size_t) { ++*static_cast<int *>(h); }
void count_tgt(void *h, pol_target_state_t *, size_t, char **names, int count)
{
    // The count is tested first, so names is indexed only within its limit. The list must have a
    // null pointer right after the last name.
    if (count > POL_MAX_COPY_NAMES || names[count] != nullptr)
        fail("copy names not ended where counted");
    ++*static_cast<int *>(h);
}
void count_prog(void *h, progress_info_t *, size_t) { ++*static_cast<int *>(h); }

}  // namespace

int FuzzStatusReply(const uint8_t *data, size_t size)
{
    if (size == 0)
        return -2;
    // The whole answer is queued before anyone reads, in a single thread, so its size is limited
    // and the socket buffers are enlarged to take it.
    size_t n = size - 1 < 65536 ? size - 1 : 65536;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -2;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t done = 0;
    while (done < n) {
        // MSG_DONTWAIT turns a full buffer into an error instead of a wait that nobody would end;
        // the loop then stops and the answer is simply shorter. MSG_NOSIGNAL avoids SIGPIPE.
        ssize_t w = send(sv[1], data + 1 + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    // Gives the reader an end of file after the last byte, without which a truncated answer would
    // leave it waiting forever. The descriptor itself stays open until the exchange is over, so
    // the stream still has a peer.
    shutdown(sv[1], SHUT_WR);
    status_stream_t *s = status_stream_on_socket(sv[0]);
    if (s == nullptr) {
        close(sv[1]);
        return -2;
    }
    int seen = 0;
    int r;
    switch (data[0] % 9) {
    case 0: r = wait_status_reply(s); break;
    case 1: r = collect_filesystem_info(s, 1, count_fs, &seen); break;
    case 2: r = collect_policy_summary(s, 1, count_sum, &seen); break;
    case 3: r = collect_policy_state(s, 1, 2, count_info, &seen); break;
    case 4: r = collect_bfst_stats(s, 1, 2, count_bfst, &seen); break;
    case 5: r = collect_replication_state(s, 1, 2, count_rep, &seen); break;
    case 6: r = collect_active_rep(s, 1, 2, count_active, &seen); break;
    case 7: r = collect_policy_target_state(s, 1, 2, count_tgt, &seen); break;
    default: r = collect_rep_progress(s, 1, 2, count_prog, &seen); break;
    }
    cleanup_status_stream(s);
    close(sv[1]);
    return r;
}

namespace {

// Builds a command header followed by its payload, padded with zeros to a multiple of four. The
// header carries the unpadded length: a payload of 6 takes 8 bytes but is announced as 6. The
// length field has 16 bits, so n must fit in them.
Bytes cmd_rec(uint16_t type, const void *p, size_t n)
{
    Bytes out(REP_CMD_SIZE + rep_pad4(static_cast<uint32_t>(n)), 0);
    rep_cmd_t c = {REP_CMD_MAGIC, type, static_cast<uint16_t>(n)};
    rep_encode_cmd(&c, out.data(), REP_CMD_SIZE);
    if (n)
        memcpy(out.data() + REP_CMD_SIZE, p, n);
    return out;
}

// The status travels as four big-endian bytes, so 7 becomes 0, 0, 0, 7.
Bytes done(uint32_t status)
{
    uint8_t b[4] = {static_cast<uint8_t>(status >> 24), static_cast<uint8_t>(status >> 16),
                    static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
    return cmd_rec(REP_DONE, b, 4);
}

void add(Bytes &to, const Bytes &b) { to.insert(to.end(), b.begin(), b.end()); }

Bytes summary_rec()
{
    pol_summary_t s = {};
    s.polsum_key = 5;
    snprintf(s.polsum_inherit, sizeof s.polsum_inherit, "gold");
    snprintf(s.polsum_mount, sizeof s.polsum_mount, "/mnt/qvfs1/a");
    uint8_t buf[1024];
    int n = pol_encode_summary(&s, buf, sizeof buf);
    return Bytes(buf, buf + n);
}

}  // namespace

std::vector<FuzzSeed> repstream_seeds()
{
    uint8_t raw[REP_FILE_SIZE];
    Bytes s;
    rep_header_t h = {REP_HEADER_MAGIC, 0, REP_STREAM_VERSION, 1, 2, 3};
    uint8_t hb[REP_HEADER_SIZE];
    rep_encode_header(&h, hb, sizeof hb);
    add(s, Bytes(hb, hb + sizeof hb));
    rep_file_t f = {};
    f.rep_magic = REP_FILE_MAGIC;
    f.rep_type = REP_FILE_DEDUP;
    f.rep_namelen = 2;
    f.rep_data_cnt = 1;
    f.rep_status = 1;
    f.rep_size = 10;
    rep_encode_file(&f, raw, sizeof raw);
    add(s, Bytes(raw, raw + sizeof raw));
    // The name is not terminated but padded to four bytes; rep_namelen is 2. One small blob
    // follows, as rep_data_cnt is 1 and the size of 10 selects the small form.
    add(s, {'f', '1', 0, 0});
    add(s, Bytes(REP_SMALL_BLOB_SIZE, 1));
    // The same record is reused, so the name length stays 2. rep_data_cnt now gives the length of
    // the link text "/ab", which is padded to four bytes like the name.
    f.rep_type = REP_SYMLINK;
    f.rep_data_cnt = 3;
    rep_encode_file(&f, raw, sizeof raw);
    add(s, Bytes(raw, raw + sizeof raw));
    add(s, {'l', 'n', 0, 0, '/', 'a', 'b', 0});
    // The length of 6 includes the terminator of "copy0".
    add(s, cmd_rec(REP_NAME, "copy0", 6));
    uint8_t three[4] = {0, 0, 0, 3};
    add(s, cmd_rec(REP_COPIES, three, 4));
    add(s, {0xBA, 0xAD, 0xDE, 0xED, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2, 7, 7, 0, 0});
    Bytes ok = s;
    add(ok, cmd_rec(REP_DONE, nullptr, 0));
    Bytes cut(s.begin(), s.begin() + 40);
    return {{"every record", ok, 0}, {"cut inside a file header", cut, 0}};
}

std::vector<FuzzSeed> polreport_seeds()
{
    // The leading byte is the selector FuzzPolReports reads: 1 for a summary, and 5 below for
    // progress.
    Bytes sum = {1};
    add(sum, summary_rec());
    progress_info_t p = {};
    uint8_t buf[PROGRESS_INFO_SIZE];
    pol_encode_progress(&p, buf, sizeof buf);
    Bytes prog = {5};
    add(prog, Bytes(buf, buf + sizeof buf));
    // The selector counts among the 600 bytes, so 599 of the record remain.
    Bytes short_prog(prog.begin(), prog.begin() + 600);
    return {{"summary", sum, 0}, {"progress", prog, 0}, {"progress cut short", short_prog, -1}};
}

std::vector<FuzzSeed> statusreply_seeds()
{
    Bytes wait = {0};
    add(wait, cmd_rec(REP_MSG_INFO, "note\n", 6));
    // The exchange has to pass over the message and return the status that ends it, which is the 7
    // given with this seed below.
    add(wait, done(7));
    Bytes sums = {2};
    Bytes rec = summary_rec();
    add(sums, cmd_rec(REP_LIST_SUMMARY, rec.data(), rec.size()));
    add(sums, done(0));
    // Takes away the four status bytes and the last two of the command header before them, so the
    // report is complete but its end is not.
    Bytes cut(sums.begin(), sums.end() - 6);
    return {{"messages then status", wait, 7}, {"summary report", sums, 0}, {"report cut off", cut, -1}};
}
