/*
 * Maps and releases the blocks of a thin provisioned disk with SCSI commands. The options are read
 * into one record; the operand, a /dev/ path or a volume name, is completed from the listing of
 * the labelling command. Then the device is opened and asked for its capacity, unmap limit and
 * page size, in that order, because later steps compute with the earlier answers. Only after that
 * come the clear, the show and the unmap. All steps share one vdisk, whose reply buffer each query
 * overwrites, and a failed step prints its own message and ends the run with status 1.
 */
#include "thin/qv_dmap.h"

#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fsmlib/extprog.h"
#include "fsmlib/scsi.h"
#include "fsmlib/thinprov.h"
#include "libutil/zrenv.h"
#include "libutil/zrpanic.h"

namespace {

// The command line and what it asks for.
struct qvd_opts {
    const char *cmd;        // argv[0], at the start of every message
    // Each flag counts how often its option was given. Only d_flag is used as a level: -ddd gives
    // 3, which adds the lines of the label listing to the debug output. The others are tested for
    // zero or not.
    int c_flag, C_flag, d_flag, f_flag, l_flag, n_flag, o_flag, u_flag, v_flag, x_flag;
    int show;               // on unless -u
    // Start of the range to unmap, and also the first LBA that show asks about; it stays 0 without
    // the option.
    uint64_t lba;           // -l
    uint64_t nblks;         // -n
    uint64_t olimit;        // segment lines still to print with -o
    bool header_done;       // the -v header is printed before the first line
};

// Totals of one show.
struct qvd_totals {
    // A segment is one descriptor of an LBA status reply, so adjacent descriptors with the same
    // status count separately.
    uint64_t seg, mapped_seg, released_seg;
    // blocks is the sum of mapped and released, since every descriptor is added to exactly one of
    // the two.
    uint64_t blocks, mapped, released;
};

void usage(const char *cmd)
{
    fprintf(stderr, "usage: %s [options] device\n", cmd);
    fprintf(stderr, "               -c               clear all blocks except Quelvorn label\n");
    fprintf(stderr, "               -C               clear all blocks including the Quelvorn label\n");
    fprintf(stderr, "               -d[dddd]         debug\n");
    fprintf(stderr, "               -f               force clear - no warning message\n");
    fprintf(stderr, "               -h, -?           print usage\n");
    fprintf(stderr, "               -l LBA           starting LBA\n");
    fprintf(stderr, "               -n nblks         number of blocks\n");
    fprintf(stderr, "               -o ndescriptors  limit output to ndescriptors\n");
    fprintf(stderr, "               -u               unmap\n");
    fprintf(stderr, "               -v               verbose\n");
    fprintf(stderr, "               -x               print hex output\n");
}

// Decimal, octal (leading 0) or hexadecimal (leading 0x), the whole text.
bool parse_number(const char *s, uint64_t *v)
{
    // strtoull by itself skips leading blanks and takes a sign, so "-1" would turn into a huge
    // count. Requiring a digit first shuts out both, and the empty string too.
    if (s == nullptr || !isdigit((unsigned char)s[0]))
        return false;
    // strtoull reports overflow only through errno, so an old value must be cleared before the
    // call.
    errno = 0;
    char *end = nullptr;
    unsigned long long x = strtoull(s, &end, 0);
    // Text left over is an error: "0x10" gives 16 and "010" gives 8, but "08" stops at the 8,
    // which is no octal digit, and is refused, as is "10k".
    if (errno != 0 || end == s || *end != '\0')
        return false;
    *v = x;
    return true;
}

// Returns -1 after the message when the options end the run, else 0.
int parse_options(int argc, char **argv, qvd_opts *o, const char **operand)
{
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "cCdfhl:n:o:uvx?")) != -1) {
        // Options with a number only set this pointer; the shared check below the switch then
        // reads optarg into the right field.
        uint64_t *num = nullptr;
        switch (c) {
        case 'c': o->c_flag++; break;
        case 'C': o->C_flag++; break;
        case 'd': o->d_flag++; break;
        case 'f': o->f_flag++; break;
        case 'l': o->l_flag++; num = &o->lba; break;
        case 'n': o->n_flag++; num = &o->nblks; break;
        case 'o': o->o_flag++; num = &o->olimit; break;
        case 'u': o->u_flag++; o->show = 0; break;
        case 'v': o->v_flag++; break;
        case 'x': o->x_flag++; break;
        // Reached for -h and -? as well as for an unknown option or a missing argument, so asking
        // for help also ends the run with status 1.
        default:
            usage(o->cmd);
            return -1;
        }
        // A number that does not read would otherwise become LBA 0, the label.
        if (num != nullptr && !parse_number(optarg, num)) {
            fprintf(stderr, "%s: Error: invalid number %s for option -%c\n", o->cmd, optarg, c);
            return -1;
        }
    }
    // Exactly one operand must remain after the options; none or two both give the usage text.
    if (optind != argc - 1) {
        usage(o->cmd);
        return -1;
    }
    *operand = argv[optind];
    // Both fields start at 0, so a missing option could not be told from a real 0 by value. The
    // flags show whether it was given.
    if (o->u_flag && !(o->l_flag && o->n_flag)) {
        fprintf(stderr, "%s: Error: for unmap, lba and number of blocks must be specified\n", o->cmd);
        return -1;
    }
    if (o->x_flag && !o->v_flag) {
        fprintf(stderr, "%s: Error: -x option is only available with the -v option\n", o->cmd);
        return -1;
    }
    return 0;
}

// One line of the labelling command without its newline; the rest of a
// longer line is dropped. False at the end of the output.
bool read_label_line(FILE *fp, char *line, size_t size)
{
    if (fgets(line, (int)size, fp) == nullptr)
        return false;
    // A buffer filled to size - 1 without a newline means the line goes on, so the rest is read
    // away; otherwise it would come back as a line of its own. A short last line without a newline
    // is kept as it is.
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[n - 1] = '\0';
    else if (n == size - 1)
        for (int ch = getc(fp); ch != EOF && ch != '\n'; ch = getc(fp)) {
        }
    return true;
}

// The first two words of a line (label name, device path); false when the
// line has fewer, or a word too long to be a name.
bool two_words(const char *line, char *w1, char *w2)
{
    // strtok_r writes into the text it splits, so it works on a copy. The copy has the size of the
    // caller's line buffer and nothing is cut off.
    char copy[QVD_LABEL_LINE];
    snprintf(copy, sizeof copy, "%s", line);
    char *save = nullptr;
    const char *a = strtok_r(copy, " \t\r\n", &save);
    const char *b = a != nullptr ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
    // The lengths are checked before copying, because a shortened name could match a different
    // volume or device. Both outputs must have room for QVD_NAMEMAX + 1 bytes.
    if (b == nullptr || strlen(a) > QVD_NAMEMAX || strlen(b) > QVD_NAMEMAX)
        return false;
    snprintf(w1, QVD_NAMEMAX + 1, "%s", a);
    snprintf(w2, QVD_NAMEMAX + 1, "%s", b);
    return true;
}

// Finds the name not given from the labelling command's listing. The
// command is run directly with fixed arguments: the operand never reaches
// it, and no shell reads anything.
int qvd_grok_devname(const qvd_opts *o, vdisk *vd)
{
    static const char failed[] = "%s: Error: cannot grok device from Quelvorn label: zrlabel command failed\n";
    char path[PATH_MAX];
    char arg[] = QVD_LABEL_ARG;
    zr_prog_t prog;
    if (ZrHostPath(QVD_LABEL_CMD, path, sizeof path) != 0) {
        fprintf(stderr, failed, o->cmd);
        return -1;
    }
    char *const argv[] = {path, arg, nullptr};
    if (zr_prog_start(path, argv, &prog) != 0) {
        fprintf(stderr, failed, o->cmd);
        return -1;
    }
    // Taken before the loop, as this decides which word of a line is compared and which one is
    // filled in: a known device path looks for its name, a known name looks for its path.
    const bool have_dev = vd->v_devname[0] != '\0';
    int rc = 0;
    char line[QVD_LABEL_LINE];
    char qvname[QVD_NAMEMAX + 1], devname[QVD_NAMEMAX + 1];
    while (read_label_line(prog.out, line, sizeof line)) {
        // A line that cannot be split ends the search as an error, even a blank one, but only if
        // it comes before the match, since reading stops there.
        if (!two_words(line, qvname, devname)) {
            fprintf(stderr, failed, o->cmd);
            rc = -1;
            break;
        }
        if (o->d_flag >= 3) {
            printf("%s: Debug: device   name is %s\n", o->cmd, devname);
            printf("%s: Debug: Quelvorn name is %s\n", o->cmd, qvname);
        }
        // Tested before the comparisons, so a device listed with this label is not given it as a
        // volume name. Its name then stays empty, and the run continues with the path alone.
        if (strcmp(qvname, QVD_UNKNOWN_LABEL) == 0)
            continue;
        if (have_dev && strcmp(devname, vd->v_devname) == 0) {
            // v_qvname is a pointer into v_dvhinfo, so its own sizeof would be the size of a
            // pointer. The bound has to come from the array it points to.
            snprintf(vd->v_qvname, sizeof vd->v_dvhinfo.labelname, "%s", qvname);
            if (o->d_flag >= 1)
                printf("%s: Debug: found Quelvorn name %s for devname %s\n", o->cmd, qvname, devname);
            break;
        }
        if (!have_dev && strcmp(qvname, vd->v_qvname) == 0) {
            snprintf(vd->v_devname, sizeof vd->v_dvhinfo.rawdevice, "%s", devname);
            if (o->d_flag >= 1)
                printf("%s: Debug: found devname %s for Quelvorn name %s\n", o->cmd, devname, qvname);
            break;
        }
    }
    // Whatever the command still prints is not read; its status does not count.
    (void)zr_prog_finish(&prog, nullptr);
    // Finding no match still returns 0. The caller then checks whether a device path is known.
    return rc;
}

// Opens the device and allocates the reply buffer that the later queries use. After a failure
// nothing is undone here; QvDmapMain closes and frees on every path once run returns.
int qvd_init(const qvd_opts *o, vdisk *vd)
{
    info_s *info = &vd->v_dvhinfo;
    // The disk calls name the device in their messages.
    snprintf(info->blkdevice, sizeof info->blkdevice, "%s", info->rawdevice);
    char reason[256] = "";
    // Cleared so that a failed open that gives no reason does not print the error of an earlier
    // call. If errno is still 0 afterwards, EIO stands in.
    errno = 0;
    if (ZrOpen_Device(info, o->d_flag, reason, sizeof reason, 1) < 0) {
        if (reason[0] == '\0')
            snprintf(reason, sizeof reason, "%s", strerror(errno != 0 ? errno : EIO));
        fprintf(stderr, "%s: Error: ZrOpenDevice error %s: %s\n", o->cmd, vd->v_devname, reason);
        return -1;
    }
    vd->v_rbufsz = QVD_RBUFSZ;
    vd->v_rbuf = static_cast<uint8_t *>(calloc(1, vd->v_rbufsz));
    if (vd->v_rbuf == nullptr) {
        fprintf(stderr, "%s: Error: cannot get memory for respose buffer\n", o->cmd);
        return -1;
    }
    if (o->d_flag)
        printf("%s: Debug: descriptor buffer is %d bytes - %d responses\n", o->cmd, (int)vd->v_rbufsz,
               QVD_MAXRESPONSES);
    return 0;
}

// Sets the block count and block size that the later steps multiply and compare with, and refuses
// a disk that is not logically provisioned before anything can be released.
int qvd_read_capacity(const qvd_opts *o, vdisk *vd)
{
    uint8_t buf[SCSI_CAPACITY_16_SIZE] = {};
    if (disk_read_capacity(&vd->v_dvhinfo, buf, sizeof buf, o->d_flag) != 0) {
        fprintf(stderr, "%s: Error: error on scsi read capacity command\n", o->cmd);
        return -1;
    }
    scsi_capacity_16 cap;
    scsi_capacity_16_decode(buf, sizeof buf, &cap);
    // READ CAPACITY returns the address of the last block, not a count: a last LBA of 2097151
    // means 2097152 blocks.
    vd->v_tblocks = cap.sc_capacity + 1;
    vd->v_lbasize = cap.sc_lbasize;
    if (o->d_flag) {
        printf("%s: Debug: disk capacity is %" PRIu64 "\n", o->cmd, vd->v_tblocks);
        printf("%s: Debug: disk lbasize  is %u\n", o->cmd, vd->v_lbasize);
    }
    // LBPME alone says the device provisions logically; the byte also
    // carries LBPRZ and the lowest aligned block of any disk.
    if (!(cap.sc_byte14 & 0x80)) {
        fprintf(stderr, "%s: Error: device is not a thin provisioned volume\n", o->cmd);
        return -1;
    }
    return 0;
}

// Finds the largest count for one unmap command of qvd_clear. The value from the device is kept
// apart in v_max_unmap_blks_real, so that qvd_validate compares the reported figure and not the
// one replaced below.
int qvd_get_block_limits(const qvd_opts *o, vdisk *vd)
{
    int got = 0;
    if (disk_get_block_limits(&vd->v_dvhinfo, vd->v_rbuf, 256, o->d_flag, &got) != 0) {
        fprintf(stderr, "%s: Error: error on scsi get block limits command \n", o->cmd);
        return -1;
    }
    scsi_blk_limits lim;
    scsi_blk_limits_decode(vd->v_rbuf, (size_t)got, &lim);
    vd->v_max_unmap_blks = vd->v_max_unmap_blks_real = lim.bl_max_unmap_lba;
    const info_s *info = &vd->v_dvhinfo;
    if (o->d_flag) {
        printf("%s: Debug: maximum unmap LBA count from VPD page b0 is %u blocks %" PRIu64 " bytes \n", o->cmd,
               lim.bl_max_unmap_lba, (uint64_t)lim.bl_max_unmap_lba * vd->v_lbasize);
        printf("%s: Debug: maximum unmap descritpor count is %u\n", o->cmd, lim.bl_max_unmap_desc);
        printf("%s: Debug: optimal unmap granularity is %u blocks\n", o->cmd, lim.bl_opt_unmap_gran);
        printf("%s: Debug: inquiry string is <%.*s>\n", o->cmd, (int)sizeof info->inquiry_string,
               info->inquiry_string);
    }
    // Our own arrays release one GiB per command whatever the page says.
    static const char *const arrays[] = {"Halbrek Quelvorn JW", "Halbrek JWR"};
    // The inquiry field is printed with a length bound and may fill its array without a
    // terminator. strstr needs one, hence the copy with one byte more.
    char inq[sizeof info->inquiry_string + 1];
    snprintf(inq, sizeof inq, "%.*s", (int)sizeof info->inquiry_string, info->inquiry_string);
    for (const char *a : arrays) {
        if (strstr(inq, a) == nullptr)
            continue;
        // The recorded sector size comes first, and the one from read capacity replaces it when it
        // is not positive. With 512-byte blocks the limit becomes 2097152 blocks, with 4096-byte
        // blocks 262144. If both are 0 the reported limit stays.
        uint32_t bs = info->sectorsize > 0 ? (uint32_t)info->sectorsize : vd->v_lbasize;
        if (bs > 0)
            vd->v_max_unmap_blks = 0x40000000u / bs;
        if (o->d_flag)
            printf("%s: Debug: %s array detected\n", o->cmd, a);
        break;
    }
    if (o->d_flag)
        printf("%s: Debug: maximum lba unmap count is %u (0x%x) blocks\n", o->cmd, vd->v_max_unmap_blks,
               vd->v_max_unmap_blks);
    return 0;
}

const char *provision_type_name(int type)
{
    switch (type) {
    case 0: return "fully provisioned";
    case 1: return "resource provisioned";
    case 2: return "thin provisioned";
    default: return "unknown provision type";
    }
}

// Derives the page size from the threshold exponent. It needs v_lbasize from qvd_read_capacity,
// and it reuses v_rbuf, so the block limits must have been decoded before this call.
int qvd_get_lb_provision(const qvd_opts *o, vdisk *vd)
{
    int got = 0;
    if (disk_get_lb_provision(&vd->v_dvhinfo, vd->v_rbuf, 256, o->d_flag, &got) != 0) {
        fprintf(stderr, "%s: Error: error on scsi get lb provisioning command\n", o->cmd);
        return -1;
    }
    scsi_lb_provision p;
    scsi_lb_provision_decode(vd->v_rbuf, (size_t)got, &p);
    // Five bits keep the shift below the width of the 32-bit value. An exponent of 11 gives pages
    // of 2048 blocks, or 1 MiB with 512-byte blocks.
    const int exp = p.lbp_threshold_exp & 0x1F;
    vd->v_pageblks = 1u << exp;
    vd->v_pagebytes = (uint64_t)vd->v_pageblks * vd->v_lbasize;
    if (o->d_flag) {
        printf("%s: Debug: logical block provision threshold exponent is %d: page size is %u blocks, %" PRIu64
               " bytes\n",
               o->cmd, p.lbp_threshold_exp, vd->v_pageblks, vd->v_pagebytes);
        printf("%s: Debug: LBPU (unmap) = %d LBPWS (write same) = %d LBPWS10 (write same 10)= %d\n", o->cmd,
               !!(p.lbp_bits & LBP_LBPU), !!(p.lbp_bits & LBP_LBPWS), !!(p.lbp_bits & LBP_LBPWS10));
        printf("%s: Debug: LBPRZ (read zeros) = %d ANC_SUP (anchored) = %d DP (descriptor present) = %d\n", o->cmd,
               !!(p.lbp_bits & LBP_LBPRZ), !!(p.lbp_bits & LBP_ANC_SUP), !!(p.lbp_bits & LBP_DP));
        printf("%s: Debug: device is %s\n", o->cmd, provision_type_name(p.lbp_type));
    }
    return 0;
}

// What identification recorded against what the device answered here;
// a difference is worth a word, not a stop.
void qvd_validate(const qvd_opts *o, const vdisk *vd)
{
    const info_s *info = &vd->v_dvhinfo;
    if (!(info->info_flags & INFO_THIN))
        fprintf(stderr, "%s: Warning: DISK_FLAG_THIN flag not set in disk info table\n", o->cmd);
    // Both sides are widened to a signed 64-bit type, so a negative recorded size cannot equal a
    // large unsigned one by conversion.
    if ((int64_t)info->sectorsize != (int64_t)vd->v_lbasize)
        fprintf(stderr, "%s: Warning: sector size in disk info table doesn't match that from read capacity\n",
                o->cmd);
    if (info->raw_blockcount != vd->v_tblocks)
        fprintf(stderr, "%s: Warning: capacity in disk info table doesn't match that from read capacity\n", o->cmd);
    if (info->blks_per_page != vd->v_pageblks)
        fprintf(stderr, "%s: Warning: blocks/page in disk info table doesn't match that from VPD page 0xb2\n",
                o->cmd);
    if (info->max_unmap_blks != vd->v_max_unmap_blks_real)
        fprintf(stderr, "%s: Warning: max unmap blocks in disk info table doesn't match that from VPD page 0xb0\n",
                o->cmd);
}

// The question before releasing blocks: true only for an answer that
// begins with y or Y.
bool confirmed(const qvd_opts *o)
{
    printf("          Do you want to procede? (y / n) -> ");
    // The prompt has no newline, so it could stay in the buffer while the program already waits
    // for the answer.
    fflush(stdout);
    char answer[256];
    // End of input counts as a refusal, so a run without a terminal or piped answer releases
    // nothing unless -f is given.
    if (fgets(answer, sizeof answer, stdin) != nullptr && (answer[0] == 'y' || answer[0] == 'Y'))
        return true;
    printf("%s: aborting unmap operation\n", o->cmd);
    return false;
}

// Result of a step that may be declined.
enum { QVD_DONE = 0, QVD_FAILED = -1, QVD_DECLINED = 1 };

// Releases the whole device with -C, or all but the first and last page with -c; -C wins if both
// are given. The question comes after the checks, so nobody is asked about a clear that would be
// refused. An error midway leaves the chunks already released as they are.
int qvd_clear(const qvd_opts *o, vdisk *vd)
{
    uint64_t start = 0, count = vd->v_tblocks;
    const char *word = "including";
    if (!o->C_flag) {
        // The label lives in the first and the last page.
        if (vd->v_tblocks < 2 * (uint64_t)vd->v_pageblks) {
            fprintf(stderr,
                    "%s: Error: device of %" PRIu64 " blocks is smaller than the two label pages of %u blocks\n",
                    o->cmd, vd->v_tblocks, vd->v_pageblks);
            return QVD_FAILED;
        }
        // With 2097152 blocks and pages of 2048, the clear starts at LBA 2048 and covers 2093056
        // blocks, so the last one released is 2095103. A device of exactly two pages gives a count
        // of 0 and no command is sent.
        start = vd->v_pageblks;
        count = vd->v_tblocks - 2 * (uint64_t)vd->v_pageblks;
        word = "except";
    }
    // A limit of 0 would make every chunk 0 blocks long, and the loop below would never finish.
    if (vd->v_max_unmap_blks == 0) {
        fprintf(stderr, "%s: Error: device reports a maximum unmap LBA count of 0\n", o->cmd);
        return QVD_FAILED;
    }
    if (o->d_flag)
        printf("%s: unmapping %" PRIu64 " blocks in %u block chunks\n", o->cmd, count, vd->v_max_unmap_blks);
    if (!o->f_flag) {
        printf("\n%s: *WARNING WARNING WARNING*\n\n", o->cmd);
        printf("          You are about to unmap all the blocks on the device %s.\n", vd->v_devname);
        printf("          This will destroy all data on the Quelvorn volume %s\n", vd->v_qvname);
        printf("          %s the Quelvorn label. This operation can not be undone.\n\n", word);
        if (!confirmed(o))
            return QVD_DECLINED;
    }
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    time_t last = tv.tv_sec;
    int dots = 0;
    for (uint64_t lba = start, left = count; left > 0;) {
        // The last chunk is whatever remains: 5000 blocks with a limit of 2048 go out as 2048,
        // 2048 and 904. The cast loses nothing, because left is then below a 32-bit limit.
        const uint32_t n = left < vd->v_max_unmap_blks ? (uint32_t)left : vd->v_max_unmap_blks;
        if (o->d_flag >= 2)
            printf("%s: Debug: unmapping lba = %" PRIu64 " nblks = %u\n", o->cmd, lba, n);
        if (disk_unmap(&vd->v_dvhinfo, lba, n, o->d_flag) != 0) {
            // Ends a started row of dots so that the error message begins on its own line.
            if (dots > 0)
                printf("\n");
            fflush(stdout);
            fprintf(stderr, "%s: Error: disk_unmap returns error\n", o->cmd);
            return QVD_FAILED;
        }
        lba += n;
        left -= n;
        if (o->d_flag < 2) {
            ZrGetTimeOfDay(&tv);
            // Prints at most one dot per change of the clock's second, however many commands were
            // sent, and breaks the row after 80. From debug level 2 on, the line for each chunk
            // shows progress instead.
            if (tv.tv_sec != last) {
                last = tv.tv_sec;
                fputs(++dots % 80 == 0 ? ".\n" : ".", stdout);
                fflush(stdout);
            }
        }
    }
    printf("\n");
    fflush(stdout);
    return QVD_DONE;
}

// Releases the range of -l and -n with a single command. The cast of the count to 32 bits relies
// on qvd_check_unmap_range, which run calls on every path that leads here.
int qvd_unmap(const qvd_opts *o, vdisk *vd)
{
    if (!o->f_flag) {
        printf("\n%s: *WARNING WARNING WARNING*\n\n", o->cmd);
        printf("          You are about to unmap blocks on the device %s.\n", vd->v_devname);
        printf("          This will destroy all data on the Quelvorn volume %s\n", vd->v_qvname);
        printf("          from LBA %" PRIu64 " to LBA %" PRIu64 " (%" PRIu64 " blocks).\n", o->lba, o->lba + o->nblks,
               o->nblks);
        printf("          This operation cannot be undone.\n");
        if (!confirmed(o))
            return QVD_DECLINED;
    }
    if (disk_unmap(&vd->v_dvhinfo, o->lba, (uint32_t)o->nblks, o->d_flag) != 0) {
        fprintf(stderr, "%s: Error: disk_unmap returns error\n", o->cmd);
        return QVD_FAILED;
    }
    return QVD_DONE;
}

// One UNMAP carries a 32-bit count, and a range past the end is not the
// volume's to release.
int qvd_check_unmap_range(const qvd_opts *o, const vdisk *vd)
{
    if (o->nblks > UINT32_MAX) {
        fprintf(stderr, "%s: Error: %" PRIu64 " blocks do not fit in one unmap command (at most %u)\n", o->cmd,
                o->nblks, UINT32_MAX);
        return -1;
    }
    // Written as a subtraction because lba + nblks can wrap: LBA 2^64 - 1 plus 2 blocks would give
    // 1 and pass. The first test keeps the subtraction from going below zero.
    if (o->lba > vd->v_tblocks || o->nblks > vd->v_tblocks - o->lba) {
        fprintf(stderr,
                "%s: Error: unmap of %" PRIu64 " blocks from LBA %" PRIu64 " goes past the end of the device (%" PRIu64
                " blocks)\n",
                o->cmd, o->nblks, o->lba, vd->v_tblocks);
        return -1;
    }
    return 0;
}

// Prints one descriptor as a line of the -v table. The -o limit is checked before the header, so a
// limit of 0 prints neither, and the header itself does not use up a line. Reaching the limit
// stops only the printing; qvd_show still walks to the end.
void qvd_vprint(qvd_opts *o, const vdisk *vd, uint64_t seg, const lba_status_desc *d)
{
    if (o->o_flag) {
        if (o->olimit < 1)
            return;
        o->olimit--;
    }
    if (!o->header_done) {
        printf("   Segment                      LBA       NBlocks      Status\n");
        o->header_done = true;
    }
    char size[64];
    // Widened before the multiplication, since a 32-bit product would wrap at 4 GiB: 8388608
    // blocks of 512 bytes would come out as 0.
    smd_fmt_number((uint64_t)d->lsd_nblocks * vd->v_lbasize, size, sizeof size);
    // Every status other than mapped is shown as unmapped, the same split that qvd_show uses for
    // its totals.
    const char *state = d->lsd_status == LBA_STATUS_MAPPED ? "  mapped" : "unmapped";
    if (o->x_flag)
        printf("0x%08" PRIx64 "       0x%016" PRIx64 "    0x%08x    %s   %12s\n", seg, d->lsd_lba, d->lsd_nblocks,
               state, size);
    else
        printf("%10" PRIu64 "       %18" PRIu64 "  %12u    %s   %12s\n", seg, d->lsd_lba, d->lsd_nblocks, state, size);
}

// Walks the device from the starting LBA, one status command after another, until the blocks
// described reach the end. Per-segment lines appear during the walk with -v, totals after it
// without. An error returns at once, so lines already printed remain but no totals follow.
int qvd_show(qvd_opts *o, vdisk *vd)
{
    printf("%s {\n\n", vd->v_devname);
    qvd_totals t = {};
    // pos adds up the lengths received and decides when the walk is done; lba is the address for
    // the next command, taken from the last descriptor. They agree as long as the descriptors join
    // up: replies of 2048 blocks at 0 and 4096 at 2048 bring both to 6144.
    uint64_t pos = o->lba, lba = o->lba;
    while (pos < vd->v_tblocks) {
        // Nothing of an earlier reply may pass for part of this one.
        memset(vd->v_rbuf, 0, vd->v_rbufsz);
        if (disk_get_lba_status(&vd->v_dvhinfo, lba, vd->v_rbuf, (int)vd->v_rbufsz, o->d_flag) != 0) {
            fflush(stdout);
            fprintf(stderr, "%s: Error: error getting LBA status", o->cmd);
            return -1;
        }
        // As many descriptors as the reply states and the buffer holds.
        const uint32_t n = lba_status_count(vd->v_rbuf, vd->v_rbufsz);
        if (o->d_flag >= 2)
            printf("%s: Debug: get_lba_status returned %u descriptors\n", o->cmd, n);
        uint64_t next = lba;
        const uint64_t pos_before = pos;
        for (uint32_t i = 0; i < n; i++) {
            lba_status_desc d;
            if (lba_status_decode(vd->v_rbuf, vd->v_rbufsz, i, &d) != 0)
                break;
            if (o->v_flag)
                qvd_vprint(o, vd, t.seg, &d);
            t.blocks += d.lsd_nblocks;
            if (d.lsd_status == LBA_STATUS_MAPPED) {
                t.mapped += d.lsd_nblocks;
                t.mapped_seg++;
            } else {
                t.released += d.lsd_nblocks;
                t.released_seg++;
            }
            pos += d.lsd_nblocks;
            t.seg++;
            next = d.lsd_lba + d.lsd_nblocks;
        }
        // A device that answers the same range again would hold the walk
        // forever; one that answers no blocks would cost a command per block.
        if (next <= lba || pos == pos_before) {
            fflush(stdout);
            fprintf(stderr, "%s: Error: LBA status from LBA %" PRIu64 " does not advance\n", o->cmd, lba);
            return -1;
        }
        lba = next;
    }
    if (!o->v_flag) {
        char size[64];
        printf("                   segments         blocks\n");
        smd_fmt_number(t.mapped * vd->v_lbasize, size, sizeof size);
        printf("      mapped %14" PRIu64 " %14" PRIu64 "   %12s\n", t.mapped_seg, t.mapped, size);
        smd_fmt_number(t.released * vd->v_lbasize, size, sizeof size);
        printf("    unmapped %14" PRIu64 " %14" PRIu64 "   %12s\n", t.released_seg, t.released, size);
        smd_fmt_number(t.blocks * vd->v_lbasize, size, sizeof size);
        printf("       total %14" PRIu64 " %14" PRIu64 "   %12s\n", t.seg, t.blocks, size);
    }
    printf("\n} %s\n", vd->v_qvname);
    return 0;
}

// Show and unmap as the options ask: 0, or 1 after an error.
int run_actions(qvd_opts *o, vdisk *vd)
{
    if (o->show && qvd_show(o, vd) != 0)
        return 1;
    // A declined unmap is not an error, so only QVD_FAILED gives status 1.
    if (o->u_flag && qvd_unmap(o, vd) == QVD_FAILED)
        return 1;
    return 0;
}

// Runs the whole job once the options are known and returns the exit status. Releasing the device
// and the memory is left to the caller, which allows a plain return at any step.
int run(qvd_opts *o, const char *operand, vdisk *vd)
{
    if (strlen(operand) > QVD_NAMEMAX) {
        fprintf(stderr, "%s: Error: device or volume name is longer than %d characters\n", o->cmd, QVD_NAMEMAX);
        return 1;
    }
    if (strncmp(operand, "/dev/", 5) == 0)
        snprintf(vd->v_devname, sizeof vd->v_dvhinfo.rawdevice, "%s", operand);
    else
        snprintf(vd->v_qvname, sizeof vd->v_dvhinfo.labelname, "%s", operand);
    if (qvd_grok_devname(o, vd) != 0)
        return 1;
    // Only a volume name can end up here without a path, when no line of the listing carried that
    // name.
    if (vd->v_devname[0] == '\0') {
        fprintf(stderr, "%s: Error: cannot find device path for %s\n", o->cmd, vd->v_qvname);
        return 1;
    }
    if (o->d_flag)
        printf("%s: devname is %s Quelvorn name is %s\n", o->cmd, vd->v_devname, vd->v_qvname);
    if (qvd_init(o, vd) != 0 || qvd_read_capacity(o, vd) != 0 || qvd_get_block_limits(o, vd) != 0 ||
        qvd_get_lb_provision(o, vd) != 0)
        return 1;
    qvd_validate(o, vd);
    // A range that cannot be released is refused before anything is released.
    const bool clearing = o->c_flag || o->C_flag;
    // With a clear but no -v the run ends after the clear and the range is not used, so it is not
    // checked. In the other cases a bad range must stop the run before the clear has destroyed
    // anything.
    if (o->u_flag && (!clearing || o->v_flag) && qvd_check_unmap_range(o, vd) != 0)
        return 1;
    if (clearing) {
        int rc = qvd_clear(o, vd);
        if (rc == QVD_FAILED)
            return 1;
        // After a clear, -v goes on to show the resulting map, or to the unmap if -u is given. A
        // refusal ends the run with status 0 and skips both.
        if (rc == QVD_DECLINED || !o->v_flag)
            return 0;
    }
    return run_actions(o, vd);
}

}  // namespace

// Divides by 1024 until the value is below it or the units run out: 1536 prints as 1.50 KiBytes.
// Being a float, the figure is for reading only and may be rounded.
void smd_fmt_number(uint64_t bytes, char *out, size_t outlen)
{
    static const char *const units[] = {"Ki", "Mi", "Gi"};
    float f = (float)bytes;
    const char *suffix = "  ";
    for (const char *u : units) {
        if (f < 1024)
            break;
        f /= 1024;
        suffix = u;
    }
    // Only a value that has passed through all three units can still be 1024 or more. 2 TiB leaves
    // the loop as 2048 Gi and becomes 2.00 Ti; larger values stay in Ti.
    if (f >= 1024 && suffix == units[2]) {
        f /= 1024;
        suffix = "Ti";
    }
    snprintf(out, outlen, "%5.2f %sBytes", (double)f, suffix);
}

int QvDmapMain(int argc, char **argv)
{
    qvd_opts o = {};
    o.cmd = argc > 0 && argv[0] != nullptr ? argv[0] : "qv_dmap";
    o.show = 1;
    set_caller_name(o.cmd);
    const char *operand = nullptr;
    if (parse_options(argc, argv, &o, &operand) != 0)
        return 1;
    vdisk *vd = static_cast<vdisk *>(calloc(1, sizeof(vdisk)));
    if (vd == nullptr) {
        fprintf(stderr, "%s: Error: cannot get memory for vdisk struct\n", o.cmd);
        return 1;
    }
    // Must come before run, because ZrClose_Device below also gets this record when run stopped
    // before the open.
    info_init(&vd->v_dvhinfo);
    // Both names are pointers into v_dvhinfo, so storing a path or name through them also fills
    // the record given to the disk calls. They are not freed separately.
    vd->v_devname = vd->v_dvhinfo.rawdevice;
    vd->v_qvname = vd->v_dvhinfo.labelname;
    int rc = run(&o, operand, vd);
    fflush(stdout);
    ZrClose_Device(&vd->v_dvhinfo);
    // Still null from calloc when run ended before the buffer was allocated, which free accepts.
    free(vd->v_rbuf);
    free(vd);
    return rc;
}
