#!/usr/bin/env bash
# Installs everything the build, the notebook and the tests need, from Debian's
# packages and the npm registry. Safe to run again: it only installs what is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth x11-utils xdotool imagemagick
  libsqlite3-dev sqlite3 libpq-dev postgresql libsodium-dev nlohmann-json3-dev zlib1g-dev libarchive-dev
  minisign xz-utils zstd
  libcpp-httplib-dev libmicrohttpd-dev libssl-dev libcurl4-openssl-dev libutf8proc-dev
  portaudio19-dev libasound2-plugins pulseaudio pulseaudio-utils
  espeak-ng flite sox lame
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us sphinxbase-utils libavformat-dev libavcodec-dev libswresample-dev
  chromium
  librsvg2-bin appstream desktop-file-utils xdg-utils dbus libglib2.0-bin
  gstreamer1.0-plugins-good python3-gi gir1.2-glib-2.0
)
# The machine image brings Node.js 20 with its own npm; Debian's are a fallback only.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end packages, pinned by the lock file.
if [ -f "$here/web/package-lock.json" ]; then
  cd "$here/web"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "Installing front-end packages"
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
