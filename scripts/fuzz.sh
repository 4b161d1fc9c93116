#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, reading the seed
# corpus in fuzz/corpus/<target>/ and keeping what it finds in the build
# directory (the seeds stay as they are). A crash, a leak or a time-out
# fails the run; the input that caused it is kept as
# <build>/fuzz-artifacts/<target>-crash-... for a unit test.
#   scripts/fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build directory}
seconds=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
failed=()
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  seeds="$root/fuzz/corpus/$name"
  found="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts"
  mkdir -p "$found" "$artifacts"
  echo "== $name (${seconds}s)"
  # -timeout: one input taking longer than 10 s counts as a hang.
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$found" "$seeds" 2>"$build/fuzz-$name.log"; then
    tail -n 40 "$build/fuzz-$name.log"
    failed+=("$name")
  else
    grep -E "^(stat::number_of_executed_units|INFO: .*corpus)" \
      "$build/fuzz-$name.log" | tail -n 2 || true
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets ran clean"
