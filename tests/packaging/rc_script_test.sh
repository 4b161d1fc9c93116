#!/usr/bin/env bash
# The FreeBSD rc.d script cannot run here (no rc.subr, no daemon(8)): its
# syntax is checked with sh -n and, when installed, shellcheck; so are the
# Debian maintainer scripts and the image steps, which are POSIX sh too.
# usage: rc_script_test.sh RC_SCRIPT SOURCE_DIR
set -euo pipefail
rc=$1 src=$2
scripts=("$rc" "$src"/packaging/debian/{postinst,prerm,postrm} "$src/packaging/kubernetes/image-steps.sh")
for s in "${scripts[@]}"; do
  sh -n "$s" || { echo "FAIL: sh -n $s" >&2; exit 1; }
done
grep -q '@[A-Z_]*@' "$rc" && { echo "FAIL: placeholder left in $rc" >&2; exit 1; }
if ! command -v shellcheck >/dev/null; then
  echo "sh -n: ok; skipped: shellcheck not installed (scripts/deps.sh installs it)"
  exit 77
fi
shellcheck -s sh "${scripts[@]}"
echo "sh -n and shellcheck: ok"
