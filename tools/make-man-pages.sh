#!/bin/sh
# Makes the manual pages of halverd and of each of its commands from the texts that
# `halverd --help` and `halverd COMMAND --help` print, with help2man:
#   tools/make-man-pages.sh PROGRAM OUTPUT-FOLDER COMMAND...
# The name line of a command's page is its line in the program's own command list.
set -eu
program=$1
out=$2
shift 2
# The program's own texts, untranslated, whatever the builder's language.
export LANGUAGE=C LC_ALL=C.UTF-8
version=$("$program" --version | sed -n '1s/^halverd //p')
[ -n "$version" ] || { echo "make-man-pages: $program --version says no version" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# "COMMAND<tab>description" for each entry of the help's command list.
"$program" --help | awk '
  /^Commands:/ { listing = 1; next }
  listing && /^$/ { exit }
  listing && /^  [a-z]/ {
    if (command != "") print command "\t" summary
    line = substr($0, 3); split(line, word, " "); command = word[1]; summary = ""
    if (match(line, /   +[^ ]/)) { summary = substr(line, RSTART); sub(/^ +/, "", summary) }
    next
  }
  listing && /^     +\[/ { next }  # the rest of a long synopsis
  listing && /^     +[^ ]/ { more = $0; sub(/^ +/, "", more); summary = summary == "" ? more : summary " " more }
  END { if (command != "") print command "\t" summary }' > "$work/commands"

# help2man reads "Usage:" as the synopsis; a wrapper per page gives the help and the version.
wrapper() {  # wrapper NAME ARGUMENTS...
  name=$1
  shift
  {
    echo '#!/bin/sh'
    echo "if [ \"\$1\" = --version ]; then echo '$name $version'; exit 0; fi"
    printf 'exec "%s"' "$program"
    for a in "$@"; do printf ' %s' "$a"; done
    # A synopsis too long for one line goes on as an indented "[...]" line: joined again here.
    echo ' --help | sed -e "1s/^usage:/Usage:/" -e "1{N;s/\\n  *\\[/ [/;}"'
  } > "$work/$name"
  chmod +x "$work/$name"
}

see_also="halverd(1)"
for command in "$@"; do see_also="$see_also, halverd-$command(1)"; done

about=$("$program" --help | sed -n '3{s/^The //;s/\.$//;p}')
wrapper halverd
printf '[SEE ALSO]\n%s\n' "$see_also" > "$work/halverd.include"
help2man --no-info --section=1 --name="$about" --include="$work/halverd.include" \
  --output="$out/halverd.1" "$work/halverd"

for command in "$@"; do
  summary=$(awk -F '\t' -v c="$command" '$1 == c { print $2 }' "$work/commands")
  [ -n "$summary" ] || { echo "make-man-pages: '$command' is not in the command list of $program --help" >&2; exit 1; }
  wrapper "halverd-$command" "$command"
  printf '[SEE ALSO]\nhalverd(1)\n' > "$work/$command.include"
  help2man --no-info --section=1 --name="$summary" --include="$work/$command.include" \
    --output="$out/halverd-$command.1" "$work/halverd-$command"
done
