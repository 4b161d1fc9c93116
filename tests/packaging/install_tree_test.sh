#!/usr/bin/env bash
# `make install DESTDIR=...` as an unprivileged packager would run it: the
# tree holds exactly the agent, its man page, docs, examples, configuration
# file and service files, the service file runs the installed program, that
# program runs from the tree and is stripped, and installing again keeps a
# configuration file an operator edited.
# usage: install_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A prefix other than the configured one: the service file must follow it.
prefix=/opt/ox
# --strip as `make install` runs it.
DESTDIR=$dest cmake --install "$build" --prefix "$prefix" --strip >/dev/null ||
  fail "install into DESTDIR failed"

expected="$prefix/lib/systemd/system/ox-rivur-izodida@.service
$prefix/lib/sysusers.d/ox-rivur-izodida.conf
$prefix/lib/tmpfiles.d/ox-rivur-izodida.conf
$prefix/sbin/ox-rivur-izodida
$prefix/sbin/ox-rivur-izodida-check
$prefix/share/doc/ox-rivur-izodida/changelog.gz
$prefix/share/doc/ox-rivur-izodida/copyright
$prefix/share/doc/ox-rivur-izodida/examples/ox-rivur-izodida.conf.example
$prefix/share/doc/ox-rivur-izodida/examples/ox-rivur-izodida.env.example
$prefix/share/man/man8/ox-rivur-izodida.8.gz
$prefix/share/man/man8/ox-rivur-izodida-check.8.gz
/etc/ombrivex/ox-rivur-izodida.conf"
got=$(cd "$dest" && find . -type f | sed 's|^\.||' | LC_ALL=C sort)
expected=$(LC_ALL=C sort <<<"$expected")
[[ $got == "$expected" ]] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$got"))"

[[ $(stat -c %a "$dest$prefix/sbin/ox-rivur-izodida") == 755 ]] || fail "agent not mode 755"
[[ $(stat -c %a "$dest$prefix/sbin/ox-rivur-izodida-check") == 755 ]] || fail "check not mode 755"
[[ $(stat -c %a "$dest$prefix/lib/systemd/system/ox-rivur-izodida@.service") == 644 ]] ||
  fail "unit not mode 644"
grep -qx "ExecStart=$prefix/sbin/ox-rivur-izodida --host-id=%i .*" \
  "$dest$prefix/lib/systemd/system/ox-rivur-izodida@.service" ||
  fail "the unit does not run $prefix/sbin/ox-rivur-izodida"
grep -q '@[A-Z_]*@' "$dest$prefix/lib/systemd/system/ox-rivur-izodida@.service" &&
  fail "the unit still holds a placeholder"
gzip -t "$dest$prefix/share/man/man8/ox-rivur-izodida.8.gz" || fail "man page not gzip"
gzip -t "$dest$prefix/share/man/man8/ox-rivur-izodida-check.8.gz" || fail "check's man page not gzip"

file -b "$dest$prefix/sbin/ox-rivur-izodida" | grep -q ', stripped' || fail "the agent is not stripped"
readelf -SW "$dest$prefix/sbin/ox-rivur-izodida" | grep -q ' \.comment ' && fail "the agent has a .comment section"
file -b "$dest$prefix/sbin/ox-rivur-izodida-check" | grep -q ', stripped' || fail "the check is not stripped"
readelf -SW "$dest$prefix/sbin/ox-rivur-izodida-check" | grep -q ' \.comment ' && fail "the check has a .comment section"
cmp -s "$dest/etc/ombrivex/ox-rivur-izodida.conf" "$(dirname "$0")/../../packaging/ox-rivur-izodida.conf.example" ||
  fail "the configuration file is not the example"

echo '{"log-level": 6}' >"$dest/etc/ombrivex/ox-rivur-izodida.conf"
DESTDIR=$dest cmake --install "$build" --prefix "$prefix" --strip >/dev/null ||
  fail "second install into DESTDIR failed"
[[ $(cat "$dest/etc/ombrivex/ox-rivur-izodida.conf") == '{"log-level": 6}' ]] ||
  fail "installing again replaced the edited configuration file"

version=$("$dest$prefix/sbin/ox-rivur-izodida" --version)
[[ $version == "ox-rivur-izodida version 1.0.0" ]] || fail "--version said: $version"
"$dest$prefix/sbin/ox-rivur-izodida-check" --help | grep -q '^Usage: ox-rivur-izodida-check' ||
  fail "the installed check does not run"
echo "install tree under $prefix: ok"
