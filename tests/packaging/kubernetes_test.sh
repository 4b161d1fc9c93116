#!/usr/bin/env bash
# The Kubernetes example: yamllint in strict mode, then the API's object
# models and the agent's needs (check_manifests.py).
# usage: kubernetes_test.sh MANIFEST_DIR AGENT
set -euo pipefail
dir=$1 agent=$2
command -v yamllint >/dev/null ||
  { echo "skipped: yamllint not installed (scripts/deps.sh installs it)"; exit 77; }
yamllint -s "$dir"/*.yaml
exec /usr/bin/python3 "$(dirname "$0")/check_manifests.py" "$dir" "$agent"
