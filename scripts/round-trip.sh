#!/usr/bin/env bash
# A round trip of a bundled sample through the tool at the given path: make a short WAVE tone of
# our own, wrap it into a ._xsnd file, unwrap it again, and say in one line whether the round trip
# was exact. Exit status 0 only when it was.
#
#   round-trip.sh TOOL
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 TOOL" >&2; exit 2; }
tool=$(realpath "$1")
cd "$(dirname "$0")/.."

work=$(mktemp -d "${TMPDIR:-/tmp}/xsndconv-sample.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 samples/make_tone.py "$work/tone.wav"
cp "$work/tone.wav" "$work/original.wav"

# The tool prints nothing on success; anything it prints is its error line.
"$tool" "$work/tone.wav" </dev/null
rm "$work/tone.wav"
"$tool" "$work/tone._xsnd" </dev/null

size=$(wc -c <"$work/original.wav")
wrapped=$(wc -c <"$work/tone._xsnd")
if cmp -s "$work/original.wav" "$work/tone.wav"; then
  echo "round trip OK: tone.wav -> tone._xsnd ($wrapped bytes) -> tone.wav, $size bytes identical"
else
  echo "round trip FAILED: the unwrapped tone.wav differs from the $size-byte original" >&2
  exit 1
fi
