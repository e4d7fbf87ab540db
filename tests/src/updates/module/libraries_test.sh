#!/bin/sh
# The program starts without the update engine's libraries; its module is where they are, outside the folder of the
# web process extension (WebKit loads every library there into every web process).
# Usage: libraries_test.sh PROGRAM MODULE EXTENSION_FOLDER EXTENSION_FILE
set -u
program=$1
module=$2
extensions=$3
extension=$4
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
# Where the program looks for it.
if ! [ "$(dirname "$program")/../PlugIns/libharlume-updater.so" -ef "$module" ]; then
  echo "FAIL: $module is not the bundle's Contents/PlugIns/libharlume-updater.so"
  status=1
fi
for file in "$extensions"/*.so*; do
  [ -e "$file" ] || continue
  if [ "$(basename "$file")" != "$extension" ]; then
    echo "FAIL: $file would be loaded into every web process"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "ok: $program needs none of libcurl, libarchive, libsodium; $module needs them"
exit "$status"
