/* An administration tool written in C against libqvadmin alone: it lists
 * the managers and disks that the local port mapper knows, connects to one
 * manager and reads its status, stripe groups, clients and disks.
 *   demo_qvadmin ALTPORT FSNAME
 * ALTPORT: the alternate port map of this host (0: the configured one). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "qvadmin.h"

/* Works through two connections in turn: the port mapper lists managers and disks, and the manager
   entry remembered from that list opens the second connection for status, stripe groups, clients
   and disks. Lists are read one entry per call until the library signals the end. Failures that
   stop the program go through one helper, which prints the reason, tears the library down and
   yields status 1, so that main can return its result directly. */
static int fail(const char *what, const char *reason)
{
    fprintf(stderr, "demo_qvadmin: %s: %s\n", what, reason);
    QVAdmin_Teardown();
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: demo_qvadmin ALTPORT FSNAME\n");
        return 2;
    }
    /* Text that is not a number becomes 0, which selects the configured port map. The value must
       fit in 16 bits, as the cast keeps no more. */
    uint16_t altport = (uint16_t)atoi(argv[1]);
    const char *fsname = argv[2];
    char reason[QVA_REASON_LEN] = "";
    char value[32], unit[8];

    QVAdmin_Init();
    printf("libqvadmin %s, revision %s, built %s\n", BuildInfoRelease, BuildInfoRevisionFull, BuildInfoDateStr);

    int ns = QVAdmin_NSConnectMsecs(NULL, reason, 5000, altport);
    if (ns < 0)
        return fail("port mapper", reason);
    QVAQvfsVersion_t version;
    /* The release is informative only, so a failure here just leaves out the line. */
    if (QVAdmin_NSGetQvfsVersion(ns, &version) == 0)
        printf("port mapper: release %s\n", version.qva_qv_release);

    QVAFsmList_t fsm, chosen;
    int found = 0;
    for (int ordinal = 0;; ordinal++) {
        /* Three results are told apart: QVA_EOF ends the walk, 3 skips this ordinal and goes on to
           the next, and other nonzero values stop the program. */
        int rc = QVAdmin_NSListFsm(ns, ordinal, &fsm, reason);
        if (rc == QVA_EOF)
            break;
        if (rc == 3)
            continue;   /* another kind of service */
        if (rc != 0)
            return fail("manager list", reason);
        printf("manager %-12s %s priority %d port %u\n", fsm.name, fsm.state == 2 ? "active  " : "standby",
               fsm.priority, (unsigned)fsm.port);
        /* The entry is copied because the next call overwrites fsm. If several entries have this
           name, the last one listed is kept. */
        if (strcmp(fsm.name, fsname) == 0) {
            chosen = fsm;
            found = 1;
        }
    }

    /* Declared outside the loop so that its value carries over from one call to the next. */
    int sum = 0;
    for (int index = 0;; index++) {
        QVADiskStat_t disk;
        int n = 0;
        int rc = QVAdmin_NSGetDisks(ns, index, 1, &disk, &n, &sum, reason);
        if (rc == QVA_EOF)
            break;
        if (rc != 0)
            return fail("disk list", reason);
        printf("host disk %-10s %-12s %llu blocks of %u bytes\n", disk.name, disk.blkdev_name,
               (unsigned long long)disk.size, (unsigned)disk.sector_size);
    }
    /* Checked after both lists, so a mistyped name still shows what the port mapper knows. */
    if (!found)
        return fail("manager", "not listed by the port mapper");

    int fs = QVAdmin_FSMConnectMsecs(&chosen, reason, 5000, altport);
    if (fs < 0)
        return fail("manager connection", reason);
    QVAFsmStat_t st;
    if (QVAdmin_FSMStat(fs, &st) != 0)
        return fail("manager status", "request failed");
    /* Blocks times block size gives bytes, which the call turns into a number text and a unit
       text. */
    QVAdmin_SizeStr(st.total_blocks * st.fsblocksize, value, unit);
    printf("file system %s: %d clients, %d stripe groups, block size %u, %s %s\n", fsname, st.clients,
           st.stripegroups, (unsigned)st.fsblocksize, value, unit);
    for (int sg = 0; sg < st.stripegroups; sg++) {
        QVASgStat_t s;
        if (QVAdmin_StripeGroupStat(fs, sg, &s) != 0)
            return fail("stripe group", "request failed");
        printf("stripe group %d %s: %llu of %llu blocks free, %u disks, %s\n", s.ordinal, s.name,
               (unsigned long long)s.free_blocks, (unsigned long long)s.total_blocks, (unsigned)s.depth,
               s.status ? "up" : "down");
    }
    QVAClientList_t *clients = NULL;
    int nclients = QVAdmin_GetClientList(fs, &clients);
    /* A count of zero or below skips the loop. */
    for (int i = 0; i < nclients; i++)
        printf("client %u: %u processors, build \"%s\"\n", (unsigned)clients[i].ordinal,
               (unsigned)clients[i].ncpus, clients[i].build_str);
    QVAdmin_FreeClientList(clients);
    QVAFSMDisk_t disk;
    /* The first nonzero result ends the list, be it the end or an error. */
    for (int i = 0; QVAdmin_GetFSMDiskList(fs, i, &disk) == 0; i++)
        printf("file system disk %s on %s, stripe group %u, %s\n", disk.labelname, disk.devname,
               (unsigned)disk.stripegroup, disk.device_up ? "up" : "down");

    /* The connections are closed in the reverse of the order in which they were opened. */
    QVAdmin_FSMDisconnect(fs);
    QVAdmin_NSDisconnect(ns);
    QVAdmin_Teardown();
    return 0;
}
