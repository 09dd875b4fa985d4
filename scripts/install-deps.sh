#!/usr/bin/env bash
# Installs the Debian 12 packages that halverd needs to build, test and run its example, when
# any of them is missing. Runs apt-get only when something lacks.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config gettext
  qt6-base-dev qt6-image-formats-plugins libgl-dev
  libplist-dev libplist-utils libsodium-dev libpwquality-dev cracklib-runtime
  libsystemd-dev libicu-dev libglib2.0-dev libgdk-pixbuf-2.0-dev libcrypt-dev passwd cloud-init openssh-client systemd-userdbd
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-apps x11-utils openbox wmctrl imagemagick hyperfine python3
  help2man desktop-file-utils appstream qt6-translations-l10n zsh
  dpkg-dev debhelper lintian
  openssh-client
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: every package is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root (or install sudo)" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y "${missing[@]}"
