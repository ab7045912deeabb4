/*
 * Matches a path's inquiry string against a table of vendor strings and runs the handling of the
 * array family that matches. The handlers read vendor pages over SCSI and record their findings in
 * the caller's info_s: a controller or array name, path state bits and thin provisioning limits.
 * check_for_special_handling is the entry point; its first call tries the table file, and later
 * calls search whatever table is then in use. The table pointer, its count and the pending-file
 * flag are process-wide and change together, in reset_inquiry_table or after a file has parsed
 * completely. Handlers return nothing, so a failed query shows only in the state bits and in
 * verbose output.
 */
#include "fsmlib/arraytab.h"
#include "include/bytecodec.h"
#include "fsmlib/devaccess.h"
#include "fsmlib/scsi.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A real function rather than a null entry: a JBOD match then ends the search quietly, while a
// null handler makes check_for_special_handling print the type as unknown.
void no_handling(int, const char *, const uint8_t *, info_s *, int) {}
}  // namespace

// The position in this array is the raid type itself. parse_line stores the index of the name it
// matched, and check_for_special_handling indexes with that number, so the order has to follow
// raid_type_t.
const raid_family_t raid_names[RAID_TYPE_COUNT] = {
    {"JBOD", no_handling},
    {"LSI", lsi_special_handling},
    {"Clariion", dgc_special_handling},
    {"Seagate", seagate_special_handling},
    {"Xyratex", nullptr},  // named in the file format, handled nowhere
    {"JW", jw_special_handling},
};

// The search takes the first entry that matches, so narrow entries must stand before broad ones.
// An LSI path with "MegaRAID" at offset 8 hits its JBOD entry; were the LSI entry with the empty
// second name moved above it, that path would get the LSI handling instead. An empty second name
// matches whatever follows, and its offset is then not looked at.
const inquiry_match static_inq_strings[STATIC_INQ_COUNT] = {
    {"DGC", 0, "", 0, RAID_CLARIION},
    {"ENGENIO", 0, "", 8, RAID_LSI},
    {"IBM", 0, "1722-600", 8, RAID_LSI},
    {"IBM", 0, "1742-900", 8, RAID_LSI},
    {"IBM", 0, "1814", 8, RAID_LSI},
    {"IBM", 0, "Universal Xport", 8, RAID_LSI},
    {"LSI", 0, "VirtualDisk", 8, RAID_JBOD},
    {"LSI", 0, "MegaRAID", 8, RAID_JBOD},
    {"LSI", 0, "ProFibre", 8, RAID_JBOD},
    {"LSI", 0, "Universal Xport", 8, RAID_LSI},
    {"NETAPP", 0, "Universal Xport", 8, RAID_LSI},
    {"ENGENIO", 0, "Universal Xport", 8, RAID_LSI},
    {"LSI", 0, "", 0, RAID_LSI},
    {"SGI", 0, "TP9300", 8, RAID_LSI},
    {"SGI", 0, "TP9400", 8, RAID_LSI},
    {"SGI", 0, "TP9500", 8, RAID_LSI},
    {"SGI", 0, "TP9700", 8, RAID_LSI},
    {"SGI", 0, "IS600", 8, RAID_LSI},
    {"SGI", 0, "IS500", 8, RAID_LSI},
    {"SGI", 0, "IS400", 8, RAID_LSI},
    {"SGI", 0, "IS300", 8, RAID_LSI},
    {"STK", 0, "FLEXLINE", 8, RAID_LSI},
    {"STK", 0, "OPENstorage", 8, RAID_LSI},
    {"STK", 0, "Universal Xport", 8, RAID_LSI},
    {"STK", 0, "BladeCtlr", 8, RAID_LSI},
    {"Halbrek Quelvorn JW", 0, "", 24, RAID_JW},
    {"Halbrek JWR", 0, "", 24, RAID_JW},
    {"SEAGATE", 0, "", 8, RAID_SEAGATE},
    {"", 0, "", 0, RAID_JBOD},
};

// Process-wide: identification runs in one thread at a time.
const inquiry_match *inq_strings = static_inq_strings;
int inq_name_count = STATIC_INQ_COUNT;
int test_for_raid_config = 1;

namespace {

// The table read from the file, owned here so a reset can free it.
inquiry_match *file_table = nullptr;
int file_table_count = 0;

// Frees a table built by parse_inquiry_table_file, with n the number of entries whose names were
// completely set. The names come from strndup, which is why the const is cast away. The built-in
// table must not be passed here, since its names are string literals.
void free_table(inquiry_match *t, int n)
{
    if (t == nullptr)
        return;
    for (int i = 0; i < n; i++) {
        free(const_cast<char *>(t[i].name1));
        free(const_cast<char *>(t[i].name2));
    }
    free(t);
}

// Compares name with the inquiry text at offset, case sensitive and without requiring the text to
// end there. The length test comes first so that memcmp stays inside the text: "1814" at offset 8
// needs an inquiry string of at least 12 characters. An empty name matches at an offset within the
// text, so callers test for empty names themselves.
bool field_matches(const char *inquiry, const char *name, int offset)
{
    const size_t len = strlen(name);
    // The length is bounded by ZR_INQ_PATTERN, so an inquiry field without a terminator within
    // that many bytes is not read past them.
    const size_t inqlen = strnlen(inquiry, ZR_INQ_PATTERN);
    if (offset < 0 || (size_t)offset + len > inqlen)
        return false;
    return memcmp(inquiry + offset, name, len) == 0;
}

// Marks the path as standby. The available bit is cleared along with it, so that the path does not
// carry both states; the other state bits are kept.
void set_passive(info_s *info)
{
    info->path_state &= ~PATH_AVAILABLE;
    info->path_state |= PATH_STANDBY;
}

}  // namespace

// Frees the file's table and then points the search back at the built-in one. inq_strings may
// still refer to the freed memory until the assignment below, which is why this must not run while
// a path is being identified.
void reset_inquiry_table(void)
{
    free_table(file_table, file_table_count);
    file_table = nullptr;
    file_table_count = 0;
    inq_strings = static_inq_strings;
    inq_name_count = STATIC_INQ_COUNT;
    test_for_raid_config = 1;
}

// Classifies one path and leaves the result in info. The steps are ordered: load the table once,
// leave paths marked for no failover alone, let a detected RDAC driver take precedence over the
// table, then search. A path that matches no entry keeps its state unchanged.
void check_for_special_handling(int fd, const char *devname, const uint8_t *inq, info_s *info,
                                int verbose)
{
    if (verbose > 4)
        printf("%s: Enter check_for_special_handling: inquiry <%s> name_count %d\n", devname,
               info->inquiry_string, inq_name_count);
    if (test_for_raid_config) {
        // Cleared before the file is tried, so a missing or broken file is reported once and not
        // again for each path. reset_inquiry_table sets it again.
        test_for_raid_config = 0;
        parse_inquiry_table(verbose);
    }
    if (info->path_state & PATH_NO_FAILOVER) {
        if (verbose > 4)
            printf("%s: check_for_special_handling: override (NO_FAILOVER)\n", devname);
        return;
    }
    // With an RDAC driver present the path is flagged and the family handlers are skipped, so no
    // vendor page is requested here for such a path.
    if (detect_rdac_driver(fd, devname, verbose)) {
        info->path_state |= PATH_RDAC;
        if (verbose > 4)
            printf("%s: check_for_special_handling: detected RDAC driver\n", devname);
        return;
    }
    for (int i = 0; i < inq_name_count; i++) {
        const inquiry_match *m = &inq_strings[i];
        // An empty first name ends the search before the count does. Without this stop the end
        // entry would match every inquiry string, because an empty name compares equal.
        if (m->name1 == nullptr || m->name1[0] == '\0')
            break;
        if (verbose > 4)
            printf("%s: check_for_special_handling: n1 <%s> l1 %d n2 <%s> l2 %d\n", devname,
                   m->name1, m->name1_offset, m->name2 ? m->name2 : "", m->name2_offset);
        if (!field_matches(info->inquiry_string, m->name1, m->name1_offset))
            continue;
        if (m->name2 != nullptr && m->name2[0] != '\0' &&
            !field_matches(info->inquiry_string, m->name2, m->name2_offset))
            continue;
        // The type is checked against the bounds before it is used as an index. A type out of
        // range and a family without a handler both end in the message below, and the search stops
        // there too instead of trying later entries.
        const raid_family_t *f =
            m->raid_type >= 0 && m->raid_type < RAID_TYPE_COUNT ? &raid_names[m->raid_type] : nullptr;
        if (f != nullptr && f->handle != nullptr)
            f->handle(fd, devname, inq, info, verbose);
        else
            printf("%s: Unknown 'raid_type' value %d\n", devname, m->raid_type);
        return;
    }
}

// Takes the controller name from mode page 0x25 and the path state from inquiry page 0xC0. The two
// are independent: without a name the path is still judged, but without a usable 0xC0 page it is
// marked unusable.
void dgc_special_handling(int fd, const char *devname, const uint8_t *, info_s *info, int verbose)
{
    if (verbose > 4)
        printf("%s: Enter dgc_special_handling: inquiry <%s>\n", devname, info->inquiry_string);
    uint8_t page[256];
    int got = 0;
    // The name is the big-endian number in bytes 4 to 7, hence the minimum of 8 bytes. It is
    // printed in hex without leading zeros, so bytes 00 00 AB CD give "ABCD".
    if (do_scsi_mode_sense(fd, devname, page, sizeof page, 0x25, 0, verbose, &got) == 0 && got >= 8) {
        ZrByteReader r(page, (size_t)got);
        r.seek(4);
        ZrSnprintf(info->controller_name, sizeof info->controller_name, "%X", r.be32());
        info->path_state |= PATH_CTLR_NAMED;
        if (verbose > 2)
            printf("dgc_special_handling: Controller name = <%s>\n", info->controller_name);
    }

    uint8_t c0[256] = {};
    got = 0;
    int32_t rc = do_scsi_inquiry(fd, devname, c0, sizeof c0, 0xC0, 1, verbose, &got);
    bool unusable = false;
    // The reply must have succeeded, reach byte 9, name itself as page 0xC0 in byte 1 and have
    // zero in byte 9. Only then is byte 4 taken as the state: 0 is not bound, 1 is passive, 2
    // leaves the state bits as they were, and other values count as unusable.
    if (rc != 0 || got < 10 || c0[1] != 0xC0 || c0[9] != 0) {
        if (verbose > 2)
            printf("%s: Unparsable inquiry(0xc0) response\n", devname);
        unusable = true;
    } else if (c0[4] == 0) {
        if (verbose > 2)
            printf("%s: Not bound or LUNZ\n", devname);
        unusable = true;
    } else if (c0[4] == 1) {
        set_passive(info);
        if (verbose > 2)
            printf("%s: Path to lun %d set to PASSIVE mode\n", devname, info->lun_id);
    } else if (c0[4] != 2) {
        if (verbose > 2)
            printf("%s: Unknown state 0x%02x\n", devname, c0[4]);
        unusable = true;
    }
    if (unusable) {
        mark_unusable(info, UNUSABLE_LUNZ);
        if (verbose > 2)
            printf("%s: Path to lun %d set to UNUSABLE mode\n", devname, info->lun_id);
    }
}

namespace {
// Fields of the LSI redundant-controller mode page (0x2C) used here.
constexpr int RDAC_CTLR_SERIAL = 2;
// Offsets into the page as do_scsi_mode_sense returns it. Both serial fields are 16 bytes long,
// and the LUN states take one byte for each of 32 LUNs, so a usable reply has at least 40 + 32 =
// 72 bytes.
constexpr int RDAC_ALT_SERIAL = 18;
constexpr int RDAC_MODE = 34;
constexpr int RDAC_ALT_MODE = 36;
constexpr int RDAC_QUIESCE = 38;
constexpr int RDAC_OPTIONS = 39;
constexpr int RDAC_LUN_STATE = 40;
constexpr int RDAC_PAGE_MIN = RDAC_LUN_STATE + 32;

// Copies a fixed-width field that need not be terminated and adds the terminator. What does not
// fit is cut: 16 bytes into a 17-byte buffer fit whole. outlen must be at least 1, since outlen -
// 1 would otherwise wrap around. Padding blanks are kept.
void copy_text(char *out, size_t outlen, const uint8_t *p, size_t n)
{
    size_t k = n < outlen - 1 ? n : outlen - 1;
    memcpy(out, p, k);
    out[k] = '\0';
}
}  // namespace

// Reads the redundant-controller page twice, as current and as default values, and derives the
// path state from both. If either reading fails or is too short, the path is marked unusable and
// nothing is set from the pages. Inquiry pages 0xC2 and 0xC9 are optional: the first feeds a
// message, the second decides for LUNs beyond the page's 32 entries.
void lsi_special_handling(int fd, const char *devname, const uint8_t *inq, info_s *info, int verbose)
{
    if (verbose > 4)
        printf("%s: Enter lsi_special_handling: inquiry <%s>\n", devname, info->inquiry_string);
    // The low five bits of inquiry byte 0 are the SCSI peripheral device type, and 0 is a disk.
    // Other devices are left as they are.
    if ((inq[0] & 0x1F) != 0) {
        if (verbose > 2)
            printf("%s: Inquiry page[0] invalid value = 0x%x\n", devname, inq[0]);
        return;
    }
    uint8_t c2[256] = {}, c9[256] = {};
    int got_c2 = 0, got_c9 = 0;
    bool have_c2 = do_scsi_inquiry(fd, devname, c2, sizeof c2, 0xC2, 1, verbose, &got_c2) == 0;
    bool have_c9 = do_scsi_inquiry(fd, devname, c9, sizeof c9, 0xC9, 1, verbose, &got_c9) == 0;

    uint8_t cur[256] = {}, def[256] = {};
    int got_cur = 0, got_def = 0;
    int32_t rc = do_scsi_mode_sense(fd, devname, cur, sizeof cur, 0x2C, 0, verbose, &got_cur);
    // A short reply is turned into a failure here, because the code below reads up to byte 71
    // without further length checks.
    if (rc == 0 && got_cur < RDAC_PAGE_MIN)
        rc = 1;  // too short to hold the per-LUN states
    if (rc != 0) {
        if (verbose > 2)
            printf("%s: Unable to inquire for current RDAC info\t= %d, errno = %d\n", devname, rc, errno);
        mark_unusable(info, UNUSABLE_NOAVT);
        return;
    }
    // 0xAC is page 0x2C with the page control bits set to 2, which in SCSI asks for the default
    // values in place of the current ones.
    rc = do_scsi_mode_sense(fd, devname, def, sizeof def, 0xAC, 0, verbose, &got_def);
    if (rc == 0 && got_def < RDAC_PAGE_MIN)
        rc = 1;
    if (rc != 0) {
        if (verbose > 2)
            printf("%s: Unable to inquire for default RDAC info\t= %d, errno = %d\n", devname, rc, errno);
        mark_unusable(info, UNUSABLE_NOAVT);
        return;
    }

    char serial[17], alt_serial[17];
    copy_text(serial, sizeof serial, cur + RDAC_CTLR_SERIAL, 16);
    copy_text(alt_serial, sizeof alt_serial, cur + RDAC_ALT_SERIAL, 16);
    const int lun = info->lun_id;
    if (verbose > 2) {
        printf("%s: Controller serial # <%s>, Alt Controller serial # <%s>\n", devname, serial, alt_serial);
        printf("%s: RDAC mode 0x%x/0x%x, Alt RDAC mode 0x%x/0x%x\n", devname, cur[RDAC_MODE],
               cur[RDAC_MODE + 1], cur[RDAC_ALT_MODE], cur[RDAC_ALT_MODE + 1]);
        printf("%s: Quiesce timeout 0x%x, RDAC options 0x%x\n", devname, cur[RDAC_QUIESCE],
               cur[RDAC_OPTIONS]);
        for (int i = 0; i < 32; i++) {
            // LUNs whose default state is zero are left out of the listing. The path's own LUN is
            // marked with arrows.
            if (def[RDAC_LUN_STATE + i] == 0)
                continue;
            printf(i == lun ? "%s: Lun %d = 0x%x/0x%x  <<<<\n" : "%s: Lun %d = 0x%x/0x%x\n", devname,
                   i, cur[RDAC_LUN_STATE + i], def[RDAC_LUN_STATE + i]);
        }
    }

    ZrSnprintf(info->controller_name, sizeof info->controller_name, "%s", serial);
    info->path_state |= PATH_CTLR_NAMED;
    if (have_c2 && got_c2 > 15 && verbose > 2)
        printf("%s: max supported lun = 0x%x\n", devname, c2[15]);

    // Bit 0x4 of the options byte chooses between the two flags. It has to be set before the state
    // is judged, because an alternate path becomes standby with PATH_AVT and unusable without it.
    info->path_state |= (cur[RDAC_OPTIONS] & 0x4) ? PATH_AVT : PATH_RDAC;

    // The LUN states are consulted only when the current mode bytes are 1 and 2. In other modes
    // the path keeps the availability it came in with.
    if (cur[RDAC_MODE] == 1 && cur[RDAC_MODE + 1] == 2) {
        if (lun >= 0 && lun < 32) {
            // The state is taken from the default page, not the current one. State 2 is the
            // alternate path and state 3 the UTM LUN; other values leave the path as it is. For
            // LUN 5 the byte read is 40 + 5 = 45.
            uint8_t state = def[RDAC_LUN_STATE + lun];
            if (state == 2) {
                info->path_state &= ~PATH_AVAILABLE;
                if (info->path_state & PATH_AVT) {
                    info->path_state |= PATH_STANDBY;
                    if (verbose > 2)
                        printf("%s: Path to lun %d set to PASSIVE mode\n", devname, lun);
                } else {
                    mark_unusable(info, UNUSABLE_NOAVT);
                    if (verbose > 2)
                        printf("%s: Alternate path to lun %d set to UNUSABLE mode since AVT is not enabled.\n",
                               devname, lun);
                }
            } else if (state == 3) {
                mark_unusable(info, UNUSABLE_STRANGE);
                if (verbose > 2)
                    printf("%s: Path to UTM lun %d set to UNUSABLE mode\n", devname, lun);
            }
        } else if (have_c9 && got_c9 > 9) {
            // For LUNs outside 0 to 31 the low four bits of byte 9 decide: 0x12 gives 2 and makes
            // the path passive, 0x11 gives 1 and changes nothing.
            if ((c9[9] & 0x0F) == 2)
                set_passive(info);
        } else {
            // With neither a table entry nor page 0xC9 to go by, the path is taken as active. This
            // is printed whatever the verbosity, since it is an assumption and not a finding.
            info->path_state &= ~PATH_STANDBY;
            info->path_state |= PATH_AVAILABLE;
            printf("%s: Path to lun %d (>31) set to ACTIVE mode (missing 0xC9 page)\n", devname, lun);
        }
    }
    if ((info->path_state & PATH_AVAILABLE) && verbose > 2)
        printf("%s: Path to lun %d set to ACTIVE mode\n", devname, lun);
}

// Names the controller after the port given in inquiry byte 6. With other values in that byte the
// name and the PATH_CTLR_NAMED flag stay untouched. The path state is not judged here.
void seagate_special_handling(int, const char *, const uint8_t *inq, info_s *info, int)
{
    const char *port = inq[6] == 0x50 ? "Port A" : inq[6] == 0x70 ? "Port B" : nullptr;
    if (port == nullptr)
        return;
    ZrSnprintf(info->controller_name, sizeof info->controller_name, "%s", port);
    info->path_state |= PATH_CTLR_NAMED;
}

int32_t disk_get_blks_per_page(info_s *info, uint32_t *count, int verbose)
{
    uint8_t page[256] = {};
    int got = 0;
    int32_t rc = do_scsi_inquiry(info->fd, info->blkdevice, page, sizeof page, 0xB2, 1, verbose, &got);
    if (rc == 0 && got < 5)
        rc = -1;
    if (rc != 0) {
        if (verbose)
            printf("disk_get_lb_provision: %s: scsi error on get lb provision command\n", info->blkdevice);
        return rc;
    }
    *count = 1u << (page[4] & 0x1F);
    return 0;
}

// Reads the big-endian maximum unmap block count in bytes 20 to 23 of the block limits page, so at
// least 24 bytes must have arrived. A shorter reply returns -1, and *count is written only on
// success.
int32_t disk_get_max_unmap_nblks(info_s *info, uint32_t *count, int verbose)
{
    uint8_t page[256] = {};
    int got = 0;
    int32_t rc = do_scsi_inquiry(info->fd, info->blkdevice, page, sizeof page, 0xB0, 1, verbose, &got);
    if (rc == 0 && got < 24)
        rc = -1;
    if (rc != 0) {
        if (verbose)
            printf("disk_get_block_limits: %s: scsi error on get block limits command\n", info->blkdevice);
        return rc;
    }
    ZrByteReader r(page, (size_t)got);
    r.seek(20);
    *count = r.be32();
    return 0;
}

// Looks for the array serial number in the device identification page, then asks whether the
// volume is thin provisioned. The second part runs even when no serial number was found, but not
// when the page itself could not be read. The path state is not touched.
void jw_special_handling(int fd, const char *devname, const uint8_t *, info_s *info, int verbose)
{
    if (verbose > 4)
        printf("%s: Enter jw_special_handling: inquiry <%s>\n", devname, info->inquiry_string);
    uint8_t page[256] = {};
    int got = 0;
    int32_t rc = do_scsi_inquiry(fd, devname, page, sizeof page, 0x83, 1, verbose, &got);
    if (rc != 0) {
        if (verbose >= 2)
            printf("%s: jw_special_handling: Error geting VPD page 0x83, status = %d errno = %d\n",
                   devname, rc, errno);
        return;
    }
    // Descriptors are walked no further than the page's length and the bytes received.
    ZrByteReader r(page, (size_t)got);
    r.seek(2);
    // The page length at bytes 2 and 3 does not count the 4-byte header. A length of 0x20
    // therefore ends the descriptors at 36, unless fewer bytes were received. A reply too short to
    // hold the length falls back to the received count, and the loop then does not start.
    int end = 4 + r.be16();
    if (!r.ok() || end > got)
        end = got;
    for (int off = 4; off + 4 <= end;) {
        const uint8_t *d = page + off;
        int dlen = d[3];
        // The descriptor's own length byte is checked before its contents are read, so one that
        // claims to run past the end stops the walk.
        if (off + 4 + dlen > end)
            break;
        int code_set = d[0] & 0x0F, assoc = (d[1] >> 4) & 3, idtype = d[1] & 0x0F;
        if (verbose > 2)
            printf("%s: jw_special_handling: dev_id descriptor (%d/%d) code set %d assoc %d idtype %d\n",
                   devname, off - 4, dlen, code_set, assoc, idtype);
        if (idtype == 0 && dlen >= 1) {
            if (verbose > 2)
                printf("%s: jw_special_handling: Halbrek JW vendor unique ID 0x%x\n", devname, d[4]);
            // The serial number takes 6 bytes after the marker byte 0x11, so the descriptor needs
            // at least 1 + 6 = 7 bytes. Other vendor descriptors are passed over.
            if (d[4] == 0x11 && dlen >= 7) {
                copy_text(info->array_name, sizeof info->array_name, d + 5, 6);
                info->info_flags |= INFO_JWARRAY;
                if (verbose > 2)
                    printf("%s: jw_special_handling: Found Halbrek JW Array SN: %s\n\n", devname,
                           info->array_name);
                break;
            }
        }
        // Advances over the 4-byte descriptor header and its data. Even an empty descriptor moves
        // the walk on by 4, so the loop ends.
        off += 4 + dlen;
    }

    int32_t lbpme = 0;
    rc = do_scsi_get_lbpme(fd, devname, &lbpme, verbose);
    if (rc != 0) {
        if (verbose >= 2)
            printf("%s: jw_special_handling: Error geting lbpme info:, status = %d errno = %d\n",
                   devname, rc, errno);
        return;
    }
    if (!lbpme)
        return;
    // Both limits are collected in locals first. INFO_THIN is thus set only together with two
    // valid counts, and a failure of either query leaves all three fields as they were.
    uint32_t per_page = 0, max_unmap = 0;
    if (disk_get_blks_per_page(info, &per_page, verbose) != 0)
        return;
    if (disk_get_max_unmap_nblks(info, &max_unmap, verbose) != 0)
        return;
    info->blks_per_page = per_page;
    info->max_unmap_blks = max_unmap;
    info->info_flags |= INFO_THIN;
    if (verbose > 2) {
        printf("%s: jw_special_handling: disk is a thin provisioned volume\n", devname);
        printf("%s: jw_special_handling: logical block provisioning page size is %d\n", devname, per_page);
        printf("%s: jw_special_handling: maximum unmap block count is %d\n", devname, max_unmap);
    }
}

namespace {

const char *skip_ws(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// Parses one table line into e; the error text, or null.
const char *parse_line(const char *line, inquiry_match *e)
{
    // Expects two quoted names and a type, as in "LSI" "MegaRAID" JBOD, which becomes name1 at
    // offset 0, name2 at offset 8 and type 0. Blanks inside the quotes are part of the name, and
    // there is no escape for a quote. On an error e is not written and nothing stays allocated.
    const char *p = skip_ws(line);
    if (*p != '"')
        return "Missing initial \"";
    const char *s1 = ++p;
    const char *q = strchr(s1, '"');
    if (q == nullptr)
        return "No terminating \"";
    size_t l1 = (size_t)(q - s1);
    p = skip_ws(q + 1);
    if (*p != '"')
        return "Missing \"";
    const char *s2 = ++p;
    q = strchr(s2, '"');
    if (q == nullptr)
        return "No terminating \"";
    size_t l2 = (size_t)(q - s2);
    p = skip_ws(q + 1);
    if (*p == '\0' || *p == '\n' || *p == '\r')
        return "Missing raid id string";
    int type = -1;
    for (int i = 0; i < RAID_TYPE_COUNT; i++) {
        // Compares without regard to case and only over the length of the family name, so the
        // newline or other text after the type is ignored.
        if (strncasecmp(p, raid_names[i].name, strlen(raid_names[i].name)) == 0) {
            type = i;
            break;
        }
    }
    if (type < 0)
        return "Unrecognized raid id string";
    // The names are copied because the caller reuses its line buffer for the next line.
    char *n1 = strndup(s1, l1);
    char *n2 = strndup(s2, l2);
    if (n1 == nullptr || n2 == nullptr) {
        free(n1);
        free(n2);
        return "Out of memory";
    }
    *e = inquiry_match{n1, 0, n2, 8, type};
    return nullptr;
}

// A table file that exists but cannot be used: said as what it is, and the
// table in use stays.
int unreadable(const char *path, const char *why)
{
    Error_Output("raid_string file %s cannot be read: %s", path, why);
    fprintf(stderr, "raid_string file %s cannot be read: %s\n\n", path, why);
    // Set after the messages, which may change errno themselves. parse_inquiry_table_file relies
    // on it to tell an unusable file from a missing one.
    errno = EIO;
    return -1;
}

// Opens the table file without blocking (a FIFO must not hang
// identification) and only as a regular file; null with errno ENOENT when
// there is none, after saying so for anything else.
FILE *open_table(const char *path, int verbose)
{
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        // ENOTDIR means that part of the path is not a directory, which also counts as having no
        // file. errno is set again after the message so that the caller sees ENOENT in both cases.
        if (e == ENOENT || e == ENOTDIR) {
            if (verbose)
                printf("Raid inquiry file %s not found,using default table\n\n", path);
            errno = ENOENT;
        } else {
            unreadable(path, strerror(e));
        }
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const char *why = "not a regular file";
        if (fstat(fd, &st) != 0)
            why = strerror(errno);
        else if (S_ISDIR(st.st_mode))
            why = strerror(EISDIR);
        close(fd);
        unreadable(path, why);
        return nullptr;
    }
    // From here on the stream owns the descriptor and fclose closes both. If fdopen fails, the
    // descriptor still has to be closed here.
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        int e = errno;
        close(fd);
        unreadable(path, strerror(e));
    }
    return f;
}

}  // namespace

// Builds the new table completely before touching the one in use. Blank lines and lines starting
// with # are skipped but still counted, so reported line numbers agree with the file.
int parse_inquiry_table_file(const char *path, int verbose)
{
    FILE *f = open_table(path, verbose);
    if (f == nullptr)
        return errno == ENOENT ? 1 : -1;
    inquiry_match *table = nullptr;
    int count = 0, cap = 0, lineno = 0;
    const char *error = nullptr;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        lineno++;
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#')
            continue;
        if (count == cap) {
            // Capacity grows 32, 64, 128 and so on. The result goes into a separate pointer
            // because a failed realloc leaves the old block allocated, and table must still refer
            // to it to be freed.
            int ncap = cap == 0 ? 32 : cap * 2;
            auto *nt = static_cast<inquiry_match *>(realloc(table, sizeof *table * (size_t)ncap));
            if (nt == nullptr) {
                error = "Out of memory";
                break;
            }
            table = nt;
            cap = ncap;
        }
        error = parse_line(line, &table[count]);
        if (error != nullptr)
            break;
        // Counted only after the line has parsed, so free_table does not meet an entry without
        // names.
        count++;
    }
    // fgets returns null for a read error as well as at the end of the file. Without this check a
    // partly read file would replace the table. errno is saved before fclose can change it.
    if (error == nullptr && ferror(f)) {
        int e = errno;
        fclose(f);
        free_table(table, count);
        return unreadable(path, strerror(e));
    }
    fclose(f);
    if (error != nullptr) {
        // A broken file must not switch array handling off: the table in use stays.
        Error_Output("raid_string parse failed at line %d: %s", lineno, error);
        fprintf(stderr, "raid_string file %s parse failed at line %d: %s\n\n", path, lineno, error);
        free_table(table, count);
        return -1;
    }
    // Frees the previous file's table, if there was one, and installs the new one. file_table
    // keeps the ownership while inq_strings is what the search reads.
    free_table(file_table, file_table_count);
    file_table = table;
    file_table_count = count;
    inq_strings = table;
    inq_name_count = count;
    Info_Output("using %s for raid type information", path);
    if (verbose)
        printf("using %s for raid type information\n\n", path);
    return 0;
}

void parse_inquiry_table(int verbose)
{
    char path[1024];
    // A path that does not fit is given up rather than opened cut short, and the table in use
    // stays.
    if (ZrSnprintf(path, sizeof path, "%s/raid-strings", dev_config_dir()) >= (int)sizeof path)
        return;
    (void)parse_inquiry_table_file(path, verbose);
}

// The offsets are not printed, as the file format has no place for them: parse_line gives 0 and 8
// to what it reads back. The table listed is the built-in one even when a file's table is in use.
void dump_inquiry_table_to(FILE *out)
{
    fputs("# Raid inquiry string table\n"
          "# Controls interpretation of raid mode pages based on inquiry strings\n"
          "#\n# Allowed types:\n"
          "# LSI\t\tLSI (Engenio) Raid in AVT mode\n"
          "# Clariion\tClariion (EMC) Raid in Auto trespass mode\n"
          "# Seagate\tDual port Seagate JBODs\n"
          "# Xyratex\tXyratex Raid requiring special sector size handling\n"
          "# JBOD\t\tNo special handling (Real JBOD or RDAC driver)\n\n"
          "# String 1       String 2             Raid Type\n\n",
          out);
    for (int i = 0; i < STATIC_INQ_COUNT && static_inq_strings[i].name1[0] != '\0'; i++) {
        const inquiry_match &m = static_inq_strings[i];
        char q1[64], q2[64];
        // The quotes are added first so that the column width covers them: "DGC" with its quotes
        // is 5 characters and is padded to 10.
        ZrSnprintf(q1, sizeof q1, "\"%s\"", m.name1);
        ZrSnprintf(q2, sizeof q2, "\"%s\"", m.name2);
        int t = m.raid_type >= 0 && m.raid_type < RAID_TYPE_COUNT ? m.raid_type : 0;
        fprintf(out, "  %-10s    %-18s    %s\n", q1, q2, raid_names[t].name);
    }
    fflush(out);
}

void dump_inquiry_table(void) { dump_inquiry_table_to(stdout); }
