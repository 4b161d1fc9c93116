#!/usr/bin/env bash
# `make run`: starts the sandbox on a free loopback port and the agent in the
# foreground against it, logging to standard error. Extra arguments go to
# the agent. Ctrl-C stops the agent (orderly exit) and then the sandbox.
set -euo pipefail
build=$1
shift
work=$(mktemp -d)
sandbox_pid=
cleanup() {
  [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 20000))
# Its own session: Ctrl-C reaches only the agent, which still needs the
# sandbox for its shutdown event.
setsid "$build/tools/sandbox/ox-sandbox" --port=$port --token=dev-token --seed-cluster-host=1 \
  >"$work/sandbox.log" 2>&1 &
sandbox_pid=$!
for _ in $(seq 50); do grep -q listening "$work/sandbox.log" 2>/dev/null && break; sleep 0.1; done
echo "sandbox: http://127.0.0.1:$port (state: http://127.0.0.1:$port/_sandbox/state)" >&2

echo '{}' >"$work/empty.conf"
set +e
OX_CONFIG_FILE=$work/empty.conf AWS_EC2_METADATA_DISABLED=true \
  "$build/src/agent/ox-rivur-izodida" --api-uri=http://127.0.0.1:$port \
  --api-token=dev-token --host-id=1 --log-type=stderr --lock-dir="$build/run/lock" "$@"
