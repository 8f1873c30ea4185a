#!/usr/bin/env bash
# The suites whose threads meet in the configuration program's selection model (the selection
# synchroniser and the size calculator) under ThreadSanitizer, for CI: the ThreadSanitizer build
# of scripts/sanitize.sh (build-tsan/, or $ZARN_TSAN_BUILD_DIR), of which only that one test
# program is built. Any report fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_TSAN_BUILD_DIR:-$here/build-tsan}
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_SANITIZE=thread \
    "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target zarnconf_model_tests -- -j"$(nproc)"
# ThreadSanitizer wants the classic address-space layout: some kernels randomise mappings beyond
# what it expects. Where the layout cannot be changed (a confined container), run as it is.
run=()
setarch "$(uname -m)" -R true 2>/dev/null && run=(setarch "$(uname -m)" -R)
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/testing/sanitizers/tsan.supp}
"${run[@]}" "$build/windows_progs/brivane_configuration/zarnconf_model_tests" \
  --gtest_filter='SelectionSync*:SizeCalculator*'
