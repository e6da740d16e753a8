#!/usr/bin/env bash
# Sets up and builds, then runs every test under a virtual X display and a session bus of
# their own. Tests that need more (a keyring, dconf, PulseAudio, fake servers) start it;
# those labelled "wm" bring their own desktop with a real window manager: mutter on an X
# display of their own, or headless mutter in Wayland mode with Xwayland.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
mkdir -p test-output
# Accessibility buses would only add noise to the tests' sessions.
export NO_AT_BRIDGE=1 GTK_A11Y=none
xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
# Every fuzz target for a short fixed time, in a build of its own (clang, sanitizers).
bash fuzz/run.sh 15
