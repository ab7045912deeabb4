// The core of the shared-secret challenge, built twice (user space and the
// kernel client): the seeded digest, the keyed digest of a challenge, the
// 40-byte token and the check of an answer. Reading the secret and the
// socket exchanges stay with each side.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/qvauth_consts.h"
#include "common/zrbuild.h"

// Seeded MD5 (RFC 1321 with a modified initial state).
typedef struct Hash_Context {
    uint32_t state[4];
    uint32_t count[2];          // bit count, low word first
    uint32_t old_count[2];      // only for the compatibility variant, which is not built
    uint8_t buffer[64];
    uint32_t bytesInBuffer;
    int littleEndian;
} Hash_Context;

// The derived key. One process-wide instance serves the client side; the
// stand-in port mapper keeps its own; the kernel client is handed its copy.
typedef struct QvfsSecretKey {
    uint32_t words[QVAUTH_KEY_WORDS];
} QvfsSecretKey_t;

// Token on the wire: 40 bytes, big-endian.
typedef struct _auth_token_s {
    uint32_t version;
    uint32_t timestamp;
    uint64_t signature1;        // sender's challenge: time in seconds, random 32 bits
    uint64_t signature2;        // digest words 0 and 1
    uint64_t signature3;        // digest words 2 and 3
    uint64_t signature4;        // the peer's signature1 that signature2/3 answer
} qvfs_auth_token_t;

ZR_COMMON_NS_BEGIN

int TestForLittleEndian(void);
void HashInit(Hash_Context *contextPtr, uint32_t systemNumber1, uint32_t systemNumber2);
void HashUpdate(Hash_Context *contextPtr, const void *dataPtr, size_t dataLength);
// Pads, finishes, and hands out the four final state words.
void HashFinalize(uint32_t messageDigestPtr[4], Hash_Context *contextPtr);
void HashTransform(uint32_t state[4], const uint8_t block[64]);
void HashFinalizeCommon2(Hash_Context *contextPtr);

// The four state words of the keyed digest seeded with (seed1, seed2).
void auth_keyed_digest(const QvfsSecretKey_t *key, uint32_t seed1, uint32_t seed2, uint32_t out[4]);
// Keyed digest of a 64-bit challenge: upper half first seed, lower second.
void auth_challenge_digest(const QvfsSecretKey_t *key, uint64_t challenge, uint32_t out[4]);

void auth_token_encode(const qvfs_auth_token_t *t, uint8_t out[QVAUTH_TOKEN_SIZE]);
void auth_token_decode(const uint8_t in[QVAUTH_TOKEN_SIZE], qvfs_auth_token_t *t);
// Fills signature2/3 with the answer to signature1 and names it in
// signature4.
void auth_answer_token(const QvfsSecretKey_t *key, qvfs_auth_token_t *t);
// True when t answers expect_challenge under key (compared in constant time).
bool auth_token_valid(const QvfsSecretKey_t *key, const qvfs_auth_token_t *t, uint64_t expect_challenge);
// Overwrites n bytes in a way the compiler keeps.
void auth_wipe(void *p, size_t n);
// Compares n bytes in a time that does not depend on where they differ.
bool auth_ct_equal(const void *a, const void *b, size_t n);

ZR_COMMON_NS_END
