// A tool that finds a file system's manager through the alternate port map
// and the port mapper, then connects to it as an admin tap and as a client.
//   demo_messaging HOST FSNAME
#include <cstdio>
#include <unistd.h>
#include "authlib/qvauth.h"
#include "libfsmcomm/fsmconnect.h"
#include "libutil/zrpanic.h"

// Resolves a host, reports the port its alternate port map gives for the port mapper, and then
// opens sockets to the named manager, first as an admin tap and then as a client. A failure in
// either of these ends the program with status 1. The last lookup uses a name that should not
// exist, so its failure is the expected result and the status stays 0.
int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: demo_messaging HOST FSNAME\n");
        return 2;
    }
    set_caller_name("demo_messaging");
    const char *host = argv[1], *fsname = argv[2];
    AuthenticationInit();
    printf("network authentication: %s\n", AuthenticateConnection.load() ? "on (secret file found)" : "off");

    in46addr_t addr;
    char text[256];
    if (GetHostByName(host, &addr) != 0) {
        perror("resolve");
        return 1;
    }
    // This port is only printed: FsmGetSocket below receives the host and the file system name,
    // not the port.
    uint16_t pmport = alt_getport(&addr, ALTPMAP_PROG_ZRFS, ALTPMAP_VERS_ZRFS, ALTPMAP_PROTO_TCP);
    printf("alternate port map on %s:%d says the port mapper listens on port %u\n", RawIp(&addr, text),
           AltPmapPort.load(), pmport);

    char why[256];
    uint32_t caps = 0;
    int s = FsmGetSocket(host, fsname, 0, why, sizeof why, 1, &caps);
    if (s < 0) {
        printf("admin tap to \"%s\" failed: %s\n", fsname, why);
        return 1;
    }
    printf("admin tap to manager \"%s\" connected; capabilities 0x%x (client list v2 %s, summary %s)\n", fsname,
           caps, caps & FSM_CAP_CLIENT_LIST_V2 ? "yes" : "no", caps & FSM_CAP_FS_SUMMARY ? "yes" : "no");
    close(s);

    // The third and sixth arguments swap their values compared with the admin tap, and no
    // capabilities are requested.
    s = FsmGetSocket(host, fsname, 1, why, sizeof why, 0, nullptr);
    if (s < 0) {
        printf("client connection to \"%s\" failed: %s\n", fsname, why);
        return 1;
    }
    printf("client connection to manager \"%s\" accepted\n", fsname);
    close(s);

    s = FsmGetSocket(host, "nosuchfs", 0, why, sizeof why, 1, nullptr);
    printf("looking up \"nosuchfs\": %s", s < 0 ? why : "found?\n");
    if (s >= 0)
        close(s);
    return 0;
}
