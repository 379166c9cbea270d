#!/usr/bin/env bash
# Runs the page's end-to-end test in headless Chromium.
# Usage: run_browser_test.sh HOST_EXECUTABLE MODULES_DIR WEB_DIR WORK_DIR [https]
# With "https" the host serves HTTPS with a certificate made for the run.
# Exits 77 (skipped) when no Chromium is installed; CHROMIUM may name one.
# playwright-core is installed with `npm ci` from the lock file into
# WORK_DIR, once per lock file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$1 modules=$2 web=$3 work=$4 tls=${5:-}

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
export ORVA_ARTIFACTS=$work/artifacts${tls:+-https}
if [[ -n $tls ]]; then
  # A certificate for 127.0.0.1 that Node and Chromium trust, and nothing else.
  tls_dir=$(mktemp -d "${TMPDIR:-/tmp}/orva-browser-tls.XXXXXX")
  trap 'rm -rf "$tls_dir"' EXIT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$tls_dir/key.pem" -out "$tls_dir/cert.pem" 2>/dev/null
  export ORVA_TLS_CERT=$tls_dir/cert.pem ORVA_TLS_KEY=$tls_dir/key.pem
  export ORVA_TLS_SPKI=$(openssl x509 -in "$tls_dir/cert.pem" -noout -pubkey |
    openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
  export NODE_EXTRA_CA_CERTS=$ORVA_TLS_CERT
fi
export NODE_PATH=$deps/node_modules
node --test "$here/terminal_page_test.js" </dev/null
