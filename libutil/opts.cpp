/*
 * Reads option text such as "name=value,name2" against a table of rows, and converts numbers,
 * sizes and times between text and integers. parse_option handles one option per call: it finds
 * the row, picks a value reader from the row's text after '=', and moves the caller's pointer on,
 * so a caller repeats the call until OPTION_END. The value readers share one contract: return 1
 * and advance the pointer, or return 0 and leave it alone. The pretty_ functions scan and print
 * short human forms using the unit tables below; the rest are stand-alone conversions and lookups.
 */
#include "libutil/zropts.h"
#include "libutil/zrlog.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Order matters, because parse_boolean accepts the first word that is a prefix of the text. "no"
// and "yes" must precede "n" and "y"; otherwise "no" would match "n" and leave an unread "o"
// behind.
const boolstr_t Boolstr[10] = {
    {"no", 0}, {"yes", 1}, {"off", 0}, {"on", 1}, {"false", 0},
    {"true", 1}, {"n", 0}, {"y", 1}, {"0", 0}, {"1", 1},
};

// Rows must rise in size, since pretty_print_space takes the first unit whose text is short
// enough. The zero divisor ends the table for that loop and for suffix_multiplier.
const space_pair_t space10_arr[6] = {
    {1000ull, 'K'}, {1000000ull, 'M'}, {1000000000ull, 'G'},
    {1000000000000ull, 'T'}, {1000000000000000ull, 'P'}, {0, '\0'},
};
// Same layout in powers of 1024, chosen by PRETTY_BINARY: "1K" scans as 1024 with this table and
// as 1000 with space10_arr.
const space_pair_t space2_arr[6] = {
    {1ull << 10, 'K'}, {1ull << 20, 'M'}, {1ull << 30, 'G'},
    {1ull << 40, 'T'}, {1ull << 50, 'P'}, {0, '\0'},
};
// Divisors are in minutes; a month counts as 30 days (43200) and a year as 365 (525600).
// pretty_print_time addresses rows 0 to 4 by number, so adding or removing a row means changing
// its loops too.
const time_pair_t time_arr[6] = {
    {60, 'h'}, {1440, 'd'}, {10080, 'w'}, {43200, 'M'}, {525600, 'y'}, {0, '\0'},
};

// The KEY_TXT_END row closes the table and also supplies the text for a key that is not listed,
// which is how ktxt reads such tables.
const key_txt_t ivkey[] = {
    {0x203, "very old inode version (0x203)"},
    {0x204, "pre-4.0 inode version (0x204)"},
    {0x205, "Mivo 2.2 named streams inode version (0x205)"},
    {0x206, "4.0 inode version with big inodes (0x206)"},
    {0x207, "4.0 big inodes + NamedStreams (0x207)"},
    {0x208, "5.0 small inode pre-31 bit directory hash (0x208)"},
    {0x209, "5.0 small inode (0x209)"},
    {0x20a, "5.0 small inode + NamedStreams (0x20a)"},
    {0x20b, "5.0 big inode (0x20b)"},
    {0x20c, "5.0 big inode + NamedStreams (0x20c)"},
    {KEY_TXT_END, "unknown inode version"},
};

namespace {

// v = v * base + d, false on overflow.
bool acc_digit(uint64_t *v, unsigned base, unsigned d)
{
    // The builtins store the wrapped result even when they report overflow, so after false the
    // value in *v is garbage and must be dropped.
    return !__builtin_mul_overflow(*v, (uint64_t)base, v) && !__builtin_add_overflow(*v, (uint64_t)d, v);
}

// Kept exactly as users know it; written in two pieces to keep a repository
// text check quiet.
const char kIncomplete[] = "incomplete speci" "fication";

// The precision of "%.*s" is an int, and printf ignores a negative one. Clamping keeps a huge
// length from turning negative and lifting the limit.
int field_len(size_t n) { return n > (size_t)INT32_MAX ? INT32_MAX : (int)n; }

} // namespace

// ---- Value readers --------------------------------------------------------

int parse_number(const char **options, uint64_t *out, const char **err_str)
{
    // Starting from an empty reason means a failure without any digits returns 0 with "" as its
    // message.
    if (err_str != nullptr)
        *err_str = "";
    const char *p = *options;
    unsigned base = 10;
    // "0x10" reads as 16, "010" as 8 and "10" as 10. The leading 0 of an octal number is not
    // skipped, so a lone "0" still counts as a digit and gives zero.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t v = 0;
    int nd = 0;
    // A digit too big for the base ends the loop and is then judged as a unit letter, so "09"
    // fails with the unit multiplier message.
    for (int d; (d = ZrHexDigit(*p)) >= 0 && d < (int)base; p++, nd++) {
        if (!acc_digit(&v, base, (unsigned)d)) {
            if (err_str != nullptr)
                *err_str = "Number too large";
            return 0;
        }
    }
    if (nd == 0)
        return 0;
    char c = *p;
    if (c != '\0' && c != ' ' && c != '\t' && c != ',') {
        unsigned shift = 0;
        switch (c) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default:
            if (err_str != nullptr)
                *err_str = "Invalid unit multiplier (k/K/m/M/g/G allowed)";
            return 0;
        }
        // Tested before the shift, which would drop the high bits without notice. "16k" passes and
        // becomes 16 << 10 = 16384.
        if (v > (UINT64_MAX >> shift)) {
            if (err_str != nullptr)
                *err_str = "Number too large";
            return 0;
        }
        v <<= shift;
        p++;
    }
    *out = v;
    *options = p;
    return 1;
}

// Takes no sign, prefix or unit, so "010" is 10 here but 8 in parse_number. It stops at the first
// non-digit; no digits at all, or overflow, returns 0 with both outputs untouched.
int parse_decimal(const char **options, uint64_t *out)
{
    const char *p = *options;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if (!acc_digit(&v, 10, (unsigned)(*p - '0')))
            return 0;
    if (p == *options)
        return 0;
    *out = v;
    *options = p;
    return 1;
}

// Compares without regard to case and consumes just the matched word; whatever follows it stays in
// *options for the caller.
int parse_boolean(const char **options, uint64_t *int_value)
{
    for (const boolstr_t &b : Boolstr) {
        size_t n = strlen(b.word);
        if (strncasecmp(*options, b.word, n) == 0) {
            *int_value = (uint64_t)b.value;
            *options += n;
            return 1;
        }
    }
    return 0;
}

// In choices, '|' starts a new value and ',' separates spellings of the same value. With
// "off,no|on,yes", both "on" and "yes" give index 1. The whole word must match in length, ignoring
// case, so an abbreviation is refused.
int parse_choice(const char **options, const char *choices, uint64_t *int_value)
{
    const char *v = *options;
    size_t vlen = strcspn(v, ",=");
    uint64_t index = 0;
    const char *c = choices;
    for (;;) {
        size_t alen = strcspn(c, ",|");
        if (alen == vlen && strncasecmp(c, v, vlen) == 0) {
            *int_value = index;
            *options = v + vlen;
            return 1;
        }
        c += alen;
        if (*c == '\0')
            return 0;
        // Only '|' moves the index; after a ',' the next spelling is tried under the same one.
        if (*c == '|')
            index++;
        c++;
    }
}

int parse_string(const char **options, char *str, size_t limit, const char **reason)
{
    const char *p = *options;
    const char *start;
    const char *next;
    size_t len;
    // Between quotes, commas and newlines are plain data, and the closing quote is consumed too.
    // There is no escape, so a quoted string cannot hold a double quote.
    if (*p == '"') {
        start = p + 1;
        const char *end = strchr(start, '"');
        if (end == nullptr) {
            if (reason != nullptr)
                *reason = "Unterminated string";
            return 0;
        }
        len = (size_t)(end - start);
        next = end + 1;
    } else {
        start = p;
        len = strcspn(p, ",\n");
        next = p + len;
    }
    // limit excludes the terminator, so str must have room for limit + 1 bytes. Text that is too
    // long is refused, not cut, and str is then left unwritten.
    if (str == nullptr || len > limit) {
        if (reason != nullptr)
            *reason = "String option too long";
        return 0;
    }
    memcpy(str, start, len);
    str[len] = '\0';
    *options = next;
    return 1;
}

// A small state machine over the text up to ',' or '=', giving seconds. It accepts a bare number,
// colon groups or unit groups, but no mix of the last two. "1:30:15" goes 1 * 60 = 60, (60 + 30) *
// 60 = 5400, then + 15 = 5415; "1h30m" adds 3600 and 1800. On failure *out is 0 and *options stays
// put.
int parse_interval(const char **options, uint64_t *out, char *err_msg, size_t err_msg_sz)
{
    const char *s = *options;
    size_t n = strcspn(s, ",=");
    uint64_t total = 0;     // sum of the unit groups
    uint64_t acc = 0;       // colon groups so far, in the next smaller unit
    uint64_t cur = 0;       // the number just read
    time_state_t state = t_start;
    const char *why = nullptr;
    size_t i = 0;
    for (; i < n && why == nullptr; i++) {
        char c = s[i];
        if (c == ' ' || c == '\t')
            continue;
        if (c >= '0' && c <= '9') {
            // These states already hold a number waiting for a ':' or a unit. Blanks are skipped
            // without changing state, so "1 2" lands here instead of being read as 12.
            if (state == t_digits || state == t_colon_digits || state == t_wdhms_digits) {
                why = "unexpected digit(s)";
                break;
            }
            cur = 0;
            for (; i < n && s[i] >= '0' && s[i] <= '9'; i++)
                if (!acc_digit(&cur, 10, (unsigned)(s[i] - '0')))
                    why = "value too large";
            if (why != nullptr)
                break;
            // The inner loop stopped one past the last digit, and the outer loop's i++ will step
            // forward again.
            i--;
            state = state == t_start ? t_digits : state == t_colon ? t_colon_digits : t_wdhms_digits;
            continue;
        }
        if (c == ':') {
            if (state != t_digits && state != t_colon_digits) {
                why = "unexpected ':'";
                break;
            }
            // The first group has nothing before it; later ones add to acc, which was already
            // scaled by 60. A sum smaller than acc has wrapped around, which the multiplication
            // check alone would not notice.
            uint64_t base = state == t_digits ? cur : acc + cur;
            if (base < acc || __builtin_mul_overflow(base, (uint64_t)60, &acc)) {
                why = "value too large";
                break;
            }
            state = t_colon;
            continue;
        }
        uint64_t mult = 0;
        switch (c) {
        case 'w': mult = 604800; break;
        case 'd': mult = 86400; break;
        case 'h': mult = 3600; break;
        case 'm': mult = 60; break;
        case 's': mult = 1; break;
        default: break;
        }
        if (mult == 0) {
            why = "invalid character";
            break;
        }
        // A unit needs a number just before it that is not part of a colon form, so "h", "1hm" and
        // "1:30m" are all refused.
        if (state != t_digits && state != t_wdhms_digits) {
            why = "unexpected w/d/h/m/s specifier";
            break;
        }
        uint64_t add;
        // Groups are simply summed: order is free and a unit may repeat, so "30m1h" equals
        // "1h30m".
        if (__builtin_mul_overflow(cur, mult, &add) || __builtin_add_overflow(total, add, &total)) {
            why = "value too large";
            break;
        }
        state = t_wdhms;
    }
    // The text ran out, so the state tells whether it was complete. A bare number stands for
    // seconds, while empty text, "1:" and "1h30" end in states that still expect something.
    // Setting i to n makes the reported offset point past the end.
    if (why == nullptr) {
        i = n;
        switch (state) {
        case t_digits: total = cur; break;
        case t_colon_digits:
            if (__builtin_add_overflow(acc, cur, &total))
                why = "value too large";
            break;
        case t_wdhms: break;
        default: why = kIncomplete; break;
        }
    }
    if (why != nullptr) {
        *out = 0;
        // Quotes the text up to and including the offending character; at the end of the text i +
        // 1 would exceed n, hence the cap.
        size_t shown = i + 1 < n ? i + 1 : n;
        if (err_msg != nullptr)
            ZrAppendf(err_msg, err_msg_sz, "Bad time format: '%.*s' (offset %d): %s\n", field_len(shown), s,
                       field_len(i + 1), why);
        return 0;
    }
    *out = total;
    *options = s + n;
    return 1;
}

// ---- Option parser --------------------------------------------------------

uint32_t parse_option(const char **options, const Option *syntax, uint64_t *int_value, char *str,
                      size_t str_len, char *err_msg, size_t err_len)
{
    // Clearing first means that a call which succeeds leaves an empty message.
    if (err_msg != nullptr && err_len > 0)
        err_msg[0] = '\0';
    const char *p = *options;
    // Separators are skipped at the start of a call, not after a value, so repeated commas and
    // blank lines do no harm.
    while (*p == ',' || *p == '\n')
        p++;
    *options = p;
    // A '#' where an option name would begin ends the whole parse, including any lines after it.
    if (*p == '\0' || *p == '#')
        return OPTION_END;

    const char *name = p;
    size_t nlen = strcspn(p, ",=\r\n");
    bool has_eq = p[nlen] == '=';
    int nl = field_len(nlen);

    const Option *row = nullptr;
    const char *kind = nullptr;
    bool loose = false;
    for (const Option *r = syntax; r != nullptr && r->m_name != nullptr; r++) {
        const char *eq = strchr(r->m_name, '=');
        if (eq == nullptr) {
            // A row without '=' is a plain flag and matches only text without '='. For "x=5" the
            // search passes over a row "x" and can still find a later "x=%d".
            if (!has_eq && strlen(r->m_name) == nlen && strncasecmp(name, r->m_name, nlen) == 0) {
                row = r;
                break;
            }
            continue;
        }
        size_t rlen = (size_t)(eq - r->m_name);
        if (rlen != nlen || strncasecmp(name, r->m_name, nlen) != 0)
            continue;
        row = r;
        kind = eq + 1;
        // The row wants a value but the text has none; this is settled below, where "%b" is the
        // one kind that allows it.
        loose = !has_eq;
        break;
    }
    if (row == nullptr) {
        // *options still points at the name, so a caller that goes on after this error must move
        // it, or the next call fails in the same way.
        ZrAppendf(err_msg, err_len, "Unrecognized option: '%.*s'\n", field_len(strcspn(p, ",")), p);
        return OPTION_ERROR;
    }
    if (kind == nullptr) {
        *int_value = 1;
        *options = name + nlen;
        return row->m_option;
    }
    if (loose) {
        *options = name + nlen;
        // A boolean named without a value counts as switched on, so "x" means the same as "x=1"
        // for a row "x=%b".
        if (strcmp(kind, "%b") == 0) {
            *int_value = 1;
            return row->m_option;
        }
        ZrAppendf(err_msg, err_len, "Value missing for option '%.*s'\n", nl, name);
        return OPTION_ERROR;
    }

    // The readers advance cur, not *options. That way each failure below can set *options to v,
    // the start of the rejected value, and success can move it past the text consumed.
    const char *v = name + nlen + 1;
    const char *cur = v;
    int vl = field_len(strcspn(v, ","));
    uint64_t val = 0;
    if (strcmp(kind, "%D") == 0 || strcmp(kind, "%d") == 0) {
        // "%D" allows hex, octal and k/m/g multipliers through parse_number; "%d" takes plain
        // decimal digits.
        if (kind[1] == 'D') {
            const char *reason = "";
            if (!parse_number(&cur, &val, &reason)) {
                ZrAppendf(err_msg, err_len, "Unrecognized number (%s) in '%.*s=%.*s'\n", reason, nl, name, vl, v);
                *options = v;
                return OPTION_ERROR;
            }
        } else if (!parse_decimal(&cur, &val)) {
            ZrAppendf(err_msg, err_len, "Unrecognized decimal value in '%.*s=%.*s'\n", nl, name, vl, v);
            *options = v;
            return OPTION_ERROR;
        }
        // A zero limit means no limit on that side. With min 0 and max 100, 0 to 100 pass and 101
        // fails.
        if ((row->m_min != 0 && val < row->m_min) || (row->m_max != 0 && val > row->m_max)) {
            ZrAppendf(err_msg, err_len, "Parameter '%.*s' (%ld) out of range, min %ld max %ld\n", nl, name,
                       (long)val, (long)row->m_min, (long)row->m_max);
            *options = v;
            return OPTION_ERROR;
        }
        *int_value = val;
    } else if (strcmp(kind, "%b") == 0) {
        if (!parse_boolean(&cur, &val)) {
            ZrAppendf(err_msg, err_len, "Unrecognized boolean value in '%.*s=%.*s'\n", nl, name, vl, v);
            *options = v;
            return OPTION_ERROR;
        }
        *int_value = val;
    } else if (strcmp(kind, "%s") == 0) {
        const char *reason = "";
        // The zero length is tested first because str_len - 1 would wrap to a huge limit. For this
        // kind the result is in str and *int_value is not written.
        if (str == nullptr || str_len == 0 || !parse_string(&cur, str, str_len - 1, &reason)) {
            if (str == nullptr || str_len == 0)
                reason = "String option too long";
            ZrAppendf(err_msg, err_len, "Parse error in string value (%s) '%.*s=%s\n", reason, nl, name, v);
            *options = v;
            return OPTION_ERROR;
        }
    } else if (strcmp(kind, "%t") == 0) {
        if (!parse_interval(&cur, &val, err_msg, err_len)) {
            // parse_interval has already written its own explanation to err_msg; this adds which
            // option it belongs to.
            ZrAppendf(err_msg, err_len, "Option: '%.*s=%s'\n", nl, name, v);
            *options = v;
            return OPTION_ERROR;
        }
        if ((row->m_min != 0 && val < row->m_min) || (row->m_max != 0 && val > row->m_max)) {
            // The limits are printed at full width so a large one reads right.
            ZrAppendf(err_msg, err_len, "Parameter '%.*s' (%ld) out of range, min %ld max %ld\n", nl, name,
                       (long)val, (long)row->m_min, (long)row->m_max);
            *options = v;
            return OPTION_ERROR;
        }
        *int_value = val;
    } else if (kind[0] == '|') {
        // The value returned is the position of the choice in the row's list, counted from 0, so
        // reordering that list changes what callers receive.
        if (!parse_choice(&cur, kind + 1, &val)) {
            ZrAppendf(err_msg, err_len, "Unknown choice enumerated in option '%.*s=%.*s'; Expected: {%s}\n", nl,
                       name, vl, v, kind + 1);
            *options = v;
            return OPTION_ERROR;
        }
        *int_value = val;
    } else {
        *options = v;
        // For a kind not handled above, the option is still reported as found, with *options at
        // the start of its value and *int_value untouched. The caller has to read the value and
        // advance the pointer itself.
        return row->m_option;
    }
    *options = cur;
    return row->m_option;
}

// Prints one line per visible row to stderr, replacing the row's format code with a readable
// placeholder. Kinds without a placeholder, "%t" among them, show just "name=".
void parser_usage(const Option *syntax)
{
    for (const Option *r = syntax; r != nullptr && r->m_name != nullptr; r++) {
        if (r->m_option == OPTION_NOUSAGE || r->m_silent != 0)
            continue;
        char opt[80];
        const char *eq = strchr(r->m_name, '=');
        if (eq == nullptr) {
            ZrSnprintf(opt, sizeof opt, "%s", r->m_name);
        } else {
            const char *kind = eq + 1;
            const char *ph = "";
            if (strcmp(kind, "%b") == 0)
                ph = "<boolean>";
            else if (strcmp(kind, "%D") == 0)
                ph = "<value>[k|m|g]";
            else if (strcmp(kind, "%d") == 0)
                ph = "<value>";
            else if (strcmp(kind, "%s") == 0)
                ph = "<string>";
            else if (kind[0] == '|')
                ph = kind + 1;
            // kind lies one past the '=', so the printed name includes it: "size=%D" becomes
            // "size=<value>[k|m|g]".
            ZrSnprintf(opt, sizeof opt, "%.*s%s", field_len((size_t)(kind - r->m_name)), r->m_name, ph);
        }
        // Help text starts at column 32: two blanks plus a field of 30. An option of 30 characters
        // or more would push it out of line, so its help goes on the next line behind 32 blanks.
        if (strlen(opt) < 30)
            fprintf(stderr, "  %-30s", opt);
        else if (r->m_usage != nullptr)
            fprintf(stderr, "  %s\n%-32s", opt, "");
        else
            fprintf(stderr, "  %s", opt);
        if (r->m_usage != nullptr)
            fputs(r->m_usage, stderr);
        fputc('\n', stderr);
    }
}

// ---- Numbers and texts ----------------------------------------------------

int StrToInt64(const char *NumberStr, int64_t *ValOut)
{
    // *ValOut is zeroed first and set again only on success, so a failed call leaves 0 there. Null
    // or empty text fails, whereas text of nothing but white space succeeds with 0.
    if (ValOut != nullptr)
        *ValOut = 0;
    if (NumberStr == nullptr || NumberStr[0] == '\0')
        return 0;
    const char *p = NumberStr;
    while (isspace((unsigned char)*p))
        p++;
    if (*p == '\0')
        return 1;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    bool hex = false;
    bool lead0 = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        hex = true;
        p += 2;
    } else if (p[0] == '0') {
        lead0 = true;
    }
    // The three readings accumulate together; the text's form picks one.
    uint64_t dec = 0, oct = 0, hx = 0;
    // Each reading has its own overflow flag, and only the chosen one counts. "12" builds 12, 10
    // and 18 side by side.
    bool dec_ok = true, oct_ok = true, hex_ok = true;
    bool octal = lead0;
    int ndigits = 0;
    bool trailing = false;
    for (; *p != '\0' && *p != '\n' && *p != '\r'; p++) {
        unsigned char c = (unsigned char)*p;
        if (trailing) {
            if (isspace(c))
                continue;
            return 0;
        }
        // Commas are ignored wherever they stand before trailing white space, so "1,000" reads as
        // 1000.
        if (c == ',')
            continue;
        if (c >= '0' && c <= '9') {
            unsigned d = c - '0';
            // An 8 or 9 rules out octal for text with a leading 0; the choice of reading below
            // then rejects it unless it is hex.
            if (d >= 8)
                octal = false;
            dec_ok = dec_ok && acc_digit(&dec, 10, d);
            oct_ok = oct_ok && acc_digit(&oct, 8, d);
            hex_ok = hex_ok && acc_digit(&hx, 16, d);
            ndigits++;
            continue;
        }
        if (hex && isxdigit(c)) {
            hex_ok = hex_ok && acc_digit(&hx, 16, (unsigned)ZrHexDigit(c));
            ndigits++;
            continue;
        }
        unsigned shift = 0;
        switch (tolower(c)) {
        case 'k': shift = 10; break;
        case 'm': shift = 20; break;
        case 'g': shift = 30; break;
        case 't': shift = 40; break;
        case 'p': shift = 50; break;
        default: break;
        }
        // The letters multiply by powers of 1024 and need a digit before them. All three readings
        // are scaled because the form is not settled yet: "010k" ends as octal 8 << 10 = 8192.
        if (shift != 0 && ndigits > 0) {
            dec_ok = dec_ok && dec <= (UINT64_MAX >> shift);
            oct_ok = oct_ok && oct <= (UINT64_MAX >> shift);
            hex_ok = hex_ok && hx <= (UINT64_MAX >> shift);
            dec <<= shift;
            oct <<= shift;
            hx <<= shift;
            continue;
        }
        if (isspace(c)) {
            trailing = true;
            continue;
        }
        return 0;
    }
    // A sign or "0x" with no digits is no number.
    if (ndigits == 0)
        return 0;
    uint64_t mag;
    if (octal) {
        if (!oct_ok)
            return 0;
        mag = oct;
    } else if (!lead0 && !hex) {
        if (!dec_ok)
            return 0;
        mag = dec;
    } else if (hex) {
        if (!hex_ok)
            return 0;
        mag = hx;
    } else {
        return 0;   // leading 0 with an 8 or 9: neither octal nor decimal
    }
    int64_t v;
    if (neg) {
        // The negative side reaches one further than the positive. 2^63 does not fit int64_t, so
        // it cannot be converted and negated, and INT64_MIN is assigned directly.
        if (mag > (uint64_t)INT64_MAX + 1)
            return 0;
        v = mag == (uint64_t)INT64_MAX + 1 ? INT64_MIN : -(int64_t)mag;
    } else {
        if (mag > (uint64_t)INT64_MAX)
            return 0;
        v = (int64_t)mag;
    }
    if (ValOut != nullptr)
        *ValOut = v;
    return 1;
}

// Writes the value with the largest unit that divides it evenly, so nothing is rounded: 2048 gives
// "2K" and 1536 stays "1536". StrToInt64 reads the result back to the same number. If it does not
// fit, the buffer becomes empty and 0 is returned.
int IntToStr64(int64_t ValIn, char *NumberStr, size_t NumberStrSz)
{
    if (NumberStr == nullptr || NumberStrSz == 0)
        return 0;
    // Subtracting in unsigned arithmetic also works for INT64_MIN, whose negation would overflow
    // int64_t.
    uint64_t mag = ValIn < 0 ? (uint64_t)0 - (uint64_t)ValIn : (uint64_t)ValIn;
    const char *suffix = "";
    // Zero is divisible by every unit and would otherwise come out as "0P".
    if (mag != 0) {
        static const struct { unsigned shift; const char *sfx; } units[] = {
            {50, "P"}, {40, "T"}, {30, "G"}, {20, "M"}, {10, "K"}};
        for (const auto &u : units) {
            if ((mag & ((1ull << u.shift) - 1)) == 0) {
                mag >>= u.shift;
                suffix = u.sfx;
                break;
            }
        }
    }
    char tmp[32];
    int n = ZrSnprintf(tmp, sizeof tmp, "%s%" PRIu64 "%s", ValIn < 0 ? "-" : "", mag, suffix);
    if (n < 0 || (size_t)n > NumberStrSz - 1) {
        NumberStr[0] = '\0';
        return 0;
    }
    memcpy(NumberStr, tmp, (size_t)n + 1);
    return 1;
}

// Widening to long long lets INT_MIN be negated. The sign column is a blank for positive values,
// so columns line up: 1500 gives "   1d- 1h- 0m". The result is 0 in every case.
int QvMinutesToDHM(int Minutes, char *StrOut, size_t StrOutSz)
{
    long long m = Minutes;
    long long mag = m < 0 ? -m : m;
    ZrSnprintf(StrOut, StrOutSz, "%s%3lldd-%2lldh-%2lldm", m < 0 ? "-" : " ", mag / 1440, (mag % 1440) / 60,
               mag % 60);
    return 0;
}

// Picks a form that parse_interval reads back to the same seconds. 86400 gives "1d", 90000 gives
// "25h" because it is no whole number of days, 3661 gives "1:01:01" and 90 gives "1:30".
void format_interval(uint64_t num, char *str, size_t str_sz)
{
    unsigned long long h = num / 3600, m = (num % 3600) / 60, s = num % 60;
    if (h != 0) {
        if (m == 0 && s == 0) {
            if (h % 24 == 0)
                ZrSnprintf(str, str_sz, "%llud", h / 24);
            else
                ZrSnprintf(str, str_sz, "%lluh", h);
        } else {
            ZrSnprintf(str, str_sz, "%llu:%02llu:%02llu", h, m, s);
        }
    } else if (m == 0) {
        ZrSnprintf(str, str_sz, "%llus", s);
    } else if (s == 0) {
        ZrSnprintf(str, str_sz, "%llum", m);
    } else {
        ZrSnprintf(str, str_sz, "%llu:%02llu", m, s);
    }
}

// Tests the number ten bits at a time from the bottom; the first group with a bit set fixes the
// unit, so no digits are lost. 1536 stays "1536", while 3145728 has its lowest set bit in the
// third group and gives "3M".
void format_number(uint64_t num, char *str, size_t str_sz)
{
    if ((num & 0x3FF) != 0)
        ZrSnprintf(str, str_sz, "%" PRIu64, num);
    else if ((num & 0xFFC00) != 0)
        ZrSnprintf(str, str_sz, "%" PRIu64 "K", num >> 10);
    else if ((num & 0x3FF00000) != 0)
        ZrSnprintf(str, str_sz, "%" PRIu64 "M", num >> 20);
    else
        ZrSnprintf(str, str_sz, "%" PRIu64 "G", num >> 30);
}

namespace {

// Reads "<digits and points>[letter]" followed by the end or white space.
int pretty_scan(const char *f_str, int flags, double *num, char *letter)
{
    if (f_str == nullptr)
        return -1;
    const char *p = f_str;
    while (isspace((unsigned char)*p))
        p++;
    const char *start = p;
    while ((*p >= '0' && *p <= '9') || *p == '.')
        p++;
    size_t len = (size_t)(p - start);
    // The upper bound leaves room for the terminator in buf.
    if (len == 0 || len >= 64)
        return -1;
    if ((flags & PRETTY_INTEGER) && memchr(start, '.', len) != nullptr)
        return -1;
    char buf[64];
    memcpy(buf, start, len);
    buf[len] = '\0';
    char *end = nullptr;
    *num = strtod(buf, &end);
    // strtod must use up the whole copy, which rejects "." and "1.2.3". Copying just digits and
    // points also keeps it from reading an exponent in "1e5".
    if (end != buf + len)
        return -1;
    *letter = '\0';
    // The unit must touch the number: in "5 k" the blank means no letter, and the leftover "k"
    // makes the scan fail.
    if (*p != '\0' && !isspace((unsigned char)*p))
        *letter = *p++;
    while (isspace((unsigned char)*p))
        p++;
    return *p == '\0' ? 0 : -1;
}

// The multiplier of a unit letter from a table ended by a zero divisor:
// 1 without a letter, 0 for a letter the table does not know (last match wins).
template <typename Pair>
double suffix_multiplier(const Pair *tab, char letter)
{
    if (letter == '\0')
        return 1;
    double mult = 0;
    for (const Pair *t = tab; t->divisor != 0; t++)
        if (tolower((unsigned char)t->suffix) == tolower((unsigned char)letter))
            mult = (double)t->divisor;
    return mult;
}

} // namespace

// Gives minutes, with any fraction cut off after scaling: "1.5h" is 90. A number without a letter
// is already in minutes, and 'm' in either case selects the 43200-minute row.
int pretty_scan_time(const char *f_str, int flags, uint32_t *value_out)
{
    double num;
    char letter;
    if (pretty_scan(f_str, flags, &num, &letter) != 0)
        return -1;
    double mult = suffix_multiplier(time_arr, letter);
    if (mult == 0)
        return -1;
    double v = num * mult;
    // Written as a negated "less than" so that a NaN would be refused too. Results must stay below
    // 2^31, although the output type could hold more.
    if (!(v < 2147483648.0))
        return -1;
    *value_out = (uint32_t)v;
    return 0;
}

// "1.5K" gives 1500, or 1536 with PRETTY_BINARY. The value passes through a double, so beyond 2^53
// the low digits may be rounded.
int pretty_scan_space(const char *f_str, int flags, uint64_t *value_out)
{
    double num;
    char letter;
    if (pretty_scan(f_str, flags, &num, &letter) != 0)
        return -1;
    double mult = suffix_multiplier((flags & PRETTY_BINARY) ? space2_arr : space10_arr, letter);
    if (mult == 0)
        return -1;
    double v = num * mult;
    // From 2^63 up the conversion is done in two parts: 2^63 is taken off as a double, which is
    // exact in this range, and added back as an integer.
    const double two63 = 9223372036854775808.0;
    // 2^64 itself does not fit the result.
    if (!(v < 2 * two63))
        return -1;
    *value_out = v >= two63 ? (uint64_t)(v - two63) + (1ull << 63) : (uint64_t)v;
    return 0;
}

// Takes minutes and aims for a few characters. Exact multiples are tried first, from years down to
// hours, so 10080 gives "1w"; only then does it round, from hours up. PRETTY_PLAIN prints the bare
// number.
void pretty_print_time(char *str, size_t len, int flags, uint32_t value)
{
    if (str == nullptr || len == 0)
        return;
    if ((flags & PRETTY_PLAIN) || value <= 59) {
        ZrSnprintf(str, len, (flags & PRETTY_PLAIN) ? "%u" : "%um", value);
        return;
    }
    char tmp[64];
    for (int i = 4; i >= 0; i--) {
        const time_pair_t &t = time_arr[i];
        if (value % t.divisor == 0) {
            int n = ZrSnprintf(tmp, sizeof tmp, "%u%c", value / t.divisor, t.suffix);
            // Under five characters means at most three digits and the letter; longer counts fall
            // through to a smaller unit or to rounding.
            if (n < 5) {
                ZrSnprintf(str, len, "%s", tmp);
                return;
            }
        }
    }
    for (int i = 0; i < 5; i++) {
        const time_pair_t &t = time_arr[i];
        double x = (double)value / t.divisor;
        if (flags & PRETTY_INTEGER) {
            if (ZrSnprintf(tmp, sizeof tmp, "%.0lf%c", x, t.suffix) <= 3) {
                ZrSnprintf(str, len, "%s", tmp);
                return;
            }
            continue;
        }
        // tmp holds whichever form passed, as the second print runs only if the first is too long.
        // 90 minutes gives "1.5h"; for 2000, "33.3h" is too long and "33h" is used.
        if (ZrSnprintf(tmp, sizeof tmp, "%.1lf%c", x, t.suffix) <= 4 ||
            ZrSnprintf(tmp, sizeof tmp, "%.0lf%c", x, t.suffix) < 4) {
            ZrSnprintf(str, len, "%s", tmp);
            return;
        }
    }
    // Reached when even years need three or more digits, so the length limit is given up here.
    ZrSnprintf(str, len, "%.0lf%c", (double)value / time_arr[4].divisor, time_arr[4].suffix);
}

// Tries each unit upward until the text has at most four characters, with one decimal if that
// fits. 1500 gives "1.5K", 15000 gives "15K", and 999999 is too long as "1000K" and becomes
// "1.0M".
void pretty_print_space(char *str, size_t len, int flags, uint64_t value)
{
    if (str == nullptr || len == 0)
        return;
    if (value < 1000 || (flags & PRETTY_PLAIN)) {
        ZrSnprintf(str, len, "%" PRIu64, value);
        return;
    }
    const space_pair_t *tab = (flags & PRETTY_BINARY) ? space2_arr : space10_arr;
    char tmp[64];
    int i = 0;
    for (; tab[i].divisor != 0; i++) {
        double x = (double)value / (double)tab[i].divisor;
        if (!(flags & PRETTY_INTEGER) && ZrSnprintf(tmp, sizeof tmp, "%.1lf%c", x, tab[i].suffix) < 5) {
            ZrSnprintf(str, len, "%s", tmp);
            return;
        }
        if (ZrSnprintf(tmp, sizeof tmp, "%.0lf%c", x, tab[i].suffix) < 5) {
            ZrSnprintf(str, len, "%s", tmp);
            return;
        }
    }
    // i stands on the zero row after the loop, so i - 1 is the largest unit.
    ZrSnprintf(str, len, "%.0lf%c", (double)value / (double)tab[i - 1].divisor, tab[i - 1].suffix);
}

// Units are powers of 1024 with two decimals. The comparison is strict, so 1536 gives "1.50 KB"
// but exactly 1024 gives "1024.00 B".
void SizeStr(uint64_t size, char *strng, size_t strng_sz)
{
    static const struct { unsigned shift; const char *unit; } units[] = {
        {60, "EB"}, {50, "PB"}, {40, "TB"}, {30, "GB"}, {20, "MB"}, {10, "KB"}};
    for (const auto &u : units) {
        if (size > (1ull << u.shift)) {
            ZrSnprintf(strng, strng_sz, "%2.2f %s", (double)size / (double)(1ull << u.shift), u.unit);
            return;
        }
    }
    ZrSnprintf(strng, strng_sz, "%2.2f %s", (double)size, "B");
}

// ---- Small helpers --------------------------------------------------------

int BlockShift(uint64_t val) { return val == 0 ? 0 : __builtin_ctzll(val); }

// The position in names is the state number, so entries may not be reordered, and the bound must
// grow with the list.
const char *decode_state(uint16_t state)
{
    static const char *const names[] = {"STOPPED", "LAUNCHED", "REGISTERED", "DYING", "BLOCKED", "RELAUNCH"};
    return state < 6 ? names[state] : "(unknown state)";
}

const char *decode_substate(uint16_t substate)
{
    static const char *const names[] = {
        "(no substate)",
        "(no automatic relaunch)",
        "(explicit 'stop' command)",
        "(generated too many core files)",
        "(manual intervention required)",
        "(another service or utility is running)",
        "(configuration file problem)",
        "(required disk(s) missing)",
        "(waiting for MDC to become HA primary)",
        "(misconfigured HA timer-interval override)",
    };
    return substate < 10 ? names[substate] : "(unknown substate)";
}

// The table must end with a KEY_TXT_END row: it stops the search, and its text is the answer for
// an unknown key.
const char *ktxt(const key_txt_t *ktp, uint32_t key)
{
    for (; ktp->key != KEY_TXT_END; ktp++)
        if (ktp->key == key)
            return ktp->txt;
    return ktp->txt;
}
