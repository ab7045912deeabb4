// The fixed values of the shared-secret authentication. Every program and
// the port mapper must agree on them byte for byte: change nothing here
// without changing every peer at once.
#pragma once
#include <cstdint>

enum {
    QVAUTH_KEY_WORDS = 16,          // the derived key: 64 bytes
    QVAUTH_SECRET_CHARS = 64,       // characters of the secret line that count
    QVAUTH_TOKEN_SIZE = 40,
    QVAUTH_TOKEN_VERSION = 1,
};

// Folding the secret: the letter or digit at position pos (0..63) of the
// line is shifted left by qvauth_key_shift(pos) and added into word
// qvauth_key_word(pos). 7 is prime to 16, so each word takes four positions.
constexpr unsigned qvauth_key_word(unsigned pos) { return (pos * 7u) % QVAUTH_KEY_WORDS; }
constexpr unsigned qvauth_key_shift(unsigned pos) { return (pos / 16u) * 8u + (pos % 3u); }

// The key enters the digest as its sixteen words, each big-endian.

constexpr uint32_t qvauth_rotl(uint32_t v, unsigned n) { return (v << (n & 31)) | (v >> ((32 - n) & 31)); }

// Seeding the digest: the standard initial chaining values, each combined
// with one of the two seeds.
constexpr uint32_t QVAUTH_MD5_IV[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
constexpr void qvauth_seed_state(uint32_t state[4], uint32_t seed1, uint32_t seed2)
{
    state[0] = QVAUTH_MD5_IV[0] ^ seed1;
    state[1] = QVAUTH_MD5_IV[1] + seed2;
    state[2] = QVAUTH_MD5_IV[2] ^ qvauth_rotl(seed1, 13);
    state[3] = QVAUTH_MD5_IV[3] + qvauth_rotl(seed2, 7);
}

// Administration password seeds: every character, shifted by
// qvauth_pw_shift1(pos), is summed into the first seed; the characters at
// positions where qvauth_pw_in_seed2(pos) holds, shifted by
// qvauth_pw_shift2(pos), into the second.
constexpr unsigned qvauth_pw_shift1(unsigned pos) { return pos % 25u; }
constexpr bool qvauth_pw_in_seed2(unsigned pos) { return pos % 3u == 0; }
constexpr unsigned qvauth_pw_shift2(unsigned pos) { return (pos * 5u) % 29u; }
