#!/usr/bin/env bash
# Time and peak memory of `halverd run` on 100 items through a workflow of 500, 1,000 and 2,000
# add-user actions (one action set up with `new`, `set` and `set --password`, then repeated in the
# document), and the cost per action at the largest count against that at the smallest.
# Each count is run HALVERD_BENCH_RUNS times (default 3) and the fastest run is reported.
# Target: linear in the actions (cost per action at 2,000 within 1.3x of that at 500).
# Usage: bench/actions-scale.sh [BUILD_DIR] [ITEMS] [COUNTS...]   (default: build, 100, 500 1000 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
items=${2:-100}
shift 2 || shift $# || true
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(500 1000 2000)
source bench/one-workflow.sh
python3 -c "
import plistlib
plistlib.dump([{'name': 'item %d' % i} for i in range($items)], open('$work/items.plist', 'wb'))"

# One run under /usr/bin/time -v; prints "WALL_SECONDS CPU_SECONDS PEAK_MB". The output of the
# run before is removed first, so that no run pays for freeing another one's file.
measure() {
  rm -f "$work/out.plist"
  /usr/bin/time -v -o "$work/time" "$halverd" run "$1" --input "$work/items.plist" --output "$work/out.plist" \
    2>"$work/stderr" || { echo "failed: run of $1" >&2; cat "$work/stderr" >&2; exit 1; }
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); wall = 0; for (i = 1; i <= n; ++i) wall = wall * 60 + t[i] }
    /User time|System time/ { cpu += $2 }
    /Maximum resident set size/ { peak = $2 / 1024 }
    END { printf "%.2f %.2f %.0f\n", wall, cpu, peak }' "$work/time"
}

runs=${HALVERD_BENCH_RUNS:-3}
printf '%-8s %-6s %9s %9s %9s %16s\n' actions items "wall s" "cpu s" "peak MB" "us per action"
declare -A perAction
for n in "${counts[@]}"; do
  python3 -c "
import plistlib
with open('$work/one.workflow', 'rb') as f:
    document = plistlib.load(f)
document['actions'] = document['actions'] * $n
with open('$work/many.workflow', 'wb') as f:
    plistlib.dump(document, f)"
  # The fastest of a few runs: the machine's other work only ever adds to a run's time.
  best=""
  for ((r = 0; r < runs; ++r)); do
    read -r wall cpu peak < <(measure "$work/many.workflow")
    if [[ -z $best ]] || awk -v a="$wall" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best="$wall $cpu $peak"; fi
  done
  read -r wall cpu peak <<<"$best"
  perAction[$n]=$(awk -v s="$wall" -v n="$n" 'BEGIN { printf "%.1f", s * 1e6 / n }')
  printf '%-8s %-6s %9s %9s %9s %16s\n' "$n" "$items" "$wall" "$cpu" "$peak" "${perAction[$n]}"
done
first=${counts[0]}
last=${counts[-1]}
awk -v a="${perAction[$last]}" -v b="${perAction[$first]}" -v n="$last" -v m="$first" \
  'BEGIN { printf "cost per action at %d is %.2fx that at %d (target <= 1.3x)\n", n, a / b, m }'
