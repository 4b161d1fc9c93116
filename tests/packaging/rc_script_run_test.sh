#!/usr/bin/env bash
# The FreeBSD rc.d script run here with a stand-in for rc.subr (the real one
# and daemon(8) exist only on FreeBSD): the stand-in runs the precmd and
# prints the daemon(8) arguments and the environment the agent would get.
# Checked: the environment files are read as plain VARIABLE=value lines,
# never run as shell, and only when root owns them and nobody else may read
# them; the per-id file adds to the shared one; lines that are no variable
# of the agent are refused without showing their value; the agent gets the
# default lock directory and its early output goes to syslog; status names
# the host id.
# usage: rc_script_run_test.sh RC_TEMPLATE
set -euo pipefail
template=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "skipped: the owner checks need files owned by root"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -p "$prefix/sbin" "$prefix/etc/ombrivex"
touch "$prefix/sbin/ox-rivur-izodida"

# rc.subr as far as the script uses it. FreeBSD's stat -f becomes GNU
# stat -c; install(1) and id(1) do nothing.
cat >"$work/rc.subr" <<'STUB'
load_rc_config() { :; }
checkyesno() { eval "case \${$1} in [Yy][Ee][Ss]) return 0 ;; esac"; return 1; }
err() { shift; echo "err: $*" >&2; exit 1; }
warn() { echo "warn: $*" >&2; }
stat() { case $2 in %u) command stat -c %u "$3" ;; %Lp) command stat -c %a "$3" ;; esac; }
install() { :; }
id() { :; }
run_rc_command() {
  case $1 in
  start)
    for f in $required_files; do [ -r "$f" ] || err 1 "required file $f missing"; done
    [ -z "$ox_rivur_izodida_env_file" ] || err 1 "rc.subr would source $ox_rivur_izodida_env_file"
    $start_precmd
    echo "args: $command_args"
    env | grep -E '^(OX_|AWS_|TZ=)' | LC_ALL=C sort
    ;;
  status) rc_pid=''; $status_cmd ;;
  esac
}
STUB
sed -e "s|%%PREFIX%%|$prefix|g" -e "s|^\. /etc/rc.subr$|. $work/rc.subr|" "$template" >"$work/rc"
grep -q "^\. $work/rc.subr$" "$work/rc" || fail "the script does not source /etc/rc.subr as expected"

env_file=$prefix/etc/ombrivex/ox-rivur-izodida.env
write_env() { install -m "$1" /dev/null "$2"; cat >"$2"; }
run() { env -i PATH="$PATH" sh "$work/rc" "$@" >"$work/out" 2>&1; }

# Shared file and a per-id file for 12; a shell command in a value stays text.
write_env 0600 "$env_file" <<ENV
# the token
OX_API_TOKEN="tok en"
OX_PROXY_URI=http://proxy:3128

AWS_REGION='eu-west-1'
OX_NOTE=\$(touch $work/ran)
ENV
write_env 0600 "$prefix/etc/ombrivex/ox-rivur-izodida-12.env" <<'ENV'
OX_PROXY_URI=http://other:3128
TZ=UTC
ENV
run start 12 13 || { cat "$work/out"; fail "start 12 13"; }
[[ ! -e $work/ran ]] || fail "a value of the environment file was run as shell"
args() {
  echo "args: -f -S -T ox-rivur-izodida_$1 -R 30 -P /var/run/ox-rivur-izodida/ox_rivur_izodida_$1.pid" \
    "-t ox_rivur_izodida_$1 $prefix/sbin/ox-rivur-izodida --host-id=$1" \
    "--log-dir=/var/log/ombrivex/ox-rivur-izodida --lock-dir=/var/lock/ombrivex  "
}
common="AWS_REGION=eu-west-1
OX_API_TOKEN=tok en
OX_NOTE=\$(touch $work/ran)"
want="$(args 12)
$common
OX_PROXY_URI=http://other:3128
TZ=UTC
$(args 13)
$common
OX_PROXY_URI=http://proxy:3128"
[[ $(cat "$work/out") == "$want" ]] || fail "start 12 13:
$(diff <(echo "$want") "$work/out")"

# With a configuration file, the agent is given it.
echo '{}' >"$prefix/etc/ombrivex/ox-rivur-izodida.conf"
run start 13 || { cat "$work/out"; fail "start 13 with a configuration file"; }
grep -qF -- "--lock-dir=/var/lock/ombrivex --config-file=$prefix/etc/ombrivex/ox-rivur-izodida.conf" "$work/out" ||
  fail "the configuration file is not passed: $(head -1 "$work/out")"

# Refused: each row is a shared file's mode, owner and text, and the error.
while IFS='|' read -r mode owner text error; do
  printf '%b\n' "$text" | write_env "$mode" "$env_file"
  chown "$owner" "$env_file"
  if run start 13; then
    fail "accepted ($mode $owner '$text')"
  fi
  grep -qF "err: $env_file$error" "$work/out" || fail "($mode $owner '$text'): $(cat "$work/out")"
  grep -q 'secret-value' "$work/out" && fail "the error shows a value: $(cat "$work/out")"
  grep -q '^args:' "$work/out" && fail "started despite: $error"
done <<'ROWS'
0644|root|OX_API_TOKEN=secret-value| may be read or written by others; chmod 0600 it
0620|root|OX_API_TOKEN=secret-value| may be read or written by others; chmod 0600 it
0600|nobody|OX_API_TOKEN=secret-value| is not owned by root; chown root:wheel it
0600|root|OX_API_TOKEN=x\nOX_API_TOKEN secret-value|, line 2: not VARIABLE=value
0600|root|LD_PRELOAD=secret-value|, line 1: LD_PRELOAD is not a variable of the agent (OX_, AWS_, proxy variables, TZ)
0600|root|export OX_API_TOKEN=secret-value|, line 1: 'export OX_API_TOKEN' is no variable name
ROWS

# No token: started, with a warning that it will not get far.
write_env 0600 "$env_file" <<<'OX_API_TOKEN='
run start 13 || { cat "$work/out"; fail "start 13 without a token"; }
grep -q '^warn: OX_API_TOKEN is empty' "$work/out" || fail "no warning about the empty token"

run status 12 && fail "status of a stopped agent succeeded"
[[ $(cat "$work/out") == "ox_rivur_izodida for host id 12 is not running." ]] ||
  fail "status: $(cat "$work/out")"
echo "rc.d script: environment files, arguments and status: ok"
