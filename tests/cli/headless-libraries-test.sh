#!/usr/bin/env bash
# The headless commands map no windowing library: each of `new`, `set`, `set --password`,
# `update`, `show`, `run`, `actions` and `languages` of the build tree runs with no display under
# LD_DEBUG=libs, and every object the loader looks for or initialises (the program's own, the
# plug-ins' and what they pull in) is checked against Qt Gui and Widgets, OpenGL, EGL, X11 and xcb,
# against the journal's client library, which only a trace loads (tracing is off), and against
# the password hashing library, which only the commands that make accounts load.
#   tests/cli/headless-libraries-test.sh BUILD_DIR
set -u
build=$1
halverd=$build/bin/halverd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HALVERD_KEY_FILE="$work/crypto.key" HALVERD_TRACE=off
# The build tree's program finds the build tree's plug-ins.
unset HALVERD_PLUGIN_PATH QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
failures=0
forbidden='lib(Qt6Gui|Qt6Widgets|GL|EGL|OpenGL|GLX|X11|xcb|systemd|crypt)[.-]'

# check NAME INPUT ARGUMENTS...: runs the program with ARGUMENTS and INPUT on standard input.
check() {
    local name=$1 input=$2
    shift 2
    local trace=$work/trace-${name// /-}
    if ! printf '%s' "$input" | LD_DEBUG=libs LD_DEBUG_OUTPUT="$trace" "$halverd" "$@" >"$work/out" 2>"$work/err"; then
        echo "FAIL: '$name' exited with $?: $(cat "$work/err")"
        failures=$((failures + 1))
        return
    fi
    local loaded
    loaded=$(cat "$trace".* | grep -oE '(calling init: |find library=)[^ ]+' | sed -E 's/^[^:=]*[:=] ?//; s|.*/||' |
        grep -E "^$forbidden" | sort -u)
    if ! cat "$trace".* | grep -q 'calling init:'; then
        echo "FAIL: '$name': the loader's trace is empty"
        failures=$((failures + 1))
    elif [[ -n $loaded ]]; then
        echo "FAIL: '$name' maps windowing libraries:"
        sed 's/^/  /' <<<"$loaded"
        failures=$((failures + 1))
    fi
}

workflow=$work/jane.workflow
check new "" new "$workflow"
check set "" set "$workflow" userName="Jane Doe" shortName=jane userImagePath=/pictures/jane.png \
    --bool autoLoginUser=yes
check "set --password" "a secret of Jane's" set "$workflow" --password
check update "" update "$workflow"
check show "" show "$workflow"
check run "" run "$workflow" --output "$work/items.plist"
check actions "" actions
check languages "" languages

# The run above did run the action: its record is in the items.
grep -q '<key>kUserArrayKey</key>' "$work/items.plist" || { echo "FAIL: 'run' wrote no record"; failures=$((failures + 1)); }

[[ $failures -eq 0 ]] && echo "all headless commands map no windowing library"
exit $((failures > 0))
