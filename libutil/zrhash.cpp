// Fixed-size chained hash tables: one allocation for the header and all
// chains, one allocation per entry, no growth and no rehash.
#include "libutil/zrhash.h"
#include "libutil/zrlog.h"

#include <cstdlib>
#include <cstring>

// The runtime's installable log function (level, format, ...).

namespace {

// Typed entry points turn an untyped handle into a table and share one set of insert, search and
// remove routines, which leave hashing, key storage, comparison and freeing to the function set
// chosen at creation. A key's hash modulo the chain count picks its chain, and new entries go to
// the front of it. Count, info and destroy work on a handle of whatever key type. The table header
// keeps the counters and there is no locking, so callers must serialize access, and a handle is
// dead once destroyed.
enum { LOG_LEVEL_DEBUG = 1, LOG_LEVEL_ERROR = 3 };

// The arguments are not evaluated when no log function is installed, so they must not carry side
// effects the caller needs.
#define hash_log(level, ...)                       \
    do {                                           \
        if (__zrfs_logfn != nullptr)               \
            __zrfs_logfn(level, __VA_ARGS__);      \
    } while (0)

uint32_t name_hash(const void *key) { return qv_name_hash(static_cast<const char *>(key)); }

uint32_t uint64_hash(const void *key)
{
    uint64_t k = *static_cast<const uint64_t *>(key);
    // Folding the halves lets the high bits affect the chain: key 0x0000000500000003 gives 3 ^ 5 =
    // 6, which in a table of 4 chains is chain 2.
    return static_cast<uint32_t>(k) ^ static_cast<uint32_t>(k >> 32);
}

int name_set_key(bucket_t *entry, const void *key)
{
    // The table keeps its own copy, so the caller may reuse or free its string after the insert.
    entry->h_u.hu_name_key = strdup(static_cast<const char *>(key));
    return entry->h_u.hu_name_key != nullptr ? 0 : -1;
}

int name_is_key(const bucket_t *entry, const void *key)
{
    return strcmp(entry->h_u.hu_name_key, static_cast<const char *>(key)) == 0;
}

void name_destroy_key(bucket_t *entry)
{
    free(entry->h_u.hu_name_key);
    free(entry);
}

int uint64_set_key(bucket_t *entry, const void *key)
{
    entry->h_u.hu_uint64_key = *static_cast<const uint64_t *>(key);
    return 0;
}

int uint64_is_key(const bucket_t *entry, const void *key)
{
    return entry->h_u.hu_uint64_key == *static_cast<const uint64_t *>(key);
}

void uint64_destroy_key(bucket_t *entry)
{
    // The value must be null or the start of a malloc block held by no other entry, since this
    // frees it. Pointers obtained from an earlier search dangle afterwards.
    free(entry->h_value.pvalue);
    free(entry);
}

// The inline value lies inside the entry's own block, so a single free releases both.
void uint64_val_destroy_key(bucket_t *entry) { free(entry); }

hash_t *create(int buckets, uint16_t key_type, const key_funcs_t *funcs, size_t bucket_size)
{
    // The chain index is a remainder by the number of chains and the
    // statistics divide by it: a table needs at least one chain.
    if (buckets <= 0 || bucket_size > UINT32_MAX) {
        hash_log(LOG_LEVEL_ERROR, "hash_create: invalid table of %d buckets, entry size %zu.\n", buckets,
                 bucket_size);
        return nullptr;
    }
    size_t chains;
    size_t total;
    // The size is computed with overflow checks because a wrapped total would give a block too
    // small for the loop that initializes the chains. The addition runs only if the multiplication
    // succeeded.
    if (__builtin_mul_overflow(static_cast<size_t>(buckets), sizeof(bucket_chain_t), &chains) ||
        __builtin_add_overflow(chains, sizeof(hash_t), &total)) {
        hash_log(LOG_LEVEL_ERROR, "hash_create: failed to malloc space for %d buckets.\n", buckets);
        return nullptr;
    }
    hash_t *h = static_cast<hash_t *>(malloc(total));
    if (h == nullptr) {
        hash_log(LOG_LEVEL_ERROR, "hash_create: failed to malloc space for %d buckets.\n", buckets);
        return nullptr;
    }
    h->key_type = key_type;
    h->hash_flags = 0;
    h->hash_buckets = static_cast<uint32_t>(buckets);
    h->entry_count = 0;
    h->bucket_size = static_cast<uint32_t>(bucket_size);
    h->key_funcs = funcs;
    // The chain array starts right after the header, so freeing the header also releases it; it
    // must never be freed separately.
    h->buckets = reinterpret_cast<bucket_chain_t *>(h + 1);
    for (uint32_t i = 0; i < h->hash_buckets; i++) {
        h->buckets[i].bucket = nullptr;
        h->buckets[i].depth = 0;
    }
    return h;
}

// The table behind a handle when it has the expected type; a handle of
// another type is treated as a table without that key.
hash_t *table_of(void *table, uint16_t key_type)
{
    hash_t *h = static_cast<hash_t *>(table);
    // The type check keeps a string function from treating a 64-bit key as a char pointer, and the
    // reverse. It reads the header, so a non-null handle must still be a live table.
    return h != nullptr && h->key_type == key_type ? h : nullptr;
}

bucket_chain_t *chain_of(hash_t *h, const void *key)
{
    return &h->buckets[h->key_funcs->hash(key) % h->hash_buckets];
}

bucket_t *insert(hash_t *h, const void *key)
{
    // An inline value shorter than hash_val_t still gets a whole bucket_t,
    // so the entry can always be addressed as one.
    size_t size = h->bucket_size < sizeof(bucket_t) ? sizeof(bucket_t) : h->bucket_size;
    bucket_t *entry = static_cast<bucket_t *>(malloc(size));
    if (entry == nullptr) {
        hash_log(LOG_LEVEL_ERROR, "Failed to malloc memory for hash bucket.\n");
        return nullptr;
    }
    memset(entry, 0, size);
    // The key is stored before the entry is linked, so a failure here leaves chains and counters
    // unchanged.
    if (h->key_funcs->set_key(entry, key) != 0) {
        free(entry);
        hash_log(LOG_LEVEL_ERROR, "Failed to malloc memory for hash bucket.\n");
        return nullptr;
    }
    bucket_chain_t *chain = chain_of(h, key);
    // Duplicates are not looked for. Inserting key 7 with A and then with B makes a search find B;
    // after one delete it finds A again.
    entry->h_next = chain->bucket;
    chain->bucket = entry;
    chain->depth++;
    h->entry_count++;
    return entry;
}

bucket_t *search(hash_t *h, const void *key)
{
    bucket_chain_t *chain = chain_of(h, key);
    bucket_t *prev = nullptr;
    for (bucket_t *e = chain->bucket; e != nullptr; prev = e, e = e->h_next) {
        if (!h->key_funcs->is_key(e, key))
            continue;
        // An entry already at the front has no predecessor and needs no relinking.
        if ((h->hash_flags & HASH_MOVE_TO_FRONT) && prev != nullptr) {
            prev->h_next = e->h_next;
            e->h_next = chain->bucket;
            chain->bucket = e;
        }
        return e;
    }
    return nullptr;
}

int remove_entry(hash_t *h, const void *key)
{
    bucket_chain_t *chain = chain_of(h, key);
    // pp points at the link leading to the current entry, either the chain head or a predecessor's
    // h_next, so unlinking the first entry needs no special case.
    for (bucket_t **pp = &chain->bucket; *pp != nullptr; pp = &(*pp)->h_next) {
        bucket_t *e = *pp;
        if (!h->key_funcs->is_key(e, key))
            continue;
        *pp = e->h_next;
        chain->depth--;
        h->entry_count--;
        // Destroying comes last because it frees the entry, whose h_next was needed for the
        // unlink.
        h->key_funcs->destroy_key(e);
        return 0;
    }
    return 1;
}

}  // namespace

const key_funcs_t name_funcs = {name_hash, name_set_key, name_is_key, name_destroy_key};
const key_funcs_t uint64_funcs = {uint64_hash, uint64_set_key, uint64_is_key, uint64_destroy_key};
// Differs from uint64_funcs only in how an entry is destroyed: here the value is not a separate
// block.
const key_funcs_t uint64_val_funcs = {uint64_hash, uint64_set_key, uint64_is_key, uint64_val_destroy_key};

// Multiplies by 65599 and adds each byte, modulo 2^32: "ab" gives 97 * 65599 + 98 = 6363201, and
// an empty string gives 0. Bytes from 0x80 up are sign-extended whatever the platform's char is,
// so 0xE9 counts as -23.
uint32_t qv_name_hash(const char *key)
{
    uint32_t hash = 0;
    for (const char *p = key; *p != '\0'; p++)
        hash = hash * 65599u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return hash;
}

void *qv_hash_create(int buckets)
{
    return create(buckets, HASH_KEY_NAME, &name_funcs, sizeof(bucket_t));
}

void *qv_hash_create_uint64(int buckets)
{
    return create(buckets, HASH_KEY_UINT64, &uint64_funcs, sizeof(bucket_t));
}

void *qv_hash_create_uint64_val(int buckets, size_t len)
{
    size_t size;
    // The entry size is the offset of the value plus len. With 8-byte pointers that offset is 16,
    // so len 100 gives 116 bytes, while len 4 gives 20, which insert raises to the full 24.
    if (__builtin_add_overflow(offsetof(bucket_t, h_value), len, &size))
        size = SIZE_MAX;  // refused by create
    return create(buckets, HASH_KEY_UINT64_VAL, &uint64_val_funcs, size);
}

hash_val_t *qv_hash_insert(void *table, const char *name, void *value)
{
    hash_t *h = table_of(table, HASH_KEY_NAME);
    bucket_t *e = h != nullptr && name != nullptr ? insert(h, name) : nullptr;
    if (e == nullptr)
        return nullptr;
    e->h_value.pvalue = value;
    return &e->h_value;
}

// The table takes ownership of value only on success; after a null return the caller still has to
// release it.
hash_val_t *qv_hash_insert_uint64(void *table, uint64_t key, void *value)
{
    hash_t *h = table_of(table, HASH_KEY_UINT64);
    bucket_t *e = h != nullptr ? insert(h, &key) : nullptr;
    if (e == nullptr)
        return nullptr;
    e->h_value.pvalue = value;
    return &e->h_value;
}

void *qv_hash_insert_uint64_val(void *table, uint64_t key)
{
    hash_t *h = table_of(table, HASH_KEY_UINT64_VAL);
    bucket_t *e = h != nullptr ? insert(h, &key) : nullptr;
    // Entries never move in memory, so the pointer stays valid until this entry is deleted or the
    // table destroyed.
    return e != nullptr ? &e->h_value : nullptr;  // zero-filled by insert
}

// Null can mean an absent name, a null name, a handle of another type, or an entry stored with a
// null value.
void *qv_hash_search(void *table, const char *name)
{
    hash_t *h = table_of(table, HASH_KEY_NAME);
    bucket_t *e = h != nullptr && name != nullptr ? search(h, name) : nullptr;
    return e != nullptr ? e->h_value.pvalue : nullptr;
}

void *qv_hash_search_uint64(void *table, uint64_t key)
{
    hash_t *h = table_of(table, HASH_KEY_UINT64);
    bucket_t *e = h != nullptr ? search(h, &key) : nullptr;
    return e != nullptr ? e->h_value.pvalue : nullptr;
}

void *qv_hash_search_uint64_val(void *table, uint64_t key)
{
    hash_t *h = table_of(table, HASH_KEY_UINT64_VAL);
    bucket_t *e = h != nullptr ? search(h, &key) : nullptr;
    return e != nullptr ? &e->h_value : nullptr;
}

int qv_hash_delete(void *table, const char *name)
{
    hash_t *h = table_of(table, HASH_KEY_NAME);
    // A null name or an unsuitable handle gives 1, the same as an absent key.
    return h != nullptr && name != nullptr ? remove_entry(h, name) : 1;
}

int qv_hash_delete_uint64(void *table, uint64_t key)
{
    hash_t *h = table_of(table, HASH_KEY_UINT64);
    return h != nullptr ? remove_entry(h, &key) : 1;
}

int qv_hash_delete_uint64_val(void *table, uint64_t key)
{
    hash_t *h = table_of(table, HASH_KEY_UINT64_VAL);
    return h != nullptr ? remove_entry(h, &key) : 1;
}

void qv_hash_iterate_uint64_val(void *table, void *handle, hash_candidate_t candidate)
{
    hash_t *h = table_of(table, HASH_KEY_UINT64_VAL);
    if (h == nullptr || candidate == nullptr)
        return;
    for (uint32_t i = 0; i < h->hash_buckets; i++) {
        bucket_t *e = h->buckets[i].bucket;
        while (e != nullptr) {
            // Only e may be deleted: removing the entry saved in next would leave the walk on
            // freed memory. Entries the candidate inserts into the current chain go to its front
            // and are not visited, but those landing in later chains are.
            bucket_t *next = e->h_next;  // the candidate may delete e
            candidate(handle, e->h_u.hu_uint64_key, &e->h_value);
            e = next;
        }
    }
}

uint32_t qv_hash_count(void *table)
{
    hash_t *h = static_cast<hash_t *>(table);
    // Shadowed duplicates count as separate entries.
    return h != nullptr ? h->entry_count : 0;
}

void qv_hash_info(void *table)
{
    hash_t *h = static_cast<hash_t *>(table);
    if (h == nullptr)
        return;
    uint32_t min = UINT32_MAX;
    uint32_t max = 0;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < h->hash_buckets; i++) {
        uint32_t d = h->buckets[i].depth;
        min = d < min ? d : min;
        max = d > max ? d : max;
        sum += d;
    }
    // The average is cut to a whole number: 7 entries in 4 chains show as 1. The division is sound
    // because create refuses a table without chains.
    hash_log(LOG_LEVEL_DEBUG, "%d buckets, min %d, max %d, avg %d\n", static_cast<int>(h->hash_buckets),
             static_cast<int>(min), static_cast<int>(max), static_cast<int>(sum / h->hash_buckets));
}

void qv_hash_destroy(void *table)
{
    hash_t *h = static_cast<hash_t *>(table);
    if (h == nullptr)
        return;
    for (uint32_t i = 0; i < h->hash_buckets; i++) {
        bucket_t *e = h->buckets[i].bucket;
        while (e != nullptr) {
            // The link is read first because destroy_key frees the entry that holds it.
            bucket_t *next = e->h_next;
            h->key_funcs->destroy_key(e);
            e = next;
        }
    }
    free(h);
}
