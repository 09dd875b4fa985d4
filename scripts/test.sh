#!/usr/bin/env bash
# Installs what is lacking, builds and runs every test:
#   1. Release build (build/): the whole suite; window tests (ctest label "xvfb") under xvfb-run.
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/), made with clang and
#      warnings as errors, so that the whole tree also builds with the second compiler: the
#      whole suite again.
#   3. The Debian packages (scripts/build-packages.sh, lintian included), unpacked into a scratch
#      root and run from there with the build tree out of sight (tests/packages/check-installed.sh;
#      the German editor's screenshot goes to build/artifacts/installed-editor-de.png).
#   4. The fuzz target (build-fuzz/, clang + libFuzzer) for a bounded time (HALVERD_FUZZ_SECONDS,
#      default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${HALVERD_JOBS:-$(nproc)}
fuzz_seconds=${HALVERD_FUZZ_SECONDS:-60}
export QT_QPA_PLATFORM=offscreen

suite() {  # suite BUILD_DIR
  local dir=$1
  # Tests that need a real X server carry the label "xvfb"; the rest run on the offscreen platform.
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE xvfb
  if ctest --test-dir "$dir" -N -L xvfb | grep -q 'Total Tests: [1-9]'; then
    # Real X input into a real window: on a loaded machine an event can come late, so a failed
    # window test gets one more try (its failure and screenshot are kept in the log).
    env -u QT_QPA_PLATFORM xvfb-run -a ctest --test-dir "$dir" --output-on-failure -j1 -L xvfb --repeat until-pass:2
  fi
}

echo "== Release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVERD_WERROR=ON >/dev/null
ninja -C build -j"$jobs"
suite build

echo "== Debian packages, unpacked into a scratch root and run from there"
HALVERD_JOBS=$jobs scripts/build-packages.sh
installed=$(mktemp -d)
for deb in build-deb/halverd_*.deb build-deb/halverd-editor_*.deb; do dpkg -x "$deb" "$installed/root"; done
# The installed program must work with no build tree in its reach: the build folder is moved
# away for the check (into a folder of its own beside it, so that nothing left by an interrupted
# run is in the way) and put back whatever its outcome.
away=$(mktemp -d build.away.XXXXXX)
mv build "$away/"
status=0
tests/packages/check-installed.sh "$installed/root" build-deb "$installed/artifacts" || status=$?
mv "$away/build" build
rmdir "$away"
mkdir -p build/artifacts
cp "$installed/artifacts/installed-editor-de.png" build/artifacts/ 2>/dev/null || true
rm -rf "$installed"
((status == 0)) || { echo "test.sh: the installed packages failed their check" >&2; exit "$status"; }

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build (clang) and tests"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVERD_SANITIZE=ON -DHALVERD_WERROR=ON >/dev/null
ninja -C build-asan -j"$jobs"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0} \
  suite build-asan

echo "== Fuzzing the document and input reading for ${fuzz_seconds}s"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHALVERD_BUILD_FUZZ=ON -DHALVERD_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" >/dev/null
ninja -C build-fuzz -j"$jobs" DocumentFuzzer
repo=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
# Every check of the harness and every sanitizer check stays in force; two settings make the
# one fuzzing process (its pace is what counts) spend its minute on more inputs:
# - Inputs are picked more often the faster they run (-entropic_scale_per_exec_time=1). Without
#   it, the deeply nested lists that the corpus grows from deep.bin (each a hundred times dearer
#   than most inputs: read, written in every form and read back) take much of the time, and the
#   pace of a run depends on how many of them it happens to find. The coverage reached in a
#   minute is the same or more.
# - AddressSanitizer records one frame of the stack where each block is allocated and freed
#   (its default, 30 frames, costs about a tenth of the time: the harness allocates all the
#   time). A fault is caught and reported where it happens as before; only its "allocated by"
#   and "freed by" stacks would be short. An input that fails is therefore run again alone with
#   the default options (the caller's ASAN_OPTIONS, if any), so that the log shows the whole
#   report; the input is kept in build-fuzz/artifacts.
fuzz_asan_options="${ASAN_OPTIONS:+$ASAN_OPTIONS:}malloc_context_size=1"
status=0
(cd "$work" && ASAN_OPTIONS=$fuzz_asan_options "$repo/build-fuzz/fuzz/DocumentFuzzer" \
  -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -entropic_scale_per_exec_time=1 -print_final_stats=1 \
  "$work/corpus" "$repo/fuzz/corpus") ||
  status=$?
if ((status != 0)); then
  mkdir -p build-fuzz/artifacts
  for input in "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-*; do
    [[ -e $input ]] || continue
    cp "$input" build-fuzz/artifacts/
    echo "== The failing input $(basename "$input") again, with whole stacks (kept in build-fuzz/artifacts)"
    (cd "$work" && "$repo/build-fuzz/fuzz/DocumentFuzzer" -rss_limit_mb=2048 "$input") || true
  done
  echo "test.sh: the fuzz target failed" >&2
  exit "$status"
fi
echo "test.sh: all passed"
