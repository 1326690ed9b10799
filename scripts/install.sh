#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need; only what is missing.
set -euo pipefail
PKGS=(
  build-essential cmake pkg-config git
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libsodium-dev zlib1g-dev libssl-dev
  libcurl4-openssl-dev libvips-dev libutf8proc-dev libspdlog-dev libfmt-dev libarchive-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev llvm-16 ccache
  chromium ffmpeg xvfb xauth xdg-utils libnss3-tools ca-certificates openssl curl
  imagemagick libvips-tools
)
missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js drives the stand-ins and the page's browser tests; any installed node will do.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
