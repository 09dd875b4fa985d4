#!/usr/bin/env bash
# The catalogs' hygiene, for each domain (the host's data/po and each bundle's
# actions/BUNDLE/bundle/po):
#   - every catalog passes msgfmt --check;
#   - every language has the same messages as English, each one translated (no message missing,
#     untranslated, fuzzy or left over);
#   - every text the code hands to the catalogs is in the English catalog: the host's tr(),
#     host::text() and host::plural() texts, every <string> of a form's interface file, and the
#     help of the program and of each command as the program prints it in English.
#   catalog-check.sh SOURCE-DIR [PROGRAM]
set -euo pipefail
source_dir=$(cd "$1" && pwd)
program=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "catalog-check: $*" >&2; failures=$((failures + 1)); }
export LC_ALL=C.UTF-8

# The folder of a domain's catalogs:  po_dir DOMAIN
po_dir() { if [[ $1 == halverd ]]; then echo "$source_dir/data/po"; else echo "$source_dir/actions/$1/bundle/po"; fi; }

for po_dir in "$source_dir"/data/po "$source_dir"/actions/*/bundle/po; do
    english=$po_dir/en.po
    [[ -f $english ]] || { fail "$po_dir has no en.po"; continue; }
    for po in "$po_dir"/*.po; do
        msgfmt --check -o /dev/null "$po" 2>"$work/msgfmt" || { cat "$work/msgfmt" >&2; fail "$po does not compile"; }
        [[ $po == "$english" ]] && continue
        msgcmp "$po" "$english" 2>"$work/missing" || { cat "$work/missing" >&2; fail "$po lacks texts of en.po"; }
        msgcmp --use-untranslated "$english" "$po" 2>"$work/extra" || { cat "$work/extra" >&2; fail "$po has texts en.po lacks"; }
    done
done

# The texts a domain's code hands to its catalog, extracted with xgettext, are all in its
# English catalog:  code_texts DOMAIN "KEYWORD..." FILE...   (files relative to SOURCE-DIR)
code_texts() {
    local domain=$1 keywords=() keyword
    for keyword in $2; do keywords+=("--keyword=$keyword"); done
    shift 2
    local pot=$work/$domain.pot
    (cd "$source_dir" && xgettext --qt -C --from-code=UTF-8 --no-wrap "${keywords[@]}" -o "$pot" "$@" 2>"$work/xgettext") ||
        { cat "$work/xgettext" >&2; fail "xgettext failed on the $domain code"; return; }
    [[ -f $pot ]] || return 0
    sed -i 's/charset=CHARSET/charset=UTF-8/' "$pot"
    msgcmp --use-untranslated "$(po_dir "$domain")/en.po" "$pot" 2>"$work/$domain.missing" ||
        { cat "$work/$domain.missing" >&2; fail "texts of the $domain code are not in $(po_dir "$domain")/en.po"; }
}
cd "$source_dir"
# The host: tr() of its classes, host::text() and host::plural().
code_texts halverd "tr text:1 plural:1,2" src/*/*.cpp
# The add-user action: its own text() and the picker's translate() in the form's context.
code_texts AddUser "text:1 translate:2" actions/AddUser/run/*.cpp actions/AddUser/form/*.cpp actions/AddUser/form/picker/*.cpp
# The create-accounts action's details of a fault.
code_texts CreateAccounts "detailText:1" actions/CreateAccounts/*/*.cpp
cd - >/dev/null

# Each form's interface file and its bundle's catalog (the file's class names the form;
# AddUserForm.ui belongs to AddUser).
for ui in "$source_dir"/actions/*/form/*.ui; do
    [[ -f $ui ]] || continue
    bundle=$(basename "$ui" .ui)
    bundle=${bundle%Form}
    python3 - "$ui" >"$work/ui.pot" <<'PY'
import sys, xml.etree.ElementTree as tree
texts = []
for node in tree.parse(sys.argv[1]).iter("string"):
    if node.text and node.get("notr") != "true" and node.text not in texts:
        texts.append(node.text)
for text in texts:
    print('msgid "%s"\nmsgstr ""\n' % text.replace("\\", "\\\\").replace('"', '\\"'))
PY
    msgcmp --use-untranslated "$(po_dir "$bundle")/en.po" "$work/ui.pot" 2>"$work/ui" ||
        { cat "$work/ui" >&2; fail "texts of $ui are not in $(po_dir "$bundle")/en.po"; }
done

# The desktop's files (launcher, file type, AppStream metadata): every language of
# data/desktop/po has every text of the templates, translated, and no other.
desktop=$source_dir/data/desktop
(cd "$desktop" && xgettext --from-code=UTF-8 --no-wrap -o "$work/desktop.pot" ./*.in 2>"$work/xgettext") ||
    { cat "$work/xgettext" >&2; fail "xgettext failed on the desktop files"; }
for lang in $(cat "$desktop/po/LINGUAS"); do
    po=$desktop/po/$lang.po
    [[ -f $po ]] || { fail "$po is missing (named in LINGUAS)"; continue; }
    msgfmt --check -o /dev/null "$po" 2>"$work/msgfmt" || { cat "$work/msgfmt" >&2; fail "$po does not compile"; }
    msgcmp "$po" "$work/desktop.pot" 2>"$work/missing" || { cat "$work/missing" >&2; fail "$po lacks texts of the desktop files"; }
    msgcmp --use-untranslated "$work/desktop.pot" "$po" 2>"$work/extra" || { cat "$work/extra" >&2; fail "$po has texts the desktop files lack"; }
done

# The help texts, as printed (they are kept in constants, where no extraction sees them).
if [[ -n $program ]]; then
    : >"$work/help.pot"
    for command in "" $(LANGUAGE=C "$program" --help | awk '/^Commands:/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/ { print $1 }'); do
        # shellcheck disable=SC2086 # no command: the program's own help
        LANGUAGE=C "$program" $command --help | python3 -c '
import sys
text = sys.stdin.read()
escaped = text.replace("\\", "\\\\").replace("\"", "\\\"").replace("\t", "\\t").replace("\n", "\\n")
print("msgid \"%s\"\nmsgstr \"\"\n" % escaped)' >>"$work/help.pot"
    done
    msgcmp --use-untranslated "$source_dir/data/po/en.po" "$work/help.pot" 2>"$work/help" ||
        { cat "$work/help" >&2; fail "a help text of $program is not in data/po/en.po"; }
fi

((failures == 0)) || exit 1
echo "catalog-check: ok"
