#!/bin/sh
# Usage: check_exports.sh MODULE.so
# Fails unless the module's defined dynamic symbols are exactly GetAPITable
# (code) and gTable (data), apart from the linker's own section markers and
# AddressSanitizer's ODR indicators (__odr_asan.NAME) in sanitizer builds.
set -eu
module=$1
symbols=$(nm -D --defined-only "$module")
status=0
echo "$symbols" | grep -Eq '^[0-9a-f]+ T GetAPITable$' || { echo "GetAPITable not exported as code"; status=1; }
echo "$symbols" | grep -Eq '^[0-9a-f]+ [DRB] gTable$' || { echo "gTable not exported as data"; status=1; }
others=$(echo "$symbols" | awk '{print $NF}' |
  grep -Ev '^(GetAPITable|gTable|_init|_fini|__bss_start|_edata|_end|__data_start|data_start|_IO_stdin_used|__odr_asan\..*)$' || true)
if [ -n "$others" ]; then
  echo "unexpected exports:"
  echo "$others"
  status=1
fi
[ $status -eq 0 ] && echo "exports: GetAPITable gTable"
exit $status
