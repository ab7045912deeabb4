// Statistics tables and groups: memory, the library lock, recording, resets
// and the tables' identity CRCs.
#include "client/kelstat/kelstat.h"

#include <cstdarg>
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrsupport.h"
#include "common/zrcrc.h"
#include "client/kelstat/kelstat_int.h"

namespace {
const char zr_srcfile[] = "client/kelstat/kelstat";
// An empty entry starts with this as its minimum, so a real sample is never above it.
constexpr int64_t kMaxVal = INT64_MAX;

// Every allocation carries its total size in front of it, so frees need no
// size from the caller.
constexpr uint32_t kMemHdr = 8;

// Relaxed atomics keep each 64-bit value whole but order nothing between fields: a reader can see
// a new count beside an old total.
int64_t ld(const int64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void st(int64_t *p, int64_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// Sum and level samples: minimum and maximum are stored and checked again,
// since other recorders store without a lock.
void raise_max(kelstat_t *k, int64_t v)
{
    // The value is read again after each store. If the maximum is 5 and two recorders bring 9 and
    // 7, the 7 may land over the 9; the recorder with 9 then reads 7 and stores its 9 again.
    while (ld(&k->kelstat_max) < v)
        st(&k->kelstat_max, v);
}
void lower_min(kelstat_t *k, int64_t v)
{
    while (ld(&k->kelstat_min) > v)
        st(&k->kelstat_min, v);
}

// A level or sum sample: count, minimum and maximum (the first sample sets
// both); the caller does the total. NULL for a table that records nothing.
kelstat_t *sample(kelstat_tbl_t *t, uint32_t evt, int64_t v)
{
    // The array is null for a table of size 0. The event id is used as an index as it comes, so
    // the caller must keep it below kelstat_array_sz.
    if (t == nullptr || t->kelstat_array == nullptr)
        return nullptr;
    kelstat_t *k = &t->kelstat_array[evt];
    // A reset leaves the maximum at 0, so a first sample of -5 could not replace it by comparison.
    // While the count is 0 both bounds are simply set, here to -5.
    if (ld(&k->kelstat_count) == 0) {
        st(&k->kelstat_min, v);
        st(&k->kelstat_max, v);
    }
    __atomic_add_fetch(&k->kelstat_count, 1, __ATOMIC_RELAXED);
    // For a first sample these two change nothing unless another recorder has stored in between.
    raise_max(k, v);
    lower_min(k, v);
    return k;
}

kelstat_t *values_of(kelstat_tbl_t *t, uint32_t kelstat_arr_id)
{
    // Only the hourly bit is tested; an id without it selects the current values.
    return (kelstat_arr_id & KELSTAT_ARR_HRLY) ? t->kelstat_array_hrly : t->kelstat_array;
}

void new_values(kelstat_t *a, uint32_t n)
{
    // This fill is needed besides the reset in _kelstat_tbl_alloc: that reset returns early for a
    // table without help entries, and the zeroed memory would not hold kMaxVal.
    for (uint32_t i = 0; i < n; i++)
        a[i] = kelstat_t{0, kMaxVal, 0, 0};
}

void reset_array(kelstat_t *a, const kelstat_help_t *help, uint32_t n)
{
    if (a == nullptr)
        return;
    // The type of each value comes from the help entry with the same index, so the help array must
    // have at least n entries.
    for (uint32_t i = 0; i < n; i++)
        kelstat_reset(&a[i], help[i].kelstat_type);
}

// Frees the texts of an entry that owns them.
void free_texts(kelstat_help_t *h)
{
    // Without the flag the texts belong to someone else, string literals for example, and must not
    // reach kelstat_mem_free. Clearing the pointers and the flag below makes a second call
    // harmless.
    if (!(h->kelstat_hlp_alloc & KELSTAT_HLP_TEXTS))
        return;
    kelstat_mem_free(const_cast<char *>(h->kelstat_title));
    kelstat_mem_free(const_cast<char *>(h->kelstat_summary));
    kelstat_mem_free(const_cast<char *>(h->kelstat_detail));
    kelstat_mem_free(const_cast<char *>(h->kelstat_suffix));
    h->kelstat_title = h->kelstat_summary = h->kelstat_detail = h->kelstat_suffix = nullptr;
    h->kelstat_hlp_alloc &= static_cast<uint8_t>(~KELSTAT_HLP_TEXTS);
}

size_t text_len(const char *s) { return s != nullptr ? linuxif_strlen(s) : 0; }

} // namespace

// One lock serves all tables and groups. The functions whose names start with an underscore do not
// take it and leave that to their caller, as the wrappers without the underscore do. Recording
// takes no lock at all and relies on atomics.
kelstat_mutex_t g_kelstat_lib_api_mutex = {0, nullptr, 0, ZR_RWLOCK_INITIALIZER};

// The wait cannot be interrupted, so it cannot fail.
void kelstat_lock(const char *f_file, int f_line)
{
    ZrError_t err = zrAcqWriteLock(&g_kelstat_lib_api_mutex.kmx_rwlock, ZR_LOCK_NOINTR);
    ZR_KASSERT(err == ZR_OK);
    // The holder's place is written only once the lock is held, so it describes the current holder
    // and not a waiter.
    g_kelstat_lib_api_mutex.kmx_locked = 1;
    g_kelstat_lib_api_mutex.kmx_file = f_file;
    g_kelstat_lib_api_mutex.kmx_line = f_line;
}

void kelstat_unlock(void)
{
    // The mark is cleared before the release; afterwards it could wipe out the mark of the next
    // holder. File and line stay and name the last holder.
    g_kelstat_lib_api_mutex.kmx_locked = 0;
    zrRelLock(&g_kelstat_lib_api_mutex.kmx_rwlock);
}

void *kelstat_mem_alloc(size_t f_size)
{
    // The zone takes a 32-bit size, so the largest request is UINT32_MAX - 8, whose total is
    // exactly UINT32_MAX.
    if (f_size > UINT32_MAX - kMemHdr)
        return nullptr;
    uint32_t total = static_cast<uint32_t>(f_size) + kMemHdr;
    uint8_t *p = static_cast<uint8_t *>(zrZoneAlloc(total, ALLOC_NORM, rawZone));
    if (p == nullptr)
        return nullptr;
    // The stored size includes the header: a request for 20 bytes takes 28, stores 28 in the first
    // 8 and returns the address after them.
    uint64_t sz = total;
    linuxif_memcpy(p, &sz, sizeof sz);
    // Callers depend on the zeroing: strings get their terminator from it, and new tables and
    // groups their null pointers and cleared flags.
    linuxif_memset(p + kMemHdr, 0, f_size);
    return p + kMemHdr;
}

void kelstat_mem_free(void *f_p)
{
    // Null is accepted, so callers free optional arrays and texts without testing them.
    if (f_p == nullptr)
        return;
    // The header is read from just in front of the pointer, so only pointers returned by
    // kelstat_mem_alloc may come here.
    uint8_t *p = static_cast<uint8_t *>(f_p) - kMemHdr;
    uint64_t sz;
    linuxif_memcpy(&sz, p, sizeof sz);
    zrZoneFree(p, static_cast<uint32_t>(sz), rawZone);
}

// Copies exactly n bytes and does not stop at a terminator, so s must have n readable bytes. The
// extra byte is already zero and ends the string.
char *kelstat_strndup(const char *s, size_t n)
{
    char *d = static_cast<char *>(kelstat_mem_alloc(n + 1));
    if (d != nullptr && n != 0)
        linuxif_memcpy(d, s, n);
    return d;
}

// Null comes back both for a null source and for failed memory; a caller that must tell them apart
// checks the source, as kelstat_grp_alloc does.
char *kelstat_strdup(const char *s) { return s != nullptr ? kelstat_strndup(s, linuxif_strlen(s)) : nullptr; }

// ---------------------------------------------------------------------------
// Recording.

void kelstat_rec_cnt(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id)
{
    if (kelstat_tbl == nullptr || kelstat_tbl->kelstat_array == nullptr)
        return;
    kelstat_t *k = &kelstat_tbl->kelstat_array[kelstat_evt_id];
    // For a counter the total is a copy of the new count. Minimum and maximum are not touched
    // here, which is why kelstat_reset gives counters fixed ones.
    int64_t n = __atomic_add_fetch(&k->kelstat_count, 1, __ATOMIC_RELAXED);
    st(&k->kelstat_total, n);
}

// The total of a level is its latest value, not a sum. kelstat_reset relies on this to carry the
// level over.
void kelstat_rec_lvl(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id, int64_t kelstat_val)
{
    kelstat_t *k = sample(kelstat_tbl, kelstat_evt_id, kelstat_val);
    if (k != nullptr)
        st(&k->kelstat_total, kelstat_val);
}

// The total is added to atomically, so concurrent recorders do not lose each other's amounts.
void kelstat_rec_sum(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id, int64_t kelstat_val)
{
    kelstat_t *k = sample(kelstat_tbl, kelstat_evt_id, kelstat_val);
    if (k != nullptr)
        __atomic_add_fetch(&k->kelstat_total, kelstat_val, __ATOMIC_RELAXED);
}

void kelstat_rec_time(kelstat_timer_t *kelstat_timer) { *kelstat_timer = zr_getmicrotime(); }

int64_t kelstat_rec_time_end(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id, kelstat_timer_t *kelstat_timer)
{
    uint64_t now = zr_getmicrotime();
    // If the clock reads no later than the start, the result is 0. With a start of 500 and a now
    // of 400 the unsigned difference would otherwise wrap to a huge value.
    int64_t us = now > *kelstat_timer ? static_cast<int64_t>(now - *kelstat_timer) : 0;
    kelstat_rec_sum(kelstat_tbl, kelstat_evt_id, us);
    // The elapsed time is returned even when the table records nothing, so callers can use it on
    // its own.
    return us;
}

kelstat_time_t kelstat_time(void) { return static_cast<kelstat_time_t>(zr_getmicrotime() / 1000000u); }

// ---------------------------------------------------------------------------
// Resets and identity.

void kelstat_reset(kelstat_t *kelstat, kelstat_type_t kelstat_type)
{
    // Each recorded event counts as 1, so a counter's minimum and maximum are 1 even before the
    // first event.
    if (kelstat_type == KELSTAT_TYPE_CNT) {
        st(&kelstat->kelstat_count, 0);
        st(&kelstat->kelstat_min, 1);
        st(&kelstat->kelstat_max, 1);
        st(&kelstat->kelstat_total, 0);
    } else if (kelstat_type == KELSTAT_TYPE_LVL && ld(&kelstat->kelstat_count) != 0) {
        // A level is still in force after a reset, so its last value becomes the first sample of
        // the new period. With count 40, minimum 2, maximum 9 and total 7, the entry ends as count
        // 1 and 7 in the other three; the total needs no store.
        int64_t level = ld(&kelstat->kelstat_total);
        st(&kelstat->kelstat_count, 1);
        st(&kelstat->kelstat_min, level);
        st(&kelstat->kelstat_max, level);
    } else {
        // Sums come here, and levels without a sample, which have no value to carry over. The
        // maximum of 0 does no harm because sample() overwrites it while the count is 0.
        st(&kelstat->kelstat_count, 0);
        st(&kelstat->kelstat_min, kMaxVal);
        st(&kelstat->kelstat_max, 0);
        st(&kelstat->kelstat_total, 0);
    }
}

// Both CRCs are computed once and kept; 0 means not yet computed, so whoever changes a title must
// clear the field first. The table CRC starts from the help CRC, so it depends on the entry titles
// as well, and a table without help entries gets neither unless its help CRC was already set.
void _kelstat_tbl_crc(kelstat_tbl_t *t)
{
    if (t->kelstat_crc_help == 0 && t->kelstat_help_array != nullptr) {
        // The update gives 0 for an empty input, so an empty title restarts
        // the running value at 0; a missing one is skipped.
        uint32_t crc = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < t->kelstat_array_sz; i++) {
            const char *title = t->kelstat_help_array[i].kelstat_title;
            if (title != nullptr)
                crc = calculate_crc32c(crc, title, linuxif_strlen(title));
        }
        // Untitled entries add nothing to the running value, so the entry count is added: two
        // tables that differ only by one untitled entry still get different sums.
        crc += t->kelstat_array_sz;
        // A result of 0 is stored as 1, since 0 would read as not computed.
        t->kelstat_crc_help = crc != 0 ? crc : 1;
    }
    if (t->kelstat_crc_tbl == 0 && t->kelstat_crc_help != 0 && t->kelstat_help.kelstat_title != nullptr) {
        const char *title = t->kelstat_help.kelstat_title;
        uint32_t crc = calculate_crc32c(t->kelstat_crc_help, title, linuxif_strlen(title));
        t->kelstat_crc_tbl = crc != 0 ? crc : 1;
    }
}

// The array ids are bits, so one call can reset several arrays.
void _kelstat_tbl_reset(kelstat_tbl_t *t, uint32_t kelstat_arr_id)
{
    const kelstat_help_t *help = t->kelstat_help_array;
    // Without help entries the value types are unknown, so nothing is reset and no CRC is
    // computed.
    if (help == nullptr)
        return;
    // The time is read once, so arrays reset together carry the same stamp.
    kelstat_time_t now = kelstat_time();
    if (kelstat_arr_id & KELSTAT_ARR_CURR) {
        reset_array(t->kelstat_array, help, t->kelstat_array_sz);
        // The current array is stamped even if the table has no values; the other three are
        // stamped only if they exist.
        t->kelstat_time_reset = now;
    }
    if ((kelstat_arr_id & KELSTAT_ARR_HRLY) && t->kelstat_array_hrly != nullptr) {
        reset_array(t->kelstat_array_hrly, help, t->kelstat_array_sz);
        t->kelstat_time_reset_hrly = now;
    }
    if ((kelstat_arr_id & KELSTAT_ARR_PREV) && t->kelstat_array_prev != nullptr) {
        reset_array(t->kelstat_array_prev, help, t->kelstat_array_sz);
        t->kelstat_time_reset_prev = now;
    }
    if ((kelstat_arr_id & KELSTAT_ARR_NEW) && t->kelstat_array_new != nullptr) {
        reset_array(t->kelstat_array_new, help, t->kelstat_array_sz);
        t->kelstat_time_reset_new = now;
    }
    _kelstat_tbl_crc(t);
}

void _kelstat_grp_reset(kelstat_grp_t *g, uint32_t kelstat_arr_id)
{
    for (kelstat_tbl_t *t = g->kelstat_tbl_first; t != nullptr; t = t->kelstat_tbl_next)
        _kelstat_tbl_reset(t, kelstat_arr_id);
}

void kelstat_tbl_reset(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_arr_id)
{
    // The lock keeps out other resets and changes to the table, but not recorders, so a sample can
    // arrive while the values are being reset.
    KELSTAT_LOCK();
    _kelstat_tbl_reset(kelstat_tbl, kelstat_arr_id);
    kelstat_unlock();
}

void kelstat_grp_reset(kelstat_grp_t *kelstat_grp, uint32_t kelstat_arr_id)
{
    KELSTAT_LOCK();
    _kelstat_grp_reset(kelstat_grp, kelstat_arr_id);
    kelstat_unlock();
}

// ---------------------------------------------------------------------------
// Help entries.

kelstat_help_t *kelstat_help_array_alloc(uint32_t kelstat_array_sz)
{
    // The bound leaves room for the one extra entry below: the size of kelstat_array_sz + 1
    // entries still fits in 32 bits.
    if (kelstat_array_sz >= UINT32_MAX / sizeof(kelstat_help_t))
        return nullptr;
    kelstat_help_t *h =
        static_cast<kelstat_help_t *>(kelstat_mem_alloc((kelstat_array_sz + 1) * sizeof(kelstat_help_t)));
    if (h == nullptr)
        return nullptr;
    // The extra last entry stays zero. Its missing KELSTAT_HLP_IN_ARRAY flag is the end mark that
    // kelstat_help_array_free looks for.
    for (uint32_t i = 0; i < kelstat_array_sz; i++)
        h[i].kelstat_hlp_alloc = KELSTAT_HLP_IN_ARRAY;
    return h;
}

// Only the texts go; the entry itself may be part of an array and stays.
void kelstat_help_free(kelstat_help_t *kelstat_help) { free_texts(kelstat_help); }

void kelstat_help_array_free(kelstat_help_t **kelstat_help_array)
{
    kelstat_help_t *h = *kelstat_help_array;
    if (h == nullptr)
        return;
    // No size is passed in, so the array must end with an entry without the flag, as
    // kelstat_help_array_alloc makes it. free_texts clears only the text flag and leaves the end
    // mark readable.
    for (uint32_t i = 0; h[i].kelstat_hlp_alloc & KELSTAT_HLP_IN_ARRAY; i++)
        free_texts(&h[i]);
    kelstat_mem_free(h);
    *kelstat_help_array = nullptr;
}

// No hash is kept, so null is the normal result here and not a failure.
void *kelstat_help_hash_create(void) { return nullptr; }
void kelstat_help_hash_destroy(void *) {}

// ---------------------------------------------------------------------------
// Tables.

kelstat_tbl_t *_kelstat_tbl_alloc(const char *kelstat_title, const char *kelstat_summary, uint32_t kelstat_array_sz,
                                  kelstat_help_t *kelstat_help_array, uint8_t kelstat_tbl_flgs)
{
    kelstat_tbl_t *t = static_cast<kelstat_tbl_t *>(kelstat_mem_alloc(sizeof(kelstat_tbl_t)));
    if (t == nullptr)
        return nullptr;
    // Of the caller's flags only KELSTAT_TBL_HELP is taken, which hands the help array over to the
    // table. KELSTAT_TBL_ALLOC makes _kelstat_tbl_free release the structure too.
    t->kelstat_tbl_flgs = KELSTAT_TBL_ALLOC | (kelstat_tbl_flgs & KELSTAT_TBL_HELP);
    t->kelstat_help.kelstat_type = KELSTAT_TYPE_TBL;
    // Set before the copies are made, so that the failure path frees whichever text was already
    // copied.
    t->kelstat_help.kelstat_hlp_alloc = KELSTAT_HLP_TEXTS;
    bool ok = true;
    if (kelstat_title != nullptr)
        ok = (t->kelstat_help.kelstat_title = kelstat_strdup(kelstat_title)) != nullptr;
    if (ok && kelstat_summary != nullptr)
        ok = (t->kelstat_help.kelstat_summary = kelstat_strdup(kelstat_summary)) != nullptr;
    t->kelstat_help_array = kelstat_help_array;
    t->kelstat_array_sz = kelstat_array_sz;
    if (ok && kelstat_array_sz != 0) {
        if (kelstat_array_sz >= UINT32_MAX / sizeof(kelstat_t))
            ok = false;
        else
            ok = (t->kelstat_array = static_cast<kelstat_t *>(
                      kelstat_mem_alloc(static_cast<size_t>(kelstat_array_sz) * sizeof(kelstat_t)))) != nullptr;
        if (ok) {
            // Set only once the array exists, since this flag is what makes _kelstat_tbl_free
            // release it.
            t->kelstat_tbl_flgs |= KELSTAT_TBL_ARRAY;
            new_values(t->kelstat_array, kelstat_array_sz);
        }
    }
    if (!ok) {
        // The caller keeps its help array.
        t->kelstat_help_array = nullptr;
        t->kelstat_tbl_flgs &= static_cast<uint8_t>(~KELSTAT_TBL_HELP);
        // This works on a half-built table: what was not reached is still null from the zeroed
        // memory, and freeing null does nothing.
        _kelstat_tbl_free(&t);
        return nullptr;
    }
    // Besides the values this sets the reset time and computes the CRCs, provided there are help
    // entries.
    _kelstat_tbl_reset(t, KELSTAT_ARR_CURR);
    return t;
}

kelstat_tbl_t *kelstat_tbl_alloc(const char *kelstat_title, const char *kelstat_summary, uint32_t kelstat_array_sz,
                                 kelstat_help_t *kelstat_help_array, uint8_t kelstat_tbl_flgs)
{
    KELSTAT_LOCK();
    kelstat_tbl_t *t =
        _kelstat_tbl_alloc(kelstat_title, kelstat_summary, kelstat_array_sz, kelstat_help_array, kelstat_tbl_flgs);
    kelstat_unlock();
    return t;
}

int kelstat_tbl_title_set(kelstat_tbl_t *kelstat_tbl, const char *f_format, ...)
{
    // Longer titles are cut to 255 characters. The text is formatted before the lock is taken,
    // which keeps the locked part short.
    char title[256];
    va_list ap;
    va_start(ap, f_format);
    (void)linuxif_vsnprintf(title, sizeof title, f_format, ap);
    va_end(ap);
    KELSTAT_LOCK();
    kelstat_help_t *h = &kelstat_tbl->kelstat_help;
    int r = KELSTAT_EINVAL;
    // One flag covers the texts together. Setting it beside a title or summary the table does not
    // own would later free foreign memory, so such a table is refused with KELSTAT_EINVAL.
    if ((h->kelstat_title == nullptr && h->kelstat_summary == nullptr) || (h->kelstat_hlp_alloc & KELSTAT_HLP_TEXTS)) {
        // The copy is made before the old title is freed, so a lack of memory leaves the old title
        // in place.
        char *copy = kelstat_strdup(title);
        r = KELSTAT_ENOMEM;
        if (copy != nullptr) {
            if (h->kelstat_hlp_alloc & KELSTAT_HLP_TEXTS)
                kelstat_mem_free(const_cast<char *>(h->kelstat_title));
            h->kelstat_title = copy;
            h->kelstat_hlp_alloc |= KELSTAT_HLP_TEXTS;
            // _kelstat_tbl_crc skips a value that is not 0. The help CRC stays, since the entry
            // titles have not changed.
            kelstat_tbl->kelstat_crc_tbl = 0;
            _kelstat_tbl_crc(kelstat_tbl);
            r = 0;
        }
    }
    kelstat_unlock();
    return r;
}

void _kelstat_tbl_free(kelstat_tbl_t **kelstat_tbl)
{
    kelstat_tbl_t *t = *kelstat_tbl;
    if (t == nullptr)
        return;
    // The table must be taken out of its group first; _kelstat_grp_remove clears both links.
    ZR_KASSERT(t->kelstat_tbl_prev == NULL);
    ZR_KASSERT(t->kelstat_tbl_next == NULL);
    if (t->kelstat_tbl_flgs & KELSTAT_TBL_ARRAY) {
        kelstat_mem_free(t->kelstat_array);
        t->kelstat_array = nullptr;
    }
    // No flag guards these three arrays, so they must be null or come from kelstat_mem_alloc.
    kelstat_mem_free(t->kelstat_array_hrly);
    kelstat_mem_free(t->kelstat_array_prev);
    kelstat_mem_free(t->kelstat_array_new);
    t->kelstat_array_hrly = t->kelstat_array_prev = t->kelstat_array_new = nullptr;
    // The help array goes only if the table owns it and KELSTAT_TBL_HELP_KEEP is not set, which
    // lets it outlive the table.
    if ((t->kelstat_tbl_flgs & KELSTAT_TBL_HELP) && !(t->kelstat_tbl_flgs & KELSTAT_TBL_HELP_KEEP))
        kelstat_help_array_free(&t->kelstat_help_array);
    free_texts(&t->kelstat_help);
    // A structure that was not allocated here, such as a static one, is only emptied, and the
    // caller's pointer to it stays.
    if (t->kelstat_tbl_flgs & KELSTAT_TBL_ALLOC) {
        kelstat_mem_free(t);
        *kelstat_tbl = nullptr;
    }
}

void kelstat_tbl_free(kelstat_tbl_t **kelstat_tbl)
{
    KELSTAT_LOCK();
    _kelstat_tbl_free(kelstat_tbl);
    kelstat_unlock();
}

kelstat_t *kelstat_tbl_to_stat(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id, uint32_t kelstat_arr_id)
{
    kelstat_t *a = values_of(kelstat_tbl, kelstat_arr_id);
    // An id outside the table gives null. Otherwise the result points into the live array and ends
    // with the table; the lock is not taken.
    return a != nullptr && kelstat_evt_id < kelstat_tbl->kelstat_array_sz ? &a[kelstat_evt_id] : nullptr;
}

kelstat_help_t *kelstat_tbl_to_help(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id)
{
    kelstat_help_t *h = kelstat_tbl->kelstat_help_array;
    return h != nullptr && kelstat_evt_id < kelstat_tbl->kelstat_array_sz ? &h[kelstat_evt_id] : nullptr;
}

uint32_t kelstat_tbl_size(kelstat_tbl_t *kelstat_tbl) { return kelstat_tbl->kelstat_array_sz; }

// ---------------------------------------------------------------------------
// Groups.

void _kelstat_grp_insert(kelstat_grp_t *g, kelstat_tbl_t *t)
{
    ZR_KASSERT(t->kelstat_tbl_prev == NULL);
    ZR_KASSERT(t->kelstat_tbl_next == NULL);
    // A table that is the whole list has no links either: inserting it
    // again would make the list a ring.
    ZR_KASSERT(g->kelstat_tbl_first != t);
    // An id of 0 asks for the next free number. A preset id above the current one raises the
    // counter: with the counter at 3, a table with id 10 keeps 10 and the next table without an id
    // gets 11.
    if (t->kelstat_tbl_id == 0)
        t->kelstat_tbl_id = ++g->kelstat_tbl_id_curr;
    else if (t->kelstat_tbl_id > g->kelstat_tbl_id_curr)
        g->kelstat_tbl_id_curr = t->kelstat_tbl_id;
    // The new table goes to the tail, so the list keeps the order of insertion.
    kelstat_tbl_t *last = g->kelstat_tbl_first;
    while (last != nullptr && last->kelstat_tbl_next != nullptr)
        last = last->kelstat_tbl_next;
    t->kelstat_tbl_prev = last;
    if (last != nullptr)
        last->kelstat_tbl_next = t;
    else
        g->kelstat_tbl_first = t;
    // Covers tables that did not come from _kelstat_tbl_alloc and have no CRCs yet; those already
    // computed are kept.
    _kelstat_tbl_crc(t);
}

void kelstat_grp_insert(kelstat_grp_t *kelstat_grp, kelstat_tbl_t *kelstat_tbl)
{
    KELSTAT_LOCK();
    _kelstat_grp_insert(kelstat_grp, kelstat_tbl);
    kelstat_unlock();
}

void _kelstat_grp_remove(kelstat_grp_t *g, kelstat_tbl_t *t)
{
    // The list is searched first, so a table that is not in this group is left alone, as its links
    // could belong to another group.
    kelstat_tbl_t *p = g->kelstat_tbl_first;
    while (p != nullptr && p != t)
        p = p->kelstat_tbl_next;
    if (p == nullptr)
        return;
    if (t->kelstat_tbl_prev != nullptr)
        t->kelstat_tbl_prev->kelstat_tbl_next = t->kelstat_tbl_next;
    else
        g->kelstat_tbl_first = t->kelstat_tbl_next;
    if (t->kelstat_tbl_next != nullptr)
        t->kelstat_tbl_next->kelstat_tbl_prev = t->kelstat_tbl_prev;
    // Cleared links are what the asserts in _kelstat_grp_insert and _kelstat_tbl_free demand. The
    // id stays, so a table inserted again keeps its number.
    t->kelstat_tbl_prev = t->kelstat_tbl_next = nullptr;
}

void kelstat_grp_remove(kelstat_grp_t *kelstat_grp, kelstat_tbl_t *kelstat_tbl)
{
    KELSTAT_LOCK();
    _kelstat_grp_remove(kelstat_grp, kelstat_tbl);
    kelstat_unlock();
}

kelstat_tbl_t *_kelstat_grp_find_tbl(kelstat_grp_t *g, uint32_t kelstat_tbl_id)
{
    // An id of 0 marks a table that has not been numbered, so it never matches.
    if (kelstat_tbl_id == 0)
        return nullptr;
    if (kelstat_tbl_id == KELSTAT_TBL_ID_FIRST)
        return g->kelstat_tbl_first;
    kelstat_tbl_t *t = g->kelstat_tbl_first;
    while (t != nullptr && t->kelstat_tbl_id != kelstat_tbl_id)
        t = t->kelstat_tbl_next;
    return t;
}

// The lock is released before the table is returned, so the caller must see to it that nobody
// frees the table while it is in use.
kelstat_tbl_t *kelstat_grp_find_tbl(kelstat_grp_t *kelstat_grp, uint32_t kelstat_tbl_id)
{
    KELSTAT_LOCK();
    kelstat_tbl_t *t = _kelstat_grp_find_tbl(kelstat_grp, kelstat_tbl_id);
    kelstat_unlock();
    return t;
}

int kelstat_grp_alloc(const char *kelstat_host_or_ip, const char *kelstat_module_name, const char *kelstat_grp_name,
                      kelstat_grp_t **kelstat_grp)
{
    KELSTAT_LOCK();
    kelstat_grp_t *g = static_cast<kelstat_grp_t *>(kelstat_mem_alloc(sizeof(kelstat_grp_t)));
    int r = KELSTAT_ENOMEM;
    if (g != nullptr) {
        g->kelstat_host_or_ip = kelstat_strdup(kelstat_host_or_ip);
        g->kelstat_module_name = kelstat_strdup(kelstat_module_name);
        g->kelstat_grp_name = kelstat_strdup(kelstat_grp_name);
        // A name may be null and then stays null; a missing copy is a failure only if there was a
        // name to copy. The copies that did succeed are freed, and the caller gets a null group.
        if ((kelstat_host_or_ip != nullptr && g->kelstat_host_or_ip == nullptr) ||
            (kelstat_module_name != nullptr && g->kelstat_module_name == nullptr) ||
            (kelstat_grp_name != nullptr && g->kelstat_grp_name == nullptr)) {
            kelstat_mem_free(g->kelstat_host_or_ip);
            kelstat_mem_free(g->kelstat_module_name);
            kelstat_mem_free(g->kelstat_grp_name);
            kelstat_mem_free(g);
            g = nullptr;
        } else {
            r = 0;
        }
    }
    *kelstat_grp = g;
    kelstat_unlock();
    return r;
}

// The group's tables go with it: those that were allocated are freed, the others are unlinked and
// emptied.
void kelstat_grp_free(kelstat_grp_t **kelstat_grp)
{
    kelstat_grp_t *g = *kelstat_grp;
    if (g == nullptr)
        return;
    KELSTAT_LOCK();
    while (g->kelstat_tbl_first != nullptr) {
        kelstat_tbl_t *t = g->kelstat_tbl_first;
        // Removal comes first because it moves the list head on, which ends the loop, and clears
        // the links that _kelstat_tbl_free checks.
        _kelstat_grp_remove(g, t);
        _kelstat_tbl_free(&t);
    }
    kelstat_mem_free(g->kelstat_host_or_ip);
    kelstat_mem_free(g->kelstat_module_name);
    kelstat_mem_free(g->kelstat_grp_name);
    kelstat_mem_free(g);
    *kelstat_grp = nullptr;
    kelstat_unlock();
}

// ---------------------------------------------------------------------------
// Transfer buffers and streams.

kelstat_netbuff_t *kelstat_netbuff_alloc(uint32_t kelstat_buff_sz)
{
    // Header and data share one block, so a single free releases both. The sum is made in size_t,
    // and kelstat_mem_alloc refuses one that is too large.
    kelstat_netbuff_t *nb =
        static_cast<kelstat_netbuff_t *>(kelstat_mem_alloc(sizeof(kelstat_netbuff_t) + size_t{kelstat_buff_sz}));
    if (nb == nullptr)
        return nullptr;
    kelstat_netbuff_init(nb);
    nb->kelnb_buff_sz_alloc = kelstat_buff_sz;
    // The data starts right behind the header.
    nb->kelnb_buff = reinterpret_cast<uint8_t *>(nb + 1);
    return nb;
}

void kelstat_netbuff_free(kelstat_netbuff_t **kelstat_netbuff)
{
    kelstat_mem_free(*kelstat_netbuff);
    *kelstat_netbuff = nullptr;
}

// The allocated size and the data pointer are not touched, so a buffer can be prepared for reuse
// without allocating again.
void kelstat_netbuff_init(kelstat_netbuff_t *nb)
{
    nb->kelnb_ctrl_id = 0;
    nb->kelnb_tbl_id = 0;
    nb->kelnb_evt_id = 0;
    nb->kelnb_obj_type = 0;
    nb->kelnb_buff_sz_used = 0;
}

// The stream starts at event 0 and only points to the table, which must therefore stay alive while
// the stream is used.
void kelstat_net_strm_init(kelstat_net_strm_t *kelstat_net_strm, kelstat_tbl_t *kelstat_tbl)
{
    kelstat_net_strm->kelstat_tbl = kelstat_tbl;
    kelstat_net_strm->kelstat_obj_type = 0;
    kelstat_net_strm->kelstat_evt_id = 0;
}

size_t kelstat_text_len(const char *s) { return text_len(s); }
