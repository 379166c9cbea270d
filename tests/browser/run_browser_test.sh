#!/usr/bin/env bash
# Runs the page's end-to-end test in headless Chromium.
# Usage: run_browser_test.sh HOST_EXECUTABLE MODULES_DIR WEB_DIR WORK_DIR
# Exits 77 (skipped) when no Chromium is installed; CHROMIUM may name one.
# playwright-core is installed with `npm ci` from the lock file into
# WORK_DIR, once per lock file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$1 modules=$2 web=$3 work=$4

chromium=${CHROMIUM:-}
if [[ -z "$chromium" ]]; then
  chromium=$(command -v chromium || command -v chromium-browser || true)
fi
if [[ -z "$chromium" || ! -x "$chromium" ]]; then
  echo "chromium not found (install it, or set CHROMIUM): skipping the browser test"
  exit 77
fi

deps=$work/npm
mkdir -p "$deps"
if ! cmp -s "$here/package-lock.json" "$deps/installed.lock"; then
  rm -rf "$deps/node_modules" "$deps/installed.lock"
  cp "$here/package.json" "$here/package-lock.json" "$deps/"
  (cd "$deps" && npm ci --no-audit --no-fund --prefer-offline)
  cp "$here/package-lock.json" "$deps/installed.lock"
fi

export ORVA_HOST=$host ORVA_MODULES=$modules ORVA_WEB=$web CHROMIUM=$chromium
export ORVA_ARTIFACTS=$work/artifacts
export NODE_PATH=$deps/node_modules
exec node --test "$here/terminal_page_test.js"
