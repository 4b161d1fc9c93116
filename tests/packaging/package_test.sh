#!/usr/bin/env bash
# The Debian package made from the build (what `make package` makes): its
# files, owners and modes, control fields, conffiles, maintainer scripts,
# the service file's paths, the copyright file against the agent's own
# --license, the hardening of the binary, and lintian without errors or
# warnings when lintian is installed. Then, as root, the package is
# installed and purged: the user comes from its sysusers.d entry, the lock
# directory from its tmpfiles.d entry (in a private mount namespace, on a
# fresh /run/lock, so that the machine's own is not touched).
# usage: package_test.sh BUILD_DIR [HARDENED]; HARDENED is OFF for a
# build without the hardening flags (the sanitizer builds), whose binary's
# hardening is then not checked.
set -euo pipefail
build=$1
hardened=${2:-ON}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(echo "$work"/ox-rivur-izodida_1.0.0_*.deb)
[[ -f $deb ]] || fail "no package in $work"

listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
expected="-rw-r--r-- root/root ./etc/ombrivex/ox-rivur-izodida.conf
-rw-r--r-- root/root ./usr/lib/sysusers.d/ox-rivur-izodida.conf
-rw-r--r-- root/root ./usr/lib/systemd/system/ox-rivur-izodida@.service
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/ox-rivur-izodida.conf
-rwxr-xr-x root/root ./usr/sbin/ox-rivur-izodida
-rwxr-xr-x root/root ./usr/sbin/ox-rivur-izodida-check
-rw-r--r-- root/root ./usr/share/doc/ox-rivur-izodida/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ox-rivur-izodida/copyright
-rw-r--r-- root/root ./usr/share/doc/ox-rivur-izodida/examples/ox-rivur-izodida.conf.example
-rw-r--r-- root/root ./usr/share/doc/ox-rivur-izodida/examples/ox-rivur-izodida.env.example
-rw-r--r-- root/root ./usr/share/man/man8/ox-rivur-izodida.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/ox-rivur-izodida-check.8.gz"
expected=$(LC_ALL=C sort -k3 <<<"$expected")
[[ $listing == "$expected" ]] || fail "package contents differ:
$(diff <(echo "$expected") <(echo "$listing"))"

[[ $(dpkg-deb -f "$deb" Package) == ox-rivur-izodida ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Homepage) == https://* ]] || fail "no Homepage field"
depends=$(dpkg-deb -f "$deb" Depends)
for d in adduser libc6 libssl3; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
done

dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
  [[ -x $work/control/$s ]] || fail "no executable $s"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst creates no user"
[[ $(cat "$work/control/conffiles") == /etc/ombrivex/ox-rivur-izodida.conf ]] ||
  fail "conffiles: $(cat "$work/control/conffiles")"

dpkg-deb -x "$deb" "$work/root"
unit=$work/root/usr/lib/systemd/system/ox-rivur-izodida@.service
grep -qx 'ExecStart=/usr/sbin/ox-rivur-izodida --host-id=%i .*' "$unit" ||
  fail "the unit does not run /usr/sbin/ox-rivur-izodida"
for program in ox-rivur-izodida ox-rivur-izodida-check; do
  if file -b "$work/root/usr/sbin/$program" | grep -q 'not stripped'; then
    fail "$program is not stripped"
  fi
done
if [[ $hardened == ON ]]; then
  bash "$(dirname "$0")/hardening_check.sh" "$work/root/usr/sbin/ox-rivur-izodida"
  bash "$(dirname "$0")/hardening_check.sh" "$work/root/usr/sbin/ox-rivur-izodida-check"
else
  echo "hardening not checked: this build does not apply the hardening flags"
fi
[[ $("$work/root/usr/sbin/ox-rivur-izodida" --version) == "ox-rivur-izodida version 1.0.0" ]] ||
  fail "the packaged agent does not run"

# The copyright file carries the licence the agent prints, line for line.
licence=$("$work/root/usr/sbin/ox-rivur-izodida" --license | sed -n '/^This program/,$p')
copyright=$(sed -n '/^ This program/,$p' "$work/root/usr/share/doc/ox-rivur-izodida/copyright" |
  sed 's/^ //; s/^\.$//')
[[ $licence == "$copyright" ]] || fail "copyright differs from --license:
$(diff <(echo "$licence") <(echo "$copyright"))"

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
  cat "$work/lintian.txt"
  if grep -q '^[EW]:' "$work/lintian.txt"; then
    fail "lintian reports errors or warnings"
  fi
  echo "package contents and lintian: ok"
else
  echo "package contents: ok; lintian skipped: not installed (scripts/deps.sh installs it)"
fi

# Installed and purged, as root only, and never over an installation of the
# machine's own.
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
  echo "installation skipped: needs root and unshare (CI runs as root)"
  exit 0
fi
if [[ $(dpkg-query -W -f='${db:Status-Status}' ox-rivur-izodida 2>/dev/null) =~ ^(installed|half-|unpacked|triggers-|config-files) ]] ||
  [[ -e /etc/ombrivex/ox-rivur-izodida.env || -e /etc/ombrivex/ox-rivur-izodida.conf ]]; then
  echo "installation skipped: ox-rivur-izodida is installed on this machine; not touching it"
  exit 0
fi
# shellcheck source=tests/packaging/package_lib.sh
. "$(dirname "$0")/package_lib.sh"
purge_package_on_exit "$work"
cp "$deb" "$work/ox.deb"
# shellcheck disable=SC2016
unshare --mount --propagation private bash -euo pipefail -c '
  mount -t tmpfs -o mode=1777 ox-lock "$(readlink -f /var/lock)"
  fail() { echo "FAIL: $*" >&2; exit 1; }
  dpkg -i "$1" >"$2/dpkg.log" 2>&1 || { cat "$2/dpkg.log"; fail "dpkg -i"; }
  [[ $(stat -c "%a %U %G" /run/lock/ombrivex) == "755 ox-rivur-izodida ox-rivur-izodida" ]] ||
    fail "lock directory is $(stat -c "%a %U %G" /run/lock/ombrivex)"
  dpkg --purge ox-rivur-izodida >"$2/dpkg.log" 2>&1 || { cat "$2/dpkg.log"; fail "dpkg --purge"; }
  [[ ! -e /run/lock/ombrivex ]] || fail "purge left the lock directory"
' ox-install "$work/ox.deb" "$work" || fail "installation in a private mount namespace"
# What the installation left outside the namespace: the user, and after
# the purge no configuration.
if [[ $had_user == no ]]; then
  IFS=: read -r _ _ uid _ gecos home shell < <(getent passwd ox-rivur-izodida) ||
    fail "the installation created no user"
  [[ $uid -lt 1000 && $home == /nonexistent && $shell == /usr/sbin/nologin &&
     $gecos == "Ombrivex DocumentDB control agent" ]] ||
    fail "user: uid $uid, home $home, shell $shell, gecos $gecos"
  getent group ox-rivur-izodida >/dev/null || fail "no group ox-rivur-izodida"
fi
[[ ! -e /etc/ombrivex/ox-rivur-izodida.conf && ! -e /etc/ombrivex/ox-rivur-izodida.env ]] ||
  fail "purge left the configuration or the token file"
echo "installed (user from sysusers.d, lock directory from tmpfiles.d) and purged: ok"
