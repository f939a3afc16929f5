#!/usr/bin/env bash
# Builds everything: the front-end bundle, the desktop host, vellumark-cmd, the
# local team service, the tests and the benchmarks. Usage: scripts/build.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$here/build}"

"$here/scripts/install-deps.sh"

jobs="$(nproc)"
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${VM_BUILD_TYPE:-RelWithDebInfo}" \
  ${VM_CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j "$jobs"
