#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz/ and runs each one for a fixed time (seconds; 15 by
# default) over a scratch corpus seeded from fuzz/corpus/<target>/. A crash fails the run;
# the input that caused it is kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${1:-15}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 "${launcher[@]}" >/dev/null
cmake --build build-fuzz
# Stacks name functions and lines where a symbolizer is installed.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
# Leaks found inside system libraries that the targets call are listed there, with why.
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp
mkdir -p build-fuzz/artifacts
failed=0
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  scratch=build-fuzz/corpus/$target
  log=build-fuzz/$target.log
  mkdir -p "$scratch"
  if build-fuzz/"$target" -max_total_time="$budget" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/artifacts/"$target"- "$scratch" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $target ran ${budget} s without a crash: $(grep -o 'Done [0-9]* runs' "$log" || true)"
  else
    echo "fuzz: $target FAILED; the end of $log:"
    tail -n 40 "$log"
    failed=1
  fi
done
# The keymap count of ei_fuzz must see a keymap the client loses, which the leak checker
# is told to ignore.
if EI_FUZZ_LOSE_KEYMAPS=1 build-fuzz/ei_fuzz fuzz/corpus/ei_fuzz/session >build-fuzz/lost-keymap.log 2>&1 ||
    ! grep -q 'keymaps left unreleased' build-fuzz/lost-keymap.log; then
  echo "fuzz: ei_fuzz did not report a keymap lost on purpose; the end of build-fuzz/lost-keymap.log:"
  tail -n 20 build-fuzz/lost-keymap.log
  failed=1
else
  echo "fuzz: ei_fuzz reports a keymap lost on purpose"
fi
exit "$failed"
