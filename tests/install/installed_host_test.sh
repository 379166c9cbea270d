#!/usr/bin/env bash
# The installed tree on its own: `cmake --install` into a staging directory,
# an outside module built with the installed headers and pkg-config only,
# then the installed host, with its built-in defaults for the modules and the
# page, loads it and answers over HTTPS.
#
# Usage: installed_host_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

source "$here/../shell/host_process.sh" install-test

DESTDIR=$tmp/stage cmake --install "$build" >"$tmp/install.log"
pc=$(find "$tmp/stage" -name orva-module.pc)
[[ -n $pc ]] || fail "no orva-module.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pc")
prefix=$(cd "$(pkg-config --variable=prefix orva-module)" && pwd)
moduledir=$(cd "$(pkg-config --variable=moduledir orva-module)" && pwd)
host=$prefix/bin/orva-webapi-host

# What an outside developer and the package need is there.
for f in bin/orva-webapi-host bin/orva-seed-root include/orva/platform/orva_api.h \
  include/orva/platform/orva_services.h share/orva/web/index.html share/orva/web/app.js \
  share/orva/web/app.css; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done
for m in ORVA.Core.Terminal.so ORVA.Core.EventLog.so ORVA.Core.SSHPolicy.so; do
  [[ -f $moduledir/$m ]] || fail "module not installed: $m"
done
libdir=$(cd "$(pkg-config --variable=libdir orva-module)" && pwd)
for lib in liborva_platform liborva_webapi; do
  soname=$(readelf -d "$libdir/$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == $lib.so.* && -f $libdir/$soname ]] || fail "$lib: soname '$soname' not installed"
done
[[ -n $(find "$tmp/stage" -path '*/etc/orva/webapi.conf') ]] || fail "no etc/orva/webapi.conf"

# Nothing installed points back at the build tree.
for f in "$host" "$prefix/bin/orva-seed-root" "$moduledir"/*.so "$libdir"/*.so; do
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$f: search path into the build tree"
  fi
done
"$host" --help >"$tmp/help.txt"
grep -qF "$build" "$tmp/help.txt" && fail "--help names the build tree"
grep -qF "(default $moduledir)" "$tmp/help.txt" || fail "--help: modules default is not $moduledir"
"$host" --version | grep -qE '^orva-webapi-host [0-9]+\.[0-9]+\.[0-9]+$' || fail "--version"

# The outside module: its source alone in a directory, pkg-config for the rest.
mkdir "$tmp/example"
cp "$here/hello_module.cpp" "$tmp/example/"
(cd "$tmp/example" &&
  c++ -std=c++17 -shared -fPIC -Wall -Wextra -Werror -Wl,--no-undefined hello_module.cpp \
    $(pkg-config --cflags --libs orva-module) -o "$moduledir/ORVA.Example.Hello.so") ||
  fail "the example module does not build against the installed tree"

cat >"$tmp/webapi.conf" <<CONF
# the staged host's settings
root = $tmp/root
port = 0
threads = 2
tls = on
CONF
start_host "$host" --config "$tmp/webapi.conf"
token=$(cat "$tmp/root/var/lib/webapi/admin.token")
cert=$tmp/root/var/lib/webapi/tls/cert.pem
call() {
  curl -sS --max-time 10 --cacert "$cert" -H "Authorization: Bearer $token" \
    "https://localhost:$port/api?$1"
}

expect() {
  local what=$1 got=$2 want=$3
  [[ $got == *"$want"* ]] || fail "$what: got '$got', want '$want'"
  echo "ok: $what"
}
expect "the example module answers" "$(call 'api=ORVA.Example.Hello&version=1&method=get&name=staging')" \
  '{"success":true,"data":{"greeting":"hello, staging","ssh_port":22}}'
expect "the installed terminal module answers" \
  "$(call 'api=ORVA.Core.Terminal&version=2&method=get')" '"ssh_port":22'
expect "the loaded APIs" "$(call 'api=ORVA.Host&version=1&method=list')" '"ORVA.Example.Hello"'
expect "the installed page" "$(curl -sS --max-time 10 --cacert "$cert" "https://localhost:$port/")" '<script src="app.js"'
