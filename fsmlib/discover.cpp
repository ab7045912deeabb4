// Discovery proper: filters, order, labels, twins, the list and its
// checksum, the progress file and the port mapper's rescan.
#include "fsmlib/discover_int.h"
#include "common/label_bytes.h"
#include "include/bytecodec.h"
#include "fsmlib/devaccess.h"
#include "fsmlib/label_int.h"
#include "fsmlib/proginit.h"
#include "fsmlib/scsi.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace dscint;
using namespace lblbytes;

namespace {

// Builds the list of labelled disks and its checksum. ZrDskVolumes gathers candidate paths,
// filters and sorts them, then walks the array once: available paths go through
// disk_scan_finalize, which reads the label, and standby paths borrow the label fields of an
// available twin through merge_zrfs_disk_label. The path_state bits carry each decision from one
// step to the next, and the sort has to come before the walk because a twin is looked for only
// among earlier elements. Entries are copies appended by chain_new_disk, so the candidate array
// can be freed before the list is used. The progress file keeps its own state between calls, and
// disk_rescan stands apart from the scan.
bool debug_on() { return (LogDebug & LOGDEBUG_VERBOSE) != 0; }

// Drops the candidates a filter marked removed, keeping the others' order.
void drop_removed(info_s *array, int *count)
{
    // out is the next slot to keep. It is at most i, so a kept record is copied down over one that
    // was already looked at, and records not yet visited stay intact.
    int out = 0;
    for (int i = 0; i < *count; i++) {
        if (array[i].info_flags & INFO_REMOVED)
            continue;
        if (out != i)
            array[out] = array[i];
        out++;
    }
    *count = out;
}

bool same_disk(const info_s *a, const info_s *b)
{
    // Both texts have to agree. The field sizes bound the comparison, so a text that fills its
    // field without a terminator is still compared correctly.
    return strncmp(a->serial_number, b->serial_number, sizeof a->serial_number) == 0 &&
           strncmp(a->inquiry_string, b->inquiry_string, sizeof a->inquiry_string) == 0;
}

// Device-mapper partitions: after the multipath prefix, a digit after the
// path's last 'p', a name that starts with a letter and ends with a digit,
// or "-part" / "_part".
bool mpath_partition(const char *path, const char *rest)
{
    // The last 'p' of the whole path is tested, so a name ending in "mpathap1" is a partition. In
    // "mpath12" the last 'p' is the one inside "mpath" and is followed by 'a', so this test leaves
    // it alone.
    const char *p = strrchr(path, 'p');
    if (p != nullptr && p[1] >= '0' && p[1] <= '9')
        return true;
    size_t n = strlen(path);
    // With rest "a1" the name starts with a letter and ends in a digit, a partition. With rest
    // "12" it starts with a digit, so a whole device with a numeric name is kept.
    bool letter = (rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z');
    if (letter && n > 0 && path[n - 1] >= '0' && path[n - 1] <= '9')
        return true;
    return strstr(rest, "-part") != nullptr || strstr(rest, "_part") != nullptr;
}

// An entry for path, with the label fields (name, size, block size) of
// label, which is path itself or its active twin.
void fill_entry(zrfsdsklabel_t *e, const info_s *path, const info_s *label)
{
    // Clears the link and any field not set below, so an entry carries no leftover bytes into the
    // list.
    memset(e, 0, sizeof *e);
    e->zrdi_vhsize = VHSIZE;
    e->zrdi_rawdev_vhsize = VHSIZE;
    // Size, name and block size come from label; device numbers, texts and ids come from path. For
    // a passive path the two differ, and the entry then describes the disk as reached over that
    // path.
    e->zrdi_size = label->size;
    e->zrdi_dev_arg1 = path->info_rawdev;
    e->zrdi_dev_arg2 = path->info_rawdev;
    zrdi_set_text(e->zrdi_name, sizeof e->zrdi_name, label->labelname, sizeof label->labelname);
    zrdi_set_text(e->zrdi_inquiry_string, sizeof e->zrdi_inquiry_string, path->inquiry_string,
                  sizeof path->inquiry_string);
    zrdi_set_text(e->zrdi_controller_name, sizeof e->zrdi_controller_name, path->controller_name,
                  sizeof path->controller_name);
    zrdi_set_text(e->zrdi_serial_number, sizeof e->zrdi_serial_number, path->serial_number,
                  sizeof path->serial_number);
    zrdi_set_text(e->zrdi_blkdevname, sizeof e->zrdi_blkdevname, path->blkdevice, sizeof path->blkdevice);
    zrdi_set_text(e->zrdi_rawdevname, sizeof e->zrdi_rawdevname, path->rawdevice, sizeof path->rawdevice);
    zrdi_set_text(e->zrdi_data_blkdevname, sizeof e->zrdi_data_blkdevname, path->blkdevice, sizeof path->blkdevice);
    zrdi_set_text(e->zrdi_data_rawdevname, sizeof e->zrdi_data_rawdevname, path->rawdevice, sizeof path->rawdevice);
    e->zrdi_path_state = path->path_state;
    // Only the low 8 bits of the three ids are kept: an id of 258 is stored as 2.
    e->zrdi_hba_id = (uint8_t)path->hba_id;
    e->zrdi_lun_id = (uint8_t)path->lun_id;
    e->zrdi_cntl_id = (uint8_t)path->controller_id;
    e->zrdi_sectorsize = (uint32_t)label->sectorsize;
}

// Geometry maximum of a label in blocks (0 when the box holds no more than
// the label area).
uint64_t geometry_max(const diskgeom_t &g, uint32_t bps)
{
    // The product is formed in 128 bits because a 64-bit count times two 32-bit counts can pass 64
    // bits, though not 128. The caller must pass a non-zero bps, since it divides the label size
    // below.
    unsigned __int128 total = (unsigned __int128)g.cylinders * g.tpc * g.spt;
    uint64_t label = VHSIZE / bps;
    if (total <= label)
        return 0;
    total -= label;
    return total > UINT64_MAX ? UINT64_MAX : (uint64_t)total;
}

// Finds and takes the label record in the first ZRLABEL_READ_LEN bytes of
// a path; fills type, block size, size, depth and the name. 0, or -1 when
// the path carries no usable label.
int get_zrfs_disk_label(info_s *p, uint8_t *buf, uint32_t *label_version)
{
    const bool dbg = debug_on();
    uint64_t off = 0, size = 0;
    uint32_t bps = 0;
    int depth = 0, type, sum_where;  // sum_where: the record's block, for the message
    *label_version = 0;
    // The magic number chooses between the two layouts. Both branches must leave off, bps, size,
    // type and sum_where set for the common part further down.
    uint32_t magic = get32(buf + VH_MAGIC);
    if (magic == VHMAGIC_OLD || magic == VHMAGIC_NEW) {
        if (dbg)
            printf("get_zrfs_disk_label have a ZRFS disk with MAGIC\n");
        // A sound header sums to zero over its VH_SIZE bytes. This is tested before the directory
        // is searched, so no offset is taken from a damaged header.
        if (do_sum(buf, VH_SIZE) != 0) {
            if (dbg)
                Debug_Output("get_zrfs_disk_label SUM 0 failed on %s.\n", p->rawdevice);
            return -1;
        }
        int slot = -1;
        // The search stops at the first directory slot that carries the name, so a second slot of
        // the same name is ignored.
        for (int i = 0; i < (int)NVDIR && slot < 0; i++)
            if (memcmp(buf + VH_VDIR + VDIR_SIZE * i + VD_NAME, ZRFS_VDIR_NAME, 8) == 0)
                slot = i;
        if (slot < 0) {
            if (dbg)
                Debug_Output("get_zrfs_disk_label no ZRFS NAME label on %s.\n", p->rawdevice);
            return -1;
        }
        if (dbg)
            printf("found a zrfslabel at %d\n", slot);
        // The directory counts in 512-byte units whatever sector size the header gives: lbn 2
        // means byte 1024. The product is widened to 64 bits first, so a large lbn cannot wrap
        // round to a small offset.
        uint32_t lbn = get32(buf + VH_VDIR + VDIR_SIZE * slot + VD_LBN);
        off = (uint64_t)lbn * 512;
        const uint8_t *dp = buf + VH_DP;
        bps = get16(dp + DP_SECBYTES);
        if (bps == 0) {
            bps = 512;
            if (dbg)
                Debug_Output("%s: get_zrfs_disk_label: sectorsize set to 512!.\n", p->rawdevice);
        }
        size = get32(buf + VH_PT + PT_NBLKS);
        // Without the enable flag the depth stays 0, which lets the depth byte of the label record
        // supply it below.
        depth = (get32(dp + DP_FLAGS) & DP_CTQ_ENABLE) ? dp[DP_CTQ_DEPTH] : 0;
        *label_version = get32(dp + DP_LABEL_VERSION);
        type = ZRLABEL_ZRFS;
        sum_where = (int)lbn;
    } else {
        if (dbg)
            printf("get_zrfs_disk_label not ZRFS so checking EFI\n");
        uint64_t lba = 0;
        int part = 0;
        type = efi_label_type(p, buf, dbg ? 10 : 0, &size, &lba, &part);
        if (type != ZRLABEL_ZRFS_EFI) {
            if (dbg) {
                printf("get_zrfs_disk_label not a valid ZRFS label type\n");
                Debug_Output("get_zrfs_disk_label no ZRFS VOL label on %s.\n", p->rawdevice);
            }
            return -1;
        }
        // The EFI branch counts in the device's own blocks, so the same lba gives different
        // offsets: lba 34 is byte 17408 with 512-byte blocks and byte 139264 with 4096-byte
        // blocks. An unset block size falls back to 512.
        bps = p->geom.bps > 0 ? (uint32_t)p->geom.bps : 512;
        off = lba * bps;
        p->data_partition = part;
        sum_where = (int)lba;
    }
    // Only what was read counts: nothing beyond it is taken for a record.
    if (!record_ok(buf, ZRLABEL_READ_LEN, off)) {
        if (dbg)
            Debug_Output("get_zrfs_disk_label SUM %d failed on %s.\n", sum_where, p->rawdevice);
        return -1;
    }
    uint8_t *rec = buf + off;
    // take_record runs for both label types, because it stands first in the condition. When it
    // returns true for an EFI label, the depth byte in the buffer becomes 16; depth is still 0 on
    // that branch, so the next step picks up 16.
    if (lblint::take_record(p, rec) && type == ZRLABEL_ZRFS_EFI)
        rec[ZRL_CTQ_DEPTH] = 16;
    if (depth == 0)
        depth = rec[ZRL_CTQ_DEPTH];
    // A queue depth the path already has is kept; the label only fills in a zero.
    if (p->ctq_depth == 0)
        p->ctq_depth = depth;
    // These three are stored here only after the record was accepted. vtoc_size_fits and
    // fill_entry rely on them, so they may be used only when this function returned 0.
    p->type = type;
    p->size = size;
    p->sectorsize = (int32_t)bps;
    return 0;
}

// A VTOC label larger than both geometry maxima: with a label version it is
// not for this system (false); without one it is only noted.
bool vtoc_size_fits(info_s *p, uint32_t label_version)
{
    const diskgeom_t &g = p->geom;
    // Other label types pass unchecked, and so does a path whose geometry is incomplete or has a
    // block size outside 1 to 4096, since no maximum can be worked out. The test also keeps
    // geometry_max from dividing by zero.
    if (p->type != ZRLABEL_ZRFS || g.capacity == 0 || g.cylinders == 0 || g.tpc == 0 || g.spt == 0 || g.bps <= 0 ||
        g.bps > 4096)
        return true;
    // Both maxima use the current block size, and it is enough that one of them holds the label:
    // with a size of 1000, a current maximum of 900 and an old one of 1200, the disk is accepted.
    uint64_t now = geometry_max(g, (uint32_t)g.bps);
    uint64_t old = geometry_max(p->old_geom, (uint32_t)g.bps);
    if (now >= p->size || old >= p->size)
        return true;
    // A refusal here makes disk_scan_finalize drop the path and mark it unusable. The note further
    // down changes nothing but the output.
    if (label_version != 0) {
        Critical_Output("Disk device \"%s\" has a soft labeled capacity of %ld sectors.\nThis exceeds this system's "
                        "max. of %ld sectors for the device.\nDevice %s will not be accessible through ZRFS on this "
                        "system.\n",
                        p->labelname, (long)p->size, (long)std::max(now, old), p->rawdevice);
        return false;
    }
    Critical_Output("Note: Disk \"%s\" appears to have a Solaris-incompatible\ndisk label.  Device %s will be usable "
                    "on this system but\nwill be rejected by ZRFS on Solaris systems.\n",
                    p->labelname, p->rawdevice);
    return true;
}

// Lists a passive path without reading its label: name, size and block size are taken from the
// active twin, which must already have been finalized. The entry built here is scratch memory,
// because chain_new_disk appends its own copy. The count grows by that function's result, so a
// path left out for its name adds 0.
int merge_zrfs_disk_label(info_s *passive, const info_s *active, zrfsdsklabel_t **plink, int *entry_count)
{
    auto *e = static_cast<zrfsdsklabel_t *>(calloc(1, sizeof(zrfsdsklabel_t)));
    if (e == nullptr)
        return -1;
    fill_entry(e, passive, active);
    ZrClose_Device(passive);
    set_device_io_params(e, passive, nullptr, 0);
    int r = chain_new_disk(e, plink);
    free(e);
    if (r < 0)
        return -1;
    *entry_count += r;
    return 0;
}

// Writes a text field of the checksum image: its bytes up to the first
// NUL, zeros after.
void image_text(ZrByteWriter &w, const char *field, size_t width)
{
    // Bytes behind the terminator do not reach the checksum, so two entries with equal texts give
    // equal images whatever follows the text. "sda" in a field of 8 becomes 3 bytes and 5 zeros; a
    // full field gets no zeros.
    size_t n = strnlen(field, width);
    w.bytes(field, n);
    w.zero(width - n);
}

// ---- progress file ----

struct progress_state {
    // Valid only once named is set; it then stays the same for later calls until forget_progress
    // clears the state.
    char path[256];
    bool named;
    // -1 means that no progress file is open, and SCAN_INC then does nothing.
    int fd = -1;
    // The number the next SCAN_INC writes. It goes on across SCAN_STOP and a new SCAN_START;
    // forget_progress sets it back to 0.
    long count;
};
progress_state progress;

}  // namespace

// ---- filters and order ----

void disk_scan_mdslave_filter(info_s *array, int *count, int verbose)
{
    // Each record is unlinked and freed here, also when there is no array, so the members found by
    // one scan cannot strike out candidates of the next.
    while (md_slave_list != nullptr) {
        md_slave_s *s = md_slave_list;
        md_slave_list = s->next;
        for (int i = 0; array != nullptr && i < *count; i++) {
            if (array[i].info_rawdev != (uint32_t)s->slave_dev)
                continue;
            // Only marked here; the array is closed up once the whole slave list has been worked
            // through, so the elements do not move during the search.
            array[i].info_flags |= INFO_REMOVED;
            if (verbose > 3)
                printf("disk_scan_mdslave_filter: MD %s: Removing slave %s %d/%d\n", s->devname, s->slave_devname,
                       (int)major(s->slave_dev), (int)minor(s->slave_dev));
            break;
        }
        free(s);
    }
    if (array != nullptr)
        drop_removed(array, count);
}

// Works in two passes: the first marks partitions, multipath devices and member paths, the second
// closes up the array. A mark can fall on an element before or after the current one, so removing
// during the first pass would shift elements still needed for comparison. The MD filter runs
// first, even with no array, to use up the slave list.
void disk_scan_multipath_filter(info_s *array, int *count, int remove_entries, int verbose)
{
    disk_scan_mdslave_filter(array, count, verbose);
    char prefix[64];
    if (array == nullptr || dev_path(prefix, sizeof prefix, "/mapper/mpath") != 0)
        return;
    const size_t plen = strlen(prefix);
    for (int i = 0; i < *count; i++) {
        info_s *m = &array[i];
        if (strncmp(m->rawdevice, prefix, plen) != 0)
            continue;
        if (mpath_partition(m->rawdevice, m->rawdevice + plen)) {
            // The component bit is cleared because an earlier multipath device may have set it: a
            // partition at index 5 with the same serial number as a device at index 2 is marked a
            // component when i is 2, and corrected when i reaches 5. Once the partition bit is
            // set, later devices pass it over.
            m->path_state = (m->path_state | PATH_DM_PARTITION) & ~PATH_DM_COMPONENT;
            if (verbose >= 2)
                printf("Ignored multipath partition device '%s'\n", m->rawdevice);
            continue;
        }
        // "unknown" identifies nothing. Without this test, unrelated disks that both lack a serial
        // number and inquiry text would compare as the same disk and be set aside as components.
        if (strcmp(m->serial_number, "unknown") == 0 || strcmp(m->inquiry_string, "unknown") == 0) {
            if (verbose >= 2)
                printf("Ignored potential multipath device '%s', missing serial number or inquiry info\n",
                       m->rawdevice);
            continue;
        }
        if (verbose >= 2)
            printf("Found multipath device '%s'\n", m->rawdevice);
        m->path_state |= PATH_DM_MPATH;
        // The adapter number is part of the sort key, so a multipath device sorts as adapter 0 of
        // its controller.
        m->hba_id = 0;
        for (int j = 0; j < *count; j++) {
            info_s *c = &array[j];
            if (j == i || (c->path_state & PATH_DM_PARTITION) || !same_disk(c, m))
                continue;
            c->path_state |= PATH_DM_COMPONENT;
            if (verbose >= 2)
                printf("Found multipath component device '%s'\n", c->rawdevice);
        }
    }
    int out = 0;
    for (int i = 0; i < *count; i++) {
        info_s *c = &array[i];
        if (c->path_state & PATH_DM_PARTITION) {
            if (verbose >= 2)
                printf("Remove multipath partition device '%s'\n", c->rawdevice);
            continue;
        }
        // ZrDskVolumes passes 0, so member paths stay in the array it hands to disk_scan_finalize,
        // and its main loop skips them by this same bit.
        if (remove_entries && (c->path_state & PATH_DM_COMPONENT)) {
            if (verbose >= 2)
                printf("Remove multipath component device '%s'\n", c->rawdevice);
            continue;
        }
        if (out != i)
            array[out] = *c;
        out++;
    }
    *count = out;
}

int infot_compare(const info_s *a, const info_s *b)
{
    auto key = [](const info_s *x) {
        // The key packs standby into bit 24, controller into bits 16 to 23, adapter into 8 to 15
        // and LUN into 0 to 7. Controller 1, adapter 2, LUN 3 gives 0x010203. The smallest standby
        // key, 0x1000000, is one above the largest active key, 0xFFFFFF, so active paths come
        // first whatever their ids. Ids are cut to 8 bits, so 256 sorts like 0.
        return (int)(((x->path_state & PATH_STANDBY) ? 1u << 24 : 0u) | ((uint32_t)(x->controller_id & 0xFF) << 16) |
                     ((uint32_t)(x->hba_id & 0xFF) << 8) | (uint32_t)(x->lun_id & 0xFF));
    };
    // Keys stay between 0 and 0x1FFFFFF, so the subtraction cannot overflow an int.
    return key(a) - key(b);
}

// ---- entries ----

int chain_new_disk(const zrfsdsklabel_t *entry, zrfsdsklabel_t **plink)
{
    // tail points at the link to be filled, which makes an empty list no special case. With
    // multiple paths off, the walk also looks for the name, and the path listed first wins.
    zrfsdsklabel_t **tail = plink;
    for (; *tail != nullptr; tail = &(*tail)->zrdi_next)
        if (NoMultiplePaths && strncmp((*tail)->zrdi_name, entry->zrdi_name, sizeof entry->zrdi_name) == 0)
            return 0;
    auto *copy = static_cast<zrfsdsklabel_t *>(malloc(sizeof(zrfsdsklabel_t)));
    if (copy == nullptr)
        return -1;
    *copy = *entry;
    // The caller's entry may carry a link of its own; the copy becomes the last element, so its
    // link must be null.
    copy->zrdi_next = nullptr;
    *tail = copy;
    return 1;
}

// Reads and checks the label on the open path, closes the path, and only then builds and appends
// the entry. A bad label or an unreadable disk is no error for the caller: the path is marked
// unusable and 0 is returned. Only a failed allocation gives -1.
int disk_scan_finalize(info_s *p, zrfsdsklabel_t **plink, info_s *array, int array_count, int *entry_count)
{
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up to
    // whole 4096-byte units: 5000 becomes 8192.
    const size_t esize = (sizeof(zrfsdsklabel_t) + 4095) & ~(size_t)4095;
    auto *e = static_cast<zrfsdsklabel_t *>(aligned_alloc(4096, esize));
    if (e == nullptr)
        return -1;
    memset(e, 0, esize);
    bool taken = false;
    if (!(p->path_state & PATH_UNUSABLE)) {
        label_buffer_t *lb = ZrAllocateLabelBuffer();
        if (lb == nullptr) {
            Critical_Output("Cannot malloc space for volume discovery (%d)\n", errno);
            ZrClose_Device(p);
            free(e);
            return -1;
        }
        const bool dbg = debug_on();
        uint32_t label_version = 0;
        if (ZrReadLabel(p, lb, dbg ? 10 : 0, nullptr, 0) != 0) {
            if (dbg)
                Debug_Output("get_zrfs_disk_label can't read-label device %s", p->rawdevice);
        } else {
            // A label read advances the same counter as a successful probe in
            // disk_scan_try_device, so the progress number moves on during this phase too.
            scan_progress(SCAN_INC);
            taken = get_zrfs_disk_label(p, lb->primary_buf, &label_version) == 0;
        }
        ZrFreeLabelBuffer(lb);
        if (taken && !vtoc_size_fits(p, label_version))
            taken = false;
        if (taken) {
            if (verify_lun_readable(p, dbg ? 3 : 0, 1) != 0) {
                Info_Output("Disk %s has a valid ZRFS label, but cannot be used by this system", p->rawdevice);
                // The check may have marked the path itself; a reason it recorded is not
                // overwritten.
                if (!(p->path_state & PATH_UNUSABLE))
                    mark_unusable(p, UNUSABLE_VRFY);
            }
        }
    }
    ZrClose_Device(p);
    int rc = 0;
    // taken stays true when the readability check failed, so the unusable bit has to be tested as
    // well.
    if (taken && !(p->path_state & PATH_UNUSABLE)) {
        fill_entry(e, p, p);
        set_device_io_params(e, p, array, array_count);
        int r = chain_new_disk(e, plink);
        if (r < 0)
            rc = -1;
        else
            *entry_count += r;
    } else if (!(p->path_state & PATH_UNUSABLE)) {
        // Reached when the label could not be read, was not usable, or was too large for the
        // geometry. Paths already marked keep the reason they have.
        mark_unusable(p, UNUSABLE_LABELREAD);
    }
    free(e);
    return rc;
}

uint32_t disk_list_cksum(const zrfsdsklabel_t *head)
{
    // The words are read in host order, little-endian on this platform.
    enum { IMAGE = 512, BLKDEV_PART = 72 };
    // s starts at 0, which is the result for an empty list. r is not reset between entries, so the
    // sum depends on their order as well as their contents.
    uint32_t r = 55665, s = 0;
    for (const zrfsdsklabel_t *e = head; e != nullptr; e = e->zrdi_next) {
        uint8_t image[IMAGE];
        // The loop below reads all 512 bytes back, so the fields written have to add up to that:
        // 24 bytes of numbers and 72 of block device name leave 416 for the four texts between
        // them. A changed field width upsets this and the checksum.
        ZrByteWriter w(image, sizeof image);
        w.le32(e->zrdi_vhsize);
        w.le32(e->zrdi_rawdev_vhsize);
        w.le64(e->zrdi_size);
        w.le32(e->zrdi_dev_arg1);
        w.le32(e->zrdi_dev_arg2);
        image_text(w, e->zrdi_name, sizeof e->zrdi_name);
        image_text(w, e->zrdi_inquiry_string, sizeof e->zrdi_inquiry_string);
        image_text(w, e->zrdi_controller_name, sizeof e->zrdi_controller_name);
        image_text(w, e->zrdi_serial_number, sizeof e->zrdi_serial_number);
        // Only the first 72 bytes of the name count, so names that differ further on give the same
        // sum.
        image_text(w, e->zrdi_blkdevname, BLKDEV_PART);
        ZrByteReader rd(image, sizeof image);
        for (int i = 0; i < IMAGE / 4; i++) {
            uint32_t word = rd.le32();
            // Unsigned arithmetic, wrapping at 32 bits. Starting from r = 55665, a word of 0 gives
            // (55665 + 217) * 52845 + 22719 = 2953107009, which is then added to s.
            r = (r + ((r >> 8) ^ word)) * 52845u + 22719u;
            s += r;
        }
    }
    return s;
}

int ZrDskVolumes(zrfsdsklabel_t **plink, uint32_t *cksum)
{
    // The old list is freed before anything else, so *plink must be initialized before the first
    // call, and pointers into the former list are dead from here on.
    zrdi_free_list(*plink);
    *plink = nullptr;
    const int verbose = debug_on() ? 10 : 0;

    info_s *array = nullptr;
    int count = 0;
    // The built-in patterns are a fallback for having no explicit list. A list that was processed
    // returns 1 even when it yielded no device, and the patterns are then not tried.
    if (disk_scan_explicit_config(nullptr, &count, &array, verbose) <= 0) {
        char patterns[1024] = "";
        static const char *const builtin[] = {
            "/mapper/mpath[0-9]", "/mapper/mpath[0-9][0-9]", "/mapper/mpath[0-9][0-9][0-9]",
            "/mapper/mpath[a-z]", "/mapper/mpath[a-z][a-z]", "/mapper/mpath[a-z][a-z][a-z]",
            "/sd[a-z]",           "/sd[a-z][a-z]",           "/sd[a-z][a-z][a-z]",
            "/md/*",
        };
        for (const char *b : builtin) {
            char one[256];
            // A pattern whose full path cannot be built is left out. The others are joined by
            // blanks, which is where disk_scan_glob splits them.
            if (dev_path(one, sizeof one, "%s", b) == 0)
                ZrAppendf(patterns, sizeof patterns, "%s%s", patterns[0] ? " " : "", one);
        }
        disk_scan_glob(patterns, &count, &array, verbose);
        if (verbose)
            printf("\nZrDskVolumes dvhinfo_count = %d\n", count);
    } else if (verbose) {
        printf("\nGlobal scan override, device count = %d\n", count);
        printf("\nZrDskVolumes dvhinfo_count = %d\n", count);
    }

    // Members of MD arrays are consumed whether or not anything was found.
    disk_scan_multipath_filter(array, &count, 0, verbose);
    // Equal keys keep the order they were found in, so scans repeat.
    if (count > 1)
        std::stable_sort(array, array + count, [](const info_s &a, const info_s &b) { return infot_compare(&a, &b) < 0; });

    // Which paths were active before any was finalized: a passive orphan
    // made available, whose label read then failed, is no active twin.
    std::vector<bool> was_active((size_t)count);
    for (int i = 0; i < count; i++)
        was_active[(size_t)i] = (array[i].path_state & PATH_AVAILABLE) != 0;

    int entries = 0;
    for (int i = 0; i < count; i++) {
        info_s *c = &array[i];
        const uint32_t st = c->path_state;
        // The order of these tests matters: a member path normally still has its available bit, so
        // it has to be caught here before the next branch would list it.
        if (st & PATH_DM_COMPONENT) {
            if (verbose)
                printf("  Skipping multipath component %s, state = 0x%x\n", c->rawdevice, st);
        } else if (st & PATH_AVAILABLE) {
            int r = disk_scan_finalize(c, plink, array, count, &entries);
            if (verbose)
                printf("disk_scan_finalized returned %d count %d\n", r, entries);
        } else if (st & PATH_STANDBY) {
            // The active twin: an earlier path of the same disk that is
            // available, or that was active and whose label read has made
            // it unusable since.
            const info_s *twin = nullptr;
            // Looking at earlier elements is enough, because standby paths sort behind active
            // ones. With two passive paths and no active one, the first is made available and
            // listed, and the second then finds it here and is merged with it.
            for (int j = 0; j < i && twin == nullptr; j++) {
                const uint32_t tst = array[j].path_state;
                bool active = (tst & PATH_AVAILABLE) || ((tst & PATH_UNUSABLE) && was_active[(size_t)j]);
                if (active && same_disk(&array[j], c))
                    twin = &array[j];
            }
            if (twin != nullptr) {
                // When the twin's label turned out unusable, the passive path is not listed
                // either, and no label read is tried over it.
                if (!(twin->path_state & PATH_UNUSABLE)) {
                    int r = merge_zrfs_disk_label(c, twin, plink, &entries);
                    if (verbose)
                        printf("merge_zrfs_disk_label returned %d count %d\n", r, entries);
                }
            } else {
                // The state is changed before the label is read, and stays changed, so that later
                // standby paths of the same disk can take this one as their twin.
                c->path_state = (st & ~PATH_STANDBY) | PATH_AVAILABLE;
                int r = disk_scan_finalize(c, plink, array, count, &entries);
                if (verbose) {
                    printf("disk_scan_finalize returned %d count %d\n", r, entries);
                    printf("  Utilizing Orphan Passive path for %s\n", c->rawdevice);
                }
            }
        } else if (verbose) {
            if (st & PATH_UNUSABLE)
                printf("  Skipping Unusable path for %s, state = 0x%x\n", c->rawdevice, st);
            else if (st & PATH_UNAVAIL)
                printf("  Skipping Unavailable path for %s, state = 0x%x\n", c->rawdevice, st);
            else
                printf("  Skipping Uninitialized path for %s, state = 0x%x\n", c->rawdevice, st);
        }
    }
    // The list keeps no pointer into the array: fill_entry copied what an entry needs.
    free(array);

    char cache[256];
    if (ZrHostPath("/tmp/.qvfs_deps_cache", cache, sizeof cache) == 0)
        (void)unlink(cache);
    // A failure here is only reported in verbose mode; the entry stays in the list and still
    // counts.
    for (zrfsdsklabel_t *e = *plink; e != nullptr; e = e->zrdi_next) {
        int r = do_external_device_processing(e);
        if (!verbose)
            continue;
        if (r != 0)
            printf("do_external_device error, returned %d for device %s (state: %u)\n", r, e->zrdi_rawdevname,
                   e->zrdi_path_state);
        else
            printf("do_external_device device %s: SUCCESS\n", e->zrdi_rawdevname);
    }
    uint32_t sum = disk_list_cksum(*plink);
    if (cksum != nullptr)
        *cksum = sum;
    if (verbose)
        printf("ZrDskVolumes found %d disks -  cksum 0x%x\n", entries, sum);
    fflush(stdout);
    return entries;
}

// ---- progress ----

void scan_progress(int code)
{
    progress_state &ps = progress;
    // The file name is built on the first call that succeeds and kept. A call without a usable
    // name returns before it looks at the code, so nothing is opened, written or removed.
    if (!ps.named) {
        if (CallerName == nullptr || CallerName[0] == '\0') {
            fprintf(stderr, "CallerName not initialized.\n");
            return;
        }
        const char *base = strrchr(CallerName, '/');
        base = base != nullptr ? base + 1 : CallerName;
        // A result as long as the buffer or longer means the name was cut. It is refused, since a
        // cut name would be another file.
        if (ZrSnprintf(ps.path, sizeof ps.path, "%s/%s%s", GetZrfsDebugDir(), base, "_scan_progress") >=
            (int)sizeof ps.path) {
            fprintf(stderr, "Failed to construct progress file name.\n");
            return;
        }
        ps.named = true;
    }
    switch (code) {
    case SCAN_START:
        // A second SCAN_START while the file is open leaves it, and its contents, alone.
        if (ps.fd < 0) {
            // Never through a link someone left in the debug directory; the
            // text of a run that ended without SCAN_STOP would otherwise
            // show through behind a shorter count.
            ps.fd = open(ps.path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (ps.fd < 0)
                Error_Output("Failed to open progress file %s: %s.\n", ps.path, strerror(errno));
        }
        break;
    case SCAN_INC: {
        if (ps.fd < 0)
            break;
        // The number is rewritten in place without truncating. That works because the count only
        // grows while the file is open, so a newer text is at least as long as the one it covers:
        // 10 covers 9 completely.
        if (lseek(ps.fd, 0, SEEK_SET) < 0) {
            Error_Output("lseek failed for progress file: %s", strerror(errno));
            break;
        }
        char text[32];
        int len = ZrSnprintf(text, sizeof text, "%ld", ps.count);
        ssize_t n = write(ps.fd, text, (size_t)len);
        ps.count++;
        if (n != len) {
            Error_Output("Failed to write %s: %s.\n", ps.path, n < 0 ? strerror(errno) : "short write");
            // After a failed write the file is closed, so later increments do nothing instead of
            // repeating the message. A new SCAN_START opens it again.
            close(ps.fd);
            ps.fd = -1;
        }
        break;
    }
    case SCAN_STOP:
        (void)unlink(ps.path);
        // The name is removed above even when no file is open here, which also clears away a file
        // left by an earlier run of the same program.
        if (ps.fd >= 0) {
            close(ps.fd);
            ps.fd = -1;
        }
        break;
    default:
        Error_Output("Bad scan code: %d.\n", code);
        break;
    }
}

void dscint::forget_progress(void)
{
    // The descriptor has to be closed before the assignment below, which sets it to -1 and would
    // leak it.
    if (progress.fd >= 0)
        close(progress.fd);
    progress = progress_state();
}

void dscint::forget_state(void)
{
    forget_progress();
    forget_script_selection();
    // The fresh table is all zero, so loaded is false and no entry or file time from before
    // remains.
    deviceparams = deviceparams_table();
}

// ---- the port mapper ----

int disk_rescan(int wait)
{
    configure_branding();
    char host[256];
    if (FsmGetHostName(sizeof host, host) != 0)
        return 2;
    char reason[FSMPM_REASON_LEN] = "";
    int fd = FsmPMConnect(host, reason, sizeof reason);
    if (fd < 0) {
        fprintf(stderr, "Warning: disk_rescan error: %s\n", reason);
        return 2;
    }
    // Clears any text the connect left in the buffer, so the message below shows only what the
    // rescan reported.
    reason[0] = '\0';
    // The result is handed on unchanged, so a 2 from here looks the same to the caller as a failed
    // connection.
    int rc = FsmPMDiskRescan(fd, reason, wait);
    if (rc != 0)
        fprintf(stderr, "Warning: disk_rescan error: %s\n", reason);
    close(fd);
    return rc;
}
