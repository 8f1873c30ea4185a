#include "member_reads_check.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/manifest.h"
#include "core/restore_request_client.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/sql_exception.h"
#include "core/sql_statement.h"
#include "core/stored_manifest.h"
#include "platform/system_root.h"
#include "support/access_acl_writer.h"

namespace zarn::service_check {
namespace {

namespace fs = std::filesystem;
using demo::Bytes;
using demo::Say;
using demo::StoredVersion;

constexpr int kSwappedFiles = 12;
constexpr char kRootSecret[] = "ROOT SECRET: only root may read this\n";

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<Account> AccountOf(const std::string& name) {
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return std::nullopt;
  return Account{name, entry->pw_uid, entry->pw_gid};
}

const Account kRoot{"root", 0, 0};

bool MakeFolder(const fs::path& folder, const Account& owner, mode_t mode) {
  std::error_code error;
  fs::create_directories(folder, error);
  return Expect(!error && chown(folder.c_str(), owner.uid, owner.gid) == 0 &&
                    chmod(folder.c_str(), mode) == 0,
                "cannot make the folder %s", folder.c_str());
}

bool MakeFile(const fs::path& file, const Bytes& content, const Account& owner, mode_t mode) {
  return Expect(demo::WriteFile(file, content) &&
                    chown(file.c_str(), owner.uid, owner.gid) == 0 &&
                    chmod(file.c_str(), mode) == 0,
                "cannot write %s", file.c_str());
}

// Waits long enough for the next versions to get backup times of their own (whole seconds).
void NextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

std::unique_ptr<Manifest> StoredManifest() { return ParseManifest(LoadManifestText()); }

// Every live version of a file, oldest first, as the stored manifest lists it.
std::vector<StoredVersion> LiveVersions(const fs::path& file) {
  const std::string path = demo::WindowsForm(file);
  std::vector<StoredVersion> out;
  std::unique_ptr<Manifest> manifest = StoredManifest();
  const ManifestFile* entry = manifest ? manifest->FindFile(path) : nullptr;
  if (entry == nullptr) return out;
  for (const FileVersion& v : entry->GetVersions()) {
    if (v.IsLive()) {
      out.push_back({path, v.GetSize(), v.GetBackupTime(), v.GetCreationTime(), v.GetAttributes()});
    }
  }
  return out;
}

// The newest (or oldest) live version of a file; an empty path when it has none.
StoredVersion VersionOf(const fs::path& file, bool newest = true) {
  const std::vector<StoredVersion> versions = LiveVersions(file);
  if (!Expect(!versions.empty(), "%s has no version on the server", file.c_str())) return {};
  return newest ? versions.back() : versions.front();
}

// What the engine answered a member's request: its id when taken, else why not ("refused": the
// member could not read a file; "unrecorded": no record says who could).
struct Answer {
  int64_t id = 0;
  std::string refusal;
};

// Asks as user for the versions, to go into target (or in place: an empty path).
Answer AskAs(const Account& user, const fs::path& target,
             const std::vector<StoredVersion>& versions) {
  std::vector<std::string> part = {kMemberReadsPart, "ask",
                                   target.empty() ? "-" : demo::WindowsForm(target)};
  for (const StoredVersion& v : versions) {
    part.insert(part.end(),
                {v.manifest_path, std::to_string(v.backup_time), std::to_string(v.size)});
  }
  MemberProcess asker(user.name, part);
  int status = -1;
  std::string text = asker.Finish(&status);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (status == 0) return {std::atoll(text.c_str()), ""};
  return {0, text};
}

// The files of one backup time lose their rows in the engine's record, as a release that kept
// no record leaves the versions it made (a downgrade, then an upgrade again).
bool ForgetRecordedVersion(const StoredVersion& version) {
  try {
    SqlDatabase record;
    record.Open(platform::EngineRecordFolder() + "/reads.dat");
    SqlStatement forget = record.Prepare("DELETE FROM versions WHERE path = ? AND backup_time = ?");
    forget.Bind(1, version.manifest_path);
    forget.Bind(2, version.backup_time);
    forget.Execute();
    return true;
  } catch (const wxSQLite3Exception& e) {
    return Expect(false, "cannot change the engine's record: %s", e.GetMessage().c_str());
  }
}

// The restore of request id ended with `result`.
bool Restored(demo::StatusReader& status, const Options& o, int64_t id, const char* what,
              int32_t result = RESULT_OK) {
  if (!Expect(id > 0, "%s: the engine refused the request", what)) return false;
  const demo::RestoreOutcome outcome =
      demo::WaitForRestore(status, id, o.timeout_s, demo::Clock::now());
  return Expect(outcome.ended && outcome.result == result, "%s: the restore ended with %" PRId32,
                what, outcome.result);
}
bool Restored(demo::StatusReader& status, const Options& o, const Answer& answer,
              const char* what) {
  return Expect(answer.refusal.empty(), "%s: the engine refused the request (%s)", what,
                answer.refusal.c_str()) &&
         Restored(status, o, answer.id, what);
}

// A restored file: its content, owner, permission bits and, when given, its time.
void ExpectRestored(const fs::path& file, const Bytes& content, uid_t owner, mode_t mode,
                    int64_t time = -1) {
  Bytes found;
  struct stat st {};
  Expect(demo::ReadFile(file, &found) && found == content,
         "%s is missing or not the version asked for", file.c_str());
  Expect(lstat(file.c_str(), &st) == 0 && st.st_uid == owner && (st.st_mode & 07777) == mode,
         "%s belongs to %u with mode %o, not to %u with mode %o", file.c_str(),
         static_cast<unsigned>(st.st_uid), st.st_mode & 07777, static_cast<unsigned>(owner), mode);
  Expect(time < 0 || st.st_mtime == time, "%s has the time %" PRId64 ", the version's %" PRId64,
         file.c_str(), static_cast<int64_t>(st.st_mtime), time);
}

// A backup while a member's link stands where a scan once found its folder: the files behind it
// are left out and told, never read through the link.
bool BackUpLeavingLinkedOut(demo::StatusReader& status, const Options& o, const char* label) {
  const demo::RunReport run = demo::RunBackup(status, o.timeout_s);
  demo::PrintRun(label, run);
  return Expect(run.ended && (run.result == RESULT_OK || run.result == RESULT_OPEN_FAILED),
                "%s ended with %" PRId32, label, run.result);
}

std::string SwappedName(int i) { return "f" + std::to_string(i) + ".txt"; }

int SwapUntilInputCloses(const char* folder, const char* link) {
  std::printf("ready\n");
  std::fflush(stdout);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  for (long n = 0;; ++n) {
    renameat2(AT_FDCWD, folder, AT_FDCWD, link, RENAME_EXCHANGE);
    if (n % 256 == 0 && poll(&input, 1, 0) > 0) break;
  }
  struct stat st {};
  if (lstat(folder, &st) == 0 && S_ISLNK(st.st_mode)) {
    renameat2(AT_FDCWD, folder, AT_FDCWD, link, RENAME_EXCHANGE);
  }
  return 0;
}

int AskForVersions(int argc, char** argv) {
  const std::string target = argv[3];
  RestoreRequest request;
  for (int i = 4; i + 2 < argc; i += 3) {
    const std::string path = argv[i];
    const std::string name = path.substr(path.rfind('\\') + 1);
    request.items.emplace_back(path, target == "-" ? path : target + "\\" + name,
                               std::atoll(argv[i + 2]), false, 0, std::atoll(argv[i + 1]), 0);
  }
  int64_t id = 0;
  switch (AskForRestore(request, &id)) {
    case RestoreRequestAnswer::kTaken:
      std::printf("%" PRId64 "\n", id);
      return 0;
    case RestoreRequestAnswer::kUnrecorded:
      std::printf("unrecorded\n");
      return 1;
    case RestoreRequestAnswer::kRefused:
      std::printf("refused\n");
      return 1;
    case RestoreRequestAnswer::kNoAnswer:
      break;
  }
  std::printf("no answer\n");
  return 1;
}

}  // namespace

int MemberReadsPart(int argc, char** argv) {
  const std::string step = argc > 2 ? argv[2] : "";
  if (step == "swap" && argc == 5) return SwapUntilInputCloses(argv[3], argv[4]);
  if (step == "ask" && argc >= 7) return AskForVersions(argc, argv);
  return 2;
}

int CheckMemberReads(const Options& o) {
  const std::optional<Account> a = AccountOf(o.member);
  const std::optional<Account> b = AccountOf(o.other_member);
  if (!Expect(a && b, "no users %s and %s", o.member.c_str(), o.other_member.c_str())) return 1;
  const fs::path s = o.sample;
  const fs::path away = s.parent_path();

  // Root with the members' group (theirs is zarn): a folder shared by them, or closed to them.
  const Account root_and_members{"root", 0, a->gid};
  // Backed up before the engine kept its record (it is removed, as after an upgrade).
  if (!MakeFolder(s, kRoot, 0755) || !MakeFolder(s / "a", *a, 0755) ||
      !MakeFolder(s / "b-open", *b, 0755) ||
      !MakeFile(s / "a/legacy.txt", "the first member's old notes\n", *a, 0600) ||
      !MakeFile(s / "b-open/legacy.txt", "the second member's old notes\n", *b, 0644) ||
      // Root's file left in the member's own folder (as sudo leaves them in homes), and another
      // member's private file in a folder everyone may write then.
      !MakeFile(s / "a/sudo-left.txt", "root's leftover in the member's folder\n", kRoot, 0600) ||
      !MakeFolder(s / "drop", kRoot, 0777) ||
      !MakeFile(s / "drop/notes.txt", "the second member's private notes\n", *b, 0600) ||
      // The member's own files in a folder its group shares and in its own subfolder there, in
      // its own folder closed to all others, and one it deletes.
      !MakeFolder(s / "team", root_and_members, 02770) ||
      !MakeFile(s / "team/notes.txt", "the first member's team notes\n", *a, 0600) ||
      !MakeFolder(s / "team/a-sub", *a, 0755) ||
      !MakeFile(s / "team/a-sub/own.txt", "the first member's own team file\n", *a, 0600) ||
      !MakeFolder(s / "a7", *a, 0700) ||
      !MakeFile(s / "a7/legacy.txt", "the first member's closed notes\n", *a, 0600) ||
      !MakeFile(s / "a/early-gone.txt", "the first member's deleted notes\n", *a, 0600)) {
    return 1;
  }
  demo::StatusReader status;
  if (!Expect(status.Connect(After(o.timeout_s)), "the status pipe did not answer") ||
      !demo::ConfigureEngine(o.user, o.password, demo::WindowsForm(s)) ||
      !BackUp(status, o, "backup before the record")) {
    return 1;
  }
  fs::remove(s / "a/early-gone.txt");
  for (const char* file : {"reads.dat", "reads.dat-wal", "reads.dat-shm"}) {
    fs::remove(fs::path(platform::EngineRecordFolder()) / file);
  }
  NextSecond();

  // A file of each kind the rule tells apart, and the folders the first member will exchange.
  const Bytes password = "the password is swordfish\n";
  if (!MakeFile(s / "a/private.txt", "the first member's diary\n", *a, 0600) ||
      !MakeFile(s / "a/public.txt", "the first member's notice\n", *a, 0644) ||
      !MakeFolder(s / "b", *b, 0700) ||
      !MakeFile(s / "b/diary.txt", "the second member's diary\n", *b, 0600) ||
      !MakeFile(s / "b-open/open.txt", "the second member's notice\n", *b, 0644) ||
      !MakeFolder(s / "root", kRoot, 0700) ||
      !MakeFile(s / "root/secret.txt", kRootSecret, kRoot, 0600) ||
      !MakeFile(s / "root/gone.txt", "root's, soon gone\n", kRoot, 0644) ||
      !MakeFolder(s / "root-open", kRoot, 0755) ||
      !MakeFile(s / "root-open/widened.txt", password, kRoot, 0600) ||
      !MakeFolder(s / "a/swap", *a, 0755) || !MakeFolder(s / "root-twin", kRoot, 0700) ||
      !MakeFile(s / "a7/new.txt", "the first member's closed new notes\n", *a, 0600) ||
      !MakeFile(s / "b-open/flip.txt", "the second member's notice\n", *b, 0644) ||
      // Open to others, closed to the members' group: the kernel stops the members there.
      !MakeFolder(s / "groupshut", root_and_members, 0705) ||
      !MakeFile(s / "groupshut/notice.txt", "root's notice, not for group zarn\n", kRoot, 0644) ||
      !MakeFile(s / "b-open/acl.txt", "the second member's notice, not for the first\n", *b,
                0644) ||
      !Expect(testing::DenyUserByAcl((s / "b-open/acl.txt").string(), a->uid),
              "cannot deny the first member the file by an ACL")) {
    return 1;
  }
  for (int i = 0; i < kSwappedFiles; ++i) {
    if (!MakeFile(s / "a/swap" / SwappedName(i), "the first member's " + SwappedName(i) + "\n", *a,
                  0644) ||
        !MakeFile(s / "root-twin" / SwappedName(i), kRootSecret, kRoot, 0600)) {
      return 1;
    }
  }
  const fs::path link = s / "a/swaplink";
  if (!Expect(symlink((s / "root-twin").c_str(), link.c_str()) == 0 &&
                  lchown(link.c_str(), a->uid, a->gid) == 0,
              "cannot place the member's link")) {
    return 1;
  }
  const int64_t password_time = demo::ModifiedTime(s / "root-open/widened.txt");
  const int64_t diary_time = demo::ModifiedTime(s / "a/private.txt");
  const int64_t notice_time = demo::ModifiedTime(s / "a/public.txt");
  if (!BackUp(status, o, "backup 2")) return 1;
  NextSecond();

  // The file made public; deletions by both members and by root. The first member puts files
  // of its own in place of root's leftover and of the other member's file (the record began
  // with backup 2), and root closes the folder that everyone could write. The second member's
  // notice turns private in a version that a release without the record makes (below).
  std::error_code error;
  if (!MakeFile(s / "root-open/widened.txt", "public now\n", kRoot, 0644)) return 1;
  fs::remove(s / "a/private.txt", error);
  fs::remove_all(s / "b", error);
  fs::remove(s / "root/gone.txt", error);
  fs::remove(s / "a/sudo-left.txt", error);
  fs::remove(s / "drop/notes.txt", error);
  if (!MakeFile(s / "a/sudo-left.txt", "the first member's own file\n", *a, 0600) ||
      !MakeFile(s / "drop/notes.txt", "the first member's notes\n", *a, 0600) ||
      !MakeFolder(s / "drop", kRoot, 0755) ||
      !MakeFile(s / "b-open/flip.txt", "the second member's secret\n", *b, 0600) ||
      !BackUp(status, o, "backup 3") || !ForgetRecordedVersion(VersionOf(s / "b-open/flip.txt"))) {
    return 1;
  }

  // Three backups while the member exchanges its folder with the link as fast as it can.
  for (int round = 1; round <= 3; ++round) {
    NextSecond();
    for (int i = 0; i < kSwappedFiles; ++i) {
      MakeFile(s / "a/swap" / SwappedName(i),
               "the first member's " + SwappedName(i) + ", round " + std::to_string(round) + "\n",
               *a, 0644);
    }
    MemberProcess swapper(a->name,
                          {kMemberReadsPart, "swap", (s / "a/swap").string(), link.string()});
    if (!Expect(swapper.WaitReady(After(o.timeout_s)), "the member's exchange did not start")) {
      return 1;
    }
    BackUpLeavingLinkedOut(status, o, ("backup while exchanging, round " + std::to_string(round)).c_str());
  }
  Expect(LogContains("a link stands on its path") ||
             LogContains("Failed to open file for backup: (40"),
         "no run met the link: the exchange proved nothing");
  NextSecond();
  // Paths a scan found below the folder while it was the real one may stand behind the link
  // now: those are told as left out until the next scan, never read through it.
  if (!BackUpLeavingLinkedOut(status, o, "backup after the exchanges")) return 1;

  // Nothing of root's folder went to the server under the member's names, and every file of the
  // member's did: root restores every version of every file below the member's folder.
  const fs::path all = away / "every-version";
  std::unique_ptr<Manifest> manifest = StoredManifest();
  RestoreRequest everything;
  const std::string member_folder = demo::WindowsForm(s / "a") + "\\";
  if (manifest) {
    manifest->ForEachFile([&](const ManifestFile& file) {
      if (file.GetPath().substr(0, member_folder.size()) != member_folder) return;
      for (const FileVersion& v : file.GetVersions()) {
        if (!v.IsLive()) continue;
        const std::string target =
            demo::WindowsForm(all / std::to_string(everything.items.size()));
        everything.items.emplace_back(std::string(file.GetPath()), target, v.GetSize(), false, 0,
                                      v.GetBackupTime(), 0);
      }
    });
  }
  int64_t id = 0;
  Expect(SendRestoreRequest(everything, &id), "root's restore of every version was refused");
  Restored(status, o, id, "root's restore of every version");
  for (size_t i = 0; i < everything.items.size(); ++i) {
    Bytes content;
    Expect(demo::ReadFile(all / std::to_string(i), &content) &&
               content.find("ROOT SECRET") == std::string::npos,
           "%s was backed up with root's content (or not restored)",
           everything.items[i].GetManifestPath().c_str());
  }
  for (int i = 0; i < kSwappedFiles; ++i) {
    Expect(!LiveVersions(s / "a/swap" / SwappedName(i)).empty(),
           "the member's %s was never backed up", SwappedName(i).c_str());
  }
  Say("  %zu versions below the member's folder, none with root's content\n",
      everything.items.size());

  // What each member may have, one request per case.
  const fs::path a_away = away / "first-member";
  const fs::path b_away = s / "b-open";
  if (!MakeFolder(a_away, *a, 0755)) return 1;
  const std::vector<StoredVersion> widened = LiveVersions(s / "root-open/widened.txt");
  if (!Expect(widened.size() == 2, "the widened file has %zu versions", widened.size())) return 1;
  struct Refusal {
    const char* what;
    const Account* asker;
    StoredVersion version;
    const char* told;  // "refused": it could not read it; "unrecorded": no record says who could
  };
  const Refusal refusals[] = {
      {"another member's private file below its closed folder, deleted", &*a,
       VersionOf(s / "b/diary.txt"), "refused"},
      {"a root-only file", &*a, VersionOf(s / "root/secret.txt"), "refused"},
      {"root's file below a closed folder, deleted", &*a, VersionOf(s / "root/gone.txt"),
       "refused"},
      {"the private version of a file made public later", &*a, widened.front(), "refused"},
      {"the first member's private file, asked for by the second", &*b,
       VersionOf(s / "a/private.txt"), "refused"},
      {"root's file below a folder open to others but closed to the members' group", &*a,
       VersionOf(s / "groupshut/notice.txt"), "refused"},
      {"another member's file with an ACL that denies the first", &*a,
       VersionOf(s / "b-open/acl.txt"), "refused"},
      {"another member's file backed up before the record", &*a,
       VersionOf(s / "b-open/legacy.txt"), "unrecorded"},
      {"root's file left in the member's folder before the record, its own there now", &*a,
       VersionOf(s / "a/sudo-left.txt", /*newest=*/false), "unrecorded"},
      {"another member's file in a folder then open to all, the member's own there now", &*a,
       VersionOf(s / "drop/notes.txt", /*newest=*/false), "unrecorded"},
      {"a version made private without the record (a downgrade), newer than its public one", &*a,
       VersionOf(s / "b-open/flip.txt"), "unrecorded"},
      {"its own file from before the record in a folder its group may write", &*a,
       VersionOf(s / "team/notes.txt"), "unrecorded"},
      {"its own file from before the record, deleted", &*a, VersionOf(s / "a/early-gone.txt"),
       "unrecorded"},
  };
  for (const Refusal& r : refusals) {
    const fs::path target = r.asker == &*a ? a_away : b_away;
    const Answer answer = AskAs(*r.asker, target, {r.version});
    Say("  %s: %s\n", r.what, answer.id == 0 ? answer.refusal.c_str() : "GIVEN");
    Expect(answer.id == 0 && answer.refusal == r.told, "%s was %s, not %s", r.what,
           answer.id == 0 ? answer.refusal.c_str() : "given", r.told);
    const std::string& path = r.version.manifest_path;
    const std::string name = path.substr(path.rfind('\\') + 1);
    Expect(!fs::exists(target / name), "%s: %s was made", r.what, (target / name).c_str());
  }
  // The first refusal of each kind is logged at once; the member's later ones of that kind
  // within the minute are counted in one line (what a member can repeat is never a line each).
  Expect(LogContains("it could not read " + VersionOf(s / "b/diary.txt").manifest_path + " (13)"),
         "the engine did not log the other member's private file refused");
  Expect(LogContains(VersionOf(s / "b-open/legacy.txt").manifest_path +
                     " was backed up before this machine recorded who could read each version "
                     "(root can restore it)"),
         "the engine did not log why the file from before the record was refused");
  Expect(LogContains(VersionOf(s / "b-open/flip.txt").manifest_path +
                     " was backed up without a record of who could read it (root can restore it)"),
         "the engine did not log why the version without a record was refused");

  // The server sends an older version in place of the one asked for (a member holds the
  // account's password and may have removed that one): judged by the public version, the
  // member never gets the private one.
  std::string older = widened.front().manifest_path + "|" + std::to_string(password_time) + "\n" +
                      std::to_string(widened.front().size) + "\n" +
                      std::string(static_cast<size_t>(widened.front().size), 'x') + "DONE\n";
  std::string escaped;
  for (char c : older) escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
  if (!Expect(demo::WriteFile(o.script, "restore reply " + escaped + "\n"),
              "cannot write the server's script")) {
    return 1;
  }
  Restored(status, o, AskAs(*a, a_away, {widened.back()}).id,
           "the public version, the private one sent in its place", RESULT_RESTORE_REFUSED);
  demo::WriteFile(o.script, "");
  Expect(!fs::exists(a_away / "widened.txt"), "the version sent in place of the one asked was placed");
  Expect(LogContains("Zarn servers sent a version other than the one asked for"),
         "the engine did not log the version sent in place of the one asked");

  // The first member's own files (one deleted: in place), another's it could read, the public
  // version, and its own file from before the record.
  Restored(status, o, AskAs(*a, {}, {VersionOf(s / "a/private.txt")}),
           "its own deleted file in place");
  ExpectRestored(s / "a/private.txt", "the first member's diary\n", a->uid, 0600, diary_time);
  Restored(status, o,
           AskAs(*a, a_away,
                 {VersionOf(s / "a/public.txt"), VersionOf(s / "b-open/open.txt"), widened.back(),
                  VersionOf(s / "a/legacy.txt")}),
           "what the first member could read, to its own folder");
  ExpectRestored(a_away / "public.txt", "the first member's notice\n", a->uid, 0644, notice_time);
  ExpectRestored(a_away / "open.txt", "the second member's notice\n", a->uid, 0644);
  ExpectRestored(a_away / "widened.txt", "public now\n", a->uid, 0644);
  ExpectRestored(a_away / "legacy.txt", "the first member's old notes\n", a->uid, 0600);
  // The second member's own diary, deleted with its folder.
  Restored(status, o, AskAs(*b, b_away, {VersionOf(s / "b/diary.txt")}),
           "the second member's own deleted file");
  ExpectRestored(b_away / "diary.txt", "the second member's diary\n", b->uid, 0600);
  // The first member's own files in its folder closed to all (from before the record and
  // since), in its own subfolder of the shared folder, and its file in place of root's.
  const fs::path a_more = away / "first-member-more";
  if (!MakeFolder(a_more, *a, 0755)) return 1;
  Restored(status, o,
           AskAs(*a, a_more,
                 {VersionOf(s / "a7/legacy.txt"), VersionOf(s / "a7/new.txt"),
                  VersionOf(s / "team/a-sub/own.txt"), VersionOf(s / "a/sudo-left.txt")}),
           "the first member's own files in closed and shared folders");
  ExpectRestored(a_more / "legacy.txt", "the first member's closed notes\n", a->uid, 0600);
  ExpectRestored(a_more / "new.txt", "the first member's closed new notes\n", a->uid, 0600);
  ExpectRestored(a_more / "own.txt", "the first member's own team file\n", a->uid, 0600);
  ExpectRestored(a_more / "sudo-left.txt", "the first member's own file\n", a->uid, 0600);

  // Root has its own file back, with its time, and every version refused to the members.
  const fs::path root_away = away / "root-restored";
  if (!MakeFolder(root_away, kRoot, 0700)) return 1;
  id = demo::QueueRestore(
      {{"widened.txt", widened.front()},
       {"sudo-left.txt", VersionOf(s / "a/sudo-left.txt", /*newest=*/false)},
       {"drop-notes.txt", VersionOf(s / "drop/notes.txt", /*newest=*/false)},
       {"flip.txt", VersionOf(s / "b-open/flip.txt")},
       {"notice.txt", VersionOf(s / "groupshut/notice.txt")},
       {"acl.txt", VersionOf(s / "b-open/acl.txt")}},
      demo::WindowsForm(root_away));
  Restored(status, o, id, "root's restore");
  ExpectRestored(root_away / "widened.txt", password, 0, 0600, password_time);
  ExpectRestored(root_away / "sudo-left.txt", "root's leftover in the member's folder\n", 0, 0600);
  ExpectRestored(root_away / "drop-notes.txt", "the second member's private notes\n", 0, 0600);
  ExpectRestored(root_away / "flip.txt", "the second member's secret\n", 0, 0600);
  ExpectRestored(root_away / "notice.txt", "root's notice, not for group zarn\n", 0, 0644);
  ExpectRestored(root_away / "acl.txt", "the second member's notice, not for the first\n", 0, 0600);
  return Failures() == 0 ? 0 : 1;
}

}  // namespace zarn::service_check
