#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, benchmarking and fuzzing velka need.
# Idempotent: packages already present are left alone. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev
  libboost-dev libboost-thread-dev libgoogle-glog-dev libjsoncpp-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev locales tzdata
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages already installed"
else
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The number-text tests run once under a locale with a decimal comma; generate one when possible.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  if [ -w /etc/locale.gen ] || [ "${#sudo_cmd[@]}" -gt 0 ]; then
    echo "install-deps: generating the de_DE.UTF-8 locale for the locale tests"
    "${sudo_cmd[@]}" sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
    "${sudo_cmd[@]}" locale-gen >/dev/null || echo "install-deps: locale-gen failed; the locale tests will skip"
  fi
fi
