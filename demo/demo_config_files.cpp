// Writes a manager list and a variables file into a configuration directory,
// reads both back, and shows the port range and a few value conversions.
#include <cstdio>
#include <string>
#include "libutil/zrcfgfile.h"
#include "libutil/zrfile.h"
#include "libutil/zrpanic.h"
#include "libutil/zropts.h"

// Writes two kinds of file into the given directory and reads each back through a new handle, so
// the printed values come from disk and not from the handle that wrote them. Each file is
// therefore closed with saving before it is opened again. Failures go through fail, which prints
// the code and returns 1, so main can end with its result at the first one.
static int fail(const char *what, int rc)
{
    fprintf(stderr, "%s failed: %d\n", what, rc);
    return 1;
}

int main(int argc, char **argv)
{
    set_caller_name(argv[0]);
    if (argc != 2) {
        fprintf(stderr, "usage: %s <configuration directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int rc = QvfsMkPath(dir.c_str());
    if (rc != 0)
        return fail("make directory", rc);

    // Manager list: two managers, one with a priority and a comment.
    FsmListHndl_t *h = nullptr;
    if ((rc = FsmListOpenAt(dir.c_str(), &h, QVFS_FLGS_RDWR_CREATE)) != 0)
        return fail("open fsmlist", rc);
    // Starts zeroed so that the fields not set below are 0.
    FsmListEnt_t ent = {};
    snprintf(ent.FsmName, sizeof ent.FsmName, "%s", "qvfs1");
    ent.Priority = 5;
    snprintf(ent.Comment, sizeof ent.Comment, "%s", "primary archive");
    if ((rc = FsmListInsert(h, -1, &ent)) != 0)
        return fail("insert", rc);
    // The 1 asks for the list to be saved; the close after the read-only pass gives 0.
    if ((rc = FsmListClose(h, 1)) != 0)
        return fail("save fsmlist", rc);
    // Takes the directory and not the handle, so the first entry must already be saved by the
    // close above.
    if (FsmListAddNameAt(dir.c_str(), "scratch") != 0)
        return fail("add name", -1);

    if ((rc = FsmListOpenAt(dir.c_str(), &h, QVFS_FLG_READ)) != 0)
        return fail("reopen fsmlist", rc);
    printf("fsmlist:\n");
    // The first nonzero result ends the list. An entry with an empty name is skipped and does not
    // end it.
    for (int i = 0; FsmListRead(h, i, &ent) == 0; i++)
        if (ent.FsmName[0] != '\0')
            printf("  %-8s priority %d\n", ent.FsmName, ent.Priority);
    (void)FsmListClose(h, 0);

    // Variables file: later lines refer to earlier ones.
    const std::string vars = dir + "/demo.conf";
    QvfsCfg_t *cfg = nullptr;
    char err[256];
    if ((rc = QvfsCfgOpen(vars.c_str(), QVFS_FLGS_RDWR_CREATE, QVFSCFG_TYPE_NAMEVAL, &cfg, err, sizeof err)) != 0)
        return fail(err, rc);
    // Values are arrays of strings ended by a null pointer. ${ROOT} is stored as plain text that
    // refers to the first variable, which is why ROOT is inserted before LOGS.
    const char *root[] = {"/srv/qv", nullptr};
    const char *logs[] = {"${ROOT}/logs", nullptr};
    const char *limit[] = {"64m", nullptr};
    // The chain stops at the first failed insert, so err still holds that insert's message. The
    // separate results are not kept, hence the fixed code.
    if (QvfsCfgInsert(cfg, -1, "ROOT", root, "install root", err, sizeof err) != 0 ||
        QvfsCfgInsert(cfg, -1, "LOGS", logs, nullptr, err, sizeof err) != 0 ||
        QvfsCfgInsert(cfg, -1, "LOGLIMIT", limit, nullptr, err, sizeof err) != 0)
        return fail(err, 22);
    if ((rc = QvfsCfgClose(&cfg, 1, err, sizeof err)) != 0)
        return fail(err, rc);

    void *gv = gvar_open(vars.c_str(), 0);
    const char *logdir = gvar_get(gv, "LOGS");
    const char *lim = gvar_get(gv, "LOGLIMIT");
    int64_t bytes = 0;
    char pretty[16];
    // StrToInt64 reports success as true, unlike the calls above where 0 is success. It stands
    // last so that it is not reached with a null lim.
    if (logdir == nullptr || lim == nullptr || !StrToInt64(lim, &bytes))
        return fail("variables", -1);
    pretty_print_space(pretty, sizeof pretty, PRETTY_BINARY, (uint64_t)bytes);
    printf("variables: LOGS=%s LOGLIMIT=%s (%lld bytes, %s)\n", logdir, lim, (long long)bytes, pretty);
    // The strings were handed out by gv, so they go back to it after their last use and before it
    // is closed.
    gvar_release(gv, logdir);
    gvar_release(gv, lim);
    gvar_close(gv);

    uint16_t lo = 0, hi = 0, alt = 0;
    genportrange_at(dir.c_str(), &lo, &hi, &alt, 0);
    printf("port range: %u-%u, alternate port map %u\n", lo, hi, alt);
    return 0;
}
