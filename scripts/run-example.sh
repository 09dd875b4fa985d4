#!/usr/bin/env bash
# Installs what is lacking, builds, and runs the example: examples/adduser.workflow (one add-user
# action) over examples/items.plist (two items), printing the items with their account records.
#
# The example's password is the variable reference $(HALVERD_EXAMPLE_PASSWORD), which `run --env`
# fills from the environment, so no password is kept in the repository. Without one given, a
# random password is made for this run. Its picture, $(HALVERD_EXAMPLE_PICTURE), is by default a
# stock picture of the build tree (of an installation: /usr/share/halverd/User Pictures/...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

if [[ -z "${HALVERD_EXAMPLE_PASSWORD:-}" ]]; then
  HALVERD_EXAMPLE_PASSWORD=$(head -c 12 /dev/urandom | base64)
fi
export HALVERD_EXAMPLE_PASSWORD
: "${HALVERD_EXAMPLE_PICTURE:=$PWD/build/share/halverd/User Pictures/Sunflower.png}"
export HALVERD_EXAMPLE_PICTURE
: "${HALVERD_TRACE:=off}"
export HALVERD_TRACE

echo "== halverd run examples/adduser.workflow --input examples/items.plist --env --output -"
build/bin/halverd run examples/adduser.workflow --input examples/items.plist --env --output -
