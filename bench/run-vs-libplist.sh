#!/usr/bin/env bash
# The start-up cost of a headless run. In one hyperfine run: `halverd run` on one item of a
# one-action workflow, libplist's own read and write of the same workflow document
# (bench/plist-read-write.c) and a QtCore-only hello world (bench/qtcore-hello.cpp); prints how
# many times slower the run is than each. Then what the dynamic loader does for that run: the
# shared objects it maps (LD_DEBUG=libs, the plug-in's included) and the relocations it resolves
# (LD_DEBUG=statistics: at start, and in all at the exit).
# Given a second build (an earlier version's), its run is timed and counted in the same hyperfine
# run as "halverd run (before)", so that both numbers come from one machine at one time.
# "halverd run (to standard output)" is the same run writing to standard output: no file is made
# durable there, so the difference is what the output file's fsync and rename cost.
# On a shared machine the load changes between one command's runs and the next's; the hyperfine
# run is therefore made ROUNDS times (default 10) of RUNS runs of each command (default 50), so
# that the commands take turns often, and each ratio is the median of the rounds' ratios.
# Targets: at most 6x libplist's read and write (3x is the aim); at most 1.5x the QtCore hello world.
# Usage: [ROUNDS=N] [RUNS=N] bench/run-vs-libplist.sh [BUILD_DIR [BEFORE_BUILD_DIR]]   (default: build, made when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
before=${2:-}
[[ -z $before ]] || before=$(cd "$before" && pwd)
command -v hyperfine >/dev/null || apt-get install -y hyperfine >/dev/null
source bench/one-workflow.sh
printf '<plist version="1.0"><array><dict/></array></plist>\n' > "$work/items.plist"
cc -O2 -o "$work/plist-read-write" bench/plist-read-write.c $(pkg-config --cflags --libs libplist-2.0)
c++ -O2 -fPIC -o "$work/qtcore-hello" bench/qtcore-hello.cpp $(pkg-config --cflags --libs Qt6Core)

# runOf BUILD: the command line of that build's run of the one-item workflow.
runOf() { echo "$1/bin/halverd run $work/one.workflow --input $work/items.plist --output $work/out.plist"; }
names=("halverd run")
builds=("$build")
[[ -z $before ]] || { names+=("halverd run (before)"); builds+=("$before"); }
timed=()
for i in "${!names[@]}"; do timed+=(-n "${names[$i]}" "$(runOf "${builds[$i]}")"); done
timed+=(-n "halverd run (to standard output)" "$build/bin/halverd run $work/one.workflow --input $work/items.plist")
# Each program takes the plug-ins of its own build tree, which it finds from where it lies.
unset HALVERD_PLUGIN_PATH
for b in "${builds[@]}"; do $(runOf "$b") || { echo "the run of $b fails" >&2; exit 1; }; done
rounds=${ROUNDS:-10}
for ((round = 1; round <= rounds; ++round)); do
  hyperfine -N --warmup 5 --runs "${RUNS:-50}" --export-json "$work/times.$round.json" \
    -n "libplist read and write" "$work/plist-read-write $work/one.workflow $work/converted.plist xml" \
    -n "QtCore hello world" "$work/qtcore-hello" "${timed[@]}" > /dev/null
done

python3 - "$work" "$rounds" "${names[@]}" "halverd run (to standard output)" <<'REPORT'
import json, statistics, sys
work, rounds, runNames = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
results = [{r["command"]: r for r in json.load(open("%s/times.%d.json" % (work, n)))["results"]}
           for n in range(1, rounds + 1)]
cpu = lambda r: r["user"] + r["system"]
def milliseconds(name):
    times = [round[name]["median"] * 1000 for round in results]
    return "%.2f ms median (rounds: %.2f to %.2f)" % (statistics.median(times), min(times), max(times))
print("QtCore hello world: %s" % milliseconds("QtCore hello world"))
for runName in runNames:
    print("%s: %s" % (runName, milliseconds(runName)))
    for name, target in (("libplist read and write", " (target <= 6x, aim <= 3x)"),
                         ("QtCore hello world", " (target <= 1.5x)")):
        ratios = [(round[runName]["mean"] / round[name]["mean"], round[runName]["median"] / round[name]["median"],
                   cpu(round[runName]) / cpu(round[name])) for round in results]
        median = [statistics.median(r[k] for r in ratios) for k in range(3)]
        print("  / %s: %.2fx mean, %.2fx median, %.2fx processor time%s; rounds' medians %.2fx to %.2fx"
              % (name, median[0], median[1], median[2], target, min(r[1] for r in ratios),
                 max(r[1] for r in ratios)))
REPORT

# What the loader maps and resolves for each run.
for i in "${!names[@]}"; do
  rm -f "$work"/libs.* "$work"/statistics.*
  LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/libs" $(runOf "${builds[$i]}")
  cat "$work"/libs.* > "$work/libs"
  objects=$(grep -c 'calling init:' "$work/libs" || true)
  files=$(grep -o 'calling init: .*' "$work/libs" | sort -u | wc -l)
  LD_DEBUG=statistics LD_DEBUG_OUTPUT="$work/statistics" $(runOf "${builds[$i]}")
  relocations=$(cat "$work"/statistics.* | awk '
    /final number of relocations:/ { final = $NF; next }
    /number of relocations:/ { start = $NF }
    END { printf "%d at start, %d in all (the plug-in loaded)", start, final }')
  echo "${names[$i]}: shared objects mapped: $objects (distinct files: $files); relocations: $relocations"
done
