#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, then builds the program and its tests.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -v '^#' tools/debian-packages.txt | grep -v '^$')
missing=()
for package in "${wanted[@]}"; do
  # Node.js and npm may come from elsewhere; only ask Debian for them when absent.
  if [[ $package == nodejs || $package == npm ]]; then
    command -v "${package/nodejs/node}" >/dev/null && continue
  fi
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=()
  if [[ $(id -u) != 0 ]]; then
    # A Debian installed with a root password has no sudo: say what root must do instead.
    if ! command -v sudo >/dev/null; then
      echo "As root, run: apt-get update && apt-get install --no-install-recommends ${missing[*]}; then run bash tools/setup.sh again." >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -q
  # Through env: sudo would drop a variable set in front of it.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

(cd ui && npm ci --no-audit --no-fund)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
