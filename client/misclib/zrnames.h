// Name conversion between the host's single-byte set (ISO-8859-1, or
// ISO-8859-15 on request) and the UTF-8 names the manager stores; the kernel
// rate counter; the profiling switch.
#pragma once
#include <cstdint>
#include "common/zrutf8.h"

// 0, or -1 when the name does not fit f_dstbuflen bytes (NUL included); the
// output is then to be discarded. f_iso8859 15 selects ISO-8859-15.
int Zr8859_to_UTF8(const char *f_src, char *f_dst, int f_iso8859, int f_dstbuflen);
// Characters without a single-byte form become 0xA0; an illegal or cut
// sequence gives one 0xA0 per byte examined.
int ZrUTF8_to_8859(const char *f_src, char *f_dst, int f_iso8859, int f_dstbuflen);
// conversionOK for well-formed NUL-terminated UTF-8, else sourceIllegal.
ConversionResult CheckUTF8String(const char *sourceStart);

// The rate counter: the record of the user-space library (same layout), with
// the kernel's own behaviour: half-second buckets on the kernel clock, and
// GetBucket the average per second over the ten completed seconds.
#include "common/zrbucket.h"

typedef struct _zrproftab {
    char p_funcname[24];
    uint64_t p_elapsed, p_max, p_min, p_start, p_end, p_cnt;
} ZrProfTab_t;
extern int ZrProfEnabled;
extern const ZrProfTab_t ZrProfTab[1];
int zrEnableZrprof(void);
int zrDisableZrprof(void);
int GetProfTab(void *f_buf, uint32_t f_bufsize, uint32_t *f_retlen);
