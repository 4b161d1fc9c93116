#!/usr/bin/env bash
# The container image's steps on this machine (containers cannot run here):
# the build stage against the existing build directory, then the runtime
# stage, which installs the package with its dependencies and the agent's
# user and runs the agent as that user. The package's maintainer scripts
# are checked on the way (user, token file, log directory; purge removes
# them), and the package is purged at the end.
# usage: image_steps_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || skip "installs a package: needs root (CI runs as root)"
command -v apt-get >/dev/null || skip "not a Debian system"
if [[ $(dpkg-query -W -f='${db:Status-Status}' ox-rivur-izodida 2>/dev/null) =~ ^(installed|half-|unpacked|triggers-|config-files) ]]; then
  skip "ox-rivur-izodida is installed on this machine; not touching it"
fi
for f in /etc/ombrivex/ox-rivur-izodida.env /etc/ombrivex/ox-rivur-izodida.conf; do
  [[ -e $f ]] && skip "$f exists; not touching it"
done

out=$(mktemp -d)
# shellcheck source=tests/packaging/package_lib.sh
. "$(dirname "$0")/package_lib.sh"
purge_package_on_exit "$out"

steps=$src/packaging/kubernetes/image-steps.sh
"$steps" build "$src" "$build" "$out" >"$out/build.log" 2>&1 ||
  { tail -30 "$out/build.log"; fail "build stage"; }
"$steps" runtime "$out/ox-rivur-izodida.deb" >"$out/runtime.log" 2>&1 ||
  { tail -30 "$out/runtime.log"; fail "runtime stage"; }
tail -1 "$out/runtime.log" | grep -qx 'ox-rivur-izodida version 1.0.0' ||
  fail "the agent did not run as its user: $(tail -1 "$out/runtime.log")"

if [[ $had_user == no ]]; then
  [[ $(id -u ox-rivur-izodida) == 10001 ]] || fail "user id $(id -u ox-rivur-izodida), not 10001"
fi
[[ $(stat -c '%a %U' /etc/ombrivex/ox-rivur-izodida.env) == "600 root" ]] ||
  fail "token file is $(stat -c '%a %U' /etc/ombrivex/ox-rivur-izodida.env)"
grep -qx 'OX_API_TOKEN=' /etc/ombrivex/ox-rivur-izodida.env || fail "token file has no OX_API_TOKEN line"
[[ $(stat -c '%a %U' /var/log/ombrivex/ox-rivur-izodida) == "750 ox-rivur-izodida" ]] ||
  fail "log directory is $(stat -c '%a %U' /var/log/ombrivex/ox-rivur-izodida)"
[[ -x /usr/sbin/ox-rivur-izodida && -f /usr/share/man/man8/ox-rivur-izodida.8.gz ]] ||
  fail "installed files missing"

dpkg --purge ox-rivur-izodida >/dev/null
[[ ! -e /etc/ombrivex/ox-rivur-izodida.env && ! -e /var/log/ombrivex/ox-rivur-izodida ]] ||
  fail "purge left the token file or the log directory"
echo "image steps (build, runtime) and maintainer scripts: ok"
