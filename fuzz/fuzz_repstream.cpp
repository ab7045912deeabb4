// A replication stream: libFuzzer entry point; the body is FuzzRepStream (fuzz/harness_polrep.h).
#include "fuzz/harness_polrep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzRepStream(data, size);
    return 0;
}
