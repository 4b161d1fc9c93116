#!/usr/bin/env bash
# `make run`: the demo. Starts the sandbox playing the demo cluster (a
# monitoring service with a cluster host, a cloud DocumentDB cluster of three
# instances) on a free loopback port, then the agent in the foreground
# against it with a short poll interval, logging to standard error. Extra
# arguments go to the agent. Ctrl-C stops the agent (orderly exit) and then
# the sandbox.
set -euo pipefail
build=$1
shift
. "$(dirname "$0")/sandbox-lib.sh"
work=$(mktemp -d)
sandbox_pid=
cleanup() {
  [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start_demo_sandbox "$build" "$work" dev-token
cat >&2 <<MSG
status page: $url   (the agent's own metrics at the bottom)
aggregator:  udp $aggr
control:     $url/_sandbox/...  (README, "The demo")
MSG

demo_agent_env "$work" "$url"
set +e
"${demo_env[@]}" "$build/src/agent/ox-rivur-izodida" --api-uri="$url" \
  --api-token=dev-token --host-id=1 --log-type=stderr --lock-dir="$build/run/lock" \
  --poll-interval=10s --enable-cloud-tags=true --aggr-uri="$aggr" "$@"
