// Stand-in port mapper with its alternate port map, for the demo.
//   sim_pmd [--altport N] [--manager NAME=PORT]... [--service NAME[@CLUSTER[/DOMAIN]]=TYPE:PORT]...
//           [--disk NAME=DEVICE[:SECTORS]]... [--cctl FSNAME=RIGHTS[:STATUS]]... [--secret-file PATH]
//           [--portfile PATH] [--kernel-client] [--host N] [--address A] [--nic MAC=ADDR]...
// --disk NAME=DEVICE:SECTORS: a labelled disk this host reaches, its
// file-system area from 1 MiB on.
// --kernel-client: once listening, gives the kernel client of this host its
// client information, pool threads and port-mapper connection, as the port
// mapper of a real host does, through the control device; --host N makes
// this host qvhostN (127.0.0.N) to the manager.
// --address A: the port mapper is also reached at A (a loopback address
// standing for this host to others), on the same port and with the same
// answers, as the other hosts' proxy clients reach it.
// --nic MAC=ADDR: the interface address the kernel client is given for that
// hardware address (12 hex digits).
// Writes "ALTPORT PMPORT" to the port file once listening (after the kernel
// client's set-up); runs until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <arpa/inet.h>
#include "sim/sim.h"
#include "sim/sim_kcsetup.h"


int main(int argc, char **argv)
{
    SimAltPmap alt;
    SimPortMapper pm;
    int altport = 0;
    const char *portfile = nullptr;
    bool kernel_client = false;
    int host = 1;
    const char *address = nullptr;
    std::string secret;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--altport" && v) {
            altport = atoi(v);
            i++;
        } else if (a == "--manager" && v) {
            std::string m = v;
            size_t eq = m.find('=');
            if (eq == std::string::npos) {
                fprintf(stderr, "sim_pmd: --manager NAME=PORT\n");
                return 2;
            }
            pm.AddManager(m.substr(0, eq), static_cast<uint16_t>(atoi(m.c_str() + eq + 1)));
            i++;
        } else if (a == "--service" && v) {
            std::string m = v;
            size_t eq = m.find('='), colon = m.find(':', eq == std::string::npos ? 0 : eq);
            if (eq == std::string::npos || colon == std::string::npos) {
                fprintf(stderr, "sim_pmd: --service NAME[@CLUSTER[/DOMAIN]]=TYPE:PORT\n");
                return 2;
            }
            SimPortMapper::Service sv;
            std::string full = m.substr(0, eq);
            size_t at = full.find('@');
            sv.name = full.substr(0, at);
            if (at != std::string::npos) {
                std::string rest = full.substr(at + 1);
                size_t slash = rest.find('/');
                sv.cluster = rest.substr(0, slash);
                if (slash != std::string::npos)
                    sv.addom = rest.substr(slash + 1);
            }
            sv.type = static_cast<uint16_t>(atoi(m.c_str() + eq + 1));
            sv.port = static_cast<uint16_t>(atoi(m.c_str() + colon + 1));
            sv.pid = 20000 + sv.port % 1000;
            sv.addr.s6_addr[10] = sv.addr.s6_addr[11] = 0xff;
            sv.addr.s6_addr[12] = 127;
            sv.addr.s6_addr[15] = 1;
            sv.is_managed = 1;
            sv.has_lpm = true;
            sv.lpm.state = 2;
            sv.lpm.launch_count = 1;
            pm.AddService(sv);
            i++;
        } else if (a == "--disk" && v) {
            std::string m = v;
            size_t eq = m.find('=');
            if (eq == std::string::npos) {
                fprintf(stderr, "sim_pmd: --disk NAME=DEVICE[:SECTORS]\n");
                return 2;
            }
            std::string dev = m.substr(eq + 1);
            uint64_t sectors = 0;
            size_t colon = dev.rfind(':');
            if (colon != std::string::npos) {
                char *end = nullptr;
                sectors = strtoull(dev.c_str() + colon + 1, &end, 0);
                if (*end != '\0' || sectors == 0) {
                    fprintf(stderr, "sim_pmd: --disk NAME=DEVICE[:SECTORS]\n");
                    return 2;
                }
                dev.resize(colon);
            }
            zrfsdsklabel_t d = {};
            zrdi_set_text(d.zrdi_name, sizeof d.zrdi_name, m.substr(0, eq).c_str());
            zrdi_set_text(d.zrdi_blkdevname, sizeof d.zrdi_blkdevname, dev.c_str());
            zrdi_set_text(d.zrdi_rawdevname, sizeof d.zrdi_rawdevname, dev.c_str());
            zrdi_set_text(d.zrdi_inquiry_string, sizeof d.zrdi_inquiry_string, "SIM VIRTUAL DISK");
            zrdi_set_text(d.zrdi_serial_number, sizeof d.zrdi_serial_number, ("SIM-" + m.substr(0, eq)).c_str());
            d.zrdi_size = 2097152;
            d.zrdi_sectorsize = 512;
            if (sectors != 0) {
                d.zrdi_size = sectors;
                d.zrdi_vhsize = 1048576;
                d.zrdi_path_state = SIM_PATH_ACTIVE;
            }
            pm.AddDisk(d);
            i++;
        } else if (a == "--cctl" && v) {
            std::string m = v;
            size_t eq = m.find('=');
            if (eq == std::string::npos) {
                fprintf(stderr, "sim_pmd: --cctl FSNAME=RIGHTS[:STATUS]\n");
                return 2;
            }
            char *end = nullptr;
            uint64_t rights = strtoull(m.c_str() + eq + 1, &end, 0);
            uint32_t status = *end == ':' ? static_cast<uint32_t>(strtoul(end + 1, nullptr, 0)) : 0x2;
            pm.AddCctl(m.substr(0, eq), rights, status);
            i++;
        } else if (a == "--secret-file" && v) {
            FILE *f = fopen(v, "r");
            char line[256] = "";
            if (!f || !fgets(line, sizeof line, f)) {
                fprintf(stderr, "sim_pmd: cannot read %s\n", v);
                return 2;
            }
            fclose(f);
            secret = line;
            pm.SetSecret(line);
            i++;
        } else if (a == "--portfile" && v) {
            portfile = v;
            i++;
        } else if (a == "--kernel-client") {
            kernel_client = true;
        } else if (a == "--host" && v) {
            host = atoi(v);
            i++;
        } else if (a == "--address" && v) {
            in_addr probe{};
            if (inet_pton(AF_INET, v, &probe) != 1 || (ntohl(probe.s_addr) >> 24) != 127) {
                fprintf(stderr, "sim_pmd: --address takes a loopback IPv4 address\n");
                return 2;
            }
            address = v;
            i++;
        } else if (a == "--nic" && v) {
            std::string m = v;
            size_t eq = m.find('=');
            in6_addr addr{};
            in_addr v4{};
            if (eq == std::string::npos || inet_pton(AF_INET, m.c_str() + eq + 1, &v4) != 1) {
                fprintf(stderr, "sim_pmd: --nic MAC=ADDR\n");
                return 2;
            }
            addr.s6_addr[10] = addr.s6_addr[11] = 0xff;
            memcpy(&addr.s6_addr[12], &v4, 4);
            std::string mac = m.substr(0, eq);
            pm.Edit([&](SimPortMapper::State &s) { s.kclient.nics.emplace_back(mac, addr); });
            i++;
        } else {
            fprintf(stderr, "usage: sim_pmd [--altport N] [--manager NAME=PORT]... [--service NAME=TYPE:PORT]... "
                            "[--disk NAME=DEVICE[:SECTORS]]... [--cctl FSNAME=RIGHTS[:STATUS]]... [--secret-file PATH] "
                            "[--portfile PATH] [--kernel-client] [--host N] [--address A] [--nic MAC=ADDR]...\n");
            return 2;
        }
    }
    SimBlockStopSignals();
    if (pm.Start(0) != 0 || alt.Start(static_cast<uint16_t>(altport)) != 0) {
        perror("sim_pmd: listen");
        return 1;
    }
    alt.pm_port = pm.Port();
    // The same port mapper at this host's other address: a copy of what it
    // was told (no request has reached either yet).
    SimPortMapper outer;
    if (address != nullptr) {
        SimPortMapper::State copy;
        pm.Edit([&](SimPortMapper::State &s) { copy = s; });
        outer.Edit([&](SimPortMapper::State &s) { s = copy; });
        outer.SetSecret(secret);
        if (outer.Start(pm.Port(), address) != 0) {
            perror("sim_pmd: listen at --address");
            alt.Stop();
            pm.Stop();
            return 1;
        }
    }
    printf("sim_pmd: alternate port map on 127.0.0.1:%u, port mapper on 127.0.0.1:%u\n", alt.Port(), pm.Port());
    fflush(stdout);
    std::string why;
    if (kernel_client && SimKcSetup(pm.Port(), 40, host, &why) != 0) {
        fprintf(stderr, "sim_pmd: the kernel client was not set up: %s\n", why.c_str());
        alt.Stop();
        pm.Stop();
        return 1;
    }
    if (portfile &&
        !SimWritePortFile(portfile, std::to_string(alt.Port()) + " " + std::to_string(pm.Port()) + "\n"))
        return 1;
    SimWaitStopSignal();
    outer.Stop();
    alt.Stop();
    pm.Stop();
    auto msgs = pm.Messages();
    printf("sim_pmd: %zu messages received:", msgs.size());
    for (auto &m : msgs)
        printf(" 0x%x%s", m.code, m.code == 0x13 ? " (authentication opening)" : m.name.empty() ? "" : (" " + m.name).c_str());
    printf("; %d authenticated\n", pm.auth_successes.load());
    return 0;
}
