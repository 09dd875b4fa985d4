#!/usr/bin/env bash
# The installed packages at work: the program of a scratch root (both packages unpacked into it
# with `dpkg -x`) run from there with nothing of a build tree in its reach.
#   - the headless commands, with no display at all: --version, actions (both bundles, found in
#     the root), languages (the installed list), and a workflow made with new and set, run over
#     one item, mapping no display library; as root, also through Create Accounts into a copy of
#     the fixture image;
#   - the installed catalogs in German: the help, an action's error, the language names;
#   - the editor in a real X server (xvfb-run) in German, its window kept as a screenshot
#     (installed-editor-de.png in ARTIFACTS_DIR);
#   - the installed desktop launcher and AppStream metadata through their validators;
#   - with PACKAGE_DIR, the headless package's dependencies: no Qt Gui or Widgets, X or GL library.
#
# usage: tests/packages/check-installed.sh ROOT [PACKAGE_DIR [ARTIFACTS_DIR]]
set -euo pipefail

root=$(cd "${1:?usage: check-installed.sh ROOT [PACKAGE_DIR [ARTIFACTS_DIR]]}" && pwd)
packages=${2:-}
artifacts=${3:-$PWD}
fixtures=$(cd "$(dirname "$0")/../fixtures" && pwd)
halverd=$root/usr/bin/halverd
[ -x "$halverd" ] || { echo "check-installed: no $halverd" >&2; exit 2; }
for tool in xvfb-run xdotool import desktop-file-validate appstreamcli python3; do
    command -v "$tool" >/dev/null || { echo "check-installed: $tool is missing" >&2; exit 2; }
done
mkdir -p "$artifacts"
artifacts=$(cd "$artifacts" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "check-installed: FAIL: $*" >&2
    [ -s "$work/log" ] && sed 's/^/  halverd: /' "$work/log" >&2
    exit 1
}
pass() { echo "check-installed: ok: $*"; }

# Nothing from the caller's settings: the program finds its plug-ins, language list and pictures
# from its own place in the root.
unset HALVERD_PLUGIN_PATH HALVERD_LANGUAGE_LIST HALVERD_USER_PICTURES HALVERD_AUTOLOGIN_KEY \
    HALVERD_TOOL_TIMEOUT HALVERD_LOCK_TIMEOUT LC_ALL LC_MESSAGES QT_QPA_PLATFORM
export HALVERD_KEY_FILE=$work/crypto.key HALVERD_TRACE=off LANG=C.UTF-8 LANGUAGE=en \
    XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$work/run"
# A headless command: no display of any kind.
headless() { env -u DISPLAY -u WAYLAND_DISPLAY "$halverd" "$@"; }

if [ -n "$packages" ]; then
    deb=$(ls "$packages"/halverd_*.deb)
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "check-installed: halverd depends on: $depends"
    # Each package name alone (no versions, no alternatives' bars); libglib is no GL library.
    names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' | grep .)
    if grep -E '^(libqt6gui|libqt6widgets|libqt6opengl|libx|libgl[^i]|libegl|libopengl|libwayland)' <<<"$names"; then
        fail "the headless package depends on a display library (above)"
    fi
    pass "the headless package needs no Qt Gui or Widgets, X or GL library"
fi

# Every run path entry of the installed program, libraries and plug-ins is a folder of the root
# (relative to the binary's own folder).
command -v readelf >/dev/null || { echo "check-installed: readelf is missing" >&2; exit 2; }
while IFS= read -r -d '' binary; do
    head -c 4 "$binary" | grep -q $'^\x7fELF' || continue
    runpath=$(readelf -d "$binary" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
    IFS=: read -r -a entries <<<"$runpath"
    for entry in "${entries[@]}"; do
        [[ $entry == '$ORIGIN' || $entry == '$ORIGIN/'* ]] || fail "${binary#"$root"}: run path entry '$entry'"
        [ -d "$(dirname "$binary")${entry#'$ORIGIN'}" ] || fail "${binary#"$root"}: run path entry '$entry' names no folder"
    done
done < <(find "$root/usr/bin" "$root/usr/lib" -type f -print0)
pass "every run path entry is a folder of the installation"

version=$(headless --version) || fail "--version"
[[ "$version" == "halverd "[0-9]* ]] || fail "--version printed '$version'"
pass "$version"

headless actions >"$work/actions" 2>"$work/log" || fail "actions"
for id in com.zelmor.halverd.action.AddUser com.zelmor.halverd.action.CreateAccounts com.zelmor.halverd.action.AccountOptions; do
    grep -q "^$id	" "$work/actions" || fail "actions does not list $id: $(cat "$work/actions")"
done
# Every bundle listed is the installed one.
while IFS=$'\t' read -r id _ folder; do
    [[ "$folder" == "$root/usr/lib/"*/halverd/plugins/* ]] || fail "$id comes from $folder, not from the root"
done <"$work/actions"
pass "actions lists every bundle of the root"

headless languages >"$work/languages" 2>"$work/log" || fail "languages"
grep -q "^en	English	default$" "$work/languages" || fail "languages names no English default"
[ "$(wc -l <"$work/languages")" -gt 10 ] || fail "languages lists $(wc -l <"$work/languages") lines"
LANGUAGE=de headless languages | grep -q "^de	Deutsch" || fail "languages in German shows no 'Deutsch'"
pass "languages lists the installed language list"

# The host's installed catalog: the help in German.
LANGUAGE=de headless --help >"$work/help" || fail "--help"
grep -q '^Aufruf: halverd BEFEHL' "$work/help" || fail "the German help is not German: $(head -1 "$work/help")"
pass "the help speaks German from the installed catalog"

workflow=$work/jane.workflow
picture=$(ls "$root/usr/share/halverd/User Pictures/"*.png | head -1)
headless new "$workflow" >"$work/log" 2>&1 || fail "new"
headless set "$workflow" "userName=Jane Doe" "userImagePath=$picture" userLanguage=de --bool isAdministrator=yes \
    >"$work/log" 2>&1 || fail "set"
printf 'c0rrect-Horse' | headless set "$workflow" --password >"$work/log" 2>&1 || fail "set --password"
# The loader's list of the files it maps: a headless run maps no Qt Gui or Widgets, X or GL library.
LD_DEBUG=files LD_DEBUG_OUTPUT=$work/loaded headless run "$workflow" --output "$work/items.plist" \
    2>"$work/log" || fail "run"
grep -q 'file=.*libhalverd-core.so' "$work"/loaded.* || fail "the loader's list of mapped files is missing"
if cat "$work"/loaded.* | grep -o 'file=[^ ]*' | sort -u |
    grep -E 'file=(.*/)?lib(Qt6(Gui|Widgets|OpenGL)|X|xcb|GL|EGL|OpenGL|wayland)'; then
    fail "a headless run maps a display library (above)"
fi
python3 - "$work/items.plist" "$picture" <<'PY' || fail "run wrote unexpected items"
import plistlib, sys
items = plistlib.load(open(sys.argv[1], "rb"))
record = items[0]["kUserArrayKey"][0]
assert record["userName"] == "Jane Doe", record
assert record["shortName"] == "janedoe", record
assert record["isAdminUser"] is True, record
assert record["userImagePath"] == sys.argv[2], record
assert isinstance(record["passwordCrypt"], bytes) and record["passwordCrypt"], record
PY
grep -q 'c0rrect-Horse' "$workflow" "$work/items.plist" && fail "the clear password reached a file"
pass "new, set and run make the account record, with no display library mapped"

# The Create Accounts action's run module and its German catalog: an image root with no
# etc/passwd is refused in German, a copy of the fixture image gets the account (as root, with
# shadow's tools).
headless add "$workflow" com.zelmor.halverd.action.CreateAccounts >"$work/log" 2>&1 || fail "add"
mkdir "$work/empty-root"
headless set "$workflow" --action 1 "imageRoot=$work/empty-root" >"$work/log" 2>&1 || fail "set imageRoot"
status=0
LANGUAGE=de headless run "$workflow" --output "$work/accounts.plist" 2>"$work/log" || status=$?
[ "$status" = 1 ] || fail "a run on a root without etc/passwd ended with $status, not 1"
grep -q 'kein Abbild-Wurzelverzeichnis' "$work/log" || fail "the refusal is not in German"
pass "Create Accounts refuses a root without etc/passwd, in German"
if [ "$(id -u)" = 0 ] && [ -x /usr/sbin/useradd ]; then
    cp -a "$fixtures/image-root" "$work/image"
    headless set "$workflow" --action 1 "imageRoot=$work/image" >"$work/log" 2>&1 || fail "set imageRoot"
    headless run "$workflow" --output "$work/accounts.plist" 2>"$work/log" || fail "run into the image"
    grep -q '^janedoe:x:[0-9]*:[0-9]*:Jane Doe:/home/janedoe:' "$work/image/etc/passwd" ||
        fail "the image has no account janedoe"
    grep -q '^janedoe:\$y\$' "$work/image/etc/shadow" || fail "the image's shadow has no yescrypt hash"
    pass "Create Accounts makes the account in a copy of the fixture image"
else
    echo "check-installed: note: not root or no useradd: the account is not made in an image"
fi

# The editor, in German, in a real X server of its own.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -euo pipefail
    halverd=$1 workflow=$2 shot=$3 log=$4
    unset QT_QPA_PLATFORM
    LANGUAGE=de "$halverd" edit "$workflow" >"$log" 2>&1 &
    pid=$!
    trap "kill $pid 2>/dev/null || true" EXIT
    wait_for() {  # CONDITION SECONDS: polls every 0.1 s
        local i
        for ((i = 0; i < $2 * 10; i++)); do eval "$1" && return 0; sleep 0.1; done
        return 1
    }
    wait_for "[ -n \"\$(xdotool search --onlyvisible --pid $pid 2>/dev/null)\" ]" 30 ||
        { echo "the editor window did not show" >&2; exit 1; }
    window=$(xdotool search --onlyvisible --pid "$pid" | head -1)
    # The first frame is painted: more than a few colours in the window.
    wait_for "[ \"\$(import -window $window -format %k info: 2>/dev/null || echo 0)\" -gt 16 ]" 10 ||
        { echo "the editor window shows nothing" >&2; exit 1; }
    import -window root "$shot"
    timeout 20 xdotool windowfocus --sync "$window"
    xdotool key ctrl+w
    wait_for "! kill -0 $pid 2>/dev/null" 10 || { echo "Ctrl+W did not close the editor" >&2; exit 1; }
    wait "$pid"
' check-editor "$halverd" "$workflow" "$artifacts/installed-editor-de.png" "$work/log" ||
    fail "halverd edit in German"
pass "halverd edit shows the workflow (screenshot $artifacts/installed-editor-de.png)"

desktop-file-validate "$root"/usr/share/applications/*.desktop >"$work/log" 2>&1 || fail "desktop-file-validate"
grep -Eq 'error|warning' "$work/log" && fail "desktop-file-validate reports"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml >"$work/log" 2>&1 ||
    fail "appstreamcli validate"
# Both speak German and French.
for lang in de fr; do
    grep -q "^Comment\[$lang\]=" "$root"/usr/share/applications/com.zelmor.halverd.desktop ||
        fail "the launcher has no $lang comment"
    grep -q "<summary xml:lang=\"$lang\">" "$root"/usr/share/metainfo/com.zelmor.halverd.metainfo.xml ||
        fail "the AppStream metadata has no $lang summary"
done
pass "the desktop launcher and the AppStream metadata validate"
echo "check-installed: all passed"
