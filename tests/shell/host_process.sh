# Sourced by the shell tests that start a host. Gives them a temporary
# directory $tmp, removed at exit with the host stopped; fail MESSAGE, which
# also shows the host's standard error; and start_host COMMAND..., which
# starts COMMAND in the background (its output in $tmp/host.out and
# $tmp/host.err), waits at most 10 s for its "listening on
# https://127.0.0.1:PORT/" line and sets $port.
#
# Usage: source host_process.sh NAME   (NAME goes into the directory's name)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orva-$1.XXXXXX")
host_pid=
cleanup() {
  if [[ -n $host_pid ]]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [[ -f $tmp/host.err ]] && sed 's/^/host: /' "$tmp/host.err" >&2
  exit 1
}

start_host() {
  # Made here: the background job opens it only once it runs.
  : >"$tmp/host.out"
  "$@" >"$tmp/host.out" 2>"$tmp/host.err" &
  host_pid=$!
  port=
  local _
  for _ in $(seq 1 200); do
    port=$(sed -n 's|^listening on https://127\.0\.0\.1:\([0-9]*\)/$|\1|p' "$tmp/host.out")
    [[ -n $port ]] && return 0
    kill -0 "$host_pid" 2>/dev/null || fail "the host exited"
    sleep 0.05
  done
  fail "the host did not start"
}
