#!/usr/bin/env bash
# The systemd template unit: systemd-analyze verify passes for the template
# and an instance, the sandboxing rates at most 2.5 ("OK") in
# systemd-analyze security, and the token never reaches the command line.
# usage: systemd_unit_test.sh UNIT (a copy naming the agent in the build)
set -euo pipefail
unit=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null ||
  { echo "skipped: systemd-analyze not installed (scripts/deps.sh installs systemd)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$unit" "$work/ox-rivur-izodida@.service"
cd "$work"
# The man page is checked on its own (mandoc); here it is not installed.
systemd-analyze verify --man=no ./ox-rivur-izodida@.service
ln -s ox-rivur-izodida@.service ox-rivur-izodida@12.service
systemd-analyze verify --man=no ./ox-rivur-izodida@12.service

report=$(systemd-analyze security --offline=true ./ox-rivur-izodida@.service 2>&1) || true
echo "$report" | tail -1
# --threshold counts in tenths: 25 is an exposure of 2.5.
systemd-analyze security --offline=true --threshold=25 ./ox-rivur-izodida@.service >/dev/null 2>&1 ||
  fail "exposure above 2.5: $(echo "$report" | tail -1)"

exec_start=$(grep '^ExecStart=' ox-rivur-izodida@.service)
[[ $exec_start == *"--host-id=%i"* ]] || fail "ExecStart lacks --host-id=%i"
[[ $exec_start != *token* ]] || fail "the token is on the command line"
grep -qx 'EnvironmentFile=/etc/ombrivex/ox-rivur-izodida.env' ox-rivur-izodida@.service ||
  fail "no token file"
grep -qx 'Restart=always' ox-rivur-izodida@.service || fail "not restarted after every exit"
# A missing token (exit code 3) leaves the unit failed instead of restarting.
grep -qx 'RestartPreventExitStatus=3' ox-rivur-izodida@.service || fail "restarted after exit code 3"
echo "systemd unit: ok"
