// Private to the ASCII format: the parser's process state, the keyword
// table the scanner and the writer share, and the rule actions.
#pragma once
#include <cstdint>
#include "libconfig/cfgmodel.h"

// ---- Parser state (guarded by the library lock) ----------------------------

enum { SECTION_GLOBALS = 0, SECTION_DISKTYPE = 1, SECTION_AUTOAFFINITY = 2, SECTION_NOAFFINITY = 3,
       SECTION_DISK = 4, SECTION_STRIPEGROUP = 6 };

extern config_handle_t ConfigHandle;    // the handle being filled
extern int CfgLine;                     // 1 at the start, +1 per line break outside a quoted string
extern int CurrentSection;              // kind of the last section header
extern int PartCount;                   // stripe-group sections seen so far
extern uint64_t cfgInputRadix;          // multiplier of the last number read
extern int cfg_first_tok;               // the start token, handed out before any input

enum { CFG_TOKEN_START = 258, CFG_TOKEN_NUMBER = 259, CFG_TOKEN_NAME = 260, CFG_TOKEN_PATH = 261 };

// Longest name, path or quoted text kept from the input.
enum { ASCII_TEXT_MAX = 4095 };

// ---- Keywords --------------------------------------------------------------

// Scanner states in which a keyword is recognised.
enum ascii_state : unsigned {
    AS_GLOBALS = 1, AS_HEADER = 2, AS_DISKTYPE = 4, AS_AUTOAFFINITY = 8, AS_NOAFFINITY = 16, AS_DISK = 32,
    AS_STRIPEGROUP = 64,
};
// What follows a global keyword; other keywords are values or section words.
enum ascii_kind : uint8_t { AK_WORD = 0, AK_YESNO, AK_NUMBER, AK_PATH, AK_CHOICE };

typedef struct ascii_keyword {
    const char *word;
    int token;          // for globals: the key number
    unsigned states;
    ascii_kind kind;
} ascii_keyword;

extern const ascii_keyword ascii_keywords[];
extern const size_t ascii_keyword_count;
// The keyword spelled `word` (any letter case) in a state, or null.
const ascii_keyword *ascii_keyword_find(const char *word, size_t len, unsigned state);
// The global keyword of a key, or null.
const ascii_keyword *ascii_global_keyword(int key);

// ---- Rule actions ----------------------------------------------------------

// Number token values carry their multiplier (1 for a plain number).
typedef struct ascii_number {
    uint64_t value;
    uint64_t radix;
} ascii_number;

// Keyword token values: the token and the line it stands on.
typedef struct ascii_kw {
    int token;
    int line;
} ascii_kw;

void ascii_global_number(int key, int line, ascii_number n);
void ascii_global_flag(int key, int line, int value);
void ascii_global_path(int key, int line, char *path);
// AllocationStrategy, HaFsType and VistrelSearchLevel; -1 for a missing or
// unknown value.
void ascii_global_choice(int key, int line, int value);
// A statement's own context for its line.
void ascii_statement(int line, int units);
void ascii_header(int kind, int line, char *name);
// Statements of the sections; a text argument is released by the action.
void ascii_section_number(int token, int line, ascii_number n);
void ascii_section_text(int token, int line, char *text);
void ascii_section_flag(int token, int line, int value);
void ascii_node(int line, char *label, ascii_number index);
void ascii_syntax_error(const char *msg);

// Points the scanner at a new input stream.
#include <cstdio>
void ascii_scan_stream(FILE *in);
