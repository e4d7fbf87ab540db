#!/usr/bin/env bash
# Runs a command in a private network and mount namespace of its own, so that the servers it starts, and the display
# and session bus started by the rest of the command line (their abstract sockets belong to the network namespace),
# share one loopback with the test. testnet::isolate() in the test then brings lo up and adds nothing. Without the
# right to make namespaces the command runs as it is and the test skips with the reason.
set -uo pipefail
if [[ -z "${HARLUME_TEST_NETNS:-}" ]] && unshare --net --mount --propagation private true 2>/dev/null; then
  exec unshare --net --mount --propagation private env HARLUME_TEST_NETNS=1 "$@"
fi
exec "$@"
