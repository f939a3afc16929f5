#!/usr/bin/env bash
# Makes web/assets/message-received.mp3: a soft two-note chime (C6 then G6, each
# dying away) for a received team message. Needs sox and lame (scripts/install-deps.sh).
#
# The file is kept in the repository, so building needs neither tool; run this only to
# change the sound. The shape is fixed because the front end's tests check it: MPEG-1
# Layer III, 48 kHz, 320 kbit/s constant, joint stereo, 70 frames (about 1.68 s) and an
# ID3v1 tag, 67328 bytes in all.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$here/web/assets/message-received.mp3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# 79000 samples at 48 kHz: with lame's delay and padding this fills exactly 70 frames.
samples=79000
sox -n -r 48000 -c 2 -b 16 "$work/low.wav" synth ${samples}s sine 1046.5 fade q 0.004 ${samples}s 1.3 vol 0.55
sox -n -r 48000 -c 2 -b 16 "$work/high.wav" synth 1.5 sine 1568 fade q 0.004 1.5 1.35 vol 0.45 pad 0.13 0
sox -m "$work/low.wav" "$work/high.wav" "$work/chime.wav" trim 0 ${samples}s
lame --quiet -b 320 --cbr -m j -t --resample 48 --id3v1-only --tt "Message received" --ta "Vellumark" \
  "$work/chime.wav" "$out"
echo "$out: $(stat -c %s "$out") bytes"
