#!/usr/bin/env bash
# Times `halverd run` on a one-item workflow against `plistutil` converting the same document
# (hyperfine), and prints how many times slower the run is. Target: at most 3x.
# Uses the Release build in build/ (made when missing), or the build folder given as $1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -x "$build/bin/halverd" ]] || scripts/build.sh
build=$(cd "$build" && pwd)  # a relative or an absolute folder alike
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HALVERD_KEY_FILE="$work/crypto.key" HALVERD_TRACE=off
halverd=$build/bin/halverd
export HALVERD_PLUGIN_PATH=$build/plugins
"$halverd" new "$work/one.workflow" >/dev/null
"$halverd" set "$work/one.workflow" userName="Jane Doe" shortName=jane userImagePath=/pictures/jane.png \
  --bool autoLoginUser=yes
head -c 12 /dev/urandom | base64 | "$halverd" set "$work/one.workflow" --password
printf '<plist version="1.0"><array><dict/></array></plist>\n' > "$work/items.plist"

hyperfine -N --warmup 20 --min-runs 200 --export-json "$work/times.json" \
  -n plistutil "plistutil -i $work/one.workflow -o $work/converted.plist -f bin" \
  -n "halverd run" "$halverd run $work/one.workflow --input $work/items.plist --output $work/out.plist"

awk -v RS=, '/"mean"/ { split($0, a, ":"); m[n++] = a[2] } END {
  printf "halverd run / plistutil (mean): %.2fx (target <= 3x)\n", m[1] / m[0] }' "$work/times.json"
