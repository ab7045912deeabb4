// Private to the list and tree sources: how a failed consistency check stops,
// and where memory comes from, in each of the two builds.
#pragma once
#include <cstddef>
#include <cstdint>

#ifdef ZR_KERNEL_BUILD

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"

// Every failed check is a plain assertion: it always panics.
#define ZRC_FAULT_CHECK(cond, text) \
    ((cond) ? (void)0 : ZrPanic(1, 0, __LINE__, __FILE__, "%s", text))
#define ZRC_PANIC_CHECK(cond, text) ZRC_FAULT_CHECK(cond, text)

static inline void *zrc_alloc(size_t f_size, bool f_may_sleep)
{
    return zrZoneAlloc(static_cast<uint32_t>(f_size), f_may_sleep ? ALLOC_NORM : ALLOC_NOSLEEP, rawZone);
}

static inline void zrc_free(void *f_block, size_t f_size)
{
    zrZoneFree(f_block, static_cast<uint32_t>(f_size), rawZone);
}

#else

#include <csignal>
#include <cstdlib>
#include "libutil/zrpanic.h"

// The lists and the splay tree stop at once with a memory fault, which leaves
// a core image at the point of misuse; the text is only there for the reader.
// The default action is restored first so that no handler can catch and
// continue past a broken list or tree.
[[noreturn]] static inline void zrc_fault(void)
{
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    abort();  // the signal was blocked
}

#define ZRC_FAULT_CHECK(cond, text) ((cond) ? (void)0 : zrc_fault())
// Checks that have a text of their own go through the process panic.
#define ZRC_PANIC_CHECK(cond, text) \
    ((cond) ? (void)0 : DoPanic("ASSERT failed ", text, 1, __FILE__, __LINE__))

static inline void *zrc_alloc(size_t f_size, bool f_may_sleep)
{
    (void)f_may_sleep;
    return malloc(f_size);
}

static inline void zrc_free(void *f_block, size_t f_size)
{
    (void)f_size;
    free(f_block);
}

#endif
