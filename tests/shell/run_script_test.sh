#!/usr/bin/env bash
# scripts/run refusing what it cannot do, before any banner and without
# touching the root: a flag without its value, a flag the host refuses, a
# port another program listens on.
#
# Usage: run_script_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
checkout=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orva-run-test.XXXXXX")
listener=""
cleanup() {
  [[ -z $listener ]] || kill "$listener" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

run() {
  ORVA_JOBS=2 timeout 120 "$checkout/scripts/run" --build-dir "$build" "$@" >"$tmp/out" 2>&1
}

status=0
run --port || status=$?
[[ $status -eq 2 ]] || fail "--port without a value: exit $status"
grep -qx "scripts/run: --port needs a value" "$tmp/out" || fail "--port: $(cat "$tmp/out")"
grep -q "unbound variable" "$tmp/out" && fail "--port: unbound variable"
echo "ok: --port without a value"

status=0
run --root "$tmp/root-a" --port 0 --no-such-flag || status=$?
[[ $status -ne 0 ]] || fail "an unknown host flag ran"
grep -q "unknown flag --no-such-flag" "$tmp/out" || fail "no refusal: $(cat "$tmp/out")"
grep -q "^Open \|^Platform root" "$tmp/out" && fail "a banner for a host that never ran"
echo "ok: a flag the host refuses"

# Another program on the port: python's listener, on loopback.
python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(); print(s.getsockname()[1], flush=True)
time.sleep(120)' >"$tmp/port" &
listener=$!
for _ in $(seq 50); do [[ -s $tmp/port ]] && break; sleep 0.1; done
port=$(cat "$tmp/port")
status=0
run --root "$tmp/root-b" --port "$port" || status=$?
[[ $status -ne 0 ]] || fail "a host on a taken port ran"
grep -q "cannot listen on 127.0.0.1:$port" "$tmp/out" || fail "no refusal: $(cat "$tmp/out")"
grep -q "^Open \|^Platform root" "$tmp/out" && fail "a banner for a host that never served"
[[ -z $(ls -A "$tmp/root-b") ]] || fail "the refused host seeded its root: $(ls -A "$tmp/root-b")"
echo "ok: a taken port"
