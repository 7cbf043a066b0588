#!/usr/bin/env bash
# Installs the Debian 12 packages velka needs. Idempotent: packages already present are left alone.
#
#   scripts/install-deps.sh build   what building the library and the examples needs, and
#                                   pkg-config for programs built against the installed library
#   scripts/install-deps.sh bench   that and what the benchmarks need (their peers included)
#   scripts/install-deps.sh         all: that and the tool chain of the tests, fuzzing, the API
#                                   reference, format and clang-tidy checks; it also generates the
#                                   de_DE.UTF-8 locale (an edit of /etc/locale.gen) when missing
#
# Run as root, or as a user who may use sudo. Without either, it names the packages to install and
# the command that installs them as root, and stops.
set -euo pipefail

profile="${1:-all}"
# libssl-dev: TLS on the TCP endpoints; openssl: the TLS tests' certificates and outside peers.
build_packages=(
  build-essential cmake ninja-build pkg-config libgoogle-glog-dev libjsoncpp-dev libsqlite3-dev
  libssl-dev openssl libpq-dev
)
# Boost: Asio for the echo peers. libzmq3-dev: the ZeroMQ echo peer. uuid-dev: libuuid's
# generator beside system::uuid.
bench_packages=(libbenchmark-dev libboost-dev libzmq3-dev uuid-dev)
# tzdata and locales: the time tests run under a zone far from UTC, the number tests under a
# decimal-comma locale. clang: the clang build and the fuzz targets; libclang-rt-14-dev: its
# sanitizer and libFuzzer runtimes. git: the format check lists the tracked files. doxygen: the
# API reference. postgresql: the private server the PostgreSQL tests and benchmark run against
# (scripts/postgres-server.sh). The benchmarks build with the tests in the release preset, so
# this profile includes theirs (and their Boost serves the lock test, which takes Boost's locks,
# too).
check_packages=(
  git clang libclang-rt-14-dev clang-format clang-tidy libgtest-dev libgmock-dev sqlite3 locales
  tzdata doxygen postgresql
)
case "$profile" in
  build) packages=("${build_packages[@]}") ;;
  bench) packages=("${build_packages[@]}" "${bench_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${bench_packages[@]}" "${check_packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [build|bench|all]" >&2
    exit 2
    ;;
esac

# Commands that need root run behind as_root: nothing for root, sudo for a user who has it.
as_root=()
no_root=false
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then as_root=(sudo); else no_root=true; fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages already installed"
else
  echo "install-deps: installing ${missing[*]}"
  if $no_root; then
    echo "install-deps: installing needs root, and this user is neither root nor has sudo." >&2
    echo "install-deps: as root, run:" >&2
    echo "    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y" \
      "--no-install-recommends ${missing[*]}" >&2
    echo "install-deps: then run this again." >&2
    exit 1
  fi
  # sudo resets the environment, so the variable is given to apt-get through env, behind sudo:
  # set in front of sudo it would be dropped, and tzdata would stop to ask for a zone.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The number-text tests run once under a locale with a decimal comma; generate one when possible.
# Without one those tests skip, so a user who cannot become root is told and goes on.
if [ "$profile" = all ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  if $no_root; then
    echo "install-deps: no de_DE.UTF-8 locale, so the decimal-comma tests will skip; to have them" \
      "run, generate it as root:  sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen" \
      "&& locale-gen" >&2
  else
    echo "install-deps: generating the de_DE.UTF-8 locale for the locale tests"
    "${as_root[@]}" sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen ||
      echo 'de_DE.UTF-8 UTF-8' | "${as_root[@]}" tee -a /etc/locale.gen >/dev/null
    "${as_root[@]}" locale-gen >/dev/null ||
      echo "install-deps: locale-gen failed; the locale tests will skip" >&2
  fi
fi
