#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it in the foreground
# with the development document of conf/configuration.yaml. Its store and
# log go under ./data and ./logs. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build ostrel_agent
exec ./build/cmd/agent/ostrel_agent --config conf/configuration.yaml --env development
