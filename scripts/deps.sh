#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
# As root it runs apt-get; otherwise it prints the command and fails.
set -e
PKGS="cmake g++ make pkg-config libgtest-dev libbenchmark-dev libasound2-dev clang libclang-rt-14-dev sox python3 libzita-resampler-dev libsamplerate0-dev libspeexdsp-dev libsoxr-dev"
[ -n "$SONODUCT_EXTRA_PKGS" ] && PKGS="$PKGS $SONODUCT_EXTRA_PKGS"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing" >&2
    echo "run: sudo apt-get update && sudo apt-get install -y$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || true
apt-get install -y -qq $missing
