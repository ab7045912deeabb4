/*
 * Keeps a table of debug facilities, each with a legend of named flags and a bit array that
 * records which are on. init_facility must fill a slot before option parsing can set its bits, and
 * facility_at_exit empties it again. The parsers turn comma-separated keys into bits, while the
 * remaining functions list the legends or print a facility's bits as hex.
 */
#include "libutil/zrlog.h"

#include <errno.h>
#include <cstdlib>
#include <cstring>

// Registered at start-up and dropped at exit; not locked (see header).
struct debug_facility facilities[ZRFSLOG_FACILITIES];

// Counts entries up to the one with a null key, which every legend must end with; a null legend
// counts as 0.
static int legend_count(const zrfslog_legend_t *legend)
{
    int n = 0;
    if (legend != nullptr)
        while (legend[n].zrfslog_legend_key != nullptr)
            n++;
    return n;
}

// Returns 0 or an errno value. The legend pointer is kept, not copied, so the legend must outlive
// the registration.
int init_facility(int facility, const char *name, const zrfslog_legend_t *legend)
{
    if (facility < 0 || facility >= ZRFSLOG_FACILITIES)
        return EINVAL;
    debug_facility *f = &facilities[facility];
    // A registered slot stays taken until facility_at_exit clears its legend.
    if (f->debug_legend != nullptr)
        return EBUSY;
    ZrSnprintf(f->name, sizeof f->name, "%s", name ? name : "");
    int n = legend_count(legend);
    // Rounds up to whole bytes: 8 entries need 1 byte and 9 need 2. The 255 limit is there because
    // the size is stored in a uint8_t.
    size_t bytes = ((size_t)n + 7) / 8;
    if (n == 0 || bytes > 255)
        return EINVAL;
    // A bit number beyond the flag storage would be set outside it.
    for (int i = 0; i < n; i++)
        if (legend[i].zrfslog_legend_value >= bytes * 8)
            return EINVAL;
    uint8_t *flags = (uint8_t *)calloc(bytes, 1);
    if (flags == nullptr)
        return ENOMEM;
    f->debug_flag_size = (uint8_t)bytes;
    f->debug_flags = flags;
    f->debug_legend = legend;
    return 0;
}

// Nonzero means usable; the value is the first character of the name, so a slot with an empty name
// counts as not valid.
int facility_valid(int facility)
{
    if (facility < 0 || facility >= ZRFSLOG_FACILITIES)
        return 0;
    const debug_facility *f = &facilities[facility];
    if (f->debug_legend == nullptr || f->debug_flags == nullptr)
        return 0;
    return (unsigned char)f->name[0];
}

void facility_at_exit(int facility)
{
    if (facility < 0 || facility >= ZRFSLOG_FACILITIES)
        return;
    debug_facility *f = &facilities[facility];
    ZrSnprintf(f->name, sizeof f->name, "%s", "_facility_at_exit()_");
    free(f->debug_flags);
    f->debug_flags = nullptr;
    f->debug_flag_size = 0;
    // Clearing the legend is what lets init_facility accept this slot again.
    f->debug_legend = nullptr;
}

static const zrfslog_legend_t *find_key(const zrfslog_legend_t *legend, const char *key)
{
    for (int i = 0; legend[i].zrfslog_legend_key != nullptr; i++)
        if (strcmp(legend[i].zrfslog_legend_key, key) == 0)
            return &legend[i];
    return nullptr;
}

// Here words is a count of bytes. The options string is cut up in place by strtok_r, so it must be
// writable. Bits set before an unknown key stay set when -1 is returned.
int _ParseDebugParams(char *options, const zrfslog_legend_t *legend, uint8_t *debugflags, int words)
{
    if (words > 0)
        memset(debugflags, 0, (size_t)words);
    if (options == nullptr)
        return 0;
    char *save = nullptr;
    for (char *piece = strtok_r(options, ",", &save); piece != nullptr; piece = strtok_r(nullptr, ",", &save)) {
        const zrfslog_legend_t *e = legend ? find_key(legend, piece) : nullptr;
        if (e == nullptr || words <= 0 || e->zrfslog_legend_value >= (uint32_t)words * 8)
            return -1;
        // Value 10 falls in byte 1 with mask 4, since 10 / 8 is 1 and 10 % 8 is 2.
        debugflags[e->zrfslog_legend_value / 8] |= (uint8_t)(1u << (e->zrfslog_legend_value % 8));
    }
    return 0;
}

int ParseAllDebugParams(char *options)
{
    // Old flags go first, so each call replaces the earlier selection and null options switch
    // everything off.
    for (int i = 0; i < ZRFSLOG_FACILITIES; i++)
        if (facility_valid(i))
            memset(facilities[i].debug_flags, 0, facilities[i].debug_flag_size);
    if (options == nullptr)
        return 0;
    char *save = nullptr;
    for (char *piece = strtok_r(options, ",", &save); piece != nullptr; piece = strtok_r(nullptr, ",", &save)) {
        bool known = false;
        // No break after a match: a key found in several legends is set in each of those
        // facilities.
        for (int i = 0; i < ZRFSLOG_FACILITIES; i++) {
            if (!facility_valid(i))
                continue;
            const zrfslog_legend_t *e = find_key(facilities[i].debug_legend, piece);
            if (e == nullptr)
                continue;
            known = true;
            // No range test is needed, because init_facility refused any legend value outside the
            // flag storage.
            facilities[i].debug_flags[e->zrfslog_legend_value / 8] |=
                (uint8_t)(1u << (e->zrfslog_legend_value % 8));
        }
        if (!known)
            return -1;
    }
    return 0;
}

// Writes key and description pairs from index at and returns the next free index, so calls can be
// chained over several legends.
static size_t append_strings(const char **out, size_t at, const zrfslog_legend_t *legend)
{
    for (int i = 0; legend[i].zrfslog_legend_key != nullptr; i++) {
        out[at++] = legend[i].zrfslog_legend_key;
        out[at++] = legend[i].zrfslog_legend_desc;
    }
    return at;
}

const char **_GetDebugStrings(const zrfslog_legend_t *legend)
{
    size_t n = (size_t)legend_count(legend);
    // The two extra zeroed slots end the list with a null pair. The caller frees the array only,
    // as the strings still belong to the legend.
    const char **out = (const char **)calloc(2 * n + 2, sizeof(char *));
    if (out == nullptr)
        return nullptr;
    if (legend != nullptr)
        append_strings(out, 0, legend);
    return out;
}

const char **GetAllDebugStrings(void)
{
    size_t n = 0;
    for (int i = 0; i < ZRFSLOG_FACILITIES; i++)
        n += (size_t)legend_count(facilities[i].debug_legend);
    // Legends of 3 and 2 entries need 12 slots: ten strings and the closing null pair.
    const char **out = (const char **)calloc(2 * n + 2, sizeof(char *));
    if (out == nullptr)
        return nullptr;
    size_t at = 0;
    for (int i = 0; i < ZRFSLOG_FACILITIES; i++)
        if (facilities[i].debug_legend != nullptr)
            at = append_strings(out, at, facilities[i].debug_legend);
    return out;
}

// On success the caller owns the string and releases it with free; on an error *hexstring is left
// unchanged.
int DebugFlagsHexString(char **hexstring, int facility)
{
    if (facility < 0 || facility >= ZRFSLOG_FACILITIES)
        return EINVAL;
    const debug_facility *f = &facilities[facility];
    size_t bytes = f->debug_flags != nullptr ? f->debug_flag_size : 0;
    char *s = (char *)malloc(2 + 2 * bytes + 1);
    if (s == nullptr)
        return ENOMEM;
    size_t at = 0;
    s[at++] = '0';
    s[at++] = 'x';
    // Runs from the last byte to the first, so the highest flag numbers are printed leftmost:
    // bytes 05 and 01 give 0x0105. Without flags the result is just 0x.
    for (size_t i = bytes; i-- > 0;) {
        if (ZrSnprintf(s + at, 3, "%02x", f->debug_flags[i]) != 2) {
            free(s);
            return EIO;
        }
        at += 2;
    }
    s[at] = '\0';
    *hexstring = s;
    return 0;
}
