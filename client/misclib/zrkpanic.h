// The kernel client's report of a broken invariant.
#pragma once

// f_is_assert 1 for an assertion, 0 for a panic; f_is_checked 1 for a check
// that is fatal only in the consistency-check mode (otherwise it is reported
// once and execution goes on); f_file is the source path, e.g.
// "client/misclib/memalloc". A fatal report does not return.
void ZrPanic(int f_is_assert, int f_is_checked, int f_lineno, const char *f_file, const char *f_fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Assertion of the kernel client. The source file defines zr_srcfile.
#define ZR_KASSERT(expr) \
    ((expr) ? (void)0 : ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", #expr))
// Assertion that is fatal only in the consistency-check mode.
#define ZR_KASSERT_CHECKED(expr) \
    ((expr) ? (void)0 : ZrPanic(1, 1, __LINE__, zr_srcfile, "%s", #expr))
