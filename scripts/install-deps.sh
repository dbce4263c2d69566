#!/usr/bin/env bash
# Installs every Debian package Fennick needs to build, test and benchmark.
# Idempotent and non-interactive; run as root (or with sudo available).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfmt-dev libcli11-dev
  libpugixml-dev nlohmann-json3-dev libsimdjson-dev libarchive-dev
  linux-libc-dev
  tshark srecord iproute2
  p7zip-full libarchive-tools
  clang libclang-rt-dev
  qt6-base-dev xvfb xauth x11-apps imagemagick fonts-dejavu-core
  python3 python3-dev pybind11-dev libmsgpack-cxx-dev
  python3-can python3-msgpack python3-pytest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing: ${missing[*]}"
  # tshark asks whether non-root users may capture; answer it before installing.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
