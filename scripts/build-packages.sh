#!/usr/bin/env bash
# Builds the Debian packages halverd and halverd-editor (debian/) and checks them with lintian.
# Installs what is lacking, builds from a scratch copy of the tree (dpkg-buildpackage writes its
# results beside the source folder, and the build leaves its files in it), and puts the packages
# with their .changes and .buildinfo in build-deb/.
#
# usage: scripts/build-packages.sh
#   HALVERD_JOBS        parallel build jobs (default: the number of processors)
#   DEB_BUILD_OPTIONS   passed on; "nocheck" unless set, since scripts/test.sh runs the suite
#                       (set it empty to run the offscreen tests in the package build too)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${HALVERD_JOBS:-$(nproc)}
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS-nocheck}
repo=$PWD
out=$repo/build-deb
version=$(dpkg-parsechangelog -S Version)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
source=$scratch/halverd-$version
mkdir "$source"
# The tracked files and the new ones not ignored (no build folders), as they are in the work tree.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf - | tar -xf - -C "$source"
else
    tar --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$source"
fi

echo "== Building the packages (halverd $version, $jobs jobs, DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS)"
(cd "$source" && dpkg-buildpackage -us -uc -b -j"$jobs")

mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
shopt -s nullglob
cp "$scratch"/*.deb "$scratch"/*.ddeb "$scratch"/*.changes "$scratch"/*.buildinfo "$out"/
changes=("$out"/*.changes)
echo "== lintian"
lintian --fail-on error --info "${changes[@]}"
ls -l "$out"
echo "build-packages: the packages are in $out"
