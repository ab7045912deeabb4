// A status record of the daemon protocol: libFuzzer entry point; the body is FuzzPolReports (fuzz/harness_polrep.h).
#include "fuzz/harness_polrep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzPolReports(data, size);
    return 0;
}
