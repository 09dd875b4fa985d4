#!/usr/bin/env bash
# Time and peak memory of `halverd run` at 10^4, 10^5 and 10^6 items, in XML, binary and JSON,
# each beside the same job done by a short plistlib script (bench/append-record.py) and beside
# libplist's own read and write of the same input (bench/plist-read-write.c; its binary writer is
# quadratic, so it writes binary input out as XML, and it has no JSON). Makes its own inputs.
# Targets: linear (cost per item at 10^6 within 1.3x of that at 10^4) in every format; at 10^5 and
# 10^6 at most 0.3x the script's time and at most its peak memory.
# Usage: bench/scale.sh [BUILD_DIR] [COUNTS...]   (default: build, 10000 100000 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(10000 100000 1000000)
repo=$PWD
source bench/one-workflow.sh
cc -O2 -o "$work/plist-read-write" bench/plist-read-write.c $(pkg-config --cflags --libs libplist-2.0)

# measure NAME COMMAND...: runs it once under /usr/bin/time; prints "SECONDS PEAK_MB".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
  awk '{ printf "%.2f %.0f\n", $1, $2 / 1024 }' "$work/time"
}

printf '%-8s %-7s %18s %18s %18s %9s %9s %11s\n' items format "halverd s / MB" "script s / MB" \
  "libplist s / MB" "time/scr" "mem/scr" "us per item"
declare -A perItem
for n in "${counts[@]}"; do
  python3 -c "
import plistlib, sys
items = [{'name': 'item %d' % i, 'index': i} for i in range($n)]
plistlib.dump(items, open('$work/in.xml', 'wb'))
plistlib.dump(items, open('$work/in.binary', 'wb'), fmt=plistlib.FMT_BINARY)"
  for format in xml binary json; do
    input=$work/in.$format
    [[ $format == json ]] && input=$work/in.binary
    read -r hs hm < <(measure "$halverd" run "$work/one.workflow" --input "$input" --output "$work/out" --format "$format")
    read -r ps pm < <(measure python3 "$repo/bench/append-record.py" "$input" "$work/out.py" "$format")
    lib="—"
    if [[ $format != json ]]; then
      read -r ls lm < <(measure "$work/plist-read-write" "$input" "$work/out.lib" xml)
      lib="$ls / $lm"
    fi
    us=$(awk -v s="$hs" -v n="$n" 'BEGIN { printf "%.2f", s * 1e6 / n }')
    perItem[$n,$format]=$us
    printf '%-8s %-7s %18s %18s %18s %9s %9s %11s\n' "$n" "$format" "$hs / $hm" "$ps / $pm" "$lib" \
      "$(awk -v a="$hs" -v b="$ps" 'BEGIN { printf "%.2fx", a / b }')" \
      "$(awk -v a="$hm" -v b="$pm" 'BEGIN { printf "%.2fx", a / b }')" "$us"
  done
done
first=${counts[0]}
last=${counts[-1]}
for format in xml binary json; do
  awk -v a="${perItem[$last,$format]}" -v b="${perItem[$first,$format]}" -v f="$format" -v n="$last" -v m="$first" \
    'BEGIN { printf "%s: cost per item at %d is %.2fx that at %d (target <= 1.3x)\n", f, n, a / b, m }'
done
