#!/bin/sh
# Usage: check_exports.sh MODULE.so [OPTIONAL_FUNCTION...]
# Fails unless the module's defined dynamic symbols are exactly GetAPITable
# (code) and gTable (data), and each OPTIONAL_FUNCTION named (code), apart
# from the linker's own section markers and AddressSanitizer's ODR indicators
# (__odr_asan.NAME) in sanitizer builds.
set -eu
module=$1
shift
optional=""
for name in "$@"; do optional="$optional|$name"; done
symbols=$(nm -D --defined-only "$module")
status=0
echo "$symbols" | grep -Eq '^[0-9a-f]+ T GetAPITable$' || { echo "GetAPITable not exported as code"; status=1; }
echo "$symbols" | grep -Eq '^[0-9a-f]+ [DRB] gTable$' || { echo "gTable not exported as data"; status=1; }
others=$(echo "$symbols" | awk '{print $NF}' |
  grep -Ev "^(GetAPITable|gTable$optional|_init|_fini|__bss_start|_edata|_end|__data_start|data_start|_IO_stdin_used|__odr_asan\..*)\$" || true)
if [ -n "$others" ]; then
  echo "unexpected exports:"
  echo "$others"
  status=1
fi
for name in "$@"; do
  echo "$symbols" | grep -Eq "^[0-9a-f]+ T $name\$" || { echo "$name not exported as code"; status=1; }
done
[ $status -eq 0 ] && echo "exports: GetAPITable gTable $*"
exit $status
