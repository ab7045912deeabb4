// Random bytes as a manager's admin-tap reply and as a port mapper's answer
// to the authentication opening.
#include <sys/socket.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include "authlib/qvauth.h"
#include "libfsmcomm/fsmcomm.h"
#include "libutil/zrenv.h"
#include "libfsmcomm/fsmconnect.h"

static int no_wait_poll(struct pollfd *fds, nfds_t n, int) { return ::poll(fds, n, 0); }
// Everything the peer sends is queued before the call: waits never block.
static const zr_env_ops_t NoWait = {nullptr, nullptr, nullptr, nullptr, nullptr, no_wait_poll};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 32768)
        return 0;
    ZrEnvInstall(&NoWait);
    AuthLogFn.store(nullptr);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    if (write(sv[1], data + 1, size - 1) == static_cast<ssize_t>(size - 1)) {
        shutdown(sv[1], SHUT_WR);
        if (data[0] & 1) {
            uint32_t err = 0, caps = 0;
            (void)send_at_connect(sv[0], &err, &caps);
        } else {
            (void)send_pm_auth(sv[0]);
        }
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
