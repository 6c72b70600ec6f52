#!/usr/bin/env bash
# npm-fetch.sh <folder>...
# Installs each folder's npm packages (node_modules, at the versions pinned in
# its package-lock.json): the Swagger UI viewer files the build embeds, and
# the accessibility checker the status page's browser test injects. Does
# nothing for a folder whose packages are installed and newer than its lock.
set -euo pipefail

for folder in "$@"; do
  # npm ci writes node_modules/.package-lock.json last, so its time tells
  # when the folder was completed.
  installed="$folder/node_modules/.package-lock.json"
  if [[ -f "$installed" && ! "$folder/package-lock.json" -nt "$installed" ]]; then
    continue
  fi
  if ! command -v npm >/dev/null; then
    echo "npm-fetch.sh: npm is needed to install the packages pinned in $folder" >&2
    exit 1
  fi
  # --ignore-scripts: a dependency carries an install hook that only reports
  # usage; nothing here needs to run.
  (cd "$folder" && npm ci --no-audit --no-fund --ignore-scripts)
done
