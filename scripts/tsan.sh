#!/usr/bin/env bash
# Builds the selection model's tests with ThreadSanitizer into build-tsan/ (or
# $ZARN_TSAN_BUILD_DIR) and runs the suites whose threads meet: the selection synchroniser and
# the size calculator. Any report fails the run. Only that one test program is built.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_TSAN_BUILD_DIR:-$here/build-tsan}
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
    "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target zarnconf_model_tests -- -j"$(nproc)"
# ThreadSanitizer wants the classic address-space layout: some kernels randomise mappings beyond
# what it expects. Where the layout cannot be changed (a confined container), run as it is.
run=()
setarch "$(uname -m)" -R true 2>/dev/null && run=(setarch "$(uname -m)" -R)
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"${run[@]}" "$build/windows_progs/brivane_configuration/zarnconf_model_tests" \
  --gtest_filter='SelectionSync*:SizeCalculator*'
