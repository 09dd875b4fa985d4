#!/usr/bin/env bash
# The bash completion of halverd in a real interactive bash on a terminal of its own: each line
# is typed, every completion inserted (readline's insert-completions), and the line compared.
# bash splits words at COMP_WORDBREAKS ("=" and ":"), so the lines with "=" are the ones that
# matter most.
#   tests/cli/bash-completion-test.sh COMPLETION-FILE PROGRAM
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
. $completion
SETUP

lines=() expected=()
expect() { lines+=("$1"); expected+=("$2"); }  # expect LINE LINE-WITH-EVERY-COMPLETION

expect "halverd " "halverd --help --version actions add edit export help languages new remove run set show update"
expect "halverd s" "halverd set show"
expect "halverd run w.workflow --" "halverd run w.workflow --env --format --help --input --output"
expect "halverd run w.workflow --format " "halverd run w.workflow --format binary json xml"
expect "halverd run w.workflow --format=" "halverd run w.workflow --format=binary json xml"
expect "halverd run w.workflow --format=j" "halverd run w.workflow --format=json"
expect "halverd show w.workflow --format=" "halverd show w.workflow --format=json xml"
expect "halverd export w --as c" "halverd export w --as cloud-init"
expect "halverd export w --as=systemd" "halverd export w --as=systemd-user systemd-userdb"
expect "halverd export w --as systemd-userdb --output-d" "halverd export w --as systemd-userdb --output-dir"
expect "halverd run w --output o" "halverd run w --output out.plist"
expect "halverd run w --output=o" "halverd run w --output=out.plist"
expect "halverd set w --bool is" "halverd set w --bool isAdministrator=no isAdministrator=yes"
expect "halverd set w --bool isAdministrator=" "halverd set w --bool isAdministrator=no yes"
expect "halverd set w --bool autoLoginUser=y" "halverd set w --bool autoLoginUser=yes"
expect "halverd set w --bool=isA" "halverd set w --bool=isAdministrator=no isAdministrator=yes"
expect "halverd set w --unset pass" "halverd set w --unset password passwordHint"
expect "halverd set w userN" "halverd set w userName="
expect "halverd set w --action 0 --bool autoLoginUser=yes short" "halverd set w --action 0 --bool autoLoginUser=yes shortName="
expect "halverd set w userLanguage=pt" "halverd set w userLanguage=pt_BR pt_PT"
expect "halverd set w userName=Jane userLanguage=zh_Han" "halverd set w userName=Jane userLanguage=zh_Hans zh_Hant"
expect "halverd add w com.zelmor.halverd.action.C" "halverd add w com.zelmor.halverd.action.CreateAccounts"
expect "halverd add w --at 0 com.zelmor.halverd.action.A" "halverd add w --at 0 com.zelmor.halverd.action.AccountOptions com.zelmor.halverd.action.AddUser"
expect "halverd add w --at 0 com.zelmor.halverd.action.Ad" "halverd add w --at 0 com.zelmor.halverd.action.AddUser"
expect "halverd help r" "halverd help remove run"
# The WORKFLOW itself is a file name: bash's own completion gives it.
expect "halverd set o" "halverd set out.plist"
expect "halverd frobnicate x" "halverd frobnicate x"

mapfile -t got < <(python3 "$here/complete-in-shell.py" bash "$work/setup" "${lines[@]}")
failures=0
for i in "${!lines[@]}"; do
    if [[ ${got[i]-} != "${expected[i]}" ]]; then
        echo "FAIL: '${lines[i]}': expected '${expected[i]}', got '${got[i]-}'"
        failures=$((failures + 1))
    fi
done
if ((failures)); then
    echo "bash completion: $failures failures"
    exit 1
fi
echo "bash completion: all ${#lines[@]} lines complete as expected"
