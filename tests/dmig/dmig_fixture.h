// Helpers of the data-management tests: a layer and zones in a known state,
// record building, and the local manager process played in-process: a
// thread reading the manager channel and answering each request as the
// test says.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <mutex>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrmemzone.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "include/zrfsmsg.h"
#include "tests/client/client_fixture.h"

namespace dt {

// A file-system id as handles carry it: the big-endian bytes of the id.
inline uint64_t fsid_of(uint64_t id)
{
    uint8_t b[8];
    ZrByteWriter w(b, sizeof b);
    w.be64(id);
    uint64_t v;
    memcpy(&v, b, sizeof v);
    return v;
}

inline std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 0xF];
    }
    return s;
}
inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

// The file system with this id mounted here for the scope (data events
// need it).
struct Mounted {
    std::unique_ptr<MountInfo_t> mi = std::make_unique<MountInfo_t>();
    explicit Mounted(uint64_t f_id)
    {
        mi->mi_attr.fstat_epoch = f_id;
        InitNode(&mi->mi_link, mi.get());
        AppendNode(&FsList.fi_mi, &mi->mi_link);
    }
    ~Mounted() { RemoveNode(&FsList.fi_mi, &mi->mi_link); }
};

// What the local manager process saw and how it answers.
struct LocalManager {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> seen;        // header + record, as read
    std::vector<std::vector<uint8_t>> outcomes;    // outcome messages read
    std::function<ZrError_t(std::vector<uint8_t> &)> answer;   // may change the record in place
};
inline LocalManager g_local;

// One reader thread of the local manager process: reads the channel,
// records what it reads and replies to each request with its record as
// g_local.answer leaves it (a non-zero answer goes in status 255 and the
// extended error). Stopped by a signal.
class ChannelReader {
public:
    explicit ChannelReader(uint64_t f_fsid) : fsid_(f_fsid)
    {
        th_ = std::thread([this] { run(); });
        while (task_.load() == nullptr)
            std::this_thread::yield();
    }
    ~ChannelReader()
    {
        stop_ = true;
        linuxif_test_raise_signal(task_.load());
        th_.join();
    }
    ChannelReader(const ChannelReader &) = delete;
    ChannelReader &operator=(const ChannelReader &) = delete;

private:
    void run()
    {
        task_ = linuxif_current();
        std::vector<uint8_t> buf(DMIGFS_MAXBUF);
        while (!stop_) {
            ZrError_t err = dmfs_read(fsid_, buf.data(), static_cast<uint32_t>(buf.size()));
            if (err != ZR_OK) {
                if (err != ZR_EINTR)
                    return;
                linuxif_test_clear_signal(task_.load());
                continue;
            }
            uint32_t len = DmfsHdrLength(buf.data(), buf.size());
            std::vector<uint8_t> m(buf.begin(), buf.begin() + len);
            std::unique_lock<std::mutex> g(g_local.mu);
            if (DmGet16(m.data(), m.size(), DMFS_HDR_SUBTYPE) == DMIGFS_OUTCOME) {
                g_local.outcomes.push_back(m);
                continue;
            }
            g_local.seen.push_back(m);
            ZrError_t answer = ZR_OK;
            if (g_local.answer) {
                std::vector<uint8_t> rec(m.begin() + ZRFSMSG_HDR_SIZE, m.end());
                answer = g_local.answer(rec);
                std::copy(rec.begin(), rec.end(), m.begin() + ZRFSMSG_HDR_SIZE);
            }
            g.unlock();
            if (answer != ZR_OK) {
                m[DMFS_HDR_STATUS] = 255;
                DmPut16(m.data(), m.size(), DMFS_HDR_EXTERR, static_cast<uint16_t>(answer));
            }
            (void)dmfs_read_reply(fsid_, m.data(), static_cast<uint32_t>(m.size()));
        }
    }

    uint64_t fsid_;
    std::atomic<bool> stop_{false};
    std::atomic<linuxif_task *> task_{nullptr};
    std::thread th_;
};

class Dmig : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        DmigFsMsghInit();
        std::lock_guard<std::mutex> g(g_local.mu);
        g_local.seen.clear();
        g_local.outcomes.clear();
        g_local.answer = nullptr;
    }
    void TearDown() override
    {
        readers_.clear();
        dmig_drop_all_sessions();
        dmfs_destroy_fsm();
        DmigFsMsghFreeAll();
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
    // Registers this process as the file system's local manager and starts
    // a reader.
    void start_manager(uint64_t f_fsid, uint64_t *f_list = nullptr)
    {
        uint64_t list = 0;
        ASSERT_EQ(DmigInitFsm(f_fsid, f_list ? f_list : &list), ZR_OK);
        readers_.push_back(std::make_unique<ChannelReader>(f_fsid));
    }
    std::vector<std::unique_ptr<ChannelReader>> readers_;

    static std::vector<std::vector<uint8_t>> seen()
    {
        std::lock_guard<std::mutex> g(g_local.mu);
        return g_local.seen;
    }
};

} // namespace dt
