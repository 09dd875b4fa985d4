# Sourced by the run benchmarks, from the top of the source tree, with $build set: makes the
# Release build when it is missing, a temporary folder $work (removed at the exit) holding the
# key file and $work/one.workflow, a one-action add-user workflow with a password and automatic
# login, and sets $halverd to the program.
[[ -x "$build/bin/halverd" ]] || scripts/build.sh
build=$(cd "$build" && pwd)  # a relative or an absolute folder alike
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HALVERD_KEY_FILE="$work/crypto.key" HALVERD_TRACE=off HALVERD_PLUGIN_PATH=$build/lib/halverd/plugins
# The build tree's plug-ins where they lie beside the private libraries.
[[ -d $build/lib/halverd/plugins ]] && HALVERD_PLUGIN_PATH=$build/lib/halverd/plugins
halverd=$build/bin/halverd
"$halverd" new "$work/one.workflow" >/dev/null
"$halverd" set "$work/one.workflow" userName="Jane Doe" shortName=jane userImagePath=/pictures/jane.png \
  --bool autoLoginUser=yes
head -c 12 /dev/urandom | base64 | "$halverd" set "$work/one.workflow" --password
