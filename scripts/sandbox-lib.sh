# Sourced by run.sh, footprint.sh and soak.sh: the demo sandbox and the environment
# that points the agent's cloud calls at it.

# start_demo_sandbox BUILD WORK TOKEN: starts ox-sandbox playing the demo
# cluster on a free loopback port in a session of its own (so that Ctrl-C
# reaches only the agent, which still needs the sandbox for its shutdown
# event); sets sandbox_pid and url. The system picks the port and the
# sandbox says which on its first line; its second line names the UDP
# address where it plays the aggregator (sets aggr).
start_demo_sandbox() {
  local build=$1 work=$2 token=$3
  setsid "$build/tools/sandbox/ox-sandbox" --port=0 --token="$token" --demo \
    >"$work/sandbox.log" 2>&1 &
  sandbox_pid=$!
  url=
  aggr=
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$work/sandbox.log" 2>/dev/null | head -1)
    aggr=$(sed -n 's/^aggregator on udp \([^ ]*\).*/\1/p' "$work/sandbox.log" 2>/dev/null | head -1)
    [[ -n $url && -n $aggr ]] && return 0
    sleep 0.1
  done
  echo "the sandbox did not start:" >&2
  cat "$work/sandbox.log" >&2
  return 1
}

# demo_agent_env WORK URL: the `env` arguments that give the agent the
# sandbox's demo cloud keys and endpoint, an empty configuration file and
# nothing of the caller's own cloud set-up or instance metadata.
demo_agent_env() {
  local work=$1 url=$2
  echo '{}' >"$work/empty.conf"
  demo_env=(env -u AWS_SESSION_TOKEN -u AWS_PROFILE -u AWS_DEFAULT_PROFILE -u AWS_ENDPOINT_URL
    OX_CONFIG_FILE="$work/empty.conf" AWS_EC2_METADATA_DISABLED=true
    AWS_ACCESS_KEY_ID=AKIDSANDBOXDEMO AWS_SECRET_ACCESS_KEY=sandbox-demo-secret
    AWS_CONFIG_FILE="$work/no-aws-config" AWS_SHARED_CREDENTIALS_FILE="$work/no-aws-credentials"
    AWS_ENDPOINT_URL_DOCDB="$url")
}

# start_idle_pair BUILD TOKEN: for the footprint and soak measurements. In a
# fresh temporary folder (work, removed on exit with everything started
# here), starts the demo sandbox, the agent mirroring the demo cluster at
# the default poll interval and sending its metrics to the sandbox's
# aggregator, and the floor program beside it; sets agent_pid and floor_pid.
start_idle_pair() {
  local build=$1 token=$2
  work=$(mktemp -d)
  idle_pids=()
  trap 'for p in "${idle_pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
  start_demo_sandbox "$build" "$work" "$token"
  idle_pids+=("$sandbox_pid")
  demo_agent_env "$work" "$url"
  "${demo_env[@]}" "$build/src/agent/ox-rivur-izodida" --api-uri="$url" \
    --api-token="$token" --host-id=1 --log-type=file --log-dir="$work" \
    --lock-dir="$work/lock" --aggr-uri="$aggr" &
  agent_pid=$!
  idle_pids+=("$agent_pid")
  "$build/bench/footprint_floor" &
  floor_pid=$!
  idle_pids+=("$floor_pid")
}
