#!/usr/bin/env bash
# Installs what is missing, builds, and runs the application from build/app (data/ and outputs/ beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh
mkdir -p build/app
cp -f build/tarvo-video-forvex build/app/
# The window and the image library, opened by the program on first need from its own folder.
cp -f build/tarvo-window.so build/tarvo-images.so build/app/
# The public CA bundle shipped beside the program, trusted together with the system store:
# the Mozilla-derived set of Debian's ca-certificates.
cp -f /etc/ssl/certs/ca-certificates.crt build/app/cacert.pem
exec build/app/tarvo-video-forvex "$@"
