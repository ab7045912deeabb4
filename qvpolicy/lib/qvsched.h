// Schedules in the five-field cron notation (blackout windows, target
// schedules, the daemon's triggers), parsed into bit sets, and the clock
// helpers the daemon compares entries against. Matching is the daemon's.
#pragma once
#include <time.h>
#include <cstdint>

typedef struct sched_entry {
    struct sched_entry *next;   // list link, cleared in every copy
    uint8_t minute[8];          // bit m: minute m (0..59)
    uint8_t hour[3];            // bit h: hour h (0..23)
    uint8_t dom[4];             // bit d-1: day of month d (1..31)
    uint8_t month[2];           // bit m-1: month m (1..12)
    uint8_t dow[1];             // bit w: day of week w (0..7, Sunday both 0 and 7)
    int32_t flags;
} sched_entry_t;

enum {
    SCHED_MIN_STAR = 0x1,
    SCHED_HR_STAR = 0x2,
    SCHED_DOM_STAR = 0x4,
    SCHED_DOW_STAR = 0x8,
    SCHED_WHEN_REBOOT = 0x10,
};

typedef struct sched_clock {
    time_t StartTime;     // seconds
    int32_t clockTime;    // local minutes since the epoch
    int32_t virtualTime;  // the daemon's running position, minutes
    long GMToff;          // seconds of local time ahead of UTC
} sched_clock_t;

typedef enum ecode { e_none = 0, e_minute, e_hour, e_dom, e_month, e_dow, e_cmd, e_timespec,
                     e_memory } ecode_e;
extern const char *const ecodes[9];
extern const char *const MonthNames[12];
extern const char *const DowNames[8];

static inline int sched_bit(const uint8_t *set, int i) { return (set[i / 8] >> (i % 8)) & 1; }

// A new entry, or null (an empty text silently; a bad one with a logged
// reason). Free with free_entry.
sched_entry_t *load_entry(const char *input);
void free_entry(sched_entry_t *e);
// A copy with its own storage and a cleared link, or null.
sched_entry_t *dup_entry(const sched_entry_t *e);

int get_char(const char **input);
void unget_char(int ch, const char **input);
int get_string(char *string, int size, const char **input, const char *terms);

void set_time(sched_clock_t *clk, int initialize);
long get_gmtoff(const time_t *clock, const struct tm *local);
