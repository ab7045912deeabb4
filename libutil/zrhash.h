// Chained hash tables of a fixed number of chains, with string keys, 64-bit
// keys with a value pointer, or 64-bit keys with an inline value. User space
// only; nothing here locks. Callers hold a table as an untyped handle.
//
// Ownership: a string-key table owns its key copies; a 64-bit-key table with
// value pointers owns the values too (each a separate malloc'd block, freed
// with its entry); an inline-value table owns nothing outside its entries.
#pragma once
#include <cstddef>
#include <cstdint>

enum { HASH_KEY_NAME = 1, HASH_KEY_UINT64 = 2, HASH_KEY_UINT64_VAL = 3 };

// hash_flags: a found entry moves to the front of its chain.
#define HASH_MOVE_TO_FRONT 0x1

typedef union {
    uint64_t value;
    void *pvalue;
} hash_val_t;

typedef struct bucket {
    union {
        char *hu_name_key;
        uint64_t hu_uint64_key;
    } h_u;
    struct bucket *h_next;
    hash_val_t h_value;  // inline-value tables: the value of the table's length starts here
} bucket_t;

typedef struct {
    bucket_t *bucket;  // first entry of the chain
    uint32_t depth;
} bucket_chain_t;

// Key handling of one table type; a key is passed as a pointer to the C
// string or to the 64-bit key.
typedef struct {
    uint32_t (*hash)(const void *key);
    int (*set_key)(bucket_t *entry, const void *key);  // 0, or -1 when out of memory
    int (*is_key)(const bucket_t *entry, const void *key);
    void (*destroy_key)(bucket_t *entry);               // frees what the entry owns and the entry
} key_funcs_t;

typedef struct {
    uint16_t key_type;
    uint16_t hash_flags;
    uint32_t hash_buckets;
    uint32_t entry_count;
    uint32_t bucket_size;
    const key_funcs_t *key_funcs;
    bucket_chain_t *buckets;  // directly behind this header, in the same allocation
} hash_t;

extern const key_funcs_t name_funcs;
extern const key_funcs_t uint64_funcs;
extern const key_funcs_t uint64_val_funcs;

// A table with the given number of chains (at least 1), or null.
void *qv_hash_create(int buckets);
void *qv_hash_create_uint64(int buckets);
void *qv_hash_create_uint64_val(int buckets, size_t len);

// Pointer to the new entry's value field (inline value: zero-filled), or null.
// A key inserted twice shadows the earlier entry until deleted.
hash_val_t *qv_hash_insert(void *table, const char *name, void *value);
hash_val_t *qv_hash_insert_uint64(void *table, uint64_t key, void *value);
void *qv_hash_insert_uint64_val(void *table, uint64_t key);

// The stored value pointer / the inline value, or null.
void *qv_hash_search(void *table, const char *name);
void *qv_hash_search_uint64(void *table, uint64_t key);
void *qv_hash_search_uint64_val(void *table, uint64_t key);

// 0, or 1 when absent.
int qv_hash_delete(void *table, const char *name);
int qv_hash_delete_uint64(void *table, uint64_t key);
int qv_hash_delete_uint64_val(void *table, uint64_t key);

// Calls candidate for every entry, chain by chain; it may delete the entry it is given.
typedef void (*hash_candidate_t)(void *handle, uint64_t key, void *value);
void qv_hash_iterate_uint64_val(void *table, void *handle, hash_candidate_t candidate);

uint32_t qv_hash_count(void *table);
// Chain statistics to the debug log.
void qv_hash_info(void *table);
void qv_hash_destroy(void *table);

uint32_t qv_name_hash(const char *key);
