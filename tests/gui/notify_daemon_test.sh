#!/usr/bin/env bash
# Runs a test program on a display of its own (Xvfb) and a private D-Bus session bus on which a real notification
# daemon (dunst) runs. Web traffic goes to a closed port on this machine, so a navigation never leaves it.
# Listing the tests needs none of this.
set -uo pipefail

for argument in "$@"; do
  [[ "$argument" == --gtest_list_tests ]] && exec "$@"
done

if [[ -z "${HARLUME_NOTIFY_SESSION:-}" ]]; then
  export HARLUME_NOTIFY_SESSION=1
  exec xvfb-run -a dbus-run-session -- "$0" "$@"
fi

export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 \
       HTTPS_PROXY=http://127.0.0.1:9 no_proxy= NO_PROXY=

here="$(cd "$(dirname "$0")" && pwd)"
dunst -config "$here/notify_daemon_test.dunstrc" >"${TMPDIR:-/tmp}/harlume-dunst-$$.log" 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; rm -f "${TMPDIR:-/tmp}/harlume-dunst-$$.log"' EXIT

# Each question has a limit of its own ($1 s, at most what the wait below has left), so that the wait ends at its
# deadline on a busy machine too.
owned() {
  [[ "$(timeout -k 1 "$1" gdbus call --session --timeout "$1" --dest org.freedesktop.DBus \
        --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications \
        2>/dev/null)" == "(true,)" ]]
}
deadline=$((SECONDS + 60))
limit() { local rest=$((deadline - SECONDS)); echo $((rest < 1 ? 1 : rest > 10 ? 10 : rest)); }
until owned "$(limit)"; do
  if ((SECONDS >= deadline)) || ! kill -0 "$daemon" 2>/dev/null; then
    echo "the notification daemon did not start within 60 s" >&2
    cat "${TMPDIR:-/tmp}/harlume-dunst-$$.log" >&2
    exit 1
  fi
  sleep 0.05
done

"$@"
