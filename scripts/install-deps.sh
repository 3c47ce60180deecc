#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian packages (Debian 12, as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev llvm
  libasio-dev libssl-dev libsqlite3-dev libbz2-dev zlib1g-dev
  libmosquitto-dev libmimalloc-dev libyaml-cpp-dev libre2-dev libicu-dev
  libspdlog-dev libfmt-dev uuid-dev nlohmann-json3-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmsgpack-cxx-dev
  mosquitto mosquitto-clients procps passwd python3 openssl
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
