#!/usr/bin/env bash
# mandoc -T lint on the man page, style messages included. Cross-references
# to pages this machine lacks (FreeBSD's daemon(8), rc.conf(5)) are the one
# message that depends on the machine and is let through.
# usage: man_page_lint_test.sh MAN_PAGE
set -euo pipefail
page=$1
command -v mandoc >/dev/null ||
  { echo "skipped: mandoc not installed (scripts/deps.sh installs it)"; exit 77; }
name=$(basename "$page")
cd "$(dirname "$page")"
out=$(mandoc -T lint -W style "$name" 2>&1 | grep -F "$name:" |
  grep -v 'referenced manual not found' || true)
if [[ -n $out ]]; then
  echo "$out"
  echo "FAIL: mandoc -T lint" >&2
  exit 1
fi
echo "mandoc -T lint: clean"
