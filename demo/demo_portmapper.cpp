// A tool that asks a host's port mapper what it knows: its release, the
// managers it lists, the disks it sees and the services registered with it.
//   demo_portmapper HOST
#include <cstdio>
#include <unistd.h>
#include "authlib/qvauth.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrpanic.h"

// Asks one port mapper a series of questions over a single connection, with why as the shared
// buffer for failure texts. A failed ping, disk query or service query ends the program with
// status 1, whereas a failed version query only leaves out its line. The manager list ends at the
// first request that does not return zero, whatever the reason.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: demo_portmapper HOST\n");
        return 2;
    }
    set_caller_name("demo_portmapper");
    AuthenticationInit();
    char why[256], text[256];
    int pm = FsmPMConnect(argv[1], why, sizeof why);
    if (pm < 0) {
        fprintf(stderr, "connect: %s\n", why);
        return 1;
    }
    if (FsmPMPing(pm, why, sizeof why) != 0) {
        fprintf(stderr, "%s\n", why);
        return 1;
    }
    QvfsVersion_t v;
    if (FsmPMGetQvfsVersion(pm, &v, why) == 0)
        printf("port mapper release %s (%u.%u.%u)\n", v.qv_release, v.qv_release_major, v.qv_release_minor,
               v.qv_release_rel);

    printf("managers:\n");
    FsmPortMap m;
    int ordinal = 0;
    // The ordinal grows only after an entry is printed, so it ends as the number of entries: a
    // failure at ordinal 3 means 0, 1 and 2 were listed.
    for (; ordinal < FSMPM_WALK_MAX && FsmPMListFsm(pm, ordinal, &m, why) == 0; ordinal++)
        printf("  %-20s %-10s %s:%u pid %u\n", m.fsmname, FsmPMSvcTypeName(m.type), RawIp(&m.ipaddr, text), m.port,
               m.pid);
    printf("  (%d entries)\n", ordinal);

    enum { ROOM = 16 };
    zrfsdsklabel_t disks[ROOM];
    int gen = 0;
    // ROOM tells the call how many records the array can take. A negative result is an error;
    // otherwise it is the number of records to print.
    int n = FsmPMGetDisks(pm, 0, ROOM, 0, disks, &gen, why);
    if (n < 0) {
        fprintf(stderr, "disks: %s\n", why);
        close(pm);
        return 1;
    }
    printf("disks (generation %d):\n", gen);
    for (int i = 0; i < n; i++)
        printf("  %-12s %-12s %-18s %llu blocks of %u bytes, serial %s\n", disks[i].zrdi_name,
               disks[i].zrdi_blkdevname, disks[i].zrdi_inquiry_string,
               static_cast<unsigned long long>(disks[i].zrdi_size), disks[i].zrdi_sectorsize,
               disks[i].zrdi_serial_number);

    // The call hands back a list through this pointer, and it must be released with
    // FsmPMFreeSvcList once printed.
    pm_svc_list_head_t *svc = nullptr;
    int rc = FsmPMGetSvcList(pm, &svc, why, sizeof why, 0, nullptr, nullptr, nullptr);
    if (rc != 0) {
        fprintf(stderr, "services: %s\n", why);
        close(pm);
        return 1;
    }
    printf("services:");
    FsmPMPrintSvcList(svc, stdout);
    FsmPMFreeSvcList(svc);
    close(pm);
    return 0;
}
