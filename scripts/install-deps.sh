#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang clang-format clang-tidy libclang-rt-14-dev
  libpcap-dev libcurl4-openssl-dev libssl-dev zlib1g-dev ca-certificates openssl
  libcpp-httplib-dev libgoogle-perftools-dev tinyproxy microsocks
  nlohmann-json3-dev libre2-dev libsqlite3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  redis-server redis-tools tcpdump time libcap2-bin iproute2 strace
  clickhouse-server clickhouse-client
  golang-go
  python3 python3-redis python3-prometheus-client
  libjs-chart.js chromium
  prometheus
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
