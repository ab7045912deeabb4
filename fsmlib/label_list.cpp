// Label listings (line forms and property list), field and hex dumps of a
// label area, the path status block, and warnings about a pending label.
#include "fsmlib/label.h"
#include "common/label_bytes.h"
#include "fsmlib/scsi.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace lblbytes;

namespace {

// Listings are produced by one thread at a time.
int plist_indent = 0;
// Shared by the calls of form_word that meet an unknown code, so a second such call overwrites the
// first text.
char form_word_buf[16];

// Codes outside 1 to 12 share the text of entry 0, which keeps the table index in range.
const char *type_text(int code) { return code >= 1 && code <= 12 ? ZrLabelTable[code] : ZrLabelTable[0]; }

// A code without a form of this system comes back as "?" and its number, for example "?6", in the
// shared buffer. Copy the text before calling again if both results are needed.
const char *form_word(int code)
{
    if (const zrlabel_form_t *f = zrlabel_form(code))
        return f->word;
    ZrSnprintf(form_word_buf, sizeof form_word_buf, "?%d", code);
    return form_word_buf;
}

// True when a reader form is registered for the code. The listings use it to decide whether
// labelname and the form word are shown.
bool ours(int code) { return zrlabel_form(code) != nullptr; }

// Decodes the raw disk_guid bytes before formatting. buf needs ZR_GUID_TEXT bytes, and the result
// points into it.
const char *disk_guid_text(const info_s *d, char *buf)
{
    xguid_t g;
    guid_decode(reinterpret_cast<const uint8_t *>(d->disk_guid), &g);
    return decode_guid(&g, buf);
}

// ZrLabelWarnings divides by the block size and multiplies the other fields, so it asks this
// first; a zero or negative bps fails.
bool geometry_complete(const info_s *d)
{
    const diskgeom_t &g = d->geom;
    return g.capacity != 0 && g.cylinders != 0 && g.tpc != 0 && g.spt != 0 && g.bps >= 1 && g.bps <= 4096;
}

// Finishes each of display_line's layouts with the reason for an unusable path, if any, and the
// newline. Codes outside 1 to 15 print no reason, which keeps the index within the reason table.
void common_ending(const info_s *d)
{
    if (d->why_unusable >= 1 && d->why_unusable <= 15)
        printf(" [Unusable: %s]", unusable_reason[d->why_unusable]);
    printf("\n");
    fflush(stdout);
}

// Expands a name pattern: %B is the size, %C the controller, %L the LUN and %S the serial number.
// "d%L-%S" with LUN 3 and serial AB12 gives "d3-AB12". Other letters after a percent sign vanish,
// and a null pattern gives an empty name.
void build_name(const char *fmt, const info_s *d, char *out, size_t outlen)
{
    size_t n = 0;
    auto add = [&](const char *s) {
        // Stops at 255 characters or one short of outlen, whichever comes first, leaving room for
        // the terminator written at the end. Longer names are cut without notice.
        while (*s != '\0' && n + 1 < outlen && n < 255)
            out[n++] = *s++;
    };
    char num[32];
    for (const char *p = fmt != nullptr ? fmt : ""; *p != '\0'; p++) {
        if (*p != '%') {
            char one[2] = {*p, 0};
            add(one);
            continue;
        }
        if (*++p == '\0')
            break;  // a trailing '%' ends the name
        switch (*p) {
        case 'B': ZrSnprintf(num, sizeof num, "%" PRId64, (int64_t)d->size); add(num); break;
        case 'C': add(d->controller_name); break;
        case 'L': ZrSnprintf(num, sizeof num, "%d", d->lun_id); add(num); break;
        case 'S': add(d->serial_number); break;
        default: break;
        }
    }
    out[n] = '\0';
}

// Prints one disk in the short, long or configuration-line layout. The first two share their
// opening and return early, so the code after them handles only the ZRDL_CREAT and ZRDL_CREAT_LONG
// modes.
void display_line(const info_s *d, int dm, const char *fmt, int flags)
{
    const int code = d->type;
    char guid[ZR_GUID_TEXT];
    if (dm == ZRDL_SHORT || dm == ZRDL_LONG) {
        printf("%-10s [%s] ", d->rawdevice, d->inquiry_string);
        if (ours(code))
            printf("%s-%s \"%s\"", BrandAbbrv, form_word(code), d->labelname);
        else
            printf(dm == ZRDL_SHORT ? "%s  " : "%s", type_text(code));
    }
    if (dm == ZRDL_SHORT) {
        if (flags & ZRDL_FLAG_CONTROLLER)
            printf("Controller#: '%s' Serial#: '%s' ", d->controller_name, d->serial_number);
        printf("Sectors: %" PRId64 ". Sector Size: %d. ", (int64_t)d->size, d->sectorsize);
        if (ours(code))
            printf(" Maximum sectors: %" PRId64 ".", (int64_t)d->maxsize_dflt);
        if (code == ZRLABEL_ZRFS_EFI && (flags & ZRDL_FLAG_GUID))
            printf(" GUID %s.", disk_guid_text(d, guid));
        printf(" Stripebreadth: %d.", (int)d->stripebreadth);
        common_ending(d);
        return;
    }
    if (dm == ZRDL_LONG) {
        printf("  Controller '%s', Serial '%s', Sector Size %d, Sectors ", d->controller_name, d->serial_number,
               d->sectorsize);
        if (ours(code)) {
            printf("%" PRId64, (int64_t)d->size);
            human_capacity((uint64_t)d->sectorsize * d->size);
            // A maximum is shown only when the size equals neither form's limit, since a disk at
            // either limit is already full size for that form.
            if (d->size != d->maxsize_efi && d->size != d->maxsize_vtoc)
                printf(", Max %" PRId64, (int64_t)d->maxsize_dflt);
            printf(", Stripebreadth %d", (int)d->stripebreadth);
            if (code == ZRLABEL_ZRFS_EFI && (flags & ZRDL_FLAG_GUID))
                printf(", GUID %s", disk_guid_text(d, guid));
        } else {
            printf("Max %" PRId64, (int64_t)d->maxsize_dflt);
            human_capacity((uint64_t)d->sectorsize * d->maxsize_dflt);
        }
        common_ending(d);
        return;
    }
    // Configuration-line forms.
    const bool convert = (flags & ZRDL_FLAG_CONVERT) != 0;
    const bool usable = !(d->path_state & PATH_UNUSABLE);
    // Converting would shrink the disk when its size is above the EFI limit. A limit of 0 makes
    // every nonzero size too big, so such a disk is never offered for conversion.
    const bool too_big = code == ZRLABEL_ZRFS && d->maxsize_efi < d->size;
    const bool safe = convert && usable && code == ZRLABEL_ZRFS && !too_big;
    // In conversion mode a leading # turns a line that must not be applied into a comment. With
    // size 1000 and an EFI limit of 900 the line also says it is short by 100.
    if (convert) {
        if (!usable || code != ZRLABEL_ZRFS)
            printf("# ");
        else if (too_big)
            printf("# maxsize_efi %" PRId64 " # size %" PRId64 " # short by %" PRId64 "# ", (int64_t)d->maxsize_efi,
                   (int64_t)d->size, (int64_t)(d->size - d->maxsize_efi));
    }
    // ZRDL_CREAT repeats the name in the label, with a placeholder when there is none of ours; the
    // long mode builds the name from the caller's pattern.
    if (dm == ZRDL_CREAT) {
        printf("%s %s", ours(code) ? d->labelname : "ZrfsDisk_UNKNOWN", d->rawdevice);
    } else {
        char name[256];
        build_name(fmt, d, name, sizeof name);
        printf("%s %s ", name, d->rawdevice);
    }
    if (ours(code)) {
        // A safe candidate is listed as EFI although its label is still the old form, so the line
        // describes the label to be made.
        printf(" %" PRId64 " %s", (int64_t)d->size, safe ? "EFI" : form_word(code));
        printf(" %d", (int)d->stripebreadth);
    }
    // Everything after this # is information for the reader and not part of the configuration
    // line.
    printf("    # host %d lun %d sectors %" PRId64 " sector_size %d inquiry [%s] serial %s", d->hba_id, d->lun_id,
           (int64_t)d->size, d->sectorsize, d->inquiry_string, d->serial_number);
    // An unusable path gets no remark here, because common_ending prints its reason.
    if (convert) {
        if (safe)
            printf(" [Safe conversion candidate]");
        else if (usable) {
            if (too_big)
                printf(" [Unsafe to convert -- max EFI size is %" PRId64 " sectors, size is %" PRId64 "]",
                       (int64_t)d->maxsize_efi, (int64_t)d->size);
            else if (code == ZRLABEL_ZRFS_EFI)
                printf(" [Already has %s EFI label]", BrandAbbrv);
            else if (!ours(code))
                printf(" [No %s label]", BrandAbbrv);
        }
    }
    common_ending(d);
}

// Escapes the characters that would break element text; other bytes pass through unchanged.
void print_escaped(const char *s)
{
    for (; *s != '\0'; s++) {
        switch (*s) {
        case '"': fputs("&quot;", stdout); break;
        case '&': fputs("&amp;", stdout); break;
        case '<': fputs("&lt;", stdout); break;
        case '>': fputs("&gt;", stdout); break;
        default: putchar(*s); break;
        }
    }
}

void indent(void)
{
    for (int i = 0; i < plist_indent; i++)
        putchar('\t');
}

// Offsets print in octal and sizes in decimal, so byte 512 appears as 001000.
void row_head(uint32_t off, uint32_t size) { printf("%06o\t%4d\t", off, (int)size); }

// Fixed-width fields on disk may fill all n bytes without a terminator. out must hold n + 1 bytes.
void text_field(char *out, const uint8_t *p, size_t n)
{
    memcpy(out, p, n);
    out[n] = '\0';
}

// Prints the label area field by field as a volume header without checking that it is one, so on a
// disk with another label the values are just that label's bytes. b must reach to the end of the
// header.
void dump_vh_view(const uint8_t *b)
{
    puts("Label data viewed as ZRFS volume header:");
    puts("offset\tsize\tvalue");
    puts("------\t----\t-----------------------");
    struct row {
        uint32_t off, size;
        const char *name;
        char kind;  // '8' 0x%08x, '4' 0x%04x, 'L' 0x%016lx, 'u' %u
    };
    // Rows print in table order. A new field needs its offset, its size and a kind that suits the
    // size, because kinds other than 'L' cut the value to 32 bits.
    static const row head[] = {
        {VH_MAGIC, 4, "vh_magic", '8'},
        {VH_ROOTPT, 2, "vh_rootpt", '4'},
        {VH_SWAPPT, 2, "vh_swappt", '4'},
        {VH_BOOTFILE, 8, "vh_bootfile", 'L'},
        {VH_CSUM, 4, "vh_csum", '8'},
        {VH_CSUM_PART2, 4, "vh_csum_part2", '8'},
        {VH_DP + DP_LABEL_VERSION, 4, "vh_dp.dp_label_version", '8'},
        {VH_DP + DP_CYLINDERS, 2, "vh_dp._dp_cylinders", 'u'},
        {VH_DP + DP_UNUSED2, 2, "vh_dp.dp_unused2", '4'},
        {VH_DP + DP_HEADS, 2, "vh_dp._dp_heads", 'u'},
        {VH_DP + DP_CTQ_DEPTH, 1, "vh_dp.dp_ctq_depth", 'u'},
        {VH_DP + DP_UNUSED3, 1, "vh_dp.dp_unused3[0]", 'u'},
        {VH_DP + DP_UNUSED3 + 1, 1, "vh_dp.dp_unused3[1]", 'u'},
        {VH_DP + DP_UNUSED3 + 2, 1, "vh_dp.dp_unused3[2]", 'u'},
        {VH_DP + DP_SECT, 2, "vh_dp._dp_sect", 'u'},
        {VH_DP + DP_SECBYTES, 2, "vh_dp.dp_secbytes", 'u'},
        {VH_DP + DP_UNUSED4, 1, "vh_dp.dp_unused4[0]", 'u'},
        {VH_DP + DP_UNUSED4 + 1, 1, "vh_dp.dp_unused4[1]", 'u'},
        {VH_DP + DP_FLAGS, 4, "vh_dp.dp_flags", 'u'},
    };
    // Sizes 1, 2 and 4 are read as such, and any other size is read as 8 bytes.
    auto value = [&](uint32_t off, uint32_t size) -> uint64_t {
        return size == 1 ? b[off] : size == 2 ? get16(b + off) : size == 4 ? get32(b + off) : get64(b + off);
    };
    auto print_row = [&](const row &r) {
        row_head(r.off, r.size);
        uint64_t v = value(r.off, r.size);
        switch (r.kind) {
        case '8': printf("%s = 0x%08x\n", r.name, (uint32_t)v); break;
        case '4': printf("%s = 0x%04x\n", r.name, (uint32_t)v); break;
        case 'L': printf("%s = 0x%016" PRIx64 "\n", r.name, v); break;
        default: printf("%s = %u\n", r.name, (uint32_t)v); break;
        }
    };
    for (const row &r : head)
        print_row(r);
    // The 20 bytes are shown as five words, labelled [0-3] up to [16-19].
    for (uint32_t i = 0; i < 5; i++) {
        row_head(VH_DP + DP_UNUSED5 + 4 * i, 4);
        printf("vh_dp.dp_unused5[%d-%d]: 0x%08x\n", (int)(4 * i), (int)(4 * i + 3),
               get32(b + VH_DP + DP_UNUSED5 + 4 * i));
    }
    print_row({VH_DP + DP_DRIVECAP, 4, "vh_dp.dp_drivecap", 'u'});
    // Each directory entry takes one row. The name is copied out first, since all eight of its
    // bytes may be in use.
    for (uint32_t i = 0; i < NVDIR; i++) {
        const uint8_t *v = b + VH_VDIR + VDIR_SIZE * i;
        char name[9];
        text_field(name, v + VD_NAME, 8);
        row_head(VH_VDIR + VDIR_SIZE * i, VDIR_SIZE);
        printf("vh_vdir[%2d]: vd_name = \"%s\" vd_lbn = %d vd_nbytes = %d\n", (int)i, name, (int)get32(v + VD_LBN),
               (int)get32(v + VD_NBYTES));
    }
    for (uint32_t i = 0; i < NPARTAB; i++) {
        const uint8_t *p = b + VH_PT + PT_SIZE * i;
        row_head(VH_PT + PT_SIZE * i, PT_SIZE);
        printf("vh_pt[%2d]: pt_nblks = %u pt_firstlbn = %d pt_type = %u\n", (int)i, get32(p + PT_NBLKS),
               (int)get32(p + PT_FIRSTLBN), get32(p + PT_TYPE));
    }
    // The 'four digit' kind sets only a minimum width, so this 4-byte checksum still prints in
    // full.
    print_row({VH_OLD_CSUM, 4, "vh_OLD_csum", '4'});
    print_row({VH_SUN_MAGIC, 2, "vh_sun_magic", '4'});
    print_row({VH_SUN_XOR, 2, "vh_sun_xor", '4'});
}

// Shows the same bytes in the Solaris layout, again without validating them. other_labels is where
// the sanity word and checksum are actually tested.
void dump_sun_view(const uint8_t *b)
{
    puts("\nLabel data viewed as a Solaris volume header:");
    puts("offset\tsize\tvalue");
    puts("------\t----\t-----------------------");
    // For text, reserved and padding areas: only position and name are printed, not the contents.
    auto name_only = [&](uint32_t off, uint32_t size, const char *name) {
        row_head(off, size);
        printf("%s\n", name);
    };
    // Reads two bytes when size is 2 and four bytes otherwise.
    auto u = [&](uint32_t off, uint32_t size, const char *name) {
        row_head(off, size);
        printf("%s = %u\n", name, size == 2 ? get16(b + off) : get32(b + off));
    };
    auto x4 = [&](uint32_t off, const char *name) {
        row_head(off, 2);
        printf("%s = 0x%04x\n", name, get16(b + off));
    };
    name_only(DKL_ASCIILABEL, 128, "dkl_asciilabel");
    u(SV_VERSION, 4, "dkl_vtoc.v_version");
    char vol[9];
    text_field(vol, b + SV_VOLUME, 8);
    row_head(SV_VOLUME, 8);
    printf("%s = %s\n", "dkl_vtoc.v_volume", vol);
    u(SV_NPARTS, 2, "dkl_vtoc.v_nparts");
    // The entries here hold only a tag and a flag, two bytes each. Where a partition starts and
    // how long it is comes from dkl_map further down.
    for (uint32_t i = 0; i < 8; i++) {
        row_head(SV_PART + 4 * i, 4);
        printf("dkl_vtoc.v_part[%d]: p_tag = %u p_flag = %u\n", (int)i, get16(b + SV_PART + 4 * i),
               get16(b + SV_PART + 4 * i + 2));
    }
    for (uint32_t i = 0; i < 3; i++) {
        row_head(SV_BOOTINFO + 4 * i, 4);
        printf("dkl_vtoc.v_bootinfo[%d] = %d\n", (int)i, (int)get32(b + SV_BOOTINFO + 4 * i));
    }
    row_head(SV_SANITY, 4);
    printf("%s = 0x%08x\n", "dkl_vtoc.v_sanity", get32(b + SV_SANITY));
    name_only(SV_RESERVED, 40, "dkl_vtoc.v_reserved");
    for (uint32_t i = 0; i < 8; i++) {
        row_head(SV_TIMESTAMP + 4 * i, 4);
        printf("dkl_vtoc.v_timestamp[%d]: %u\n", (int)i, get32(b + SV_TIMESTAMP + 4 * i));
    }
    x4(DKL_WRITE_REINSTRUCT, "dkl_write_reinstruct");
    x4(DKL_READ_REINSTRUCT, "dkl_read_reinstruct");
    name_only(DKL_PAD, 152, "dkl_pad");
    // The names follow the order of twelve adjacent 2-byte fields starting at DKL_RPM. Name i is
    // printed with the value at DKL_RPM + 2 * i, so moving a name would mislabel a value.
    static const char *const geo[] = {"dkl_rpm", "dkl_pcyl", "dkl_apc", "dkl_obs1", "dkl_obs2", "dkl_intrlv",
                                      "dkl_ncyl", "dkl_acyl", "dkl_nhead", "dkl_nsect", "dkl_obs3", "dkl_obs4"};
    for (uint32_t i = 0; i < 12; i++)
        u(DKL_RPM + 2 * i, 2, geo[i]);
    for (uint32_t i = 0; i < 8; i++) {
        row_head(DKL_MAP + 8 * i, 8);
        printf("dkl_map[%d]: dkl_cylno = %u dkl_nblk = %u\n", (int)i, get32(b + DKL_MAP + 8 * i),
               get32(b + DKL_MAP + 8 * i + 4));
    }
    x4(DKL_MAGIC, "dkl_magic");
    x4(DKL_CKSUM, "dkl_cksum");
}

// Writes the 36-character form alone, without the time that decode_guid may append, so 37 bytes
// are enough.
void plain_guid(const uint8_t *p, char *out, size_t outlen)
{
    xguid_t g;
    guid_decode(p, &g);
    ZrSnprintf(out, outlen, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.part1, g.part2, g.part3,
               g.part4[0], g.part4[1], g.part5[0], g.part5[1], g.part5[2], g.part5[3], g.part5[4], g.part5[5]);
}

// Together with gpt_like this sorts type codes into two families for ZrLabelWarnings. A code in
// neither, such as 0, is treated there as a disk without a label of either kind.
bool vtoc_like(int c) { return c == 3 || c == 4 || c == 5 || c == 7; }
bool gpt_like(int c) { return c == 8 || c == 10 || c == 11; }

}  // namespace

// Formats a GUID and, for a time-based one, adds the time and node bytes in brackets. buf must
// hold ZR_GUID_TEXT bytes; it is also the return value, so the call can sit inside a printf.
char *decode_guid(const xguid_t *g, char *buf)
{
    int n = snprintf(buf, ZR_GUID_TEXT, "%08x-%04x-%04x-%02x%02x-", g->part1, g->part2, g->part3, g->part4[0],
                     g->part4[1]);
    for (int i = 0; i < 6; i++)
        n += snprintf(buf + n, ZR_GUID_TEXT - (size_t)n, "%02x", g->part5[i]);
    // The top four bits of part3 are the version, and the high bit of part4[0] marks the standard
    // layout. A part3 of 0x11D4 gives version 1 and leaves 0x1D4 as the top bits of the time.
    if ((g->part3 >> 12) == 1 && (g->part4[0] & 0x80)) {
        uint64_t ts = (uint64_t)(g->part3 & 0x0FFF) << 48 | (uint64_t)g->part2 << 32 | g->part1;
        // The time counts 100 ns steps from the 1582 UUID epoch. Subtracting the distance to 1970
        // and dividing by 10,000,000 gives Unix seconds; earlier times become 0 so that the
        // unsigned subtraction cannot wrap.
        time_t secs = ts >= 0x01B21DD213814000ull ? (time_t)((ts - 0x01B21DD213814000ull) / 10000000) : 0;
        char when[32] = "";
        struct tm tmv;
        if (localtime_r(&secs, &tmv) == nullptr || asctime_r(&tmv, when) == nullptr)
            when[0] = '\0';
        // asctime_r ends its text with a newline after 24 characters, and the precision drops it.
        snprintf(buf + n, ZR_GUID_TEXT - (size_t)n, " [%.24s %02x:%02x:%02x:%02x:%02x:%02x]", when, g->part5[0],
                 g->part5[1], g->part5[2], g->part5[3], g->part5[4], g->part5[5]);
    }
    return buf;
}

// Writes one 16-bit unit as UTF-8 in one, two or three bytes. 0xE9 takes the middle branch: 0xC0 |
// 3 and 0x80 | 0x29 give the bytes C3 A9.
void print_ucs2(uint32_t unit)
{
    if (unit < 0x80) {
        putchar((int)unit);
    } else if (unit < 0x800) {
        putchar((int)(0xC0 | unit >> 6));
        putchar((int)(0x80 | (unit & 0x3F)));
    } else {
        putchar((int)(0xE0 | ((unit >> 12) & 0x0F)));
        putchar((int)(0x80 | ((unit >> 6) & 0x3F)));
        putchar((int)(0x80 | (unit & 0x3F)));
    }
}

// Uses decimal units and supplies its own leading space and parentheses, so callers print it
// straight after a number. 2,000,000 sectors of 512 bytes are 1,024,000,000 bytes and print as
// (1.0GB).
void human_capacity(uint64_t bytes)
{
    // Exactly 10^12 bytes still print as 1000.0GB (and 10^9 as 1000.0MB).
    printf(" (");
    if (bytes > 1000000000000ull)
        printf("%.1fTB", (double)bytes / 1e12);
    else if (bytes > 1000000000ull)
        printf("%.1fGB", (double)bytes / 1e9);
    else
        printf("%.1fMB", (double)bytes / 1e6);
    printf(")");
}

// Moves the shared indent by step. Each +1 needs a matching -1, or the lines after it drift.
void PlistMIndent(int step) { plist_indent += step; }

// Prints an indented line exactly as formatted, with no escaping, so tags can be passed through.
// Text taken from a device belongs in PlistString instead.
void PlistPrint(const char *fmt, ...)
{
    indent();
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

// Indents once and then writes the pieces directly, because going through PlistPrint would neither
// escape the text nor keep the element on one line.
void PlistString(const char *text)
{
    indent();
    fputs("<string>", stdout);
    print_escaped(text);
    fputs("</string>\n", stdout);
}

// Opens the outer dictionary and sets the indent to 1 outright, whatever an earlier listing left
// behind. The per-disk entries follow, and PlistTrailer closes the document.
void PlistHeader(void)
{
    printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    printf("<!DOCTYPE plist PUBLIC \"-//Veskar Computer//DTD PLIST 1.0//EN\" "
           "\"http://www.veskar.com/DTDs/PropertyList-1.0.dtd\">\n");
    printf("<plist version=\"1.0\">\n");
    printf("<dict>\n");
    plist_indent = 1;
}

void PlistTrailer(void)
{
    printf("</dict>\n");
    printf("</plist>\n");
    plist_indent = 0;
    fflush(stdout);
}

// Writes one disk as a key, its device path, followed by a nested dictionary. It belongs between
// PlistHeader and PlistTrailer, and it returns the indent to where it found it.
void display_label_plist(const info_s *d, int flags)
{
    const int code = d->type;
    indent();
    fputs("<key>", stdout);
    print_escaped(d->rawdevice);  // device paths may hold any character
    fputs("</key>\n", stdout);
    PlistPrint("<dict>\n");
    PlistMIndent(1);
    PlistPrint("<key>host</key>\n");
    PlistPrint("<integer>%d</integer>\n", d->hba_id);
    PlistPrint("<key>inquiryString</key>\n");
    PlistString(d->inquiry_string);
    PlistPrint("<key>LUN</key>\n");
    PlistPrint("<integer>%d</integer>\n", d->lun_id);
    if (ours(code)) {
        PlistPrint("<key>label</key>\n");
        PlistString(d->labelname);
    }
    // Type 0 gets no labelType key at all. Codes beyond the table are still reported, for example
    // 15 as TYPE-15.
    if (code != 0) {
        PlistPrint("<key>labelType</key>\n");
        if (code >= 1 && code <= 12)
            PlistPrint("<string>%s</string>\n", ZrLabelTable[code]);
        else
            PlistPrint("<string>TYPE-%d</string>\n", code);
    }
    PlistPrint("<key>maxSectors</key>\n");
    PlistPrint("<integer>%" PRId64 "</integer>\n", (int64_t)d->maxsize_dflt);
    PlistPrint("<key>rawMaxSectors</key>\n");
    PlistPrint("<integer>%" PRId64 "</integer>\n", (int64_t)d->raw_blockcount);
    PlistPrint("<key>sectorSize</key>\n");
    PlistPrint("<integer>%d</integer>\n", d->sectorsize);
    PlistPrint("<key>sectors</key>\n");
    PlistPrint("<integer>%" PRId64 "</integer>\n", (int64_t)d->size);
    PlistPrint("<key>stripebreadth</key>\n");
    PlistPrint("<integer>%d</integer>\n", (int)d->stripebreadth);
    PlistPrint("<key>serialNumber</key>\n");
    PlistString(d->serial_number);
    if (flags & ZRDL_FLAG_CONTROLLER) {
        PlistPrint("<key>controller</key>\n");
        PlistString(d->controller_name);
    }
    // A nonzero code outside the reason table still produces the key, with the text "Unknown", so
    // a reader can rely on the key's presence to mean unusable.
    if (d->why_unusable != 0) {
        PlistPrint("<key>unusable</key>\n");
        PlistString(d->why_unusable > 0 && d->why_unusable < UNUSABLE_LAST ? unusable_reason[d->why_unusable]
                                                                            : "Unknown");
    }
    if (code == ZRLABEL_ZRFS_EFI) {
        char guid[ZR_GUID_TEXT];
        PlistPrint("<key>UUID</key>\n");
        PlistString(disk_guid_text(d, guid));
    }
    PlistMIndent(-1);
    PlistPrint("</dict>\n");
    fflush(stdout);
}

// Chooses the output by mode and ignores unknown modes. fmt matters only to ZRDL_CREAT_LONG; the
// other modes do not look at it.
void ZrDisplayLabel(const info_s *d, int dm, const char *fmt, int flags)
{
    switch (dm) {
    case ZRDL_SHORT:
    case ZRDL_LONG:
    case ZRDL_CREAT:
    case ZRDL_CREAT_LONG: display_line(d, dm, fmt, flags); break;
    case ZRDL_XML: display_label_plist(d, flags); break;
    default: break;
    }
}

// Prints the protective MBR, the GPT header, the partition entries and the label record in
// partition 0. Sizes and positions come from the disk unchecked, so each is compared with lim, the
// number of bytes a label read delivers, before it is followed.
void dump_efi_label(int bps_in, const uint8_t *b)
{
    const uint64_t lim = ZRLABEL_READ_LEN;
    const uint32_t bps = bps_in > 0 ? (uint32_t)bps_in : 512;
    puts("Label data viewed as an EFI GUID partition table header:");
    printf("MBR signature: %04x\n", getle16(b + MBR_SIGNATURE));
    for (int i = 0; i < 4; i++) {
        // The four MBR records are 16 bytes each: the type is in byte 4, and the start and length
        // are little-endian words at bytes 8 and 12.
        const uint8_t *r = b + MBR_REC + 16 * i;
        printf(" Partition %d: type 0x%02x%s, h/s/t start %d/%d/%d end %d/%d/%d\n  LBA start 0x%08x size 0x%08x\n", i,
               r[4], r[4] == MBR_TYPE_PMBR ? " (PMBR)" : "", r[1], r[2], r[3], r[5], r[6], r[7], getle32(r + 8),
               getle32(r + 12));
    }
    // The header sits in block 1 and is printed to the end of that block, so the larger of block
    // and fixed header must fit behind block 0. With 4096-byte blocks that takes 8192 bytes.
    if ((uint64_t)bps + (bps > GPT_HEADER_FIXED ? bps : GPT_HEADER_FIXED) > lim) {
        fflush(stdout);
        return;
    }
    const uint8_t *h = b + bps;
    char guid[ZR_GUID_TEXT];
    xguid_t dg;
    guid_decode(h + GPT_DISKGUID, &dg);
    printf("EFI signature: %.*s\n", 8, reinterpret_cast<const char *>(h));
    printf(" Revision:           0x%08x\n", getle32(h + GPT_REVISION));
    printf(" Header size:        0x%08x\n", getle32(h + GPT_HEADERSIZE));
    printf(" Header CRC32:       0x%08x\n", getle32(h + GPT_HEADERCRC32));
    printf(" Reserved:           0x%08x\n", getle32(h + GPT_RESERVED1));
    printf(" My LBA:             0x%016" PRIx64 "\n", getle64(h + GPT_MYLBA));
    printf(" Alternate LBA:      0x%016" PRIx64 "\n", getle64(h + GPT_ALTERNATELBA));
    printf(" First usable LBA:   0x%016" PRIx64 "\n", getle64(h + GPT_FIRSTUSABLELBA));
    printf(" Last usable LBA:    0x%016" PRIx64 "\n", getle64(h + GPT_LASTUSABLELBA));
    printf(" Disk GUID:          %s\n", decode_guid(&dg, guid));
    printf(" Part entry LBA:     0x%016" PRIx64 "\n", getle64(h + GPT_PARTENTRYLBA));
    printf(" # of part entries:  0x%08x\n", getle32(h + GPT_NUMPARTENTRIES));
    printf(" Size of part entry: 0x%08x\n", getle32(h + GPT_SIZEOFPARTENTRY));
    printf(" Part array CRC32:   0x%08x\n", getle32(h + GPT_PARTARRAYCRC32));
    printf(" Reserved:           0x");
    // Shows the rest of the header's block, from the end of the fixed fields up to the block size.
    for (uint32_t i = GPT_HEADER_FIXED; i < bps; i++)
        printf("%02x", h[i]);
    printf("\n");

    const uint64_t esize = getle32(h + GPT_SIZEOFPARTENTRY);
    const uint64_t nent = getle32(h + GPT_NUMPARTENTRIES);
    const uint64_t entry_lba = getle64(h + GPT_PARTENTRYLBA);
    // Comparing entry_lba with lim / bps first keeps the product in the last test from overflowing
    // on a garbage value.
    if (esize < PE_SIZE || entry_lba > lim / bps || entry_lba * bps > lim) {
        fflush(stdout);
        return;
    }
    const uint64_t start = entry_lba * bps;
    // nent comes from the disk and may be huge; the second condition ends the loop at the last
    // entry that lies wholly inside the buffer.
    for (uint64_t i = 0; i < nent && start + (i + 1) * PE_SIZE <= lim; i++) {
        const uint8_t *e = b + start + i * PE_SIZE;
        char tg[40], ug[40];
        plain_guid(e + PE_TYPEGUID, tg, sizeof tg);
        plain_guid(e + PE_UNIQUEGUID, ug, sizeof ug);
        printf("Partition %d\n", (int)i);
        printf(" Type GUID:          %s\n", tg);
        printf(" Partition GUID:     %s\n", ug);
        printf(" Starting LBA:       0x%016" PRIx64 "\n", getle64(e + PE_STARTINGLBA));
        printf(" Ending LBA:         0x%016" PRIx64 "\n", getle64(e + PE_ENDINGLBA));
        printf(" Attributes:         0x%016" PRIx64 "\n", getle64(e + PE_ATTRIBUTES));
        printf(" Partition name:     ");
        // The name ends at the first zero unit, or after PE_NAME_UNITS when it fills the field.
        for (uint32_t k = 0; k < PE_NAME_UNITS; k++) {
            uint32_t unit = getle16(e + PE_NAME + 2 * k);
            if (unit == 0)
                break;
            print_ucs2(unit);
        }
        printf("\n");
    }
    // The entry's bounds are tested again because the loop above may not have run at all, for
    // instance with an entry count of 0.
    if (start + PE_SIZE <= lim && ucs2cmp(b + start + PE_NAME, "QVFS-LABEL", PE_NAME_UNITS) == 0) {
        const uint64_t lba = getle64(b + start + PE_STARTINGLBA);
        // The first comparison limits lba so that the products after it cannot overflow. The
        // others require both the starting block and the whole record to lie inside the buffer.
        if (lba < lim && (lba + 1) * bps <= lim && lba * bps + ZRFSLABEL_SIZE <= lim) {
            const uint8_t *r = b + lba * bps;
            puts("ZRFS Label in Partition 0:");
            // The precisions stop printing at the field widths, since this view reads the raw
            // record, before take_record has terminated its texts.
            printf(" Disk Name:          %.256s\n", reinterpret_cast<const char *>(r + ZRL_DISKNAME));
            printf(" Inquiry String:     %.32s\n", reinterpret_cast<const char *>(r + ZRL_INQUIRY));
            printf(" Serial Number:      %.64s\n", reinterpret_cast<const char *>(r + ZRL_SERIAL));
            // The depth and its check byte are printed as found. They are valid as a pair when
            // their XOR is 0xFF.
            printf(" CTQ depth:          0x%02x (%u)\n", r[ZRL_CTQ_DEPTH], r[ZRL_CTQ_DEPTH]);
            printf(" CTQ depth XOR:      0x%02x\n", r[ZRL_CTQ_DEPTH_XOR]);
            printf(" Label version:      %d\n", (int)get32(r + ZRL_LABEL_VERSION));
            printf(" Stripebreadth:      %d\n", (int)get32(r + ZRL_STRIPEBREADTH));
            printf(" Checksum:           0x%08x\n", get32(r + ZRL_CSUM));
        }
    }
    fflush(stdout);
}

// Prints the same buffer as hex and then in three layouts, leaving it to the reader to see which
// one fits. It changes nothing, and ZrReadLabel calls it at verbose levels above 4.
void ZrDumpLabel(const info_s *d, const label_buffer_t *lb)
{
    const uint8_t *b = lb->primary_buf;
    printf("\n");
    HexDump("Raw Label data:\n", b, 1024, 1);
    dump_vh_view(b);
    dump_sun_view(b);
    printf("\n");
    dump_efi_label(d->geom.bps, b);
    fflush(stdout);
}

// The verify line shows labelname, which holds the expected name until take_record replaces it
// with the one found on disk.
void prt_dvhinfo(const info_s *d)
{
    printf("%s:   usage=%s\n", CallerName, grok_path_state(d->path_state));
    printf("%s:   failover=%s\n", CallerName, grok_failover_state(d->path_state));
    printf("%s:   hba=%d\n", CallerName, d->hba_id);
    printf("%s:   lun=%d\n", CallerName, d->lun_id);
    printf("%s:   capacity=%" PRId64 "\n", CallerName, (int64_t)d->geom.capacity);
    printf("%s:   geometry=%" PRId64 "/%d/%d/%d\n", CallerName, (int64_t)d->geom.cylinders, (int)d->geom.tpc,
           (int)d->geom.spt, d->geom.bps);
    printf("%s:   verify=%s\n", CallerName, d->labelname);
    fflush(stdout);
}

// Judges the pending label before it is written. *text becomes a malloc'd string that the caller
// must free, or null when there is nothing to say or memory ran out. Bits are ORed into *warnings,
// so the caller has to initialise it; a null pointer skips that part.
void ZrLabelWarnings(const info_s *d, int, uint32_t *warnings, char **text)
{
    *text = nullptr;
    char *buf = static_cast<char *>(malloc(4096));
    if (buf == nullptr) {
        fprintf(stderr, "ZrLabelWarnings: malloc failure\n");
        return;
    }
    buf[0] = '\0';
    size_t len = 0;
    // Appends to buf. The length is measured again with strlen rather than taken from the
    // formatter's result, so text cut at the buffer's end cannot push len past it.
    auto add = [&](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        ZrVsnprintf(buf + len, 4096 - len, fmt, ap);
        va_end(ap);
        len = strlen(buf);
    };
    if (d->new_type == ZRLABEL_ZRFS) {
        // A maximum of 0 means no limit is known, and no warning is given.
        if (d->maxsize_vtoc != 0 && d->maxsize_vtoc < d->new_size)
            add("\nWarning: The block count specified for \"%s\" (%" PRId64
                ") is larger than the maximum recommended for this device (%" PRId64 ").\n",
                d->rawdevice, (int64_t)d->new_size, (int64_t)d->maxsize_vtoc);
        // Only disks above 2^31 blocks are warned about a later conversion to EFI.
        if (d->raw_blockcount > (1ull << 31) && d->maxsize_efi != 0 && d->maxsize_efi < d->new_size)
            add("\nWarning: The block count specified for \"%s\" (%" PRId64 ") is larger than the maximum (%" PRId64
                ") to allow the label to be converted to EFI in the future.\n",
                d->rawdevice, (int64_t)d->new_size, (int64_t)d->maxsize_efi);
        if (d->truncated && geometry_complete(d)) {
            const uint64_t total = d->geom.cylinders * d->geom.tpc * d->geom.spt;
            const uint64_t label = VHSIZE / (uint32_t)d->geom.bps;
            // The full capacity by geometry, less the label area. If the label area would take all
            // of it, g is 0 and the comparison below fails, which also avoids a division by zero.
            const uint64_t g = total > label ? total - label : 0;
            if (d->new_size < g) {
                char pct[24];
                // A whole percentage, rounded down: with g at 3,000,000,000 and a new size of
                // 2,000,000,000 it is 33. A loss below one percent would show as 0 and is printed
                // as <1 instead.
                uint64_t wasted = (g - d->new_size) * 100 / g;
                if (wasted == 0)
                    ZrSnprintf(pct, sizeof pct, "<1");
                else
                    ZrSnprintf(pct, sizeof pct, "%" PRIu64, wasted);
                add("\nWarning: Disk \"%s\" is too large to use a VTOC label at full capacity.  Truncating from "
                    "%" PRId64 " to %" PRId64 " blocks (%s%% wasted).\n",
                    d->rawdevice, (int64_t)g, (int64_t)d->new_size, pct);
            }
        }
    }
    if (ours(d->new_type) && warnings != nullptr) {
        const int cur = d->type, pend = d->new_type;
        // True when the label moves between the two families, or when a disk with neither gets a
        // GPT form although it has at most 2^31 blocks.
        bool change = (vtoc_like(cur) && gpt_like(pend)) || (gpt_like(cur) && vtoc_like(pend)) ||
                      (!vtoc_like(cur) && !gpt_like(cur) && gpt_like(pend) && d->raw_blockcount <= (1ull << 31));
        if (change) {
            *warnings |= 0x1;
            if (pend == ZRLABEL_ZRFS)
                *warnings |= 0x2;
        }
    }
    if (len == 0) {
        // *text is still null here, even if bits were set in *warnings, so callers must look at
        // both.
        free(buf);
        return;
    }
    *text = buf;
}

// Explains what relabelling will change, by comparing the current name, size and type with the
// pending ones. It has to run before ZrWriteLabel, which copies the pending values over the
// current ones. A disk without a label of this system prints nothing.
void ZrLabelChangeEssay(const info_s *d, int)
{
    if (!ours(d->type))
        return;
    printf("\nDisk \"%s\" already has a valid label, and is being changed:\n", d->rawdevice);
    if (strcmp(d->labelname, d->new_labelname) != 0) {
        printf("\n- The disk name is changing from \"%s\" to \"%s\".\n", d->labelname, d->new_labelname);
        puts("  This may be due to a mismatch between the disk device name and the disk name.");
        printf("  Existing file systems referring to '%s' may fail to operate.\n", d->labelname);
    }
    if (d->size != d->new_size) {
        printf("\n- The data size is changing from %" PRId64 " to %" PRId64 " sectors.\n", (int64_t)d->size,
               (int64_t)d->new_size);
        if (d->new_size > d->size)
            puts("  It is growing, so this is probably harmless.");
        else
            printf("  It is shrinking, so any existing file system using this disk will fail to\n  operate.\n");
    }
    if (d->type != d->new_type) {
        char from[16];
        // Copied because form_word may answer from its shared buffer, which the second call in the
        // printf could overwrite.
        ZrSnprintf(from, sizeof from, "%s", form_word(d->type));
        printf("\n- The disk label type is changing from %s to %s.\n", from, form_word(d->new_type));
    }
    fflush(stdout);
}

void ZrLabelGlobalWarnings(void) {}
