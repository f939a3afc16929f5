#!/usr/bin/env bash
# Builds everything and runs every test: the C++ format check, host and service unit
# tests (CTest), the front end's type check, lint and unit tests (Vitest), the browser
# and end-to-end tests (Chromium, the real desktop under Xvfb, a private PulseAudio
# server), and the host and service tests again under the address and
# undefined-behaviour sanitizers (scripts/sanitize-tests.sh).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$here/build"

build_started=$SECONDS
"$here/scripts/build.sh" "$build_dir" || { echo "build failed"; exit 1; }
echo "=== build: done ($((SECONDS - build_started)) s)"

failed=()
stage() {
  local name="$1"; shift
  echo "=== $name"
  local started=$SECONDS
  if "$@"; then echo "=== $name: passed ($((SECONDS - started)) s)"; else echo "=== $name: FAILED ($((SECONDS - started)) s)"; failed+=("$name"); fi
}

# Rigs the tests share: a virtual display and a private sound server.
source "$here/scripts/test-rigs.sh"
start_display
start_sound_server
start_postgres

# Every C++ file as .clang-format lays it out (clang-format -i fixes one).
cpp_format_check() {
  cd "$here" && git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}

stage "C++ format" cpp_format_check
stage "C++ layers" "$here/scripts/check-layers.sh"
stage "host and service tests" ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
stage "front-end type check" bash -c "cd '$here/web' && npx tsc --noEmit -p tsconfig.json"
stage "front-end lint" bash -c "cd '$here/web' && npx eslint --max-warnings 0 ."
stage "front-end unit tests" bash -c "cd '$here/web' && npx vitest run --config vitest.config.ts"
stage "browser and end-to-end tests" bash -c "cd '$here/web' && VM_BUILD_DIR='$build_dir' npx vitest run --config vitest.browser.config.ts --passWithNoTests"

stage "host and service tests under the sanitizers" "$here/scripts/sanitize-tests.sh" "$here/build-sanitize"

stop_rigs
if [ "${#failed[@]}" -gt 0 ]; then
  echo "Failed stages: ${failed[*]}"
  exit 1
fi
echo "All test stages passed."
