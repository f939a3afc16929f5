#!/usr/bin/env bash
# Word error rate, numbers, names and speed of the default speech engine on
# dictated rehearsal notes spoken by many synthetic voices, and on Debian's
# recorded test speech. Installs the voices and recordings it needs (they are
# for this bench only), then runs build/bench/vellumark_transcription_wer.
# Usage: bench/speech_bench.sh [BUILD_DIR] [-- bench arguments]
# The VM_BENCH_* settings of transcription_wer.cpp pass through; VM_BENCH_JOBS
# (default 3) runs that many voices at once, each in its own process.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ "$#" -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift

voices=(festival festvox-us-slt-hts festvox-kallpc16k festvox-kdlpc16k flite espeak-ng pocketsphinx-testdata)
missing=()
for p in "${voices[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing bench voices and recordings: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bench="$build/bench/vellumark_transcription_wer"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target vellumark_transcription_wer)"; exit 0; }
out="$(mktemp -d)"
jobs="${VM_BENCH_JOBS:-3}"
all="espeak-ng en-us,espeak-ng en-us+f2,flite slt,festival kal,flite kal,flite rms,flite awb,festival ked,festival slt hts"
IFS=',' read -r -a labels <<<"${VM_BENCH_VOICES:-$all}"
# Voices are dealt round the processes; the recorded speech goes with the first.
for ((j = 0; j < jobs; j++)); do
  mine=""
  for ((i = j; i < ${#labels[@]}; i += jobs)); do mine+="${mine:+,}${labels[i]}"; done
  [ -n "$mine" ] || continue
  sets="${VM_BENCH_SETS:-development,held-out,recorded}"
  [ "$j" -gt 0 ] && sets="$(echo "$sets" | sed 's/,*recorded//')"
  VM_BENCH_VOICES="$mine" VM_BENCH_SETS="$sets" "$bench" --keep "$out/speech" "$@" >"$out/part-$j.txt" 2>&1 &
done
wait
for f in "$out"/part-*.txt; do sed -n '/== summary/,$p' "$f" | tail -n +2; done | sort -u
echo "transcripts: $out"
