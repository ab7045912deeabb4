// An administration tool's view of a manager over the admin tap: statistics,
// the stripe group, the client list, the LAN proxy servers and a quota,
// with the quota limits checked before they are sent.
//   demo_admin PORT        (a manager on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "fsmlib/fsmutil.h"
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmconnect.h"
#include "libutil/zrnet.h"
#include "libutil/zrpanic.h"

// Sends its requests one after another over a single TCP socket to the loopback address. The
// connect exchange must come first: it opens the tap and yields the capability word that the
// client list request needs later. A failed connect, exchange, statistics or client list request
// ends the run with 1, while the stripe group, proxy list and quota parts only change what is
// printed. The last two parts, the limit check and the identifier round trip, are given no
// descriptor.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: demo_admin PORT\n");
        return 2;
    }
    set_caller_name("demo_admin");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        perror("connect");
        return 1;
    }
    uint32_t err = 0, caps = 0;
    // The error comes back through err as an errno value, which is why strerror can name it.
    if (send_at_connect(fd, &err, &caps) != 0) {
        fprintf(stderr, "admin tap: %s\n", strerror(static_cast<int>(err)));
        return 1;
    }
    printf("admin tap open, capabilities 0x%x\n", caps);

    VfsFsStatRD_t st;
    if (FsmFsStat(fd, &st, &err) != 0) {
        fprintf(stderr, "statistics: %s\n", strerror(static_cast<int>(err)));
        return 1;
    }
    printf("file system: %u clients, block size %u, %lu of %lu blocks free\n", st.clients, st.fsblocksize,
           static_cast<unsigned long>(st.blocks_free), static_cast<unsigned long>(st.total_blocks));
    ATGetPartitionV2RD_t sg;
    if (FsmGetPartition(fd, 0, &sg, &st, &err) == 0)
        printf("stripe group 0 \"%s\": %u disks, %lu blocks reserved\n", sg.partname, sg.num_disks,
               static_cast<unsigned long>(sg.rsvd_blocks));

    ATWhoRDv2_t *who = nullptr;
    uint32_t n = 0;
    char msg[256] = "";
    // Unlike the requests above, this one explains a failure in msg. On success the array behind
    // who belongs to the caller, who gives it back with free after the last use of its entries.
    if (FsmWho(fd, caps, &who, &n, msg, sizeof msg) != 0) {
        fprintf(stderr, "%s\n", msg);
        return 1;
    }
    printf("%u clients listed (inactive ones left out):\n", n);
    for (uint32_t i = 0; i < n; i++) {
        char ip[64];
        printf("  #%u %-16s %u cpus  \"%s\"\n", who[i].ordinal, RawIp(&who[i].remote_addr, ip), who[i].ncpus,
               who[i].build_str);
    }
    free(who);

    ListHdr_t px;
    // A failure is only named in the heading. The walk and the release below still run, so px must
    // hold a list header ending in null either way.
    int rc = FsmGetProxySrvAt(fd, &px);
    printf("proxy servers (%s), ordered by id:\n", rc == 0 ? "ok" : strerror(rc));
    for (Link_t *l = px.h_first; l; l = l->n_next) {
        // Each link carries its record in n_data. Only element 15 of the identifier is printed.
        auto *s = static_cast<PxSrvAddr_t *>(l->n_data);
        char ip[64];
        printf("  id %u at %s port %u\n", s->sx_internal.sxi_id[15], RawIp(&s->sx_internal.sxi_addr.ip_addr, ip),
               s->sx_internal.sxi_addr.ip_port);
    }
    FreeAllSrvAddr(&px);

    char name[ADMIN_TEXT] = "alice";
    uint64_t hl = 0, sl = 0, cur = 0;
    uint32_t tl = 0, tout = 0, state = 0;
    // A quota is shown only when the call succeeds and state is 1; otherwise the program goes on
    // silently.
    if (FsmQuotaRec(fd, QUOTA_GET_USER, name, &hl, &sl, &tl, &tout, &cur, &state, &err) == 0 && state == 1)
        printf("quota of %s: hard %lu, soft %lu, grace %u s, in use %lu\n", name, static_cast<unsigned long>(hl),
               static_cast<unsigned long>(sl), tl, static_cast<unsigned long>(cur));
    char why[256];
    // A nonzero result is the refusal, with its reason in why.
    if (CheckQuotaParameters(1000, 2000, 60, why, sizeof why) != 0)
        printf("refused before sending: %s\n", why);
    uint8_t sid[ZRSID_DQUOTA_LENGTH];
    uint64_t did = 0;
    // The text form becomes a number, then a binary identifier, then a name again. sid is filled
    // only after the first conversion succeeds.
    if (GetValuesByDName("D:4711", &did) == 0) {
        CreateDirSID('D', did, sid);
        char type = 0, text[ZRSID_NAME_MAX];
        if (GetIdentityNameBySID(sid, 1, &type, text) == 0)
            printf("directory quota holder %s (type %c), %d-byte identifier\n", text, type, sid_length(sid));
    }
    close(fd);
    return 0;
}
