#include "libutil/zrthread.h"
#include <sys/time.h>

int zr_thread_mutex_init(thread_mutex_t *mutex, const pthread_mutexattr_t *mutexattr)
{
    pthread_mutex_init(&mutex->mutex, mutexattr);
    return 0;
}

int zr_thread_cond_init(thread_cond_t *cond, const pthread_condattr_t *attr)
{
    return pthread_cond_init(&cond->cond, attr);
}

uint64_t MicroTime(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}
