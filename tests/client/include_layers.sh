#!/usr/bin/env bash
# The include layering of the code built twice and of the kernel client
# (written out at the top of client/misclib/zrkpanic.h), checked on the
# sources: a quoted include that crosses a layer the wrong way fails.
# Usage: include_layers.sh <source root>
set -euo pipefail
cd "$1"
status=0

# Quoted includes of the files under the given paths: "file<TAB>included".
includes() {
  grep -H -o -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' $(find "$@" -name '*.h' -o -name '*.cpp' -o -name '*.inc') |
    sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)"/\t\1/'
}

# refuse <what> <files...> -- <allowed pattern of included paths>
refuse() {
  local what=$1 allowed=$2
  shift 2
  local bad
  bad=$(includes "$@" | awk -F'\t' -v ok="$allowed" '$2 !~ ok' || true)
  if [ -n "$bad" ]; then
    echo "$what:"
    echo "$bad"
    status=1
  fi
}

refuse "shared code includes past common/ and include/" '^(common|include)/' common
# client/linuxif/fusehost is the mount host: a user-space program that loads
# the client as a kernel would, so it is held to neither rule below.
layer_files=$(find client/linuxif -path client/linuxif/fusehost -prune -o \( -name '*.h' -o -name '*.cpp' \) -print)
refuse "the platform layer includes the client" '^client/linuxif/' $layer_files
# The build-information objects (buildinfo/, data only) are part of the
# kernel object. client/util is the mount command, a user-space program kept
# beside the kernel client; the kernel client never includes it.
kernel_dirs="$(find client -mindepth 1 -maxdepth 1 -type d ! -name util ! -name linuxif | sort) $layer_files"
refuse "the client includes a user-space library" '^(client/([^u]|u[^t])[^/]*|common|include|buildinfo)/' $kernel_dirs
# The user-space libraries, lowest first: each includes only those before it.
lower='common|include'
for lib in libutil authlib libfsmcomm libconfig fsmlib; do
  lower="$lower|$lib"
  [ -d "$lib" ] && refuse "$lib includes a layer above it or the kernel client" "^($lower)/" "$lib"
done

# The bottom of the client, in order: each may include only those before it.
bottom=(client/misclib/zrkpanic.h client/misclib/zrmemalloc.h client/vfs/debuglog.h client/misclib/zrlock.h
        client/misclib/zrmemzone.h)
before=''
for h in "${bottom[@]}"; do
  refuse "$h includes above itself" "^(client/linuxif|common|include)/${before:+|^(${before})\$}" "$h"
  before="${before:+$before|}${h//./\\.}"
done
[ $status -eq 0 ] && echo "ok: include layers hold"
exit $status
