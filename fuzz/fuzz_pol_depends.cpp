// libFuzzer entry point; the body is FuzzPolDepends (fuzz/harness_polh.h).
#include "fuzz/harness_polh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzPolDepends(data, size);
    return 0;
}
