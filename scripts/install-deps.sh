#!/usr/bin/env bash
# Installs everything the agent, its tests, benchmarks and fuzz targets need.
# This is the only place the package list lives. Safe to run again.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git clang libclang-rt-14-dev llvm lld ccache
  # libraries
  libboost1.81-dev libssl-dev libnl-3-dev libnl-genl-3-dev libnl-route-3-dev
  libmnl-dev libnetfilter-conntrack-dev libyaml-cpp-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libcli11-dev libre2-dev zlib1g-dev libdeflate-dev libsnappy-dev
  liblz4-dev libgoogle-perftools-dev libtins-dev libcjose-dev libjansson-dev
  # google-pprof, which reads the profiles of the profiling server in its tests
  google-perftools
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev golang-go
  # test peers and platform tools
  iproute2 iptables ipset conntrack ebtables openssl curl procps psmisc
  # a real Kafka client (librdkafka) for the Kafka codec's peer tests
  kcat python3
  # a real Prometheus server for the service-graph generator's peer test
  prometheus
  # a real browser for the web-login test (headless)
  chromium
  # a websocket client and server for the HTTP layer's websocket relay tests
  python3-websockets
  docker.io busybox-static
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
