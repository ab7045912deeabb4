// A set-and-wait lock request run on a kernel thread of its own, so that a
// test can watch it block and see how it ends.
#pragma once
#include <atomic>
#include "client/net/fsmbrl.h"

namespace bw {

struct Waiter {
    zrnode_t *node = nullptr;
    uint64_t *cookie = nullptr;
    zrbrl_range_t *r = nullptr;
    std::atomic<int> done{0};
    std::atomic<int> result{-1};
    std::atomic<linuxif_task *> task{nullptr};   // the waiting thread
    int free_it = 1;
    // Send again while the answer is ZR_EAGAIN, as the file-lock entry point
    // does (a failover that catches the request in flight answers so).
    bool again = false;
};

// The thread's body (linuxif_kernel_thread(wait_thread, &waiter, ...)).
inline int wait_thread(void *arg)
{
    auto *w = static_cast<Waiter *>(arg);
    w->task = linuxif_current();
    ZrError_t r;
    do {
        r = BrlFsm_setlockW(w->node, w->r, w->cookie, &w->free_it);
    } while (w->again && r == ZR_EAGAIN);
    w->result = r;
    w->done = 1;
    return 0;
}

} // namespace bw
