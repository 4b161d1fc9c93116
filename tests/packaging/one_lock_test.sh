#!/usr/bin/env bash
# One lock per host id, whichever way the agent runs.
#
# First, read from the files: the systemd unit, the FreeBSD rc.d script and
# the Kubernetes example all pass the lock directory that the agent uses by
# default, the tmpfiles.d entry creates that directory, and the unit may
# write there.
#
# Then, as root, in a private mount namespace with fresh tmpfs file systems
# on /run/lock (where /var/lock points) and /var/log, so that the machine's
# own lock and log directories are never touched: the lock directory is
# made from the package's tmpfiles.d entry, the agent is started as the
# unit starts it (the unit's command line and user, against the demo
# sandbox), and then by hand as the man page's first example runs it, with
# default options. Started by root, the copy by hand exits 5 with "another
# instance appears to be running"; started by another user it exits 5 too,
# and its second line names the file it could not open.
# usage: one_lock_test.sh SOURCE_DIR BUILD_DIR UNIT RC_SCRIPT
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ ${1:-} == --inside ]]; then
  shift
  inside=yes
fi
src=$1 build=$2 unit=$3 rc=$4
agent=$build/src/agent/ox-rivur-izodida
tmpfiles=$src/packaging/systemd/tmpfiles.conf

default=$("$agent" --help-json | python3 -c \
  'import json,sys; print({o["name"]: o["default"] for o in json.load(sys.stdin)["options"]}["lock-dir"])')

if [[ -z ${inside:-} ]]; then
  [[ $default == /var/lock/* ]] || fail "the default lock directory $default is not below /var/lock"
  # /var/lock is /run/lock on Linux; the tmpfiles.d entry names the real path.
  run_lock=/run/lock/${default#/var/lock/}
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ " $exec_start " == *" --lock-dir=$default "* ]] ||
    fail "the unit's ExecStart does not pass --lock-dir=$default: $exec_start"
  grep -qx "ReadWritePaths=-\?$run_lock" "$unit" || fail "the unit may not write $run_lock"
  grep -qE "^d $run_lock 0755 ox-rivur-izodida ox-rivur-izodida -$" "$tmpfiles" ||
    fail "tmpfiles.d does not create $run_lock for the service user"
  { grep -qx "lock_dir=\"$default\"" "$rc" && grep -qF -- "--lock-dir=\${lock_dir}" "$rc"; } ||
    fail "the rc.d script does not pass --lock-dir=$default"
  grep -qx -- "            - --lock-dir=$default" "$src/packaging/kubernetes/deployment.yaml" ||
    fail "the Kubernetes example does not pass --lock-dir=$default"
  grep -q -- "\"--lock-dir=$default\"" "$src/packaging/kubernetes/Dockerfile" ||
    fail "the image's default command does not pass --lock-dir=$default"
  echo "unit, rc.d script, Kubernetes example and tmpfiles.d use $default"

  [[ $(id -u) -eq 0 ]] || { echo "skipped: the runs need root (a private mount namespace)"; exit 77; }
  for tool in unshare setpriv systemd-tmpfiles flock; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
  done
  exec unshare --mount --propagation private "$0" --inside "$@"
fi

# In the private mount namespace from here on.
mount -t tmpfs -o mode=1777 ox-lock "$(readlink -f /var/lock)"
mount -t tmpfs -o mode=0755 ox-log /var/log

# Readable by the agents' users: the demo's empty configuration file.
work=$(mktemp -d)
chmod 0755 "$work"
sandbox_pid=''
service_pid=''
# Every step runs even when one fails (an agent that already ended).
cleanup() {
  set +e
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null
  [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The unit's user, or nobody where the package is not installed.
svc_user=$(sed -n 's/^User=//p' "$unit")
getent passwd "$svc_user" >/dev/null || svc_user=nobody
svc_group=$(id -gn "$svc_user")
sed "s/ox-rivur-izodida ox-rivur-izodida/$svc_user $svc_group/" "$tmpfiles" >"$work/tmpfiles.conf"
systemd-tmpfiles --create "$work/tmpfiles.conf"
[[ $(stat -c '%a %U' "$default") == "755 $svc_user" ]] ||
  fail "tmpfiles.d made $default $(stat -c '%a %U' "$default")"

# shellcheck source=../../scripts/sandbox-lib.sh
. "$src/scripts/sandbox-lib.sh"
start_demo_sandbox "$build" "$work" dev-token
demo_agent_env "$work" "$url"
# What the unit's environment file would hold.
env_file=(OX_API_TOKEN=dev-token OX_API_URI="$url" OX_AGGR_URI="$aggr")

# As the unit starts it: its command line for instance 1 (the demo's
# cluster host), its user, its log directory (LogsDirectory=).
read -ra exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit" | sed 's/%i/1/g')"
install -d -o "$svc_user" -g "$svc_group" -m 0750 /var/log/ombrivex/ox-rivur-izodida
setpriv --reuid="$svc_user" --regid="$svc_group" --clear-groups \
  "${demo_env[@]}" "${env_file[@]}" "${exec_start[@]}" >"$work/service.out" 2>&1 &
service_pid=$!
lock=$default/ox-rivur-izodida_1
for _ in $(seq 200); do
  [[ -e $lock ]] && ! flock -n "$lock" true 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.out"; fail "the service's agent ended"; }
  sleep 0.1
done
flock -n "$lock" true 2>/dev/null && fail "the service's agent holds no lock in $default"
[[ $(stat -c %U "$lock") == "$svc_user" ]] || fail "the lock file is not the service user's"

# By hand, as the man page's first example: defaults but for the log type.
# A copy that gets past the lock would run on: it is stopped after 20 s.
hand_run() {
  local who=$1
  set +e
  timeout 20 setpriv --reuid="$who" --regid="$who" --clear-groups \
    "${demo_env[@]}" "${env_file[@]}" "$agent" --host-id=1 --log-type=stderr \
    >"$work/hand.out" 2>&1
  hand_code=$?
  set -e
}
hand_run 0
[[ $hand_code -eq 5 ]] || { cat "$work/hand.out"; fail "by hand as root: exit $hand_code, not 5"; }
[[ $(tail -1 "$work/hand.out") == "another instance appears to be running" ]] ||
  fail "by hand as root: $(tail -2 "$work/hand.out")"
hand_run 4242
[[ $hand_code -eq 5 ]] || { cat "$work/hand.out"; fail "by hand as another user: exit $hand_code, not 5"; }
[[ $(tail -2 "$work/hand.out") == "another instance appears to be running
cannot take the lock: open $lock: permission denied" ]] ||
  fail "by hand as another user: $(tail -2 "$work/hand.out")"

kill -TERM "$service_pid"
set +e
wait "$service_pid"
code=$?
set -e
service_pid=
[[ $code -eq 0 ]] || { cat "$work/service.out"; fail "the service's agent exited $code after SIGTERM"; }
echo "the unit's agent holds $lock; by hand as root and as another user: exit 5"
