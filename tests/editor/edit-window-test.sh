#!/usr/bin/env bash
# The editor in a real X server: `halverd edit` on a temporary workflow with a folder of fixture
# pictures, driven with real X input (xdotool): a full name typed and tabbed on, a password typed,
# the picker opened from the keyboard and a picture picked with the arrows and Return, then saved
# with Ctrl+S and closed with Ctrl+W. The saved document must hold the suggested short name, the
# picked picture, and the password only as the placeholder beside its encryption. Screenshots of
# the open form and of the open pop-up are kept in the artefacts folder. Then the saved workflow
# is opened at scale factors 1 and 2, in English and in German: the window must open within the
# 1024 x 768 screen each time, and a screenshot of each is kept (form-LANG-SCALEx.png).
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
for tool in xdotool import python3; do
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
echo "edit-window-test: ok (screenshots in $artifacts)"
