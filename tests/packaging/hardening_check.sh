#!/usr/bin/env bash
# What lintian's hardening checks and a stripped Debian binary look for,
# read from an installed agent with readelf: full RELRO (GNU_RELRO and
# BIND_NOW), fortified libc calls (__*_chk), the stack protector
# (__stack_chk_fail), and no .comment section.
# usage: hardening_check.sh BINARY
set -euo pipefail
bin=$1
fail() { echo "FAIL: $bin: $*" >&2; exit 1; }
command -v readelf >/dev/null || { echo "skipped: readelf not installed"; exit 77; }

readelf -lW "$bin" | grep -q 'GNU_RELRO' || fail "no GNU_RELRO segment (-z relro)"
readelf -dW "$bin" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "no BIND_NOW (-z now)"
syms=$(readelf --dyn-syms -W "$bin")
grep -Eq ' __[a-z_]+_chk(@|$)' <<<"$syms" || fail "no fortified libc call (-D_FORTIFY_SOURCE=2)"
grep -q ' __stack_chk_fail' <<<"$syms" || fail "no stack protector (-fstack-protector-strong)"
if readelf -SW "$bin" | grep -q ' \.comment '; then
  fail "has a .comment section"
fi
echo "hardening: full RELRO, fortified calls, stack protector, no .comment"
