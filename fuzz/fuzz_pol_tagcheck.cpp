// libFuzzer entry point; the body is FuzzPolTagCheck (fuzz/harness_poltree.h).
#include "fuzz/harness_poltree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzPolTagCheck(data, size);
    return 0;
}
