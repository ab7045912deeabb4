// Internals of the statistics library shared by its sources.
#pragma once
#include <cstddef>
#include "client/kelstat/kelstat.h"

#define KELSTAT_LOCK() kelstat_lock(__FILE__, __LINE__)

// Zeroed memory from the raw zone with its size in front; NULL on failure.
void *kelstat_mem_alloc(size_t f_size);
void kelstat_mem_free(void *f_p);
// A NUL-terminated copy of the first n bytes of s.
char *kelstat_strndup(const char *s, size_t n);
// Length of a text that may be missing (0 then).
size_t kelstat_text_len(const char *s);
