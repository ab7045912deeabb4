// The layer's block I/O: bios land at their sectors, complete on another
// thread, and report injected errors, short transfers and delays.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "client/linuxif/linuxif.h"
#include "tests/client/client_fixture.h"
#include "tests/support/wait_until.h"

namespace {

struct Done {
    int error;
    int64_t bytes;
    void *priv = nullptr;
    std::thread::id thread{};   // where the completion ran
};

std::mutex g_mu;
std::vector<Done> g_done;

// A completion with this private pointer sends g_nested (a sync bio made
// ready by the test) from inside itself.
int g_nest_tag;
linuxif_bio *g_nested = nullptr;

// The completion with this private pointer keeps its device thread until
// the test lets it go.
int g_block_tag;
std::atomic<bool> g_blocked{false}, g_release{false};

// The completion with this private pointer notes what the device held and
// what had completed when it ran.
int g_watch_tag;
int g_queued_at_watch = -1;
size_t g_done_at_watch = 0;

void record(void *priv, int error, int64_t bytes)
{
    if (priv == &g_watch_tag) {
        g_queued_at_watch = linuxif_test_bio_queued();
        std::lock_guard<std::mutex> g(g_mu);
        g_done_at_watch = g_done.size();
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_done.push_back({error, bytes, priv, std::this_thread::get_id()});
    }
    if (priv == &g_nest_tag)
        linuxif_submit_bio(0, g_nested);
    if (priv == &g_block_tag) {
        g_blocked = true;
        EXPECT_TRUE(wait_until([] { return g_release.load(); }, kWaitBound, "the test's release"));
    }
}

size_t done_count()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_done.size();
}

class Bios : public ::testing::Test {
protected:
    std::string dir, path;
    linuxif_bdev *dev = nullptr;
    linuxif_bio_endio_t prev = nullptr;
    void *mem = nullptr;
    static constexpr size_t kMem = 1 << 20;

    void SetUp() override
    {
        kt::reset_layer();
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t != nullptr && *t ? t : "/tmp") + "/lxbio.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = dir + "/disk";
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
        close(fd);
        linuxif_test_set_max_pages(16);
        ASSERT_EQ(linuxif_bdev_open(path.c_str(), 0, nullptr, &dev), 0);
        ASSERT_EQ(posix_memalign(&mem, 4096, kMem), 0);
        prev = linuxif_bio_set_endio(record);
        std::lock_guard<std::mutex> g(g_mu);
        g_done.clear();
    }
    void TearDown() override
    {
        linuxif_test_bio_hold(0);
        EXPECT_TRUE(wait_until([] { return linuxif_test_bio_queued() == 0; }, kWaitBound, "queued bios"));
        linuxif_bio_set_endio(prev);
        linuxif_bdev_close(dev);
        free(mem);
        linuxif_test_reset();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    // One page-sized write of bio i (filled with 'a' + i, tagged i + 1) per
    // entry of `order`, held until all are queued, then let run; returns
    // once all have completed and checks the disk holds them.
    void WriteHeld(const std::vector<int> &order)
    {
        char *p = static_cast<char *>(mem);
        linuxif_test_bio_hold(1);
        for (int i : order) {
            memset(p + i * 4096, 'a' + i, 4096);
            Submit(1, static_cast<uint64_t>(i) * 4096, static_cast<size_t>(i) * 4096, 4096,
                   reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
        }
        linuxif_test_bio_hold(0);
        ASSERT_TRUE(wait_until([&] { return done_count() == order.size(); }, kWaitBound, "the written bios"));
        EXPECT_EQ(memcmp(Raw(0, order.size() * 4096).data(), p, order.size() * 4096), 0);
    }
    // One bio over `len` bytes of mem from `moff`, at byte position `pos`.
    void Submit(int write, uint64_t pos, size_t moff, uint32_t len, void *priv = nullptr, bool sync = false)
    {
        linuxif_bio *b = Make(pos, moff, len, priv, sync);
        ASSERT_NE(b, nullptr);
        linuxif_submit_bio(write, b);
        linuxif_run_blk_queue(dev);
    }
    linuxif_bio *Make(uint64_t pos, size_t moff, uint32_t len, void *priv, bool sync)
    {
        linuxif_bio *b = linuxif_bio_alloc(linuxif_max_pages(dev), dev, pos / 512, priv);
        EXPECT_NE(b, nullptr);
        if (b == nullptr)
            return nullptr;
        if (sync)
            linuxif_bio_set_sync(b);
        char *p = static_cast<char *>(mem) + moff;
        while (len > 0) {
            uint32_t inpage = 4096 - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) % 4096);
            uint32_t n = len < inpage ? len : inpage;
            void *page = p - reinterpret_cast<uintptr_t>(p) % 4096;
            EXPECT_EQ(linuxif_bio_add_page(b, page, n, static_cast<uint32_t>(p - static_cast<char *>(page))), n);
            p += n;
            len -= n;
        }
        return b;
    }
    std::vector<char> Raw(uint64_t pos, size_t len)
    {
        std::vector<char> v(len);
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, v.data(), len, static_cast<off_t>(pos)), static_cast<ssize_t>(len));
        close(fd);
        return v;
    }
    Done WaitOne(size_t n)
    {
        EXPECT_TRUE(wait_until([&] { return done_count() >= n; }, kWaitBound, "the bio's completion"));
        std::lock_guard<std::mutex> g(g_mu);
        return g_done.empty() ? Done{1, -1} : g_done.back();
    }
};

TEST_F(Bios, WriteLandsAtSectorAndReadsBack)
{
    // Aligned (direct) and unaligned memory, both moving whole sectors.
    struct Case {
        size_t moff;
        uint64_t pos;
        uint32_t len;
    } cases[] = {{0, 8192, 65536}, {512, 3 * 512, 4096 + 1024}, {100, 1 << 20, 512}};
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.moff);
        char *p = static_cast<char *>(mem) + c.moff;
        for (uint32_t i = 0; i < c.len; i++)
            p[i] = static_cast<char>((c.pos + i) * 7 + 1);
        Submit(1, c.pos, c.moff, c.len);
        Done d = WaitOne(++n);
        EXPECT_EQ(d.error, 0);
        EXPECT_EQ(d.bytes, c.len);
        std::vector<char> raw = Raw(c.pos, c.len);
        EXPECT_EQ(memcmp(raw.data(), p, c.len), 0);
        memset(p, 0, c.len);
        Submit(0, c.pos, c.moff, c.len);
        d = WaitOne(++n);
        EXPECT_EQ(d.error, 0);
        EXPECT_EQ(d.bytes, c.len);
        EXPECT_EQ(memcmp(raw.data(), p, c.len), 0);
    }
}

TEST_F(Bios, PageLimitAndPieceChecks)
{
    EXPECT_EQ(linuxif_max_pages(dev), 16);
    EXPECT_EQ(linuxif_bio_alloc(17, dev, 0, nullptr), nullptr);
    EXPECT_EQ(linuxif_bio_alloc(0, dev, 0, nullptr), nullptr);
    linuxif_bio *b = linuxif_bio_alloc(1, dev, 0, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(linuxif_bio_add_page(b, mem, 4096, 512), 0u);    // crosses the page end
    EXPECT_EQ(linuxif_bio_add_page(b, mem, 4096, 0), 4096u);
    EXPECT_EQ(linuxif_bio_add_page(b, mem, 512, 0), 0u);       // full
    linuxif_submit_bio(0, b);
    EXPECT_EQ(WaitOne(1).bytes, 4096);
}

TEST_F(Bios, InjectedFaultsAreReported)
{
    // Error: nothing moves and -EIO comes back. Short: half moves, and the
    // count says so. Past the end of the device: the bytes that fit, -EIO.
    memset(mem, 0x5a, 8192);
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ERROR, 0, 1);
    Submit(1, 0, 0, 8192);
    Done d = WaitOne(1);
    EXPECT_EQ(d.error, -LINUXIF_EIO);
    EXPECT_EQ(d.bytes, 0);
    EXPECT_EQ(Raw(0, 1)[0], 0);

    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_SHORT, 0, 1);
    Submit(1, 0, 0, 8192);
    d = WaitOne(2);
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(d.bytes, 4096);
    EXPECT_EQ(Raw(4095, 2)[0], 0x5a);
    EXPECT_EQ(Raw(4095, 2)[1], 0);

    Submit(1, (4 << 20) - 4096, 0, 8192);
    d = WaitOne(3);
    EXPECT_EQ(d.error, -LINUXIF_EIO);
    EXPECT_EQ(d.bytes, 4096);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 << 20);   // the file standing in for the disk did not grow
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ALLOC, 0, 1);
    EXPECT_EQ(linuxif_bio_alloc(1, dev, 0, nullptr), nullptr);
}

TEST_F(Bios, HeldBiosCompleteOnlyWhenReleased)
{
    linuxif_test_bio_hold(1);
    for (int i = 0; i < 3; i++)
        Submit(0, static_cast<uint64_t>(i) * 4096, static_cast<size_t>(i) * 4096, 4096);
    EXPECT_EQ(linuxif_test_bio_queued(), 3);
    EXPECT_EQ(done_count(), 0u);
    linuxif_test_bio_hold(0);
    ASSERT_TRUE(wait_until([] { return done_count() == 3; }, kWaitBound, "released bios"));
    EXPECT_TRUE(wait_until([] { return linuxif_test_bio_queued() == 0; }, kWaitBound, "queue drained"));
}

// With several threads serving, every bio of a full queue completes once
// with its bytes in place; back to one thread, bios complete in order again.
TEST_F(Bios, SeveralThreadsCompleteEachBioOnceAndOneKeepsOrder)
{
    constexpr int kBios = 64;
    linuxif_test_set_bio_threads(4);
    linuxif_test_bio_hold(1);
    char *p = static_cast<char *>(mem);
    for (int i = 0; i < kBios; i++) {
        memset(p + i * 4096, 'A' + i % 26, 4096);
        Submit(1, static_cast<uint64_t>(i) * 4096, static_cast<size_t>(i) * 4096, 4096,
               reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
    }
    linuxif_test_bio_hold(0);
    ASSERT_TRUE(wait_until([] { return done_count() == kBios; }, kWaitBound, "the bios of four threads"));
    ASSERT_TRUE(wait_until([] { return linuxif_test_bio_queued() == 0; }, kWaitBound, "queue drained"));
    std::vector<int> seen(kBios + 1, 0);
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (const Done &d : g_done) {
            EXPECT_EQ(d.error, 0);
            EXPECT_EQ(d.bytes, 4096);
            seen.at(static_cast<size_t>(reinterpret_cast<intptr_t>(d.priv)))++;
        }
        g_done.clear();
    }
    for (int i = 1; i <= kBios; i++)
        EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "bio " << i;
    EXPECT_EQ(memcmp(Raw(0, kBios * 4096).data(), p, kBios * 4096), 0);

    linuxif_test_set_bio_threads(1);
    linuxif_test_bio_hold(1);
    for (int i = 0; i < 16; i++)
        Submit(0, static_cast<uint64_t>(i) * 4096, static_cast<size_t>(i) * 4096, 4096,
               reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
    linuxif_test_bio_hold(0);
    ASSERT_TRUE(wait_until([] { return done_count() == 16; }, kWaitBound, "the bios of one thread"));
    std::lock_guard<std::mutex> g(g_mu);
    for (size_t i = 0; i < g_done.size(); i++)
        EXPECT_EQ(reinterpret_cast<intptr_t>(g_done[i].priv), static_cast<intptr_t>(i + 1));
}

// Bios waiting behind the one taken that continue it go in one transfer:
// each still lands at its own sectors from its own memory (reads into
// pieces of memory in the reverse order of their sectors), completes once
// with its own count, and one that was passed over is never overtaken by
// a later bio over the same sectors.
TEST_F(Bios, WaitingBiosThatFollowOnTheDiskMoveTogetherAndKeepTheirPlace)
{
    constexpr int kBios = 12;
    char *p = static_cast<char *>(mem);
    // Submission order: sectors of bios 5..11, then 0..4, so the first one
    // taken gathers what follows it and the rest is gathered after.
    std::vector<int> order;
    for (int i = 5; i < kBios; i++)
        order.push_back(i);
    for (int i = 0; i < 5; i++)
        order.push_back(i);
    WriteHeld(order);
    if (HasFatalFailure())
        return;

    // Reads of the same sectors into memory laid out backwards.
    char *back = p + kBios * 4096;
    memset(back, 0, kBios * 4096);
    linuxif_test_bio_hold(1);
    for (int i = 0; i < kBios; i++)
        Submit(0, static_cast<uint64_t>(i) * 4096, static_cast<size_t>(2 * kBios - 1 - i) * 4096, 4096,
               reinterpret_cast<void *>(static_cast<intptr_t>(100 + i)));
    linuxif_test_bio_hold(0);
    ASSERT_TRUE(wait_until([] { return done_count() == 2 * kBios; }, kWaitBound, "the read bios"));
    for (int i = 0; i < kBios; i++)
        EXPECT_EQ(back[(kBios - 1 - i) * 4096 + 4095], 'a' + i) << "read " << i;
    {
        std::lock_guard<std::mutex> g(g_mu);
        std::vector<int> seen(200, 0);
        for (const Done &d : g_done) {
            EXPECT_EQ(d.error, 0);
            EXPECT_EQ(d.bytes, 4096);
            seen.at(static_cast<size_t>(reinterpret_cast<intptr_t>(d.priv)))++;
        }
        for (int i = 0; i < kBios; i++) {
            EXPECT_EQ(seen[static_cast<size_t>(i + 1)], 1) << "write " << i;
            EXPECT_EQ(seen[static_cast<size_t>(100 + i)], 1) << "read " << i;
        }
    }

    // A read of the next sectors waits between a write and the write that
    // would continue it: the read sees the old bytes, the disk the new.
    char *old = p + 2 * kBios * 4096;
    char *got = old + 4096;
    memset(got, 0, 4096);
    memset(old, 'n', 4096);
    linuxif_test_bio_hold(1);
    Submit(1, 0, 2 * kBios * 4096, 4096);                      // 'n' at sector 0
    Submit(0, 4096, 2 * kBios * 4096 + 4096, 4096);            // reads 'b'
    memset(old + 2 * 4096, 'z', 4096);
    Submit(1, 4096, 2 * kBios * 4096 + 2 * 4096, 4096);        // 'z' after the read
    linuxif_test_bio_hold(0);
    ASSERT_TRUE(wait_until([] { return done_count() == 2 * kBios + 3; }, kWaitBound, "the last three"));
    EXPECT_EQ(got[0], 'b');
    EXPECT_EQ(got[4095], 'b');
    EXPECT_EQ(Raw(0, 1)[0], 'n');
    EXPECT_EQ(Raw(4096, 4096)[4095], 'z');
}

// Bios of one stream sent by several threads reach the queue in any order:
// those in front of the one taken move with it as well, in disk order, and
// one passed over that they would overtake keeps them back.
TEST_F(Bios, WaitingBiosInFrontOfTheOneTakenMoveWithItUnlessTheyWouldOvertake)
{
    constexpr int kBios = 12;
    char *p = static_cast<char *>(mem);
    std::vector<int> order;
    for (int i = kBios - 1; i >= 0; i--)
        order.push_back(i);
    WriteHeld(order);
    if (HasFatalFailure())
        return;
    {
        // One transfer: they complete in disk order, not as they were sent.
        std::lock_guard<std::mutex> g(g_mu);
        for (int i = 0; i < kBios; i++) {
            EXPECT_EQ(g_done[static_cast<size_t>(i)].error, 0);
            EXPECT_EQ(g_done[static_cast<size_t>(i)].priv, reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
        }
    }

    // Table: the first bio taken writes 'n' at 4096; a second one waits
    // behind it; a third writes 'z' at 0, in front of the first. Tags give
    // the completion order, which shows what moved together.
    struct Case {
        const char *name;
        int second_write;    // the second bio writes 'w' (else reads)
        uint64_t second_pos;
        int order[3];        // tags in completion order
    };
    const Case cases[] = {
        // The read would see 'z' if the write overtook it.
        {"a read of the sectors in front keeps the write back", 0, 0, {1, 2, 3}},
        {"a write in front joins, the next write of its sectors waits", 1, 0, {2, 1, 3}},
        {"a read elsewhere is overtaken", 0, 40 * 4096, {3, 1, 2}},
    };
    size_t seen = kBios;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *area = p + 16 * 4096;
        memset(area, c.second_write ? 'w' : 0, 4096);
        memset(area + 2 * 4096, 'n', 4096);
        memset(area + 3 * 4096, 'z', 4096);
        char before = Raw(c.second_pos, 1)[0];
        auto tag = [](int t) { return reinterpret_cast<void *>(static_cast<intptr_t>(300 + t)); };
        linuxif_test_bio_hold(1);
        Submit(1, 4096, 16 * 4096 + 2 * 4096, 4096, tag(1));
        Submit(c.second_write, c.second_pos, 16 * 4096, 4096, tag(2));
        Submit(1, 0, 16 * 4096 + 3 * 4096, 4096, tag(3));
        linuxif_test_bio_hold(0);
        seen += 3;
        ASSERT_TRUE(wait_until([&] { return done_count() == seen; }, kWaitBound, "the three bios"));
        if (!c.second_write) {
            EXPECT_EQ(area[4095], before) << "the read saw a later write";
        }
        EXPECT_EQ(Raw(0, 4096)[4095], 'z');
        EXPECT_EQ(Raw(4096, 4096)[4095], 'n');
        std::lock_guard<std::mutex> g(g_mu);
        for (int k = 0; k < 3; k++) {
            const Done &d = g_done[seen - 3 + static_cast<size_t>(k)];
            EXPECT_EQ(d.error, 0);
            EXPECT_EQ(d.priv, tag(c.order[k])) << "completion " << k;
        }
    }
}

// One bio in flight at a time, as a direct transfer waits for each: every
// one is served whatever the number of serving threads, also after threads
// were added and taken away (a queued bio wakes one thread, and a thread
// no longer wanted passes the wake-up on).
TEST_F(Bios, EachBioIsServedWhenTheyComeOneAtATime)
{
    char *p = static_cast<char *>(mem);
    size_t n = 0;
    for (int threads : {4, 2, 1, 3, 16, 1}) {
        SCOPED_TRACE(threads);
        linuxif_test_set_bio_threads(threads);
        for (int i = 0; i < 12; i++) {
            memset(p + i * 4096, 'a' + i, 4096);
            Submit(1, static_cast<uint64_t>(i) * 4096, static_cast<size_t>(i) * 4096, 4096);
            Done d = WaitOne(++n);
            ASSERT_EQ(d.error, 0);
            ASSERT_EQ(d.bytes, 4096);
        }
        EXPECT_EQ(memcmp(Raw(0, 12 * 4096).data(), p, 12 * 4096), 0);
    }
}

// A sync bio that finds the device idle is carried out by its submitter:
// complete before the submission returns, in the submitting thread, with
// faults reported as a device thread reports them. Behind a held device it
// waits its turn on a device thread, and so does one sent from inside the
// completion of a bio served that way; an unmarked bio never runs in its
// submitter.
TEST_F(Bios, SyncBioOnAnIdleDeviceIsServedByItsSubmitter)
{
    const std::thread::id self = std::this_thread::get_id();
    char *p = static_cast<char *>(mem);
    memset(p, 0x6b, 8192);
    struct Case {
        const char *what;
        int fault;          // -1 none
        uint64_t pos;
        int want_error;
        int64_t want_bytes;
    } cases[] = {
        {"whole", -1, 8192, 0, 8192},
        {"error", LINUXIF_FAULT_BIO_ERROR, 16384, -LINUXIF_EIO, 0},
        {"short", LINUXIF_FAULT_BIO_SHORT, 32768, 0, 4096},
        {"past the end", -1, (4 << 20) - 4096, -LINUXIF_EIO, 4096},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault >= 0)
            linuxif_test_fault_arm(c.fault, 0, 1);
        int inl = linuxif_test_bio_inline();
        Submit(1, c.pos, 0, 8192, nullptr, true);
        ASSERT_EQ(done_count(), ++n);   // no wait: done before the submission returned
        EXPECT_EQ(linuxif_test_bio_inline(), inl + 1);
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_done.back().thread, self);
        EXPECT_EQ(g_done.back().error, c.want_error);
        EXPECT_EQ(g_done.back().bytes, c.want_bytes);
    }
    EXPECT_EQ(Raw(8192, 8192), std::vector<char>(8192, 0x6b));
    EXPECT_EQ(Raw(16384, 1)[0], 0);

    // Unmarked, on an idle device: a device thread serves it.
    int inl = linuxif_test_bio_inline();
    Submit(0, 8192, 0, 4096);
    EXPECT_NE(WaitOne(++n).thread, self);
    // Its completion runs before the device thread takes it off the queue.
    ASSERT_TRUE(wait_until([] { return linuxif_test_bio_queued() == 0; }, kWaitBound, "the idle device"));

    // Held device: the sync bio queues behind the unmarked one, and both
    // run on the device thread in order once it goes.
    linuxif_test_bio_hold(1);
    Submit(0, 0, 0, 4096, reinterpret_cast<void *>(intptr_t{1}));
    Submit(0, 4096, 4096, 4096, reinterpret_cast<void *>(intptr_t{2}), true);
    EXPECT_EQ(linuxif_test_bio_queued(), 2);
    EXPECT_EQ(done_count(), n);
    linuxif_test_bio_hold(0);
    WaitOne(n += 2);
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_done[n - 2].priv, reinterpret_cast<void *>(intptr_t{1}));
        EXPECT_EQ(g_done[n - 1].priv, reinterpret_cast<void *>(intptr_t{2}));
        EXPECT_NE(g_done[n - 1].thread, self);
    }

    // Busy device: a sync bio sent while one is served in its submitter
    // queues for a device thread instead of nesting.
    ASSERT_TRUE(wait_until([] { return linuxif_test_bio_queued() == 0; }, kWaitBound, "an idle device"));
    g_nested = Make(12288, 12288, 4096, reinterpret_cast<void *>(intptr_t{3}), true);
    ASSERT_NE(g_nested, nullptr);
    Submit(0, 8192, 8192, 4096, &g_nest_tag, true);
    WaitOne(n += 2);
    EXPECT_EQ(linuxif_test_bio_inline(), inl + 1);
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_done[n - 2].priv, &g_nest_tag);
    EXPECT_EQ(g_done[n - 2].thread, self);
    EXPECT_EQ(g_done[n - 1].priv, reinterpret_cast<void *>(intptr_t{3}));
    EXPECT_NE(g_done[n - 1].thread, self);
}

// A sync bio sent while the device thread is busy and bios wait is still
// carried out by its submitter, beside them, when none of them lies over
// its sectors (direct reads of independent blocks reach the disk
// together); one over the sectors of a queued bio, or of one in service,
// waits its turn on the device thread behind it.
TEST_F(Bios, SyncBioBesideABusyDeviceIsServedByItsSubmitterUnlessItsSectorsAreTaken)
{
    const std::thread::id self = std::this_thread::get_id();
    char *p = static_cast<char *>(mem);
    memset(p, 0x5a, 4096);
    g_blocked = false;
    g_release = false;
    Submit(1, 0, 0, 4096, &g_block_tag);
    ASSERT_TRUE(wait_until([] { return g_blocked.load(); }, kWaitBound, "the device thread's completion"));
    Submit(0, 65536, 65536, 4096, reinterpret_cast<void *>(intptr_t{1}));
    ASSERT_EQ(linuxif_test_bio_queued(), 2);

    Submit(0, 131072, 131072, 4096, reinterpret_cast<void *>(intptr_t{2}), true);
    ASSERT_EQ(done_count(), 2u);   // no wait: done before the submission returned
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_done.back().priv, reinterpret_cast<void *>(intptr_t{2}));
        EXPECT_EQ(g_done.back().thread, self);
        EXPECT_EQ(g_done.back().bytes, 4096);
    }

    const struct {
        const char *what;
        uint64_t pos;
        intptr_t tag;
    } taken[] = {
        {"over a queued bio", 65536 + 512, 3},
        {"over the bio in service", 0, 4},
    };
    for (const auto &c : taken) {
        SCOPED_TRACE(c.what);
        Submit(0, c.pos, 196608 + static_cast<size_t>(c.tag) * 4096, 4096, reinterpret_cast<void *>(c.tag), true);
        EXPECT_EQ(done_count(), 2u);
    }
    g_release = true;
    WaitOne(5);
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<void *> order;
    for (const Done &d : g_done) {
        order.push_back(d.priv);
        EXPECT_EQ(d.error, 0);
        if (d.priv != reinterpret_cast<void *>(intptr_t{2})) {
            EXPECT_NE(d.thread, self);
        }
    }
    // The read over the queued bio's sectors went after it; the one over
    // the written sectors read what the write left.
    auto at = [&](intptr_t t) {
        return std::find(order.begin(), order.end(), reinterpret_cast<void *>(t)) - order.begin();
    };
    EXPECT_LT(at(1), at(3));
    EXPECT_EQ(memcmp(p + 196608 + 4 * 4096, p, 4096), 0);
}

// A plugged thread's bios stay off the device until the plug ends, then
// reach it together: sent in reverse disk order they move as one transfer
// in disk order (completing in the finishing thread, as an idle device
// serves the waiting submitter), and a read sent between two writes of its
// sectors is not overtaken, whether the bios go inline or to the device
// threads.
TEST_F(Bios, PluggedBiosReachTheDeviceTogetherWhenThePlugEnds)
{
    constexpr int kBios = 8;
    char *p = static_cast<char *>(mem);
    const std::thread::id self = std::this_thread::get_id();
    const int inl = linuxif_test_bio_inline();
    linuxif_blk_plug plug;
    linuxif_blk_start_plug(&plug);
    for (int i = kBios - 1; i >= 0; i--) {
        memset(p + i * 4096, 'a' + i, 4096);
        Submit(1, static_cast<uint64_t>(i) * 4096, static_cast<size_t>(i) * 4096, 4096,
               reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)), true);
    }
    EXPECT_EQ(linuxif_test_bio_queued(), 0);
    EXPECT_EQ(done_count(), 0u);
    linuxif_blk_finish_plug(&plug);
    EXPECT_EQ(done_count(), size_t{kBios});
    EXPECT_EQ(linuxif_test_bio_inline(), inl + kBios);
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (size_t i = 0; i < g_done.size(); i++) {
            EXPECT_EQ(g_done[i].error, 0);
            EXPECT_EQ(g_done[i].priv, reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
            EXPECT_EQ(g_done[i].thread, self);
        }
    }
    EXPECT_EQ(memcmp(Raw(0, kBios * 4096).data(), p, kBios * 4096), 0);

    size_t seen = kBios;
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "sync bios" : "bios the device threads serve");
        char *area = p + 16 * 4096;
        memset(area, sync ? 'n' : 'm', 4096);
        memset(area + 4096, 0, 4096);
        memset(area + 2 * 4096, sync ? 'z' : 'y', 4096);
        char before = Raw(4096, 1)[0];
        linuxif_blk_start_plug(&plug);
        Submit(1, 0, 16 * 4096, 4096, nullptr, sync);
        Submit(0, 4096, 17 * 4096, 4096, nullptr, sync);
        Submit(1, 4096, 18 * 4096, 4096, nullptr, sync);
        EXPECT_EQ(done_count(), seen);
        linuxif_blk_finish_plug(&plug);
        seen += 3;
        ASSERT_TRUE(wait_until([&] { return done_count() == seen; }, kWaitBound, "the three bios"));
        EXPECT_EQ(area[4096], before) << "the read saw the write sent after it";
        EXPECT_EQ(area[2 * 4096 - 1], before);
        EXPECT_EQ(Raw(0, 4096)[4095], sync ? 'n' : 'm');
        EXPECT_EQ(Raw(4096, 4096)[4095], sync ? 'z' : 'y');
    }

    // A read of the sectors a write served here moves is not handed to the
    // device threads before that write is done.
    char *area = p + 20 * 4096;
    memset(area, 'q', 4096);
    memset(area + 4096, 0, 4096);
    linuxif_blk_start_plug(&plug);
    Submit(1, 0, 20 * 4096, 4096, &g_watch_tag, true);
    Submit(0, 0, 21 * 4096, 4096, nullptr, true);
    linuxif_blk_finish_plug(&plug);
    seen += 2;
    ASSERT_TRUE(wait_until([&] { return done_count() == seen; }, kWaitBound, "the write and the read"));
    EXPECT_EQ(g_queued_at_watch, 1) << "the read was queued while the write moved";
    EXPECT_EQ(g_done_at_watch, seen - 2) << "the read completed before the write";
    EXPECT_EQ(area[4096 + 4095], 'q');
}

// A plugged thread that blocks hands its bios to the device first: one it
// would wait for completes while it is blocked.
TEST_F(Bios, APluggedThreadThatBlocksHandsItsBiosOn)
{
    linuxif_mutex_t m;
    linuxif_mutex_init(&m);
    linuxif_mutex_lock(&m);
    std::thread t([&] {
        linuxif_blk_plug plug;
        linuxif_blk_start_plug(&plug);
        Submit(0, 0, 0, 4096, nullptr, true);
        linuxif_mutex_lock(&m);
        linuxif_mutex_unlock(&m);
        linuxif_blk_finish_plug(&plug);
    });
    EXPECT_TRUE(wait_until([] { return done_count() == 1; }, kWaitBound, "the blocked thread's bio"));
    linuxif_mutex_unlock(&m);
    t.join();
    linuxif_mutex_destroy(&m);
    EXPECT_EQ(done_count(), 1u);
}

} // namespace
