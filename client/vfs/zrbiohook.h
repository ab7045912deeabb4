// The block layer has one completion hook per process. Every bio of this
// client carries a private record that starts with its kind, and the one
// hook hands the completion to the record's owner: a descriptor leaf's
// platform buffer, or a piece of a buffer-cache request.
#pragma once
#include <cstdint>

#define ZR_BIO_LEAF 0x4c454146u      // zr_buf_t of a descriptor leaf
#define ZR_BIO_BUFCACHE 0x42554643u  // a buffer-cache piece (bufio_submit.cpp)

// Installs the hook (again: a test may have swapped it).
void zr_bio_hook_install(void);
// The buffer cache's completion of one of its bios.
void zrBufBioDone(void *f_priv, int f_error, int64_t f_bytes);
