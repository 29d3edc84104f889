#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev
  libexpected-dev libbrotli-dev brotli libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libglib2.0-bin gsettings-desktop-schemas
  webkit2gtk-driver xvfb xauth libxtst-dev dbus dbus-x11 gnome-keyring at-spi2-core
  python3
  lintian desktop-file-utils
  # The window tests' pictures show Chinese and emoji; they read what the page copied from the X clipboard.
  fonts-noto-cjk fonts-noto-color-emoji xclip
  # kreadconfig5 and kwriteconfig5: the KDE proxy tests read and write kioslaverc as KDE does.
  libkf5config-bin
  clang libclang-rt-14-dev llvm  # the fuzz harnesses (libFuzzer) and readable sanitizer stacks
)
# Node.js: keep the machine's own when there is one (it may come with its own npm).
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
if ((${#missing[@]})); then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The machine-wide data folder of older releases, which the package's maintainer-script tests mount over.
[ -d /var/lib/orlaWarden ] || $SUDO install -d -m 0755 /var/lib/orlaWarden

# The interface's packages, exactly as locked; skipped when node_modules already matches the lock file.
if [ -f ui/package-lock.json ] && ! cmp -s ui/package-lock.json ui/node_modules/.orla-installed-lock 2>/dev/null; then
  (cd ui && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.orla-installed-lock)
fi
