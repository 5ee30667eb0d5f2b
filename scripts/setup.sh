#!/usr/bin/env bash
# Installs the Debian packages that building and testing kvt need, when any is missing.
set -euo pipefail

packages=(cmake g++ g++-multilib make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libssl-dev libsqlite3-dev tzdata)
# The spooler's CUPS backend; the full cups package brings the socket backend its tests print to.
packages+=(libcups2-dev cups)
# The manual pages: scdoc makes them, man (groff) renders them for the lint.
packages+=(scdoc man-db groff)
# The Debian package: cpack computes its dependencies with dpkg-shlibdeps.
packages+=(dpkg-dev)
# clang and its runtime libraries (libFuzzer among them) build the fuzz targets.
packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
