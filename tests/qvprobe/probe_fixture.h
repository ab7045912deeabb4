// Stand-ins of a small installation for the probe run as a program: hosts
// localhost and qvhost2 to qvhost4 (127.0.0.1 to .4), each with an alternate
// port map on one common port, a port mapper and a heartbeat answer; managers
// on 127.0.0.1 found through the port mapper of the host that lists them.
// The report is judged by jq and by the committed schema.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include "libfsmcomm/fsmconnect.h"
#include "sim/sim.h"
#include "tests/support/outside_tools.h"

namespace probetest {

inline in6_addr Mapped(uint8_t d, uint8_t a = 127, uint8_t b = 0, uint8_t c = 0)
{
    in6_addr x{};
    x.s6_addr[10] = x.s6_addr[11] = 0xff;
    x.s6_addr[12] = a;
    x.s6_addr[13] = b;
    x.s6_addr[14] = c;
    x.s6_addr[15] = d;
    return x;
}

struct SimHost {
    std::string ip;
    SimAltPmap alt;
    SimPortMapper pm;
    SimHeartbeat hb;
    ~SimHost()
    {
        alt.Stop();
        hb.Stop();
        pm.Stop();
    }
};

struct Ran {
    int status = -1;
    std::string out, err, file;     // file: the report's path
};

// A disk as a port mapper lists it.
inline zrfsdsklabel_t Disk(const std::string &name, const std::string &serial, const std::string &inquiry = "QVTEST THINDISK 0001",
                           uint64_t blocks = 2048, uint32_t sector = 512)
{
    zrfsdsklabel_t d{};
    snprintf(d.zrdi_name, sizeof d.zrdi_name, "%s", name.c_str());
    snprintf(d.zrdi_serial_number, sizeof d.zrdi_serial_number, "%s", serial.c_str());
    snprintf(d.zrdi_inquiry_string, sizeof d.zrdi_inquiry_string, "%s", inquiry.c_str());
    snprintf(d.zrdi_controller_name, sizeof d.zrdi_controller_name, "default");
    snprintf(d.zrdi_blkdevname, sizeof d.zrdi_blkdevname, "/dev/sd%s", name.c_str());
    snprintf(d.zrdi_rawdevname, sizeof d.zrdi_rawdevname, "/dev/sg%s", name.c_str());
    d.zrdi_size = blocks;
    d.zrdi_sectorsize = sector;
    d.zrdi_vhsize = 1024;
    d.zrdi_path_state = 1;
    return d;
}

class ProbeTest : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<SimHost>> hosts;    // hosts[n] is 127.0.0.(n + 1)
    std::vector<std::unique_ptr<SimManager>> managers;
    uint16_t altport = 0;
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvprobe.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // One alternate port for every host: the first host's port must be
        // free on the others' addresses too.
        for (int attempt = 0; attempt < 8 && altport == 0; attempt++) {
            hosts.clear();
            bool ok = true;
            for (int n = 1; n <= 4 && ok; n++) {
                auto h = std::make_unique<SimHost>();
                h->ip = "127.0.0." + std::to_string(n);
                ok = h->hb.Start(h->ip.c_str()) == 0 && h->pm.Start(0, h->ip.c_str()) == 0 &&
                     h->alt.Start(n == 1 ? 0 : hosts[0]->alt.Port(), h->ip.c_str()) == 0;
                h->alt.pm_port = h->pm.Port();
                h->alt.hb_port = h->hb.Port();
                hosts.push_back(std::move(h));
            }
            if (ok)
                altport = hosts[0]->alt.Port();
        }
        ASSERT_NE(altport, 0);
    }
    void TearDown() override
    {
        hosts.clear();
        managers.clear();
        std::filesystem::remove_all(dir);
    }

    SimHost &Host(int n) { return *hosts[size_t(n - 1)]; }

    // A manager of file system `name` listed by host n's port mapper at
    // 127.0.0.n, active or standing by.
    SimManager &AddFs(int n, const std::string &name, bool active, const SimAdminFixtures &fx = Stats())
    {
        managers.push_back(std::make_unique<SimManager>());
        SimManager &m = *managers.back();
        EXPECT_EQ(m.Start(), 0);
        m.SetFixtures(fx);
        Host(n).pm.AddManager(name, m.Port());
        Host(n).pm.Edit([&](SimPortMapper::State &st) {
            for (auto &s : st.services)
                if (s.name == name) {
                    s.addr = Mapped(uint8_t(n));
                    s.pri = active ? 0x8000 : 0;
                }
        });
        return m;
    }

    // A manager's statistics: 1000 blocks of 4096 bytes, 400 free, two
    // stripe groups (metadata and data) with one disk each, quotas on.
    static SimAdminFixtures Stats()
    {
        SimAdminFixtures fx;
        fx.fsstat.flags = VFSFSSTAT_FLAG_PARTITION_V2 | 0x80;
        fx.fsstat.clients = 2;
        fx.fsstat.partgroups = 2;
        fx.fsstat.devices = 2;
        fx.fsstat.fsblocksize = 4096;
        fx.fsstat.fstat_epoch = 1700000000ull * 1000000ull;
        fx.fsstat.total_blocks = 1000;
        fx.fsstat.blocks_free = 400;
        ATGetPartitionV2RD_t meta = {};
        meta.flags = 0x1 | 0x4 | 0x8 | 0x400;
        meta.total_blocks = 100;
        meta.free_blocks = 50;
        meta.stripe_breadth = 16;
        snprintf(meta.partname, sizeof meta.partname, "MetaFiles");
        ATGetPartitionV2RD_t data = {};
        data.flags = 0x1;
        data.total_blocks = 900;
        data.free_blocks = 350;
        data.rsvd_blocks = 10;
        data.stripe_breadth = 64;
        data.native_key_num = 1;
        snprintf(data.partname, sizeof data.partname, "DataFiles");
        fx.partitions = {meta, data};
        fx.natkeys = {{}, {0x766964656F000000ull}};     // "video"
        ATGetDeviceNameRD_t d0 = {}, d1 = {};
        d0.uniqid = 1;
        d0.partgroup = 0;
        snprintf(d0.fsmname, sizeof d0.fsmname, "qvdisk0");
        d1.uniqid = 2;
        d1.partgroup = 1;
        snprintf(d1.fsmname, sizeof d1.fsmname, "qvdisk1");
        fx.devices = {d0, d1};
        return fx;
    }

    // Runs the probe with -p and args; the report goes to a file (-o) unless
    // args name one or to_stdout.
    Ran Run(std::vector<std::string> args, bool to_stdout = false)
    {
        Ran r;
        r.file = dir + "/report.json";
        std::vector<std::string> argv = {QVPROBE_FAKE_BIN, "-p", std::to_string(altport)};
        argv.insert(argv.end(), args.begin(), args.end());
        bool has_o = false;
        for (auto &a : args)
            has_o |= a == "-o";
        if (!has_o && !to_stdout) {
            argv.push_back("-o");
            argv.push_back(r.file);
        }
        std::filesystem::remove(r.file);
        pid_t pid = fork();
        if (pid == 0) {
            int o = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int i = open("/dev/null", O_RDONLY);
            dup2(o, 1);
            dup2(e, 2);
            dup2(i, 0);
            std::vector<char *> v;
            for (auto &a : argv)
                v.push_back(const_cast<char *>(a.c_str()));
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = ReadWholeFile(dir + "/out");
        r.err = ReadWholeFile(dir + "/err");
        if (to_stdout) {
            r.file = dir + "/out";
        }
        return r;
    }

    // jq's answer to a filter over the report, compact, without the line end.
    std::string Jq(const Ran &r, const std::string &filter)
    {
        std::string out;
        int rc = RunShell("jq -c '" + filter + "' '" + r.file + "'", &out);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return rc == 0 ? out : "jq failed: " + out;
    }

    // The report against the committed schema; "" when it conforms.
    std::string SchemaErrors(const Ran &r)
    {
        std::string out;
        int rc = RunShell(std::string("/usr/bin/python3 -c 'import json,sys,jsonschema; "
                                      "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))' '") +
                              r.file + "' '" QVPROBE_SCHEMA "'",
                          &out);
        return rc == 0 ? "" : out;
    }
};

}  // namespace probetest
