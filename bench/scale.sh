#!/usr/bin/env bash
# Time and peak memory of `halverd run` at 10^4, 10^5 and 10^6 items of five keys each (name,
# imageRoot, architecture, release, an integer index) and an empty kUserArrayKey, for binary ->
# binary, binary -> json, xml -> xml and binary -> xml, each beside the same job done by a short
# plistlib script (bench/append-record.py, which gives every record its own blob, as a run does)
# and beside libplist's own read and write of the same input (bench/plist-read-write.c; its
# binary writer is quadratic, so it is timed for XML output only, and it has no JSON). The three
# programs run interleaved, HALVERD_BENCH_RUNS times each (default 3); the medians are shown.
# Targets: at 10^6 at most 0.2x the script's time and 0.5x its peak memory, at most 1.0x
# libplist's read and write; linear (cost per item at 10^6 within 1.2x of that at 10^4).
# Usage: bench/scale.sh [BUILD_DIR] [COUNTS...]   (default: build, 10000 100000 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(10000 100000 1000000)
runs=${HALVERD_BENCH_RUNS:-3}
repo=$PWD
source bench/one-workflow.sh
cc -O2 -o "$work/plist-read-write" bench/plist-read-write.c $(pkg-config --cflags --libs libplist-2.0)

# measure COMMAND...: runs it once under /usr/bin/time; prints "SECONDS PEAK_MB".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
  awk '{ printf "%.2f %.0f\n", $1, $2 / 1024 }' "$work/time"
}
# median VALUES...
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }

printf '%-8s %-15s %16s %16s %16s %9s %9s %9s %11s\n' items "in -> out" "halverd s / MB" "script s / MB" \
  "libplist s / MB" "time/scr" "mem/scr" "time/lib" "us per item"
declare -A perItem
jobs=("binary binary" "binary json" "xml xml" "binary xml")
for n in "${counts[@]}"; do
  python3 -c "
import plistlib
items = [{'name': 'item %d' % i, 'imageRoot': '/srv/images/item-%d' % i, 'architecture': 'arm64',
          'release': 'bookworm', 'index': i, 'kUserArrayKey': []} for i in range($n)]
plistlib.dump(items, open('$work/in.xml', 'wb'), sort_keys=False)
plistlib.dump(items, open('$work/in.binary', 'wb'), fmt=plistlib.FMT_BINARY, sort_keys=False)"
  for job in "${jobs[@]}"; do
    read -r from to <<<"$job"
    input=$work/in.$from
    hs=() hm=() ps=() pm=() ls=() lm=()
    for ((r = 0; r < runs; ++r)); do
      read -r s m < <(measure "$halverd" run "$work/one.workflow" --input "$input" --output "$work/out" --format "$to")
      hs+=("$s") hm+=("$m")
      read -r s m < <(measure python3 "$repo/bench/append-record.py" "$input" "$work/out.py" "$to")
      ps+=("$s") pm+=("$m")
      if [[ $to == xml ]]; then
        read -r s m < <(measure "$work/plist-read-write" "$input" "$work/out.lib" xml)
        ls+=("$s") lm+=("$m")
      fi
    done
    h=$(median "${hs[@]}") hmem=$(median "${hm[@]}") p=$(median "${ps[@]}") pmem=$(median "${pm[@]}")
    lib="—" vslib="—"
    if [[ $to == xml ]]; then
      l=$(median "${ls[@]}") lmem=$(median "${lm[@]}")
      lib="$l / $lmem" vslib=$(ratio "$h" "$l")
    fi
    us=$(awk -v s="$h" -v n="$n" 'BEGIN { printf "%.2f", s * 1e6 / n }')
    perItem[$n,$job]=$us
    printf '%-8s %-15s %16s %16s %16s %9s %9s %9s %11s\n' "$n" "$from -> $to" "$h / $hmem" "$p / $pmem" "$lib" \
      "$(ratio "$h" "$p")" "$(ratio "$hmem" "$pmem")" "$vslib" "$us"
  done
done
first=${counts[0]}
last=${counts[-1]}
for job in "${jobs[@]}"; do
  awk -v a="${perItem[$last,$job]}" -v b="${perItem[$first,$job]}" -v f="${job/ / -> }" -v n="$last" -v m="$first" \
    'BEGIN { printf "%s: cost per item at %d is %.2fx that at %d (target <= 1.2x)\n", f, n, a / b, m }'
done
