#include "brivane/restore_read_rights.h"

#include <cerrno>
#include <optional>

#include "brivane/read_rights_record.h"
#include "core/log.h"
#include "core/machine_id.h"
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

// The requester owns the regular file at path now, in a folder that only its owner may write,
// and that owner is root or the requester.
bool OwnsFileNow(const std::string& path, uint32_t uid) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  platform::FileInfo file;
  platform::FileInfo folder;
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos || fs.StatWalked(path, &file) != 0 ||
      fs.StatWalked(slash < 3 ? path.substr(0, slash + 1) : path.substr(0, slash), &folder) != 0) {
    return false;
  }
  constexpr uint32_t kNotAFile =
      platform::kAttrDirectory | platform::kAttrReparsePoint | platform::kAttrDevice;
  return (file.attributes & kNotAFile) == 0 && file.owner == uid &&
         (folder.attributes & platform::kAttrDirectory) != 0 &&
         (folder.mode & kOthersWrite) == 0 && (folder.owner == 0 || folder.owner == uid);
}

// Whether the user may have whatever the server gives for the item.
bool MayHaveVersion(ReadRightsRecord& record, const RestoreItem& item,
                    const platform::UserIdentity& user, bool* unreadable) {
  const std::optional<uint32_t> when = BackupTime(item.GetTimestamp());
  RecordedVersions found;
  if (!when) return false;
  if (!record.Find(item.GetManifestPath(), *when, &found)) {
    *unreadable = true;
    return false;
  }
  for (const ReadRights& rights : found.rights) {
    if (!CouldRead(rights, user)) return false;
  }
  switch (found.before) {
    case RecordedVersions::Before::kNothing:
      return true;
    case RecordedVersions::Before::kUnrecorded:
      return OwnsFileNow(item.GetManifestPath(), user.uid);
    case RecordedVersions::Before::kUnknown:
      return false;
  }
  return false;
}

}  // namespace

bool RequesterMayHaveFiles(const RestoreRequest& request, uint32_t requester_uid) {
  if (requester_uid == 0) return true;
  auto refuse = [&](const char* reason) {
    LogError("Refused restore request from user %u: %s", static_cast<unsigned>(requester_uid),
             reason);
    return false;
  };
  std::optional<platform::UserIdentity> user = platform::LookUpUserIdentity(requester_uid);
  if (!user) return refuse("it has no account");
  if (!request.machine_id.empty() && request.machine_id != GetMachineId()) {
    return refuse("it asks for another machine's files");
  }
  ReadRightsRecord record;
  if (!record.ok()) return refuse("who could read its files is not known");
  size_t refused = 0;
  for (const RestoreItem& item : request.items) {
    bool unreadable = false;
    if (MayHaveVersion(record, item, *user, &unreadable)) continue;
    if (unreadable) return refuse("who could read its files is not known");
    if (++refused <= kMaxRefusedFileLines) {
      LogError("Refused restore request from user %u: it could not read %s (%d)",
               static_cast<unsigned>(requester_uid), item.GetManifestPath().c_str(), EACCES);
    }
  }
  if (refused > kMaxRefusedFileLines) {
    LogError("Refused restore request from user %u: and %zu more files it could not read",
             static_cast<unsigned>(requester_uid), refused - kMaxRefusedFileLines);
  }
  return refused == 0;
}

uint32_t RestoredFileMode(ReadRightsRecord* record, const std::string& path, int64_t when) {
  const std::optional<uint32_t> time = BackupTime(when);
  RecordedVersions found;
  if (record == nullptr || !time || !record->Find(path, *time, &found) || found.rights.empty()) {
    return kUnrecordedFileMode;
  }
  uint32_t mode = 0777;
  for (const ReadRights& rights : found.rights) mode &= rights.mode;
  if (found.before != RecordedVersions::Before::kNothing) mode &= kUnrecordedFileMode;
  return mode;
}

}  // namespace zarn
