// The name server's heartbeat query over UDP and its reply: a 72-byte
// big-endian header, and in the reply a packed list of the file-system
// managers the name server knows. The probe and the stand-in both encode and
// decode through the field lists below. Header-only, no allocation.
#pragma once
#include <netinet/in.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "include/bytecodec.h"

enum {
    NSS_MSG_SIZE = 72,
    NSS_FSS_HDR_SIZE = 32,          // an entry's fixed part; the name follows
    NSS_TYPE_HB_QUERY = 9,
    NSS_TYPE_HB_REPLY = 129,
    NSS_QUERY_DATA16 = 0x101A,
    NSS_REVISION = 0x00000102,
    NSS_DATA16_PACKED = 0x0001,     // the reply's list is packed
    NSFM_FLAG_HA_SHARED = 0x0008,
    NSS_NAME_MAX = 255,
    NSS_REPLY_MAX = 65536,          // what the probe reads of one reply
};

typedef struct nss_msg {
    uint8_t nsm_type;
    uint8_t nsm_status;
    uint16_t nsm_data16;
    uint32_t nsm_fss_count;
    uint32_t nsm_revision;
    uint32_t nsm_coord_sum;
    uint32_t nsm_version;
    uint32_t nsm_data32_2;
    uint64_t nsm_age;
    uint64_t nsm_seqno;
    struct in6_addr nsm_id;         // the querying host's own address
    struct in6_addr nsm_dest;
} nss_msg_t;

// One entry of the reply. nsfm_name_len says where the next entry begins
// (32 + nsfm_name_len bytes on); the name is read from nsfm_fss.
typedef struct nss_fss_msg {
    struct in6_addr nsfm_ipaddr;
    uint32_t nsfm_pid;
    uint16_t nsfm_port;
    uint16_t nsfm_type;
    uint16_t nsfm_svc_pri;
    uint16_t nsfm_name_len;
    uint16_t nsfm_flags;
    uint16_t nsfm_unused;
    char nsfm_fss[NSS_NAME_MAX + 1];
} nss_fss_msg_t;

namespace nsshb_fields {
constexpr auto Msg = [](auto &io, auto &m) {
    io.u8(m.nsm_type);
    io.u8(m.nsm_status);
    io.be16(m.nsm_data16);
    io.be32(m.nsm_fss_count);
    io.be32(m.nsm_revision);
    io.be32(m.nsm_coord_sum);
    io.be32(m.nsm_version);
    io.be32(m.nsm_data32_2);
    io.be64(m.nsm_age);
    io.be64(m.nsm_seqno);
    io.bytes(m.nsm_id.s6_addr, 16);
    io.bytes(m.nsm_dest.s6_addr, 16);
};
constexpr auto FssHdr = [](auto &io, auto &e) {
    io.bytes(e.nsfm_ipaddr.s6_addr, 16);
    io.be32(e.nsfm_pid);
    io.be16(e.nsfm_port);
    io.be16(e.nsfm_type);
    io.be16(e.nsfm_svc_pri);
    io.be16(e.nsfm_name_len);
    io.be16(e.nsfm_flags);
    io.be16(e.nsfm_unused);
};
}  // namespace nsshb_fields

inline int nss_msg_encode(const nss_msg_t *m, uint8_t *out, size_t outsz)
{
    ZrByteWriter w(out, outsz);
    return ZrEncodeFields(nsshb_fields::Msg, *m, w);
}
inline int nss_msg_decode(const uint8_t *in, size_t len, nss_msg_t *m)
{
    memset(m, 0, sizeof *m);
    ZrByteReader r(in, len);
    return ZrDecodeFields(nsshb_fields::Msg, *m, r);
}

// The query the probe sends from the host whose address is `self`.
inline nss_msg_t nss_hb_query(const struct in6_addr &self)
{
    nss_msg_t m;
    memset(&m, 0, sizeof m);
    m.nsm_type = NSS_TYPE_HB_QUERY;
    m.nsm_data16 = NSS_QUERY_DATA16;
    m.nsm_revision = NSS_REVISION;
    m.nsm_id = self;
    return m;
}

// Writes one entry at out: its fixed part, then the name as nsfm_name_len
// bytes (zero-padded when the name is shorter). Bytes written, 0 when it
// does not fit.
inline size_t nss_fss_encode(const nss_fss_msg_t *e, uint8_t *out, size_t outsz)
{
    size_t need = NSS_FSS_HDR_SIZE + size_t{e->nsfm_name_len};
    if (outsz < need)
        return 0;
    ZrByteWriter w(out, outsz);
    if (ZrEncodeFields(nsshb_fields::FssHdr, *e, w) != 0)
        return 0;
    size_t nlen = strnlen(e->nsfm_fss, sizeof e->nsfm_fss);
    if (nlen > e->nsfm_name_len)
        nlen = e->nsfm_name_len;
    w.bytes(e->nsfm_fss, nlen);
    w.zero(e->nsfm_name_len - nlen);
    return w.ok() ? need : 0;
}

// Reads the entry at off of a reply of len bytes into *e. The entry is read
// only when its fixed part and its whole name lie inside the bytes; the name
// stops at its first NUL and is cut at 255 characters. *next gets where the
// next entry begins. 0, or -1 when the entry does not lie inside.
inline int nss_fss_decode(const uint8_t *in, size_t len, size_t off, nss_fss_msg_t *e, size_t *next)
{
    memset(e, 0, sizeof *e);
    if (off > len || len - off < NSS_FSS_HDR_SIZE)
        return -1;
    ZrByteReader r(in + off, len - off);
    if (ZrDecodeFields(nsshb_fields::FssHdr, *e, r) != 0 || r.remaining() < e->nsfm_name_len)
        return -1;
    const uint8_t *name = in + off + NSS_FSS_HDR_SIZE;
    size_t n = 0;
    while (n < e->nsfm_name_len && n < NSS_NAME_MAX && name[n] != 0) {
        e->nsfm_fss[n] = static_cast<char>(name[n]);
        n++;
    }
    e->nsfm_fss[n] = 0;
    *next = off + NSS_FSS_HDR_SIZE + e->nsfm_name_len;
    return 0;
}

// Results of reading a reply.
enum { NSS_HB_OK = 0, NSS_HB_SHORT = -1, NSS_HB_BADTYPE = -2, NSS_HB_UNPACKED = -3 };

// Reads a reply of len bytes: its header into *h, then hands fn each entry,
// in order, while the entry lies inside the bytes (at most nsm_fss_count).
// NSS_HB_OK, or why the reply was refused before any entry.
template <typename Fn> int nss_hb_reply_decode(const uint8_t *in, size_t len, nss_msg_t *h, Fn fn)
{
    if (!in || len < NSS_MSG_SIZE) {
        memset(h, 0, sizeof *h);
        return NSS_HB_SHORT;
    }
    (void)nss_msg_decode(in, len, h);
    if (h->nsm_type != NSS_TYPE_HB_REPLY)
        return NSS_HB_BADTYPE;
    if (!(h->nsm_data16 & NSS_DATA16_PACKED))
        return NSS_HB_UNPACKED;
    size_t off = NSS_MSG_SIZE;
    for (uint32_t i = 0; i < h->nsm_fss_count; i++) {
        nss_fss_msg_t e;
        size_t next = 0;
        if (nss_fss_decode(in, len, off, &e, &next) != 0)
            break;
        fn(e);
        off = next;
    }
    return NSS_HB_OK;
}
