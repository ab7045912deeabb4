// Every allocation of the configuration library goes through these, so a
// test can make chosen allocations fail and check that the handle stays
// consistent and the failure is reported.
#pragma once
#include <cstddef>

void *cfg_malloc(size_t size);
void *cfg_calloc(size_t n, size_t size);
void *cfg_realloc(void *p, size_t size);
char *cfg_strdup(const char *s);
void cfg_free(void *p);

// Fault point: after `skip` more successful allocations the next `count`
// fail; count 0 disarms. Hits counts the failures handed out since arming.
void cfg_alloc_fail_arm(int skip, int count);
int cfg_alloc_fail_hits(void);
