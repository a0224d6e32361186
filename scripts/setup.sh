#!/usr/bin/env bash
# Installs everything the build, the tests and the run need, on a fresh
# Debian 12 machine, as root. Safe to run again: it installs only what is
# missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libglib2.0-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libzstd-dev zstd libzip-dev zip unzip libbrotli-dev libicu-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev
  gnome-keyring libsecret-tools dbus dbus-x11
  xvfb xauth x11-utils xdotool imagemagick
  strace util-linux
  # Copy-on-write file systems in loop images, for the full-disk tests of the
  # patch application.
  btrfs-progs xfsprogs
  webp
  chromium
  fonts-dejavu-core fonts-liberation
  weston xdg-desktop-portal xdg-desktop-portal-gtk zenity
  # Wine and the cross compiler of the test that starts a real Windows client
  # through Wine. Not binfmt-support: it would register handlers for other
  # formats machine-wide; the test registers Wine alone where it must.
  wine wine64 wine-binfmt gcc-mingw-w64-x86-64
  at-spi2-core libatspi2.0-dev
  clang
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js may come from elsewhere than Debian (with its own npm); take
# Debian's only when there is none.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # Another install may hold dpkg's lock for a while (a desktop's own updates,
  # a second checkout's set-up): wait for it rather than fail.
  apt-get -o DPkg::Lock::Timeout=600 update
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

# The page's own packages, pinned by web/package-lock.json. Playwright never
# downloads a browser here: the tests drive Debian's chromium.
if [[ -f "$here/web/package.json" ]]; then
  export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
  if [[ ! -d "$here/web/node_modules" || "$here/web/package-lock.json" -nt "$here/web/node_modules/.package-lock.json" ]]; then
    (cd "$here/web" && npm ci --no-audit --no-fund)
  fi
fi
