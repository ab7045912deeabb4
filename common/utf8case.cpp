// The two case tables, built at compile time into open-addressing form.
#include "common/zrutf8.h"

// Fills the lookup tables for lower and upper case from lists of pairs while compiling, and
// publishes them as the two pointers that the case functions in common/utf8.cpp probe.
ZR_COMMON_NS_BEGIN

namespace {

struct CasePair {
    uint32_t from;
    uint32_t to;
};

#include "common/utf8case_pairs.inc"

struct HashTable {
    utf8hashbkt_t b[UTF8HASH_BUCKETS];
};

template <size_t N>
constexpr HashTable Build(const CasePair (&pairs)[N])
{
    HashTable h{};
    for (size_t i = 0; i < N; i++) {
        uint32_t idx = pairs[i].from % UTF8HASH_BUCKETS;
        // HashFind must probe with this same start and step. A from of 0 would read as an empty
        // bucket.
        while (h.b[idx].hkey != 0)
            idx = (idx + UTF8HASH_STEP) % UTF8HASH_BUCKETS;
        h.b[idx].hkey = pairs[i].from;
        h.b[idx].hval = pairs[i].to;
    }
    return h;
}

constexpr HashTable kToLower = Build(kLowerPairs);
constexpr HashTable kToUpper = Build(kUpperPairs);

}  // namespace

const utf8hashbkt_t *const utf8hash_tolower = kToLower.b;
const utf8hashbkt_t *const utf8hash_toupper = kToUpper.b;

ZR_COMMON_NS_END
