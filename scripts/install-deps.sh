#!/usr/bin/env bash
# Installs the Debian packages the agent and its tests need, and only those
# that are missing: on a machine that has them all it changes nothing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  libleveldb-dev libsnappy-dev libyaml-cpp-dev nlohmann-json3-dev libcxxopts-dev libsimdjson-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc librdkafka-dev
  libcpp-httplib-dev libcurl4-openssl-dev prometheus-cpp-dev libgoogle-perftools-dev
  # programs the agent runs
  openssh-client iputils-ping
  # the lab of whole-system tests: simulated servers with their own sshd and
  # management controller, stand-ins for the site's scripts
  openssh-server wget curl openipmi ipmitool
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 python3-swagger-spec-validator wrk openssl
  # the shared store of two agents at a site (its tests start their own members)
  etcd-server etcd-client
  # the status page's test in a real browser, with fonts that show its Chinese texts
  chromium chromium-driver python3-selenium fonts-noto-cjk
  # fuzz targets: clang and its fuzzer and sanitizer runtimes; the format check
  clang-14 libclang-rt-14-dev clang-format-14
  # the Debian package: its dependency list, its checks, the unit's check
  dpkg-dev file lintian systemd
)
# The viewer files of the API document and the browser test's accessibility
# checker come from npm; a machine whose Node.js did not come from Debian
# keeps its own npm.
if ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  sudo=()
  if ((EUID != 0)); then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

root="$(dirname "$0")/.."
"$root/scripts/npm-fetch.sh" "$root/docs/swagger-ui" "$root/tests/ui"
