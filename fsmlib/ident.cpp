/*
 * Opens a disk device and fills an info_s with its identity: controller, serial number, inquiry
 * text, address and usability. ZrOpen_Device is the way in; it sends md arrays and the RAM, Xen
 * and Ceph devices to their own initialisers and the rest through get_disk_physical_info. That
 * step reads address and geometry, has get_inquiry_info query the device, and then applies the
 * inquiry filter. Bits in path_state carry results between steps: PATH_CTLR_NAMED, set while a
 * name is found, later decides whether assign_controller_id gives the path a slot in the
 * process-wide name table.
 */
#include "fsmlib/arraytab.h"
#include "include/bytecodec.h"
#include "fsmlib/devaccess.h"
#include "fsmlib/diskinfo.h"
#include "fsmlib/scsi.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <sys/sysmacros.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

// Entries are positional and must follow the order of unusable_t. A zeroed info_s selects the
// first one.
const char *const unusable_reason[UNUSABLE_LAST] = {
    "Perfectly usable",
    "Unable to perform basic SCSI inquiry",
    "CLARiiON dummy LUNZ device",
    "Assigned to wrong CLARiiON controller",
    "Unable to read label",
    "Unable to test data I/O",
    "Unable to read last data block",
    "Unable to read first data block",
    "Apparent wrap after 31 bits of SCSI block number",
    "Apparent wrap after 32 bits of SCSI block number",
    "Passive path",
    "Unsupported disk sector size",
    "Expected label not found",
    "AVT not enabled on RAID",
    "UTM LUN",
    "No block device (unsupported label type)",
};

// The adjacent literals join into one string. The matcher starts four characters in, so the
// opening brackets are not part of the pattern.
#define INQ_FILTER_EMPTY "{([<" "!!!!!!!!!!!!!!!!!!!!!!!!!!!!" ">])}"
#define INQ_FILTER_ROW4 INQ_FILTER_EMPTY, INQ_FILTER_EMPTY, INQ_FILTER_EMPTY, INQ_FILTER_EMPTY
// The rows are 36 characters followed by 12 zero bytes (the array's zero fill).
char ZrInquiryStrings[ZR_INQ_FILTER_ENTRIES][ZR_INQ_FILTER_ENTRY] = {
    INQ_FILTER_ROW4, INQ_FILTER_ROW4, INQ_FILTER_ROW4, INQ_FILTER_ROW4,
    INQ_FILTER_ROW4, INQ_FILTER_ROW4, INQ_FILTER_ROW4, INQ_FILTER_ROW4,
};
// Negative means not set yet; the first filter call turns it into 0, and with 0 patterns each
// device is accepted.
int ZrInquiryStrings_count = -1;

// The index of a name is its controller id. An empty first character marks a free slot. Slots are
// filled from 1 upwards without gaps, and slot 0 stays empty because id 0 stands for a path
// without a named controller.
char ZrControllerNames[ZR_MAX_CONTROLLERS][64];

void info_init(info_s *info)
{
    // Zeroing alone would leave both descriptors at 0, which is a valid descriptor number; -1
    // marks them as not open, and get_disk_physical_info tests for that.
    memset(info, 0, sizeof *info);
    info->fd = -1;
    info->fd_cntl = -1;
}

// The last reason given replaces an earlier one. The available and standby bits must go, because
// grok_path_state tests them before PATH_UNUSABLE and would otherwise still report the path as
// active or standby. Other bits, such as the failover kind, stay.
void mark_unusable(info_s *info, unusable_t reason)
{
    info->why_unusable = reason;
    info->path_state = (info->path_state | PATH_UNUSABLE) & ~(PATH_AVAILABLE | PATH_STANDBY | PATH_WRAP);
}

// The first matching test wins, so the order of the tests is the precedence of the states.
// PATH_AVAILABLE with PATH_RDAC gives "Primary "; with PATH_AVT set as well it gives "Active ". No
// known bit gives "UnInit". Some words end in a blank and some do not, so callers must not count
// on either.
const char *grok_path_state(uint32_t s)
{
    if (s & PATH_AVAILABLE)
        return (s & PATH_AVT) ? "Active " : (s & PATH_RDAC) ? "Primary " : "Available ";
    if (s & PATH_STANDBY)
        return (s & PATH_AVT) ? "Passive " : (s & PATH_RDAC) ? "Secondary " : "Standby";
    if (s & PATH_DEFERRED_CLOSE)
        return "Deferred Close ";
    if (s & PATH_LABEL_NOT_VERIFIED)
        return "Label Not Verified ";
    if (s & PATH_UNUSABLE)
        return "Unusable";
    if (s & PATH_UNAVAIL)
        return "UnAvail";
    return "UnInit";
}

// PATH_AVT takes precedence over PATH_RDAC, as in grok_path_state.
const char *grok_failover_state(uint32_t s)
{
    if (s & PATH_AVT)
        return "AVT";
    if (s & PATH_RDAC)
        return "RDAC";
    if (s & PATH_NO_FAILOVER)
        return "NO";
    return "UnKnown";
}

// Returns 0 when the device is accepted and -1 when it is rejected. The patterns form an accept
// list: one match is enough, and an empty list accepts everything.
int filter_inquiry_string_rejects(const char *inquiry)
{
    if (ZrInquiryStrings_count < 0)
        ZrInquiryStrings_count = 0;
    if (ZrInquiryStrings_count == 0)
        return 0;
    // The count is a separate global, so it is capped at the table size before it bounds the loop.
    int n = ZrInquiryStrings_count < ZR_INQ_FILTER_ENTRIES ? ZrInquiryStrings_count : ZR_INQ_FILTER_ENTRIES;
    const size_t inqlen = strnlen(inquiry, ZR_INQ_PATTERN);
    for (int e = 0; e < n; e++) {
        const char *pat = ZrInquiryStrings[e] + 4;
        bool match = true;
        for (int i = 0; i < ZR_INQ_PATTERN; i++) {
            // A star accepts whatever is left, including nothing: "ABC*" matches both "ABC" and
            // "ABCD". Without a star each position up to ZR_INQ_PATTERN is compared.
            if (pat[i] == '*')
                break;
            // A dot is tested before the length, so it also matches a position past the end of the
            // inquiry text; an ordinary character there fails.
            if (pat[i] == '.')
                continue;
            if ((size_t)i >= inqlen || pat[i] != inquiry[i]) {
                match = false;
                break;
            }
        }
        if (match)
            return 0;
    }
    return -1;
}

// Turns a page 0x83 identifier into text: code set 1 is binary and becomes hex, code set 2 is
// ASCII. Another code set, a negative length or a missing buffer leaves out untouched.
void move_device_identifier(int code_set, char *out, size_t outlen, const uint8_t *id, int idlen)
{
    if (out == nullptr || outlen == 0 || idlen < 0)
        return;
    if (code_set == 1) {
        // Upper-case hex pairs of at most 31 bytes.
        size_t o = 0;
        // The strict comparison keeps one byte for the terminator. With outlen 8, pairs go in at
        // 0, 2 and 4, and the terminator at 6. The 31-byte limit gives 62 characters, which fit a
        // 64-byte field.
        for (int i = 0; i < idlen && i < 31 && o + 2 < outlen; i++) {
            ZrSnprintf(out + o, outlen - o, "%02X", id[i]);
            o += 2;
        }
        out[o] = '\0';
    } else if (code_set == 2) {
        const size_t cap = outlen - 1 < 63 ? outlen - 1 : 63;
        // An identifier that fits is copied byte for byte, blanks included; only longer ones are
        // condensed below.
        if (idlen < 64 && (size_t)idlen <= cap) {
            memcpy(out, id, (size_t)idlen);
            out[idlen] = '\0';
            return;
        }
        // Long identifiers: runs of blanks and unprintables become one blank.
        size_t o = 0;
        bool gap = false;
        for (int i = 0; i < idlen && o < cap; i++) {
            if (isprint(id[i]) && id[i] != ' ') {
                // The blank is written only once a printable character follows, and only after
                // earlier output. Leading blanks therefore vanish: in a long identifier, "  AB
                // C" becomes "AB C".
                if (gap && o > 0) {
                    out[o++] = ' ';
                    if (o >= cap)
                        break;
                }
                gap = false;
                out[o++] = (char)id[i];
            } else {
                gap = true;
            }
        }
        // A trailing blank arises when the blank itself filled the last free place and ended the
        // loop.
        while (o > 0 && out[o - 1] == ' ')
            o--;
        out[o] = '\0';
    }
}

// Extracts the unit serial number from page 0x80: blanks are dropped, a zero byte ends the text,
// and the result is cut to the caller's buffer. Returns -1 for a page that is too short, empty,
// blank or holds other characters, so that the caller can turn to another source.
int grok_page_80(const char *devname, int verbose, const uint8_t *page, int len, char *out,
                 size_t outlen)
{
    if (verbose > 2)
        printf("%s: grok_page_80\n", devname);
    if (len < 4 || outlen == 0)
        return -1;
    // Byte 3 counts the bytes after the 4-byte header: 20 puts the end at 24. If only 16 bytes
    // arrived, the end is pulled back to 16 and the part received is used.
    int end = 4 + page[3];
    if (page[3] == 0)
        return -1;
    if (end > len)
        end = len;
    // Built aside so that a refused page leaves the caller's text as it was.
    char text[64];
    size_t o = 0;
    // The cap respects both buffers: one less than the caller's size, and at most 63 for text.
    const size_t cap = outlen - 1 < 63 ? outlen - 1 : 63;
    for (int i = 4; i < end && page[i] != '\0'; i++) {
        uint8_t c = page[i];
        // One foreign character, such as a dash, refuses the whole page. The scan goes on after
        // the cap is reached, so a bad character beyond the kept part still counts.
        if (c != ' ' && !isalnum(c)) {
            if (verbose > 1)
                printf("%s: Serial # page contains bad char index=%d char=0x%x\n", devname, i, c);
            return -1;
        }
        if (c != ' ' && o < cap)
            text[o++] = (char)c;
    }
    if (o == 0)
        return -1;
    memcpy(out, text, o);
    out[o] = '\0';
    return 0;
}

// Picks one identifier from page 0x83 for the wanted association (0 logical unit, 1 port, 2
// target) and has move_device_identifier write it to out. One pass remembers the best descriptor
// of each type, then the types are tried in order of preference. Returns -1 when no descriptor
// qualifies.
int grok_page_83(const char *devname, int assoc, const uint8_t *page, int len, char *out,
                 size_t outlen, int verbose)
{
    // The association is masked to two bits below, so four words cover each possible index.
    static const char *const assoc_words[4] = {"LUN", "Port", "Target", "Unknown"};
    if (len < 4 || outlen == 0)
        return -1;
    ZrByteReader r(page, (size_t)len);
    // The page length is big-endian in bytes 2 and 3 and leaves out the 4-byte header: 0x00 0x24
    // is 36, so the end is at 40.
    r.seek(2);
    int plen = r.be16();
    if (verbose > 2) {
        printf("%s: WWNN page 0x83 length %d\n", devname, plen);
        printf("%s: grok_page_83 looking for assoc %d\n", devname, assoc);
    }
    if (plen == 0)
        return -1;
    int end = 4 + plen;
    if (end > len)
        end = len;
    // Per identifier type 0..3: the first longest descriptor of the wanted association.
    const uint8_t *best[4] = {};
    // The condition guarantees that the 4-byte descriptor header, including its length byte, can
    // be read before d is used.
    for (int off = 4; off + 4 <= end;) {
        const uint8_t *d = page + off;
        int dlen = d[3];
        if (off + 4 + dlen > end)
            break;  // a descriptor cut off by the page end or the transfer is not used
        // A second byte of 0x23, for example, gives association 2 (target) and type 3 (NAA).
        int code_set = d[0] & 0x0F, a = (d[1] >> 4) & 3, type = d[1] & 0x0F;
        if (verbose > 2) {
            printf("%s: WWNN descriptor (%d/%d) code set %d assoc %d (%s) idtype %d\n", devname,
                   off - 4, dlen, code_set, a, assoc_words[a], type);
            static const char *const type_lines[8] = {
                "%s: WWNN Vendor specific descriptor @ %d\n", "%s: WWNN T10 descriptor @ %d\n",
                "%s: WWNN EUI-64 descriptor @ %d\n", "%s: WWNN NAA descriptor @ %d\n",
                "%s: WWNN Relative Target Port descriptor @ %d\n",
                "%s: WWNN Target Port Group descriptor @ %d\n",
                "%s: WWNN Logical Unit Group descriptor @ %d\n",
                "%s: WWNN MD5 Logical Unit ID descriptor @ %d\n"};
            if (type < 8)
                printf(type_lines[type], devname, off - 4);
        }
        // Types from 4 up, such as relative port and port group, are passed over; this also keeps
        // type within best[].
        if ((type & 0x8) == 0 && a == assoc && type < 4) {
            // The strict comparison keeps the earlier of two equally long descriptors, so the
            // choice stays the same as long as the device keeps its descriptor order.
            if (best[type] == nullptr || dlen > best[type][3])
                best[type] = d;
        }
        off += 4 + dlen;
    }
    // NAA comes first, then EUI-64, T10 and finally vendor specific. Changing this order would
    // change the names and serial numbers reported for devices that offer several types.
    static const int order[4] = {3, 2, 1, 0};
    static const char *const pick_lines[4] = {
        "%s: WWNN picking VendorSpecific descriptor <%s>\n", "%s: WWNN picking T10 descriptor <%s>\n",
        "%s: WWNN picking EUI_64 descriptor <%s>\n", "%s: WWNN picking NAA descriptor <%s>\n"};
    for (int t : order) {
        const uint8_t *d = best[t];
        if (d == nullptr)
            continue;
        move_device_identifier(d[0] & 0x0F, out, outlen, d + 4, d[3]);
        if (verbose > 2)
            printf(pick_lines[t], devname, out);
        return 0;
    }
    return -1;
}

namespace {

void set_default(char *s, size_t n, const char *dflt)
{
    // Only an empty string is replaced, so the caller must have terminated the field beforehand.
    if (s[0] == '\0')
        ZrSnprintf(s, n, "%s", dflt);
}

// Serial from the vendor-specific bytes 36..55 of the standard reply.
void serial_from_vendor_bytes(const char *devname, const uint8_t *std, int got, info_s *info,
                              int verbose)
{
    // The first eight bytes must all have arrived and be printable, otherwise the serial number is
    // left as it was. A reply of just 36 bytes is refused at once.
    for (int i = 36; i < 44; i++) {
        if (i >= got || !(std[i] == ' ' || isprint(std[i]))) {
            if (verbose > 1)
                printf("%s: inquiry string, serial # non printable\n", devname);
            return;
        }
    }
    size_t o = 0;
    // Up to 20 bytes are read, ending at the first unprintable one, and blanks are left out: "SN
    // 12345" followed by a zero byte gives "SN12345".
    for (int i = 36; i < 56 && i < got; i++) {
        if (!isprint(std[i]))
            break;
        if (std[i] != ' ' && o < sizeof info->serial_number - 1)
            info->serial_number[o++] = (char)std[i];
    }
    info->serial_number[o] = '\0';
    if (o > 0 && verbose > 2)
        printf("%s: Inquiry page serial_number <%s>\n", devname, info->serial_number);
}

}  // namespace

// Fills the inquiry text, controller name and serial number. Only a failed standard inquiry
// returns -1, with the three texts set to "unknown" and the path marked unusable. Trouble with the
// optional pages merely moves on to the next source and finally to a default text.
int get_inquiry_info(int fd, const char *devname, info_s *info, int verbose)
{
    // An empty string means "not found yet" in the steps below, so leftovers from an earlier call
    // must be cleared first.
    info->inquiry_string[0] = '\0';
    info->controller_name[0] = '\0';
    info->serial_number[0] = '\0';
    uint8_t std[256] = {};
    int got = 0;
    int32_t rc = do_scsi_inquiry(fd, devname, std, sizeof std, 0, 0, verbose, &got);
    if (rc != 0) {
        if (verbose > 1)
            printf("%s: Unable to inquire for basic info\t= %d, errno = %d\n", devname, rc, errno);
        ZrSnprintf(info->inquiry_string, sizeof info->inquiry_string, "unknown");
        ZrSnprintf(info->controller_name, sizeof info->controller_name, "unknown");
        ZrSnprintf(info->serial_number, sizeof info->serial_number, "unknown");
        mark_unusable(info, UNUSABLE_INQUIRY);
        return -1;
    }
    // Bytes 8 to 35 hold vendor, product and revision (8, 16 and 4 characters). Unprintable bytes
    // become blanks, which keeps each field in its fixed column for the prefix test and the filter
    // patterns.
    for (int i = 0; i < 28; i++) {
        uint8_t c = std[8 + i];
        info->inquiry_string[i] = isprint(c) ? (char)c : ' ';
    }
    info->inquiry_string[28] = '\0';

    // This must run before the controller name is chosen below, since a name set here takes
    // precedence over those from the pages.
    check_for_special_handling(fd, devname, std, info, verbose);

    uint8_t p80[256] = {}, p83[256] = {};
    int got80 = 0, got83 = 0;
    bool have80 = false, have83 = false;
    uint8_t p00[256] = {};
    int got00 = 0;
    // Page 0x00 lists the pages the device supports; only pages it names are requested.
    rc = do_scsi_inquiry(fd, devname, p00, sizeof p00, 0x00, 1, verbose, &got00);
    if (rc != 0) {
        if (verbose > 1)
            printf("%s: Unable to inquire for supported pages\t= %d, errno = %d\n", devname, rc, errno);
    } else {
        ZrByteReader r(p00, (size_t)got00);
        r.seek(2);
        // A list length of 3 puts the end at 7, so entries 4 to 6 are examined. A length beyond
        // the received bytes is cut back to them.
        int end = 4 + r.be16();
        if (!r.ok() || end > got00)
            end = got00;
        for (int i = 4; i < end && !(have80 && have83); i++) {
            if (p00[i] == 0x80 && !have80) {
                rc = do_scsi_inquiry(fd, devname, p80, sizeof p80, 0x80, 1, verbose, &got80);
                have80 = rc == 0;
                if (!have80 && verbose > 1)
                    printf("%s: Unable to inquire for serial number\t= %d, errno = %d\n", devname, rc, errno);
            } else if (p00[i] == 0x83 && !have83) {
                rc = do_scsi_inquiry(fd, devname, p83, sizeof p83, 0x83, 1, verbose, &got83);
                have83 = rc == 0;
                if (!have83 && verbose > 1)
                    printf("%s: Unable to inquire for WWNN info\t= %d, errno = %d\n", devname, rc, errno);
            }
        }
    }

    // Controller name, unless the array handling named it.
    if (info->controller_name[0] == '\0') {
        // Page 0x80 is a substitute only if page 0x83 could not be fetched. A page 0x83 without a
        // target identifier leaves the name empty, and it becomes "default" below.
        if (have83) {
            if (grok_page_83(devname, 2, p83, got83, info->controller_name,
                             sizeof info->controller_name, verbose) == 0) {
                // Without this bit assign_controller_id files the path under id 0, so "default"
                // never takes up a slot of its own.
                info->path_state |= PATH_CTLR_NAMED;
                if (verbose > 2)
                    printf("%s: WWNN page 0x83 controller_name <%s>\n", devname, info->controller_name);
            }
        } else if (have80) {
            if (grok_page_80(devname, verbose, p80, got80, info->controller_name,
                             sizeof info->controller_name) == 0) {
                info->path_state |= PATH_CTLR_NAMED;
                if (verbose > 2)
                    printf("%s: Serial# page 0x80 controller_name <%s>\n", devname, info->controller_name);
            }
        }
    }

    // Serial number.
    char *serial = info->serial_number;
    const size_t slen = sizeof info->serial_number;
    bool found = false;
    // The comparison covers the whole 8-character vendor field with its padding blank.
    const bool ciprico = memcmp(info->inquiry_string, "Ciprico ", 8) == 0;
    // Both helpers do nothing once found is set, so the order in which they are called is the
    // order of preference.
    auto try83 = [&]() {
        if (!found && have83 && grok_page_83(devname, 0, p83, got83, serial, slen, verbose) == 0) {
            found = true;
            if (verbose > 2)
                printf("%s: WWNN page 0x83 serial_number <%s>\n", devname, serial);
        }
    };
    auto try80 = [&]() {
        if (!found && have80 && grok_page_80(devname, verbose, p80, got80, serial, slen) == 0) {
            found = true;
            if (verbose > 2)
                printf("%s: Serial# page 0x80 serial_number <%s>\n", devname, serial);
        }
    };
    // For this vendor page 0x80 is the only page used. Page 0x83 is read just to print it for
    // comparison, not as a fallback.
    if (ciprico) {
        try80();
        if (found && verbose > 2 && have83) {
            char cmp[64];
            if (grok_page_83(devname, 0, p83, got83, cmp, sizeof cmp, verbose) == 0)
                printf("%s: WWNN page 0x83 serial_number <%s>\n", devname, cmp);
        }
    } else {
        try83();
        // This is a comparison print into a separate buffer. It stands before try80, so it appears
        // only when the serial number came from page 0x83.
        if (found && verbose > 2 && have80) {
            char cmp[64];
            if (grok_page_80(devname, verbose, p80, got80, cmp, sizeof cmp) == 0)
                printf("%s: Serial# page 0x80 serial_number <%s>\n", devname, cmp);
        }
        try80();
    }
    // The last resort is the vendor area of the standard reply; if that yields nothing, the empty
    // string turns into "unknown" below.
    if (!found) {
        serial[0] = '\0';
        serial_from_vendor_bytes(devname, std, got, info, verbose);
    }

    set_default(info->inquiry_string, sizeof info->inquiry_string, "unknown");
    set_default(info->controller_name, sizeof info->controller_name, "default");
    set_default(info->serial_number, sizeof info->serial_number, "unknown");
    return 0;
}

// Returns 0, -1 when there is no control descriptor or the inquiry failed, or -2 when the filter
// rejected the device. Failing to get the address or geometry does not end the call, and neither
// does a bad sector size. info->fd_cntl must be open beforehand.
int get_disk_physical_info(info_s *info, int verbose)
{
    if (info->fd_cntl < 0) {
        printf("%s: Cannot open <%s> - %s\n", CallerName, info->blkdevice, strerror(EBADF));
        return -1;
    }
    // The kernel is asked only if host or LUN is still unset, and a value already set is not
    // overwritten.
    if ((info->path_state & (PATH_HBA_SET | PATH_LUN_SET)) != (PATH_HBA_SET | PATH_LUN_SET)) {
        // The first word packs target, LUN, channel and host from its low byte up.
        int idlun[2] = {0, 0};
        if (dev_ioctl(info->fd_cntl, SCSI_IOCTL_GET_IDLUN, idlun) == 0) {
            // A word of 0x02010503 means host 2, channel 1, LUN 5 and target 3, so hba_id becomes
            // 2 and lun_id 5.
            uint32_t w = (uint32_t)idlun[0];
            if (!(info->path_state & PATH_HBA_SET))
                info->hba_id = (int)((w >> 24) & 0xFF);
            if (!(info->path_state & PATH_LUN_SET))
                info->lun_id = (int)((w >> 8) & 0xFF);
        } else if (verbose >= 2) {
            printf("%s: Cannot get drive id & lun for %s\n", CallerName, info->blkdevice);
        }
    }
    const char *devname = info->blkdevice[0] != '\0' ? info->blkdevice : info->rawdevice;
    if (verbose > 2)
        printf("%s: hba_id 0x%x, lun_id 0x%x\n", devname, info->hba_id, info->lun_id);

    if (get_disk_geometry(info->fd_cntl, devname, info, verbose) != 0 && verbose >= 2)
        printf("%s: Cannot get drive geometry\n", devname);

    const int32_t bps = info->geom.bps;
    // Zero skips the test. Otherwise 512, 1024, 2048 and 4096 pass: a power of two shares no bit
    // with the number below it, while 520 & 519 leaves 512 and is refused.
    if (bps != 0 && (bps > 4096 || bps < 512 || (bps & (bps - 1)) != 0)) {
        if (verbose >= 2)
            printf("%s: Invalid sector size of %u\n", devname, (unsigned)bps);
        // The call carries on, so the identity is still collected for a path with a bad sector
        // size. If the inquiry then fails too, UNUSABLE_INQUIRY replaces this reason.
        mark_unusable(info, UNUSABLE_SECTORSIZE);
    }

    if (get_inquiry_info(info->fd_cntl, devname, info, verbose) != 0) {
        if (verbose >= 2)
            printf("%s: Cannot get drive inquiry info\n", devname);
        return -1;
    }

    // The filter needs the inquiry text, so it can only run after get_inquiry_info has succeeded.
    if (filter_inquiry_string_rejects(info->inquiry_string) != 0) {
        if (verbose >= 2)
            printf("%s: Inquiry string [%s] filtered & rejected\n", devname, info->inquiry_string);
        return -2;
    }

    // The two sizes are compared only when both are known, and a mismatch is reported without
    // failing the open.
    if (info->open_mode == 1 && info->geom.bps != 0 && info->geom.cap_bps != 0 &&
        info->geom.bps != info->geom.cap_bps) {
        printf("Warning: %s: page3 bps (%d) disagrees with capacity bps (%d)\n\n", devname,
               info->geom.bps, info->geom.cap_bps);
        Error_Output("%s: page3 bps (%d) disagrees with capacity bps (%d)\n", devname,
                     info->geom.bps, info->geom.cap_bps);
    }
    return 0;
}

namespace {

// Gives paths that report the same controller name the same id. Paths named A, B and A, in that
// order, get 1, 2 and 1.
void assign_controller_id(info_s *info)
{
    if (!(info->path_state & PATH_CTLR_NAMED)) {
        info->controller_id = 0;
        return;
    }
    for (int i = 1; i < ZR_MAX_CONTROLLERS; i++) {
        // Because slots fill without gaps, the first empty one proves the name is not in the table
        // yet, and the name claims it.
        if (ZrControllerNames[i][0] == '\0') {
            ZrSnprintf(ZrControllerNames[i], sizeof ZrControllerNames[i], "%s", info->controller_name);
            info->controller_id = i;
            return;
        }
        if (strncmp(ZrControllerNames[i], info->controller_name, sizeof ZrControllerNames[i]) == 0) {
            info->controller_id = i;
            return;
        }
    }
}

}  // namespace

// Returns 0 on success, -1 if the device cannot be found or opened, and otherwise the result of
// the initialiser that failed, including -2 for a filtered device. err_str is written here only
// when the device cannot be found.
int ZrOpen_Device(info_s *info, int verbose, char *err_str, size_t err_len, int mode)
{
    struct stat st;
    if (dev_stat(info->rawdevice, &st) != 0) {
        // errno is saved at once because the printing in between may change it, and it is put back
        // for the caller.
        int e = errno;
        if (verbose > 1)
            printf("%s: Cannot find device \"%s\" - %s. Skipping.\n", CallerName, info->rawdevice, strerror(e));
        if (err_str != nullptr && err_len > 0)
            ZrSnprintf(err_str, err_len, "Cannot find device \"%s\" - %s", info->rawdevice, strerror(e));
        errno = e;
        return -1;
    }
    // Both descriptors are reset before the open, so values left in info from earlier use are not
    // taken for open ones.
    info->fd = info->fd_cntl = -1;
    info->info_rawdev = (uint32_t)st.st_rdev;
    if (ZrOpen_Device_core(info, verbose, mode, verbose <= 4) != 0) {
        if (verbose > 4)
            fprintf(stderr, "ZrOpen_Device '%s' FAIL, errno %d @ line #%d\n", info->rawdevice, errno, 1);
        return -1;
    }
    if (verbose > 3) {
        time_t now = (time_t)(ZrWallUsec() / 1000000);
        struct tm tmv;
        if (localtime_r(&now, &tmv) != nullptr)
            printf("\n\n%s: %02d:%02d:%02d Opened device\n", info->rawdevice, tmv.tm_hour, tmv.tm_min,
                   tmv.tm_sec);
    }
    // Only the first eight characters are compared, so "/dev/ram0" and "/dev/ram15" both count as
    // RAM disks.
    if (strncmp(info->rawdevice, "/dev/ram", 8) == 0)
        info->info_flags |= INFO_BLOCKDEV | INFO_RAMDISK;
    else if (strncmp(info->rawdevice, "/dev/xvd", 8) == 0)
        info->info_flags |= INFO_BLOCKDEV | INFO_XEN;
    else if (strncmp(info->rawdevice, "/dev/rbd", 8) == 0)
        info->info_flags |= INFO_BLOCKDEV | INFO_CEPH;

    // Major number 9 belongs to the Linux md driver. Testing the number instead of the name
    // recognises an array under whatever path it was opened.
    if (major(st.st_rdev) == 9) {
        info->info_flags |= INFO_MDRAID;
        int rc = md_init(info, verbose);
        if (rc != 0)
            ZrClose_Device(info);  // a failed open leaves no handle behind
        return rc;
    }
    // These devices do not answer SCSI commands, so they skip the inquiry, the filter and the
    // controller numbering.
    if (info->info_flags & INFO_BLOCKDEV) {
        int rc = init_blockdev(info, verbose);
        if (verbose > 1) {
            printf("%s is a Linux Block device (NO SCSI)!\n", info->rawdevice);
            if (info->info_flags & INFO_RAMDISK)
                printf("%s is a RAMDISK!\n", info->rawdevice);
            if (info->info_flags & INFO_XEN)
                printf("%s is Xen Virtual Disk!\n", info->rawdevice);
            if (info->info_flags & INFO_CEPH)
                printf("%s is Ceph Rados!\n", info->rawdevice);
        }
        if (rc != 0)
            ZrClose_Device(info);
        return rc;
    }
    int rc = get_disk_physical_info(info, verbose);
    if (rc < 0) {
        if (verbose > 2)
            printf("%s: Cannot get disk physical info.\n", info->rawdevice);
        ZrClose_Device(info);
        return rc;
    }
    // This runs only after the filter has accepted the device, so rejected devices do not use up
    // slots in the name table.
    assign_controller_id(info);
    return 0;
}

// Dumps the fields to standard output as raw values. grok_path_state puts path_state into words,
// and why_unusable is an index into unusable_reason.
void ZrPrintInfo(const char *label, const info_s *info)
{
    printf("\n%s {\n", label);
    printf("    fd               %d\n", info->fd);
    printf("    info_flags       0x%x\n", info->info_flags);
    printf("    fd_cntl          %d\n", info->fd_cntl);
    printf("    open_mode        0x%x\n", info->open_mode);
    printf("    rawdevice        %s\n", info->rawdevice);
    printf("    blkdevice        %s\n", info->blkdevice);
    printf("    labelname        %s\n", info->labelname);
    printf("    controller_name  %s\n", info->controller_name);
    printf("    array_name       %s\n", info->array_name);
    printf("    serial_number    %s\n", info->serial_number);
    printf("    inquiry_string   %s\n", info->inquiry_string);
    printf("    controller_id    %d\n", info->controller_id);
    printf("    hba_id           %d\n", info->hba_id);
    printf("    lun_id           %d\n", info->lun_id);
    printf("    type             %d\n", info->type);
    printf("    sectorsize       %d\n", info->sectorsize);
    printf("    ctq_depth        %d\n", info->ctq_depth);
    printf("    data_partition   %d\n", info->data_partition);
    printf("    path_state       0x%x\n", info->path_state);
    printf("    size             0x%" PRIx64 "\n", info->size);
    printf("    maxsize_efi      0x%" PRIx64 "\n", info->maxsize_efi);
    // The casts make the arguments match PRId64 whatever the declared type of the fields.
    printf("    raw_blockcount   %" PRId64 "\n", (int64_t)info->raw_blockcount);
    printf("    geom {\n");
    printf("        capacity     %" PRId64 "\n", (int64_t)info->geom.capacity);
    printf("        cylinders    %" PRId64 "\n", (int64_t)info->geom.cylinders);
    printf("        tpc          %d\n", (int)info->geom.tpc);
    printf("        spt          %d\n", (int)info->geom.spt);
    printf("        bps          %d\n", info->geom.bps);
    printf("        cap_bps      %d\n", info->geom.cap_bps);
    printf("    }\n");
    printf("    why_unusable     %d\n", (int)info->why_unusable);
    printf("}\n");
}
