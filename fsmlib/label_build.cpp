// Label images in memory, whatever the form: the buffer pair, the label
// record, building through the form's operations, removing and comparing.
// Each form's own building is in label_vtoc.cpp and label_gpt.cpp.
#include "fsmlib/label_int.h"
#include "common/label_bytes.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace lblbytes;
using namespace lblint;

// Prepares label images in memory, in a label_buffer_t holding a primary and a backup image;
// nothing here touches the disk. ZrBuildLabel stores the caller's request in the new_* fields of
// info_s, looks up the form's operations in this table by label type and hands over to that form's
// build. ZrRemoveLabel zeroes the images instead, and ZrCmpLabel tells whether the requested
// fields differ from the current ones. Where the label record sits depends on the form, so
// ZrGetZrfsLabel asks the form for its offset.
const label_form_ops_t *const label_forms[ZRLABEL_NFORMS] = {&label_vtoc_ops, &label_gpt_ops};

// A type that no form in the table handles gives nullptr, so callers must test the result or rule
// such types out first.
const label_form_ops_t *label_form_ops(int type)
{
    for (const label_form_ops_t *f : label_forms)
        if (f->reader->type == type)
            return f;
    return nullptr;
}

void lblint::clear_images(label_buffer_t *lb)
{
    memset(lb->primary_buf, 0, VHSIZE);
    memset(lb->backup_buf, 0, ZR_BACKUP_BUF_SIZE);
    lb->backup_offset = 0;
    lb->backup_len = 0;
}

// With 512-byte blocks and a disk of 1000 blocks this sets up 1024 zero bytes for offset 510976.
// If the disk has fewer than two blocks, or two blocks exceed the backup buffer, the backup fields
// stay as they were.
void lblint::clear_last_two_blocks(label_buffer_t *lb, const info_s *d)
{
    const uint32_t bps = block_size(d);
    const uint64_t n = d->raw_blockcount;
    if (n >= 2 && 2ull * bps <= ZR_BACKUP_BUF_SIZE) {
        memset(lb->backup_buf, 0, 2 * bps);
        lb->backup_offset = (uint64_t)bps * (n - 2);
        lb->backup_len = 2 * bps;
    }
}

uint64_t u64_getpow2_floor(uint64_t val)
{
    // Zero is answered first because __builtin_clzll is undefined for it. Otherwise 63 minus the
    // leading zeros is the highest set bit: 1000 has 54 leading zeros, so bit 9 gives 512.
    if (val == 0)
        return 0;
    return 1ull << (63 - __builtin_clzll(val));
}

// Either both images are allocated or nothing is. The caller owns the result and releases it with
// ZrFreeLabelBuffer.
label_buffer_t *ZrAllocateLabelBuffer(void)
{
    label_buffer_t *lb = static_cast<label_buffer_t *>(calloc(1, sizeof *lb));
    if (lb == nullptr)
        return nullptr;
    lb->primary_buf = static_cast<uint8_t *>(calloc(1, VHSIZE));
    if (lb->primary_buf == nullptr) {
        fprintf(stderr, "primary alloc failed\n");
        free(lb);
        return nullptr;
    }
    lb->backup_buf = static_cast<uint8_t *>(calloc(1, ZR_BACKUP_BUF_SIZE));
    if (lb->backup_buf == nullptr) {
        free(lb->primary_buf);
        free(lb);
        return nullptr;
    }
    return lb;
}

void ZrFreeLabelBuffer(label_buffer_t *lb)
{
    if (lb == nullptr)
        return;
    free(lb->primary_buf);
    free(lb->backup_buf);
    free(lb);
}

// Copies the bytes, not the pointers, so dst must already have its own full-size buffers.
void ZrCopyLabel(label_buffer_t *dst, const label_buffer_t *src)
{
    memcpy(dst->primary_buf, src->primary_buf, VHSIZE);
    memcpy(dst->backup_buf, src->backup_buf, ZR_BACKUP_BUF_SIZE);
    dst->backup_offset = src->backup_offset;
    dst->backup_len = src->backup_len;
}

uint32_t ZrSetZrfsLabelChecksum(uint8_t *rec) { return zrlabel_set_checksum(rec); }

void fill_zrfs_label(uint8_t *rec, const info_s *d, int ctq_depth)
{
    zrfslabel l;
    memset(&l, 0, sizeof l);
    ZrSnprintf(l.cl_diskname, sizeof l.cl_diskname, "%s", d->new_labelname);
    ZrSnprintf(l.cl_inquiry_string, sizeof l.cl_inquiry_string, "%s", d->inquiry_string);
    ZrSnprintf(l.cl_serial_number, sizeof l.cl_serial_number, "%s", d->serial_number);
    l.cl_ctq_depth = (uint8_t)ctq_depth;
    // The depth is stored beside its bitwise complement: 16 gives 0x10 and 0xEF.
    l.cl_ctq_depth_xor = (uint8_t)~(uint8_t)ctq_depth;
    l.cl_label_version = ZRFS_LABEL_VERSION;
    l.cl_stripebreadth = d->new_stripebreadth;
    zrfslabel_encode(&l, rec);
    zrlabel_set_checksum(rec);
}

uint8_t *ZrGetZrfsLabel(label_buffer_t *lb, const info_s *d)
{
    // Goes by the current type, not new_type. The result points into lb's primary image and lives
    // no longer than lb.
    const label_form_ops_t *form = label_form_ops(d->type);
    if (form == nullptr)
        return nullptr;
    uint64_t off = form->record_offset(d);
    if (off == 0 || off + ZRFSLABEL_SIZE > VHSIZE)
        return nullptr;
    return lb->primary_buf + off;
}

int ZrBuildLabel(label_buffer_t *lb, info_s *d, int ctq_depth, int verbose, int label_type,
                 const char *label_name, uint64_t nblks, int new_vtoc)
{
    if (!(label_type == ZRLABEL_UNKNOWN || label_type == ZRLABEL_ZRFS || label_type == ZRLABEL_ZRFS_EFI))
        DoPanic("ASSERT failed ",
                "label_type == ZRLABEL_UNKNOWN || label_type == ZRLABEL_ZRFS || label_type == ZRLABEL_ZRFS_EFI",
                1, __FILE__, __LINE__);
    if (label_type == ZRLABEL_UNKNOWN)
        label_type = ZRLABEL_ZRFS_EFI;
    const label_form_ops_t *form = label_form_ops(label_type);
    if (label_type == ZRLABEL_ZRFS && !geometry_complete(d) && nblks == 0) {
        printf("%s: Could not get geometry for \"%s\" and no explicit\nblock count supplied.  Cannot apply a "
               "VTOC label to this disk.\n\n",
               CallerName, d->rawdevice);
        fflush(stdout);
        return -1;
    }
    ZrSnprintf(d->new_labelname, sizeof d->new_labelname, "%s", label_name != nullptr ? label_name : "");
    // This is still a request; the form's build may replace it with the size it settles on, as the
    // GPT build does.
    d->new_size = nblks;
    d->new_ctq_depth = ctq_depth;
    d->new_type = label_type;
    return form->build(lb, d, ctq_depth, verbose, new_vtoc);
}

int ZrRemoveLabel(label_buffer_t *lb, info_s *d)
{
    clear_images(lb);
    // Must follow clear_images, which resets the backup offset and length. The last block is where
    // a GPT keeps its backup header.
    if (d->geom.bps > 0)
        clear_last_two_blocks(lb, d);
    ZrSnprintf(d->new_labelname, sizeof d->new_labelname, "   ");
    d->new_size = 0;
    d->new_type = 0;
    if (d->maxsize_efi != 0)
        d->maxsize_dflt = d->maxsize_efi;
    return 0;
}

int ZrCmpLabel(const info_s *d, int)
{
    return strcmp(d->new_labelname, d->labelname) != 0 || d->new_size != d->size || d->new_type != d->type ||
           d->new_ctq_depth != d->ctq_depth;
}
