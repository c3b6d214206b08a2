#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (only what is missing),
# then configures and builds trelm into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build ccache mold pkg-config make dpkg-dev
  googletest libgtest-dev libgmock-dev
  libfmt-dev nlohmann-json3-dev libboost1.81-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev libarchive-dev libyaml-dev libre2-dev
  iproute2 iputils-ping curl dnsutils procps openssl dante-server v2ray shadowsocks-libev
  nginx-light dnsmasq-base microsocks nftables tcpdump python3-cryptography
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  libsodium-dev python3-nacl
  libqrencode-dev zbar-tools nodejs
  tmux systemd openssh-server sudo
  chromium python3-websocket coturn libnss3-tools strace
  iperf3
)
# npm drives the MCP end-to-end test's SDK install; a Node.js that bundles its own npm (and
# conflicts with Debian's package) needs nothing more.
command -v npm >/dev/null 2>&1 || packages+=(npm)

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

# lwIP comes from Debian's source package, unpacked under build/ (never into the sources):
# the binary package is a threaded build with 64 KiB windows, the packet engine needs its own
# options.
lwip_parent=build/third-party
lwip_dir=$lwip_parent/lwip-2.1.3+dfsg1
if [[ ! -f $lwip_dir/src/core/tcp.c ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: fetching the lwIP source package needs root" >&2
    exit 1
  fi
  src_list=/etc/apt/sources.list.d/trelm-src.sources
  if [[ ! -f $src_list ]]; then
    # The same archives the machine installs from, for source packages too.
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
      sed -n '/^Types: deb$/,/^$/{s/^Types: deb$/Types: deb-src/;p}' /etc/apt/sources.list.d/debian.sources >"$src_list"
    else
      src_list=/etc/apt/sources.list.d/trelm-src.list
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$src_list"
    fi
    apt-get update -qq
  fi
  mkdir -p "$lwip_parent"
  (cd "$lwip_parent" && apt-get source -qq lwip=2.1.3+dfsg1-2 >/dev/null)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRELM_LWIP_SOURCE_DIR="$PWD/$lwip_dir" >/dev/null
cmake --build build -j "$(nproc)"
