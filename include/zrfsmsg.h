// The 24-byte header in front of every manager, port-mapper, proxy and HA
// message. Held natively in zrfsmsg_t; zrfsmsg_encode/zrfsmsg_decode are the
// only code that touches its bytes. Usable from the kernel client.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "include/bytecodec.h"

enum {
    ZRFSMSG_HDR_SIZE = 24,
    ZRFSMSG_MAX_LEN = 0xFFFFFF,     // the length is 24 bits on the wire
    ZRFSMSG_MAGIC_LEN = 5,
};

// Message classes.
enum {
    MSGCLASS_FSM = 0,       // manager connection and port mapper
    MSGCLASS_ADMIN = 2,     // administrative requests to a manager (admin tap)
    MSGCLASS_DMIG = 4,
    MSGCLASS_RTIO = 5,
    MSGCLASS_HAMGR = 8,
};

enum {
    ZRFSMSG_FLAG_REPLY = 0x01,      // set by the peer in replies; user-space requests send 0
    ZRFSMSG_STATUS_EXTENDED = 255,  // extended_error holds the error number
};

inline constexpr uint8_t ZrfsMsgMagic[ZRFSMSG_MAGIC_LEN] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4};

typedef struct _zrfsmsg {
    uint32_t length;            // total message length, header included (24 bits)
    uint8_t msgclass;
    uint8_t type;
    uint8_t flags;
    uint8_t status;             // 0 success; otherwise a failure, 255: see extended_error
    uint16_t subtype;
    uint16_t extended_error;    // kernel error number or errno of a failed reply
    // Chosen by the sender and copied into the reply by the peer. Nobody on
    // the user side matches replies by cookie, so repeats are harmless; the
    // kernel client uses it to pair replies with waiting requests.
    uint64_t msg_cookie;
} zrfsmsg_t;
typedef zrfsmsg_t msg;

enum {
    ZRFSMSG_OK = 0,
    ZRFSMSG_ESHORT = -1,        // fewer than 24 bytes
    ZRFSMSG_EMAGIC = -2,        // the first five bytes are not the magic
};

// The header's fields in wire order, listed once for both directions. The
// magic comes first: the encoder writes the constant, the decoder reads it
// for the caller to check.
template <typename IO, typename H, typename M> inline void zrfsmsg_fields(IO &io, H &h, M &magic)
{
    io.bytes(magic, ZRFSMSG_MAGIC_LEN);
    io.be24(h.length);
    io.u8(h.msgclass);
    io.u8(h.type);
    io.u8(h.flags);
    io.u8(h.status);
    io.be16(h.subtype);
    io.be16(h.extended_error);
    io.be64(h.msg_cookie);
}

// Writes the 24 header bytes (magic included). Returns 0, or ZRFSMSG_ESHORT
// when out is smaller than a header. The length is masked to 24 bits.
[[nodiscard]] inline int zrfsmsg_encode(const zrfsmsg_t *h, void *out, size_t outsz)
{
    if (outsz < ZRFSMSG_HDR_SIZE)
        return ZRFSMSG_ESHORT;
    zrfsmsg_t c = *h;
    c.length &= ZRFSMSG_MAX_LEN;
    ZrByteWriter w(out, outsz);
    ZrEncodeIO io{w};
    zrfsmsg_fields(io, c, ZrfsMsgMagic);
    return w.ok() ? ZRFSMSG_OK : ZRFSMSG_ESHORT;
}

// Reads a header from the first insz bytes of in. The fields are filled even
// when the magic is wrong, so a caller can report what arrived.
[[nodiscard]] inline int zrfsmsg_decode(const void *in, size_t insz, zrfsmsg_t *h)
{
    memset(h, 0, sizeof *h);
    if (insz < ZRFSMSG_HDR_SIZE)
        return ZRFSMSG_ESHORT;
    ZrByteReader r(in, insz);
    ZrDecodeIO io{r};
    uint8_t magic[ZRFSMSG_MAGIC_LEN];
    zrfsmsg_fields(io, *h, magic);
    if (!r.ok())
        return ZRFSMSG_ESHORT;
    return memcmp(magic, ZrfsMsgMagic, sizeof magic) == 0 ? ZRFSMSG_OK : ZRFSMSG_EMAGIC;
}

// A record behind the header, through its field list (include/bytecodec.h),
// in a message of `size` bytes. Encoding needs a buffer that holds the whole
// message (its header already in place) and the list must fill it exactly;
// decoding refuses a message shorter than `size` and then leaves the record
// zero. 0 or -1.
template <typename F, typename T> int zrfsmsg_put_body(F fields, const T &rec, void *buf, size_t bufsz, size_t size)
{
    ZrByteWriter w(buf, bufsz < size ? 0 : bufsz);
    w.seek(ZRFSMSG_HDR_SIZE);
    return ZrEncodeFields(fields, rec, w) == 0 && w.pos == size ? 0 : -1;
}
template <typename F, typename T> int zrfsmsg_get_body(F fields, T *rec, const void *buf, size_t len, size_t size)
{
    memset(rec, 0, sizeof *rec);
    if (!buf || len < size)
        return -1;
    ZrByteReader r(buf, len);
    r.seek(ZRFSMSG_HDR_SIZE);
    if (ZrDecodeFields(fields, *rec, r) != 0) {
        memset(rec, 0, sizeof *rec);
        return -1;
    }
    return 0;
}

// User-space cookies travel in the sender's own byte order. msg_cookie is
// encoded big-endian, so store the value such that its big-endian bytes are
// the native bytes of the counter.
inline uint64_t zrfsmsg_native_cookie(uint64_t counter)
{
    uint8_t b[8];
    memcpy(b, &counter, sizeof b);
    ZrByteReader r(b, sizeof b);
    return r.be64();
}
