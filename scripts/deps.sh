#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any
# is missing. As root it runs apt-get; otherwise it prints the command to
# run and fails, so a half-provisioned machine never builds by accident.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ make pkg-config git
  # a linker several times faster than the default one for the many test
  # binaries (the build uses it when present)
  mold
  # libraries the agent links
  libssl-dev zlib1g-dev libfmt-dev nlohmann-json3-dev libpugixml-dev libboost-dev
  # tests, benchmarks and the sandbox
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev python3
  # the reference HTTP client the poll-cycle benchmark compares against
  libcurl4-openssl-dev
  # real peers the network and cloud tests talk to
  openssl microsocks tinyproxy python3-botocore
  # the profile reader that decodes the agent's profiles (go tool pprof)
  golang-go
  # the headless browser that renders the sandbox's status page in its test
  chromium
  # packaging: the .deb (dpkg-shlibdeps, file) and the checks of the service
  # files, the man page, the package and the Kubernetes example
  dpkg-dev file systemd shellcheck mandoc lintian yamllint python3-kubernetes
)

# `deps.sh clang`: clang and clang-tidy as well (the naming and lock-annotation
# checks); `deps.sh fuzz`:
# clang and the runtime of the fuzz targets.
case "${1:-}" in
  clang) packages+=(clang-19 clang-tidy-19) ;;
  fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

cmd="apt-get install -y --no-install-recommends ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root: apt-get update && $cmd" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Try the cached package lists first; refresh them only when that fails.
if ! $cmd >/dev/null 2>&1; then
  apt-get update -qq
  $cmd
fi
