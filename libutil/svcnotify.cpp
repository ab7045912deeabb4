/*
 * Tells a service manager that start-up is done, by one READY=1 datagram to the socket named in
 * NOTIFY_SOCKET; without that variable, or on failure, it returns silently.
 */
#include "libutil/zrsvc.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include "libutil/zrenv.h"

void ZrNotifyReady(void)
{
    const char *path = ZrGetenv("NOTIFY_SOCKET");
    if (!path || !*path)
        return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n >= sizeof sa.sun_path)
        return;
    memcpy(sa.sun_path, path, n);
    // A leading @ denotes Linux's abstract namespace, where names start with a zero byte.
    if (sa.sun_path[0] == '@')
        sa.sun_path[0] = 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    static const char msg[] = "READY=1";
    (void)sendto(fd, msg, sizeof msg - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n));
    close(fd);
}
