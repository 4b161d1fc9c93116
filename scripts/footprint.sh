#!/usr/bin/env bash
# Footprint of the idle agent: runs it against the sandbox next to the floor
# program for FOOTPRINT_SECONDS (default 60) and reports CPU seconds, RSS,
# anonymous private memory (Private_Dirty) and threads of both, with the
# agent/floor ratios. Targets: idle CPU within 1.2x the floor's, anonymous
# private memory under 3 MiB. Everything runs on loopback.
set -euo pipefail
build=${1:-build}
seconds=${FOOTPRINT_SECONDS:-60}
. "$(dirname "$0")/sandbox-lib.sh"
start_idle_pair "$build" footprint

echo "footprint: idling ${seconds}s ..."
sleep "$seconds"

measure() {  # pid -> "cpu_seconds rss_kib private_dirty_kib threads"
  local pid=$1 ticks
  ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  local hz
  hz=$(getconf CLK_TCK)
  local rss pd th
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  pd=$(awk '/^Private_Dirty:/ {print $2}' "/proc/$pid/smaps_rollup")
  th=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  echo "$(awk -v t="$ticks" -v h="$hz" 'BEGIN {printf "%.2f", t / h}') $rss $pd $th"
}
read -r a_cpu a_rss a_pd a_th < <(measure $agent_pid)
read -r f_cpu f_rss f_pd f_th < <(measure $floor_pid)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

printf '%-8s %10s %10s %18s %8s\n' "" "CPU s" "RSS KiB" "Private_Dirty KiB" "threads"
printf '%-8s %10s %10s %18s %8s\n' agent "$a_cpu" "$a_rss" "$a_pd" "$a_th"
printf '%-8s %10s %10s %18s %8s\n' floor "$f_cpu" "$f_rss" "$f_pd" "$f_th"
printf '%-8s %10s %10s %18s %8s\n' ratio "$(ratio "$a_cpu" "$f_cpu")" "$(ratio "$a_rss" "$f_rss")" \
  "$(ratio "$a_pd" "$f_pd")" "$(ratio "$a_th" "$f_th")"
awk -v pd="$a_pd" 'BEGIN { printf "anonymous private memory target (< 3072 KiB): %s\n", (pd < 3072 ? "met" : "NOT met") }'
awk -v a="$a_cpu" -v f="$f_cpu" 'BEGIN { printf "CPU target (agent within 1.2x floor): %s\n", (a <= 1.2 * f || a < 0.05 ? "met" : "NOT met") }'
