#!/usr/bin/env bash
# `make soak`: the idle agent over a long run (SOAK_SECONDS, default 3600)
# against the demo sandbox, sending its own metrics to the sandbox's
# aggregator, next to the floor program. Every SOAK_INTERVAL seconds
# (default 30) it samples the agent's anonymous private memory
# (Private_Dirty) and CPU time, and at the end reports the least-squares
# slope of both per hour, with the floor's CPU beside. Targets: anonymous
# private memory under 3 MiB and flat, idle CPU within 1.2x the floor's.
# Everything runs on loopback.
set -euo pipefail
build=${1:-build}
seconds=${SOAK_SECONDS:-3600}
interval=${SOAK_INTERVAL:-30}
. "$(dirname "$0")/sandbox-lib.sh"
start_idle_pair "$build" soak

hz=$(getconf CLK_TCK)
cpu() { awk -v h="$hz" '{printf "%.2f", ($14 + $15) / h}' "/proc/$1/stat"; }
dirty() { awk '/^Private_Dirty:/ {print $2}' "/proc/$1/smaps_rollup"; }

echo "soak: ${seconds}s, a sample every ${interval}s"
printf '%8s %12s %10s %10s\n' "t s" "agent PD KiB" "agent CPU" "floor CPU"
samples=$work/samples
start=$(date +%s)
while :; do
  sleep "$interval"
  t=$(($(date +%s) - start))
  kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended" >&2; exit 1; }
  line="$t $(dirty $agent_pid) $(cpu $agent_pid) $(cpu $floor_pid)"
  echo "$line" >>"$samples"
  printf '%8s %12s %10s %10s\n' $line
  ((t >= seconds)) && break
done

# Least-squares slopes per hour of Private_Dirty and CPU, and the CPU ratio.
awk '
  { n++; x = $1; sx += x; sxx += x * x
    sy += $2; sxy += x * $2; sc += $3; sxc += x * $3; last_pd = $2; a = $3; f = $4 }
  END {
    d = n * sxx - sx * sx
    pd_slope = d > 0 ? (n * sxy - sx * sy) / d * 3600 : 0
    cpu_slope = d > 0 ? (n * sxc - sx * sc) / d * 3600 : 0
    printf "Private_Dirty: last %d KiB, slope %.1f KiB/hour\n", last_pd, pd_slope
    printf "CPU: agent %.2f s, floor %.2f s, ratio %s, agent slope %.2f s/hour\n",
      a, f, (f > 0 ? sprintf("%.2f", a / f) : "n/a"), cpu_slope
    printf "anonymous private memory target (< 3072 KiB): %s\n", (last_pd < 3072 ? "met" : "NOT met")
    printf "CPU target (agent within 1.2x floor): %s\n", (a <= 1.2 * f ? "met" : "NOT met")
  }' "$samples"
