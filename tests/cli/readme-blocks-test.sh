#!/usr/bin/env bash
# Every ```sh block of the README runs as it stands, so that the recipes cannot drift from the
# program: each block in a scratch folder of its own (with a home of its own, where the key file
# is made), with the build tree's halverd first in PATH. A block preceded by a comment
# "<!-- readme-blocks: not run ... -->" is left out (it installs packages or builds).
#
# What stands for the machine of the README's reader:
#   - /mnt/image is a copy of the fixture image (tests/fixtures/image-root);
#   - /usr/share/halverd/ is the build tree's share/halverd/ (the installed product's data);
#   - sudo runs the command as the caller with root's environment as sudo makes it: HOME is
#     root's home (an empty one here, with no key file), SUDO_USER the caller. A block that uses
#     sudo needs root itself (Create Accounts makes the accounts); without root it is left out,
#     and said so.
#   tests/cli/readme-blocks-test.sh SOURCE-DIR BUILD-DIR
set -u
source_dir=$(realpath "$1")
build=$(realpath "$2")
readme=$source_dir/README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The blocks, each as a file of its own: block-N.sh, with its first line's number in block-N.line.
awk -v out="$work" '
  /^<!-- readme-blocks: not run/ { skip = 1; next }
  /^```sh$/ && !inside { inside = 1; n++; if (skip) { name = out "/skipped-" n } else { name = out "/block-" n }
                         print NR + 1 > (name ".line"); printf "" > (name ".sh"); skip = 0; next }
  /^```/ && inside { inside = 0; close(name ".sh"); next }
  inside { print > (name ".sh"); next }
  /^```/ { skip = 0 }
' "$readme"

failures=0 ran=0
for block in "$work"/block-*.sh; do
    [[ -e $block ]] || continue
    line=$(cat "${block%.sh}.line")
    folder=${block%.sh}.d
    mkdir -p "$folder/home" "$folder/root-home"
    if grep -q '\bsudo\b' "$block" && [[ $(id -u) != 0 ]]; then
        echo "readme-blocks: note: the block of README.md line $line uses sudo and needs root; not run"
        continue
    fi
    script=$(sed -e "s|/mnt/image|$folder/image|g" -e "s|/usr/share/halverd/|$build/share/halverd/|g" "$block")
    grep -q /mnt/image "$block" && cp -a "$source_dir/tests/fixtures/image-root" "$folder/image"
    ran=$((ran + 1))
    (
        cd "$folder" || exit 1
        env -i PATH="$build/bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME="$folder/home" ROOT_HOME="$folder/root-home" \
            LANG=C.UTF-8 LANGUAGE=en HALVERD_TRACE=off \
            bash -e -o pipefail -c 'sudo() { env HOME="$ROOT_HOME" SUDO_USER="$(id -un)" "$@"; }
'"$script"
    ) >"$folder/output" 2>&1
    status=$?
    if ((status != 0)); then
        echo "FAIL: the block of README.md line $line ended with $status:"
        sed 's/^/    /' "$block"
        echo "  its output:"
        sed 's/^/    /' "$folder/output"
        failures=$((failures + 1))
    fi
done
skipped=$(ls "$work"/skipped-*.sh 2>/dev/null | wc -l)
if ((failures)); then
    echo "readme-blocks: $failures blocks failed"
    exit 1
fi
((ran > 0)) || { echo "readme-blocks: no block of README.md ran"; exit 1; }
echo "readme-blocks: every block ran ($skipped marked as not run)"
