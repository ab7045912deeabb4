#!/usr/bin/env bash
# The dynamic symbols the shared library defines must be exactly the
# committed list: its calls and build-information objects, nothing else.
#   check_exports.sh LIBRARY LIST
set -euo pipefail
diff -u "$2" <(nm -D --defined-only "$1" | awk '{print $3}' | sed 's/@.*//' | LC_ALL=C sort)
