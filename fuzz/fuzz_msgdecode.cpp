// Random bytes into the decoders of peer input: the message header, the
// alternate port-map record, the authentication token, and the exchange
// engine reading a reply (framing, oversize drain, status) off a socket.
#include <sys/socket.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "authlib/qvauth.h"
#include "include/zrerror.h"
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmcomm.h"
#include "libutil/zrenv.h"
#include "libfsmcomm/fsmconnect.h"

static int no_wait_poll(struct pollfd *fds, nfds_t n, int) { return ::poll(fds, n, 0); }
// Everything the peer sends is queued before the call: waits never block.
static const zr_env_ops_t NoWait = {nullptr, nullptr, nullptr, nullptr, nullptr, no_wait_poll};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zrfsmsg_t h;
    (void)zrfsmsg_decode(data, size, &h);
    if (size >= ALTPMAP_SIZE) {
        altpmap_t a;
        altpmap_decode(data, &a);
    }
    if (size >= QVAUTH_TOKEN_SIZE) {
        qvfs_auth_token_t t;
        auth_token_decode(data, &t);
    }
    if (size < 1 || size > 32768)
        return 0;

    ZrEnvInstall(&NoWait);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    size_t isize = 24 + data[0];        // first byte picks the buffer size
    if (write(sv[1], data + 1, size - 1) == static_cast<ssize_t>(size - 1)) {
        shutdown(sv[1], SHUT_WR);
        uint8_t buf[24 + 256];
        memset(buf, 0, sizeof buf);
        uint32_t err = 0;
        for (int i = 0; i < 3; i++)     // several replies in a row keep framing honest
            if (_sendrcvmsg(sv[0], buf, 24, isize, &err, 1) != 0 && err != 0 && err != ZR_EGENERIC &&
                err > 0xFFFF)
                __builtin_trap();       // errors are errno values or a 16-bit extended error
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
