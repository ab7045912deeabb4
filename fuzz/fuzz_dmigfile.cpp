// libFuzzer entry point; the body is FuzzDmigFile (fuzz/harness_dmfile.h).
#include "fuzz/harness_dmfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzDmigFile(data, size);
    return 0;
}
