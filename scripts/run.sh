#!/usr/bin/env bash
# Builds everything, starts the local team service on loopback with a demo
# production team (printing its sign-in), then opens the notebook against it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$here/build"

"$here/scripts/build.sh" "$build_dir"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "There is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the notebook window cannot open."
  echo "Run this on a desktop session, or start a virtual one first, for example: xvfb-run -a scripts/run.sh"
  exit 1
fi

exec "$build_dir/host/vellumark-desktop"
