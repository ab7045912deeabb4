#!/usr/bin/env bash
# Kernel client base: memory zones, trace ring, kernel log, panic forms and
# error numbers, in user space over the kernel interface layer.
set -euo pipefail
"$BUILD/demo/demo_kernel_base"
