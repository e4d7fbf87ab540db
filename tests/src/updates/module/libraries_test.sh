#!/bin/sh
# The program starts without the update engine's libraries; its module is where they are.
# Usage: libraries_test.sh PROGRAM MODULE
set -u
program=$1
module=$2
status=0
needs() { ldd "$1" | awk '{ print $1 }'; }
for library in libcurl libarchive libsodium; do
  if needs "$program" | grep -q "^$library\.so"; then
    echo "FAIL: $program loads $library at start"
    status=1
  fi
  if ! needs "$module" | grep -q "^$library\.so"; then
    echo "FAIL: $module does not load $library"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "ok: $program needs none of libcurl, libarchive, libsodium; $module needs them"
exit "$status"
