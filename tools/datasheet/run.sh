#!/usr/bin/env bash
# make datasheet: builds and runs the sweep, then writes docs/datasheet.md and
# docs/datasheet/*.png. The speech for the false-event counts is spoken by
# espeak-ng from tools/datasheet/speech/*.txt into a temporary folder; the
# sweep's CSV files stay in build/datasheet/ for a look or a new report.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
bash scripts/install-deps.sh --datasheet
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target pavrino-datasheet

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
csv=build/datasheet
rm -rf "$csv"
mkdir -p "$work/speech" "$csv"
# voice and text: each language once, two of them also with a higher voice.
for spoken in en-us:en-us en-us+f3:en-us en-gb:en-gb de:de de+f2:de fr:fr es:es it:it cmn:cmn ru:ru; do
  voice="${spoken%%:*}" text="${spoken##*:}"
  espeak-ng -v "$voice" -s 160 -w "$work/speech/${voice/+/-}.wav" -f "tools/datasheet/speech/$text.txt"
done
build/tools/datasheet/pavrino-datasheet --out "$csv" --speech "$work/speech" --seed 1
/usr/bin/python3 tools/datasheet/report.py "$csv" docs
