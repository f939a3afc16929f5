#!/usr/bin/env bash
# The host and service tests once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer: memory errors, leaks and undefined behaviour that the
# plain build gets away with fail here. A stage of scripts/test.sh, which starts the
# rigs first (the sound server and PostgreSQL). Usage: scripts/sanitize-tests.sh [BUILD_DIR]
#
# Lean on purpose (CI has two cores): only the test programs are built, without the
# window, the bundle or the benchmarks, at -O1 with line tables only. The tests that
# decode speech with the real recogniser are left out: under the sanitizers each
# decode takes minutes, and they run in the plain build; the code under them is the
# same pocketsphinx calls the fixture-engine tests reach.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$here/build-sanitize}"
jobs="${VM_JOBS:-$(nproc)}"

cmake -S "$here" -B "$build_dir" -G Ninja -DVM_SANITIZE=ON -DVM_BUILD_DESKTOP=OFF -DVM_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" ${VM_CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j "$jobs" --target vellumark_common_tests vellumark_host_tests \
  vellumark_update_tests vellumark_service_tests vellumark_service_postgres_tests vellumark-cmd

# Leaks in the system libraries the tests load (the sound server's client, the
# recogniser's model loader) are theirs, not ours.
export LSAN_OPTIONS="suppressions=$here/scripts/sanitize-suppressions.txt:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Left out here, each run in the plain stage: the tests that decode speech with the
# real recogniser (minutes each under the sanitizers), and the ones against the real
# sound server, whose client loads and unloads plugins whose leaks cannot be told
# apart from ours once unloaded. The product's own time limits (a cue's answer, the
# microphone's preparation) are wall-clock: a test that ran out of one on a loaded
# machine gets one more run; a sanitizer's finding fails both.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2 \
  -E '(^|\.)ClipsHttp\.DefaultEngine|^PocketsphinxEngine\.|^SpeakerAdaptation\.|^RealSoundServer\.'
