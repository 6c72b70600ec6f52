#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it in the foreground
# with the development document of conf/configuration.yaml, against a local
# Kafka-protocol broker started here (every message it receives is written to
# build/run/broker.log). The store and the log go under ./data and ./logs.
# Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build ostrel_agent local_broker

run=build/run
mkdir -p "$run"
rm -f "$run/broker.address"
./build/tools/local_broker/local_broker --print --address-file "$run/broker.address" \
  >"$run/broker.log" 2>&1 &
broker=$!
trap 'kill "$broker" 2>/dev/null; wait "$broker" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [[ -s "$run/broker.address" ]] && break
  sleep 0.1
done
address=$(head -n1 "$run/broker.address")
echo "local broker at $address (messages in $run/broker.log)"

# The sample configuration, pointed at the local broker.
sed "s/127\.0\.0\.1:9092/$address/" conf/configuration.yaml >"$run/configuration.yaml"
./build/cmd/agent/ostrel_agent --config "$run/configuration.yaml" --env development &
agent=$!
trap 'kill -TERM "$agent" 2>/dev/null; wait "$agent" 2>/dev/null; kill "$broker" 2>/dev/null' INT TERM
wait "$agent"
