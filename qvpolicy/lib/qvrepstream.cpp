// The replication stream: buffered sending and receiving halves, the record
// writers and readers, and the dump.
#include "qvpolicy/lib/qvrepstream.h"
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <climits>
#include "include/bytecodec.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "libutil/zrsockio.h"
#include "qvpolicy/lib/qvpolswap.h"

namespace {

// ---- Field lists: each record's wire layout, written once ----

template <typename IO, typename T> void tm_fields(IO &io, T &t)
{
    // A time takes eight bytes on the wire, two 32-bit values. The dump relies on this when it
    // refuses a REP_DATE payload whose length is not 8.
    io.be32(t.tv_sec);
    io.be32(t.tv_nsec);
}

// The order of calls is the wire order, and the same list drives the writer, the reader and, for
// some records, the in-place swap. A field added, moved or resized here therefore changes both
// directions at once. These fields add up to 32 bytes: 4 + 2 + 2 + 8 + 8 + 8.
auto header_fields = [](auto &io, auto &h) {
    io.be32(h.rep_magic);
    io.be16(h.rep_flags);
    io.be16(h.rep_stream_version);
    io.be64(h.rep_fsid);
    io.be64(h.rep_policy_key);
    io.be64(h.rep_stream_id);
};

// Eight bytes, the shortest record, which is why peek_rep_stream asks for eight. rep_cmdlen holds
// the payload length without its padding, so the reader has to round it up itself to find the next
// record.
auto cmd_fields = [](auto &io, auto &c) {
    io.be32(c.rep_magic);
    io.be16(c.rep_type);
    io.be16(c.rep_cmdlen);
};

// 96 bytes in all: 56 up to the generations, 8 for the key, 24 for the three times and 8 for the
// size. Magic, type and name length come first, where peek_rep_stream expects magic and type in
// the records it tells apart.
auto file_fields = [](auto &io, auto &f) {
    io.be32(f.rep_magic);
    io.be16(f.rep_type);
    io.be16(f.rep_namelen);
    io.be32(f.rep_data_cnt);
    io.be16(f.rep_status);
    io.u8(f.rep_attr_flags);
    io.u8(f.rep_pad);
    io.be32(f.rep_uid);
    io.be32(f.rep_gid);
    io.be32(f.rep_mode);
    io.be32(f.rep_seqno);
    io.be64(f.rep_inode_inum);
    io.be64(f.rep_parent_inum);
    io.be32(f.rep_inode_igen);
    io.be32(f.rep_parent_igen);
    io.be64(f.rep_ntsd_key);
    tm_fields(io, f.rep_ctime);
    tm_fields(io, f.rep_mtime);
    tm_fields(io, f.rep_etime);
    io.be64(f.rep_size);
};

// A plain file header followed by two 64-bit values, 112 bytes together. The type field does not
// tell the two layouts apart, so the reader has to know which one to ask for.
auto file_info_fields = [](auto &io, auto &f) {
    file_fields(io, f.fi_file);
    io.be64(f.rep_ino_seqno);
    io.be64(f.rep_ino_epoch);
};

// 48 bytes: the three inode numbers are grouped ahead of the three generations, so the 64-bit
// values stay on multiples of eight.
auto ns_file_fields = [](auto &io, auto &f) {
    io.be32(f.rep_magic);
    io.be16(f.rep_type);
    io.be16(f.rep_namelen);
    io.be64(f.rep_inode_inum);
    io.be64(f.rep_parent_inum);
    io.be64(f.rep_local_inum);
    io.be32(f.rep_inode_igen);
    io.be32(f.rep_parent_igen);
    io.be32(f.rep_local_igen);
    io.be32(f.rep_ns_flags);
};

// The pad keeps the 64-bit counters on a multiple of eight: three 32-bit values and 4 bytes make
// 16. The whole reply is 48 bytes.
auto reply_fields = [](auto &io, auto &r) {
    io.be32(r.rep_result_code);
    io.be32(r.rep_files_moved);
    io.be32(r.rep_metadata_updated);
    io.pad(4);
    io.be64(r.rep_data_moved);
    io.be64(r.rep_data_sent);
    io.be64(r.rep_data_read);
    io.be32(r.rep_secs_elapsed);
    io.be32(r.rep_usecs_elapsed);
};

// The in-memory form of the 28-byte blob record, with 32-bit positions. It stays private to this
// file: extract_rep_small_blob widens it into a rep_blob_t, so callers handle one type.
struct small_blob_t {
    uint32_t off, len, boff;
    uint8_t tag[16];
};
auto small_blob_fields = [](auto &io, auto &b) {
    io.be32(b.off);
    io.be32(b.len);
    io.be32(b.boff);
    io.bytes(b.tag, 16);
};
// The wide form, 40 bytes. Nothing in either blob record says which form it is; reader and writer
// must both derive that from the file.
auto blob_fields = [](auto &io, auto &b) {
    io.be64(b.rep_offset);
    io.be64(b.rep_length);
    io.be64(b.rep_bloboff);
    io.bytes(b.rep_tag, 16);
};

// The fixed part of a security-descriptor mapping; the data follows it. A
// header of its own for the stream's readers and writers, whose fields are
// named as those of rep_sd_mapping_t, so one field list serves both.
struct sd_head_t {
    // On the wire these fields take 20 bytes, while the compiler may pad the struct to a larger
    // size. Its bytes must go through the field list and not be copied as they lie in memory.
    uint32_t rep_magic;
    uint16_t rep_type;
    uint16_t rep_pad;
    uint64_t rep_sd_key;
    uint32_t rep_sd_data_len;
};
auto sd_head_fields = [](auto &io, auto &s) {
    io.be32(s.rep_magic);
    io.be16(s.rep_type);
    io.be16(s.rep_pad);
    io.be64(s.rep_sd_key);
    io.be32(s.rep_sd_data_len);
};

// 16 bytes: a signed 32-bit count, four raw bytes and a signed 64-bit amount.
auto delta_fields = [](auto &io, auto &d) {
    s32(io, d.rep_files);
    io.bytes(&d.rep_pad, 4);    // the sender's own byte order
    s64(io, d.rep_space);
};

// The fixed part; the name follows it.
auto miss_fields = [](auto &io, auto &m) {
    io.be64(m.missing_inum);
    io.be32(m.missing_igen);
    io.be32(m.missed_reason);
};

auto tmspec_fields = [](auto &io, auto &t) { tm_fields(io, t); };

// Returns the number of bytes written, or -1 when the field list fails, for instance because out
// is too small for the record.
template <typename F, typename T> int encode(F f, const T &rec, uint8_t *out, size_t outsz)
{
    ZrByteWriter w(out, outsz);
    return ZrEncodeFields(f, rec, w) == 0 ? static_cast<int>(w.pos) : -1;
}
// Returns the number of bytes read, or -1. Callers that have already made the whole record
// available with ensure() leave the result unchecked and look at the magic instead.
template <typename F, typename T> int decode(F f, const uint8_t *in, size_t insz, T &rec)
{
    ZrByteReader r(in, insz);
    return ZrDecodeFields(f, rec, r) == 0 ? static_cast<int>(r.pos) : -1;
}

// Tests the lowest bit of the second flag byte of the first facility. The pointer and the size are
// checked first because the flag array may be absent or shorter than two bytes.
bool stream_debug_on()
{
    const debug_facility &f = facilities[0];
    return f.debug_flags != nullptr && f.debug_flag_size > 1 && (f.debug_flags[1] & 0x1) != 0;
}

// Source of the padding in send_padded, which needs at most three of these bytes.
const uint8_t zero_pad[4] = {0, 0, 0, 0};

}  // namespace

// The public codec calls share one contract: the result is the record's length in bytes, or -1.
// The magic is not checked in decoding, so that remains the caller's task.
int rep_encode_header(const rep_header_t *h, uint8_t *out, size_t outsz) { return encode(header_fields, *h, out, outsz); }
int rep_decode_header(const uint8_t *in, size_t insz, rep_header_t *h) { return decode(header_fields, in, insz, *h); }
int rep_encode_cmd(const rep_cmd_t *c, uint8_t *out, size_t outsz) { return encode(cmd_fields, *c, out, outsz); }
int rep_decode_cmd(const uint8_t *in, size_t insz, rep_cmd_t *c) { return decode(cmd_fields, in, insz, *c); }
int rep_encode_file(const rep_file_t *f, uint8_t *out, size_t outsz) { return encode(file_fields, *f, out, outsz); }
int rep_decode_file(const uint8_t *in, size_t insz, rep_file_t *f) { return decode(file_fields, in, insz, *f); }
int rep_encode_file_info(const file_info_t *f, uint8_t *out, size_t outsz)
{
    return encode(file_info_fields, *f, out, outsz);
}
int rep_decode_file_info(const uint8_t *in, size_t insz, file_info_t *f)
{
    return decode(file_info_fields, in, insz, *f);
}
int rep_encode_ns_file(const rep_ns_file_t *f, uint8_t *out, size_t outsz)
{
    return encode(ns_file_fields, *f, out, outsz);
}
int rep_decode_ns_file(const uint8_t *in, size_t insz, rep_ns_file_t *f)
{
    return decode(ns_file_fields, in, insz, *f);
}
int rep_encode_reply(const rep_reply_t *r, uint8_t *out, size_t outsz) { return encode(reply_fields, *r, out, outsz); }
int rep_decode_reply(const uint8_t *in, size_t insz, rep_reply_t *r) { return decode(reply_fields, in, insz, *r); }

int rep_encode_delta(const rep_delta_t *d, uint8_t *out, size_t outsz) { return encode(delta_fields, *d, out, outsz); }
int rep_decode_delta(const uint8_t *in, size_t insz, rep_delta_t *d) { return decode(delta_fields, in, insz, *d); }

// The fixed 16 bytes, the name and one zero byte, without padding to four. A name of two
// characters gives 16 + 2 + 1 = 19 bytes.
int rep_encode_miss(const rep_miss_t *m, uint8_t *out, size_t outsz)
{
    // Bounded to one less than the field, so an unterminated name is cut instead of being read
    // past its end, and the decoder still has room for the terminator.
    size_t n = strnlen(m->missing_file, sizeof m->missing_file - 1);
    ZrByteWriter w(out, outsz);
    if (ZrEncodeFields(miss_fields, *m, w) != 0)
        return -1;
    // These two writes are not checked one by one; w.ok() below reports whether both fitted.
    w.bytes(m->missing_file, n);
    w.zero(1);
    return w.ok() ? static_cast<int>(w.pos) : -1;
}
// Accepts the record when the name's zero byte lies inside the input and the name with that byte
// fits the field. The result is the length used, which may be less than insz.
int rep_decode_miss(const uint8_t *in, size_t insz, rep_miss_t *m)
{
    ZrByteReader r(in, insz);
    if (ZrDecodeFields(miss_fields, *m, r) != 0)
        return -1;
    size_t left = r.remaining();
    // The search is limited to the bytes left, so a name without a terminator is refused and not
    // followed beyond the input.
    const void *nul = memchr(in + r.pos, 0, left);
    if (nul == nullptr)
        return -1;
    size_t n = static_cast<const uint8_t *>(nul) - (in + r.pos);
    if (n >= sizeof m->missing_file)
        return -1;
    // Copies n + 1 bytes to take the terminator along, which leaves missing_file a proper string.
    r.bytes(m->missing_file, n + 1);
    return static_cast<int>(r.pos);
}

int rep_encode_tmspec(const tmspec_t *t, uint8_t *out, size_t outsz) { return encode(tmspec_fields, *t, out, outsz); }
int rep_decode_tmspec(const uint8_t *in, size_t insz, tmspec_t *t) { return decode(tmspec_fields, in, insz, *t); }

// ---- In-place conversions, over the codec's field lists ----

void swap_rep_cmd(rep_cmd_t *c) { PolSwapFields(cmd_fields, *c); }
void swap_rep_sd_mapping(rep_sd_mapping_t *s) { PolSwapFields(sd_head_fields, *s); }
void swap_rep_reply(rep_reply_t *r) { PolSwapFields(reply_fields, *r); }
// Converts the three fixed fields and leaves the name alone, since characters have no byte order.
void swap_rep_miss(rep_miss_t *m) { PolSwapFields(miss_fields, *m); }
void swap_rep_delta(rep_delta_t *d) { PolSwapFields(delta_fields, *d); }
void swap_tmspec(tmspec_t *t) { PolSwapFields(tmspec_fields, *t); }

// ---- Sending stream ----

rep_stream_t *create_rep_out_stream(void)
{
    // Returns a stream with one reference, owned by the caller, or null when memory runs out. A
    // failing mutex or condition set-up panics instead, so a stream that is returned is complete.
    rep_stream_t *s = static_cast<rep_stream_t *>(calloc(1, sizeof(rep_stream_t)));
    if (s == nullptr)
        return nullptr;
    // The cleared memory would leave both descriptors at 0, which is a valid descriptor. Here -1
    // means that there is none, and flush and close test for that.
    s->rep_sock = -1;
    s->rep_queued_fd = -1;
    if (pthread_mutex_init(&s->rep_in_mutex, nullptr) != 0)
        DoPanic("out stream rep_in_mutex THREAD_MUTEX_INIT", "", 1, __FILE__, __LINE__);
    if (pthread_mutex_init(&s->rep_mutex, nullptr) != 0)
        DoPanic("out stream rep_mutex THREAD_MUTEX_INIT", "", 1, __FILE__, __LINE__);
    if (pthread_cond_init(&s->rep_cond, nullptr) != 0)
        DoPanic("out stream rep_cond THREAD_COND_INIT", "", 1, __FILE__, __LINE__);
    s->rep_ref_cnt = 1;
    s->start_time = ZrMonotonicUsec();
    return s;
}

// The stream takes over the descriptor: close_rep_stream closes it. A descriptor assigned earlier
// is overwritten without being closed, and no lock is taken, so assign before other threads use
// the stream.
void assign_rep_target_sync(rep_stream_t *stream, int sock) { stream->rep_sock = sock; }
void assign_rep_backing_file(rep_stream_t *stream, int fd) { stream->rep_queued_fd = fd; }

// Moves the file position and nothing else. Bytes still waiting in rep_buffer are not written
// first, so flush before rewinding if they belong to the file.
int rewind_rep_backing_file(rep_stream_t *stream)
{
    return lseek(stream->rep_queued_fd, 0, SEEK_SET) < 0 ? -1 : 0;
}

// Callers must already have a reference or otherwise know that the stream lives; the count cannot
// protect a stream that is being freed.
void hold_stream(rep_stream_t *stream)
{
    pthread_mutex_lock(&stream->rep_mutex);
    stream->rep_ref_cnt++;
    pthread_mutex_unlock(&stream->rep_mutex);
}

// Gives back one reference: 1 while others remain, 0 when this was the last and the stream is
// gone. Neither flushes the buffer nor closes the descriptors; cleanup_rep_stream does the
// closing.
int drop_stream(rep_stream_t *stream)
{
    pthread_mutex_lock(&stream->rep_mutex);
    // The count is unsigned, so dropping below zero would wrap to a huge value and hide the extra
    // release.
    if (stream->rep_ref_cnt == 0)
        DoPanic("ASSERT failed ", "stream->rep_ref_cnt > 0", 1, __FILE__, __LINE__);
    // The new count is kept in a local because another holder may free the stream as soon as the
    // mutex is released. Exactly one caller sees zero.
    uint32_t left = --stream->rep_ref_cnt;
    pthread_mutex_unlock(&stream->rep_mutex);
    if (left != 0)
        return 1;
    // The completion callback runs without the lock but before anything is destroyed, so it can
    // still use the stream's fields and mutexes. It must not keep the pointer, as the memory is
    // freed right after.
    if (stream->stream_complete != nullptr)
        stream->stream_complete(stream);
    pthread_cond_destroy(&stream->rep_cond);
    pthread_mutex_destroy(&stream->rep_mutex);
    pthread_mutex_destroy(&stream->rep_in_mutex);
    free(stream);
    return 0;
}

// Closes both descriptors, adds the given flags to those already set and wakes whoever waits on
// rep_cond. Buffered bytes are not sent, so a sender that needs them delivered flushes first.
void close_rep_stream(rep_stream_t *stream, int flags)
{
    pthread_mutex_lock(&stream->rep_mutex);
    if (stream->rep_sock >= 0)
        close(stream->rep_sock);
    if (stream->rep_queued_fd >= 0)
        close(stream->rep_queued_fd);
    // Setting both to -1 under the lock makes a second call harmless; otherwise it would close a
    // number that may have been reused for another file.
    stream->rep_sock = -1;
    stream->rep_queued_fd = -1;
    stream->rep_stream_flags |= static_cast<uint32_t>(flags);
    pthread_cond_broadcast(&stream->rep_cond);
    pthread_mutex_unlock(&stream->rep_mutex);
}

// Closes for everybody but releases just the caller's reference. Other holders keep a valid stream
// without descriptors; the result is that of drop_stream.
int cleanup_rep_stream(rep_stream_t *stream, int flags)
{
    close_rep_stream(stream, flags);
    return drop_stream(stream);
}

// rep_in_mutex keeps the records of several senders apart. The send functions do not take it
// themselves, so threads sharing a stream must hold it around a whole record with its name and
// data. It is separate from rep_mutex, which the flush takes briefly while this one is held.
void lock_stream(rep_stream_t *stream) { pthread_mutex_lock(&stream->rep_in_mutex); }
void unlock_stream(rep_stream_t *stream) { pthread_mutex_unlock(&stream->rep_in_mutex); }

// A write may accept fewer bytes than asked, so the loop goes on from where it stopped. On -1 some
// leading bytes may already be in the file.
static int write_all_fd(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Counts bytes that have left the buffer. Takes rep_mutex, so flush_rep_stream must not be called
// with that mutex held. The broadcast is left out when nobody has announced a wait through
// rep_targ_waiting.
static void note_written(rep_stream_t *stream, size_t n)
{
    pthread_mutex_lock(&stream->rep_mutex);
    stream->rep_stream_offset += n;
    if (stream->rep_targ_waiting != 0)
        pthread_cond_broadcast(&stream->rep_cond);
    pthread_mutex_unlock(&stream->rep_mutex);
}

// Sends the buffered bytes to the socket and copies what the socket took to the backing file, if
// there is one. Without a socket they go to the file alone, and with neither they are just counted
// and dropped. Returns 0 with an empty buffer, or -1 with the remaining bytes moved to its front.
int flush_rep_stream(rep_stream_t *stream)
{
    rep_buffer_t *b = &stream->rep_buffer;
    if (b->rep_used > REP_BUFFER_SIZE)
        DoPanic("ASSERT failed ", "buffer->rep_used <= REP_BUFFER_SIZE", 1, __FILE__, __LINE__);
    char errbuf[256];
    size_t done = 0;
    while (done < b->rep_used) {
        const uint8_t *p = b->rep_data + done;
        size_t n = b->rep_used - done;
        if (stream->rep_sock < 0) {
            if (stream->rep_queued_fd >= 0 && write_all_fd(stream->rep_queued_fd, p, n) != 0) {
                __zrfs_logfn(LOG_LVL_ERROR, "Failed to write queued stream %s\n", FormatSysError(errbuf, sizeof errbuf));
                memmove(b->rep_data, p, n);
                b->rep_used = static_cast<uint32_t>(n);
                return -1;
            }
        } else {
            // MSG_NOSIGNAL turns a closed peer into an error result; without it SIGPIPE could end
            // the process.
            ssize_t w = send(stream->rep_sock, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                __zrfs_logfn(LOG_LVL_ERROR, "Failed to send data. %s\n", FormatSysError(errbuf, sizeof errbuf));
                // Keeps the bytes the socket has not taken. With 1000 buffered and 600 sent in
                // earlier rounds, the last 400 move to the front and rep_used becomes 400, so a
                // later flush does not send the first 600 again.
                memmove(b->rep_data, p, n);
                b->rep_used = static_cast<uint32_t>(n);
                return -1;
            }
            // The file must receive exactly the bytes the socket accepted, so n shrinks to that
            // number. The remainder is handled in the next round.
            n = static_cast<size_t>(w);
            if (stream->rep_queued_fd >= 0 && write_all_fd(stream->rep_queued_fd, p, n) != 0) {
                __zrfs_logfn(LOG_LVL_ERROR, "Failed to write queued stream. %s\n",
                             FormatSysError(errbuf, sizeof errbuf));
                // The socket already has these n bytes, so they leave the buffer even though the
                // file write failed; sending them again would duplicate them at the target. With
                // 1000 buffered, 600 done and n at 300, the last 100 are kept and the 300 are
                // counted.
                size_t rest = b->rep_used - done - n;
                memmove(b->rep_data, p + n, rest);
                b->rep_used = static_cast<uint32_t>(rest);
                note_written(stream, n);
                return -1;
            }
        }
        done += n;
        note_written(stream, n);
    }
    b->rep_used = 0;
    b->rep_buf_offset = 0;
    return 0;
}

// Copies the object into the buffer and flushes when it is full and more is to come. Success
// therefore means queued, not sent: the tail waits for a later send or for flush_rep_stream. After
// -1 part of the object may already be queued or sent, so the same object cannot simply be sent
// again.
int send_to_stream(rep_stream_t *stream, const void *object, uint32_t len)
{
    rep_buffer_t *b = &stream->rep_buffer;
    const uint8_t *p = static_cast<const uint8_t *>(object);
    while (len > 0) {
        // An earlier call may have filled the buffer to the last byte without flushing. Without
        // this check there would be no room and the copy would make no progress.
        if (b->rep_used == REP_BUFFER_SIZE && flush_rep_stream(stream) != 0)
            return -1;
        uint32_t room = REP_BUFFER_SIZE - b->rep_used;
        uint32_t n = len < room ? len : room;
        memcpy(b->rep_data + b->rep_used, p, n);
        b->rep_used += n;
        p += n;
        len -= n;
        // Reached with bytes left over just when the copy filled the buffer. An object that ends
        // exactly at the buffer's end stays queued.
        if (len > 0 && flush_rep_stream(stream) != 0)
            return -1;
    }
    return 0;
}

// Variable parts are followed by zeros up to a multiple of four, matching what the readers skip
// with pad_after. The zeros are not included in the length the header carries.
static int send_padded(rep_stream_t *stream, const void *data, uint32_t len)
{
    if (len > 0 && send_to_stream(stream, data, len) != 0)
        return -1;
    uint32_t pad = rep_pad4(len) - len;
    return pad ? send_to_stream(stream, zero_pad, pad) : 0;
}

// With a target the header goes straight to that target's socket, past the stream's buffer;
// otherwise it is queued in the stream. The stream is not touched in the first case.
int send_rep_header(rep_stream_t *stream, rep_target_t *target, dm_fsid_t fsid, uint32_t flags, uint64_t key,
                    uint64_t stream_id)
{
    // The wire field for the flags has 16 bits, so higher bits of the argument are dropped.
    rep_header_t h = {REP_HEADER_MAGIC, static_cast<uint16_t>(flags), REP_STREAM_VERSION, fsid, key, stream_id};
    uint8_t raw[REP_HEADER_SIZE];
    rep_encode_header(&h, raw, sizeof raw);
    if (target != nullptr) {
        ssize_t w = send(target->rt_sock, raw, sizeof raw, MSG_NOSIGNAL);
        // A short send counts as a failure too. The result is then what send returned, which can
        // be a positive number, so callers must test for non-zero and not for negative.
        if (w != static_cast<ssize_t>(sizeof raw)) {
            __zrfs_logfn(LOG_LVL_ERROR, "Error sending %d bytes to target. Error=%d\n", static_cast<int>(sizeof raw),
                         errno);
            return static_cast<int>(w);
        }
        return 0;
    }
    return send_to_stream(stream, raw, sizeof raw);
}

// A whole command record into out (at least 8 + REP_MAX_CMD_LEN + 3 bytes).
static int build_cmd(uint16_t cmd_type, const uint8_t *data, size_t data_len, uint8_t *out)
{
    // Checked before anything is copied, because out is sized for the largest payload and the
    // length field has just 16 bits.
    if (data_len > REP_MAX_CMD_LEN) {
        __zrfs_logfn(LOG_LVL_ERROR, "Tried to send a command %d of size %d, max size %d.\n", cmd_type,
                     static_cast<int>(data_len), REP_MAX_CMD_LEN);
        return -1;
    }
    rep_cmd_t c = {REP_CMD_MAGIC, cmd_type, static_cast<uint16_t>(data_len)};
    rep_encode_cmd(&c, out, REP_CMD_SIZE);
    if (data_len)
        memcpy(out + REP_CMD_SIZE, data, data_len);
    // The record is padded while rep_cmdlen keeps the true length. A payload of 5 bytes makes a
    // record of 8 + 8 = 16 bytes whose last 3 are zero.
    uint32_t total = REP_CMD_SIZE + rep_pad4(static_cast<uint32_t>(data_len));
    memset(out + REP_CMD_SIZE + data_len, 0, total - REP_CMD_SIZE - data_len);
    return static_cast<int>(total);
}

int send_rep_command(rep_stream_t *stream, rep_target_t *target, uint16_t cmd_type, const uint8_t *data,
                     size_t data_len)
{
    // The extra four bytes leave room for the padding behind a payload of the largest size.
    uint8_t rec[REP_CMD_SIZE + REP_MAX_CMD_LEN + 4];
    int n = build_cmd(cmd_type, data, data_len, rec);
    if (n < 0)
        return -1;
    int rc = 0;
    if (target != nullptr) {
        // Sent directly and completely, without a deadline, so a target that stops reading can
        // hold the caller here. Bytes queued in the stream are not flushed first.
        if (ZrSendAll(target->rt_sock, rec, static_cast<size_t>(n), ZR_NO_DEADLINE) != 0) {
            int e = errno;
            __zrfs_logfn(LOG_LVL_ERROR, "Error sending %d bytes to target. Error=%d\n", n, e);
            rc = -1;
        }
    } else {
        rc = send_to_stream(stream, rec, static_cast<uint32_t>(n));
    }
    // Payloads carry object-store credentials: no copy stays on the stack.
    explicit_bzero(rec, static_cast<size_t>(n));
    return rc;
}

// The flush sends everything queued before the command as well, in order. A return of 0 means the
// bytes were handed to the socket or file, not that the peer has processed them.
int send_rep_command_sync(rep_stream_t *stream, uint16_t cmd_type, const uint8_t *data, size_t data_len)
{
    if (send_rep_command(stream, nullptr, cmd_type, data, data_len) != 0)
        return -1;
    return flush_rep_stream(stream);
}

// Without a name the header goes out alone, so the length inside the already encoded header must
// be 0 in that case or the reader would take the following record for a name.
static int send_header_and_name(rep_stream_t *stream, const uint8_t *raw, uint32_t rawlen, const char *name,
                                uint32_t namelen)
{
    if (send_to_stream(stream, raw, rawlen) != 0)
        return -1;
    return name && namelen ? send_padded(stream, name, namelen) : 0;
}

// Builds the header from the file's status. stat must be valid, while filename, parent and etime
// may be null and then leave a length of zero or zero fields. The content or blob records are sent
// by the caller afterwards.
int send_file_header(rep_stream_t *stream, uint16_t type, const char *filename, const inode_id_t *parent,
                     uint16_t rep_state, const ExtendedStat_t *stat, const tmspec_t *etime, uint32_t data_cnt,
                     uint32_t seqno)
{
    size_t namelen = filename ? strlen(filename) : 0;
    // The wire field has 16 bits; a longer name would be cut in the header but not in the data.
    if (namelen > 0xFFFF)
        return -1;
    rep_file_t f = {};
    f.rep_magic = REP_FILE_MAGIC;
    f.rep_type = type;
    f.rep_namelen = static_cast<uint16_t>(namelen);
    // A file that is empty or sent without content announces no data records, whatever count was
    // passed in. The reader loops over this number, so a count without records behind it would put
    // it out of step.
    f.rep_data_cnt = (rep_state && stat->sr_size) ? data_cnt : 0;
    f.rep_status = rep_state;
    f.rep_attr_flags = stat->sr_attr_flags;
    f.rep_uid = static_cast<uint32_t>(stat->sr_uid);
    f.rep_gid = static_cast<uint32_t>(stat->sr_gid);
    // Removes the file type bits and keeps the permissions: octal 100644 becomes 644. The kind of
    // file is carried by rep_type instead.
    f.rep_mode = stat->sr_mode & ~0xF000u;
    f.rep_seqno = seqno;
    f.rep_inode_inum = stat->sr_ino;
    f.rep_inode_igen = stat->sr_gen;
    if (parent) {
        f.rep_parent_inum = parent->inum;
        f.rep_parent_igen = parent->igen;
    }
    f.rep_ntsd_key = stat->sr_nt_sd_key;
    f.rep_ctime = stat->sr_ctim;
    f.rep_mtime = stat->sr_mtim;
    if (etime)
        f.rep_etime = *etime;
    f.rep_size = stat->sr_size;
    uint8_t raw[REP_FILE_SIZE];
    rep_encode_file(&f, raw, sizeof raw);
    return send_header_and_name(stream, raw, sizeof raw, filename, static_cast<uint32_t>(namelen));
}

// Passes on a header received earlier under another type, for example from one stream to the next.
// The name must be the one that came with it, or null to send none. Data that belongs to the
// header has to be sent by the caller.
int send_packed_file_header(rep_stream_t *stream, uint16_t type, const rep_file_t *in_file, const char *filename)
{
    // The header carries the received name length: a name of another length
    // would leave the reader out of step with the stream.
    if (filename != nullptr && strlen(filename) != in_file->rep_namelen)
        return -1;
    // Works on a copy, so the caller's header keeps its type and name length.
    rep_file_t f = *in_file;
    f.rep_type = type;
    if (filename == nullptr)
        f.rep_namelen = 0;
    uint8_t raw[REP_FILE_SIZE];
    rep_encode_file(&f, raw, sizeof raw);
    return send_header_and_name(stream, raw, sizeof raw, filename, f.rep_namelen);
}

// The type selects the layout. REP_NS_FILE uses the short record, the only one with room for inum,
// igen and ns_flags; for other types those three arguments are ignored and a full file header goes
// out. A name is required in both cases.
int send_file_ns(rep_stream_t *stream, uint16_t type, const char *filename, const rep_file_t *rep_file,
                 uint64_t inum, uint32_t igen, uint32_t ns_flags)
{
    if (filename == nullptr)
        return -1;
    size_t namelen = strlen(filename);
    if (namelen > 0xFFFF)
        return -1;
    if (type == REP_NS_FILE) {
        rep_ns_file_t ns = {REP_FILE_MAGIC,        type,
                            static_cast<uint16_t>(namelen), rep_file->rep_inode_inum,
                            rep_file->rep_parent_inum,     inum,
                            rep_file->rep_inode_igen,      rep_file->rep_parent_igen,
                            igen,                          ns_flags};
        uint8_t raw[REP_NS_FILE_SIZE];
        rep_encode_ns_file(&ns, raw, sizeof raw);
        return send_header_and_name(stream, raw, sizeof raw, filename, static_cast<uint32_t>(namelen));
    }
    rep_file_t f = *rep_file;
    f.rep_magic = REP_FILE_MAGIC;
    f.rep_type = type;
    f.rep_namelen = static_cast<uint16_t>(namelen);
    // Status and sequence number of the received header do not apply to this record. Zero status
    // makes a reader treat it as having no content.
    f.rep_status = 0;
    f.rep_seqno = 0;
    uint8_t raw[REP_FILE_SIZE];
    rep_encode_file(&f, raw, sizeof raw);
    return send_header_and_name(stream, raw, sizeof raw, filename, static_cast<uint32_t>(namelen));
}

// Cuts the three positions to 32 bits, so it is meant for files whose size fits. The dump chooses
// the form by size, up to 0xFFFFFFFE for the small one, and a sender has to choose by the same
// limit.
int send_small_blob_record(rep_stream_t *stream, uint64_t offset, uint64_t length, uint64_t bloboff,
                           const char *blobtag)
{
    small_blob_t b = {static_cast<uint32_t>(offset), static_cast<uint32_t>(length), static_cast<uint32_t>(bloboff),
                      {}};
    // The tag is 16 raw bytes, not a string: blobtag must point to that many and may contain
    // zeros.
    memcpy(b.tag, blobtag, 16);
    uint8_t raw[REP_SMALL_BLOB_SIZE];
    encode(small_blob_fields, b, raw, sizeof raw);
    return send_to_stream(stream, raw, sizeof raw);
}

int send_blob_record(rep_stream_t *stream, uint64_t offset, uint64_t length, uint64_t bloboff, const char *blobtag)
{
    rep_blob_t b = {offset, length, bloboff, {}};
    memcpy(b.rep_tag, blobtag, 16);
    uint8_t raw[REP_BLOB_SIZE];
    encode(blob_fields, b, raw, sizeof raw);
    return send_to_stream(stream, raw, sizeof raw);
}

// Returns -3 for data that is too long, before anything is queued, and -1 when sending fails. The
// data should not be empty, because extract_rep_sd_mapping refuses a length of 0.
int send_sd_mapping(rep_stream_t *stream, uint64_t sd_key, const uint8_t *sd_data, uint32_t sd_data_len)
{
    if (sd_data_len > REP_MAX_SD_LEN)
        return -3;
    sd_head_t h = {REP_SD_MAGIC, REP_SD_MAPPING, 0, sd_key, sd_data_len};
    uint8_t raw[REP_SD_MAPPING_SIZE];
    encode(sd_head_fields, h, raw, sizeof raw);
    if (send_to_stream(stream, raw, sizeof raw) != 0)
        return -1;
    return send_padded(stream, sd_data, sd_data_len);
}

// Pads at the end of this call. Content sent in several calls needs pieces that are multiples of
// four, except the last, because a reader such as dump_file expects padding just once, after the
// whole content.
int send_file_data(rep_stream_t *stream, const uint8_t *buffer, uint32_t length)
{
    return send_padded(stream, buffer, length);
}

// ---- Receiving stream ----

rep_in_stream_t *create_rep_in_stream(int sock)
{
    // The stream takes over sock and closes it in cleanup_rep_in_stream; when null is returned the
    // caller still owns it. The zero time-out left by calloc means that reads block without
    // polling first.
    rep_in_stream_t *s = static_cast<rep_in_stream_t *>(calloc(1, sizeof(rep_in_stream_t)));
    if (s == nullptr)
        return nullptr;
    s->rep_sock = sock;
    s->start_time = ZrMonotonicUsec();
    QPollInit(&s->stream_poll);
    QPollSet(sock, POLLIN | POLLHUP, &s->stream_poll);
    return s;
}

// Accepts null. The values 0 and -1 are taken as having no socket and are not closed.
void cleanup_rep_in_stream(rep_in_stream_t *stream)
{
    if (stream == nullptr)
        return;
    if (stream->rep_sock != 0 && stream->rep_sock != -1)
        close(stream->rep_sock);
    free(stream);
}

void set_stream_in_timeout(rep_in_stream_t *stream, uint32_t timeout)
{
    // Milliseconds in 64 bits, held to what a poll can wait: a large time-out
    // must neither wrap to a short one nor turn into an endless wait.
    uint64_t ms = static_cast<uint64_t>(timeout) * 1000u;
    // In 32 bits 4294968 seconds would wrap to 704 milliseconds; here they are held to INT_MAX. A
    // time-out of 0 stays 0 and switches polling off.
    stream->read_timeout = static_cast<uint32_t>(ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : ms);
}

// The receiving side uses the buffer differently from the sending side: rep_buf_offset is the end
// of the data read and rep_used the position of the next unread byte. In a sending stream rep_used
// is the fill level.
static uint32_t buffered(const rep_in_stream_t *s)
{
    const rep_buffer_t *b = &s->rep_buffer;
    if (b->rep_used > b->rep_buf_offset)
        DoPanic("ASSERT failed ", "buffer->rep_used <= buffer->rep_buf_offset", 1, __FILE__, __LINE__);
    return b->rep_buf_offset - b->rep_used;
}

// Refills the buffer until `need` bytes (at most the buffer) are there, the
// peer ends or the time-out passes.
static void populate_rep_buffer(rep_in_stream_t *s, uint32_t need)
{
    rep_buffer_t *b = &s->rep_buffer;
    // When the space behind the data is shorter than the request, the unread bytes move to the
    // front. Pointers obtained from cursor() before a refill may therefore point at other bytes
    // afterwards.
    if (REP_BUFFER_SIZE - b->rep_buf_offset < need) {
        uint32_t have = buffered(s);
        memmove(b->rep_data, b->rep_data + b->rep_used, have);
        b->rep_used = 0;
        b->rep_buf_offset = have;
    }
    uint64_t t0 = ZrMonotonicUsec();
    while (buffered(s) < need && b->rep_buf_offset < REP_BUFFER_SIZE) {
        // The time-out applies to a single wait, not to the whole refill: a peer that sends a
        // little each time can keep this loop going for longer.
        if (s->read_timeout != 0) {
            dpoll_t *d = &s->stream_poll.d;
            for (int i = 0; i < d->nfds; i++)
                d->fds[i].revents = 0;
            int r = ZrPoll(d->fds, static_cast<nfds_t>(d->nfds), static_cast<int>(s->read_timeout));
            if (r < 0 && errno != EINTR) {
                s->rep_stream_flags |= REP_IN_ENDED;
                break;
            }
            if (r == 0) {
                // A time-out is not the end of the stream. REP_IN_ENDED stays clear, so the next
                // request tries to read again, and bytes already received remain in the buffer.
                s->rep_stream_flags |= REP_IN_TIMEDOUT;
                break;
            }
            if (DPollQRevents(s->rep_sock, d) == 0) {
                s->rep_stream_flags |= REP_IN_ENDED;
                break;
            }
        }
        ssize_t n = read(s->rep_sock, b->rep_data + b->rep_buf_offset, REP_BUFFER_SIZE - b->rep_buf_offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            // The peer has finished, but what was received before stays readable.
            s->rep_stream_flags |= REP_IN_ENDED;
            break;
        }
        if (n < 0) {
            // After a read error the unread bytes are thrown away as well, unlike at a normal end,
            // so every later request for data fails.
            s->rep_stream_flags |= REP_IN_ENDED;
            b->rep_used = b->rep_buf_offset = 0;
            break;
        }
        b->rep_buf_offset += static_cast<uint32_t>(n);
    }
    // Adds up the time spent in refills, reading included, in microseconds.
    s->wait_time += ZrMonotonicUsec() - t0;
}

// Makes `need` bytes (at most the buffer) available: true when they are.
static bool ensure(rep_in_stream_t *s, uint32_t need)
{
    // Once the stream has ended no further read is tried, yet buffered bytes still satisfy a
    // request. A false result consumes nothing. Requests larger than the buffer cannot succeed;
    // take() is for those.
    if (buffered(s) < need && !(s->rep_stream_flags & REP_IN_ENDED))
        populate_rep_buffer(s, need);
    return buffered(s) >= need;
}

// Valid until the next refill or consume. Decode or copy the bytes before calling either.
static const uint8_t *cursor(const rep_in_stream_t *s) { return s->rep_buffer.rep_data + s->rep_buffer.rep_used; }

// The caller must have checked that n bytes are buffered. An emptied buffer goes back to its
// start, which gives the next refill the full space without moving data. rep_stream_offset counts
// bytes consumed, not bytes received.
static void consume(rep_in_stream_t *s, uint32_t n)
{
    rep_buffer_t *b = &s->rep_buffer;
    b->rep_used += n;
    s->rep_stream_offset += n;
    if (b->rep_used == b->rep_buf_offset)
        b->rep_used = b->rep_buf_offset = 0;
}

// Reads n bytes into dst (skipped when null), in pieces when n exceeds
// the buffer. false when the stream ends first.
static bool take(rep_in_stream_t *s, uint8_t *dst, uint64_t n)
{
    while (n > 0) {
        uint32_t piece = n < REP_BUFFER_SIZE ? static_cast<uint32_t>(n) : static_cast<uint32_t>(REP_BUFFER_SIZE);
        // The result is not looked at on purpose of the count below: fewer bytes than asked for
        // are still used, and having none at all is what ends the loop. A failure may thus come
        // after part of the data was consumed, and the stream can then no longer be read in step.
        ensure(s, piece);
        uint32_t have = buffered(s);
        if (have == 0)
            return false;
        uint32_t n1 = have < piece ? have : piece;
        if (dst) {
            memcpy(dst, cursor(s), n1);
            dst += n1;
        }
        consume(s, n1);
        n -= n1;
    }
    return true;
}

// Zero bytes after a variable part of len bytes.
static uint64_t pad_after(uint64_t len) { return (4 - (len & 3)) & 3; }

// Copies bytes without looking at the records. Returns 0 when no more input comes, whether by end,
// error or time-out; rep_stream_flags tells a time-out from the other two. The last bytes may
// still be queued in out, so the caller has to flush it.
int copy_rep_stream(rep_in_stream_t *in, rep_stream_t *out)
{
    for (;;) {
        if (!ensure(in, 1))
            return 0;
        uint32_t have = buffered(in);
        if (send_to_stream(out, cursor(in), have) != 0)
            return -1;
        consume(in, have);
    }
}

// Tells the type of the next record and consumes nothing, so the matching extract function still
// finds it whole. -1 stands both for fewer than eight bytes and for an unknown magic.
int peek_rep_stream(rep_in_stream_t *stream)
{
    if (!ensure(stream, 8)) {
        if (stream_debug_on())
            __zrfs_debugfn(0, "peek_rep_stream: only %u bytes, rep_stream_flags: 0x%x.\n", buffered(stream),
                           stream->rep_stream_flags);
        return -1;
    }
    ZrByteReader r(cursor(stream), 8);
    uint32_t magic = r.be32();
    uint16_t type = r.be16();
    switch (magic) {
    // A stream header has its flags where other records have their type, so the magic alone
    // decides here.
    case REP_HEADER_MAGIC:
        return REP_HEADER;
    case REP_CMD_MAGIC:
    case REP_FILE_MAGIC:
    case REP_SD_MAGIC:
    case REP_BEAD_MAGIC:
    case REP_FACE_MAGIC:
        return type;
    default:
        __zrfs_logfn(LOG_LVL_ERROR, "peek_rep_stream: magic (%x) doesn't match, rep_stream_flags: 0x%x.\n", magic,
                     stream->rep_stream_flags);
        return -1;
    }
}

// For a caller that needs the payload length first, for example to size a buffer. The outputs are
// written on success alone and the command stays in the stream.
int peek_rep_cmd(rep_in_stream_t *stream, uint16_t *type, uint16_t *cmdlen)
{
    if (!ensure(stream, REP_CMD_SIZE))
        return -1;
    rep_cmd_t c;
    rep_decode_cmd(cursor(stream), REP_CMD_SIZE, &c);
    if (c.rep_magic != REP_CMD_MAGIC)
        return -1;
    *type = c.rep_type;
    *cmdlen = c.rep_cmdlen;
    return 0;
}

// The magic is checked before anything is consumed, so a wrong record stays in place. header may
// be null when just the stream id, which is remembered in the stream, is of interest.
int extract_rep_header(rep_in_stream_t *stream, rep_header_t *header)
{
    if (!ensure(stream, REP_HEADER_SIZE))
        return -1;
    rep_header_t h;
    rep_decode_header(cursor(stream), REP_HEADER_SIZE, &h);
    if (h.rep_magic != REP_HEADER_MAGIC)
        return -1;
    consume(stream, REP_HEADER_SIZE);
    stream->stream_id = h.rep_stream_id;
    if (header)
        *header = h;
    return 0;
}

int extract_rep_header_sync(rep_in_stream_t *stream, rep_header_t *header)
{
    return extract_rep_header(stream, header);
}

// Returns the command's type, or -1. With data null the payload is skipped. On failure ret_len
// tells more: the bytes left when the header is incomplete, 0 for a wrong magic or too small a
// buffer, and the payload length when the payload itself is cut short.
int extract_rep_cmd(rep_in_stream_t *stream, uint8_t *data, uint32_t data_len, uint32_t *ret_len)
{
    if (ret_len == nullptr)
        return -1;
    if (!ensure(stream, REP_CMD_SIZE)) {
        *ret_len = buffered(stream);
        return -1;
    }
    rep_cmd_t c;
    rep_decode_cmd(cursor(stream), REP_CMD_SIZE, &c);
    if (c.rep_magic != REP_CMD_MAGIC) {
        *ret_len = 0;
        return -1;
    }
    // The padding is stored along with the payload, so data_len must cover the rounded length: 5
    // bytes of payload need a buffer of 8. The check comes before consuming, which leaves the
    // command in the stream for a second try.
    uint32_t padded = rep_pad4(c.rep_cmdlen);
    if (data != nullptr && padded > data_len) {
        *ret_len = 0;
        return -1;
    }
    consume(stream, REP_CMD_SIZE);
    *ret_len = c.rep_cmdlen;
    if (!take(stream, data, padded))
        return -1;
    return c.rep_type;
}

int extract_rep_cmd_sync(rep_in_stream_t *stream, uint8_t *data, uint32_t data_len, uint32_t *ret_len)
{
    return extract_rep_cmd(stream, data, data_len, ret_len);
}

// Reads the name that follows a header of hdrlen bytes into filename.
static int read_name(rep_in_stream_t *stream, uint32_t len, char *filename, uint32_t namelen)
{
    // Returns the name's length, 0 when there is none, or -1. The padding is skipped and not
    // stored, so filename needs len + 1 bytes.
    if (len == 0) {
        if (filename && namelen)
            filename[0] = 0;
        return 0;
    }
    // The callers make the same check before they consume the header; here it protects the copy
    // itself. A name of 255 bytes fits a buffer of 256.
    if (filename == nullptr || namelen <= len)
        return -1;
    if (!take(stream, reinterpret_cast<uint8_t *>(filename), len) || !take(stream, nullptr, pad_after(len)))
        return -1;
    filename[len] = 0;
    return static_cast<int>(len);
}

// The size selects the layout, the plain header or the one with the two extra values, which stay 0
// for a plain header. Returns the name's length or -1; info is already filled when only the name
// is cut short.
static int _extract_rep_file(rep_in_stream_t *stream, file_info_t *info, int size, char *filename, uint32_t namelen)
{
    if (!ensure(stream, static_cast<uint32_t>(size)))
        return -1;
    file_info_t f = {};
    int got = size == REP_FILE_INFO_SIZE ? rep_decode_file_info(cursor(stream), size, &f)
                                         : rep_decode_file(cursor(stream), size, &f.fi_file);
    if (got != size || f.fi_file.rep_magic != REP_FILE_MAGIC)
        return -1;
    uint32_t len = f.fi_file.rep_namelen;
    // Checked before consuming, so a caller with too small a name buffer finds the header still in
    // the stream.
    if (len != 0 && (filename == nullptr || namelen <= len))
        return -1;
    consume(stream, static_cast<uint32_t>(size));
    *info = f;
    return read_name(stream, len, filename, namelen);
}

// Reads into a local first, so file stays unchanged when either the header or the name fails.
int extract_rep_file(rep_in_stream_t *stream, rep_file_t *file, char *filename, uint32_t namelen)
{
    file_info_t f;
    int r = _extract_rep_file(stream, &f, REP_FILE_SIZE, filename, namelen);
    if (r >= 0)
        *file = f.fi_file;
    return r;
}

int extract_file_info(rep_in_stream_t *stream, file_info_t *info, char *filename, uint32_t namelen)
{
    return _extract_rep_file(stream, info, REP_FILE_INFO_SIZE, filename, namelen);
}

// Works as _extract_rep_file does, for the short layout. Both kinds share one magic, so the caller
// must have seen REP_NS_FILE from peek_rep_stream before choosing this function.
int extract_rep_ns_file(rep_in_stream_t *stream, rep_ns_file_t *file, char *filename, uint32_t namelen)
{
    if (!ensure(stream, REP_NS_FILE_SIZE))
        return -1;
    rep_ns_file_t f;
    rep_decode_ns_file(cursor(stream), REP_NS_FILE_SIZE, &f);
    if (f.rep_magic != REP_FILE_MAGIC)
        return -1;
    if (f.rep_namelen != 0 && (filename == nullptr || namelen <= f.rep_namelen))
        return -1;
    consume(stream, REP_NS_FILE_SIZE);
    *file = f;
    return read_name(stream, f.rep_namelen, filename, namelen);
}

// Takes the data and then its padding: after 5 bytes 3 more are skipped, after 8 none. buffer
// needs room for length bytes alone, and null skips the data.
int extract_rep_data(rep_in_stream_t *stream, uint8_t *buffer, uint32_t length)
{
    if (!take(stream, buffer, length) || !take(stream, nullptr, pad_after(length)))
        return -1;
    return 0;
}

// Blob records have no magic to check. The caller must count them by rep_data_cnt and pick the
// right form, or later records are read from the wrong place.
int extract_rep_small_blob(rep_in_stream_t *stream, rep_blob_t *blob)
{
    if (!ensure(stream, REP_SMALL_BLOB_SIZE))
        return -1;
    small_blob_t b;
    decode(small_blob_fields, cursor(stream), REP_SMALL_BLOB_SIZE, b);
    consume(stream, REP_SMALL_BLOB_SIZE);
    blob->rep_offset = b.off;
    blob->rep_length = b.len;
    blob->rep_bloboff = b.boff;
    memcpy(blob->rep_tag, b.tag, 16);
    return 0;
}

int extract_rep_blob(rep_in_stream_t *stream, rep_blob_t *blob)
{
    if (!ensure(stream, REP_BLOB_SIZE))
        return -1;
    decode(blob_fields, cursor(stream), REP_BLOB_SIZE, *blob);
    consume(stream, REP_BLOB_SIZE);
    return 0;
}

// sd_data_len goes in as the caller's capacity, which must be at least REP_MAX_SD_LEN or the
// process panics, and comes out as the real length. With sd_datap given, the data is allocated
// here and the caller frees it; with null it is skipped.
int extract_rep_sd_mapping(rep_in_stream_t *stream, uint64_t *sd_key, uint8_t **sd_datap, uint32_t *sd_data_len)
{
    if (*sd_data_len < REP_MAX_SD_LEN)
        DoPanic("ASSERT failed ", "*sd_data_len >= REP_MAX_SD_LEN", 1, __FILE__, __LINE__);
    if (!ensure(stream, REP_SD_MAPPING_SIZE)) {
        __zrfs_logfn(LOG_LVL_ERROR, "Expected SD mapping header not in replication stream\n");
        return -1;
    }
    sd_head_t h;
    decode(sd_head_fields, cursor(stream), REP_SD_MAPPING_SIZE, h);
    // The length comes from the peer and is limited before it is used for the allocation. Zero is
    // refused as well.
    if (h.rep_magic != REP_SD_MAGIC || h.rep_type != REP_SD_MAPPING || h.rep_sd_data_len == 0 ||
        h.rep_sd_data_len > REP_MAX_SD_LEN) {
        __zrfs_logfn(LOG_LVL_ERROR,
                     "Bad SD mapping in replication stream: magic %#x type %d data_len %u max_sd_len %u\n",
                     h.rep_magic, h.rep_type, h.rep_sd_data_len, static_cast<unsigned>(REP_MAX_SD_LEN));
        return -1;
    }
    consume(stream, REP_SD_MAPPING_SIZE);
    uint8_t *data = nullptr;
    if (sd_datap != nullptr) {
        data = static_cast<uint8_t *>(malloc(h.rep_sd_data_len));
        if (data == nullptr) {
            __zrfs_logfn(LOG_LVL_ERROR, "Cannot allocate space for SD data from replication stream\n");
            // The header is consumed by now but its data is not, so after -2 the stream cannot be
            // read further in step.
            return -2;
        }
    }
    if (extract_rep_data(stream, data, h.rep_sd_data_len) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "SD data not in replication stream\n");
        free(data);
        return -1;
    }
    if (sd_datap != nullptr)
        *sd_datap = data;
    *sd_key = h.rep_sd_key;
    *sd_data_len = h.rep_sd_data_len;
    return 0;
}

// ---- Names and the dump ----

const char *rep_type_name(int type)
{
    // Indexed by the type's value, so the order must follow the type constants and a new type
    // needs its name at the same position.
    static const char *const names[] = {
        "REP_DONE",       "REP_HEADER",     "REP_FILE_DEDUP", "REP_FILE_INLINE", "REP_FILE_EXTERN",
        "REP_SYMLINK",    "REP_DIR",        "REP_SUBDIR",     "REP_REALIZE",     "REP_CLEANUP",
        "REP_TRIGGER_REP", "REP_RETURN_RES", "REP_ACCEPTED",  "REP_TARGET",      "REP_SOURCE",
        "REP_NAME",       "REP_SOURCE_PATH", "REP_DATE",      "REP_NS_FILE",     "REP_NS_DIR",
        "REP_SD_MAPPING", "REP_DELTA",      "REP_TGT_STATE",  "REP_COPIES",      "REP_HOST",
        "REP_MISSING",    "REP_STATS",      "REP_FILE_COUNT", "REP_DIR_COUNT",   "REP_FILE_MISS",
    };
    if (type < 0 || type > REP_FILE_MISS)
        return "REP_TYPE_UNKNOWN";
    return names[type];
}

// Prints local time, or question marks when the value cannot be converted.
static void print_time(FILE *out, const char *prefix, const tmspec_t *t)
{
    time_t secs = static_cast<time_t>(t->tv_sec);
    struct tm tmv;
    char buf[64];
    if (localtime_r(&secs, &tmv) == nullptr || strftime(buf, sizeof buf, "%F %T %Z", &tmv) == 0) {
        fprintf(out, "%s ??????\n", prefix);
        return;
    }
    fprintf(out, "%s %s\n", prefix, buf);
}

// Two digits for a byte, high half first: 0x3f becomes "3f". The 16 bytes fill 32 characters and
// the terminator takes the last.
static void print_tag(const uint8_t *tag, char out[33])
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[tag[i] >> 4];
        out[2 * i + 1] = hex[tag[i] & 0xF];
    }
    out[32] = 0;
}

enum { DUMP_LINK_MAX = 1023 };

// One file header and what follows it; 1 to go on, 0 to stop with "unexpected
// input", -1 for the directory without a name, 2 to end with 0 at once.
static int dump_file(FILE *out, rep_in_stream_t *stream, int type, uint64_t offset)
{
    rep_file_t f;
    // Holds names of up to 255 bytes. A longer one makes the extraction fail, and the dump stops
    // there.
    char name[256];
    int r = extract_rep_file(stream, &f, name, sizeof name);
    if (r < 0) {
        fprintf(out, "%s extract failed\n", rep_type_name(type));
        return 0;
    }
    if (type == REP_DIR && r == 0) {
        fprintf(out, "REP_DIR with no name\n");
        return -1;
    }
    // The first number is where the record starts, the second how much header and padded name
    // took: 96 bytes without a name, 104 with a name of five characters.
    fprintf(out, "%ld %ld %s inode 0x%lx.%d parent 0x%lx.%d \"%s\" content %s\n", static_cast<long>(offset),
            static_cast<long>(stream->rep_stream_offset - offset), rep_type_name(type),
            static_cast<unsigned long>(f.rep_inode_inum), static_cast<int>(f.rep_inode_igen),
            static_cast<unsigned long>(f.rep_parent_inum), static_cast<int>(f.rep_parent_igen), r ? name : "",
            f.rep_status ? "yes" : "no");
    if (type == REP_FILE_DEDUP) {
        for (uint32_t i = 0; i < f.rep_data_cnt; i++) {
            rep_blob_t b;
            // The blob form is not marked in the stream and follows from the file size: 4294967294
            // still uses the small records, 4294967295 the wide ones.
            int br = f.rep_size <= 0xFFFFFFFEull ? extract_rep_small_blob(stream, &b) : extract_rep_blob(stream, &b);
            if (br != 0) {
                fprintf(out, "BLOB extract failed\n");
                fprintf(out, "Unexpected input in stream at offset %ld\n", static_cast<long>(stream->rep_stream_offset));
                return 2;
            }
            char tag[33];
            print_tag(b.rep_tag, tag);
            fprintf(out, "  REP_BLOB offset %12ld len %12ld %s\n", static_cast<long>(b.rep_offset),
                    static_cast<long>(b.rep_length), tag);
        }
    } else if (type == REP_FILE_INLINE && f.rep_status) {
        // Skipped through the buffer in pieces: the size may be anything.
        if (!take(stream, nullptr, f.rep_size) || !take(stream, nullptr, pad_after(f.rep_size))) {
            fprintf(out, "INLINE contents extract failed\n");
            return 0;
        }
    } else if (type == REP_SYMLINK) {
        char target[DUMP_LINK_MAX + 1];
        uint32_t len = f.rep_data_cnt;
        // Long targets are cut for display but still read to their end. For a length of 1025, 1023
        // bytes are kept and 2 + 3 are skipped, the padding being worked out from the full length.
        uint32_t keep = len < DUMP_LINK_MAX ? len : static_cast<uint32_t>(DUMP_LINK_MAX);
        if (!take(stream, reinterpret_cast<uint8_t *>(target), keep) ||
            !take(stream, nullptr, len - keep + pad_after(len))) {
            fprintf(out, "SYMLINK target extract failed\n");
            return 0;
        }
        target[keep] = 0;
        fprintf(out, keep < len ? "-> %s...\n" : "-> %s\n", target);
    }
    return 1;
}

int dump_replication_stream(FILE *out, rep_in_stream_t *stream)
{
    // Payloads of up to 4096 bytes with their padding, and room for the
    // terminator a text gets.
    uint8_t cmdbuf[4096 + 1];
    // One record per round. step stays 1 to go on and becomes 0 to stop with the message at the
    // end. The result is 0 even after unexpected input; -1 is returned just for a directory
    // without a name.
    for (;;) {
        uint64_t offset = stream->rep_stream_offset;
        int type = peek_rep_stream(stream);
        int step = 1;
        if (type == REP_DONE) {
            fprintf(out, "REP_DONE - end of stream\n");
            return 0;
        }
        if (type == REP_HEADER) {
            rep_header_t h;
            if (extract_rep_header(stream, &h) != 0) {
                fprintf(out, "REP_HEADER extract failed\n");
                step = 0;
            } else {
                fprintf(out, "REP_HEADER: key %ld fsid 0x%lx\n", static_cast<long>(h.rep_policy_key),
                        static_cast<unsigned long>(h.rep_fsid));
            }
        } else if (type >= REP_FILE_DEDUP && type <= REP_DIR) {
            // This range, like the ones below, relies on the numeric order of the types. A type
            // inserted between them would fall into a branch that may read it with the wrong
            // layout.
            step = dump_file(out, stream, type, offset);
            if (step == -1)
                return -1;
            if (step == 2)
                return 0;
        } else if ((type >= REP_SUBDIR && type <= REP_SOURCE_PATH) || (type >= REP_COPIES && type <= REP_DIR_COUNT)) {
            uint32_t len = 0;
            uint8_t *buf = cmdbuf;
            // Offers one byte less than cmdbuf has, so that the terminator written at buf[len]
            // fits even behind a payload of 4096 bytes.
            if (extract_rep_cmd(stream, buf, 4096, &len) < 0) {
                fprintf(out, "extract %s failed\n", rep_type_name(type));
                step = 0;
            } else if (len > 0 && (type == REP_SUBDIR || type == REP_REALIZE || type == REP_TARGET ||
                                   type == REP_SOURCE || type == REP_NAME || type == REP_SOURCE_PATH ||
                                   type == REP_HOST)) {
                buf[len] = 0;
                fprintf(out, "%s: %s\n", rep_type_name(type), reinterpret_cast<char *>(buf));
            } else if (len >= 4 && (type == REP_COPIES || type == REP_FILE_COUNT || type == REP_DIR_COUNT)) {
                // Counts travel as big-endian 32-bit values. A payload shorter than four bytes
                // falls through to the branch that prints the name alone.
                ZrByteReader r(buf, len);
                fprintf(out, "%s: %d\n", rep_type_name(type), static_cast<int>(r.be32()));
            } else {
                fprintf(out, "%s\n", rep_type_name(type));
            }
        } else if (type == REP_DATE) {
            uint32_t len = 0;
            uint8_t buf[8];
            tmspec_t t;
            // The length is compared as well, because payloads of 5 to 7 bytes are padded to 8 and
            // would pass the buffer check.
            if (extract_rep_cmd(stream, buf, sizeof buf, &len) < 0 || len != 8) {
                fprintf(out, "extract %s failed\n", "REP_DATE");
                step = 0;
            } else {
                rep_decode_tmspec(buf, sizeof buf, &t);
                char prefix[32];
                snprintf(prefix, sizeof prefix, "%s:", "REP_DATE");
                print_time(out, prefix, &t);
            }
        } else if (type == REP_NS_FILE) {
            rep_ns_file_t f;
            char name[256];
            int r = extract_rep_ns_file(stream, &f, name, sizeof name);
            if (r < 0) {
                fprintf(out, "extract %s failed\n", rep_type_name(type));
                step = 0;
            } else {
                fprintf(out, "%s inode 0x%lx.%d parent 0x%lx.%d \"%s\"\n", rep_type_name(type),
                        static_cast<unsigned long>(f.rep_inode_inum), static_cast<int>(f.rep_inode_igen),
                        static_cast<unsigned long>(f.rep_parent_inum), static_cast<int>(f.rep_parent_igen),
                        r ? name : "");
            }
        } else if (type == REP_SD_MAPPING) {
            uint64_t key = 0;
            // extract_rep_sd_mapping panics on a smaller capacity, even though the null data
            // pointer means that nothing is stored.
            uint32_t len = REP_MAX_SD_LEN;
            if (extract_rep_sd_mapping(stream, &key, nullptr, &len) != 0) {
                fprintf(out, "extract %s failed\n", rep_type_name(type));
                step = 0;
            } else {
                fprintf(out, "%s: key 0x%lx sd_data_len %u\n", rep_type_name(type), static_cast<unsigned long>(key),
                        len);
            }
        } else {
            uint32_t len = 0;
            // Reached for types without a branch and for a failed peek. Reading it as a command
            // separates the cases: nothing left gives a length of 0 and prints EOF, while 3 stray
            // bytes give a length of 3 and are reported as unexpected.
            int r = extract_rep_cmd(stream, nullptr, 0, &len);
            if (r < 0 && len == 0 && buffered(stream) == 0) {
                fprintf(out, "EOF\n");
                if (type < 0)
                    return 0;
                continue;
            }
            fprintf(out, "Unexpected cmd (%d) in stream, len = %d\n", r < 0 ? type : r, static_cast<int>(len));
            step = 0;
        }
        if (step == 0) {
            // The offset counts consumed bytes, so it is the start of the bad record if its header
            // was refused, or a place inside it if the failure came later.
            fprintf(out, "Unexpected input in stream at offset %ld\n", static_cast<long>(stream->rep_stream_offset));
            return 0;
        }
    }
}
