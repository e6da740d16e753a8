#!/usr/bin/env bash
# tools/setup.sh run by a user who is not root, on a system that lacks every package: without
# sudo it stops at once with what root must run; with sudo it installs through it, without
# questions. Runs a copy of the script with a PATH of its own, where dpkg knows no package.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tree/tools" "$scratch/bin"
cp "$source_dir/tools/setup.sh" "$source_dir/tools/debian-packages.txt" "$scratch/tree/tools/"
for tool in bash dirname grep id; do ln -s "$(command -v $tool)" "$scratch/bin/$tool"; done
printf '#!/bin/bash\nexit 1\n' >"$scratch/bin/dpkg-query"
touch "$scratch/sudo.log"
chmod -R a+rX "$scratch" && chmod a+w "$scratch/sudo.log"

# As root, the script runs as nobody; any other user is already what it needs.
as_user() {
  if [[ $(id -u) == 0 ]]; then setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; else "$@"; fi
}
run_setup() {
  as_user env -i PATH="$scratch/bin" bash "$scratch/tree/tools/setup.sh" >"$scratch/out" 2>"$scratch/err" || echo $? >"$scratch/rc"
}
fail() { echo "FAIL: $*" >&2; exit 1; }

packages=$(grep -v '^#' "$source_dir/tools/debian-packages.txt" | grep -v '^$' | tr '\n' ' ')
packages=${packages% }

# Without sudo.
run_setup
[[ $(cat "$scratch/rc" 2>/dev/null) == 1 ]] || fail "without sudo the script did not stop with status 1"
want="As root, run: apt-get update && apt-get install --no-install-recommends $packages; then run bash tools/setup.sh again."
[[ $(cat "$scratch/err") == "$want" ]] || fail "without sudo it said: $(cat "$scratch/err")"
[[ ! -s $scratch/out ]] || fail "without sudo it printed: $(cat "$scratch/out")"

# With sudo, which records what it is asked to run.
printf '#!/bin/bash\necho "$*" >>%q\n' "$scratch/sudo.log" >"$scratch/bin/sudo"
chmod a+rx "$scratch/bin/sudo"
run_setup
want=$(printf '%s\n' "apt-get update -q" \
  "env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $packages")
[[ $(cat "$scratch/sudo.log") == "$want" ]] || fail "with sudo it ran: $(cat "$scratch/sudo.log")"
echo "setup.sh without root: stops without sudo, installs through sudo"
