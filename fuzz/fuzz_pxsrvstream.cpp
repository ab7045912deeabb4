// libFuzzer entry point; the body is FuzzPxSrvStream (fuzz/harness.h).
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzPxSrvStream(data, size);
    return 0;
}
