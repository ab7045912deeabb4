// MD5 (RFC 1321) with a seedable initial state. Only the initial state
// differs from the standard; rounds, padding and bit count are RFC 1321's.
// Then the keyed digest of a challenge and the token built on it.
#include "common/qvauthcore.h"
#include <cstring>
#include "include/bytecodec.h"

// Turns a secret key and a 64-bit challenge into four digest words, and packs and checks the
// tokens that carry them. auth_answer_token and auth_token_valid both reach the digest through
// auth_challenge_digest, so the two sides compute it alike. The hash functions share a
// Hash_Context and must run in the order HashInit, HashUpdate, HashFinalize; a finished context
// needs HashInit before it is used again. The digest stays four 32-bit words until a token is
// encoded or compared, when it becomes big-endian bytes.
ZR_COMMON_NS_BEGIN

int TestForLittleEndian(void)
{
    const uint32_t one = 1;
    uint8_t b;
    memcpy(&b, &one, 1);
    return b == 1;
}

void HashInit(Hash_Context *c, uint32_t systemNumber1, uint32_t systemNumber2)
{
    // Clearing comes first: it zeroes the bit count and bytesInBuffer that HashUpdate builds on,
    // and would erase the seeded state if it ran later.
    memset(c, 0, sizeof *c);
    qvauth_seed_state(c->state, systemNumber1, systemNumber2);
    c->littleEndian = TestForLittleEndian();
}

// n must be 1 to 31, since a shift by 32 is undefined; the S table stays within 4 to 23.
static inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void HashTransform(uint32_t state[4], const uint8_t block[64])
{
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const unsigned S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t x[16];
    ZrByteReader r(block, 64);
    for (int i = 0; i < 16; i++)
        x[i] = r.le32();
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; i++) {
        uint32_t f;
        unsigned g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The four registers rotate one place per step. t saves d, which may become the new a only
        // after the sum has used the old a.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + x[g], S[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void HashUpdate(Hash_Context *c, const void *dataPtr, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(dataPtr);
    uint64_t bits = (static_cast<uint64_t>(c->count[1]) << 32 | c->count[0]) + static_cast<uint64_t>(len) * 8u;
    c->count[0] = static_cast<uint32_t>(bits);
    c->count[1] = static_cast<uint32_t>(bits >> 32);
    while (len > 0) {
        // Between calls bytesInBuffer is 0 to 63, as a full block is hashed at once. With 60 bytes
        // held and 10 new ones, 4 complete the block and 6 stay.
        size_t take = 64 - c->bytesInBuffer;
        if (take > len)
            take = len;
        memcpy(c->buffer + c->bytesInBuffer, p, take);
        c->bytesInBuffer += static_cast<uint32_t>(take);
        p += take;
        len -= take;
        if (c->bytesInBuffer == 64) {
            HashTransform(c->state, c->buffer);
            c->bytesInBuffer = 0;
        }
    }
}

void HashFinalizeCommon2(Hash_Context *c)
{
    uint8_t lenbytes[8];
    ZrByteWriter w(lenbytes, sizeof lenbytes);
    // The count is saved before the padding, because HashUpdate adds the padding to it as well.
    w.le32(c->count[0]);
    w.le32(c->count[1]);
    static const uint8_t pad[64] = {0x80};
    // Padding ends at 56 bytes modulo 64, which leaves room for the 8 length bytes, and is at
    // least one byte long: 55 held bytes take 1, 56 take 64.
    size_t padlen = c->bytesInBuffer < 56 ? 56 - c->bytesInBuffer : 120 - c->bytesInBuffer;
    HashUpdate(c, pad, padlen);
    HashUpdate(c, lenbytes, 8);
}

void HashFinalize(uint32_t messageDigestPtr[4], Hash_Context *c)
{
    HashFinalizeCommon2(c);
    for (int i = 0; i < 4; i++)
        messageDigestPtr[i] = c->state[i];
    memset(c->buffer, 0, sizeof c->buffer);
}

void auth_wipe(void *p, size_t n)
{
    volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = 0;
}

bool auth_ct_equal(const void *a, const void *b, size_t n)
{
    const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
    const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
    uint8_t diff = 0;
    // No early exit: differences gather in diff and the loop runs n times whatever it finds. An n
    // of 0 compares equal.
    for (size_t i = 0; i < n; i++)
        diff |= x[i] ^ y[i];
    return diff == 0;
}

void auth_keyed_digest(const QvfsSecretKey_t *key, uint32_t seed1, uint32_t seed2, uint32_t out[4])
{
    uint8_t kb[QVAUTH_KEY_WORDS * 4];
    ZrByteWriter w(kb, sizeof kb);
    for (int i = 0; i < QVAUTH_KEY_WORDS; i++)
        w.be32(key->words[i]);
    Hash_Context c;
    HashInit(&c, seed1, seed2);
    HashUpdate(&c, kb, sizeof kb);
    HashFinalize(out, &c);
    // kb is a copy of the key, and HashFinalize clears just the buffer of the context, so both are
    // wiped whole here.
    auth_wipe(kb, sizeof kb);
    auth_wipe(&c, sizeof c);
}

void auth_challenge_digest(const QvfsSecretKey_t *key, uint64_t challenge, uint32_t out[4])
{
    auth_keyed_digest(key, static_cast<uint32_t>(challenge >> 32), static_cast<uint32_t>(challenge), out);
}

// One field list serves both directions, so encoder and decoder cannot drift apart. Its order is
// the wire layout: 4 + 4 + 4 * 8 = 40 bytes.
static constexpr auto Token = [](auto &io, auto &t) {
    io.be32(t.version);
    io.be32(t.timestamp);
    io.be64(t.signature1);
    io.be64(t.signature2);
    io.be64(t.signature3);
    io.be64(t.signature4);
};

void auth_token_encode(const qvfs_auth_token_t *t, uint8_t out[QVAUTH_TOKEN_SIZE])
{
    ZrByteWriter w(out, QVAUTH_TOKEN_SIZE);
    (void)ZrEncodeFields(Token, *t, w);
}

void auth_token_decode(const uint8_t in[QVAUTH_TOKEN_SIZE], qvfs_auth_token_t *t)
{
    ZrByteReader r(in, QVAUTH_TOKEN_SIZE);
    (void)ZrDecodeFields(Token, *t, r);
}

void auth_answer_token(const QvfsSecretKey_t *key, qvfs_auth_token_t *t)
{
    uint32_t d[4];
    // signature1 must already hold the challenge to answer; changing it after this call does not
    // change the answer.
    auth_challenge_digest(key, t->signature1, d);
    t->signature2 = static_cast<uint64_t>(d[0]) << 32 | d[1];
    t->signature3 = static_cast<uint64_t>(d[2]) << 32 | d[3];
    t->signature4 = t->signature1;
}

bool auth_token_valid(const QvfsSecretKey_t *key, const qvfs_auth_token_t *t, uint64_t expect_challenge)
{
    if (t->version != QVAUTH_TOKEN_VERSION)
        return false;
    uint32_t d[4];
    // The digest is taken over the challenge the token names, and the last 8 of the 24 compared
    // bytes tie that challenge to expect_challenge. timestamp and signature1 are not examined.
    auth_challenge_digest(key, t->signature4, d);
    uint8_t want[24], got[24];
    ZrByteWriter ww(want, sizeof want), gw(got, sizeof got);
    for (int i = 0; i < 4; i++)
        ww.be32(d[i]);
    ww.be64(expect_challenge);
    gw.be64(t->signature2);
    gw.be64(t->signature3);
    // The answer must be to our own challenge: an echoed old pair would
    // otherwise pass without the secret.
    gw.be64(t->signature4);
    return auth_ct_equal(want, got, sizeof want);
}

ZR_COMMON_NS_END
