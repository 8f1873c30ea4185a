#!/usr/bin/env bash
# One check of the engine as a service (see zarn_service_check.cpp) with the real programs in a
# temporary system root: the reference server, zarninstall, the filter daemon and, except for
# the "stop" check, which starts it through the service manager, the engine (zarnsvc /f).
# "stop_foreground" is the "stop" check on that engine, stopped by SIGTERM; it must exit with 0.
# "member_restore", "member_pipes", "planted_links", "member_reads", "device_flood", the
# measurements "rename_flood" and "restore_turns" (bench/rename_flood.sh,
# bench/restore_turns_bench.sh) and "connect_floods(_all)" need a member of group zarn who is not
# root ("member_reads" a second one, the floods four more who flood): the script makes them only
# inside a private mount namespace of its own (its own /etc/passwd and /etc/group, which the rest
# of the machine never sees), so they need root; elsewhere they are skipped (exit 77).
# "member_pipes" starts the engine through the service manager itself.
# "full_temp" fills the engine's private temporary folder: a tmpfs of a few kilobytes on it when
# the script runs as root, else a file in its place (the folder cannot be used at all).
# "sparse_file" puts a tmpfs of 64 MiB there (root only; elsewhere skipped, exit 77).
# "filter_stopped" stops the filter daemon started here and starts one of its own.
# "restore_killed" kills the engine started here (SIGKILL) and starts one of its own.
# "bad_frames" (a measurement, see bench/bad_frames_bench.sh) needs a member too, and keeps what
# the filter daemon logs in a file for the driver to count.
#   run_service_check.sh backup|cancel|login|scheduled|stop|stop_foreground|restore_cut|
#                        restore_during_backup|member_restore|member_pipes|restore_stuck_ahead|
#                        restore_record_damaged|restore_killed|emptied_cache|full_temp|
#                        sparse_file|lost_mark|rename_flood|device_flood|
#                        leaving_readers|filter_stopped|torn_log|first_edit|every_name|deep_tree|
#                        inflated_manifest|damaged_config|planted_links|member_reads|
#                        restore_turns|connect_floods|connect_floods_all|bad_frames
check=${1:?usage: run_service_check.sh CHECK}
needs_member=false
case "$check" in
  member_restore | member_pipes | planted_links | member_reads | restore_turns | connect_floods* | \
    rename_flood | device_flood | bad_frames)
    needs_member=true
    ;;
esac
source "$(dirname "$0")/../demo/sandbox.sh"
$needs_member && sandbox_enter_namespace "$0" "$@"
sandbox_begin

# Inside the namespace: a user "zarnprobe" (and "zarnother") whose primary group is "zarn" (before
# the install, which gives the shared folders that group).
$needs_member && sandbox_make_member zarnprobe
[ "$check" = member_reads ] && sandbox_make_member zarnother
flooders=()
if [[ $check == connect_floods* ]]; then
  for n in 1 2 3 4; do
    sandbox_make_member "zarnflood$n"
    flooders+=(--flooder "zarnflood$n")
  done
fi

user=check
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
quota=1048576
# The other checks set the engine up for the built-in key (type 0), which the account must give.
encryption=0
[ "$check" = login ] && encryption=1
script=$ZARN_ROOT/server/script
sandbox_start_server "$user" "$password" "$quota" "$encryption" "$script"
sandbox_install
filter_output=$ZARN_ROOT/filter-output.log
if [ "$check" = bad_frames ]; then
  sandbox_start_filter 2>"$filter_output"
else
  sandbox_start_filter
fi
filter_pid=${sandbox_pids[-1]}

args=()
driver_check=$check
case "$check" in
  stop | member_pipes) ;;
  stop_foreground)
    sandbox_start_engine /f
    engine=${sandbox_pids[-1]}
    driver_check=stop
    args=(--engine-pid "$engine")
    ;;
  scheduled)
    # The engine's clock runs hours ahead of ours, placed so that a scheduled minute begins
    # 50 s after it starts. Its first decision (about 20 s in) only records the start; the
    # second (about 40 s in) comes before the minute and must not start the run; the third
    # (about 60 s in) falls inside it. On a busy machine the second may slip into the minute.
    now=$(date +%s)
    offset=$((3 * 3600 + 59 - (now + 3 * 3600 + 50 + 59) % 60))
    due=$((now + offset + 50))
    ZARN_CLOCK_OFFSET_SECONDS=$offset sandbox_start_engine /f
    args=(--scheduled-at "$due" --clock-offset "$offset")
    ;;
  sparse_file)
    if ! sandbox_mount_tmpfs "$ZARN_ROOT/var/lib/zarn/tmp" 64m; then
      echo "SKIPPED: a tmpfs for the temporary folder needs root"
      exit 77
    fi
    sandbox_start_engine /f
    ;;
  full_temp)
    temp_folder=$ZARN_ROOT/var/lib/zarn/tmp
    if sandbox_mount_tmpfs "$temp_folder" 8k; then
      echo "  private temporary folder: a tmpfs of 8 KiB"
    else
      rm -rf "$temp_folder"
      echo "no temporary folder here" >"$temp_folder"
      echo "  private temporary folder: a file in its place (no tmpfs without root)"
    fi
    sandbox_start_engine /f
    ;;
  leaving_readers | restore_killed)
    sandbox_start_engine /f
    args=(--engine-pid "${sandbox_pids[-1]}")
    ;;
  filter_stopped)
    sandbox_start_engine /f
    args=(--zarnfilter "$build/windows_progs/zarnfilter/zarnfilter" --filter-pid "$filter_pid")
    ;;
  *) sandbox_start_engine /f ;;
esac
[ "$check" = login ] && args=(--quota "$quota" --encryption "$encryption")
$needs_member && args=(--member zarnprobe)
[ "$check" = member_reads ] && args+=(--other-member zarnother)
[ "$check" = bad_frames ] && args+=(--filter-output "$filter_output")
args+=("${flooders[@]}")

status=0
echo "$password" | "$build/testing/service_check/zarn_service_check" "$driver_check" \
  --zarnsvc "$build/windows_progs/brivane/zarnsvc" --user "$user" \
  --sample "$ZARN_ROOT/home/check/sample" --timeout "${ZARN_CHECK_TIMEOUT:-60}" \
  --script "$script" "${args[@]}" || status=$?

# The driver has seen the engine end (else the clean-up stops it): its exit status is waiting.
if [ "$check" = stop_foreground ] && [ "$status" -eq 0 ]; then
  engine_status=0
  wait "$engine" || engine_status=$?
  if [ "$engine_status" -ne 0 ]; then
    echo "FAILED: the engine exited with $engine_status after SIGTERM"
    status=1
  fi
fi
[ "$status" -eq 0 ] || sandbox_show_log
exit "$status"
