#!/bin/sh
# Runs a program on the current display (Xvfb) with openbox managing its windows. The program waits until the window
# manager is up. openbox gets a configuration and cache folder of its own, removed afterwards.
home=$(mktemp -d)
XDG_CONFIG_HOME="$home" XDG_CACHE_HOME="$home" openbox --sm-disable >/dev/null 2>&1 &
manager=$!
"$@"
status=$?
kill "$manager" 2>/dev/null
wait "$manager" 2>/dev/null
rm -rf "$home"
exit "$status"
