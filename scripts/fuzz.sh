#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each for a set time, starting from
# the seed corpus in testing/fuzz/corpus/<target>/. What a run finds beyond the seeds is kept in
# build-fuzz/corpus/<target>/; a crash leaves its input in build-fuzz/findings/<target>/ and
# makes the script fail.
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
# Targets: pipe_frame filter_request server_reply manifest_text filter_log
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" fuzz
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(pipe_frame filter_request server_reply manifest_text filter_log)

build=$here/build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARN_FUZZ=ON "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target fuzz_targets -- -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
  program=$build/testing/fuzz/${target}_fuzz
  [ -x "$program" ] || { echo "no fuzz target $target" >&2; exit 2; }
  corpus=$build/corpus/$target
  findings=$build/findings/$target
  mkdir -p "$corpus" "$findings"
  echo "== $target: ${seconds} s"
  if ! "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "$here/testing/fuzz/corpus/$target" \
      >"$build/$target.log" 2>&1; then
    echo "$target: finding (input in $findings/, log in $build/$target.log)" >&2
    grep -E 'ERROR|runtime error|fuzz check failed|SUMMARY' "$build/$target.log" | head -5 >&2 || true
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$target.log" || true
done
exit $status
