// Text form of Windows-style security identifiers and a dump of the header
// of a self-relative security descriptor.
#pragma once
#include <cstddef>
#include <cstdint>

// The standard limit on sub-authorities; a SID that announces more is invalid.
enum { ZR_SID_MAX_SUBAUTH = 15 };

void zrGetshortLittleEndian(const void *p, uint16_t *v);
void zrGetlongLittleEndian(const void *p, uint32_t *v);

// "S-<revision>-<authority>-<sub>..." of the SID at `sid` into `text`
// (bounded by `textsz`, always terminated); "Invalid SID" for a null SID or
// one with more than 15 sub-authorities. The caller guarantees that the SID's
// 8 + 4 * count bytes are readable. Returns `text`.
char *ascii_sid(const void *sid, char *text, size_t textsz);

// Prints the header of the self-relative descriptor of `sdlen` bytes at `sd`
// to standard output; an owner or group SID that does not lie wholly inside
// the descriptor prints as "Invalid SID".
void print_sec_desc(const void *sd, size_t sdlen);
