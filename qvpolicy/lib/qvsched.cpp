// Cron-style schedule parser and clock helpers.
#include "qvpolicy/lib/qvsched.h"
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"

// Turns a line of schedule text into a sched_entry_t of bit sets, and keeps a minute clock in
// local time. load_entry hands text that starts with @ to parse_keyword and other text to
// parse_fields, which runs get_list, get_range and get_number over five fields. These share a
// cursor that get_char advances, and pass along the one character already read. The parsers only
// add bits, so they need the zeroed entry that load_entry allocates. set_time refreshes a clock
// using the offset from get_gmtoff.
const char *const ecodes[9] = {"no error",  "bad minute",  "bad hour",           "bad day-of-month",
                               "bad month", "bad day-of-week", "bad command", "bad time specifier",
                               "out of memory"};
const char *const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const DowNames[8] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

namespace {

// Both codes are negative while get_char returns characters as positive values, so neither can be
// mistaken for a character.
constexpr int CH_END = -1;
constexpr int CH_ERR = -2;

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool ends_field(int c) { return is_blank(c) || c == '\n' || c == CH_END; }

// Bit 10 lands in byte 1 as mask 0x04. The caller must keep i inside the set, since nothing here
// checks it.
void set_bit(uint8_t *set, int i) { set[i / 8] |= (uint8_t)(1u << (i % 8)); }

struct Field {
    uint8_t *bits;
    int low, high;
    const char *const *names;
    int nnames;
};

// Reads one number whose first character is ch; returns its terminator
// (consumed) or CH_ERR.
int get_number(int *out, const Field &f, int ch, const char **in, const char *terms)
{
    char tok[100];
    int len = 0;
    while (!ends_field(ch) && strchr(terms, ch) == nullptr) {
        if (len >= 99)
            return CH_ERR;
        tok[len++] = (char)ch;
        ch = get_char(in);
    }
    tok[len] = '\0';
    if (len == 0)
        return CH_ERR;
    if (strspn(tok, "0123456789") == (size_t)len) {
        // Nine digits at most keep atoi within an int, and keep i += step in get_range from
        // overflowing.
        if (len > 9)
            return CH_ERR;
        *out = atoi(tok);
        return ch;
    }
    // A name counts from the field's low value: Mar is index 2 and gives month 3, Tue is index 2
    // and gives weekday 2. The whole name must match, in either case.
    for (int i = 0; f.names != nullptr && i < f.nnames; i++) {
        if (strcasecmp(tok, f.names[i]) == 0) {
            *out = i + f.low;
            return ch;
        }
    }
    return CH_ERR;
}

int get_range(const Field &f, int ch, const char **in)
{
    int lo, hi;
    if (ch == '*') {
        lo = f.low;
        hi = f.high;
        ch = get_char(in);
    } else {
        ch = get_number(&lo, f, ch, in, ",-/");
        if (ch == CH_ERR)
            return CH_ERR;
        // A single value is a range of one, so 5/10 sets only 5, while 10-30/10 sets 10, 20 and
        // 30.
        hi = lo;
        if (ch == '-') {
            ch = get_number(&hi, f, get_char(in), in, ",/");
            if (ch == CH_ERR || hi < lo)
                return CH_ERR;
        }
    }
    // Checked before any bit is set, because a value out of range could write outside the field's
    // set.
    if (lo < f.low || hi > f.high)
        return CH_ERR;
    int step = 1;
    if (ch == '/') {
        Field plain = {nullptr, 0, 0, nullptr, 0};
        ch = get_number(&step, plain, get_char(in), in, ",");
        // A step of 0 would keep the loop below from ever advancing.
        if (ch == CH_ERR || step == 0)
            return CH_ERR;
    }
    // Fields that start at 1 are stored one bit lower, so day 31 goes to bit 30 and January to bit
    // 0.
    for (int i = lo; i <= hi; i += step)
        set_bit(f.bits, i - (f.low == 1 ? 1 : 0));
    return ch;
}

// One comma-separated list; returns the first character after the blanks
// that follow it, or CH_ERR.
int get_list(const Field &f, int ch, const char **in)
{
    for (;;) {
        ch = get_range(f, ch, in);
        if (ch == CH_ERR)
            return CH_ERR;
        if (ch != ',')
            break;
        ch = get_char(in);
    }
    while (!ends_field(ch))
        ch = get_char(in);
    while (is_blank(ch))
        ch = get_char(in);
    return ch;
}

void set_all(uint8_t *bits, int n)
{
    for (int i = 0; i < n; i++)
        set_bit(bits, i);
}

// Starts just after the @ and compares the whole word, with case counted. The bits match what five
// fields would give: weekly becomes minute 0, hour 0, all days, all months and weekday 0.
ecode_e parse_keyword(sched_entry_t *e, const char **in)
{
    char word[1000];
    int ch = get_string(word, sizeof word, in, " \t\n");
    (void)ch;
    if (strcmp(word, "reboot") == 0) {
        // The bit sets stay empty here, so this flag is all the entry holds.
        e->flags |= SCHED_WHEN_REBOOT;
        return e_none;
    }
    bool yearly = strcmp(word, "yearly") == 0 || strcmp(word, "annually") == 0;
    bool monthly = strcmp(word, "monthly") == 0;
    bool weekly = strcmp(word, "weekly") == 0;
    bool daily = strcmp(word, "daily") == 0 || strcmp(word, "midnight") == 0;
    bool hourly = strcmp(word, "hourly") == 0;
    if (!(yearly || monthly || weekly || daily || hourly))
        return e_timespec;
    set_bit(e->minute, 0);
    if (hourly)
        set_all(e->hour, 24);
    else
        set_bit(e->hour, 0);
    if (yearly || monthly)
        set_bit(e->dom, 0);
    else
        set_all(e->dom, 31);
    if (yearly)
        set_bit(e->month, 0);
    else
        set_all(e->month, 12);
    if (weekly)
        set_bit(e->dow, 0);
    else
        set_all(e->dow, 8);
    // Daily and hourly fill both day sets but carry only the day-of-month flag.
    e->flags |= (yearly || monthly) ? SCHED_DOW_STAR : SCHED_DOM_STAR;
    if (hourly)
        e->flags |= SCHED_HR_STAR;
    return e_none;
}

// ch is the first character of the minute field. On an error the entry is left partly filled and
// load_entry frees it.
ecode_e parse_fields(sched_entry_t *e, int ch, const char **in)
{
    const Field fields[5] = {{e->minute, 0, 59, nullptr, 0},
                             {e->hour, 0, 23, nullptr, 0},
                             {e->dom, 1, 31, nullptr, 0},
                             {e->month, 1, 12, MonthNames, 12},
                             {e->dow, 0, 7, DowNames, 7}};
    static const int star_flag[5] = {SCHED_MIN_STAR, SCHED_HR_STAR, SCHED_DOM_STAR, 0, SCHED_DOW_STAR};
    static const ecode_e err[5] = {e_minute, e_hour, e_dom, e_month, e_dow};
    for (int i = 0; i < 5; i++) {
        if (ch == '*')
            e->flags |= star_flag[i];
        ch = get_list(fields[i], ch, in);
        if (ch == CH_ERR)
            return err[i];
        // Text that ends too early is reported against the last field read: "5 4" gives e_hour.
        if (i < 4 && (ch == CH_END || ch == '\n'))
            return err[i];
    }
    if (ch != CH_END && ch != '\n')
        return e_cmd;
    return e_none;
}

}  // namespace

int get_char(const char **input)
{
    // The end is not consumed, so further calls return CH_END again, and unget_char takes no step
    // back for it.
    if (**input == '\0')
        return CH_END;
    return (unsigned char)*(*input)++;
}

void unget_char(int ch, const char **input)
{
    if (ch != CH_END)
        (*input)--;
}

// Reads on to a terminator even when the buffer is full, so the cursor ends in the same place
// whether or not the text was cut. size counts the closing NUL: 4 keeps three characters.
int get_string(char *string, int size, const char **input, const char *terms)
{
    int ch;
    while ((ch = get_char(input)) != CH_END && strchr(terms, ch) == nullptr) {
        if (size > 1) {
            *string++ = (char)ch;
            size--;
        }
    }
    if (size > 0)
        *string = '\0';
    return ch;
}

sched_entry_t *load_entry(const char *input)
{
    if (input == nullptr)
        return nullptr;
    const char *in = input;
    int ch = get_char(&in);
    while (is_blank(ch))
        ch = get_char(&in);
    if (ch == CH_END || ch == '\n')
        return nullptr;
    auto *e = (sched_entry_t *)calloc(1, sizeof(sched_entry_t));
    if (e == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "load_entry: calloc failed.\n");
        return nullptr;
    }
    ecode_e ec = ch == '@' ? parse_keyword(e, &in) : parse_fields(e, ch, &in);
    if (ec != e_none) {
        free(e);
        // ec indexes ecodes, so that table must stay in the order of ecode_e.
        __zrfs_logfn(LOG_LVL_ERROR, "Failed to parse schedule: %s\n", ecodes[ec]);
        return nullptr;
    }
    // Sunday may arrive as 0, 7 or Sun; with both bits set, a test by either number works.
    if (sched_bit(e->dow, 0) || sched_bit(e->dow, 7)) {
        set_bit(e->dow, 0);
        set_bit(e->dow, 7);
    }
    return e;
}

void free_entry(sched_entry_t *e) { free(e); }

sched_entry_t *dup_entry(const sched_entry_t *e)
{
    if (e == nullptr)
        return nullptr;
    auto *c = (sched_entry_t *)malloc(sizeof(sched_entry_t));
    if (c == nullptr)
        return nullptr;
    *c = *e;
    c->next = nullptr;
    return c;
}

// Subtracts UTC from local time field by field, then corrects by a day if the dates differ. For
// 23:30 UTC on 31 December and 01:30 local on 1 January, the hours give -79200 and the added day
// makes it 7200. A failed conversion gives 0.
long get_gmtoff(const time_t *clock, const struct tm *local)
{
    struct tm utc, loc;
    if (gmtime_r(clock, &utc) == nullptr)
        return 0;
    if (local == nullptr) {
        if (localtime_r(clock, &loc) == nullptr)
            return 0;
        local = &loc;
    }
    long off = (local->tm_sec - utc.tm_sec) + (local->tm_min - utc.tm_min) * 60L +
               (local->tm_hour - utc.tm_hour) * 3600L;
    // The year is compared first because tm_yday drops back to 0 at New Year and would give the
    // wrong sign.
    if (local->tm_year < utc.tm_year)
        off -= 86400;
    else if (local->tm_year > utc.tm_year)
        off += 86400;
    else if (local->tm_yday < utc.tm_yday)
        off -= 86400;
    else if (local->tm_yday > utc.tm_yday)
        off += 86400;
    return off;
}

namespace {
int remembered_isdst = -2;  // the daylight-saving flag of the last full computation
}

void set_time(sched_clock_t *clk, int initialize)
{
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    clk->StartTime = tv.tv_sec;
    struct tm local;
    int isdst = localtime_r(&clk->StartTime, &local) != nullptr ? local.tm_isdst : -1;
    // The offset is recomputed only on request or when the daylight-saving flag changes. The
    // remembered flag is shared by all clocks, so the first call for a clock must pass a nonzero
    // initialize, or its GMToff may be used before it is set.
    if (initialize == 0 && isdst == remembered_isdst) {
        clk->clockTime = (int32_t)((clk->StartTime + clk->GMToff) / 60);
        return;
    }
    remembered_isdst = isdst;
    clk->GMToff = get_gmtoff(&clk->StartTime, isdst == -1 ? nullptr : &local);
    // With StartTime 3600 and GMToff 7200 this gives minute 180.
    clk->clockTime = (int32_t)((clk->StartTime + clk->GMToff) / 60);
    if (initialize)
        clk->virtualTime = clk->clockTime;
}
