#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it:
#   lintian reports no error;
#   the binary unpacked from it (dpkg-deb -x) runs and prints its version;
#   systemd-analyze verifies the unit against the unpacked tree, statically
#   (no systemd needs to run), with any complaint counted as a failure.
# Usage: scripts/check_package.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# Configured again so the package version names the commit now checked out.
cmake -S . -B "$build" >/dev/null
ninja -C "$build" ostrel_agent ostrel_changelog >/dev/null
rm -f "$build"/ostrel-agent_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/ostrel-agent_*.deb)
echo "package: $deb"

# Lintian refuses to run as root only with a warning; errors fail the check.
lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || {
  echo "lintian found errors" >&2
  exit 1
}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
"$root/usr/sbin/ostrel_agent" -v

# The unit's dependencies (multi-user.target, ...) come from the host's own
# units; the package's files win.
units=$root/usr/lib/systemd/system
cp -rn /lib/systemd/system/. "$units/"
complaints=$(systemd-analyze verify --man=no --root="$root" "$units/ostrel-agent.service" 2>&1) || {
  echo "$complaints" >&2
  exit 1
}
if [[ -n "$complaints" ]]; then
  echo "$complaints" >&2
  exit 1
fi
echo "package ok"
