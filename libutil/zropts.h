// Table-driven option-string parser, and the conversions between numbers and
// texts that the tools share: integers with size suffixes, intervals, human
// readable times and sizes, manager state texts and key-to-text lookup.
//
// Every conversion refuses a value that does not fit its result type rather
// than wrapping it. Every text written into a caller's buffer is bounded by
// that buffer's size.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Option parser --------------------------------------------------------

typedef enum QvOpt_type_e : uint32_t {
    QVOPT_INVALID = 0,
    QVOPT_SUBTYPE_NBR = 4096,
    QVOPT_SUBTYPE_STR = 8192,
    QVOPT_SUBTYPE_SPECIAL = 12288,
    QVOPT_INT8 = 4097,
    QVOPT_UINT8 = 4098,
    QVOPT_INT16 = 4099,
    QVOPT_UINT16 = 4100,
    QVOPT_INT32 = 4101,
    QVOPT_UINT32 = 4102,
    QVOPT_INT64 = 4103,
    QVOPT_UINT64 = 4104,
    QVOPT_STR_STATIC = 8193,
    QVOPT_STR_DYNAMIC = 8194,
    QVOPT_BOOL = 12289,
    QVOPT_BITMASK = 12291,
    QVOPT_SUBSTRUCT = 12292,
} QvOpt_type_e;

// One table row. m_name is "name" for a flag, or "name=" followed by a kind:
// "%b" boolean, "%D" number with k/m/g multiplier, "%d" decimal, "%s"
// string, "%t" interval in seconds, or "|" and choices ("mode=|off,no|on,yes":
// "," separates alternatives of one index, "|" moves to the next index).
// Any other kind returns the row's code with the cursor at the value.
// A table ends with a null m_name.
typedef struct Option {
    const char *m_name;
    uint32_t m_option;
    uint64_t m_min;             // 0: no lower limit
    uint64_t m_max;             // 0: no upper limit
    const char *m_usage;
    uint32_t m_silent;          // non-zero: hidden from the usage listing
    QvOpt_type_e m_qvopt_type;  // where the caller stores the value;
    uint32_t m_field_offset;    //   unused by the parser itself
} Option;

// The parser's own results, and the code that hides a row from the usage.
enum : uint32_t {
    OPTION_END = 4096,          // text exhausted, or the rest is a "#" comment
    OPTION_ERROR = 4097,        // message in err_msg
    OPTION_NOUSAGE = 4098,
};

// Recognises the option at *options and advances past it. Numeric and
// boolean results go to *int_value (choices: the alternative's index),
// strings to str (at most str_len - 1 characters).
uint32_t parse_option(const char **options, const Option *syntax, uint64_t *int_value, char *str,
                      size_t str_len, char *err_msg, size_t err_len);
// The usage listing of a table, on stderr.
void parser_usage(const Option *syntax);

// Value readers: 1 and *options advanced on success; 0 with *options
// unchanged on failure.
int parse_choice(const char **options, const char *choices, uint64_t *int_value);
int parse_boolean(const char **options, uint64_t *int_value);
int parse_string(const char **options, char *str, size_t limit, const char **reason);
int parse_interval(const char **options, uint64_t *out, char *err_msg, size_t err_msg_sz);
int parse_number(const char **options, uint64_t *out, const char **err_str);
int parse_decimal(const char **options, uint64_t *out);

// Boolean words in the order tried (any case, matched as a prefix).
typedef struct boolstr_s {
    const char *word;
    int value;
} boolstr_t;
extern const boolstr_t Boolstr[10];

typedef enum time_state_e {
    t_start, t_digits, t_colon, t_colon_digits, t_wdhms, t_wdhms_digits
} time_state_t;

// ---- Numbers and texts ----------------------------------------------------

// 1 with the value when the text is a valid integer (decimal, 0 octal, 0x
// hexadecimal, optional "-", k/m/g/t/p multipliers, commas ignored, trailing
// white space allowed); 0 with 0 otherwise, including any overflow of the
// signed 64-bit range and a leading-zero number with the digits 8 or 9.
int StrToInt64(const char *NumberStr, int64_t *ValOut);
// 1 with the text (exact multiples of 2^50..2^10 take P/T/G/M/K), or 0 with
// an empty text when it does not fit NumberStrSz - 1 characters.
int IntToStr64(int64_t ValIn, char *NumberStr, size_t NumberStrSz);
// "%s%3dd-%2dh-%2dm": sign, days, hours, minutes; always 0.
int QvMinutesToDHM(int Minutes, char *StrOut, size_t StrOutSz);

// Seconds / a byte count to short text ("1d", "25h", "1:01:01"; "64K", "0G").
void format_interval(uint64_t num, char *str, size_t str_sz);
void format_number(uint64_t num, char *str, size_t str_sz);

// Flags of the pretty scanners and printers.
enum {
    PRETTY_PLAIN = 1,       // print the plain number
    PRETTY_BINARY = 2,      // sizes in powers of 1024
    PRETTY_INTEGER = 8,     // no decimal point, in or out
};
typedef struct space_pair_s {
    uint64_t divisor;
    char suffix;
} space_pair_t;
typedef struct time_pair_s {
    uint32_t divisor;   // minutes
    char suffix;
} time_pair_t;
extern const space_pair_t space10_arr[6];
extern const space_pair_t space2_arr[6];
extern const time_pair_t time_arr[6];

// 0 with the value (minutes below 2^31; bytes below 2^64), or -1.
int pretty_scan_time(const char *f_str, int flags, uint32_t *value_out);
int pretty_scan_space(const char *f_str, int flags, uint64_t *value_out);
// The shortest fitting text, bounded by len.
void pretty_print_time(char *str, size_t len, int flags, uint32_t value);
void pretty_print_space(char *str, size_t len, int flags, uint64_t value);
// "%2.2f %s" with B, KB .. EB; the limits are exclusive (1024 is "1024.00 B").
void SizeStr(uint64_t size, char *strng, size_t strng_sz);

// ---- Small helpers --------------------------------------------------------

// Trailing zero bits of val; 0 for 0.
int BlockShift(uint64_t val);

// Service run states; the administration library's public header defines the
// same names under the same guard.
#ifndef QV_FSM_RUN_STATES
#define QV_FSM_RUN_STATES
enum { FSM_STOPPED = 0, FSM_LAUNCHED = 1, FSM_REGISTERED = 2, FSM_DYING = 3, FSM_BLOCKED = 4,
       FSM_RELAUNCH = 5 };
#endif
const char *decode_state(uint16_t state);
const char *decode_substate(uint16_t substate);

// A table ends with key 0xFFFFFFFF, whose text answers unknown keys.
typedef struct key_txt_s {
    uint32_t key;
    const char *txt;
} key_txt_t;
constexpr uint32_t KEY_TXT_END = 0xFFFFFFFFu;
extern const key_txt_t ivkey[];
const char *ktxt(const key_txt_t *ktp, uint32_t key);
