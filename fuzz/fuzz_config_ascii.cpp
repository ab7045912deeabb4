// libFuzzer entry point; the body is FuzzConfigAscii (fuzz/harness.h).
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzConfigAscii(data, size);
    return 0;
}
