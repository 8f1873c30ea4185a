/*
 * Measures whether a long restore asked by a member of group zarn holds back root's later one-file
 * restore. RestoreTurnsPart runs in a child process as the member and queues one request that
 * repeats a single version. CheckRestoreTurns, as root, backs up the sample, starts that child,
 * and times both requests from the status pipe's notices. Root asks only once the member's request
 * has run about 3 s.
 */
#include "restore_turns_check.h"

#include <pwd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "core/pipe_message.h"
#include "core/restore_request_client.h"
#include "core/result_codes.h"

namespace zarn::service_check {
namespace {

namespace fs = std::filesystem;
using demo::Clock;
using demo::Say;

// Every copy has the same target, so the member's request stays busy long enough for root's
// request to arrive while it runs.
constexpr int kCopies = 6000;
// Longest time, in seconds, allowed from root's request to its MSG_RESTORE_START notice.
constexpr double kStartWithinS = 5.0;

// Gives fractional seconds: for example, 1,500 ms apart gives 1.5.
double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int RestoreTurnsPart(int argc, char** argv) {
  // argv[0] is the program and argv[1] is the step name, so PATH, SIZE, TIME, TARGET and COUNT are
  // argv[2] to argv[6]. Exit 2 means wrong usage; exit 1 means the pipe did not take the request.
  if (argc != 7) return 2;
  RestoreRequest request;
  const int count = std::atoi(argv[6]);
  for (int i = 0; i < count; ++i) {
    request.items.emplace_back(argv[2], argv[5], std::atoll(argv[3]), /*overwrite=*/true, 0,
                               std::atoll(argv[4]), 0);
  }
  int64_t id = 0;
  if (!SendRestoreRequest(request, &id)) return 1;
  // The id is the child's only output. The root side parses it to match status notices to this
  // request.
  std::printf("%" PRId64 "\n", id);
  return 0;
}

int CheckRestoreTurns(const Options& o) {
  const passwd* member = getpwnam(o.member.c_str());
  if (!Expect(member != nullptr, "no user %s", o.member.c_str())) return 1;
  const demo::Bytes copied = demo::PseudoRandom(2 << 20, 11);
  const demo::Bytes small = "root's own small file\n";
  if (!demo::WriteTree(o.sample, {{"copied.bin", copied}, {"small.txt", small}})) return 1;
  demo::StatusReader status;
  const std::string sample_win = demo::WindowsForm(o.sample);
  if (!Expect(status.Connect(After(o.timeout_s)), "the status pipe did not answer") ||
      !demo::ConfigureEngine(o.user, o.password, sample_win) || !BackUp(status, o, "backup")) {
    return 1;
  }
  const std::map<std::string, demo::StoredVersion> versions = demo::LatestVersions(sample_win);
  const auto big = versions.find("copied.bin");
  const auto root_file = versions.find("small.txt");
  if (!Expect(big != versions.end() && root_file != versions.end(), "the files were not backed up"))
    return 1;
  // This is the member's restore target. The chown lets the member's restore write its copies
  // there.
  const fs::path own = o.sample.parent_path() / "member-copies";
  fs::create_directories(own);
  if (!Expect(chown(own.c_str(), member->pw_uid, member->pw_gid) == 0, "cannot give %s away",
              own.c_str()))
    return 1;

  // Taken before the child starts, so the member's total time also covers starting the process and
  // queuing the request.
  const Clock::time_point member_asked = Clock::now();
  MemberProcess part(o.member, {kRestoreTurnsPart, big->second.manifest_path,
                                std::to_string(big->second.size),
                                std::to_string(big->second.backup_time),
                                demo::WindowsForm(own / "copy.bin"), std::to_string(kCopies)});
  int part_status = -1;
  // Finish closes the child's input and waits for it to exit. Empty or non-numeric output parses
  // to 0 and fails the check below.
  const int64_t member_id = std::atoll(part.Finish(&part_status).c_str());
  if (!Expect(part_status == 0 && member_id > 0, "the member's request was not taken")) return 1;

  // The member's request runs a while before root asks.
  const Clock::time_point deadline = After(o.timeout_s);
  std::unique_ptr<PipeMessageBase> message;
  std::optional<Clock::time_point> member_started;
  int64_t files_before = 0;
  // NextNotice gives null at the deadline, which ends the loop. The 3 s test runs only when a
  // notice arrives, so the wait can last until the first notice after 3 s.
  while (const PipeMessage* m = status.NextNotice(deadline, &message)) {
    // amount carries the request id. Only the member's first start counts, and finished files are
    // counted from then on.
    if (m->code == MSG_RESTORE_START && m->amount == member_id && !member_started) {
      member_started = Clock::now();
    }
    if (member_started && m->code == MSG_RESTORE_FILE_DONE) ++files_before;
    if (member_started && Seconds(*member_started, Clock::now()) >= 3.0) break;
  }
  if (!Expect(member_started.has_value(), "the member's request never started")) return 1;

  const Clock::time_point root_asked = Clock::now();
  const int64_t root_id =
      demo::QueueRestore({*root_file}, demo::WindowsForm(o.sample.parent_path() / "root-turns"));
  if (!Expect(root_id > 0, "root's request was not taken")) return 1;
  std::optional<Clock::time_point> root_started, root_ended, member_ended;
  // Ends on the member's MSG_RESTORE_STOP, or when no notice comes before the deadline it shares
  // with the first loop. Root's start and stop are caught along the way.
  while (!member_ended) {
    const PipeMessage* m = status.NextNotice(deadline, &message);
    if (m == nullptr) break;
    if (m->code == MSG_RESTORE_START && m->amount == root_id && !root_started) {
      root_started = Clock::now();
    }
    if (m->code == MSG_RESTORE_STOP && m->amount == root_id) root_ended = Clock::now();
    if (m->code == MSG_RESTORE_STOP && m->amount == member_id) member_ended = Clock::now();
  }

  Say("  the member's request of %d copies of a 2 MiB file: %" PRId64 " files in its first 3 s\n",
      kCopies, files_before);
  if (root_started) {
    Say("  root's one-file request started %.2f s after it was asked\n",
        Seconds(root_asked, *root_started));
  }
  if (root_ended) Say("  and ended %.2f s after it was asked\n", Seconds(root_asked, *root_ended));
  if (member_ended) {
    Say("  the member's request ended %.1f s after it was asked\n",
        Seconds(member_asked, *member_ended));
  }
  // Fails both when root's request never started and when it started late.
  Expect(root_started && Seconds(root_asked, *root_started) <= kStartWithinS,
         "root's request did not start within %.0f s of its request", kStartWithinS);
  int32_t result = -1;
  // Each ReadRestoreEnd waits up to 5 s more. These checks do not return early, so one run reports
  // every failed result and file.
  Expect(demo::ReadRestoreEnd(root_id, After(5), &result) && result == RESULT_OK,
         "root's request ended with %" PRId32, result);
  demo::Bytes got;
  Expect(demo::ReadFile(o.sample.parent_path() / "root-turns/small.txt", &got) && got == small,
         "root's file did not come back whole");
  Expect(demo::ReadRestoreEnd(member_id, After(5), &result) && result == RESULT_OK,
         "the member's request ended with %" PRId32, result);
  Expect(demo::ReadFile(own / "copy.bin", &got) && got == copied,
         "the member's copy did not come back whole");
  return Failures() == 0 ? 0 : 1;
}

}  // namespace zarn::service_check
