// A daemon's answer on a status stream: libFuzzer entry point; the body is FuzzStatusReply (fuzz/harness_polrep.h).
#include "fuzz/harness_polrep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)FuzzStatusReply(data, size);
    return 0;
}
