// Random bytes as the start of a disk: the label reader (also run by the
// kernel client on every path check) and the label analysis must neither
// read outside the buffer nor fail on any input. The first two bytes choose
// the block size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fsmlib/label.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const uint32_t sizes[] = {0, 512, 1024, 2048, 4096, 8192, 520, 0x80000000u};
    const uint32_t bps = sizes[data[0] & 7];
    data += 2;
    size -= 2;
    if (size > VHSIZE)
        size = VHSIZE;
    // The reader on exactly the bytes given.
    uint8_t *exact = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(exact, data, size);
    (void)extract_zrlabel(exact, size, bps);
    free(exact);
    // The analysis on a 1 MiB primary image holding the bytes.
    label_buffer_t *lb = ZrAllocateLabelBuffer();
    if (lb == nullptr)
        return 0;
    memcpy(lb->primary_buf, data, size);
    info_s d;
    info_init(&d);
    d.geom.bps = (int32_t)(bps > 65536 ? 512 : bps);
    d.raw_blockcount = 1ull << 24;
    (void)ZrAnalyzeLabel(&d, lb, 0);
    ZrFreeLabelBuffer(lb);
    return 0;
}
