#!/usr/bin/env bash
# Makes a real minimal Debian root with debootstrap, applies a workflow that creates the account
# "jane" in it (the add-user action, Account Options with an SSH key, bash and the extra groups
# audio and video, then Create Accounts), and shows the account from inside the root with
# `getent passwd jane`, `id jane`, `passwd -S jane` and her ~/.ssh/authorized_keys. Needs root
# and the package mirror; not part of the tests.
#
#   scripts/demo-image.sh [WORK_FOLDER]
#
# WORK_FOLDER (default: a new folder under /var/tmp) keeps the root, the workflow and its key; a
# root made by an earlier run is used again. DEMO_MIRROR names the mirror (default: the first one
# of this machine's apt sources), DEMO_SUITE the release (default: bookworm),
# HALVERD_DEMO_PASSWORD the password (default: a random one).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
[[ $(id -u) -eq 0 ]] || { echo "demo-image: debootstrap and the account tools need root" >&2; exit 1; }

scripts/install-deps.sh
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y debootstrap
fi
if ! command -v ssh-keygen >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y openssh-client
fi
build=$repo/build
if [[ ! -x $build/bin/halverd ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build"
fi

work=${1:-$(mktemp -d /var/tmp/halverd-demo.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
mirror=${DEMO_MIRROR:-}
if [[ -z $mirror ]]; then
  mirror=$( { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources || true;
              grep -hs '^deb ' /etc/apt/sources.list || true; } | awk '{print $2; exit}')
fi
[[ -n $mirror ]] || { echo "demo-image: no mirror found; set DEMO_MIRROR" >&2; exit 1; }
if [[ ! -e $root/etc/passwd ]]; then
  echo "== debootstrap ${DEMO_SUITE:-bookworm} into $root"
  debootstrap --variant=minbase "${DEMO_SUITE:-bookworm}" "$root" "$mirror"
fi

# The build tree's program finds the build tree's plug-ins.
unset HALVERD_PLUGIN_PATH
export HALVERD_KEY_FILE=$work/crypto.key HALVERD_TRACE=off
halverd=$build/bin/halverd
workflow=$work/jane.workflow
password=${HALVERD_DEMO_PASSWORD:-$(head -c 12 /dev/urandom | base64)}

echo "== the workflow"
"$halverd" new "$workflow" --force
"$halverd" set "$workflow" userName="Jane Doe" shortName=jane userLanguage=de passwordHint="the demo's" \
  "userImagePath=$repo/data/User Pictures/Moon.png" --bool isAdministrator=yes --bool autoLoginUser=no
printf '%s' "$password" | "$halverd" set "$workflow" --password
# Jane's options: a key of the demo's own (made once in the work folder), bash, two groups.
[[ -e $work/jane-key.pub ]] || ssh-keygen -q -t ed25519 -N '' -C jane@demo -f "$work/jane-key"
"$halverd" add "$workflow" com.zelmor.halverd.action.AccountOptions
"$halverd" set "$workflow" --action 1 shortName=jane loginShell=/bin/bash "extraGroups=audio,video" \
  "authorizedKeys=$(cat "$work/jane-key.pub")"
"$halverd" add "$workflow" com.zelmor.halverd.action.CreateAccounts
"$halverd" set "$workflow" --action 2 'imageRoot=$(DEMO_ROOT)'

echo "== halverd run (Create Accounts in $root)"
if chroot "$root" id jane >/dev/null 2>&1; then
  echo "(jane exists from an earlier run; the action refuses a taken name)"
else
  DEMO_ROOT=$root "$halverd" run "$workflow" --env --output "$work/items.plist"
fi

echo "== chroot $root getent passwd jane"
chroot "$root" getent passwd jane
echo "== chroot $root id jane"
chroot "$root" id jane
echo "== chroot $root passwd -S jane"
chroot "$root" passwd -S jane
echo "== $root/var/lib/AccountsService/users/jane"
cat "$root/var/lib/AccountsService/users/jane"
echo "== chroot $root ls -ld ~jane/.ssh ~jane/.ssh/authorized_keys"
home=$(chroot "$root" getent passwd jane | cut -d: -f6)
chroot "$root" ls -ld "$home/.ssh" "$home/.ssh/authorized_keys"
echo "== $root$home/.ssh/authorized_keys"
cat "$root$home/.ssh/authorized_keys"
