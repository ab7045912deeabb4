// The statistics transfer format: writers, readers and the control
// operation. Every object's fields are listed once below and drive both
// directions through the byte codec.
#include "client/kelstat/kelstat.h"

#include "client/vfs/debuglog.h"
#include "include/bytecodec.h"
#include "client/kelstat/kelstat_int.h"
#include "client/kelstat/kelstat_qvfs.h"

// Encodes statistics tables into the tagged byte stream, decodes the stream back into tables, and
// runs the control requests that read or reset a group. Each wire object has a host-order struct
// and one field list, which the writers and readers both pass to the byte codec. tbl_put builds a
// chunk from the table header, the value array and the help array, and stores in the stream where
// the next chunk resumes. kelstat_tbl_fm_net reverses this and takes a table's chunks in order.
// kelstat_kern_ioctl copies a request in, lets _kelstat_ctrl do the work under the library lock,
// and copies the result out after unlocking.
extern ModuleLogInfo_t perf_log;

namespace {

// Object types of the tags.
enum : uint32_t { kObjChunk = 2, kObjValues = 3, kObjStat = 5, kObjHelpArray = 5, kObjHelp = 7 };
// Stream object types.
enum : uint32_t { kStrmNew = 0, kStrmStart = 2, kStrmValues = 3, kStrmHelp = 4 };

// The length constants must equal the bytes their field lists produce: a statistic is two 32-bit
// and four 64-bit fields, 2 * 4 + 4 * 8 = 40. Bounds checks and offsets use these constants, so a
// changed list needs its constant changed too.
constexpr uint32_t kStatLen = 40;
constexpr uint32_t kHelpHdrLen = 40;
constexpr uint32_t kOldHelpHdrLen = 16;
constexpr uint32_t kArrHdrLen = 12;
constexpr uint32_t kChunkHdrLen = 12;
constexpr uint32_t kTblHdrLen = 16;
// Title and summary lengths share one 32-bit word, so each has 16 bits; the writer applies the
// same limit to all four texts.
constexpr uint32_t kMaxTextLen = 0xFFFF;

// Type 5 gives 0x0005BEEF, which le32 stores as the bytes EF BE 05 00.
constexpr uint32_t tag_of(uint32_t type) { return 0xBEEFu | (type << 16); }
// The object type of a well-formed tag, or -1.
int64_t tag_type(uint32_t tag)
{
    // The top byte must be zero as well, so 0x0105BEEF is refused rather than read as type 5. The
    // signed 64-bit result keeps -1 distinct from every type when it is compared with the unsigned
    // enum values.
    if ((tag & 0xFFFFu) != 0xBEEFu || (tag >> 24) != 0)
        return -1;
    return (tag >> 16) & 0xFFu;
}

// Host-order image of a record. The signed statistics travel as unsigned 64-bit values and are
// cast back on reading, which keeps negative numbers intact.
struct WireStat {
    uint32_t tag, evt_id;
    uint64_t count, min, max, total;
};
// The order of the calls is the wire order. The same list serves a const record when writing and a
// mutable one when reading, so reordering it changes both directions at once and breaks streams
// from other builds.
constexpr auto StatFields = [](auto &io, auto &s) {
    io.le32(s.tag);
    io.be32(s.evt_id);
    io.be64(s.count);
    io.be64(s.min);
    io.be64(s.max);
    io.be64(s.total);
};

// lens packs the title length into the high and the summary length into the low 16 bits; detail
// and suffix lengths have a word each.
struct WireHelp {
    uint32_t tag, evt_id, kind, priority, subj_lo, subj_hi, audience, lens, detail_len, suffix_len;
};
constexpr auto HelpFields = [](auto &io, auto &h) {
    io.le32(h.tag);
    io.be32(h.evt_id);
    io.be32(h.kind);
    io.be32(h.priority);
    io.be32(h.subj_lo);
    io.be32(h.subj_hi);
    io.be32(h.audience);
    io.be32(h.lens);
    io.be32(h.detail_len);
    io.be32(h.suffix_len);
};
// What older writers sent: no priority, subject, audience, detail or suffix.
constexpr auto OldHelpFields = [](auto &io, auto &h) {
    io.le32(h.tag);
    io.be32(h.evt_id);
    io.be32(h.kind);
    io.be32(h.lens);
};

// size is the length of the whole array, while count is only the number of records in this object,
// because an array may be spread over several chunks.
struct WireArray {
    uint32_t tag, size, count;
};
constexpr auto ArrayFields = [](auto &io, auto &a) {
    io.le32(a.tag);
    io.be32(a.size);
    io.be32(a.count);
};

// obj_type and evt_id give the stream position at which the chunk starts, not the one it leaves
// behind.
struct WireChunk {
    uint32_t tag, obj_type, evt_id;
};
constexpr auto ChunkFields = [](auto &io, auto &c) {
    io.le32(c.tag);
    io.be32(c.obj_type);
    io.be32(c.evt_id);
};

// Has no tag of its own: it stands directly behind the chunk header of a start chunk and is
// followed by the table's help record.
struct WireTblHdr {
    uint32_t tbl_id;
    uint64_t time_reset;
    uint32_t array_sz;
};
constexpr auto TblHdrFields = [](auto &io, auto &t) {
    io.be32(t.tbl_id);
    io.be64(t.time_reset);
    io.be32(t.array_sz);
};

// The codec's result is dropped, so the caller must have checked that buf holds the whole record.
// len is only the writer's bound and may exceed the record.
template <typename F, typename T> void put(F fields, const T &rec, uint8_t *buf, uint32_t len)
{
    ZrByteWriter w(buf, len);
    (void)ZrEncodeFields(fields, rec, w);
}

// As with put, callers compare the length with the header constant first; a short buffer would not
// be reported from here.
template <typename F, typename T> void get(F fields, T &rec, const uint8_t *buf, uint32_t len)
{
    ZrByteReader r(buf, len);
    (void)ZrDecodeFields(fields, rec, r);
}

// Needs 4 readable bytes. It lets the help reader choose between the two header layouts before
// decoding either.
uint32_t peek_tag(const uint8_t *buf) { return ZrByteReader(buf, 4).le32(); }

// The padded length of a help record whose header and texts take len
// bytes: 1 to 4 'H' bytes always follow.
uint64_t padded(uint64_t len) { return (len & ~uint64_t{3}) + 4; }

// The text of a record: its NUL must stand where its length says.
bool take_text(const uint8_t *p, uint32_t len, char **out)
{
    *out = nullptr;
    // Reads the byte behind the text, so the caller must already have checked that len + 1 bytes
    // are there.
    if (p[len] != 0)
        return false;
    // An empty text comes out as a null pointer. The writer sends a missing text with length 0, so
    // missing and empty are the same after a transfer.
    if (len == 0)
        return true;
    *out = kelstat_strndup(reinterpret_cast<const char *>(p), len);
    return *out != nullptr;
}

// Moves a decoded entry into a slot, freeing what the slot owned.
void place_help(kelstat_help_t *slot, kelstat_help_t *h)
{
    // Whether an entry lies in an allocated array is a property of the slot, so that bit is saved
    // before the slot is overwritten, while the text flag comes from the new entry. Afterwards the
    // slot owns the texts and the caller must not free *h.
    uint8_t in_array = slot->kelstat_hlp_alloc & KELSTAT_HLP_IN_ARRAY;
    kelstat_help_free(slot);
    *slot = *h;
    slot->kelstat_hlp_alloc = static_cast<uint8_t>((h->kelstat_hlp_alloc & KELSTAT_HLP_TEXTS) | in_array);
}

int array_put(const kelstat_t *values, const kelstat_help_t *help, uint32_t size, uint32_t start, uint32_t *next,
              uint8_t *buf, uint32_t sz, uint32_t *used)
{
    *used = 0;
    // Both null or both given is refused, since the choice of array decides the tag and the record
    // writer.
    if ((values == nullptr) == (help == nullptr))
        return KELSTAT_EINVAL;
    if (start >= size)
        return KELSTAT_ENOENT;
    if (sz < kArrHdrLen)
        return KELSTAT_E2SMALL;
    uint32_t off = kArrHdrLen;
    uint32_t i = start;
    // Writes records behind the space left for the header until one does not fit. With 40-byte
    // statistics and sz 100, two records end at 12 + 80 = 92 and the third would need 132, so
    // *next becomes 2 and *used 92.
    for (; i < size; i++) {
        uint32_t u = 0;
        int r = values != nullptr ? kelstat_to_net(&values[i], i, buf + off, sz - off, &u)
                                  : kelstat_help_to_net(&help[i], i, buf + off, sz - off, &u);
        // A full buffer is the normal end of a partial array; other errors, such as an overlong
        // help text, fail the whole call.
        if (r == KELSTAT_E2SMALL)
            break;
        if (r != 0)
            return r;
        off += u;
    }
    // Success means at least one record was sent. An object with none would leave the caller
    // asking for the same index forever.
    if (i == start)
        return KELSTAT_E2SMALL;
    // The header is written last because the record count is known only now.
    put(ArrayFields, WireArray{tag_of(values != nullptr ? kObjValues : kObjHelpArray), size, i - start}, buf, sz);
    *next = i < size ? i : KELSTAT_EVT_ID_DONE;
    *used = off;
    return 0;
}

// One table chunk (the library lock held).
int tbl_put(kelstat_net_strm_t *s, uint8_t *buf, uint32_t sz, uint32_t *used)
{
    *used = 0;
    kelstat_tbl_t *t = s->kelstat_tbl;
    // A new stream and an explicit start are the same case, and the chunk on the wire then carries
    // type 2.
    uint32_t type = s->kelstat_obj_type == kStrmNew ? kStrmStart : s->kelstat_obj_type;
    // A null table is the regular end of a stream: completing the last table leaves its null next
    // pointer here.
    if (t == nullptr || type < kStrmStart || type > kStrmHelp)
        return KELSTAT_ENOENT;
    if (sz < kChunkHdrLen)
        return KELSTAT_E2SMALL;
    // Captured now because type and evt move on while the chunk is filled, but the header must
    // name the starting position.
    const WireChunk hdr{tag_of(kObjChunk), type, s->kelstat_evt_id};
    uint32_t evt = s->kelstat_evt_id;
    uint32_t off = kChunkHdrLen;
    bool full = false;
    if (type == kStrmStart) {
        uint32_t u = 0;
        uint32_t room = sz - off;
        if (room < kTblHdrLen)
            return KELSTAT_E2SMALL;
        // The help record goes in first, behind the room kept for the table header, because it may
        // fail to fit. The start part cannot be split: header, table header and help record must
        // share one chunk.
        int r = kelstat_help_to_net(&t->kelstat_help, KELSTAT_EVT_ID_TBL, buf + off + kTblHdrLen, room - kTblHdrLen, &u);
        if (r != 0)
            return r;
        put(TblHdrFields, WireTblHdr{t->kelstat_tbl_id, static_cast<uint64_t>(t->kelstat_time_reset), t->kelstat_array_sz},
            buf + off, kTblHdrLen);
        off += kTblHdrLen + u;
        type = kStrmValues;
        evt = 0;
    }
    // Each array continues while it has records left and room remains; an
    // array that completes hands over to the next in the same chunk.
    for (; !full && (type == kStrmValues || type == kStrmHelp);) {
        const kelstat_t *values = type == kStrmValues ? t->kelstat_array : nullptr;
        const kelstat_help_t *help = type == kStrmHelp ? t->kelstat_help_array : nullptr;
        uint32_t next = KELSTAT_EVT_ID_DONE;
        // A missing array or a size of 0 leaves next at DONE, so the stream passes over that array
        // without writing an object for it.
        if ((values != nullptr || help != nullptr) && t->kelstat_array_sz != 0) {
            uint32_t u = 0;
            int r = array_put(values, help, t->kelstat_array_sz, evt, &next, buf + off, sz - off, &u);
            // When something is already in the chunk, the array that did not fit waits for the
            // next one, with type and evt still naming its position. When only the chunk header is
            // there, not even one record fits, and the error is returned so that the caller does
            // not loop without progress.
            if (r == KELSTAT_E2SMALL && off > kChunkHdrLen)
                break;
            if (r != 0)
                return r;
            off += u;
        }
        // Take three statistics, a 48-byte table help record and 200-byte buffers. The first chunk
        // takes 12 + 16 + 48 = 76 bytes, then 12 + 80 for two values, 168 in all, and the stream
        // stands at type 3, index 2. The next chunk sends the last value (12 + 12 + 40 = 64 bytes)
        // and goes on with the help array in the remaining room.
        if (next != KELSTAT_EVT_ID_DONE) {
            evt = next;
            full = true;
        } else if (type == kStrmValues) {
            type = kStrmHelp;
            evt = 0;
        } else {
            // The table is complete: the stream moves to the next one and the
            // chunk ends.
            t = t->kelstat_tbl_next;
            type = kStrmNew;
            evt = KELSTAT_EVT_ID_DONE;
        }
    }
    put(ChunkFields, hdr, buf, kChunkHdrLen);
    // The stream is changed only here, after every error return, so a failed call can be repeated
    // from the same position with a larger buffer.
    s->kelstat_tbl = t;
    s->kelstat_obj_type = type;
    s->kelstat_evt_id = evt;
    *used = off;
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Writers.

int kelstat_to_net(const kelstat_t *kelstat, uint32_t kelstat_evt_id, void *net_buff, uint32_t net_buff_sz,
                   uint32_t *net_buff_sz_used)
{
    *net_buff_sz_used = kStatLen;
    if (net_buff_sz < kStatLen)
        return KELSTAT_E2SMALL;
    // Recorders take no lock, so each field is loaded atomically. The four values may still come
    // from different moments of a running update.
    WireStat w{tag_of(kObjStat),
               kelstat_evt_id,
               static_cast<uint64_t>(__atomic_load_n(&kelstat->kelstat_count, __ATOMIC_RELAXED)),
               static_cast<uint64_t>(__atomic_load_n(&kelstat->kelstat_min, __ATOMIC_RELAXED)),
               static_cast<uint64_t>(__atomic_load_n(&kelstat->kelstat_max, __ATOMIC_RELAXED)),
               static_cast<uint64_t>(__atomic_load_n(&kelstat->kelstat_total, __ATOMIC_RELAXED))};
    put(StatFields, w, static_cast<uint8_t *>(net_buff), kStatLen);
    return 0;
}

int kelstat_help_to_net(const kelstat_help_t *kelstat_help, uint32_t kelstat_evt_id, void *net_buff,
                        uint32_t net_buff_sz, uint32_t *net_buff_sz_used)
{
    const kelstat_help_t *h = kelstat_help;
    const char *texts[4] = {h->kelstat_title, h->kelstat_summary, h->kelstat_detail, h->kelstat_suffix};
    size_t lens[4];
    uint64_t len = kHelpHdrLen;
    // The longest record is 40 + 4 * 65536 = 262184 bytes, padded to 262188. That fits 32 bits and
    // also a start chunk within KELSTAT_NETBUFF_MAX.
    for (int i = 0; i < 4; i++) {
        lens[i] = kelstat_text_len(texts[i]);
        if (lens[i] > kMaxTextLen)
            return KELSTAT_EINVAL;
        len += lens[i] + 1;
    }
    // Four empty texts give 44 bytes and a 48-byte record: an already aligned length still gets
    // four bytes of padding.
    uint64_t total = padded(len);
    *net_buff_sz_used = static_cast<uint32_t>(total);
    if (total > net_buff_sz)
        return KELSTAT_E2SMALL;
    uint8_t *buf = static_cast<uint8_t *>(net_buff);
    // Filling the whole record first means that whatever the header and texts do not overwrite is
    // the padding.
    linuxif_memset(buf, 'H', total);
    WireHelp w{tag_of(kObjHelp),
               kelstat_evt_id,
               static_cast<uint32_t>(h->kelstat_type),
               static_cast<uint32_t>(h->kelstat_priority),
               static_cast<uint32_t>(h->kelstat_subject),
               static_cast<uint32_t>(h->kelstat_subject >> 32),
               h->kelstat_audience,
               static_cast<uint32_t>(lens[0] << 16 | lens[1]),
               static_cast<uint32_t>(lens[2]),
               static_cast<uint32_t>(lens[3])};
    ZrByteWriter wr(buf, static_cast<size_t>(total));
    (void)ZrEncodeFields(HelpFields, w, wr);
    for (int i = 0; i < 4; i++) {
        wr.bytes(texts[i], lens[i]);
        wr.u8(0);
    }
    return 0;
}

int kelstat_array_to_net(const kelstat_t *kelstat_array, const kelstat_help_t *kelstat_help_array,
                         uint32_t kelstat_array_sz, uint32_t kelstat_evt_idStart, uint32_t *kelstat_evt_idNext,
                         void *net_buff, uint32_t net_buff_sz, uint32_t *net_buff_sz_used)
{
    return array_put(kelstat_array, kelstat_help_array, kelstat_array_sz, kelstat_evt_idStart, kelstat_evt_idNext,
                     static_cast<uint8_t *>(net_buff), net_buff_sz, net_buff_sz_used);
}

int kelstat_tbl_to_net(kelstat_net_strm_t *kelstat_net_strm, void *net_buff, uint32_t net_buff_sz,
                       uint32_t *net_buff_sz_used)
{
    // The lock covers one chunk. Between calls the stream keeps a plain table pointer, so the
    // table must stay alive until the stream has left it.
    KELSTAT_LOCK();
    int r = tbl_put(kelstat_net_strm, static_cast<uint8_t *>(net_buff), net_buff_sz, net_buff_sz_used);
    kelstat_unlock();
    return r;
}

// ---------------------------------------------------------------------------
// Readers. A reader never looks past net_buff_sz: an object that claims
// more than was given is 7, one that contradicts itself 22.

int kelstat_fm_net(kelstat_t *kelstat, uint32_t *kelstat_evt_id, const void *net_buff, uint32_t net_buff_sz,
                   uint32_t *net_buff_sz_used)
{
    *net_buff_sz_used = 0;
    if (net_buff_sz < kStatLen)
        return KELSTAT_E2SMALL;
    WireStat w{};
    get(StatFields, w, static_cast<const uint8_t *>(net_buff), kStatLen);
    if (tag_type(w.tag) != kObjStat)
        return KELSTAT_EINVAL;
    *kelstat_evt_id = w.evt_id;
    kelstat->kelstat_count = static_cast<int64_t>(w.count);
    kelstat->kelstat_min = static_cast<int64_t>(w.min);
    kelstat->kelstat_max = static_cast<int64_t>(w.max);
    kelstat->kelstat_total = static_cast<int64_t>(w.total);
    *net_buff_sz_used = kStatLen;
    return 0;
}

// *kelstat_help must be initialized, zeroed at least, because place_help frees the texts it holds.
// It is replaced only when the whole record has been decoded; on error it stays as it was.
int kelstat_help_fm_net(kelstat_help_t *kelstat_help, uint32_t *kelstat_evt_id, const void *net_buff,
                        uint32_t net_buff_sz, uint32_t *net_buff_sz_used)
{
    *net_buff_sz_used = 0;
    const uint8_t *buf = static_cast<const uint8_t *>(net_buff);
    if (net_buff_sz < 4)
        return KELSTAT_E2SMALL;
    int64_t type = tag_type(peek_tag(buf));
    if (type < 0 || type > kObjHelp)
        return KELSTAT_EINVAL;
    // Types 0 to 6 all select the older layout.
    bool old = type != kObjHelp;
    uint32_t hdr_len = old ? kOldHelpHdrLen : kHelpHdrLen;
    if (net_buff_sz < hdr_len)
        return KELSTAT_E2SMALL;
    // Zeroing matters for the older layout: its field list does not touch priority, subject,
    // audience, detail and suffix lengths, which therefore read as 0.
    WireHelp w{};
    if (old)
        get(OldHelpFields, w, buf, hdr_len);
    else
        get(HelpFields, w, buf, hdr_len);
    uint32_t lens[4] = {w.lens >> 16, w.lens & 0xFFFFu, w.detail_len, w.suffix_len};
    int ntexts = old ? 2 : 4;
    // The sum is kept in 64 bits because the detail and suffix lengths are full 32-bit values from
    // the stream and could wrap a 32-bit sum past the check below.
    uint64_t len = hdr_len;
    for (int i = 0; i < ntexts; i++)
        len += uint64_t{lens[i]} + 1;
    uint64_t total = padded(len);
    if (total > net_buff_sz)
        return KELSTAT_E2SMALL;
    kelstat_help_t h{};
    char *texts[4] = {nullptr, nullptr, nullptr, nullptr};
    uint64_t off = hdr_len;
    bool ok = true;
    // Stops at the first bad text; the later pointers stay null.
    for (int i = 0; i < ntexts && ok; i++) {
        ok = take_text(buf + off, lens[i], &texts[i]);
        off += uint64_t{lens[i]} + 1;
    }
    h.kelstat_title = texts[0];
    h.kelstat_summary = texts[1];
    h.kelstat_detail = texts[2];
    h.kelstat_suffix = texts[3];
    // Set before the check so that kelstat_help_free also releases the texts copied before a
    // failure.
    h.kelstat_hlp_alloc = KELSTAT_HLP_TEXTS;
    if (!ok) {
        kelstat_help_free(&h);
        return KELSTAT_EINVAL;
    }
    h.kelstat_type = static_cast<kelstat_type_t>(w.kind);
    h.kelstat_priority = static_cast<int32_t>(w.priority);
    h.kelstat_subject = uint64_t{w.subj_hi} << 32 | w.subj_lo;
    h.kelstat_audience = w.audience;
    place_help(kelstat_help, &h);
    *kelstat_evt_id = w.evt_id;
    *net_buff_sz_used = static_cast<uint32_t>(total);
    return 0;
}

int kelstat_array_fm_net(kelstat_t **kelstat_array, kelstat_help_t **kelstat_help_array, uint32_t *kelstat_array_sz,
                         const void *net_buff, uint32_t net_buff_sz, uint32_t *net_buff_sz_used)
{
    *net_buff_sz_used = 0;
    const uint8_t *buf = static_cast<const uint8_t *>(net_buff);
    if (net_buff_sz < kArrHdrLen)
        return KELSTAT_E2SMALL;
    WireArray a{};
    get(ArrayFields, a, buf, kArrHdrLen);
    int64_t type = tag_type(a.tag);
    // A statistic record also has type 5, so the tag alone does not tell it from a help array; the
    // position in the stream does. A count above the size contradicts itself, because each index
    // is sent once.
    if ((type != kObjValues && type != kObjHelpArray) || a.size == 0 || a.count > a.size ||
        (*kelstat_array_sz != 0 && *kelstat_array_sz != a.size))
        return KELSTAT_EINVAL;
    if (type == kObjValues && *kelstat_array == nullptr) {
        // Keeps the byte size of the array within 32 bits.
        if (a.size >= UINT32_MAX / sizeof(kelstat_t))
            return KELSTAT_EINVAL;
        *kelstat_array = static_cast<kelstat_t *>(kelstat_mem_alloc(size_t{a.size} * sizeof(kelstat_t)));
        if (*kelstat_array == nullptr)
            return KELSTAT_ENOMEM;
        // Indexes that have not arrived yet look like unused statistics, with the minimum at the
        // largest value so that any sample lowers it.
        for (uint32_t i = 0; i < a.size; i++)
            (*kelstat_array)[i] = kelstat_t{0, INT64_MAX, 0, 0};
    }
    if (type == kObjHelpArray && *kelstat_help_array == nullptr &&
        (*kelstat_help_array = kelstat_help_array_alloc(a.size)) == nullptr)
        return KELSTAT_ENOMEM;
    *kelstat_array_sz = a.size;
    uint32_t off = kArrHdrLen;
    // Records are stored by their own event id, not by their place in the object, so the parts of
    // an array can arrive in separate chunks. On an error the records stored so far, and an array
    // allocated above, stay with the caller.
    for (uint32_t n = 0; n < a.count; n++) {
        uint32_t evt = 0, u = 0;
        int r;
        if (type == kObjValues) {
            kelstat_t k;
            r = kelstat_fm_net(&k, &evt, buf + off, net_buff_sz - off, &u);
            if (r == 0 && evt >= a.size)
                r = KELSTAT_EINVAL;
            if (r == 0)
                (*kelstat_array)[evt] = k;
        } else {
            kelstat_help_t h{};
            r = kelstat_help_fm_net(&h, &evt, buf + off, net_buff_sz - off, &u);
            // The index comes from the stream and is checked before it selects a slot; the decoded
            // texts are freed because no slot takes them over.
            if (r == 0 && evt >= a.size) {
                kelstat_help_free(&h);
                r = KELSTAT_EINVAL;
            }
            if (r == 0)
                place_help(&(*kelstat_help_array)[evt], &h);
        }
        if (r != 0)
            return r;
        off += u;
    }
    *net_buff_sz_used = off;
    return 0;
}

// net_buff_sz must be the exact length of the chunk: the bytes up to its end are read as array
// objects, so trailing bytes would be taken for another object.
int kelstat_tbl_fm_net(kelstat_tbl_t *kelstat_tbl, const void *net_buff, uint32_t net_buff_sz,
                       uint32_t *net_buff_sz_used)
{
    *net_buff_sz_used = 0;
    const uint8_t *buf = static_cast<const uint8_t *>(net_buff);
    if (net_buff_sz < kChunkHdrLen)
        return KELSTAT_E2SMALL;
    WireChunk c{};
    get(ChunkFields, c, buf, kChunkHdrLen);
    if (tag_type(c.tag) != kObjChunk || c.obj_type == 1 || c.obj_type > kStrmHelp)
        return KELSTAT_EINVAL;
    KELSTAT_LOCK();
    kelstat_tbl_t *t = kelstat_tbl;
    uint32_t off = kChunkHdrLen;
    int r = 0;
    if (c.obj_type == kStrmNew || c.obj_type == kStrmStart) {
        WireTblHdr th{};
        if (net_buff_sz - off < kTblHdrLen) {
            r = KELSTAT_E2SMALL;
        } else {
            get(TblHdrFields, th, buf + off, kTblHdrLen);
            // A table that already has a size accepts only a stream of that size, since its arrays
            // were allocated for it.
            if (t->kelstat_array_sz != 0 && t->kelstat_array_sz != th.array_sz)
                r = KELSTAT_EINVAL;
        }
        kelstat_help_t h{};
        uint32_t evt = 0, u = 0;
        if (r == 0) {
            off += kTblHdrLen;
            r = kelstat_help_fm_net(&h, &evt, buf + off, net_buff_sz - off, &u);
            if (r == 0 && evt != KELSTAT_EVT_ID_TBL) {
                kelstat_help_free(&h);
                r = KELSTAT_EINVAL;
            }
        }
        // Table header and help record are stored together, only after both have been accepted.
        if (r == 0) {
            place_help(&t->kelstat_help, &h);
            t->kelstat_tbl_id = th.tbl_id;
            t->kelstat_time_reset = static_cast<kelstat_time_t>(th.time_reset);
            t->kelstat_array_sz = th.array_sz;
            off += u;
        }
    }
    // Ends because each decoded object takes at least its 12-byte header. A chunk that resumes in
    // the middle of a table comes straight here and relies on the table's fields from its start
    // chunk.
    while (r == 0 && off < net_buff_sz) {
        kelstat_t *had_values = t->kelstat_array;
        kelstat_help_t *had_help = t->kelstat_help_array;
        uint32_t u = 0;
        r = kelstat_array_fm_net(&t->kelstat_array, &t->kelstat_help_array, &t->kelstat_array_sz, buf + off,
                                 net_buff_sz - off, &u);
        // Ownership is recorded even when r is an error, because the reader may have allocated the
        // array before failing and the table must free it later.
        if (had_values == nullptr && t->kelstat_array != nullptr)
            t->kelstat_tbl_flgs |= KELSTAT_TBL_ARRAY;
        if (had_help == nullptr && t->kelstat_help_array != nullptr)
            t->kelstat_tbl_flgs |= KELSTAT_TBL_HELP;
        off += u;
    }
    kelstat_unlock();
    if (r == 0)
        *net_buff_sz_used = off;
    return r;
}

// ---------------------------------------------------------------------------
// Control.

int _kelstat_ctrl(kelstat_grp_t *kelstat_grp, kelstat_netbuff_t *nb)
{
    // Table id 0 in a request selects the first table. The table is looked up by id on each
    // request, so no pointer is kept between requests.
    uint32_t id = nb->kelnb_tbl_id == 0 ? KELSTAT_TBL_ID_FIRST : nb->kelnb_tbl_id;
    kelstat_tbl_t *t = _kelstat_grp_find_tbl(kelstat_grp, id);
    uint32_t used = 0;
    int r = 0;
    switch (nb->kelnb_ctrl_id) {
    case KELSTAT_IOCTL_TBLNM_GET:
    case KELSTAT_IOCTL_GRP_GET:
        break;
    case KELSTAT_IOCTL_TBL_GET: {
        kelstat_net_strm_t s{t, nb->kelnb_obj_type, nb->kelnb_evt_id};
        r = tbl_put(&s, nb->kelnb_buff, nb->kelnb_buff_sz_alloc, &used);
        if (r == 0) {
            // Hands the new position back in the request fields; the caller repeats the request
            // with them to get the next chunk.
            t = s.kelstat_tbl;
            nb->kelnb_obj_type = s.kelstat_obj_type;
            nb->kelnb_evt_id = s.kelstat_evt_id;
        }
        break;
    }
    case KELSTAT_IOCTL_STAT_GET:
        if (t == nullptr || t->kelstat_array == nullptr || nb->kelnb_evt_id >= t->kelstat_array_sz)
            r = KELSTAT_ENOENT;
        else
            r = kelstat_to_net(&t->kelstat_array[nb->kelnb_evt_id], nb->kelnb_evt_id, nb->kelnb_buff,
                               nb->kelnb_buff_sz_alloc, &used);
        break;
    case KELSTAT_IOCTL_GRP_RESET:
        _kelstat_grp_reset(kelstat_grp, KELSTAT_ARR_ALL);
        break;
    // Resets only the current values of one table, whereas the group reset above covers every
    // array.
    case KELSTAT_IOCTL_TBL_RESET:
        if (t == nullptr)
            r = KELSTAT_ENOENT;
        else
            _kelstat_tbl_reset(t, KELSTAT_ARR_CURR);
        break;
    default:
        r = KELSTAT_EINVAL;
        break;
    }
    // After the last table this returns id 0. A caller must stop there, since sending 0 back
    // starts again at the first table.
    nb->kelnb_tbl_id = t != nullptr ? t->kelstat_tbl_id : 0;
    // Needed because kelstat_to_net reports 40 bytes even when the record did not fit.
    nb->kelnb_buff_sz_used = r == 0 ? used : 0;
    return r;
}

int kelstat_ctrl(kelstat_grp_t *kelstat_grp, kelstat_netbuff_t *kelstat_netbuff)
{
    KELSTAT_LOCK();
    int r = _kelstat_ctrl(kelstat_grp, kelstat_netbuff);
    kelstat_unlock();
    return r;
}

// Works on a kernel copy of the request and a kernel data buffer, so the statistics code never
// touches user memory.
int kelstat_kern_ioctl(unsigned long argp)
{
    kelstat_netbuff_ctrl_t c;
    void *uaddr = reinterpret_cast<void *>(argp);
    if (linuxif_copy_from_user(&c, uaddr, sizeof c) != 0) {
        ZRTRACE(perf_log, 0x10, "KELSTAT_CTL_ioctl: copyin failed s=0x%p d=0x%p sz=%d", uaddr,
                static_cast<void *>(&c), static_cast<int>(sizeof c));
        return ZR_EFAULT;
    }
    // The caller chooses the size; larger buffers are served in chunks of
    // the cap, so one request never asks the kernel for more.
    uint32_t size = c.kelnb_buff_sz_alloc < KELSTAT_NETBUFF_MAX ? c.kelnb_buff_sz_alloc : KELSTAT_NETBUFF_MAX;
    // The buffer carries the capped size, which is what _kelstat_ctrl sees as the room available.
    kelstat_netbuff_t *nb = kelstat_netbuff_alloc(size);
    if (nb == nullptr)
        return ZR_ENOMEM;
    nb->kelnb_ctrl_id = c.kelnb_ctrl_id;
    nb->kelnb_tbl_id = c.kelnb_tbl_id;
    nb->kelnb_evt_id = c.kelnb_evt_id;
    nb->kelnb_obj_type = c.kelnb_obj_type;
    // Only the operation itself runs under the lock. The copies to user memory can fault and
    // sleep, and they need just the private buffer, so they come after the unlock.
    KELSTAT_LOCK();
    int r = _kelstat_ctrl(&kelstat_grp_qvfs, nb);
    kelstat_unlock();
    // On a library error nothing is copied back, so the caller's record keeps its old position and
    // the request can be repeated.
    if (r == 0) {
        c.kelnb_tbl_id = nb->kelnb_tbl_id;
        c.kelnb_evt_id = nb->kelnb_evt_id;
        c.kelnb_obj_type = nb->kelnb_obj_type;
        c.kelnb_buff_sz_used = nb->kelnb_buff_sz_used;
        void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(c.kelnb_buff));
        if (linuxif_copy_to_user(uaddr, &c, sizeof c) != 0) {
            r = ZR_EFAULT;
        } else if (linuxif_copy_to_user(data, nb->kelnb_buff, c.kelnb_buff_sz_used) != 0) {
            ZRTRACE(perf_log, 0x10, "KELSTAT_CTL_ioctl: copyout 2 failed s=0x%p d=0x%p sz=%d",
                    static_cast<void *>(nb->kelnb_buff), data, static_cast<int>(c.kelnb_buff_sz_used));
            r = ZR_EFAULT;
        }
    }
    kelstat_netbuff_free(&nb);
    return r;
}
