#!/usr/bin/env bash
# The test suites under the sanitizers, each kind in a build folder of its own:
#   build-asan/  AddressSanitizer with UndefinedBehaviorSanitizer: every test suite
#   build-tsan/  ThreadSanitizer: the suites whose code runs on several threads
# Any finding fails the test that raised it. Run before every merge:
#   scripts/sanitize.sh            both kinds
#   scripts/sanitize.sh asan|tsan  one kind
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
kinds=("$@")
[ $# -eq 0 ] && kinds=(asan tsan)
jobs=$(nproc)

# The suites whose code runs on several threads or processes at once: pipes and their servers,
# the message queue, job control, scans, restore, sender and preparation, the databases and the
# registry store used from several threads or processes, the shared folder trees and black list
# (references), the filter log and daemon, the workers and the scheduler, the reference server
# (concurrent rebuilds), the whole engine as a service, and the configuration program's selection
# synchroniser and size calculator.
tsan_tests='SelectionSync|SizeCalculator|Pipe|MessageQueue|StatusClientQueue|JobControl|Scan|Restore|Sender|Prepare|Database|FileStateDb|FileRegistry|ConfigurationStore|MachineId|ExclusionList|FolderTree|FilterLog|FilterDaemon|WorkerThread|ThreadedTask|Scheduler|LoginThread|BackupRun|EngineComponents|InProcessService|ServiceHost|ServerTest|ServiceEndToEnd|DemoEndToEnd'

build_kind() {
  local kind=$1 sanitize=$2
  local build=$here/build-$kind
  if [ ! -f "$build/build.ninja" ]; then
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZARN_SANITIZE="$sanitize" "${launcher[@]}" >/dev/null
  fi
  cmake --build "$build" -- -j"$jobs"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/testing/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/testing/sanitizers/tsan.supp}

status=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      build_kind asan address,undefined
      (cd "$here/build-asan" && ZARN_BUILD_DIR="$here/build-asan" \
        ctest --output-on-failure --timeout 900 -j"$jobs") || status=1
      ;;
    tsan)
      build_kind tsan thread
      (cd "$here/build-tsan" && ZARN_BUILD_DIR="$here/build-tsan" \
        ctest --output-on-failure --timeout 900 -j"$jobs" -R "$tsan_tests") || status=1
      ;;
    *)
      echo "usage: scripts/sanitize.sh [asan|tsan]..." >&2
      exit 2
      ;;
  esac
done
exit $status
