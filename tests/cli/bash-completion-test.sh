#!/usr/bin/env bash
# The bash completion of halverd, driven as bash drives it: COMP_WORDS and COMP_CWORD set, the
# completion function called, COMPREPLY compared.
#   tests/cli/bash-completion-test.sh COMPLETION-FILE PROGRAM
set -u
source "$1"
program=$2
failures=0

# expect "WORD WORD ... (the last one being completed)" "EXPECTED REPLIES"
expect() {
    read -r -a COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$program
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _halverd
    local got="${COMPREPLY[*]}"
    if [[ $got != "$2" ]]; then
        echo "FAIL: '$1': expected '$2', got '$got'"
        failures=$((failures + 1))
    fi
}

expect "halverd " "run new set update show add remove export languages edit actions --help --version"
expect "halverd s" "set show"
expect "halverd run w.workflow --" "--input --output --format --env --help"
expect "halverd run w.workflow --format " "xml binary json"
expect "halverd show w.workflow --format " "xml json"
expect "halverd export w --as c" "cloud-init"
expect "halverd export w --as systemd-u" "systemd-user systemd-userdb"
expect "halverd run --output -" "-"
expect "halverd set w --bool is" "isAdministrator=yes isAdministrator=no"
expect "halverd set w --unset pass" "passwordHint password"
expect "halverd set w userN" "userName="
expect "halverd set w --action 0 --bool autoLoginUser=yes short" "shortName="
expect "halverd set w userLanguage=de" "userLanguage=de"
expect "halverd add w com.zelmor.halverd.action.C" "com.zelmor.halverd.action.CreateAccounts"
expect "halverd add w --at 0 com.zelmor.halverd.action.A" "com.zelmor.halverd.action.AccountOptions com.zelmor.halverd.action.AddUser"
expect "halverd add w --at 0 com.zelmor.halverd.action.Ad" "com.zelmor.halverd.action.AddUser"
# The WORKFLOW itself is a file name: bash's own completion gives it.
expect "halverd set " ""
expect "halverd frobnicate " ""

if ((failures)); then
    echo "bash completion: $failures failures"
    exit 1
fi
echo "bash completion: all passed"
