// Stand-in manager for the demo.
//   sim_fsmd [--port N] [--caps N] [--portfile PATH]
// Writes its port to the port file once listening; runs until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include "sim/sim.h"

static volatile sig_atomic_t done = 0;
static void on_signal(int) { done = 1; }

int main(int argc, char **argv)
{
    SimManager fsm;
    int port = 0;
    const char *portfile = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--port" && v) {
            port = atoi(v);
            i++;
        } else if (a == "--caps" && v) {
            fsm.capabilities = static_cast<uint32_t>(strtoul(v, nullptr, 0));
            i++;
        } else if (a == "--portfile" && v) {
            portfile = v;
            i++;
        } else {
            fprintf(stderr, "usage: sim_fsmd [--port N] [--caps N] [--portfile PATH]\n");
            return 2;
        }
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    if (fsm.Start(static_cast<uint16_t>(port)) != 0) {
        perror("sim_fsmd: listen");
        return 1;
    }
    printf("sim_fsmd: manager on 127.0.0.1:%u\n", fsm.Port());
    fflush(stdout);
    if (portfile) {
        std::string tmp = std::string(portfile) + ".tmp";
        FILE *f = fopen(tmp.c_str(), "w");
        if (!f)
            return 1;
        fprintf(f, "%u\n", fsm.Port());
        fclose(f);
        rename(tmp.c_str(), portfile);
    }
    while (!done)
        pause();
    fsm.Stop();
    auto msgs = fsm.Messages();
    printf("sim_fsmd: %zu messages received:", msgs.size());
    for (auto &m : msgs)
        printf(" class %u type %u;", m.msgclass, m.type);
    printf("\n");
    return 0;
}
