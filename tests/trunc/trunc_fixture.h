// A mounted qvfs1 on the stand-in manager for the size-change and lock
// tests, with the data-management events and the discard of cached data
// replaced by recorders the tests steer.
#pragma once
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/zrnode.h"
#include "tests/client/qvfs1_mount.h"

namespace tf {

// One call of a wrapped function.
struct Call {
    int kind;               // 1 truncate event, 2 write event, 3 discard, 4 zeroing
    uint64_t a, b;          // event: offset, length; discard: start; zeroing: start, end
    bool node_locked;       // the node lock was held during the call (zeroing: ZR_NOSTRIPEALGN was set)
};

inline std::mutex g_mu;
inline std::vector<Call> g_calls;
inline ZrError_t g_event_answer = ZR_OK;
inline ZrError_t g_zero_answer = ZR_OK;
// Run inside an event (the application at work on the file).
inline std::function<void(zrnode_t *)> g_in_event;

inline void reset()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.clear();
    g_event_answer = ZR_OK;
    g_zero_answer = ZR_OK;
    g_in_event = nullptr;
}
inline std::vector<Call> calls()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_calls;
}

class Mounted : public mt::Qvfs1Mount {
protected:
    void SetUp() override
    {
        reset();
        mt::Qvfs1Mount::SetUp();
    }
    void TearDown() override
    {
        mt::Qvfs1Mount::TearDown();
        reset();
    }

    static zrnode_t *Node(linuxif_inode *ip) { return zrfs_node_of(ip); }

    uint64_t ManagerSize(uint64_t cookie)
    {
        SimNode n;
        EXPECT_TRUE(mgr.Namespace().Get(cookie, &n));
        return n.attr.size;
    }
};

} // namespace tf
