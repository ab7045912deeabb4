// The lists and trees, CRC, UTF-8 and rate-counter helpers are compiled twice:
// into the user-space runtime library and, with ZR_KERNEL_BUILD defined, into
// the kernel client. The kernel copy's functions live in an inline namespace so that a process holding both (the
// user-space kernel client next to user-space libraries in one test program)
// links each caller to its own copy. The records are the same in both builds.
#pragma once

#ifdef ZR_KERNEL_BUILD
#define ZR_COMMON_NS_BEGIN inline namespace zrkern {
#define ZR_COMMON_NS_END }
#else
#define ZR_COMMON_NS_BEGIN
#define ZR_COMMON_NS_END
#endif
