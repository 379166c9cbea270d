#!/usr/bin/env bash
# The Debian packages as scripts/package makes them: their fields, their
# contents, lintian (when installed) without errors, the unit clean under
# systemd-analyze verify, the maintainer scripts on a staging root, and the
# unpacked host answering.
#
# Usage: package_test.sh WORK_DIR   (the package build goes to WORK_DIR/build)
set -euo pipefail
checkout=$(cd "$(dirname "$0")/../.." && pwd)
work=$1
mkdir -p "$work"
work=$(cd "$work" && pwd)

source "$checkout/tests/shell/host_process.sh" package-test
ok() { echo "ok: $*"; }

"$checkout/scripts/package" "$work/build" >"$tmp/debs" || fail "scripts/package"
deb=$(grep '/orva-webapi_[^/]*\.deb$' "$tmp/debs")
dev_deb=$(grep '/orva-webapi-dev_[^/]*\.deb$' "$tmp/debs")
[[ -f $deb && -f $dev_deb ]] || fail "packages not made: $(cat "$tmp/debs")"

field() { dpkg-deb -f "$1" "$2"; }
has_dep() {
  local list=$1 package=$2
  [[ ", $list," == *", $package"[\ ,]* ]]
}
depends=$(field "$deb" Depends)
for p in openssh-server nftables libc6 libssl3 libsystemd0 libjsoncpp25 libsqlite3-0; do
  has_dep "$depends" "$p" || fail "orva-webapi does not depend on $p: $depends"
done
has_dep "$(field "$deb" Suggests)" inetutils-telnetd || fail "inetutils-telnetd not suggested"
version=$(field "$deb" Version)
has_dep "$(field "$dev_deb" Depends)" "orva-webapi (= $version)" || fail "dev package dependency"
ok "fields: Depends $depends; Suggests $(field "$deb" Suggests)"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/contents"
dpkg-deb -c "$dev_deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/dev-contents"
expect_file() {
  local list=$1 pattern=$2
  grep -Eq "^$pattern\$" "$list" || fail "$(basename "$list"): no $pattern"
}
for f in /usr/bin/orva-webapi-host /usr/bin/orva-seed-root /etc/orva/webapi.conf \
  /lib/systemd/system/orva-webapi.service /lib/systemd/system/orva-telnet.socket \
  '/lib/systemd/system/orva-telnet@\.service' '/usr/lib/[^/]+/liborva_platform\.so\.1' \
  '/usr/lib/[^/]+/liborva_webapi\.so\.1' '/usr/lib/[^/]+/orva/modules/ORVA\.Core\.Terminal\.so' \
  '/usr/lib/[^/]+/orva/modules/ORVA\.Core\.EventLog\.so' '/usr/lib/[^/]+/orva/modules/ORVA\.Core\.SSHPolicy\.so' /usr/share/orva/web/index.html \
  /usr/share/man/man8/orva-webapi-host.8.gz /usr/share/doc/orva-webapi/copyright \
  /etc/pam.d/orva-webapi; do
  expect_file "$tmp/contents" "$f"
done
for f in /usr/include/orva/platform/orva_api.h /usr/include/orva/platform/orva_services.h \
  '/usr/lib/[^/]+/pkgconfig/orva-module\.pc' '/usr/lib/[^/]+/liborva_platform\.so'; do
  expect_file "$tmp/dev-contents" "$f"
done
grep -q include "$tmp/contents" && fail "headers in the runtime package"
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) == \
  $'/etc/orva/webapi.conf\n/etc/pam.d/orva-webapi' ]] ||
  fail "conffiles"
ok "contents: $(wc -l <"$tmp/contents") paths, $(wc -l <"$tmp/dev-contents") in -dev"

if command -v lintian >/dev/null; then
  lintian "$deb" "$dev_deb" >"$tmp/lintian" 2>/dev/null || true
  sed 's/^/lintian: /' "$tmp/lintian"
  grep -q '^E:' "$tmp/lintian" && fail "lintian errors"
  ok "lintian: no errors"
else
  echo "lintian not installed: not run"
fi

stage=$tmp/stage
dpkg -x "$deb" "$stage"
dpkg -x "$dev_deb" "$stage"

# The unit as installed, with its ExecStart pointed at the unpacked binary
# (verify checks that the command exists); any remark fails.
unit=$tmp/orva-webapi.service
sed "s|/usr/bin/orva-webapi-host|$stage/usr/bin/orva-webapi-host|" \
  "$stage/lib/systemd/system/orva-webapi.service" >"$unit"
grep -q '^Type=notify$' "$unit" || fail "unit: not Type=notify"
if ! systemd-analyze verify "$unit" >"$tmp/verify" 2>&1 || [[ -s $tmp/verify ]]; then
  cat "$tmp/verify" >&2
  fail "systemd-analyze verify"
fi
ok "systemd-analyze verify: clean"
systemd-analyze security --offline=yes "$unit" 2>/dev/null | tail -n 1 | sed 's/^/unit: /'

# The maintainer scripts on a staging root: the state directory, private.
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$tmp" ./postinst ./prerm ./postrm
DPKG_ROOT=$stage sh "$tmp/postinst" configure ""
[[ $(stat -c %a "$stage/var/lib/orva") == 700 ]] || fail "postinst: state directory not 0700"
DPKG_ROOT=$stage sh "$tmp/prerm" remove
DPKG_ROOT=$stage sh "$tmp/postrm" remove
[[ -d $stage/var/lib/orva ]] || fail "postrm remove dropped the state"
DPKG_ROOT=$stage sh "$tmp/postrm" purge
[[ ! -e $stage/var/lib/orva ]] || fail "postrm purge kept the state"
ok "maintainer scripts: state directory 0700, kept on remove, gone on purge"

# The unpacked host, on its packaged configuration (HTTPS), with a root,
# state, loopback address and file-backed platform of this test's own.
libdir=$(dirname "$(find "$stage/usr/lib" -name 'liborva_platform.so.1')")
start_host env LD_LIBRARY_PATH="$libdir" "$stage/usr/bin/orva-webapi-host" \
  --config "$stage/etc/orva/webapi.conf" --root "$tmp/root" --platform simulated \
  --state-dir "$tmp/state" --address 127.0.0.1 --port 0 --threads 2
token=$(cat "$tmp/state/admin.token")
answer=$(curl -sS --max-time 10 --cacert "$tmp/state/tls/cert.pem" \
  -H "Authorization: Bearer $token" \
  "https://localhost:$port/api?api=ORVA.Core.Terminal&version=2&method=get")
[[ $answer == '{"success":true,'* ]] || fail "the unpacked host answered $answer"
ok "the unpacked host answers over HTTPS from its packaged modules"
