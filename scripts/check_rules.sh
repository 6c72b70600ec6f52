#!/usr/bin/env bash
# Checks the alert rules in docs/alerts with promtool: their syntax, and their
# unit tests. promtool comes from Debian's prometheus package; rather than
# install it (which would start a Prometheus server on the machine), its
# package is downloaded once and unpacked under build/tools.
set -euo pipefail
cd "$(dirname "$0")/.."

promtool=$(command -v promtool || true)
if [[ -z "$promtool" ]]; then
  tools=$PWD/build/tools/prometheus
  promtool=$tools/usr/bin/promtool
  if [[ ! -x "$promtool" ]]; then
    mkdir -p "$tools"
    download=$(mktemp -d)
    chmod 777 "$download"  # apt's download user writes there
    if ! (cd "$download" && apt-get download -qq prometheus 2>/dev/null); then
      sudo=()
      if ((EUID != 0)); then sudo=(sudo); fi
      "${sudo[@]}" apt-get update -qq
      (cd "$download" && apt-get download -qq prometheus)
    fi
    dpkg-deb -x "$download"/prometheus_*.deb "$tools"
    rm -rf "$download"
  fi
fi

"$promtool" check rules docs/alerts/ostrel_agent.rules.yml
(cd docs/alerts && "$promtool" test rules ostrel_agent.rules.test.yml)
