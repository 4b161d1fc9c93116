#!/usr/bin/env bash
# The Debian package made from the build (what `make package` makes): its
# files, owners and modes, control fields, maintainer scripts, the service
# file's paths, the copyright file against the agent's own --license, and
# lintian without errors when lintian is installed.
# usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(echo "$work"/ox-rivur-izodida_1.0.0_*.deb)
[[ -f $deb ]] || fail "no package in $work"

listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
expected="-rw-r--r-- root/root ./usr/lib/systemd/system/ox-rivur-izodida@.service
-rwxr-xr-x root/root ./usr/sbin/ox-rivur-izodida
-rw-r--r-- root/root ./usr/share/doc/ox-rivur-izodida/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ox-rivur-izodida/copyright
-rw-r--r-- root/root ./usr/share/doc/ox-rivur-izodida/examples/ox-rivur-izodida.conf.example
-rw-r--r-- root/root ./usr/share/doc/ox-rivur-izodida/examples/ox-rivur-izodida.env.example
-rw-r--r-- root/root ./usr/share/man/man8/ox-rivur-izodida.8.gz"
[[ $listing == "$expected" ]] || fail "package contents differ:
$(diff <(echo "$expected") <(echo "$listing"))"

[[ $(dpkg-deb -f "$deb" Package) == ox-rivur-izodida ]] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for d in adduser libc6 libssl3; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
done

dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
  [[ -x $work/control/$s ]] || fail "no executable $s"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst creates no user"

dpkg-deb -x "$deb" "$work/root"
unit=$work/root/usr/lib/systemd/system/ox-rivur-izodida@.service
grep -qx 'ExecStart=/usr/sbin/ox-rivur-izodida --host-id=%i .*' "$unit" ||
  fail "the unit does not run /usr/sbin/ox-rivur-izodida"
if file -b "$work/root/usr/sbin/ox-rivur-izodida" | grep -q 'not stripped'; then
  fail "the agent is not stripped"
fi
[[ $("$work/root/usr/sbin/ox-rivur-izodida" --version) == "ox-rivur-izodida version 1.0.0" ]] ||
  fail "the packaged agent does not run"

# The copyright file carries the licence the agent prints, line for line.
licence=$("$work/root/usr/sbin/ox-rivur-izodida" --license | sed -n '/^This program/,$p')
copyright=$(sed -n '/^ This program/,$p' "$work/root/usr/share/doc/ox-rivur-izodida/copyright" |
  sed 's/^ //; s/^\.$//')
[[ $licence == "$copyright" ]] || fail "copyright differs from --license:
$(diff <(echo "$licence") <(echo "$copyright"))"

if ! command -v lintian >/dev/null; then
  echo "package contents: ok; lintian skipped: not installed (scripts/deps.sh installs it)"
  exit 0
fi
lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E:' "$work/lintian.txt"; then
  fail "lintian reports errors"
fi
echo "package contents and lintian: ok"
