// Runs qv_dmap, built over the fake SCSI target, as a program: the LUN from
// a description, the labelling command a script under a scratch host root,
// the answers on standard input; what it printed, its status and what the
// LUN holds afterwards come back.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using Range = std::pair<uint64_t, uint64_t>;

struct DmapRan {
    int status = -1;
    std::string out, err;
    std::vector<Range> mapped;      // the LUN's mapped ranges afterwards
    std::vector<Range> unmaps;      // UNMAPs sent, in order
    int status_requests = 0;        // GET LBA STATUS commands sent
};

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct DmapTest : ::testing::Test {
    std::string dir;
    // The LUN's description (see qv_dmap_fake.cpp); tests append directives.
    std::string lun = "lun /dev/sdq halbrek\n";
    // False: the program reaches the host's real devices instead.
    bool over_fake = true;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvdmap.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        label_lines({"ZrfsDisk_UNKNOWN /dev/sdx", "qvfs1_d0 /dev/sdq"});
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string label_cmd() const { return dir + "/root/usr/zrfs/bin/zrlabel"; }

    // The labelling command prints these lines.
    void label_lines(const std::vector<std::string> &lines, mode_t mode = 0755)
    {
        std::filesystem::create_directories(dir + "/root/usr/zrfs/bin");
        std::ofstream s(label_cmd());
        s << "#!/bin/sh\ncat <<'QVEOF'\n";
        for (auto &l : lines)
            s << l << "\n";
        s << "QVEOF\n";
        s.close();
        chmod(label_cmd().c_str(), mode);
    }

    // Runs "qv_dmap args..." with input on standard input; clock_step > 0
    // moves the wall clock that many seconds at each reading.
    DmapRan run(const std::vector<std::string> &args, const std::string &input = "", int clock_step = 0)
    {
        std::ofstream(dir + "/lun") << lun;
        std::ofstream(dir + "/stdin") << input;
        std::filesystem::remove(dir + "/state");
        pid_t pid = fork();
        if (pid == 0) {
            if (over_fake) {
                setenv("QVDMAP_FAKE", (dir + "/lun").c_str(), 1);
                setenv("QVDMAP_STATE", (dir + "/state").c_str(), 1);
            }
            setenv("QVDMAP_HOST_ROOT", (dir + "/root").c_str(), 1);
            if (clock_step > 0)
                setenv("QVDMAP_CLOCK_STEP", std::to_string(clock_step).c_str(), 1);
            int in = open((dir + "/stdin").c_str(), O_RDONLY);
            int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(98);
            std::vector<std::string> a = args;
            a.insert(a.begin(), "qv_dmap");
            std::vector<char *> argv;
            for (auto &s : a)
                argv.push_back(s.data());
            argv.push_back(nullptr);
            execv(QV_DMAP_FAKE_BIN, argv.data());
            _exit(97);
        }
        DmapRan r;
        int ws = 0;
        EXPECT_EQ(waitpid(pid, &ws, 0), pid);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        r.out = slurp(dir + "/stdout");
        r.err = slurp(dir + "/stderr");
        std::istringstream st(slurp(dir + "/state"));
        std::string key;
        while (st >> key) {
            if (key == "cdb") {
                std::string op, sa;
                st >> op >> sa;
                r.status_requests += op == "9e" && sa == "12";
                continue;
            }
            Range x;
            st >> x.first >> x.second;
            (key == "mapped" ? r.mapped : r.unmaps).push_back(x);
        }
        return r;
    }
};

inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
