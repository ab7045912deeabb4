// Private to the discovery sources of fsmlib (and their tests): a line
// reader over the sources lists come from, and the process-wide state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "fsmlib/discover.h"

namespace dscint {

// Lines as fgets gives them: at most size - 1 characters, newline kept, a
// longer line continuing in the next call. From a file through the device
// seam, from a stdio stream (a program's output), or from memory.
struct line_reader {
    int fd = -1;                    // through the device seam
    FILE *fp = nullptr;
    const char *mem = nullptr;
    size_t memlen = 0;
    size_t pos = 0;
    char buf[4096];
    size_t have = 0;
    bool eof = false;
};
bool read_line(line_reader *r, char *line, size_t size);

// The words of a text between any of the separator characters.
std::vector<std::string> words(const std::string &text, const char *separators);

// The longest line the list and parameter files hold (and the buffer that
// takes it with its newline and terminator).
enum { LIST_LINE = 254, LIST_LINE_BUF = LIST_LINE + 1 };

// The process-wide device-parameter table.
struct deviceparams_table {
    block_dev_param entries[DEVICEPARAMS_MAX];
    int param_count;
    bool loaded;                    // a file was read once
    int64_t mtime_sec, mtime_nsec;  // of the file last read
};
extern deviceparams_table deviceparams;

// Forget the process-wide state as a new process would have it: all of it,
// or the set-up script's selection, or the progress file and its count.
void forget_state(void);
void forget_script_selection(void);
void forget_progress(void);

}  // namespace dscint
