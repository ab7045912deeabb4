// qvhamgr: one request to this server's HA daemon, and the state it reports.
#include "qvhamgr/hmcmd.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "fsmlib/hamon.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrenv.h"
#include "libutil/zrioctl.h"
#include "libutil/zrnet.h"
#include "libutil/zrpanic.h"
#include "qvhamgr/hmproto.h"

namespace {

// Counts the -v options. QvHamgrMain sets it back to 0 on entry, so a second run in the same
// process does not inherit it.
int Verbose = 0;

void CmdLog(int level, const char *text)
{
    if (level == HM_LOG_DEBUG && Verbose == 0)
        return;
    fprintf(stderr, "%s: %s\n", level == HM_LOG_DEBUG ? "(debug)" : HmLevelName(level) , text);
}

// One command word. `mode` travels as the request's data and only matters for HM_SET_MODE; `fail`
// is a printf format that takes exactly one string, the reason.
struct Word {
    const char *word;
    int cmd;
    uint32_t mode;
    const char *fail;
};

// "clear" has the same code as "status": its own work, removing the failed-start marker, happens
// in QvHamgrMain, and the daemon only sees a status request. "force" is complete only with "smith"
// after it.
const Word kWords[] = {
    {"status", HM_GET_STATUS, 0, "******Get daemon status failed. \n[%s]\n"},
    {"start", HM_START, 0, "******Start request failed. \n[%s]\n"},
    {"stop", HM_STOP, 0, "******Stop request failed. \n[%s]\n"},
    {"config", HM_CONFIG, 0, "******Config request failed. \n[%s] \n"},
    {"peerdown", HM_PEERDOWN, 0, "******Peerdown request failed. \n[%s] \n"},
    {"peerup", HM_PEERUP, 0, "******Peerup request failed. \n[%s] \n"},
    {"clear", HM_GET_STATUS, 0, "******Get daemon status failed. \n[%s] \n"},
    {"force", HM_FORCE_SMITH, 0, "******Force smith request failed. \n[%s] \n"},
    {"mode=default", HM_SET_MODE, HM_MODE_DEFAULT, "******Set mode to 'default' failed. \n[%s] \n"},
    {"mode=single", HM_SET_MODE, HM_MODE_SINGLE, "******Set mode to 'single' failed. \n[%s] \n"},
    {"mode=config", HM_SET_MODE, HM_MODE_CONFIG, "******Set mode to 'config' failed. \n[%s] \n"},
    {"mode=locked", HM_SET_MODE, HM_MODE_LOCKED, "******Set mode to 'locked' failed.\n[%s] \n"},
    {"--primary", HM_SET_PRIMARY, 0, "******Primary request failed. \n[%s]\n"},
};

void Usage(const char *prog)
{
    fprintf(stderr, "Usage: %s [-m|-v] <cmd>\n  Where <cmd> is one of:\n", prog);
    for (const char *w : {"status", "start", "stop", "config", "peerdown", "peerup"})
        fprintf(stderr, "    %s\n", w);
    fprintf(stderr, "    %s %s\n", "force", "smith");
    fprintf(stderr, "    %s\n", "clear");
    fprintf(stderr, "    %s<mode>\n  Where <mode> is one of:\n", "mode=");
    for (const char *w : {"default", "single", "config", "locked"})
        fprintf(stderr, "        %s\n", w);
}

void PrintState(const hmstate &s, bool machine)
{
    // Both formats take the same four strings in the same order: local mode, local status, peer
    // mode, peer status. A change to one format must be made to the other and to PrintError.
    const char *f = machine ? ":%s:%s:%s:%s:\n" : "LocalMode=%s\nLocalStatus=%s\nRemoteMode=%s\nRemoteStatus=%s\n";
    printf(f, HmModeName(s.hm_lmode), HmStateName(s.hm_lstatus), HmModeName(s.hm_pmode), HmStateName(s.hm_pstatus));
}

void PrintError(bool machine)
{
    // Keeps the shape of PrintState, so a script that splits the -m line at the colons still finds
    // four fields when the daemon could not be asked.
    printf(machine ? ":error:error:error:error:\n"
                   : "LocalMode=error\nLocalStatus=error\nRemoteMode=error\nRemoteStatus=error\n");
}

// refresh_fsm_disks: a disk rescan on this host's port mapper.
void RefreshFsmDisks()
{
    // A failure here only prints a warning. The mode change has already succeeded, and the exit
    // code of the command does not depend on the rescan.
    char host[256];
    if (gethostname(host, sizeof host) != 0) {
        fprintf(stderr, "WARNING: Unable to get the local host name.\n");
        fprintf(stderr, "         Attempt to refresh meta-data disk paths failed.\n\n");
        return;
    }
    char reason[FSMPM_REASON_LEN] = "";
    int fd = FsmPMConnect(host, reason, sizeof reason);
    if (fd < 0) {
        fprintf(stderr, "WARNING: Unable to connect to FSMPM - %s.\n", reason);
        fprintf(stderr, "         Attempt to refresh meta-data disk paths failed.\n\n");
        return;
    }
    fprintf(stderr, "Refreshing paths to meta-data disks");
    if (FsmPMDiskRescan(fd, reason, 1) != 0) {
        fprintf(stderr, "\nWARNING: Disk rescan error - %s.\n", reason);
        fprintf(stderr, "         Attempt to refresh meta-data disk paths failed.\n\n");
    }
    close(fd);
}

}  // namespace

int QvHamgrMain(int argc, char **argv)
{
    // tcgetsid succeeds only when descriptor 0 is the controlling terminal of this process, so a
    // run with its input from a pipe or /dev/null counts as not interactive.
    bool interactive = tcgetsid(0) >= 0;
    const char *prog = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    bool machine = false;
    Verbose = 0;
    int i = 1;
    // Stops at the first argument that is not -m or -v. That is how "--primary" gets to the word
    // table instead of being taken for an option.
    for (; i < argc; i++) {
        if (strcmp(argv[i], "-m") == 0)
            machine = true;
        else if (strcmp(argv[i], "-v") == 0)
            Verbose++;
        else
            break;
    }
    const Word *w = nullptr;
    if (i < argc) {
        for (const Word &k : kWords)
            if (strcmp(argv[i], k.word) == 0)
                w = &k;
        bool force = w && w->cmd == HM_FORCE_SMITH;
        int need = force ? 2 : 1;
        // The argument count is tested first, so argv[i + 1] is read only when it exists. "status"
        // needs one argument left and "force smith" two; "status x" has two and ends in the usage
        // text.
        if (w && (argc - i != need || (force && strcmp(argv[i + 1], "smith") != 0)))
            w = nullptr;
    }
    if (!w) {
        Usage(prog);
        return 255;
    }
    if (w->cmd == HM_SET_PRIMARY && interactive) {
        fprintf(stderr,
                "The %s '--' commands are exclusively for system-internal\nfunctions, and must not be run "
                "interactively.\n",
                prog);
        return 255;
    }
    if (ZrGetEuid() != 0) {
        fprintf(stderr, "Insufficient administrative privileges.\n");
        return 1;
    }
    hm_log_fn previous = HmSetLog(CmdLog);
    // Puts the previous log hook back on each return below, which matters when the command runs
    // inside a larger process.
    struct Restore {
        hm_log_fn fn;
        ~Restore() { HmSetLog(fn); }
    } restore{previous};
    HmSetDebugDir(GetZrfsDebugDir());

    hmstate st{};
    char marker[512];
    struct stat sb;
    // Without the marker the answer is made up here and counts as success (0); the daemon is not
    // contacted, so it need not be running.
    if (ZrHostPath("/usr/dorq/install/.qvtw_ha_configured", marker, sizeof marker) != 0 || stat(marker, &sb) != 0) {
        st.hm_lmode = HM_MODE_DEFAULT;
        st.hm_lstatus = HM_STAT_UNCONFIGURED;
        st.hm_pmode = HM_MODE_DEFAULT;
        st.hm_pstatus = HM_STAT_UNKNOWN;
        PrintState(st, machine);
        return 0;
    }
    hm_peer_t peer;
    std::string peer_file = std::string(GetZrfsConfigDir()) + "/ha_peer";
    hm_peer_init(&peer, peer_file.c_str());
    uint16_t port;
    // Only the port is taken from the peer file. The request itself goes to this host's loopback
    // address, never to the peer.
    hm_peer_get(&peer, nullptr, nullptr, &port);
    in46addr_t lo;
    GetLoopbackAddr(&lo);
    char reason[HAMGR_REASON_LEN] = "";
    int fd = hm_connect(&lo, port, reason);
    if (fd < 0) {
        fprintf(stderr, "******Failed to connect to qvhamgr_daemon: %s\n", reason);
        PrintError(machine);
        return 1;
    }
    // Compares the word because the command code is the same as for "status". The marker must go
    // before the request is sent: the daemon looks for it while handling that request, and would
    // otherwise answer with failed-startup once more.
    if (strcmp(w->word, "clear") == 0) {
        const char *e = ZrGetenv("HA_IDLE_FAILED_STARTUP");
        std::string m = e && *e ? std::string(e) : std::string(GetZrfsRoot()) + "/install/.ha_idle_failed_startup";
        (void)unlink(m.c_str());
    }
    if (w->cmd == HM_FORCE_SMITH) {
        // The node resets here when the monitor allows it; a return means it did not.
        int cfd = ZrIoctlOpen(ZRFSCTL_DEVICE0, O_RDWR);
        // Whether or not the device opened, the request still goes to the daemon below, which
        // tries the reset itself and answers 3/20 if it is still there to answer.
        if (cfd >= 0) {
            (void)ZrIoctl(cfd, MON_SMITH, nullptr);
            ZrIoctlClose(cfd);
        }
    }
    int rc;
    int reachable = 0;
    bool caution = false;
    // Going back to default needs the mode held before the change, so the status is asked first.
    // Each request uses a connection of its own, hence the second connect.
    if (w->cmd == HM_SET_MODE && w->mode == HM_MODE_DEFAULT) {
        int first = hm_cmd_req(fd, &st, &reachable, HM_GET_STATUS, HM_FLAG_LOCAL, 0, reason);
        bool was_single = first == 0 && st.hm_lmode == HM_MODE_SINGLE;
        close(fd);
        fd = hm_connect(&lo, port, reason);
        if (fd < 0) {
            fprintf(stderr, "******Failed 2nd connect to qvhamgr_daemon: %s\n", reason);
            PrintError(machine);
            return 1;
        }
        rc = hm_cmd_req(fd, &st, &reachable, HM_SET_MODE, HM_FLAG_LOCAL, HM_MODE_DEFAULT, reason);
        // The rescan and the caution are for a server that really left single mode; a failed
        // change, or default set from another mode, prints neither.
        caution = rc == 0 && was_single;
    } else {
        rc = hm_cmd_req(fd, &st, &reachable, w->cmd, HM_FLAG_LOCAL, w->mode, reason);
    }
    close(fd);
    if (caution) {
        RefreshFsmDisks();
        printf("\n***************************************************************\n");
        printf("CAUTION: Before attempting to start Quelvorn on the secondary\n         MDC, verify that the HA "
               "shared file system is\n         activated on this MDC and has access to all of its\n         "
               "disks.\n");
        printf("***************************************************************\n\n");
    }
    // A positive rc means that the daemon answered but did not do the command: the reason is
    // printed and the state still follows. A negative rc means that the exchange failed and there
    // is no state to print.
    if (rc > 0)
        fprintf(stderr, w->fail, reason);
    // "--primary" reports any failure by its reason and exit code 1 alone, with no state lines.
    if (w->cmd == HM_SET_PRIMARY && rc != 0) {
        if (rc < 0)
            fprintf(stderr, w->fail, reason);
        return 1;
    }
    if (rc < 0) {
        fprintf(stderr, "******Failed communication with qvhamgr_daemon [%d]\n", rc);
        PrintError(machine);
        return 1;
    }
    PrintState(st, machine);
    return rc == 0 ? 0 : 1;
}
