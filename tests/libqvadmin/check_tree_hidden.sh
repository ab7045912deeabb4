#!/usr/bin/env bash
# The object tree is built into the shared library but none of it is
# visible to the programs that load it.
#   check_tree_hidden.sh LIBRARY ARCHIVE
set -euo pipefail
nm -D --defined-only "$1" > /dev/null
# Anywhere in a name, so C++ names are caught as well as plain ones.
if nm -D "$1" | awk '{print $NF}' | grep -E 'QVATree_|QVAObj_'; then
  echo "tree symbols exported by $1" >&2
  exit 1
fi
# ...while the archive the programs of this tree link does carry them.
nm "$2" | grep ' T .*QVATree_Op' > /dev/null
