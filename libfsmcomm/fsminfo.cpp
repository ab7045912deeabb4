// The file-system summary of the active managers of this host.
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "libfsmcomm/admin_int.h"
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmconnect.h"
#include "libutil/zrlog.h"

#include "libfsmcomm/fsmpm.h"

using namespace fsmadmin;

namespace {

// Asks the port mapper of this very host, found by its own name. The socket goes back to the
// caller, who closes it; on failure the result is negative and the reason is in failure.
int default_pm_connect(char *failure, size_t failuresz)
{
    char host[256];
    if (FsmGetHostName(sizeof host, host) != 0) {
        ZrSnprintf(failure, failuresz, "Cannot get host name");
        return -1;
    }
    return FsmPMConnect(host, failure, failuresz);
}

// Adapts FsmPMListFsm to the smaller FsmInfoEntry_t. Any non-zero result, the end-of-list code
// included, passes through unchanged and leaves *e untouched. The ordinal copied is the one in the
// reply, whose bits returnFsmInfo tests, not the index asked for.
int default_list_fsm(int pmfd, int ordinal, FsmInfoEntry_t *e, char *reason)
{
    FsmPortMap pm;
    memset(&pm, 0, sizeof pm);
    int rc = FsmPMListFsm(pmfd, ordinal, &pm, reason);
    if (rc != 0)
        return rc;
    memset(e, 0, sizeof *e);
    ZrSnprintf(e->fsmname, sizeof e->fsmname, "%s", pm.fsmname);
    e->ordinal = pm.ordinal;
    e->ipaddr = pm.ipaddr;
    e->port = pm.port;
    return 0;
}

// Figures of one manager over an admin-tap connection; false after a
// printed failure.
bool figures(int fd, uint32_t caps, ATGetFsmInfo_t *fi)
{
    MsgBuf b(ADMIN_BUFSZ);
    if (!b.p) {
        fprintf(stderr, "returnFsmInfo: Cannot malloc msgbuf\n");
        return false;
    }
    uint32_t error = 0;
    char etext[256];
    if (caps & FSM_CAP_FS_SUMMARY) {
        // The decoder runs only when the exchange succeeded, so error holds the code of whichever
        // step failed and one message serves both.
        if (bare(fd, b, AT_GETFSMINFO, &error, kTimed, 0, ATGETFSMINFO_SIZE) != 0 ||
            (error = static_cast<uint32_t>(decode_ATGetFsmInfo(b.p, b.Reply(), fi))) != 0) {
            fprintf(stderr, "FSM returned error %d (%s) for 'GetFsmInfo'.\n", static_cast<int>(error),
                    FsmErrorString(static_cast<int>(error), etext, sizeof etext));
            return false;
        }
        return true;
    }
    VfsFsStatRD_t st;
    if (bare(fd, b, AT_FSSTAT, &error, kTimed, 0, FSSTAT_SUMMARY_REQ_SIZE) != 0 ||
        (error = static_cast<uint32_t>(decode_VfsFsStatRD(b.p, b.Reply(), &st))) != 0) {
        fprintf(stderr, "FSM returned error %d (%s) for 'GetFsStats'.\n", static_cast<int>(error),
                FsmErrorString(static_cast<int>(error), etext, sizeof etext));
        return false;
    }
    // The older request carries no proxy connection, CPU or memory figures, so those stay 0 in the
    // record.
    memset(fi, 0, sizeof *fi);
    // Block counts become bytes: with 1000 blocks, 400 free and a block size of 4096, used is 600
    // * 4096 = 2457600 and free is 1638400. More free than total blocks gives 0 used, not a
    // wrapped unsigned value; inodes are treated alike.
    uint64_t used_blocks = st.total_blocks >= st.blocks_free ? st.total_blocks - st.blocks_free : 0;
    fi->bytes_used = used_blocks * st.fsblocksize;
    fi->bytes_free = st.blocks_free * st.fsblocksize;
    fi->inodes_used = st.nodes_configured >= st.nodes_free ? st.nodes_configured - st.nodes_free : 0;
    fi->inodes_free = st.nodes_free;
    fi->connx = st.clients;
    return true;
}

}  // namespace

// returnFsmInfo reaches the port mapper only through FsmInfoOps, so replacing its entries
// redirects connecting and listing; the link test and the admin tap are direct calls and stay as
// they are.
const FsmInfoOps_t FsmInfoOpsDefault = {default_pm_connect, default_list_fsm};
FsmInfoOps_t FsmInfoOps = FsmInfoOpsDefault;

// Returns 1 when the list was walked to its end, 0 when connecting, allocating or listing failed.
// A manager that cannot be reached or queried is skipped and does not change the result. Records
// appended before a listing failure stay in fsmstr, which is never cleared here.
int returnFsmInfo(char *fsmstr, size_t fsmstrsz)
{
    char reason[256] = "";
    int pmfd = FsmInfoOps.pm_connect(reason, sizeof reason);
    if (pmfd < 0) {
        fprintf(stderr, "Cannot get FS entry %d - reason -%s\n", 0, reason);
        return 0;
    }
    char *tmp = static_cast<char *>(malloc(1024));
    if (!tmp) {
        fprintf(stderr, "returnFsmInfo: Cannot malloc tmp_str\n");
        close(pmfd);
        return 0;
    }
    int result = 1;
    for (int ordinal = 0;; ordinal++) {
        FsmInfoEntry_t e;
        memset(&e, 0, sizeof e);
        // At the limit no further request is sent; the -1 takes the failure path below, which
        // writes its own reason.
        int rc = ordinal < FSMINFO_MAX_ENTRIES ? FsmInfoOps.list_fsm(pmfd, ordinal, &e, reason) : -1;
        if (rc == FSMINFO_LIST_END)
            break;
        if (rc != 0) {
            if (ordinal >= FSMINFO_MAX_ENTRIES)
                ZrSnprintf(reason, sizeof reason, "more than %d entries", FSMINFO_MAX_ENTRIES);
            fprintf(stderr, "Cannot get FS entry %d - reason -%s\n", ordinal, reason);
            result = 0;
            break;
        }
        if (!(e.ordinal & FSMINFO_ACTIVE) || !IsLocalAddr(&e.ipaddr))
            continue;
        int fd = -1;
        char failure[256] = "";
        // On success the tested connection stays open in fd and belongs to this pass, which must
        // close it on each way out. An unreachable manager is passed over without a message.
        if (TestLink(&e.ipaddr, e.port, &fd, failure) != 0)
            continue;
        // Each connection is an admin tap only after its own connect message.
        uint32_t error = 0, caps = 0;
        if (send_at_connect(fd, &error, &caps) != 0) {
            char etext[256];
            fprintf(stderr, "Admin Tap Connection to FSM failed: %s\n",
                    FsmErrorString(static_cast<int>(error), etext, sizeof etext));
            close(fd);
            continue;
        }
        ATGetFsmInfo_t fi;
        if (figures(fd, caps, &fi)) {
            // One record per manager, ended by '&' so that the next can follow directly. It is
            // built whole in tmp before being appended.
            ZrSnprintf(tmp, 1024, "sfs=%s,%lu,%lu,%lu,%lu,%d,%d,%d,%lu,%lu&", e.fsmname,
                       static_cast<unsigned long>(fi.bytes_used), static_cast<unsigned long>(fi.bytes_free),
                       static_cast<unsigned long>(fi.inodes_used), static_cast<unsigned long>(fi.inodes_free),
                       static_cast<int>(fi.connx), static_cast<int>(fi.pxconnx), static_cast<int>(fi.cpuload),
                       static_cast<unsigned long>(fi.memsz), static_cast<unsigned long>(fi.vmmemsz));
            ZrAppendf(fsmstr, fsmstrsz, "%s", tmp);
        }
        close(fd);
    }
    free(tmp);
    close(pmfd);
    return result;
}
