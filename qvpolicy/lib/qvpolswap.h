// The third direction of a record's field list: converting the record in
// place between host order and the order its bytes travel in, for a peer
// that keeps received bytes in the record's own memory (the daemon). The
// records converted so are laid out in memory as they travel (see the
// layout checks beside them), so the field list that drives the codec
// drives this too: fields the codec writes big-endian are swapped on a
// little-endian host, texts, bytes and fields that travel in the sender's
// order are left as they are. Converting twice gives the record back.
#pragma once
#include <endian.h>
#include <cstddef>
#include <cstdint>
#include "include/bytecodec.h"

struct PolSwapIO {
    void u8(uint8_t &) {}
    void be16(uint16_t &v) { v = htobe16(v); }
    void be24(uint32_t &) = delete;     // no record here has one
    void be32(uint32_t &v) { v = htobe32(v); }
    void be64(uint64_t &v) { v = htobe64(v); }
    void le16(uint16_t &v) { v = htole16(v); }
    void le32(uint32_t &v) { v = htole32(v); }
    void bytes(void *, size_t) {}
    template <size_t N> void text(char (&)[N], size_t) {}
    void pad(size_t) {}
    void untaken16(uint16_t &v) { be16(v); }
    void untaken32(uint32_t &v) { be32(v); }
    void untaken64(uint64_t &v) { be64(v); }
};

template <typename Fields, typename T> void PolSwapFields(Fields f, T &rec)
{
    PolSwapIO io;
    f(io, rec);
}

// Signed fields travel as their two's-complement bits, in all three
// directions.
inline void s16(ZrEncodeIO &io, int16_t v) { io.be16(static_cast<uint16_t>(v)); }
inline void s16(ZrDecodeIO &io, int16_t &v)
{
    uint16_t u = 0;
    io.be16(u);
    v = static_cast<int16_t>(u);
}
inline void s16(PolSwapIO &io, int16_t &v)
{
    uint16_t u = static_cast<uint16_t>(v);
    io.be16(u);
    v = static_cast<int16_t>(u);
}
inline void s32(ZrEncodeIO &io, int32_t v) { io.be32(static_cast<uint32_t>(v)); }
inline void s32(ZrDecodeIO &io, int32_t &v)
{
    uint32_t u = 0;
    io.be32(u);
    v = static_cast<int32_t>(u);
}
inline void s32(PolSwapIO &io, int32_t &v)
{
    uint32_t u = static_cast<uint32_t>(v);
    io.be32(u);
    v = static_cast<int32_t>(u);
}
inline void s64(ZrEncodeIO &io, int64_t v) { io.be64(static_cast<uint64_t>(v)); }
inline void s64(ZrDecodeIO &io, int64_t &v)
{
    uint64_t u = 0;
    io.be64(u);
    v = static_cast<int64_t>(u);
}
inline void s64(PolSwapIO &io, int64_t &v)
{
    uint64_t u = static_cast<uint64_t>(v);
    io.be64(u);
    v = static_cast<int64_t>(u);
}
