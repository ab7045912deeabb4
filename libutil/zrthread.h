// Thread, mutex and condition wrappers shared by every user-space library.
#pragma once
#include <pthread.h>
#include <cstdint>

typedef struct _mutex { pthread_mutex_t mutex; } thread_mutex_t;
typedef struct _cond { pthread_cond_t cond; } thread_cond_t;

int zr_thread_mutex_init(thread_mutex_t *mutex, const pthread_mutexattr_t *mutexattr);
int zr_thread_cond_init(thread_cond_t *cond, const pthread_condattr_t *attr);

#define THREAD_MUTEX_INITIALIZER { PTHREAD_MUTEX_INITIALIZER }
#define THREAD_COND_INITIALIZER { PTHREAD_COND_INITIALIZER }

inline void thread_mutex_lock(thread_mutex_t *m) { pthread_mutex_lock(&m->mutex); }
inline void thread_mutex_unlock(thread_mutex_t *m) { pthread_mutex_unlock(&m->mutex); }

// Wall-clock microseconds since the epoch.
uint64_t MicroTime(void);
