# shellcheck shell=bash
# Shared by the tests that install the package on this machine: on exit,
# purge it and remove the service user and group again when the test made
# them, then remove the test's folder. Sets had_user (yes or no): whether
# the service user existed before the test.
#   purge_package_on_exit <folder>
purge_package_on_exit() {
  _ox_work=$1
  had_user=$(getent passwd ox-rivur-izodida >/dev/null && echo yes || echo no)
  trap _ox_purge_package EXIT
}

_ox_purge_package() {
  dpkg --purge ox-rivur-izodida >/dev/null 2>&1 || true
  if [[ $had_user == no ]] && getent passwd ox-rivur-izodida >/dev/null; then
    userdel ox-rivur-izodida 2>/dev/null || true
    groupdel ox-rivur-izodida 2>/dev/null || true
  fi
  rm -rf "$_ox_work"
}
