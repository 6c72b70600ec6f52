#!/usr/bin/env bash
# Checks that every `#include "…"` of the agent's own sources goes in an
# allowed direction (README.md, "Include directions"); names each one that
# does not, with its file and line, and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Rows of folders, lowest first. A file may include headers of its own folder
# and of folders in lower rows; never of its own row or a row above.
rows=(
  "common/core docs tools/local_broker internal/protos"
  "pkg/logger pkg/crontab"
  "base/utils"
  "common/utils common/uniform"
  "common/middleware common/testing"
  "internal/storage internal/api"
  "internal/entity internal/queue"
  "service/agent"
  "api/v1"
  "api"
  "cmd/agent/options cmd/agent/server"
  "cmd/agent"
)

# Headers the build generates outside the source folders.
generated="build_info.h"

# Tests that reach upward on purpose: "file include".
test_exceptions=(
  # Serves the routes through the real HTTP server.
  "api/dispatcher_test.cc cmd/agent/server/http.h"
  # Checks the API document against the record types.
  "docs/docs_test.cc internal/entity/server_agent.h"
)

# Tracked files and new ones not yet added, as they are on disk. tests/,
# bench/ and fuzz/ drive the whole agent and may include anything.
git ls-files -z --cached --others --exclude-standard '*.h' '*.cc' |
  grep -zv -e '^tests/' -e '^bench/' -e '^fuzz/' |
  while IFS= read -r -d '' f; do if [[ -f $f ]]; then printf '%s\0' "$f"; fi; done |
  xargs -0 grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk -v rows="$(printf '%s\n' "${rows[@]}")" -v generated="$generated" \
    -v exceptions="$(printf '%s\n' "${test_exceptions[@]}")" '
    BEGIN {
      n = split(rows, row, "\n")
      for (r = 1; r <= n; ++r) {
        m = split(row[r], names, " ")
        for (i = 1; i <= m; ++i) rank[names[i]] = r
      }
      split(generated, g, " ")
      for (i in g) is_generated[g[i]] = 1
      split(exceptions, e, "\n")
      for (i in e) if (e[i] != "") allowed[e[i]] = 1
    }
    # The folder of a path: its longest leading part that is a known folder.
    function folder_of(path,   dir) {
      dir = path
      while (sub(/\/[^\/]*$/, "", dir)) if (dir in rank) return dir
      return ""
    }
    # Test code: tests, their helper headers, and the shared test doubles.
    function is_test(path) {
      return path ~ /_test\.cc$/ || path ~ /(^|\/)test_[^\/]*\.h$/ || path ~ /^common\/testing\//
    }
    function fail(why) {
      printf "%s:%s: includes \"%s\": %s\n", file, line, target, why
      bad = 1
    }
    {
      # file:line:#include "target"
      file = $0; sub(/:.*/, "", file)
      line = $0; sub(/^[^:]*:/, "", line); sub(/:.*/, "", line)
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)

      from = folder_of(file)
      if (from == "") { fail("its folder is in no row of scripts/check_includes.sh"); next }
      if (target !~ /\//) {
        if (!(target in is_generated)) fail("not a path from the project root")
        next
      }
      if (is_test(target) || target ~ /^tests\//) {
        if (!is_test(file)) fail("test helpers are for test code only")
        next
      }
      to = folder_of(target)
      if (to == "") { fail("a folder in no row of scripts/check_includes.sh"); next }
      if (to == from || rank[to] < rank[from]) next
      if (is_test(file) && ((file " " target) in allowed)) next
      fail(from " may not include " to)
    }
    END { exit bad }
  '
