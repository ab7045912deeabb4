#!/usr/bin/env bash
# The kernel build of the label code may not allocate, throw or reach the C++
# library: its undefined symbols are limited to memory helpers, the kernel
# log and the kernel copy of CRC-32 (and the sanitizers' hooks in sanitizer builds).
set -euo pipefail
lib="$1"
syms=$(nm -u "$lib" | awk '$1 == "U" {print $2}')
bad=$(echo "$syms" | grep -v -E '^(memcmp|memcpy|memset|_GLOBAL_OFFSET_TABLE_|_Z4sLogiPKcz|_ZN6zrkern5Crc32EPKvl)$' | grep -v -E '^(__asan_|__ubsan_|__tsan_|__sanitizer_)' | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "unexpected undefined symbols in $lib:"; echo "$bad"; exit 1
fi
echo "ok: all undefined symbols allowed:" $syms
