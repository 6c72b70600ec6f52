#!/usr/bin/env bash
# Installs the accessibility checker that the status page's browser test
# injects into the page (node_modules/axe-core, at the version pinned in
# package-lock.json). Does nothing when it is installed and newer than the
# lock file.
set -euo pipefail
cd "$(dirname "$0")"

# npm ci writes node_modules/.package-lock.json last, so its time tells when
# the folder was completed.
installed=node_modules/.package-lock.json
if [[ -f "$installed" && ! package-lock.json -nt "$installed" ]]; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "fetch.sh: npm is needed to install the browser test's accessibility checker" >&2
  exit 1
fi
npm ci --no-audit --no-fund --ignore-scripts
