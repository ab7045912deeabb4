// Entry points into the kernel build of the label reader (see kern_label_calls.cpp).
#pragma once
#include <cstdint>

uint8_t *kern_extract_zrlabel(uint8_t *buffer, uint64_t buflen, uint32_t blocksize);
uint32_t kern_do_sum(const void *buff, long bytes);
int kern_ucs2cmp(const uint8_t *ucs, const char *ascii, int n);
