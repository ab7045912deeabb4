// libFuzzer entry point; the body is FuzzDmigReplies (fuzz/harness.h).
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzDmigReplies(data, size);
    return 0;
}
