// Quota limit checks, directory-quota names, the build tag and the
// partner platform's file-event record.
#include <endian.h>
#include <cctype>
#include <cstring>
#include "fsmlib/fsmutil.h"
#include "libutil/zrlog.h"

#ifndef QV_RELEASE
// Fallbacks for a build that does not pass its own release and number.
#define QV_RELEASE "1.0.0"
#endif
#ifndef QV_BUILD_NUMBER
#define QV_BUILD_NUMBER "0"
#endif
#define QV_BUILD_MARKER "@(#) "     // five characters after the leading digit
#define QV_TARGET "Linux x86_64"

// The literals join at compile time; with the fallbacks this reads "1@(#) Revision 1.0.0 Build 0
// Linux x86_64".
const char Revision[] = "1" QV_BUILD_MARKER "Revision " QV_RELEASE " Build " QV_BUILD_NUMBER " " QV_TARGET;
const char Build[] = "2" QV_BUILD_MARKER "Built for " QV_TARGET " release " QV_RELEASE " build " QV_BUILD_NUMBER;
const char CreationDate[] = "3" QV_BUILD_MARKER "Created on " __DATE__ " " __TIME__;

const char *build_tag(void)
{
    static char tag[BUILD_TAG_SIZE];
    // The static initialiser formats the shared buffer once, even when several threads call first.
    // Callers must not free the result.
    static const bool made = [] {
        ZrSnprintf(tag, sizeof tag, "%s\n%s\n%s\n", Revision, Build, CreationDate);
        return true;
    }();
    (void)made;
    return tag;
}

// Parses "D:" followed by a decimal id of at least 2. "D:12" gives 12, while "D:1", "D:" and
// "D:12x" fail and leave the output at 0.
int GetValuesByDName(const char *f_name, uint64_t *did_out)
{
    *did_out = 0;
    if (!f_name || f_name[0] != 'D' || f_name[1] != ':' || !isdigit(static_cast<unsigned char>(f_name[2])))
        return ZR_EINVAL;
    uint64_t v = 0;
    const char *p = f_name + 2;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying. At v = 1844674407370955161 a digit 5 still fits and 6 is
        // refused.
        if (v > (UINT64_MAX - d) / 10)
            return ZR_EINVAL;
        v = v * 10 + d;
    }
    if (*p != 0 || v < 2)
        return ZR_EINVAL;
    *did_out = v;
    return 0;
}

// Accepts 0/0 limits with any time limit, and equal hard and soft limits. The text is written only
// on failure.
int CheckQuotaParameters(uint64_t HL, uint64_t SL, uint32_t TL, char *error_str, uint32_t error_length)
{
    // The signed copies serve the messages; the comparisons stay unsigned.
    long hl = static_cast<long>(HL), sl = static_cast<long>(SL);
    if ((HL == 0) != (SL == 0)) {
        ZrSnprintf(error_str, error_length,
                   "Quota hard and soft limits must both be either zero or non-zero, HL = %ld, SL = %ld.", hl, sl);
        return -1;
    }
    if (HL < SL) {
        ZrSnprintf(error_str, error_length, "Quota hard limit is smaller than the soft limit, HL = %ld, SL = %ld.",
                   hl, sl);
        return -1;
    }
    if (SL != 0 && TL == 0) {
        ZrSnprintf(error_str, error_length,
                   "Quota time limit must be non-zero if the soft limit is non-zero, SL = %ld, TL = %u.", sl, 0u);
        return -1;
    }
    return 0;
}

// Converts the fields to big-endian in a local copy first, so dest and src may be the same record.
void VeskarFSEProxyEvent_finfo_hton(fse_info *dest, const fse_info *src)
{
    fse_info t;
    t.ino = htobe64(src->ino);
    t.dev = htobe32(src->dev);
    t.mode = static_cast<int32_t>(htobe32(static_cast<uint32_t>(src->mode)));
    t.uid = htobe32(src->uid);
    t.gid = htobe32(src->gid);
    t.nlink = htobe64(src->nlink);
    *dest = t;
}
