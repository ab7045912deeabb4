// libFuzzer entry point; the body is FuzzPolReport (fuzz/harness_poltree.h).
#include "fuzz/harness_poltree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzPolReport(data, size);
    return 0;
}
