// What the code built twice needs from the side it is built into: memory, a
// way to stop on a failed consistency check, and a log line. Each side
// implements these four calls once: user space in libutil/zrplatform_user.cpp
// (process heap; a memory fault or the process panic; the system log), the
// kernel client in client/misclib/zrplatform_kern.cpp (zone rawZone; ZrPanic;
// the kernel log). A shared source reaches its platform through nothing else:
// it includes only common/ and include/ headers and the C library's
// memcmp/memset/memcpy-class declarations.
#pragma once
#include <cstddef>
#include "common/zrbuild.h"

// Two ways a failed check stops in user space: at once with a memory fault
// (lists and splay tree: the core image shows the misuse), or through the
// process panic with "ASSERT failed " and the text (red-black tree). The
// kernel build panics in both cases.
enum zrc_check_t { ZRC_FAULT = 0, ZRC_PANIC = 1 };

ZR_COMMON_NS_BEGIN

// f_may_sleep: the kernel may wait for memory and then does not fail;
// without it null is a possible answer. A block is freed with its size.
void *zrc_alloc(size_t f_size, bool f_may_sleep);
void zrc_free(void *f_block, size_t f_size);

// Does not return when the check is fatal (always, in both builds today).
void zrc_check_failed(zrc_check_t f_kind, const char *f_text, const char *f_file, int f_line);

// One diagnostic line at a syslog priority (7 debug).
void zrc_log(int f_priority, const char *f_fmt, ...) __attribute__((format(printf, 2, 3)));

ZR_COMMON_NS_END

#define ZRC_FAULT_CHECK(cond, text) ((cond) ? (void)0 : zrc_check_failed(ZRC_FAULT, text, __FILE__, __LINE__))
#define ZRC_PANIC_CHECK(cond, text) ((cond) ? (void)0 : zrc_check_failed(ZRC_PANIC, text, __FILE__, __LINE__))
