// Through a real mount (zrfs_host serving the client over FUSE, the stand-in
// manager over two labelled disk files), beside references measured in the
// same run, each round alone and the order rotating:
// - metadata operations, each a round of its own over 1000 files: creating
//   them (open with O_CREAT|O_EXCL, close), stat() of each five times (the
//   client holds their attributes; every call reaches the host: it lets the
//   kernel cache nothing), opening and closing each, removing each, renaming
//   each, reading a directory of 1000 names five times; beside the same
//   harness on a plain FUSE passthrough of tmpfs (qvb_passthrough, served as
//   the mount is: timeouts 0, direct I/O, the same loop), on tmpfs itself
//   (/dev/shm), and beside the reference the client is held to: the
//   passthrough's time plus the manager round trips the operation needs
//   (create 2: the miss of the new name and the create; unlink and rename
//   1; stat, open and a directory read 0), each taken as a raw loopback TCP
//   ping-pong of the operation's request and reply sizes, measured in its
//   own round (x_reference); beside it the same ping-pong taken after an
//   idle spell as long as a passthrough operation (roundtrip_spaced_us),
//   and the stand-in manager's own round trip for a name it does not hold,
//   asked raw (manager_miss_us);
// - parallel metadata: 8 processes creating 2000 files each in their own
//   directories, then removing them, beside one process doing the same
//   (x8_create, x8_unlink; the passthrough's own scaling beside them); and
//   processes on two hosts of the file system beside those of one host;
// - a directory of 100 000 names beside one of 10: a lookup of one name
//   (open with O_PATH), stat() of one name; reading the large one whole
//   (as ls -f does) beside the passthrough reading its own;
// - sequential 1 MiB writes of 32 MiB with a final fsync, and 1 MiB reads of
//   them, beside fio on the second disk file's data area (same sizes,
//   buffered, one job, psync). The mount's file lies on the first disk; the
//   host's cached pages of both disk files are dropped before every read
//   round, so both read from the disk file; 4 KiB random direct reads at
//   queue depth 16 of the same file, fio through the mount beside fio on
//   the disk file. Beside both, the same reads of the second disk file
//   through a plain FUSE passthrough that reads it as the mount reads its
//   disks (qvb_passthrough -d: direct transfers, the host's worker and
//   background limits): what FUSE alone lets a program reach
//   (x_passthrough).
// Counters: <name>_Mops (million operations, or MiB, per second: median of
// the rounds), x_<reference> (median ratio of throughputs, mount over
// reference) with its lowest and highest round, load1 (the machine's load
// average when the benchmark ended). Needs root and a usable /dev/fuse;
// otherwise each benchmark is skipped with the reason.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "bench/bench_support.h"
#include "include/zrfsmsg.h"
#include "include/zrvoprec.h"
#include "sim/sim_namespace.h"
#include "tests/support/raw_lookup.h"
#include "tests/fusehost/realmount.h"

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kArea = 32 << 20;
constexpr int kStats = 5000;
constexpr int kFiles = 1000;
constexpr int kDirReads = 5;
constexpr int kParFiles = 2000;
constexpr int kBig = 100000;

// A raw loopback TCP ping-pong: a thread of this process answers each
// request with a reply of the size the request names in its first 8 bytes.
class RawPeer {
public:
    bool Start()
    {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            if (l >= 0)
                close(l);
            return false;
        }
        cfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (cfd_ < 0 || connect(cfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(l);
            return false;
        }
        sfd_ = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
        if (sfd_ < 0)
            return false;
        int one = 1;
        setsockopt(cfd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(sfd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        th_ = std::thread([this] { Serve(); });
        return true;
    }
    void Stop()
    {
        if (cfd_ >= 0)
            shutdown(cfd_, SHUT_WR);
        if (th_.joinable())
            th_.join();
        if (cfd_ >= 0)
            close(cfd_);
        if (sfd_ >= 0)
            close(sfd_);
        cfd_ = sfd_ = -1;
    }
    // One round trip: req bytes out, rep bytes back (each at least 8, at
    // most kMax).
    void Trip(uint32_t req, uint32_t rep)
    {
        uint32_t head[2] = {req, rep};
        memcpy(out_, head, sizeof head);
        if (send(cfd_, out_, req, MSG_NOSIGNAL) != static_cast<ssize_t>(req) || !qvbench::read_full(cfd_, in_, rep))
            abort();
    }
    static constexpr uint32_t kMax = 4096;

private:
    void Serve()
    {
        char buf[kMax];
        uint32_t head[2];
        while (qvbench::read_full(sfd_, buf, sizeof head)) {
            memcpy(head, buf, sizeof head);
            if (!qvbench::read_full(sfd_, buf + sizeof head, head[0] - sizeof head) ||
                send(sfd_, buf, head[1], MSG_NOSIGNAL) != static_cast<ssize_t>(head[1]))
                return;
        }
    }
    int cfd_ = -1, sfd_ = -1;
    std::thread th_;
    char out_[kMax] = {}, in_[kMax] = {};
};

// A manager round trip's sizes: the whole request and reply messages.
struct Trip {
    uint32_t req, rep;
};

// The request and reply sizes of the benchmarks' names (a letter and up to
// four digits, with the terminator).
constexpr uint32_t kName = 6;
constexpr uint32_t Pad8(uint32_t n) { return (n + 7) & ~7u; }
const Trip kLookupTrip{VOP_LOOKUP_H_SIZE + kName, VOP_LOOKUP_RD_SIZE};
const Trip kCreateTrip{VOP_CREATE_V6_H_SIZE + kName, VOP_CREATE_V3_RD_SIZE};
const Trip kRemoveTrip{VOP_REMOVE_V3_H_SIZE + kName, VOP_REMOVE_RD_SIZE};
const Trip kRenameTrip{VOP_RENAME_H_SIZE + 2 * Pad8(kName) + 2 * kName, VOP_RENAME_RD_SIZE};

// The mount, made once for every benchmark of the program.
class Rig : public rm::RealMount {
public:
    void TestBody() override {}
    uint16_t ManagerPort() const { return fsm_port; }
    std::string why;
    rm::Host *host = nullptr;
    char *buf = nullptr;
    // The passthrough of a tmpfs directory, and that directory itself.
    pid_t pass = -1;
    std::string pass_src, pass_mnt, pass_why;
    // The passthrough of the disk files' directory, started on first use.
    pid_t dpass = -1;
    std::string dpass_mnt, dpass_why;
    RawPeer raw;
    bool raw_up = false;
    // A second host of the file system, mounted on first use.
    rm::Host *host2 = nullptr;
    bool host2_tried = false;

    bool Up()
    {
        why = rm::Unusable();
        if (!why.empty())
            return false;
        if (!qvbench::g_threaded)
            abort();
        SetUp();
        // A client cache smaller than the file: reads come from the disk.
        host = fsm_port != 0 ? MountedHostWith(1, SmallCache(8)) : nullptr;
        if (host == nullptr) {
            why = "the mount could not be made";
            return false;
        }
        buf = static_cast<char *>(aligned_alloc(4096, kChunk));
        for (size_t i = 0; i < kChunk; i++)
            buf[i] = static_cast<char>(i * 7 + 1);
        StartPassthrough();
        raw_up = raw.Start();
        return true;
    }
    rm::Host *Second()
    {
        if (!host2_tried) {
            host2_tried = true;
            host2 = MountedHostWith(2, SmallCache(8));
        }
        return host2;
    }
    void StartPassthrough()
    {
        char tmpl[] = "/dev/shm/qvbench_src.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            pass_why = "no directory on /dev/shm";
            return;
        }
        pass_src = tmpl;
        pass_mnt = dir + "/passmnt";
        if (mkdir(pass_mnt.c_str(), 0755) != 0) {
            pass_why = "no mount point for the passthrough";
            return;
        }
        std::string log = dir + "/pass.log";
        pass = rm::Spawn({QVB_PASSTHROUGH, pass_src, pass_mnt}, {}, log);
        if (!wait_until([&] { return ReadWholeFile(log).find("ready") != std::string::npos; }, kWaitBound,
                        "the passthrough's mount"))
            pass_why = "the passthrough did not mount: " + ReadWholeFile(log);
    }
    // The second disk file through the data passthrough, or "" (dpass_why
    // says why).
    std::string PassedDisk()
    {
        if (dpass < 0 && dpass_why.empty()) {
            const std::string d = Disk(1);
            const std::string src = d.substr(0, d.rfind('/'));
            dpass_mnt = dir + "/datapass";
            std::string log = dir + "/datapass.log";
            if (mkdir(dpass_mnt.c_str(), 0755) != 0) {
                dpass_why = "no mount point for the data passthrough";
            } else {
                dpass = rm::Spawn({QVB_PASSTHROUGH, "-d", src, dpass_mnt}, {}, log);
                if (!wait_until([&] { return ReadWholeFile(log).find("ready") != std::string::npos; }, kWaitBound,
                                "the data passthrough's mount"))
                    dpass_why = "the data passthrough did not mount: " + ReadWholeFile(log);
            }
        }
        if (!dpass_why.empty())
            return "";
        const std::string d = Disk(1);
        return dpass_mnt + d.substr(d.rfind('/'));
    }
    void Down()
    {
        raw.Stop();
        if (dpass > 0 && rm::Stop(&dpass) != 0)
            fprintf(stderr, "the data passthrough did not stop cleanly: %s\n",
                    ReadWholeFile(dir + "/datapass.log").c_str());
        if (pass > 0 && rm::Stop(&pass) != 0)
            fprintf(stderr, "the passthrough did not stop cleanly: %s\n", ReadWholeFile(dir + "/pass.log").c_str());
        if (!pass_src.empty())
            (void)system(("rm -rf '" + pass_src + "'").c_str());
        if (fsm_port != 0)
            TearDown();
        free(buf);
    }
    std::string Disk(size_t i) const { return disks[i]; }
};

Rig *g_rig = nullptr;

bool Ready(benchmark::State &state)
{
    if (g_rig->host != nullptr)
        return true;
    state.SkipWithError(("skipped: " + g_rig->why).c_str());
    return false;
}

// The three places of the metadata rounds: the mount, the passthrough, tmpfs.
bool Places(benchmark::State &state, std::string *mount, std::string *pass, std::string *tmpfs)
{
    if (!Ready(state))
        return false;
    if (!g_rig->pass_why.empty()) {
        state.SkipWithError(("skipped: " + g_rig->pass_why).c_str());
        return false;
    }
    *mount = g_rig->host->mnt;
    *pass = g_rig->pass_mnt;
    *tmpfs = g_rig->pass_src;
    return true;
}

// kFiles paths in dir with the prefix.
std::vector<std::string> Names(const std::string &dir, const char *prefix)
{
    std::vector<std::string> v;
    for (int i = 0; i < kFiles; i++)
        v.push_back(dir + "/" + prefix + std::to_string(i));
    return v;
}

void Create(const std::vector<std::string> &names)
{
    for (const auto &n : names) {
        int fd = open(n.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || close(fd) != 0)
            abort();
    }
}

void Remove(const std::vector<std::string> &names)
{
    for (const auto &n : names)
        if (unlink(n.c_str()) != 0)
            abort();
}

double Timed(void (*op)(const std::vector<std::string> &), const std::vector<std::string> &names)
{
    auto t0 = qvbench::clk::now();
    op(names);
    return qvbench::seconds(t0, qvbench::clk::now());
}

// The raw round trips of trips, n times: seconds.
double RawRound(const std::vector<Trip> &trips, int n)
{
    auto t0 = qvbench::clk::now();
    for (int i = 0; i < n; i++)
        for (const Trip &t : trips)
            g_rig->raw.Trip(t.req, t.rep);
    return qvbench::seconds(t0, qvbench::clk::now());
}

// One raw round trip after the answering thread has idled as long as it
// does between the manager requests of a mount's operations (the
// passthrough's time for one): the median in microseconds of kFiles such
// trips, each timed alone. Back to back, as the reference takes them, both
// ends stay on running processors; spaced, the answering thread is woken
// from an idle processor, as the manager's is for each operation.
double SpacedTrip(const Trip &t, double gap_us)
{
    std::vector<double> us;
    const timespec gap = {0, static_cast<long>(gap_us * 1000)};
    for (int i = 0; i < kFiles; i++) {
        nanosleep(&gap, nullptr);
        auto t0 = qvbench::clk::now();
        g_rig->raw.Trip(t.req, t.rep);
        us.push_back(qvbench::seconds(t0, qvbench::clk::now()) * 1e6);
    }
    return qvbench::pct(us, 0.5);
}

// The stand-in manager's own round trip for a lookup of a name it does not
// hold, asked raw on a connection of its own (no client, no engine): the
// median in microseconds of kFiles back-to-back trips, or 0 when it could
// not be asked. Every manager request of the mount's operations costs the
// manager at least this much; the ping-pong reference does not.
double ManagerMissTrip()
{
    const std::vector<uint8_t> req = RawLookupRequest(SimNamespace::kRoot, "qv-none");
    if (req.empty())
        return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(g_rig->ManagerPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    std::vector<double> us;
    std::vector<uint8_t> rep(ZRFSMSG_HDR_SIZE);
    for (int i = 0; i < kFiles; i++) {
        auto t0 = qvbench::clk::now();
        zrfsmsg_t r;
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            !qvbench::read_full(fd, rep.data(), ZRFSMSG_HDR_SIZE) ||
            zrfsmsg_decode(rep.data(), ZRFSMSG_HDR_SIZE, &r) != ZRFSMSG_OK || r.length < ZRFSMSG_HDR_SIZE)
            break;
        rep.resize(r.length);
        if (r.length > ZRFSMSG_HDR_SIZE && !qvbench::read_full(fd, rep.data() + ZRFSMSG_HDR_SIZE, r.length - ZRFSMSG_HDR_SIZE))
            break;
        us.push_back(qvbench::seconds(t0, qvbench::clk::now()) * 1e6);
    }
    close(fd);
    return us.size() == static_cast<size_t>(kFiles) ? qvbench::pct(us, 0.5) : 0;
}

// The three places measured alike by round(place): seconds for `ops`
// operations; beside them `trips` raw round trips per each of kFiles, so
// that x_reference is the median over rounds of (passthrough + round trips)
// over the mount.
template <typename Round>
void ComparePlaces(benchmark::State &state, double ops, const std::vector<Trip> &trips, Round round)
{
    std::string mount, pass, tmpfs;
    if (!Places(state, &mount, &pass, &tmpfs))
        return;
    if (!g_rig->raw_up) {
        state.SkipWithError("skipped: no loopback ping-pong");
        return;
    }
    std::vector<qvbench::Contender> cs = {{"mount", [&] { return round(mount); }},
                                          {"passthrough", [&] { return round(pass); }},
                                          {"tmpfs", [&] { return round(tmpfs); }}};
    if (!trips.empty())
        cs.push_back({"roundtrips", [&] { return RawRound(trips, kFiles); }});
    std::vector<std::vector<double>> secs;
    qvbench::compare(state, ops, 7, cs, &secs);
    std::vector<double> ref;
    for (size_t r = 0; r < secs[0].size(); r++)
        ref.push_back((secs[1][r] + (trips.empty() ? 0.0 : secs[3][r])) / secs[0][r]);
    state.counters["x_reference"] = qvbench::pct(ref, 0.5);
    state.counters["x_reference_lo"] = qvbench::pct(ref, 0);
    state.counters["x_reference_hi"] = qvbench::pct(ref, 1);
    if (!trips.empty()) {
        state.counters["roundtrip_us"] = qvbench::pct(secs[3], 0.5) / kFiles / static_cast<double>(trips.size()) * 1e6;
        state.counters["roundtrip_spaced_us"] = SpacedTrip(trips.back(), qvbench::pct(secs[1], 0.5) / ops * 1e6);
        state.counters["manager_miss_us"] = ManagerMissTrip();
    }
    qvbench::load_counter(state);
}

// Each place's names with the prefix, measured by round(names).
template <typename Round>
void CompareMeta(benchmark::State &state, const char *prefix, double ops, const std::vector<Trip> &trips, Round round)
{
    ComparePlaces(state, ops, trips, [&](const std::string &place) { return round(Names(place, prefix)); });
}

void BM_CreateThroughTheMount(benchmark::State &state)
{
    CompareMeta(state, "c", kFiles, {kLookupTrip, kCreateTrip}, [](const std::vector<std::string> &n) {
        double s = Timed(Create, n);
        Remove(n);
        return s;
    });
}
BENCHMARK(BM_CreateThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

void StatAll(const std::vector<std::string> &names)
{
    struct stat st;
    for (int r = 0; r < kStats / kFiles; r++)
        for (const auto &n : names)
            if (stat(n.c_str(), &st) != 0)
                abort();
}

// Files made before the rounds: the passthrough's are tmpfs's too (its
// source is the tmpfs directory).
void BM_StatThroughTheMount(benchmark::State &state)
{
    std::string mount, pass, tmpfs;
    if (!Places(state, &mount, &pass, &tmpfs))
        return;
    for (const auto &d : {mount, pass})
        Create(Names(d, "s"));
    CompareMeta(state, "s", kStats, {},
                [](const std::vector<std::string> &n) { return Timed(StatAll, n); });
    for (const auto &d : {mount, pass})
        Remove(Names(d, "s"));
}
BENCHMARK(BM_StatThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

void OpenAll(const std::vector<std::string> &names)
{
    for (const auto &n : names) {
        int fd = open(n.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || close(fd) != 0)
            abort();
    }
}

// Files made before the rounds, as for stat().
void BM_OpenThroughTheMount(benchmark::State &state)
{
    std::string mount, pass, tmpfs;
    if (!Places(state, &mount, &pass, &tmpfs))
        return;
    for (const auto &d : {mount, pass})
        Create(Names(d, "o"));
    CompareMeta(state, "o", kFiles, {}, [](const std::vector<std::string> &n) { return Timed(OpenAll, n); });
    for (const auto &d : {mount, pass})
        Remove(Names(d, "o"));
}
BENCHMARK(BM_OpenThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnlinkThroughTheMount(benchmark::State &state)
{
    CompareMeta(state, "u", kFiles, {kRemoveTrip}, [](const std::vector<std::string> &n) {
        Create(n);
        return Timed(Remove, n);
    });
}
BENCHMARK(BM_UnlinkThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

void RenameAll(const std::vector<std::string> &names)
{
    for (const auto &n : names)
        if (rename(n.c_str(), (n + "r").c_str()) != 0)
            abort();
}

// Each file renamed within its directory; made before and removed after
// the timed part.
void BM_RenameThroughTheMount(benchmark::State &state)
{
    CompareMeta(state, "n", kFiles, {kRenameTrip}, [](const std::vector<std::string> &n) {
        Create(n);
        double s = Timed(RenameAll, n);
        std::vector<std::string> renamed;
        for (const auto &x : n)
            renamed.push_back(x + "r");
        Remove(renamed);
        return s;
    });
}
BENCHMARK(BM_RenameThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads the directory whole: the names seen.
size_t ReadDir(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        abort();
    size_t n = 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// A directory of kFiles names read whole kDirReads times (names per second).
void BM_ReaddirThroughTheMount(benchmark::State &state)
{
    std::string mount, pass, tmpfs;
    if (!Places(state, &mount, &pass, &tmpfs))
        return;
    for (const auto &d : {mount, pass}) {
        if (mkdir((d + "/rd").c_str(), 0755) != 0)
            abort();
        Create(Names(d + "/rd", "r"));
    }
    ComparePlaces(state, kDirReads * (kFiles + 2), {}, [](const std::string &place) {
        auto t0 = qvbench::clk::now();
        for (int i = 0; i < kDirReads; i++)
            if (ReadDir(place + "/rd") != kFiles + 2)
                abort();
        return qvbench::seconds(t0, qvbench::clk::now());
    });
    for (const auto &d : {mount, pass}) {
        Remove(Names(d + "/rd", "r"));
        rmdir((d + "/rd").c_str());
    }
}
BENCHMARK(BM_ReaddirThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The times processes share: each one's end of its creates and of its
// removals, and the count of those done creating.
struct ParShared {
    std::atomic<int> ready, go, created;
    double created_at[64], removed_at[64];
};

// One process per directory, released together: each creates kParFiles
// files in its directory, waits for all to have created theirs, then
// removes them. The seconds of the two phases (the removals' from the
// last create).
void Parallel(const std::vector<std::string> &dirs, double *create_s, double *unlink_s)
{
    size_t np = dirs.size();
    std::vector<std::vector<std::string>> names;
    for (const auto &d : dirs) {
        names.push_back({});
        for (int i = 0; i < kParFiles; i++)
            names.back().push_back(d + "/p" + std::to_string(i));
    }
    auto *sh = static_cast<ParShared *>(
        mmap(nullptr, sizeof(ParShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (sh == MAP_FAILED)
        abort();
    new (sh) ParShared{};
    std::vector<pid_t> kids;
    for (size_t k = 0; k < np; k++) {
        pid_t pid = fork();
        if (pid < 0)
            abort();
        if (pid == 0) {
            sh->ready.fetch_add(1);
            while (sh->go.load() == 0)
                usleep(20);
            for (const auto &n : names[k]) {
                int fd = open(n.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0 || close(fd) != 0)
                    _exit(1);
            }
            sh->created_at[k] = Now();
            sh->created.fetch_add(1);
            while (sh->created.load() != static_cast<int>(np))
                usleep(20);
            for (const auto &n : names[k])
                if (unlink(n.c_str()) != 0)
                    _exit(1);
            sh->removed_at[k] = Now();
            _exit(0);
        }
        kids.push_back(pid);
    }
    while (sh->ready.load() != static_cast<int>(np))
        usleep(50);
    double t0 = Now();
    sh->go.store(1);
    for (pid_t p : kids) {
        int st;
        if (waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            abort();
    }
    double c = 0, u = 0;
    for (size_t k = 0; k < np; k++) {
        c = std::max(c, sh->created_at[k]);
        u = std::max(u, sh->removed_at[k]);
    }
    *create_s = c - t0;
    *unlink_s = u - c;
    munmap(sh, sizeof(ParShared));
}

// n directories below each root in roots, named with the prefix, made once.
std::vector<std::string> ParDirs(const std::vector<std::string> &roots, int n, const char *prefix)
{
    std::vector<std::string> v;
    for (const auto &r : roots)
        for (int i = 0; i < n; i++) {
            std::string d = r + "/" + prefix + std::to_string(i);
            struct stat st;
            if (stat(d.c_str(), &st) != 0 && mkdir(d.c_str(), 0755) != 0)
                abort();
            v.push_back(d);
        }
    return v;
}

// Rounds of `one` and `many` alternating: the median ratios of the many's
// create and remove rates over the one's, and their rates.
void Scaling(benchmark::State &state, const char *name, const std::vector<std::string> &one,
             const std::vector<std::string> &many)
{
    std::vector<double> xc, xu, rc1, rcn, ru1, run;
    for (int r = 0; r < 5; r++) {
        double c1, u1, cn, un;
        if (r % 2 == 0) {
            Parallel(one, &c1, &u1);
            Parallel(many, &cn, &un);
        } else {
            Parallel(many, &cn, &un);
            Parallel(one, &c1, &u1);
        }
        double f1 = static_cast<double>(one.size()) * kParFiles, fn = static_cast<double>(many.size()) * kParFiles;
        rc1.push_back(f1 / c1);
        ru1.push_back(f1 / u1);
        rcn.push_back(fn / cn);
        run.push_back(fn / un);
        xc.push_back(rcn.back() / rc1.back());
        xu.push_back(run.back() / ru1.back());
    }
    std::string n = name;
    state.counters[n + "_create_x"] = qvbench::pct(xc, 0.5);
    state.counters[n + "_create_x_lo"] = qvbench::pct(xc, 0);
    state.counters[n + "_create_x_hi"] = qvbench::pct(xc, 1);
    state.counters[n + "_unlink_x"] = qvbench::pct(xu, 0.5);
    state.counters[n + "_unlink_x_lo"] = qvbench::pct(xu, 0);
    state.counters[n + "_unlink_x_hi"] = qvbench::pct(xu, 1);
    state.counters[n + "_create1_kops"] = qvbench::pct(rc1, 0.5) / 1e3;
    state.counters[n + "_unlink1_kops"] = qvbench::pct(ru1, 0.5) / 1e3;
}

// 8 processes in their own directories beside one process, on the mount
// and (for what FUSE itself allows here) on the passthrough.
void BM_ParallelMetadata(benchmark::State &state)
{
    std::string mount, pass, tmpfs;
    if (!Places(state, &mount, &pass, &tmpfs))
        return;
    const int np = static_cast<int>(state.range(0));
    auto m = ParDirs({mount}, np, "par"), p = ParDirs({pass}, np, "par");
    for (auto _ : state) {
        Scaling(state, "mount", {m[0]}, m);
        Scaling(state, "pass", {p[0]}, p);
    }
    qvbench::load_counter(state);
}
BENCHMARK(BM_ParallelMetadata)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Processes on two hosts of the file system beside the same number on
// one: state.range(0) processes per host, each in its own directory.
void BM_TwoHostsMetadata(benchmark::State &state)
{
    if (!Ready(state))
        return;
    rm::Host *h2 = g_rig->Second();
    if (h2 == nullptr) {
        state.SkipWithError("skipped: the second host could not mount");
        return;
    }
    const int np = static_cast<int>(state.range(0));
    auto one = ParDirs({g_rig->host->mnt}, np, "h1_");
    auto two = one;
    for (const auto &d : ParDirs({h2->mnt}, np, "h2_"))
        two.push_back(d);
    for (auto _ : state)
        Scaling(state, "hosts", one, two);
    qvbench::load_counter(state);
}
BENCHMARK(BM_TwoHostsMetadata)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// kBig files in big/ and 10 in small/ of the mount, and of the
// passthrough's source (tmpfs, made there directly), made once.
bool LargeDirs(std::string *mount, std::string *pass)
{
    static bool made = false;
    *mount = g_rig->host->mnt;
    *pass = g_rig->pass_mnt;
    if (made)
        return true;
    for (const auto &d : {*mount, g_rig->pass_src}) {
        for (const char *sub : {"/big", "/small"})
            if (mkdir((d + sub).c_str(), 0755) != 0)
                abort();
        std::vector<std::string> big, small;
        for (int i = 0; i < kBig; i++)
            big.push_back(d + "/big/f" + std::to_string(i));
        for (int i = 0; i < 10; i++)
            small.push_back(d + "/small/f" + std::to_string(i));
        auto t0 = qvbench::clk::now();
        Create(big);
        Create(small);
        fprintf(stderr, "made %d files in %s: %.1f s\n", kBig, d.c_str(), qvbench::seconds(t0, qvbench::clk::now()));
    }
    made = true;
    return true;
}

constexpr int kNameOps = 5000;

void LookupOne(const std::string &path)
{
    for (int i = 0; i < kNameOps; i++) {
        int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0 || close(fd) != 0)
            abort();
    }
}

void StatOne(const std::string &path)
{
    struct stat st;
    for (int i = 0; i < kNameOps; i++)
        if (stat(path.c_str(), &st) != 0)
            abort();
}

// A lookup and a stat() of one name in the large directory beside the
// same in the small one (x_small: the large one's rate over the small
// one's; 0.5 is twice the time).
void BM_LargeDirectoryName(benchmark::State &state)
{
    std::string mount, pass, tmpfs;
    if (!Places(state, &mount, &pass, &tmpfs) || !LargeDirs(&mount, &pass))
        return;
    const std::string big = mount + "/big/f" + std::to_string(kBig / 2), small = mount + "/small/f5";
    auto op = state.range(0) == 0 ? LookupOne : StatOne;
    state.SetLabel(state.range(0) == 0 ? "lookup" : "stat");
    qvbench::compare(state, kNameOps, 7,
                     {{"large", [&] {
                           auto t0 = qvbench::clk::now();
                           op(big);
                           return qvbench::seconds(t0, qvbench::clk::now());
                       }},
                      {"small", [&] {
                           auto t0 = qvbench::clk::now();
                           op(small);
                           return qvbench::seconds(t0, qvbench::clk::now());
                       }}});
    qvbench::load_counter(state);
}
BENCHMARK(BM_LargeDirectoryName)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The large directory read whole (as ls -f reads it) beside the
// passthrough reading its own.
void BM_LargeDirectoryList(benchmark::State &state)
{
    std::string mount, pass, tmpfs;
    if (!Places(state, &mount, &pass, &tmpfs) || !LargeDirs(&mount, &pass))
        return;
    auto list = [](const std::string &d) {
        auto t0 = qvbench::clk::now();
        if (ReadDir(d + "/big") != kBig + 2)
            abort();
        return qvbench::seconds(t0, qvbench::clk::now());
    };
    qvbench::compare(state, kBig + 2, 5,
                     {{"mount", [&] { return list(mount); }}, {"passthrough", [&] { return list(pass); }}});
    qvbench::load_counter(state);
}
BENCHMARK(BM_LargeDirectoryList)->Iterations(1)->Unit(benchmark::kMillisecond);

// Drops the host's cached pages of a file.
void Uncache(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

double MountWrite(const std::string &f)
{
    auto t0 = qvbench::clk::now();
    int fd = open(f.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        abort();
    for (size_t at = 0; at < kArea; at += kChunk)
        if (write(fd, g_rig->buf, kChunk) != static_cast<ssize_t>(kChunk))
            abort();
    if (fsync(fd) != 0 || close(fd) != 0)
        abort();
    return qvbench::seconds(t0, qvbench::clk::now());
}

// kArea bytes of f from byte `from` in 1 MiB reads, after the host's cached
// pages of the disk file under it are dropped: seconds.
double ReadArea(const std::string &f, const std::string &disk, size_t from)
{
    Uncache(disk);
    auto t0 = qvbench::clk::now();
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    for (size_t at = 0; at < kArea; at += kChunk)
        if (pread(fd, g_rig->buf, kChunk, static_cast<off_t>(from + at)) != static_cast<ssize_t>(kChunk))
            abort();
    close(fd);
    return qvbench::seconds(t0, qvbench::clk::now());
}

// The mount's file, on the first disk.
double MountRead(const std::string &f) { return ReadArea(f, g_rig->Disk(0), 0); }

// The data area of the second disk file (past its 1 MiB label area) through
// the data passthrough.
double PassRead(const std::string &f) { return ReadArea(f, g_rig->Disk(1), kChunk); }

// fio, buffered, on the second disk's data area (past its 1 MiB label area):
// seconds for the area.
double Fio(const char *rw, const char *extra)
{
    if (std::string(rw) == "read")
        Uncache(g_rig->Disk(1));
    std::string args = "--name=qvrealmount --filename=" + g_rig->Disk(1) +
                       " --direct=0 --ioengine=psync --numjobs=1 --rw=" + rw + " --bs=" + std::to_string(kChunk) +
                       " --offset=1048576 --size=" + std::to_string(kArea) + " " + extra;
    return qvbench::fio_seconds(args, rw, static_cast<double>(kArea));
}

bool HaveFio(benchmark::State &state)
{
    if (HaveTool("fio"))
        return true;
    state.SkipWithError("skipped: fio is not installed");
    return false;
}

// The second disk file through the data passthrough, or "" with the
// benchmark skipped.
std::string PassedDisk(benchmark::State &state)
{
    std::string f = g_rig->PassedDisk();
    if (f.empty())
        state.SkipWithError(("skipped: " + g_rig->dpass_why).c_str());
    return f;
}

// The mount's file and fio's area of the second disk file, both written
// whole (what a read meets is data, not holes); the mount's file's path.
std::string ReadableFiles()
{
    const std::string f = g_rig->host->mnt + "/seq";
    struct stat st;
    if (stat(f.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != kArea)
        (void)MountWrite(f);
    (void)Fio("write", "--end_fsync=1");
    return f;
}

void BM_SequentialWriteThroughTheMount(benchmark::State &state)
{
    if (!Ready(state) || !HaveFio(state))
        return;
    const std::string f = g_rig->host->mnt + "/seq";
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"mount", [&] { return MountWrite(f); }},
                      {"fio", [] { return Fio("write", "--end_fsync=1"); }}});
    qvbench::load_counter(state);
}
BENCHMARK(BM_SequentialWriteThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SequentialReadThroughTheMount(benchmark::State &state)
{
    if (!Ready(state) || !HaveFio(state))
        return;
    const std::string f = ReadableFiles();
    const std::string p = PassedDisk(state);
    if (p.empty())
        return;
    qvbench::compare(state, static_cast<double>(kArea >> 20), 5,
                     {{"mount", [&] { return MountRead(f); }},
                      {"fio", [] { return Fio("read", ""); }},
                      {"passthrough", [&] { return PassRead(p); }}});
    qvbench::load_counter(state);
}
BENCHMARK(BM_SequentialReadThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

// 4 KiB random direct reads at queue depth 16 of the mount's file, fio
// through the mount beside fio on the second disk file's data area.
double FioRandom(const std::string &file, const char *offset)
{
    constexpr size_t kRandomBytes = 8 << 20;
    std::string args = "--name=qvrandread --filename=" + file +
                       " --direct=1 --ioengine=libaio --iodepth=16 --numjobs=1 --rw=randread --bs=4096 --offset=" +
                       offset + " --size=" + std::to_string(kArea) + " --io_size=" + std::to_string(kRandomBytes) +
                       " --randrepeat=0";
    return qvbench::fio_seconds(args, "read", static_cast<double>(kRandomBytes));
}

void BM_RandomDirectReadThroughTheMount(benchmark::State &state)
{
    if (!Ready(state) || !HaveFio(state))
        return;
    const std::string f = ReadableFiles();
    const std::string p = PassedDisk(state);
    if (p.empty())
        return;
    qvbench::compare(state, static_cast<double>(8 << 20) / 4096, 5,
                     {{"mount", [&] { return FioRandom(f, "0"); }},
                      {"fio", [] { return FioRandom(g_rig->Disk(1), "1048576"); }},
                      {"passthrough", [&] { return FioRandom(p, "1048576"); }}});
    qvbench::load_counter(state);
}
BENCHMARK(BM_RandomDirectReadThroughTheMount)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return qvbench::run_with_rig(argc, argv, "bench_realmount", &g_rig); }
