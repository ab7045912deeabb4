// libFuzzer entry point; the body is FuzzHaRequest (fuzz/harness_hamgr.h).
#include "fuzz/harness_hamgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzHaRequest(data, size);
    return 0;
}
