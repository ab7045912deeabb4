// The probe's collector over 1, 4 and 16 stand-in hosts with 32 to 1024
// disks each, beside the same list requests made directly through the
// administration library in the same run (one connection per host: the
// host's facts, its disk list in batches of 32, its manager list); and the
// cost of each unreachable start host, beside direct connect attempts to the
// same hosts. Rounds alternate, each contender alone (bench_common.h).
#include <benchmark/benchmark.h>
#include "bench/bench_common.h"
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include "libfsmcomm/fsmconnect.h"
#include "libqvadmin/qvaprobe.h"
#include "sim/sim.h"
#include "sim/sim_hostnames.h"

namespace {

struct Host {
    std::string name;
    SimAltPmap alt;
    SimPortMapper pm;
};

// Stand-ins of n hosts, qvhost10 and up, on one alternate port.
struct Site {
    std::vector<std::unique_ptr<Host>> hosts;
    uint16_t altport = 0;
    bool ok = true;
    Site(int n, int disks)
    {
        // Each site has its own alternate port; a process keeps the first it used.
        alt_forget_port();
        for (int i = 0; i < n && ok; i++) {
            auto h = std::make_unique<Host>();
            h->name = "qvhost" + std::to_string(10 + i);
            std::string ip = "127.0.0." + std::to_string(10 + i);
            ok = h->pm.Start(0, ip.c_str()) == 0 && h->alt.Start(altport, ip.c_str()) == 0;
            altport = h->alt.Port();
            h->alt.pm_port = h->pm.Port();
            for (int d = 0; d < disks; d++) {
                zrfsdsklabel_t l{};
                snprintf(l.zrdi_name, sizeof l.zrdi_name, "%s_d%d", h->name.c_str(), d);
                snprintf(l.zrdi_serial_number, sizeof l.zrdi_serial_number, "S%d", d);
                snprintf(l.zrdi_inquiry_string, sizeof l.zrdi_inquiry_string, "QVBENCH DISK %d", d % 4);
                l.zrdi_size = 1u << 20;
                l.zrdi_sectorsize = 512;
                h->pm.AddDisk(l);
            }
            hosts.push_back(std::move(h));
        }
    }
};

// The collector over the given start hosts; seconds.
double probe(std::vector<std::string> &names, uint16_t altport)
{
    std::vector<char *> argv;
    for (auto &n : names)
        argv.push_back(n.data());
    QVAQVPStatus_t s{};
    s.root = json_object();
    s.get_disks = 1;
    s.hostnames = argv.data();
    s.num_hostnames = static_cast<int>(argv.size());
    s.altport = altport;
    char err[QVA_REASON_LEN];
    auto t0 = qvbench::clk::now();
    int rc = QVAdmin_QvProbe(&s, err, sizeof err);
    double secs = qvbench::seconds(t0, qvbench::clk::now());
    json_decref(s.root);
    if (rc != 0)
        fprintf(stderr, "probe failed: %s\n", err);
    return secs;
}

// The same requests made directly; seconds.
double direct(std::vector<std::string> &names, uint16_t altport)
{
    auto t0 = qvbench::clk::now();
    std::vector<QVADiskStat_t> batch(QVAPROBE_DISK_BATCH);
    char reason[QVA_REASON_LEN];
    for (auto &n : names) {
        int ns = QVAdmin_NSConnectMsecs(n.data(), reason, 1000, altport);
        if (ns < 0)
            continue;
        QVAQvfsVersion_t v;
        int primary;
        QVAPlatformInfo_t pi;
        char os[256];
        QVAHostOSVersion_t osv = {os, sizeof os};
        QVAHAMgrStatus_t ha;
        (void)QVAdmin_NSGetQvfsVersion(ns, &v);
        (void)QVAdmin_NSCheckPrimary(ns, &primary);
        (void)QVAdmin_NSGetPlatformInfo(ns, &pi);
        (void)QVAdmin_GetHostOSVersion(ns, &osv, reason, sizeof reason);
        (void)QVAdmin_GetHAMgrStatus(ns, &ha, reason, sizeof reason);
        int got = 0, chk = 0;
        for (int idx = 0; QVAdmin_NSGetDisks(ns, idx, QVAPROBE_DISK_BATCH, batch.data(), &got, &chk, reason) == 0 &&
                          got > 0;
             idx += got) {
        }
        QVAFsmList_t e;
        for (int o = 0; QVAdmin_NSListFsm(ns, o, &e, reason) == 0; o++) {
        }
        (void)QVAdmin_NSDisconnect(ns);
    }
    return qvbench::seconds(t0, qvbench::clk::now());
}

struct Library {
    Library()
    {
        ZrNetInstall(simhostnames::SimHostNames());
        QVAdmin_Init();
    }
};

void BM_Probe(benchmark::State &state)
{
    static Library lib;
    Site site(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (!site.ok) {
        state.SkipWithError("stand-ins did not start");
        return;
    }
    std::vector<std::string> names;
    for (auto &h : site.hosts)
        names.push_back(h->name);
    qvbench::compare(state, 1, 3,
                     {{"probe", [&] { return probe(names, site.altport); }},
                      {"direct", [&] { return direct(names, site.altport); }}});
}
BENCHMARK(BM_Probe)
    ->ArgsProduct({{1, 4, 16}, {32, 256, 1024}})
    ->ArgNames({"hosts", "disks"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One reachable host with 32 disks and k start hosts where nothing listens
// (qvhost60 and up): the probe's time per unreachable host, beside a direct
// connect attempt to each.
void BM_ProbeUnreachable(benchmark::State &state)
{
    static Library lib;
    Site site(1, 32);
    if (!site.ok) {
        state.SkipWithError("stand-ins did not start");
        return;
    }
    int k = static_cast<int>(state.range(0));
    std::vector<std::string> names = {site.hosts[0]->name}, reachable = names;
    for (int i = 0; i < k; i++)
        names.push_back("qvhost" + std::to_string(60 + i));
    std::vector<double> base, with;
    qvbench::compare(state, 1, 3,
                     {{"probe", [&] {
                           base.push_back(probe(reachable, site.altport));
                           double s = probe(names, site.altport);
                           with.push_back(s);
                           return s;
                       }},
                      {"direct", [&] { return direct(names, site.altport); }}});
    state.counters["probe_ms_per_unreachable"] = (qvbench::pct(with, 0.5) - qvbench::pct(base, 0.5)) * 1e3 / k;
}
BENCHMARK(BM_ProbeUnreachable)->Arg(1)->Arg(4)->ArgName("unreachable")->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
