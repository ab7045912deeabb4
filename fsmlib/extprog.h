// Running a program of the site (an executable path list, the device set-up
// script) and reading what it prints. The program is started directly,
// never through a shell: its arguments are separate words, so a device name
// can never become command text. It must be a regular file owned by root or
// by the effective user and writable by neither group nor others; what is
// checked is what is executed (the file is opened once and run from that
// handle). It gets /dev/null as standard input, a pipe to the caller as
// standard output, the caller's standard error, and no other descriptor of
// the caller.
#pragma once
#include <cstddef>
#include <cstdio>
#include <sys/types.h>

struct zr_prog_t {
    pid_t pid;
    FILE *out;      // the program's standard output
};

// argv: argv[0] and the arguments, ending with a null pointer. 0 with the
// program running, or -1 with errno: EPERM when the file may not be run
// (logged at error level with the reason), else why it could not be started,
// failures of the exec itself included.
[[nodiscard]] int zr_prog_start(const char *path, char *const argv[], zr_prog_t *p);
// Closes the output and collects the exit: 0 (status set when given), or
// -1 when the exit could not be collected.
int zr_prog_finish(zr_prog_t *p, int *status);
