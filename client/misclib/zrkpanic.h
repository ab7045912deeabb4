// Kernel client panic. An assertion that is not limited to the
// consistency-check mode never returns: it reports the text in the
// "ZRFS ASSERTION FAILED: " form and panics.
#pragma once

void ZrPanic(int f_is_assert, int f_is_checked, int f_lineno, const char *f_file, const char *f_fmt, ...);
