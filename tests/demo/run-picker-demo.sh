#!/bin/sh
# Drives the picker demo on a real X server (Xvfb) with xdotool and takes screenshots:
#   1 the well with the pointer over it (overlay), 2 the pop-up opened by a click,
#   3 a picture highlighted under the pointer, 4 after click-move-click, 5 the pop-up opened from
#   the keyboard, 6 after arrows and Return, 7 after press-drag-release; then a cancel with
#   Escape and a press held without moving, neither of which changes the well.
# Checks after each pick that the well took the picture under the pointer or the highlight.
# Usage: tests/demo/run-picker-demo.sh BUILD_DIR [OUTPUT_DIR]
set -eu
if [ -z "${PICKER_DEMO_INNER:-}" ]; then
    PICKER_DEMO_INNER=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
build=$(cd "$1" && pwd)
out=${2:-$build/picker-demo}
mkdir -p "$out"
rm -f "$out"/*.png
log="$out/demo.log"
"$build/tests/PickerDemo" >"$log" 2>"$out/demo.err" &
demo=$!
trap 'kill $demo 2>/dev/null || true' EXIT INT TERM

fail() { echo "FAIL: $*" >&2; echo "--- log" >&2; cat "$log" >&2; exit 1; }
# Waits (up to 5 s) until the log has a line matching the pattern.
wait_for() {
    i=0
    while ! grep -q "$1" "$log"; do
        i=$((i + 1)); [ $i -gt 100 ] && fail "no line matching '$1'"
        sleep 0.05
    done
}
shot() { import -window root "$out/$1.png"; }
picture() { sed -n "s/^picture $1 //p" "$log"; }
last_well() { grep '^well ' "$log" | tail -n 1 | cut -c6-; }
popups() { grep -c '^popup [0-9]' "$log" || true; }
closed() { grep -c '^popup closed' "$log" || true; }
# Waits until the pop-up has closed for the n-th time.
wait_closed() {
    i=0
    while [ "$(closed)" -lt "$1" ]; do
        i=$((i + 1)); [ $i -gt 100 ] && fail "pop-up did not close a $1. time"
        sleep 0.05
    done
}
# Waits until the pop-up has opened for the n-th time; sets X Y W for it.
wait_popup() {
    i=0
    while [ "$(popups)" -lt "$1" ]; do
        i=$((i + 1)); [ $i -gt 100 ] && fail "pop-up $1 did not open"
        sleep 0.05
    done
    set -- $(grep '^popup [0-9]' "$log" | sed -n "$1p")
    X=$2; Y=$3; W=$4
}
# Waits (up to 3 s) until the well shows the picture at a position.
expect_well() {
    want=$(picture "$1")
    i=0
    while [ "$(last_well)" != "$want" ]; do
        i=$((i + 1)); [ $i -gt 60 ] && fail "the well shows '$(last_well)', not picture $1 '$want'"
        sleep 0.05
    done
    echo "ok: the well took picture $1 ($want)"
}
cell_x() { echo $((X + 40 * $1 + 20)); }
cell_y() { echo $((Y + 40 * $1 + 20)); }

wait_for '^well '
timeout 20 xdotool search --sync --name 'Picker demo' >/dev/null || fail "the demo window did not appear"
# The well: 80 by 80 at (210, 160) on the screen.
wellx=250; welly=200

# Click, move over a picture, click it.
xdotool mousemove $wellx $welly; sleep 0.3; shot 1-well-hover
xdotool click 1
wait_popup 1; sleep 0.2; shot 2-popup
cols=$((W / 40))
xdotool mousemove "$(cell_x 2)" "$(cell_y 1)"; sleep 0.3; shot 3-highlight
xdotool click 1
expect_well $((cols * 1 + 2))
sleep 0.6; shot 4-after-click

# From the keyboard: Return opens, Right and Down move, Return takes.
timeout 20 xdotool windowfocus --sync "$(xdotool search --name 'Picker demo' | head -n 1)"
xdotool key Return
wait_popup 2; sleep 0.2; shot 5-keyboard-popup
xdotool key Right; xdotool key Down; sleep 0.2
xdotool key Return
expect_well $((cols + 1))
sleep 0.6; shot 6-after-keyboard

# Press on the well, drag onto a picture, release there.
xdotool mousemove $wellx $welly mousedown 1
wait_popup 3
xdotool mousemove $((wellx + 10)) $((welly + 10)); sleep 0.1
xdotool mousemove "$(cell_x 0)" "$(cell_y 2)"; sleep 0.1
xdotool mouseup 1
expect_well $((cols * 2))
sleep 0.6; shot 7-after-drag
# Cancels: a click then Escape; a press held still for 0.7 s and released on the well.
before=$(last_well)
xdotool mousemove $wellx $welly click 1
wait_popup 4
xdotool key Escape
wait_closed 4
xdotool mousemove $wellx $welly mousedown 1
wait_popup 5
sleep 0.7
xdotool mouseup 1
wait_closed 5
[ "$(last_well)" = "$before" ] || fail "a cancel changed the well"
echo "ok: Escape and a held press leave the well as it was"
shot 8-after-cancels
# The overlay still follows the pointer after the picks.
xdotool mousemove 600 600; sleep 0.3; shot 9-pointer-away
xdotool mousemove $wellx $welly; sleep 0.3; shot 10-pointer-back
echo "screenshots in $out"
