#!/usr/bin/env bash
# Installs the Swagger UI viewer files that the build embeds into the agent
# (node_modules/swagger-ui-dist, at the version pinned in package-lock.json).
# Does nothing when they are installed and newer than the lock file.
set -euo pipefail
cd "$(dirname "$0")"

# npm ci writes node_modules/.package-lock.json last, so its time tells when
# the folder was completed.
installed=node_modules/.package-lock.json
if [[ -f "$installed" && ! package-lock.json -nt "$installed" ]]; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "fetch.sh: npm is needed to install the Swagger UI viewer files" >&2
  exit 1
fi
# --ignore-scripts: a dependency carries an install hook that only reports
# usage; nothing here needs to run.
npm ci --no-audit --no-fund --ignore-scripts
