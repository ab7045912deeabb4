#!/usr/bin/env bash
# The kernel client's platform seam, checked on the archives themselves: what
# the client archive (with the shared code it compiles in) leaves undefined
# must be the kernel interface layer (linuxif_*) or one of the C library
# calls the kernel also offers; the shared code's kernel build on its own may
# in addition need only its platform (zrkern::zrc_*), which the client
# implements. Besides those, only symbols the compiler itself emits pass:
#   memcpy                    block copies of records (and the codec's copies)
#   _GLOBAL_OFFSET_TABLE_     position-independent code
#   __stack_chk_fail          stack protector, where the toolchain turns it on
#   __asan_* __ubsan_* __tsan_* __sanitizer_*   the sanitizer builds' hooks
# Usage: kern_symbols.sh <client archive> <shared kernel archive>
set -euo pipefail

# Symbols an archive needs from outside itself, demangled.
outside() {
  comm -23 <(nm -A "$1" 2>/dev/null | awk '$2 == "U" {print $3}' | sort -u) \
           <(nm --defined-only "$1" 2>/dev/null | awk 'NF >= 3 {print $3}' | sort -u) | c++filt
}

libc='^(memcmp|memset|snprintf|vsnprintf)$'
compiler='^(memcpy|_GLOBAL_OFFSET_TABLE_|__stack_chk_fail)$|^__(asan|ubsan|tsan|sanitizer)_'

check() {
  local what=$1 lib=$2 allowed=$3 syms bad
  syms=$(outside "$lib")
  bad=$(echo "$syms" | grep -v -E "$allowed" | grep -v -E "$libc" | grep -v -E "$compiler" | grep -v '^$' || true)
  if [ -n "$bad" ]; then
    echo "$what ($lib) reaches past its platform:"
    echo "$bad"
    return 1
  fi
  echo "ok: $what leaves undefined only" $(echo "$syms" | grep -c '^linuxif_' || true) "linuxif_* calls and:" \
    $(echo "$syms" | grep -v -E '^linuxif_|^__(asan|ubsan|tsan|sanitizer)_' | sed -E 's/\(.*//' | sort -u)
}

status=0
check "kernel client" "$1" '^linuxif_' || status=1
check "shared code, kernel build" "$2" '^zrkern::zrc_(alloc|free|check_failed|log)\(' || status=1
exit $status
