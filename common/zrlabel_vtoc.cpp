// The VTOC form's verifier: a volume header with either magic and a zero word
// sum, the first "ZRFSLABL" directory entry, and the label record it points
// to. Built twice (common/zrplatform.h).
#include "common/zrlabel.h"
#include "common/label_bytes.h"

#include <cstring>

ZR_COMMON_NS_BEGIN

using namespace lblbytes;

namespace {

int vtoc_verify(uint8_t *buffer, uint64_t buflen, uint32_t, int, zrlabel_found_t *found)
{
    memset(found, 0, sizeof *found);
    if (!within(0, VH_SIZE, buflen))
        return VTOC_NO_HEADER;
    uint32_t magic = get32(buffer + VH_MAGIC);
    if ((magic != VHMAGIC_OLD && magic != VHMAGIC_NEW) || do_sum(buffer, VH_SIZE) != 0)
        return VTOC_NO_HEADER;
    for (uint32_t i = 0; i < NVDIR; i++) {
        const uint8_t *vd = buffer + VH_VDIR + VDIR_SIZE * i;
        if (memcmp(vd + VD_NAME, ZRFS_VDIR_NAME, 8) != 0)
            continue;
        // Only the first entry of that name counts; lbn is in 512-byte units.
        found->record_off = (uint64_t)get32(vd + VD_LBN) * 512;
        return record_ok(buffer, buflen, found->record_off) ? VTOC_OK : VTOC_NO_RECORD;
    }
    return VTOC_NO_RECORD;
}

}  // namespace

const zrlabel_form_t zrlabel_vtoc_form = {ZRLABEL_ZRFS, "VTOC", vtoc_verify};

ZR_COMMON_NS_END
