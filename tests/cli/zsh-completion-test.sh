#!/usr/bin/env bash
# The zsh completion of halverd in a real interactive zsh on a terminal of its own: each line
# is typed, every completion inserted (a widget with _all_matches), and the line compared.
#   tests/cli/zsh-completion-test.sh COMPLETION-FOLDER PROGRAM
set -u
completion=$(realpath "$1")
program=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch out.plist
cat >setup <<SETUP
PATH=$(dirname "$program"):\$PATH
export HALVERD_TRACE=off LANGUAGE=en
fpath=($completion \$fpath)
SETUP

lines=() expected=()
# zsh inserts every match whole, each with the text before it in the word ("--format=xml").
expect() { lines+=("$1"); expected+=("$2"); }  # expect LINE LINE-WITH-EVERY-COMPLETION

expect "halverd " "halverd --help --version actions add edit export help languages new remove run set show update"
expect "halverd s" "halverd set show"
expect "halverd run w.workflow --" "halverd run w.workflow --env --format --input --output --help"
expect "halverd run w.workflow --format " "halverd run w.workflow --format binary json xml"
expect "halverd run w.workflow --format=" "halverd run w.workflow --format=binary --format=json --format=xml"
expect "halverd run w.workflow --format=j" "halverd run w.workflow --format=json"
expect "halverd show w.workflow --format=" "halverd show w.workflow --format=json --format=xml"
expect "halverd export w --as c" "halverd export w --as cloud-init"
expect "halverd export w --as=systemd" "halverd export w --as=systemd-user --as=systemd-userdb"
expect "halverd run w --output o" "halverd run w --output out.plist"
expect "halverd run w --output=o" "halverd run w --output=out.plist"
expect "halverd set w --bool is" "halverd set w --bool isAdministrator="
expect "halverd set w --bool isAdministrator=" "halverd set w --bool isAdministrator=no isAdministrator=yes"
expect "halverd set w --bool autoLoginUser=y" "halverd set w --bool autoLoginUser=yes"
expect "halverd set w --bool=isA" "halverd set w --bool=isAdministrator="
expect "halverd set w --unset pass" "halverd set w --unset password passwordHint"
expect "halverd set w userN" "halverd set w userName="
expect "halverd set w --action 0 --bool autoLoginUser=yes short" "halverd set w --action 0 --bool autoLoginUser=yes shortName="
expect "halverd set w userLanguage=pt" "halverd set w userLanguage=pt_BR userLanguage=pt_PT"
expect "halverd set w userName=Jane userLanguage=zh_Han" "halverd set w userName=Jane userLanguage=zh_Hans userLanguage=zh_Hant"
expect "halverd add w com.zelmor.halverd.action.C" "halverd add w com.zelmor.halverd.action.CreateAccounts"
expect "halverd add w --at 0 com.zelmor.halverd.action.A" "halverd add w --at 0 com.zelmor.halverd.action.AccountOptions com.zelmor.halverd.action.AddUser"
expect "halverd add w --at 0 com.zelmor.halverd.action.Ad" "halverd add w --at 0 com.zelmor.halverd.action.AddUser"
expect "halverd help r" "halverd help remove run"
# The WORKFLOW itself is a file name.
expect "halverd set o" "halverd set out.plist"
expect "halverd frobnicate x" "halverd frobnicate x"

mapfile -t got < <(python3 "$here/complete-in-shell.py" zsh "$work/setup" "${lines[@]}")
failures=0
for i in "${!lines[@]}"; do
    if [[ ${got[i]-} != "${expected[i]}" ]]; then
        echo "FAIL: '${lines[i]}': expected '${expected[i]}', got '${got[i]-}'"
        failures=$((failures + 1))
    fi
done
if ((failures)); then
    echo "zsh completion: $failures failures"
    exit 1
fi
echo "zsh completion: all ${#lines[@]} lines complete as expected"
