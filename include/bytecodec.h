// The one bounds-checked byte reader and writer behind every wire and on-disk
// record. Header-only and free of exceptions, allocation and standard
// containers, so the kernel client compiles it too.
//
// Errors are sticky: the first access that would leave the buffer marks the
// cursor bad, reads from then on yield zeros and writes are dropped, and the
// caller checks ok() once at the end of a record. No access ever touches a
// byte outside [buf, buf + size).
//
// A record's fields are listed once, in a function template over an "IO"
// (ZrEncodeIO or ZrDecodeIO below), and that one list drives both
// directions, so an encoder and its decoder cannot drift apart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// Bounds, position and the sticky error, shared by the reader and the
// writer; B is the byte type (const for the reader).
template <typename B>
struct ZrByteCursor {
    B *buf;
    size_t size;
    size_t pos;
    bool bad;

    ZrByteCursor(B *b, size_t n) : buf(b), size(b ? n : 0), pos(0), bad(false) {}

    bool ok() const { return !bad; }
    size_t remaining() const { return bad ? 0 : size - pos; }

    // Moves the cursor to an absolute offset; offset == size is allowed (end).
    void seek(size_t off)
    {
        if (off > size)
            bad = true;
        else
            pos = off;
    }

protected:
    // The next n bytes, or null (and the cursor bad) when they do not fit.
    B *take(size_t n)
    {
        if (bad || n > size - pos) {
            bad = true;
            return nullptr;
        }
        B *p = buf + pos;
        pos += n;
        return p;
    }
};

struct ZrByteReader : ZrByteCursor<const uint8_t> {
    ZrByteReader(const void *b, size_t n) : ZrByteCursor(static_cast<const uint8_t *>(b), n) {}

    void skip(size_t n) { (void)take(n); }

    uint8_t u8()
    {
        const uint8_t *p = take(1);
        return p ? p[0] : 0;
    }
    uint16_t be16() { return static_cast<uint16_t>(be(2)); }
    uint32_t be24() { return static_cast<uint32_t>(be(3)); }
    uint32_t be32() { return static_cast<uint32_t>(be(4)); }
    uint64_t be64() { return be(8); }
    uint16_t le16() { return static_cast<uint16_t>(le(2)); }
    uint32_t le32() { return static_cast<uint32_t>(le(4)); }
    uint64_t le64() { return le(8); }

    // Copies n bytes out; on a bounds failure the destination is zeroed.
    void bytes(void *dst, size_t n)
    {
        const uint8_t *p = take(n);
        if (p)
            memcpy(dst, p, n);
        else if (dst && n)
            memset(dst, 0, n);
    }

    // Copies a fixed-width text field into dst (dstsz bytes) and always
    // terminates it, whether or not the field held a NUL.
    void text(char *dst, size_t width, size_t dstsz)
    {
        const uint8_t *p = take(width);
        if (!dst || dstsz == 0)
            return;
        size_t n = 0;
        if (p) {
            size_t lim = width < dstsz - 1 ? width : dstsz - 1;
            while (n < lim && p[n] != 0) {
                dst[n] = static_cast<char>(p[n]);
                n++;
            }
        }
        dst[n] = 0;
    }

private:
    uint64_t be(size_t n)
    {
        const uint8_t *p = take(n);
        uint64_t v = 0;
        if (p)
            for (size_t i = 0; i < n; i++)
                v = (v << 8) | p[i];
        return v;
    }
    uint64_t le(size_t n)
    {
        const uint8_t *p = take(n);
        uint64_t v = 0;
        if (p)
            for (size_t i = n; i-- > 0;)
                v = (v << 8) | p[i];
        return v;
    }
};

struct ZrByteWriter : ZrByteCursor<uint8_t> {
    ZrByteWriter(void *b, size_t n) : ZrByteCursor(static_cast<uint8_t *>(b), n) {}

    void u8(uint8_t v) { put(v, 1, false); }
    void be16(uint16_t v) { put(v, 2, false); }
    void be24(uint32_t v) { put(v, 3, false); }
    void be32(uint32_t v) { put(v, 4, false); }
    void be64(uint64_t v) { put(v, 8, false); }
    void le16(uint16_t v) { put(v, 2, true); }
    void le32(uint32_t v) { put(v, 4, true); }
    void le64(uint64_t v) { put(v, 8, true); }

    void bytes(const void *src, size_t n)
    {
        uint8_t *p = take(n);
        if (p && n)
            memcpy(p, src, n);
    }
    void zero(size_t n)
    {
        uint8_t *p = take(n);
        if (p && n)
            memset(p, 0, n);
    }
    // Writes a text into a fixed-width field: truncated to width - 1
    // characters so the field always holds a terminator, the rest zeroed.
    // Nothing past srcsz bytes of s is read, terminated or not.
    void text(const char *s, size_t width, size_t srcsz = SIZE_MAX)
    {
        uint8_t *p = take(width);
        if (!p || width == 0)
            return;
        size_t n = 0;
        if (s)
            while (n < width - 1 && n < srcsz && s[n] != 0) {
                p[n] = static_cast<uint8_t>(s[n]);
                n++;
            }
        memset(p + n, 0, width - n);
    }

    // Length-prefixed records: note where the record starts, write it with
    // its size field 0, then patch_len16 puts the bytes written since start
    // into the 16-bit field at `at` (big-endian unless little). A length
    // over 16 bits, or a field outside what was written, marks the writer bad.
    void patch_len16(size_t at, size_t start, bool little = false)
    {
        if (bad || start > pos || pos - start > 0xFFFF || at > pos || pos - at < 2) {
            bad = true;
            return;
        }
        uint16_t v = static_cast<uint16_t>(pos - start);
        buf[at] = static_cast<uint8_t>(little ? v : v >> 8);
        buf[at + 1] = static_cast<uint8_t>(little ? v >> 8 : v);
    }

private:
    void put(uint64_t v, size_t n, bool little)
    {
        uint8_t *p = take(n);
        if (!p)
            return;
        for (size_t i = 0; i < n; i++) {
            size_t shift = little ? i * 8 : (n - 1 - i) * 8;
            p[i] = static_cast<uint8_t>(v >> shift);
        }
    }
};

// The encoding side of a field list: each field is written from a (const)
// record.
struct ZrEncodeIO {
    ZrByteWriter &w;
    void u8(uint8_t v) { w.u8(v); }
    void be16(uint16_t v) { w.be16(v); }
    void be24(uint32_t v) { w.be24(v); }
    void be32(uint32_t v) { w.be32(v); }
    void be64(uint64_t v) { w.be64(v); }
    void le16(uint16_t v) { w.le16(v); }
    void le32(uint32_t v) { w.le32(v); }
    void bytes(const void *p, size_t n) { w.bytes(p, n); }
    // A fixed-width text field from a character array of the record.
    template <size_t N> void text(const char (&s)[N], size_t width) { w.text(s, width, N); }
    // Reserved bytes: zero on the wire, skipped when read.
    void pad(size_t n) { w.zero(n); }
    // Fields the peer sends but a reader never takes: written from the
    // record, skipped when read (the record keeps what it had).
    void untaken16(uint16_t v) { w.be16(v); }
    void untaken32(uint32_t v) { w.be32(v); }
    void untaken64(uint64_t v) { w.be64(v); }
};

// The decoding side: each field is read into the record.
struct ZrDecodeIO {
    ZrByteReader &r;
    void u8(uint8_t &v) { v = r.u8(); }
    void be16(uint16_t &v) { v = r.be16(); }
    void be24(uint32_t &v) { v = r.be24(); }
    void be32(uint32_t &v) { v = r.be32(); }
    void be64(uint64_t &v) { v = r.be64(); }
    void le16(uint16_t &v) { v = r.le16(); }
    void le32(uint32_t &v) { v = r.le32(); }
    void bytes(void *p, size_t n) { r.bytes(p, n); }
    template <size_t N> void text(char (&d)[N], size_t width) { r.text(d, width, N); }
    void pad(size_t n) { r.skip(n); }
    void untaken16(uint16_t &) { r.skip(2); }
    void untaken32(uint32_t &) { r.skip(4); }
    void untaken64(uint64_t &) { r.skip(8); }
};

// Runs a field list (a callable taking the IO and the record) in either
// direction: 0, or -1 when the record did not fit the bytes.
template <typename Fields, typename T> int ZrEncodeFields(Fields f, const T &rec, ZrByteWriter &w)
{
    ZrEncodeIO io{w};
    f(io, rec);
    return w.ok() ? 0 : -1;
}
template <typename Fields, typename T> int ZrDecodeFields(Fields f, T &rec, ZrByteReader &r)
{
    ZrDecodeIO io{r};
    f(io, rec);
    return r.ok() ? 0 : -1;
}
