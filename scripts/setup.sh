#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (only what is missing),
# then configures and builds trelm into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build ccache pkg-config make
  googletest libgtest-dev libgmock-dev
  libfmt-dev nlohmann-json3-dev libboost1.81-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev libarchive-dev libfyaml-dev libre2-dev
  iproute2 iputils-ping curl dnsutils procps openssl dante-server v2ray shadowsocks-libev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j "$(nproc)"
