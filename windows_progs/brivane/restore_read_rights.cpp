#include "brivane/restore_read_rights.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brivane/read_rights_record.h"
#include "core/counted_log.h"
#include "core/log.h"
#include "core/machine_id.h"
#include "core/result_codes.h"
#include "platform/file_system.h"
#include "platform/user_identity.h"

namespace zarn {
namespace {

// Group or others may write: a member of that group could have put its own file there.
constexpr uint32_t kOthersWrite = 0022;

// The time stamp as the server reads it, when it is one.
std::optional<uint32_t> BackupTime(int64_t when) {
  if (when < 0 || when > int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<uint32_t>(when);
}

// The requester's regular file at path has been there since before the record began (began,
// this machine's clock; nullopt: nothing recorded yet) and since the version of `when` was
// backed up, in a folder that only its owner may write, and that owner is root or the
// requester. Born later, it is another file than the one backed up under its name.
bool OwnsFileSinceBefore(const std::string& path, uint32_t uid, int64_t when,
                         std::optional<int64_t> began) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  platform::FileInfo file;
  platform::FileInfo folder;
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos || fs.StatWalked(path, &file) != 0 ||
      fs.StatWalked(slash < 3 ? path.substr(0, slash + 1) : path.substr(0, slash), &folder) != 0) {
    return false;
  }
  // Without a birth time, the last change: no file changes before it is born.
  const int64_t born = file.has_creation_time ? file.creation_time : file.change_time;
  constexpr uint32_t kNotAFile =
      platform::kAttrDirectory | platform::kAttrReparsePoint | platform::kAttrDevice;
  return (file.attributes & kNotAFile) == 0 && file.owner == uid && born <= when &&
         (!began || born < *began) && (folder.attributes & platform::kAttrDirectory) != 0 &&
         (folder.mode & kOthersWrite) == 0 && (folder.owner == 0 || folder.owner == uid);
}

enum class Verdict {
  kGiven,
  kUnreadable,      // the record says the requester could not read it
  kBeforeRecord,    // backed up before the record began, and not the requester's file since
  kNoRow,           // backed up since without a row of its own (or none named)
  kUnsized,         // its row holds no size and time to check the server's reply by
  kRecordUnknown,   // the record could not be read
};

// The version's own row holds no size and time to tell the reply for it from another version's.
bool Unsized(const RecordedVersions& found) {
  return !found.versions.empty() && found.versions.front().size < 0;
}

// What the server may send for the version of path backed up at `when`: the versions Find
// gives, and for a version recorded without a size every older one (a member may remove
// versions on the server, which then sends one of those, and no check tells it apart).
bool MaySend(ReadRightsRecord& record, const std::string& path, uint32_t when,
             RecordedVersions* found) {
  if (!record.Find(path, when, found)) return false;
  return !Unsized(*found) || record.Find(path, when, found, ReadRightsRecord::Reach::kEveryOlder);
}

Verdict Judge(ReadRightsRecord& record, const RestoreItem& item,
              const platform::UserIdentity& user) {
  const std::optional<uint32_t> when = BackupTime(item.GetTimestamp());
  if (!when) return Verdict::kNoRow;
  RecordedVersions found;
  if (!record.Find(item.GetManifestPath(), *when, &found)) return Verdict::kRecordUnknown;
  for (const RecordedVersion& version : found.versions) {
    if (!CouldRead(version.rights, user)) return Verdict::kUnreadable;
  }
  // Without a size, given only when whatever the server may send in its place is the
  // requester's to read too.
  if (Unsized(found)) {
    if (!MaySend(record, item.GetManifestPath(), *when, &found)) return Verdict::kRecordUnknown;
    for (const RecordedVersion& version : found.versions) {
      if (!CouldRead(version.rights, user)) return Verdict::kUnsized;
    }
    const bool older_given =
        found.before == RecordedVersions::Before::kNothing ||
        (found.before == RecordedVersions::Before::kUnrecorded &&
         OwnsFileSinceBefore(item.GetManifestPath(), user.uid, *when, found.began));
    return older_given ? Verdict::kGiven : Verdict::kUnsized;
  }
  switch (found.before) {
    case RecordedVersions::Before::kNothing:
      return Verdict::kGiven;
    case RecordedVersions::Before::kUnrecorded:
      return OwnsFileSinceBefore(item.GetManifestPath(), user.uid, *when, found.began)
                 ? Verdict::kGiven
                 : Verdict::kBeforeRecord;
    case RecordedVersions::Before::kUnknown:
      return Verdict::kNoRow;
  }
  return Verdict::kNoRow;
}

}  // namespace

int32_t JudgeRestoreRequest(const RestoreRequest& request, uint32_t requester_uid) {
  if (requester_uid == 0) return RESULT_OK;
  const unsigned uid = requester_uid;
  auto refuse = [&](const char* reason) {
    LogCounted(LOG_ERROR, reason, "Refused restore request from user %u: %s", uid, reason);
    return RESULT_RESTORE_REFUSED;
  };
  std::optional<platform::UserIdentity> user = platform::LookUpUserIdentity(requester_uid);
  if (!user) return refuse("it has no account");
  if (!request.machine_id.empty() && request.machine_id != GetMachineId()) {
    return refuse("it asks for another machine's files");
  }
  ReadRightsRecord record;
  if (!record.ok()) return refuse("who could read its files is not known");
  size_t named = 0;
  size_t unreadable = 0;
  size_t unrecorded = 0;
  // Files refused beyond the lines that name them, by kind.
  size_t more_unreadable = 0;
  size_t more_unrecorded = 0;
  // The request's lines are one occurrence, of the kind of its first line.
  std::vector<std::string> lines;
  const char* kind = nullptr;
  auto add = [&](const char* line_kind, std::string line) {
    if (!kind) kind = line_kind;
    lines.push_back(std::move(line));
  };
  for (const RestoreItem& item : request.items) {
    const Verdict verdict = Judge(record, item, *user);
    if (verdict == Verdict::kGiven) continue;
    if (verdict == Verdict::kRecordUnknown) return refuse("who could read its files is not known");
    const bool could_not_read = verdict == Verdict::kUnreadable;
    ++(could_not_read ? unreadable : unrecorded);
    if (++named > kMaxRefusedFileLines) {
      ++(could_not_read ? more_unreadable : more_unrecorded);
      continue;
    }
    const char* path = item.GetManifestPath().c_str();
    if (could_not_read) {
      add("could not read",
          FormatLogText("Refused restore request from user %u: it could not read %s (%d)", uid,
                        path, EACCES));
    } else if (verdict == Verdict::kBeforeRecord) {
      add("backed up before the record",
          FormatLogText("Refused restore request from user %u: %s was backed up before this "
                        "machine recorded who could read each version (root can restore it)",
                        uid, path));
    } else if (verdict == Verdict::kUnsized) {
      add("recorded without size",
          FormatLogText("Refused restore request from user %u: %s was recorded without the size "
                        "and time that its restore is checked by (root can restore it)",
                        uid, path));
    } else {
      add("backed up without a record",
          FormatLogText("Refused restore request from user %u: %s was backed up without a record "
                        "of who could read it (root can restore it)",
                        uid, path));
    }
  }
  if (more_unreadable > 0) {
    lines.push_back(
        FormatLogText("Refused restore request from user %u: and %zu more files it could not read",
                      uid, more_unreadable));
  }
  if (more_unrecorded > 0) {
    lines.push_back(
        FormatLogText("Refused restore request from user %u: and %zu more files only root may have",
                      uid, more_unrecorded));
  }
  if (kind) LogCountedLines(LOG_ERROR, kind, std::move(lines));
  if (unreadable > 0) return RESULT_RESTORE_REFUSED;
  return unrecorded > 0 ? RESULT_RESTORE_UNRECORDED : RESULT_OK;
}

std::optional<std::vector<JudgedContent>> JudgedContents(ReadRightsRecord* record,
                                                         const RestoreItem& item) {
  const std::optional<uint32_t> when = BackupTime(item.GetTimestamp());
  RecordedVersions found;
  if (record == nullptr || !when || !record->Find(item.GetManifestPath(), *when, &found)) {
    return std::vector<JudgedContent>();
  }
  if (found.versions.empty()) {
    if (found.before == RecordedVersions::Before::kUnrecorded) return std::nullopt;
    return std::vector<JudgedContent>();
  }
  // Judged by every version the server may send in its place: any of them may be placed.
  if (Unsized(found)) return std::nullopt;
  std::vector<JudgedContent> contents;
  for (const RecordedVersion& version : found.versions) {
    if (version.size >= 0) contents.push_back({version.modified, version.size});
  }
  return contents;
}

uint32_t RestoredFileMode(ReadRightsRecord* record, const std::string& path, int64_t when) {
  const std::optional<uint32_t> time = BackupTime(when);
  RecordedVersions found;
  if (record == nullptr || !time || !MaySend(*record, path, *time, &found) ||
      found.versions.empty()) {
    return kUnrecordedFileMode;
  }
  uint32_t mode = 0777;
  for (const RecordedVersion& version : found.versions) mode &= version.rights.mode;
  if (found.before != RecordedVersions::Before::kNothing) mode &= kUnrecordedFileMode;
  return mode;
}

}  // namespace zarn
