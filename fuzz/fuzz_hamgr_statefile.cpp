// libFuzzer entry point; the body is FuzzHaStateFile (fuzz/harness_hamgr.h).
#include "fuzz/harness_hamgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzHaStateFile(data, size);
    return 0;
}
