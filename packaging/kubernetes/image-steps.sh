#!/bin/sh
# The steps of the container image (Dockerfile beside this file), as one
# script so that they also run, and are tested, on a plain Debian 12 host.
#
#   image-steps.sh build SRC BUILD OUT   the build stage: Debian packages for
#                                        the build, the agent, its .deb in OUT
#   image-steps.sh runtime DEB           the runtime stage: the .deb and what
#                                        it depends on, the agent's user with
#                                        a fixed id, a check that it runs
#
# BUILD may be an existing build directory of SRC: only what is missing
# is built. OX_REVISION, when set, is the commit the agent's --build-version
# names where SRC is no git checkout (a new build directory only). The
# runtime stage installs onto the machine it runs on.
set -eu

# The id the manifests' runAsUser names.
OX_UID=${OX_UID:-10001}
user=ox-rivur-izodida

apt_install() {
	export DEBIAN_FRONTEND=noninteractive
	# Cached package lists first; refreshed only when that fails.
	if ! apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "$@"; then
		apt-get -o DPkg::Lock::Timeout=300 update -qq
		apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "$@"
	fi
}

build() {
	src=$1 build=$2 out=$3
	# Everything the configure step looks for; the image builds only the
	# agent and its package from it.
	apt_install cmake ninja-build g++ make pkg-config git dpkg-dev file \
		libssl-dev zlib1g-dev libfmt-dev nlohmann-json3-dev libpugixml-dev \
		libboost-dev googletest libgtest-dev libgmock-dev libcpp-httplib-dev
	if [ ! -f "$build/build.ninja" ]; then
		cmake -G Ninja -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOX_BENCH=OFF \
			-DOX_REVISION="${OX_REVISION:-}"
	fi
	cmake --build "$build" --target ox-rivur-izodida ox_packaging_files
	mkdir -p "$out"
	(cd "$build" && cpack -G DEB -B "$out/cpack" >/dev/null)
	cp "$out"/cpack/ox-rivur-izodida_*.deb "$out/ox-rivur-izodida.deb"
	rm -rf "$out/cpack"
	echo "built $out/ox-rivur-izodida.deb"
}

runtime() {
	deb=$1
	# The user exists before the package, so that its postinst keeps the id
	# the pod's securityContext names.
	if ! getent passwd "$user" >/dev/null; then
		apt_install adduser
		addgroup --system --gid "$OX_UID" "$user"
		adduser --system --uid "$OX_UID" --ingroup "$user" --home /nonexistent \
			--no-create-home --shell /usr/sbin/nologin "$user"
	fi
	case "$deb" in
	/*) ;;
	*) deb=./$deb ;;
	esac
	apt_install ca-certificates "$deb"
	# The agent as the pod runs it: its own user, nothing writable needed.
	setpriv --reuid="$user" --regid="$user" --clear-groups \
		/usr/sbin/ox-rivur-izodida --version
}

case "${1:-}" in
build)
	[ $# -eq 4 ] || { echo "usage: $0 build SRC BUILD OUT" >&2; exit 2; }
	build "$2" "$3" "$4"
	;;
runtime)
	[ $# -eq 2 ] || { echo "usage: $0 runtime DEB" >&2; exit 2; }
	runtime "$2"
	;;
*)
	echo "usage: $0 build SRC BUILD OUT | runtime DEB" >&2
	exit 2
	;;
esac
