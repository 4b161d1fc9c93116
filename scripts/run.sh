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
demo_agent_env "$work" "$url"
# Absolute, so that the check's command below runs from any directory.
build=$(cd "$build" && pwd)
agent_args=(--api-uri="$url" --api-token=dev-token --host-id=1 --log-type=stderr
  --lock-dir="$build/run/lock" --enable-cloud-tags=true --aggr-uri="$aggr")

# The preflight and plan against the same demo, with the agent's options
# and environment, for another terminal while this one runs.
check=$work/check
program=$build/src/check/ox-rivur-izodida-check
{
  echo '#!/usr/bin/env bash'
  echo '# ox-rivur-izodida-check against the demo; more options (--json) go to it.'
  echo "exec ${demo_env[*]@Q} ${program@Q} ${agent_args[*]@Q} \"\$@\""
} >"$check"
chmod +x "$check"

cat >&2 <<MSG
status page: $url   (the agent's own metrics at the bottom)
aggregator:  udp $aggr
control:     $url/_sandbox/...  (README, "The demo")
check:       $check   (the preflight and plan; add --json for JSON)
MSG

set +e
"${demo_env[@]}" "$build/src/agent/ox-rivur-izodida" "${agent_args[@]}" \
  --poll-interval=10s "$@"
