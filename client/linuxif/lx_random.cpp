// The system's random source, for challenges a peer must not predict.
#include <sys/random.h>
#include <cerrno>
#include "client/linuxif/linuxif.h"

int linuxif_get_random_bytes(void *buf, size_t len)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -5;
        got += static_cast<size_t>(n);
    }
    return 0;
}
