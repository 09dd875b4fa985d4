#!/usr/bin/env bash
# Time and peak memory of `halverd set` removing N stored keys with N `--unset KEY` options, at
# 5000, 10000 and 20000 keys (or the counts given), beside `halverd show` reading the same
# document (the plain read of a document of that size). Makes its own workflows.
# Target: linear (cost per key at the largest count within 1.5x of that at the smallest).
# Usage: bench/set-unset-scale.sh [BUILD_DIR] [COUNTS...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(5000 10000 20000)
source bench/one-workflow.sh

# measure COMMAND...: runs it once under /usr/bin/time; prints "SECONDS PEAK_MB".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
  awk '{ printf "%.3f %.0f\n", $1, $2 / 1024 }' "$work/time"
}

printf '%-7s %16s %16s %12s %12s\n' keys "unset s / MB" "show s / MB" "unset/show" "us per key"
declare -A perKey
for n in "${counts[@]}"; do
  workflow=$work/keys-$n.workflow
  cp "$work/one.workflow" "$workflow"
  assignments=() unsets=()
  for ((i = 0; i < n; ++i)); do
    assignments+=("key$i=value $i")
    unsets+=(--unset "key$i")
  done
  # The keys are unknown to the action: its warning goes to the measure's standard error.
  "$halverd" set "$workflow" "${assignments[@]}" 2>/dev/null
  read -r ss sm < <(measure "$halverd" show "$workflow")
  read -r us um < <(measure "$halverd" set "$workflow" "${unsets[@]}")
  grep -q '<key>key0</key>' "$workflow" && { echo "the keys are still there" >&2; exit 1; }
  perKey[$n]=$(awk -v s="$us" -v n="$n" 'BEGIN { printf "%.2f", s * 1e6 / n }')
  printf '%-7s %16s %16s %12s %12s\n' "$n" "$us / $um" "$ss / $sm" \
    "$(awk -v a="$us" -v b="$ss" 'BEGIN { printf "%.2fx", a / (b > 0 ? b : 0.001) }')" "${perKey[$n]}"
done
first=${counts[0]}
last=${counts[-1]}
awk -v a="${perKey[$last]}" -v b="${perKey[$first]}" -v n="$last" -v m="$first" \
  'BEGIN { printf "cost per key at %d is %.2fx that at %d (target <= 1.5x)\n", n, a / b, m }'
