// libFuzzer entry point; the body is FuzzDmigFunc (fuzz/harness.h).
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzDmigFunc(data, size);
    return 0;
}
