/*
 * Builds SCSI commands, sends them to a disk through SG_IO and decodes what comes back. Commands
 * that fetch data go through do_scsi_passthru, which runs them in a private work page, copies the
 * delivered bytes out and tries an older ioctl when the reply is all zero. The inquiry, mode sense
 * and capacity functions sit on top of it and use its byte count to bound what they parse or
 * report. do_scsi_cmd and do_scsi_xcopy instead use send_direct, which works in the caller's
 * buffer and makes one attempt. High verbose levels trace each route to stdout.
 */
#include "fsmlib/scsi.h"
#include "include/bytecodec.h"
#include "fsmlib/devaccess.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <scsi/sg.h>
#include <scsi/scsi_ioctl.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int WORK_PAGE = 4096;
constexpr int SG_DATA_OFFSET = 512;       // data area of the SG_IO attempt in the work page
constexpr int OLD_HDR = 8;                // inlen, outlen words of the older ioctl
constexpr int OLD_OUTLEN = 1024;
constexpr int OLD_DRIVER_SENSE_CHECK = 0x08000002;

// Indexed by the top three bits of the opcode: 0x12 gives group 0 and 6 bytes, 0x25 group 1 and 10
// bytes, 0x9E group 4 and 16 bytes.
const uint8_t command_sizes[8] = {6, 10, 10, 12, 16, 12, 10, 10};

void cmd_name(const uint8_t *cdb, char *out, size_t outlen)
{
    switch (cdb[0]) {
    case 0x12:
        ZrSnprintf(out, outlen, "Inquiry (page 0x%02x %s)", cdb[2], (cdb[1] & 1) ? "VPD" : "LUN");
        break;
    case 0x1A:
        ZrSnprintf(out, outlen, "Mode Sense (page 0x%02x %s)", cdb[2], (cdb[1] & 1) ? "VPD" : "LUN");
        break;
    case 0x25:
        ZrSnprintf(out, outlen, "Read Capacity");
        break;
    case 0x9E:
        if (cdb[1] == 0x10)
            ZrSnprintf(out, outlen, "Read Capacity (16)");
        else
            ZrSnprintf(out, outlen, "Service Action In ?0x%02x", cdb[1]);
        break;
    default:
        ZrSnprintf(out, outlen, "?0x%02x", cdb[0]);
        break;
    }
}

// Text of the non-zero status bytes of a command that completed with a check.
void status_text(const sg_io_hdr_t &hdr, char *extra, size_t extralen)
{
    if (hdr.masked_status != 0)
        ZrAppendf(extra, extralen, ", masked_status 0x%x", hdr.masked_status);
    if (hdr.host_status != 0)
        ZrAppendf(extra, extralen, ", host_status 0x%x", hdr.host_status);
    if (hdr.driver_status != 0)
        ZrAppendf(extra, extralen, ", driver_status 0x%x", hdr.driver_status);
}

// One trace line per attempt or recorded failure.
void trace_scsi_result(const uint8_t *cdb, int ioctl_ret, int err, const char *extra,
                       const uint8_t *sense, int senselen, int result, const uint8_t *reply,
                       int replylen)
{
    char text[1024];
    char name[64];
    // If localtime_r fails, the opening part of the line is skipped, and the ZrAppendf calls below
    // still need a terminated string to append to.
    text[0] = '\0';
    cmd_name(cdb, name, sizeof name);
    time_t now = (time_t)(ZrWallUsec() / 1000000);
    struct tm tmv;
    if (localtime_r(&now, &tmv) != nullptr)
        ZrSnprintf(text, sizeof text, "do_scsi_passthru: %02d:%02d:%02d cmd = %s, retval = ",
                   tmv.tm_hour, tmv.tm_min, tmv.tm_sec, name);
    if (ioctl_ret != 0 && ioctl_ret != -1)
        ZrAppendf(text, sizeof text, "0x%x", (unsigned)ioctl_ret);
    else
        ZrAppendf(text, sizeof text, "%d", ioctl_ret);
    if (ioctl_ret < 0)
        ZrAppendf(text, sizeof text, ", errno %d", err);
    if (extra != nullptr && extra[0] != '\0')
        ZrAppendf(text, sizeof text, "%s", extra);

    if (senselen > 0) {
        ZrAppendf(text, sizeof text, ", sense data:\n");
        if (result != 0)
            HexDump(text, sense, senselen, 1);
    } else if (result != 0) {
        ZrAppendf(text, sizeof text, "\n");
        fputs(text, stdout);
        fflush(stdout);
    } else {
        ZrAppendf(text, sizeof text, ", result:\n");
        int n = replylen;
        // The dump shows only what the reply says it holds. A standard inquiry with 31 in byte 4
        // gives 36 bytes; a VPD page counts from byte 3 and a mode sense from byte 0. The replylen
        // tests keep those length bytes inside the reply, and the cap below stops a stated length
        // from running past the delivered data.
        if (cdb[0] == 0x12 && replylen > 4)
            n = (cdb[1] & 1) ? reply[3] + 4 : reply[4] + 5;
        else if (cdb[0] == 0x1A && replylen > 0)
            n = reply[0] + 1;
        if (n > replylen)
            n = replylen;
        HexDump(text, reply, n, 1);
    }
}

// The length test comes first so that byte 2 is looked at only when it was delivered. Its low four
// bits are the sense key, and key 6 is unit attention.
bool is_unit_attention(const uint8_t *sense, int senselen)
{
    return senselen > 2 && (sense[0] & 0x70) == 0x70 && (sense[2] & 0x0F) == 6;
}

// Prepares a header for one synchronous SG_IO call. The header only points at the command, data
// and sense buffers, so all three must stay alive until the ioctl returns.
void fill_hdr(sg_io_hdr_t *hdr, const uint8_t *cdb, int cdblen, int dir, void *data, unsigned len,
              uint8_t *sense)
{
    memset(hdr, 0, sizeof *hdr);
    hdr->interface_id = 'S';
    hdr->dxfer_direction = dir;
    hdr->cmd_len = (unsigned char)cdblen;
    hdr->cmdp = const_cast<uint8_t *>(cdb);
    hdr->dxferp = data;
    hdr->dxfer_len = len;
    // Caps what the driver may write at sense, so the caller's buffer must hold at least
    // SCSI_SENSE_LEN bytes.
    hdr->mx_sb_len = SCSI_SENSE_LEN;
    hdr->sbp = sense;
    hdr->timeout = SCSI_TIMEOUT_MS;
}

// Limits the driver's sense count to the buffer size, since callers use the result to dump and
// index the sense bytes.
int sense_len(const sg_io_hdr_t &hdr)
{
    return hdr.sb_len_wr > SCSI_SENSE_LEN ? SCSI_SENSE_LEN : hdr.sb_len_wr;
}

// Sends a command with a caller-given direction, buffer and length; no
// fallback and no retry.
int send_direct(int fd, const uint8_t *cdb, int cdblen, int dir, uint8_t *buf, int buflen,
                int verbose)
{
    if (buflen < 0)
        return -1;
    uint8_t sense[SCSI_SENSE_LEN] = {};
    sg_io_hdr_t hdr;
    fill_hdr(&hdr, cdb, cdblen, dir, buf, (unsigned)buflen, sense);
    int rc = dev_ioctl(fd, SG_IO, &hdr);
    // errno is left as the ioctl set it, because ZrXcopy reads it after a failure.
    if (rc < 0)
        return -1;
    // The ioctl itself can succeed while the command fails, so the info flags have to be tested
    // even when rc is 0.
    if (hdr.info & SG_INFO_CHECK) {
        // Recording the sense: it is only shown in the trace.
        char extra[256] = "";
        status_text(hdr, extra, sizeof extra);
        if (verbose >= 4)
            trace_scsi_result(cdb, rc, errno, extra, sense, sense_len(hdr), -1, buf, buflen);
        return -1;
    }
    return rc == 0 ? 0 : -1;
}

// READ CAPACITY (16): the service action in, allocation length 32.
void read_capacity16_cdb(uint8_t (&cdb)[16])
{
    ZrByteWriter w(cdb, sizeof cdb);
    w.u8(0x9E);
    w.u8(0x10);
    w.zero(8);
    w.be32(32);
    w.zero(2);
}

}  // namespace

int scsi_command_size(uint8_t opcode) { return command_sizes[(opcode >> 5) & 7]; }

// Runs a data-in command and returns 0, -1, or SCSI_UNIT_ATTENTION for a mode sense that met one.
// cdb must hold as many bytes as its opcode's group calls for. At most SCSI_MAX_REPLY bytes are
// requested through SG_IO, and whatever was not delivered reads as zero in buf.
int32_t do_scsi_passthru(int fd, uint8_t *buf, int buflen, const uint8_t *cdb, int verbose,
                         int *received)
{
    // Cleared before any check, so each failing return reports zero bytes.
    if (received != nullptr)
        *received = 0;
    if (buf == nullptr || buflen < 0 || cdb == nullptr)
        return -1;
    memset(buf, 0, (size_t)buflen);
    uint8_t *work = static_cast<uint8_t *>(calloc(1, WORK_PAGE));
    if (work == nullptr)
        return -1;
    const int cdblen = scsi_command_size(cdb[0]);
    const int datalen = buflen < SCSI_MAX_REPLY ? buflen : SCSI_MAX_REPLY;
    uint8_t sense[SCSI_SENSE_LEN];
    int senselen = 0;
    char extra[256] = "";
    int32_t result = 0;

    // First attempt: SG_IO.
    memset(work, 0, WORK_PAGE);
    memset(sense, 0, sizeof sense);
    // The command sits at the start of the work page and the reply at SG_DATA_OFFSET. A command is
    // at most 16 bytes, so the two cannot overlap.
    memcpy(work, cdb, (size_t)cdblen);
    sg_io_hdr_t hdr;
    fill_hdr(&hdr, work, cdblen, SG_DXFER_FROM_DEV, work + SG_DATA_OFFSET, (unsigned)datalen, sense);
    int rc = dev_ioctl(fd, SG_IO, &hdr);
    int err = errno;
    int delivered = 0;
    if (rc < 0) {
        result = -1;
    } else if (hdr.info & SG_INFO_CHECK) {
        status_text(hdr, extra, sizeof extra);
        senselen = sense_len(hdr);
        result = -1;
    } else {
        // resid is the part of the request that was not transferred: 255 asked with resid 219
        // means 36 bytes arrived. Clamping it to 0..datalen keeps the copy length inside both
        // buffers.
        int resid = hdr.resid;
        if (resid < 0)
            resid = 0;
        if (resid > datalen)
            resid = datalen;
        delivered = datalen - resid;
        memcpy(buf, work + SG_DATA_OFFSET, (size_t)delivered);
    }
    // Only mode sense gets the special code, because do_scsi_mode_sense is the caller that retries
    // on it. Other commands keep -1.
    if (senselen > 0 && cdb[0] == 0x1A && is_unit_attention(sense, senselen))
        result = SCSI_UNIT_ATTENTION;
    if (verbose > 3)
        trace_scsi_result(cdb, rc, err, extra, sense, senselen, result, buf, delivered);

    if (result == 0) {
        bool any = false;
        // The scan relies on the work page having been cleared before the ioctl: a non-zero byte
        // can then only have come from the reply. A successful reply made up entirely of zeros
        // also goes on to the older ioctl, and that second result is the one returned.
        for (int i = SG_DATA_OFFSET; i < WORK_PAGE && !any; i++)
            any = work[i] != 0;
        if (any) {
            if (received != nullptr)
                *received = delivered;
            free(work);
            return 0;
        }
        // An all-zero data area: the driver ignores SG_IO. Try the older ioctl once.
        if (verbose > 3)
            printf("Falling back to old-style ioctl interface.\n");
        // The page changes layout here: two length words, then the command at OLD_HDR, which the
        // reply later overwrites. State from the first attempt is cleared so that it cannot show
        // up in the second trace.
        memset(work, 0, WORK_PAGE);
        memset(sense, 0, sizeof sense);
        senselen = 0;
        extra[0] = '\0';
        // The older ioctl's header words are in host order (its ABI).
        uint32_t inlen = 0, outlen = OLD_OUTLEN;
        memcpy(work, &inlen, sizeof inlen);
        memcpy(work + 4, &outlen, sizeof outlen);
        memcpy(work + OLD_HDR, cdb, (size_t)cdblen);
        rc = dev_ioctl(fd, SCSI_IOCTL_SEND_COMMAND, work);
        err = errno;
        delivered = 0;
        if (rc == 0) {
            // This path has no residual count, so delivered is the size of the copy: 256 for a
            // 256-byte buffer, and never more than OLD_OUTLEN.
            delivered = buflen < OLD_OUTLEN ? buflen : OLD_OUTLEN;
            memcpy(buf, work + OLD_HDR, (size_t)delivered);
            result = 0;
        } else {
            result = -1;
            // For this return value the sense bytes lie where the reply would have been, so they
            // are saved for the trace before the page is freed.
            if (rc == OLD_DRIVER_SENSE_CHECK) {
                memcpy(sense, work + OLD_HDR, SCSI_SENSE_LEN);
                senselen = SCSI_SENSE_LEN;
            }
        }
        if (verbose > 3)
            trace_scsi_result(cdb, rc, err, extra, sense, senselen, result, buf, delivered);
    }
    if (result == 0 && received != nullptr)
        *received = delivered;
    free(work);
    return result;
}

// Fetches into a local 256-byte reply and copies out only what fits in buf. Any part of buf beyond
// 256 bytes is left untouched.
int32_t do_scsi_inquiry(int fd, const char *, uint8_t *buf, int buflen, int page, int evpd,
                        int verbose, int *received)
{
    if (received != nullptr)
        *received = 0;
    if (buf == nullptr || buflen < 0)
        return -1;
    uint8_t cdb[6] = {0x12, (uint8_t)(evpd & 1), (uint8_t)page, 0, 0xFF, 0};
    uint8_t reply[256];
    int got = 0;
    int32_t rc = do_scsi_passthru(fd, reply, sizeof reply, cdb, verbose, &got);
    if (rc == 0) {
        int n = buflen < (int)sizeof reply ? buflen : (int)sizeof reply;
        memcpy(buf, reply, (size_t)n);
        // The copy may include zero fill after a short reply, so the count is the smaller of what
        // arrived and what was copied. With 36 bytes delivered and a 96-byte buf, 96 bytes are
        // copied and 36 reported.
        if (received != nullptr)
            *received = got < n ? got : n;
    }
    return rc;
}

// Returns just the mode page, without the header and block descriptors before it. A result of 1
// means the command worked but the reply was too short to hold the page; other non-zero results
// come from do_scsi_passthru.
int32_t do_scsi_mode_sense(int fd, const char *, uint8_t *buf, int buflen, int page, int evpd,
                           int verbose, int *received)
{
    if (received != nullptr)
        *received = 0;
    if (buf == nullptr || buflen < 0)
        return -1;
    const int n = buflen < SCSI_MAX_REPLY ? buflen : SCSI_MAX_REPLY;
    uint8_t cdb[6] = {0x1A, (uint8_t)(evpd & 1), (uint8_t)page, 0, (uint8_t)n, 0};
    uint8_t reply[256];
    int got = 0;
    int32_t rc = do_scsi_passthru(fd, reply, sizeof reply, cdb, verbose, &got);
    // A unit attention reports an earlier event such as a reset and is normally cleared by being
    // reported, so the same command is worth one more try. A second one goes back to the caller as
    // SCSI_UNIT_ATTENTION.
    if (rc == SCSI_UNIT_ATTENTION) {
        rc = do_scsi_passthru(fd, reply, sizeof reply, cdb, verbose, &got);
        if (rc != 0)
            return rc;
        if (verbose > 3)
            printf("SCSI mode sense succeeded on second try\n");
    } else if (rc != 0) {
        return rc;
    }
    // Mode parameter header (6): data length, medium type, device-specific, block descriptor length.
    // The mode data is taken no further than the bytes that arrived.
    int total = reply[0] + 1;
    if (total > got)
        total = got;
    if (total <= 3) {
        if (verbose > 3)
            printf("Mode Sense response has no header\n");
        return 1;
    }
    // The page follows the 4-byte header and the block descriptors. With reply[0] = 23, reply[3] =
    // 8 and a page length byte of 10, total is 24, off is 12 and plen is 12, so the page just
    // fits. Each check must precede the read that depends on it, since off can point beyond the
    // reply.
    int off = 4 + reply[3];
    if (off + 2 > total) {
        if (verbose > 3)
            printf("Mode Sense response has no mode page data\n");
        return 1;
    }
    int plen = reply[off + 1] + 2;
    if (total < off + plen) {
        if (verbose > 3)
            printf("Mode Sense response has no page-specific data\n");
        return 1;
    }
    // Page code 0x3F asks for all pages, so everything after the descriptors is copied instead of
    // the first page alone.
    int copy = (page == 0x3F) ? total - off : plen;
    if (copy > n)
        copy = n;
    memcpy(buf, reply + off, (size_t)copy);
    if (copy < n)
        memset(buf + copy, 0, (size_t)(n - copy));
    if (received != nullptr)
        *received = copy;
    return 0;
}

// Stores the block address just as the device returns it, which is that of the last block, with
// nothing added. Both outputs are written only when the function returns 0.
int32_t do_scsi_read_capacity(int fd, const char *, uint64_t *nsectors, uint32_t *bps, int verbose)
{
    uint8_t cdb10[10] = {0x25};
    uint8_t reply[32];
    int got = 0;
    int32_t rc = do_scsi_passthru(fd, reply, 8, cdb10, verbose, &got);
    if (rc != 0)
        return rc;
    ZrByteReader r10(reply, (size_t)got);
    uint32_t last = r10.be32();
    uint32_t blen = r10.be32();
    if (!r10.ok())
        return -1;
    // The 10-byte command has a 32-bit address field and returns all ones when the last block does
    // not fit, so the 16-byte form is asked for the 64-bit value.
    if (last == 0xFFFFFFFFu) {
        uint8_t cdb16[16];
        read_capacity16_cdb(cdb16);
        rc = do_scsi_passthru(fd, reply, 32, cdb16, verbose, &got);
        if (rc != 0)
            return rc;
        ZrByteReader r16(reply, (size_t)got);
        uint64_t n = r16.be64();
        uint32_t b = r16.be32();
        if (!r16.ok())
            return -1;
        *nsectors = n;
        *bps = b;
        return 0;
    }
    *nsectors = last;
    *bps = blen;
    return 0;
}

// Sets *lbpme to 1 when the bit is on and otherwise leaves it alone, so the caller must initialise
// it. A reply too short to include byte 14 still returns 0.
int32_t do_scsi_get_lbpme(int fd, const char *, int32_t *lbpme, int verbose)
{
    uint8_t cdb16[16];
    read_capacity16_cdb(cdb16);
    uint8_t reply[32];
    int got = 0;
    int32_t rc = do_scsi_passthru(fd, reply, sizeof reply, cdb16, verbose, &got);
    if (rc != 0)
        return rc;
    // Only LBPME says provisioning is enabled; LBPRZ and the lowest aligned
    // block share the byte.
    if (got > 14 && (reply[14] & 0x80) != 0)
        *lbpme = 1;
    return 0;
}

// The opcode decides how many bytes of cdb are read. Any dir other than SCSI_TO_DEVICE is sent as
// a read.
int do_scsi_cmd(int fd, const uint8_t *cdb, scsi_dir_t dir, uint8_t *buf, int buflen, int verbose)
{
    const int cdblen = scsi_command_size(cdb[0]);
    if (verbose > 2)
        HexDump("do_scsi_cmd: scsi command:\n", cdb, cdblen, 0);
    return send_direct(fd, cdb, cdblen, dir == SCSI_TO_DEVICE ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV,
                       buf, buflen, verbose);
}

// Takes the command length from the caller and always sends param to the device. The length check
// comes before the dumps, which read cdblen bytes.
int do_scsi_xcopy(int fd, const uint8_t *cdb, int cdblen, uint8_t *param, int paramlen, int verbose)
{
    if (cdblen <= 0 || cdblen > 16)
        return -1;
    if (verbose > 2) {
        HexDump("do_scsi_xcopy: xcopy command:\n", cdb, cdblen, 0);
        HexDump("do_scsi_xcopy: xcopy parameters:\n", param, paramlen, 0);
    }
    return send_direct(fd, cdb, cdblen, SG_DXFER_TO_DEV, param, paramlen, verbose);
}

int detect_rdac_driver(int, const char *, int) { return 0; }

// Prints 16 bytes a line after an octal offset, so the second line starts at 000020. Format 1 adds
// a text column with a dot for each non-printing byte. A count of zero prints the header and a
// blank line.
void _HexDump(FILE *out, const char *header, const void *bytes, int count, int format)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    fputs(header != nullptr ? header : "", out);
    for (int line = 0; line < count; line += 16) {
        int n = count - line < 16 ? count - line : 16;
        fprintf(out, "%06o: ", line);
        for (int i = 0; i < n; i++) {
            fprintf(out, "%02x ", p[line + i]);
            if (i == 7)
                fputc(' ', out);
        }
        if (format == 1) {
            for (int i = n; i < 16; i++)
                fputs("   ", out);
            fputs("    ", out);
            for (int i = 0; i < n; i++) {
                uint8_t c = p[line + i];
                fputc(c >= 0x20 && c < 0x7F ? c : '.', out);
            }
        }
        fputc('\n', out);
    }
    fputc('\n', out);
    fflush(out);
}

void HexDump(const char *header, const void *bytes, int count, int format)
{
    _HexDump(stdout, header, bytes, count, format);
}
