// Security identifier text and security descriptor header dump.
#include "libutil/zrsid.h"

#include <cstdio>

#include "libutil/zrlog.h"

namespace {

// Four bytes per subauthority follow, so a SID with two of them takes 8 + 2 * 4 = 16 bytes.
constexpr size_t kSidHeader = 8;     // revision, count, 6-byte authority
constexpr size_t kSdHeader = 20;     // revision, sbz1, control, 4 offsets
constexpr size_t kSidTextSize = 256;

// Formats a SID whose bytes are known to be readable up to `avail`.
void SidText(const uint8_t *sid, size_t avail, char *text, size_t textsz)
{
    // With no room even for a terminator, textsz - 1 below would wrap around.
    if (textsz == 0)
        return;
    if (sid == nullptr || avail < kSidHeader || sid[1] > ZR_SID_MAX_SUBAUTH ||
        avail < kSidHeader + 4u * sid[1]) {
        ZrSnprintf(text, textsz, "Invalid SID");
        return;
    }
    // The authority is stored with its highest byte first, unlike the subauthorities: bytes 0 0 0
    // 0 0 5 give 5, and revision 1 then starts the text as S-1-5.
    uint64_t authority = 0;
    for (int i = 2; i < 8; i++)
        authority = authority << 8 | sid[i];
    size_t pos = 0;
    auto append = [&](int n) {
        // ZrSnprintf answers the length the text needs; stop at the end of the buffer.
        if (n > 0)
            pos += (size_t)n;
        // Keeps at least one byte for the terminator, so a long SID is cut off and later calls add
        // nothing.
        if (pos > textsz - 1)
            pos = textsz - 1;
    };
    append(ZrSnprintf(text, textsz, "S-%d-%ld", sid[0], (long)authority));
    for (int i = 0; i < sid[1]; i++) {
        uint32_t sub;
        zrGetlongLittleEndian(sid + kSidHeader + 4 * i, &sub);
        append(ZrSnprintf(text + pos, textsz - pos, "-%u", sub));
    }
}

// Indexed by bit number: control 0x8004 has bits 2 and 15 set and prints SE_DACL_PRESENT and
// SE_SELF_RELATIVE.
const char *const kControlNames[16] = {
    "SE_OWNER_DEFAULTED",       "SE_GROUP_DEFAULTED",       "SE_DACL_PRESENT",
    "SE_DACL_DEFAULTED",        "SE_SACL_PRESENT",          "SE_SACL_DEFAULTED",
    "SE_DACL_UNTRUSTED",        "SE_SERVER_SECURITY",       "SE_DACL_AUTO_INHERIT_REQ",
    "SE_SACL_AUTO_INHERIT_REQ", "SE_DACL_AUTO_INHERITED",   "SE_SACL_AUTO_INHERITED",
    "SE_DACL_PROTECTED",        "SE_SACL_PROTECTED",        "SE_RM_CONTROL_VALID",
    "SE_SELF_RELATIVE",
};

// Offsets count from the start of the descriptor, and 0 means there is no SID. With sdlen 48 and
// off 20, 28 bytes remain, enough for at most five subauthorities.
void SdSidText(const uint8_t *sd, size_t sdlen, uint32_t off, char *text, size_t textsz)
{
    if (off == 0)
        ZrSnprintf(text, textsz, "Empty SID");
    else if (off >= sdlen)
        ZrSnprintf(text, textsz, "Invalid SID");
    else
        SidText(sd + off, sdlen - off, text, textsz);
}

}  // namespace

void zrGetshortLittleEndian(const void *p, uint16_t *v)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    *v = (uint16_t)(b[0] | b[1] << 8);
}

// Reads byte by byte, so the pointer needs no alignment and the host's byte order does not matter:
// 0x20 0x02 0 0 gives 544.
void zrGetlongLittleEndian(const void *p, uint32_t *v)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    *v = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// There is no length argument: the caller must make sure that the header and as many
// subauthorities as its count byte states are readable. Null or too large a count gives "Invalid
// SID". Returns text, so the call can stand directly among print arguments.
char *ascii_sid(const void *sid, char *text, size_t textsz)
{
    const uint8_t *s = static_cast<const uint8_t *>(sid);
    // The count byte is checked against the limit before the length is trusted.
    SidText(s, s != nullptr ? kSidHeader + 4u * s[1] : 0, text, textsz);
    return text;
}

// Prints nothing for a null pointer or for less than a full header. Of the four offsets only owner
// and group are followed.
void print_sec_desc(const void *sd, size_t sdlen)
{
    const uint8_t *d = static_cast<const uint8_t *>(sd);
    if (d == nullptr || sdlen < kSdHeader)
        return;
    uint16_t control;
    uint32_t owner, group;
    zrGetshortLittleEndian(d + 2, &control);
    zrGetlongLittleEndian(d + 4, &owner);
    zrGetlongLittleEndian(d + 8, &group);
    printf("  SD Revision          = %d\n", d[0]);
    printf("  SD Sbz1              = %d\n", d[1]);
    printf("  SD Control           = 0x%x\n", control);
    for (int bit = 0; bit < 16; bit++)
        if (control & (1u << bit))
            printf("%s%s\n", "\t\t\t ", kControlNames[bit]);
    // Shared by both SIDs, so the owner has to be printed before the group is formatted.
    char text[kSidTextSize];
    SdSidText(d, sdlen, owner, text, sizeof text);
    printf("  SD Owner Sid         = %s\n", text);
    SdSidText(d, sdlen, group, text, sizeof text);
    printf("  SD Group Sid         = %s\n", text);
}
