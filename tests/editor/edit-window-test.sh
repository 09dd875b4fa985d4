#!/usr/bin/env bash
# The editor in a real X server: `halverd edit` on a temporary workflow with a folder of fixture
# pictures, driven with real X input (xdotool): a full name typed and tabbed on, a password typed,
# the picker opened from the keyboard and a picture picked with the arrows and Return, then saved
# with Ctrl+S and closed with Ctrl+W. The saved document must hold the suggested short name, the
# picked picture, and the password only as the placeholder beside its encryption. Screenshots of
# the open form and of the open pop-up are kept in the artefacts folder. Then the saved workflow
# is opened at scale factors 1 and 2, in English and in German: the window must open within the
# 1024 x 768 screen each time, and a screenshot of each is kept (form-LANG-SCALEx.png).
# Then what once lost a value or hung the editor: the wheel turned all over the window with the
# pop-up open and after it (the language stays); a letter typed over the stored password and
# undone, then an emptied password (saving asks); the fade's opacity steps, each reaching the X
# server when it is made (edit-fade-step.png); the last of 500 pictures reached with the arrow
# keys, its cell on screen before Return (edit-popup-scrolled.png); and, under openbox, the
# window's close button while the pop-up is open, saved and unsaved (edit-close-during-popup.png).
#
# usage: tests/editor/edit-window-test.sh [BUILD_DIR] [ARTIFACTS_DIR]
# Runs itself under an X server of its own (xvfb-run), with a screen of 1024 x 768.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
artifacts=${2:-$build/artifacts}
if [ "${HALVERD_WINDOW_TEST_SERVER:-}" != 1 ]; then
    export HALVERD_WINDOW_TEST_SERVER=1
    exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$build" "$artifacts"
fi
for tool in xdotool import python3 xprop xwd; do
    command -v "$tool" >/dev/null || { echo "edit-window-test: $tool is missing" >&2; exit 2; }
done
mkdir -p "$artifacts"
halverd="$build/bin/halverd"

work=$(mktemp -d)
editor_pid=
cleanup() {
    if [ -n "$editor_pid" ] && kill -0 "$editor_pid" 2>/dev/null; then kill "$editor_pid"; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "edit-window-test: FAIL: $*" >&2
    [ -f "$work/editor.log" ] && sed 's/^/  editor: /' "$work/editor.log" >&2
    import -window root "$artifacts/failure.png" 2>/dev/null || true
    exit 1
}

# Polls a condition (a command) every 0.1 s for up to $2 seconds.
wait_for() {
    local condition=$1 seconds=${2:-10} i
    for ((i = 0; i < seconds * 10; i++)); do
        if eval "$condition"; then return 0; fi
        sleep 0.1
    done
    return 1
}
visible_windows() { xdotool search --onlyvisible --pid "$editor_pid" 2>/dev/null | wc -l; }

# Six small pictures of our own, in the folder's own listing order as the picker reads it.
mkdir "$work/pictures"
colors=(firebrick darkorange gold seagreen royalblue orchid)
for i in "${!colors[@]}"; do
    convert -size 64x64 "xc:${colors[$i]}" "$work/pictures/picture$i.png"
done
mapfile -t listed < <(ls -f "$work/pictures" | grep '\.png$')
expected="$work/pictures/${listed[2]}"   # Right, Right from the first picture
start="$work/pictures/${listed[5]}"

export HALVERD_USER_PICTURES="$work/pictures" HALVERD_KEY_FILE="$work/crypto.key" HALVERD_TRACE=off
export LANGUAGE=en LANG=C.UTF-8 XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache"
mkdir -m 700 "$work/run"
# The build tree's program finds the build tree's plug-ins.
unset LC_ALL LC_MESSAGES QT_QPA_PLATFORM HALVERD_PLUGIN_PATH

workflow="$work/jane.workflow"
"$halverd" new "$workflow" >/dev/null
"$halverd" set "$workflow" "userImagePath=$start" >/dev/null

"$halverd" edit "$workflow" >"$work/editor.log" 2>&1 &
editor_pid=$!
wait_for '[ "$(visible_windows)" -ge 1 ]' 20 || fail "the editor window did not show"
window=$(xdotool search --onlyvisible --pid "$editor_pid" | head -1)
# No window manager runs: place the window and give it the keyboard ourselves.
xdotool windowmove "$window" 40 30
timeout 20 xdotool windowfocus --sync "$window"

# The full name has the focus at the start; Tab moves on to the short name and ends the editing.
xdotool type --delay 30 'Jane Doe'
xdotool key Tab
xdotool key Tab
xdotool type --delay 30 'c0rrect-Horse'
# Back to the picture well: password -> short name -> full name -> well.
xdotool key shift+Tab shift+Tab shift+Tab
import -window root "$artifacts/edit-form.png"

# Space on the well opens the pop-up and its loop; the arrows move the selection, Return picks.
xdotool key space
wait_for '[ "$(visible_windows)" -ge 2 ]' 10 || fail "the picture pop-up did not open"
import -window root "$artifacts/edit-popup.png"
xdotool key Right Right Return
wait_for '[ "$(visible_windows)" -lt 2 ]' 10 || fail "the pop-up did not fade out"

before=$(stat -c %i "$workflow")
mtime() { stat -c %i "$workflow"; }
xdotool key ctrl+s
wait_for '[ "$(mtime)" != "$before" ]' 10 || fail "Ctrl+S wrote nothing"
import -window root "$artifacts/edit-saved.png"
xdotool key ctrl+w
wait_for '! kill -0 $editor_pid 2>/dev/null' 10 || fail "Ctrl+W did not close the editor"
wait "$editor_pid" || fail "the editor exited with $?"
editor_pid=

python3 - "$workflow" "$expected" <<'PY' || fail "the saved document is not as expected"
import plistlib, sys
path, expected = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    raw = f.read()
doc = plistlib.loads(raw)
p = doc["actions"][0]["parameters"]
problems = []
def check(ok, what):
    if not ok:
        problems.append(what)
check(p.get("userName") == "Jane Doe", "userName: %r" % p.get("userName"))
check(p.get("shortName") == "janedoe", "shortName: %r" % p.get("shortName"))
check(p.get("userImagePath") == expected, "userImagePath: %r, expected %r" % (p.get("userImagePath"), expected))
check(p.get("password") == "\u2022" * 8, "password: not the placeholder")
check(isinstance(p.get("passwordCrypt"), bytes) and len(p["passwordCrypt"]) > 0, "passwordCrypt: missing")
check(b"c0rrect-Horse" not in raw, "the clear password is in the file")
check(p.get("userLanguage") == "en", "userLanguage: %r" % p.get("userLanguage"))
for problem in problems:
    print("  " + problem, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
grep -q 'c0rrect-Horse' "$work/editor.log" && fail "the clear password reached the editor's output"

screen_size=$(xdotool getdisplaygeometry)
read -r screen_width screen_height <<<"$screen_size"
for scale in 1 2; do
    for language in en de fr; do
        QT_SCALE_FACTOR=$scale LANGUAGE=$language "$halverd" edit "$workflow" >"$work/editor.log" 2>&1 &
        editor_pid=$!
        wait_for '[ "$(visible_windows)" -ge 1 ]' 20 || fail "the editor window did not show ($language, ${scale}x)"
        window=$(xdotool search --onlyvisible --pid "$editor_pid" | head -1)
        eval "$(xdotool getwindowgeometry --shell "$window")"
        # X, Y, WIDTH and HEIGHT of the window, in pixels of the screen.
        if ((X < 0 || Y < 0 || X + WIDTH > screen_width || Y + HEIGHT > screen_height)); then
            fail "the window ($WIDTH x $HEIGHT at $X,$Y) does not fit the $screen_width x $screen_height screen ($language, ${scale}x)"
        fi
        # The first frame is painted: more than a few colours in the window.
        wait_for '[ "$(import -window "$window" -format %k info: 2>/dev/null || echo 0)" -gt 16 ]' 10 ||
            fail "the window shows nothing ($language, ${scale}x)"
        import -window root "$artifacts/form-$language-${scale}x.png"
        timeout 20 xdotool windowfocus --sync "$window"
        xdotool key ctrl+w
        wait_for '! kill -0 $editor_pid 2>/dev/null' 10 || fail "Ctrl+W did not close the unchanged workflow ($language, ${scale}x)"
        wait "$editor_pid" || fail "the editor exited with $? ($language, ${scale}x)"
        editor_pid=
    done
done

# ---- What people do that once lost a value or hung the editor.
start_editor() {  # start_editor WORKFLOW: the editor on it, its window focused
    "$halverd" edit "$1" >"$work/editor.log" 2>&1 &
    editor_pid=$!
    wait_for '[ "$(visible_windows)" -ge 1 ]' 20 || fail "the editor window did not show ($1)"
    window=$(xdotool search --onlyvisible --pid "$editor_pid" | head -1)
    [ -z "${window_manager:-}" ] && xdotool windowmove "$window" 40 30
    timeout 20 xdotool windowfocus --sync "$window"
    sleep 0.3
}
end_editor() {  # end_editor WHAT: the editor has ended by itself, with status 0
    wait_for '! kill -0 $editor_pid 2>/dev/null' 10 || fail "the editor did not end ($1)"
    wait "$editor_pid" || fail "the editor exited with $? ($1)"
    editor_pid=
}
param() {  # param WORKFLOW KEY: the stored value (data as hex)
    python3 - "$1" "$2" <<'PY'
import plistlib, sys
p = plistlib.load(open(sys.argv[1], "rb"))["actions"][0]["parameters"]
v = p.get(sys.argv[2])
print(v.hex() if isinstance(v, bytes) else v)
PY
}
popup_window() { xdotool search --onlyvisible --pid "$editor_pid" 2>/dev/null | grep -vx "$window" | head -1; }

# The wheel turned all over the window while the pop-up is open, then after it has closed: the
# language stays as it is stored.
crypt=$(param "$workflow" passwordCrypt)
start_editor "$workflow"
xdotool key shift+Tab space   # the full name has the focus; the well is before it
wait_for '[ "$(visible_windows)" -ge 2 ]' 10 || fail "the picture pop-up did not open (wheel)"
eval "$(xdotool getwindowgeometry --shell "$window")"
wheel_all_over() {
    local x y
    for ((y = Y + 40; y < Y + HEIGHT - 10; y += 36)); do
        for ((x = X + 10; x < X + WIDTH - 10; x += 90)); do xdotool mousemove "$x" "$y" click 4 click 5 click 5; done
    done
}
wheel_all_over
xdotool key Escape
wait_for '[ "$(visible_windows)" -lt 2 ]' 10 || fail "the pop-up did not close (wheel)"
wheel_all_over
before=$(stat -c %i "$workflow")
xdotool key ctrl+s
wait_for '[ "$(mtime)" != "$before" ]' 10 || fail "Ctrl+S wrote nothing (wheel)"
xdotool key ctrl+w
end_editor "wheel"
[ "$(param "$workflow" userLanguage)" = en ] || fail "the wheel changed the language to $(param "$workflow" userLanguage)"

# One letter over the stored password's placeholder, undone, saved: the stored password stays.
# Then an emptied field: saving asks, and Escape keeps the stored password.
start_editor "$workflow"
xdotool key Tab Tab a ctrl+z
before=$(stat -c %i "$workflow")
xdotool key ctrl+s
wait_for '[ "$(mtime)" != "$before" ]' 10 || fail "Ctrl+S wrote nothing (undo)"
[ "$(param "$workflow" passwordCrypt)" = "$crypt" ] || fail "undo over the placeholder lost the stored password"
xdotool key a BackSpace ctrl+s
wait_for '[ "$(visible_windows)" -ge 2 ]' 10 || fail "saving an empty password over the stored one did not ask"
import -window root "$artifacts/edit-empty-password.png"
xdotool key Escape
wait_for '[ "$(visible_windows)" -lt 2 ]' 10 || fail "the question did not go"
[ "$(param "$workflow" passwordCrypt)" = "$crypt" ] || fail "the emptied password was saved without asking"
timeout 20 xdotool windowfocus --sync "$window"   # no window manager gives the keyboard back
xdotool key ctrl+z
sleep 0.3
xdotool key ctrl+w   # back to the stored password: nothing to save
end_editor "undo"

# The fade-out: each opacity step reaches the X server when it is made (50 ms apart). A
# screenshot is taken at the first step (Xvfb draws no opacity: the pop-up shows whole in it).
start_editor "$workflow"
xdotool key shift+Tab space
wait_for '[ -n "$(popup_window)" ]' 10 || fail "the picture pop-up did not open (fade)"
popup=$(popup_window)
mkfifo "$work/spy"
xprop -spy -id "$popup" _NET_WM_WINDOW_OPACITY >"$work/spy" 2>/dev/null &
spy=$!
while read -r line; do
    echo "$EPOCHREALTIME $line"
    # A screenshot of the first step, taken beside the reading so that it delays no line.
    case "$line" in *2576980377*) xwd -root -silent >"$work/fade.xwd" & ;; esac
done <"$work/spy" >"$work/opacity.log" &
sleep 0.5
xdotool key Escape
wait_for '[ -z "$(popup_window)" ]' 10 || fail "the pop-up did not fade out"
sleep 0.3
kill "$spy" 2>/dev/null || true
wait "$spy" 2>/dev/null || true
[ -s "$work/fade.xwd" ] && convert "xwd:$work/fade.xwd" "$artifacts/edit-fade-step.png"
python3 - "$work/opacity.log" <<'PY' || fail "the fade's steps did not reach the X server one by one: $(cat "$work/opacity.log")"
import sys
seen = {}
for line in open(sys.argv[1]):
    when, _, rest = line.partition(" ")
    for value, name in (("2576980377", "0.6"), ("858993459", "0.2")):
        if value in rest and name not in seen:
            seen[name] = float(when)
if set(seen) != {"0.6", "0.2"}:
    sys.exit("steps seen: %s" % sorted(seen))
gap = (seen["0.2"] - seen["0.6"]) * 1000
print("edit-window-test: fade steps %.0f ms apart" % gap)
sys.exit(0 if gap >= 25 else 1)
PY
xdotool key ctrl+w
end_editor "fade"

# A library larger than the screen: the grid scrolls; the last picture, reached with the arrow
# keys, is on screen before Return picks it.
mkdir "$work/many"
python3 - "$work/many" <<'PY'
import struct, sys, zlib
def png(path, rgb):
    raw = b"".join(b"\0" + bytes(rgb) * 16 for _ in range(16))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
for i in range(500):
    png("%s/m%04d.png" % (sys.argv[1], i), (90 + i % 60, 110, 120 + i % 50))
PY
mapfile -t many < <(ls -f "$work/many" | grep '\.png$')
last="$work/many/${many[-1]}"
python3 - "$last" <<'PY'
import struct, sys, zlib
raw = b"".join(b"\0" + b"\xff\x00\xff" * 16 for _ in range(16))
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
                               + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
PY
"$halverd" set "$workflow" "userImagePath=$work/many/${many[0]}" >/dev/null
HALVERD_USER_PICTURES="$work/many"
start_editor "$workflow"
HALVERD_USER_PICTURES="$work/pictures"
xdotool key shift+Tab space
wait_for '[ -n "$(popup_window)" ]' 20 || fail "the picture pop-up did not open (500 pictures)"
eval "$(xdotool getwindowgeometry --shell "$(popup_window)")"
((X >= 0 && Y >= 0 && X + WIDTH <= screen_width && Y + HEIGHT <= screen_height)) ||
    fail "the pop-up ($WIDTH x $HEIGHT at $X,$Y) does not keep to the screen"
xdotool key --delay 1 --repeat 499 Right
sleep 0.5
import -window root "$artifacts/edit-popup-scrolled.png"
shown=$(convert "$artifacts/edit-popup-scrolled.png" -fuzz 25% -fill black +opaque '#ff00ff' -fill white -opaque '#ff00ff' -format '%[fx:mean*w*h]' info:)
python3 -c "import sys; sys.exit(0 if float('$shown') >= 50 else 1)" || fail "the last picture is not on screen before Return ($shown pixels)"
xdotool key Return
wait_for '[ -z "$(popup_window)" ]' 10 || fail "the pop-up did not close (500 pictures)"
sleep 0.5
before=$(stat -c %i "$workflow")
xdotool key ctrl+s
wait_for '[ "$(mtime)" != "$before" ]' 10 || fail "Ctrl+S wrote nothing (500 pictures)"
xdotool key ctrl+w
end_editor "500 pictures"
[ "$(param "$workflow" userImagePath)" = "$last" ] || fail "picked $(param "$workflow" userImagePath), not the last picture"

# Closing the window with the window manager's close button while the pop-up is open: the
# pop-up's loop ends first; saved, the editor ends; unsaved, the question answers the keyboard.
if command -v openbox >/dev/null && command -v wmctrl >/dev/null; then
    openbox >/dev/null 2>&1 &
    window_manager=$!
    wait_for 'wmctrl -m >/dev/null 2>&1' 10 || fail "openbox did not start"
    "$halverd" set "$workflow" "userImagePath=$start" >/dev/null
    start_editor "$workflow"
    xdotool key shift+Tab space
    wait_for '[ -n "$(popup_window)" ]' 10 || fail "the picture pop-up did not open (close, saved)"
    wmctrl -i -c "$window"
    end_editor "closed during the pop-up, saved"

    start_editor "$workflow"
    xdotool key End x shift+Tab space   # the full name changed: unsaved
    wait_for '[ -n "$(popup_window)" ]' 10 || fail "the picture pop-up did not open (close, unsaved)"
    wmctrl -i -c "$window"
    wait_for 'xdotool search --onlyvisible --pid "$editor_pid" --name "Unsaved" >/dev/null' 10 ||
        fail "closed during the pop-up, the question did not show"
    import -window root "$artifacts/edit-close-during-popup.png"
    question=$(xdotool search --onlyvisible --pid "$editor_pid" --name "Unsaved" | head -1)
    timeout 20 xdotool windowfocus --sync "$question" || true
    xdotool key Return    # Save, the question's default
    end_editor "closed during the pop-up, unsaved"
    [ "$(param "$workflow" userName)" = "Jane Doex" ] || fail "the question's Save did not save (name $(param "$workflow" userName))"
    kill "$window_manager" 2>/dev/null || true
    window_manager=
fi

echo "edit-window-test: ok (screenshots in $artifacts)"
