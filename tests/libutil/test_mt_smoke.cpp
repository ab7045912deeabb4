/*
 * Checks that the mutex wrappers keep two threads apart: each adds 10000, and a lost update would
 * leave the sum below 20000.
 */
#include <gtest/gtest.h>
#include <thread>
#include "libutil/zrthread.h"

// Two threads bump one counter under the wrapper mutex.
TEST(ThreadMutex, GuardsSharedCounter)
{
    thread_mutex_t m = THREAD_MUTEX_INITIALIZER;
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; i++) {
            thread_mutex_lock(&m);
            counter++;
            thread_mutex_unlock(&m);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 20000);
}
