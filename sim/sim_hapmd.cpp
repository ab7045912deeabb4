// Stand-in port mapper of one server of an HA pair, for the pair test:
//   sim_hapmd --altport N --record PATH
// Listens on 127.0.0.1; appends "primary-check" and "hamon-op N" lines to
// the record as the HA daemon asks, "authenticated" once a sender answered
// the challenge and "auth-failed" for one that did not (the record is written
// after the answer); operation 4 makes it report this server primary. With a shared secret in the configuration directory every
// connection authenticates, as the real port mapper's do. Runs until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <fstream>
#include "authlib/qvauth.h"
#include "sim/sim.h"

static volatile sig_atomic_t done = 0;
static void on_signal(int) { done = 1; }

int main(int argc, char **argv)
{
    SimAltPmap alt;
    SimPortMapper pm;
    int altport = 0;
    const char *record = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--altport") == 0)
            altport = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--record") == 0)
            record = argv[i + 1];
    }
    if (auth_secret_present()) {
        char path[1024];
        auth_secret_path(path, sizeof path);
        std::ifstream in(path);
        std::string line;
        if (!std::getline(in, line) || line.empty()) {
            fprintf(stderr, "sim_hapmd: the shared secret %s cannot be read\n", path);
            return 2;
        }
        pm.SetSecret(line);
    }
    if (!record || pm.Start() != 0 || alt.Start(static_cast<uint16_t>(altport)) != 0) {
        fprintf(stderr, "sim_hapmd: --altport N --record PATH\n");
        return 2;
    }
    alt.pm_port = pm.Port();
    pm.ha_primary = 0;
    pm.primary_on_op4 = true;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    size_t seen = 0;
    int failures = 0;
    bool told = false;
    while (!done) {
        if (!told && pm.auth_successes.load() > 0)
            if (FILE *f = fopen(record, "a")) {
                fprintf(f, "authenticated\n");
                fclose(f);
                told = true;
            }
        for (; failures < pm.auth_failures.load(); failures++)
            if (FILE *f = fopen(record, "a")) {
                fprintf(f, "auth-failed\n");
                fclose(f);
            }
        auto msgs = pm.Messages();
        for (; seen < msgs.size(); seen++) {
            const SimMsg &m = msgs[seen];
            std::string line;
            if (m.code == PORTMAP_HA_CHECK_PRIMARY) {
                line = "primary-check";
            } else if (m.code == PORTMAP_HAMON_OP) {
                FsmPortMap rec;
                if (FsmPortMapDecode(m.bytes.data(), m.bytes.size(), &rec) != 0)
                    continue;
                line = "hamon-op " + std::to_string(rec._data32);
            } else {
                continue;
            }
            if (FILE *f = fopen(record, "a")) {
                fprintf(f, "%s\n", line.c_str());
                fclose(f);
            }
        }
        usleep(20000);
    }
    return 0;
}
