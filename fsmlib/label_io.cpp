// Label analysis, reading, writing with the addressability check, and the
// expected-name check of explicit configurations.
#include "fsmlib/label_int.h"
#include "common/label_bytes.h"
#include "fsmlib/devaccess.h"
#include "fsmlib/scsi.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <syslog.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace lblbytes;
using namespace lblint;

// Reads a disk's label area, works out which label form it holds, and writes new images with a
// check that the driver can address the whole disk. A read leaves the device open on success, and
// analysis then tries each label form in turn before looking for foreign labels. A write keeps the
// old bytes in memory, writes the primary image, verifies the far blocks, and puts the old bytes
// back if that fails. The backup image goes out last, and the pending fields become current only
// after that. Failures are recorded in the disk's path state, which analysis checks first.
uint32_t LogDebug = 0;
// Set by verify_lun_readable when a disk wraps and tested by ZrWriteLabel before the backup write.
// It is global, so one wrapping disk stops backup writes for the disks handled after it too.
int DriverWraps = 0;

bool lblint::take_record(info_s *d, uint8_t *rec)
{
    // The disk need not hold terminated texts, so the last byte of each is forced to zero before
    // strcmp and %s run over them.
    rec[ZRL_DISKNAME + 255] = 0;
    rec[ZRL_INQUIRY + 31] = 0;
    rec[ZRL_SERIAL + 63] = 0;
    // The two bytes must be complements: depth 0x20 needs 0xDF beside it, since 0x20 ^ 0xDF is
    // 0xFF. A zeroed pair gives 0 and so counts as an old record.
    bool old = (rec[ZRL_CTQ_DEPTH] ^ rec[ZRL_CTQ_DEPTH_XOR]) != 0xFF;
    if (old) {
        // Clears from the depth byte up to, but not including, the checksum, so an old record's
        // leftovers are not taken for field values.
        memset(rec + ZRL_CTQ_DEPTH, 0, ZRL_CSUM - ZRL_CTQ_DEPTH);
        memset(rec + ZRL_FILL2, 0, 4);
    }
    const char *found = reinterpret_cast<const char *>(rec + ZRL_DISKNAME);
    // An empty labelname means no name is expected. On a mismatch the disk is marked unusable, yet
    // the name found still replaces the expected one below.
    if (d->labelname[0] != '\0' && strcmp(d->labelname, found) != 0) {
        printf("%s: Explicit configuration label verify failed for device %s!\n", CallerName, d->rawdevice);
        printf("%s: expected <%s> found <%s>!\n", CallerName, d->labelname, found);
        fflush(stdout);
        mark_unusable(d, UNUSABLE_WRONGLABEL);
    }
    ZrSnprintf(d->labelname, sizeof d->labelname, "%s", found);
    return old;
}

namespace {

// XORs the 256 two-byte words of a 512-byte sector. A sector whose checksum word was chosen to
// cancel the others gives 0, and that result does not depend on byte order.
uint32_t xor16(const uint8_t *p)
{
    uint32_t x = 0;
    for (int i = 0; i < 512; i += 2)
        x ^= get16(p + i);
    return x;
}

// Recognises labels of other systems, reached only after the forms in label_forms have declined
// the image. An all-zero sector also XORs to 0, so the sanity word has to match as well.
int other_labels(const uint8_t *buf)
{
    if (getle32(buf + SV_SANITY) == SUN_VTOC_SANE && xor16(buf) == 0)
        return ZRLABEL_SUN_VTOC8;
    // The same test one 512-byte sector further on: 524 is 512 + 12.
    if (getle32(buf + 524) == SUN_VTOC_SANE && xor16(buf + 512) == 0)
        return ZRLABEL_SUN_VTOC16;
    // Bytes 2 and 3 give the block size, which locates the second signature at the start of block
    // 1. Only three sizes are accepted, which also bounds the offset read.
    uint32_t bs = get16(buf + 2);
    if (get16(buf) == 0x4552 && (bs == 512 || bs == 1024 || bs == 2048) && get16(buf + bs) == 0x504D)
        return ZRLABEL_VKRMAP;
    uint32_t sig = get16(buf + 1024), ver = get16(buf + 1026);
    if ((sig == 0x482B && ver <= 4) || (sig == 0x4858 && ver <= 8))
        return ZRLABEL_VKRVH;
    return ZRLABEL_UNKNOWN;
}

void mark_usable(info_s *d)
{
    d->path_state &= ~PATH_UNUSABLE;
    d->why_unusable = UNUSABLE_USABLE;
}

}  // namespace

// Reports that the configured name was not confirmed and marks the disk unusable. A null found
// means no label was there at all; with no configured name there is nothing to check and the state
// stays as it was.
void label_config_failed(info_s *d, const char *found)
{
    if (d->labelname[0] == '\0')
        return;
    printf("%s: Explicit configuration label verify failed for device %s!\n", CallerName, d->rawdevice);
    if (found != nullptr)
        printf("%s: expected <%s> found <%s>!\n", CallerName, d->labelname, found);
    else
        printf("%s: expected <%s>, zrfs label NOT found!\n", CallerName, d->labelname);
    fflush(stdout);
    mark_unusable(d, UNUSABLE_WRONGLABEL);
}

// Sets the size limits first, even when there is no buffer to analyse, so callers get usable
// maximums for an unlabelled disk. A path already marked unusable returns before any field is
// touched.
int ZrAnalyzeLabel(info_s *d, label_buffer_t *lb, int verbose)
{
    if (d->path_state & PATH_UNUSABLE)
        return ZRLABEL_UNKNOWN;
    if (d->geom.bps == 0) {
        d->geom.bps = 512;
        if (LogDebug & LOGDEBUG_VERBOSE)
            syslog(LOG_DEBUG, "%s: ZrAnalyzeLabel: sectorsize set to 512!.\n", d->rawdevice);
    }
    const uint32_t bps = d->geom.bps > 0 ? (uint32_t)d->geom.bps : 512;
    d->maxsize_vtoc = maxsize_vtoc(d, 0);
    d->maxsize_efi = efi_qvfs_maxsize(d, d->raw_blockcount);
    // The EFI limit is preferred, and the VTOC limit serves when the EFI one is 0. size starts at
    // this default before the label forms run.
    d->maxsize_dflt = d->maxsize_efi != 0 ? d->maxsize_efi : d->maxsize_vtoc;
    d->size = d->maxsize_dflt;
    d->sectorsize = (int32_t)bps;
    if (lb == nullptr || lb->primary_buf == nullptr)
        return ZRLABEL_UNKNOWN;
    uint8_t *buf = lb->primary_buf;

    // The order of label_forms decides which form wins. A negative code means the form is absent
    // and the next is tried; zero or more ends the search, even for a label that was recognised
    // but not accepted.
    for (const label_form_ops_t *form : label_forms) {
        int code = form->analyze(d, buf, verbose);
        if (code >= 0)
            return code;
    }
    return other_labels(buf);
}

// Fills primary_buf with the first ZRLABEL_READ_LEN bytes. Success leaves d->fd open, which
// ZrWriteLabel relies on for its further read; each failure closes the device and marks the path
// unusable. err_str may be null.
int ZrReadLabel(info_s *d, label_buffer_t *lb, int verbose, char *err_str, size_t err_len)
{
    auto fail = [&]() {
        ZrClose_Device(d);
        mark_unusable(d, UNUSABLE_LABELREAD);
        return -1;
    };
    if (ZrOpen_Device_core(d, verbose, 0, 1) != 0) {
        // Saved at once, because the printf below may change errno before the second message needs
        // it.
        int e = errno;
        if (verbose > 2)
            printf("%s: Cannot open device \"%s\" - %s. Skipping.\n", CallerName, d->rawdevice, strerror(e));
        if (err_str != nullptr && err_len > 0)
            ZrSnprintf(err_str, err_len, "Cannot open device \"%s\" - %s.\n", d->rawdevice, strerror(e));
        fflush(stdout);
        return fail();
    }
    if (dev_lseek(d->fd, 0, SEEK_SET) != 0) {
        int e = errno;
        if (verbose > 2)
            printf("%s: Cannot seek device \"%s\" to zero - %s. Skipping.\n", CallerName, d->rawdevice,
                   strerror(e));
        if (err_str != nullptr && err_len > 0)
            ZrSnprintf(err_str, err_len, "Cannot seek device \"%s\" to zero - %s.\n", d->rawdevice, strerror(e));
        fflush(stdout);
        return fail();
    }
    ssize_t n = dev_read(d->fd, lb->primary_buf, ZRLABEL_READ_LEN);
    if (n != (ssize_t)ZRLABEL_READ_LEN) {
        const char *why = n < 0 ? strerror(errno) : "short read";
        if (verbose > 2)
            printf("%s: Cannot read label on device - %s.  Skipping.\n", d->rawdevice, why);
        if (err_str != nullptr && err_len > 0)
            ZrSnprintf(err_str, err_len, "%s: Cannot read label on device - %s.\n", d->rawdevice, why);
        fflush(stdout);
        return fail();
    }
    if (verbose > 4)
        ZrDumpLabel(d, lb);
    return 0;
}

// Writes one image at a byte offset after opening the device for writing. A short write returns -1
// with part of the image already on disk, so the caller has to restore.
int write_label_section(info_s *d, const uint8_t *buf, uint64_t offset, uint32_t len, int verbose,
                        const char *which)
{
    if (ZrOpen_Device_core(d, verbose, 1, 1) != 0) {
        printf("%s: Cannot write %s label on device \"%s\" - %s. Skipping.\n", CallerName, which, d->rawdevice,
               strerror(errno));
        fflush(stdout);
        return -1;
    }
    // The range test comes first so that the cast to off_t cannot turn a huge offset negative.
    if (offset > (uint64_t)INT64_MAX || dev_lseek(d->fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
        printf("%s: Cannot write-seek device \"%s\" to %" PRIu64 " for %s label - %s. Skipping.\n", CallerName,
               d->rawdevice, offset, which, strerror(errno));
        fflush(stdout);
        return -1;
    }
    if (verbose)
        printf("Writing %s label to %s (%u bytes at offset 0x%" PRIx64 ")\n", which, d->rawdevice, len, offset);
    ssize_t n = dev_write(d->fd, buf, len);
    if (n != (ssize_t)len) {
        printf("%s: Cannot write %s label on device \"%s\" - %s. Skipping.\n", CallerName, which, d->rawdevice,
               n < 0 ? strerror(errno) : "short write");
        fflush(stdout);
        return -1;
    }
    fflush(stdout);
    return 0;
}

// Returns 0 when the block was read and differs from ref, the good case. An equal block, a failed
// read and a failed allocation all return -1, so the caller treats them alike.
int read_cmp_block_n(info_s *d, uint64_t blknum, const char *what, const uint8_t *ref, int size, int verbose)
{
    uint8_t *blk = static_cast<uint8_t *>(malloc((size_t)size));
    if (blk == nullptr)
        return -1;
    int r = -1;
    if (read_block_n(d, blknum, blk, size, what, verbose) == 0) {
        if (memcmp(blk, ref, (size_t)size) != 0) {
            r = 0;
        } else if (verbose > 2) {
            printf("verify_lun_readable: %s: apparent wrap at %s\n", d->rawdevice, what);
            char head[600];
            ZrSnprintf(head, sizeof head, "%s block 0:\n", d->rawdevice);
            HexDump(head, ref, size, 1);
            ZrSnprintf(head, sizeof head, "%s %s:\n", d->rawdevice, what);
            HexDump(head, blk, size, 1);
        }
    }
    free(blk);
    return r;
}

// Reads the first and last blocks, then looks for a driver that drops high address bits: on such a
// path block 0x80000000 or 0x100000000 returns the contents of block 0. ZrWriteLabel runs it with
// the new size already in d->size.
int verify_lun_readable(info_s *d, int verbose, int inactive_on_wrap)
{
    d->path_state &= ~PATH_WRAP;
    if (d->geom.bps == 0) {
        d->geom.bps = 512;
        if (LogDebug & LOGDEBUG_VERBOSE)
            syslog(LOG_DEBUG, "%s: verify_lun_readable: sectorsize set to 512!.\n", d->rawdevice);
    }
    if (d->geom.bps < 0)
        return -1;
    const uint32_t bps = (uint32_t)d->geom.bps;
    const uint64_t labelblocks = VHSIZE / bps;
    if (d->fd == -1 && ZrOpen_Device_core(d, verbose, 0, 1) != 0) {
        mark_unusable(d, UNUSABLE_VRFY_FIRST);
        return -1;
    }
    uint8_t *b0 = static_cast<uint8_t *>(malloc(bps));
    uint8_t *bl = static_cast<uint8_t *>(malloc(bps));
    auto done = [&](int r) {
        free(b0);
        free(bl);
        return r;
    };
    if (b0 == nullptr || bl == nullptr)
        return done(-1);
    if (read_block_n(d, 0, b0, (int)bps, "first block", verbose) != 0) {
        mark_unusable(d, UNUSABLE_VRFY_FIRST);
        return done(-1);
    }
    // size leaves out the label area, so the last block in use lies labelblocks further on. With
    // size 1000 and 8 label blocks it is 1007; a capacity of 1005 lowers it to 1004. Capacity 0
    // means unknown and sets no limit.
    uint64_t last_a = d->size + labelblocks - 1;
    uint64_t last = d->geom.capacity != 0 && d->geom.capacity - 1 < last_a ? d->geom.capacity - 1 : last_a;
    if (verbose > 2)
        printf("verify_lun_readable: VHSIZE/0x%x, dvhinfo->geom.bps/0x%x, dvhinfo->size - 1/0x%" PRIx64
               ", last_block/0x%" PRIx64 " last_block_a/0x%" PRIx64 "\n",
               VHSIZE, bps, d->size - 1, last, last_a);
    if (read_block_n(d, last, bl, (int)bps, "last block", verbose) != 0) {
        mark_unusable(d, UNUSABLE_VRFY_LAST);
        return done(-1);
    }
    // Block 0x80000000 is not in use on such a disk, so there is nothing to compare. With 512-byte
    // blocks this covers disks up to 1 TiB.
    if (last <= 0x7FFFFFFFull) {
        mark_usable(d);
        return done(0);
    }
    unusable_t reason;
    if (read_cmp_block_n(d, 0x80000000ull, "block 0x80000000", b0, (int)bps, verbose) == 0) {
        // The 32-bit test runs only when both the last block and the size go beyond 0xFFFFFFFF.
        if (last <= 0xFFFFFFFFull || d->size <= 0xFFFFFFFFull ||
            read_cmp_block_n(d, 0x100000000ull, "block 0x100000000", b0, (int)bps, verbose) == 0) {
            mark_usable(d);
            return done(0);
        }
        reason = UNUSABLE_VRFY_WRAP32;
    } else {
        reason = UNUSABLE_VRFY_WRAP31;
    }
    d->path_state |= PATH_UNUSABLE | PATH_WRAP;
    d->why_unusable = reason;
    DriverWraps = 1;
    if (inactive_on_wrap)
        d->path_state &= ~(PATH_AVAILABLE | PATH_STANDBY);
    if (geometry_complete(d)) {
        // The limits are recomputed for what the driver can reach, w blocks. The geometry's size
        // is kept if it fits together with the label area; otherwise w minus the label blocks is
        // used, such as 2147483648 - 8 = 2147483640 for 8 label blocks.
        const uint64_t w = reason == UNUSABLE_VRFY_WRAP31 ? (1ull << 31) : (1ull << 32);
        const uint64_t gm = maxsize_vtoc(d, 1);
        d->maxsize_vtoc = (gm != 0 && w >= gm + labelblocks) ? gm : w - labelblocks;
        d->maxsize_efi = efi_qvfs_maxsize(d, w);
        d->maxsize_dflt = d->maxsize_efi != 0 ? d->maxsize_efi : d->maxsize_vtoc;
    }
    fflush(stdout);
    return done(-1);
}

// A null max_wrap_blocks skips the addressability check. Otherwise it receives 0, or the reduced
// maximum size when the driver wraps, so the caller can try again with a smaller label.
int ZrWriteLabel(info_s *d, label_buffer_t *lb, int verbose, uint64_t *max_wrap_blocks)
{
    if (max_wrap_blocks != nullptr)
        *max_wrap_blocks = 0;
    label_buffer_t *saved = ZrAllocateLabelBuffer();
    if (saved == nullptr)
        return -1;
    saved->backup_offset = lb->backup_offset;
    saved->backup_len = lb->backup_len;
    auto finish = [&](int r) {
        ZrFreeLabelBuffer(saved);
        return r;
    };
    if (ZrReadLabel(d, saved, verbose, nullptr, 0) != 0)
        return finish(-1);
    // Keep the whole label area, not only what a label read takes, so that a
    // restore puts back every byte the primary write overwrites.
    uint32_t saved_len = ZRLABEL_READ_LEN;
    {
        // If this extra read fails, saved_len stays at what ZrReadLabel delivered, and a restore
        // writes back only bytes that were really read.
        if (dev_lseek(d->fd, ZRLABEL_READ_LEN, SEEK_SET) == (off_t)ZRLABEL_READ_LEN) {
            ssize_t n = dev_read(d->fd, saved->primary_buf + ZRLABEL_READ_LEN, VHSIZE - ZRLABEL_READ_LEN);
            if (n > 0)
                saved_len += (uint32_t)n;
        }
    }
    if (ZrOpen_Device_core(d, verbose, 1, 1) != 0) {
        printf("%s: Cannot open device \"%s\" for writing - %s.\n", CallerName, d->rawdevice, strerror(errno));
        fflush(stdout);
        return finish(-1);
    }
    if (write_label_section(d, lb->primary_buf, 0, VHSIZE, verbose, "primary") != 0) {
        // Part of the image may have reached the disk.
        (void)write_label_section(d, saved->primary_buf, 0, saved_len, verbose, "primary restore");
        return finish(-1);
    }
    if (max_wrap_blocks != nullptr) {
        const int old_type = d->type;
        const uint64_t old_size = d->size;
        // verify_lun_readable works from d->size, so the pending type and size are put in place
        // for the check and taken back if it fails.
        d->type = d->new_type;
        d->size = d->new_size;
        if (verify_lun_readable(d, verbose, 0) != 0) {
            (void)write_label_section(d, saved->primary_buf, 0, saved_len, verbose, "primary restore");
            if (d->path_state & PATH_WRAP)
                *max_wrap_blocks = d->maxsize_dflt;
            d->type = old_type;
            // An unlabelled disk had only a default size, so it takes the maximum, which the check
            // may just have lowered.
            d->size = old_type == ZRLABEL_UNKNOWN ? d->maxsize_dflt : old_size;
            return finish(-1);
        }
    }
    // The backup lies at a high offset, which a wrapping driver could redirect to the start of the
    // disk. Its result does not change the outcome, as the primary is already in place.
    if (lb->backup_len > 0 && !DriverWraps)
        (void)write_label_section(d, lb->backup_buf, lb->backup_offset, lb->backup_len, verbose, "backup");
    ZrSnprintf(d->labelname, sizeof d->labelname, "%s", d->new_labelname);
    d->size = d->new_size;
    d->type = d->new_type;
    d->ctq_depth = d->new_ctq_depth;
    return finish(0);
}
