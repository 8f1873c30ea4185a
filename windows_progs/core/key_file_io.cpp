#include "core/key_file_io.h"

#include <cerrno>
#include <memory>

#include "platform/clock.h"
#include "platform/file_registry.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

constexpr int64_t kLockPollMs = 10;

// Takes the lock, waiting up to kKeyFileLockWaitMs: 0, EWOULDBLOCK when it is still held, or
// ENOTSUP where files have no locks.
int LockWaiting(platform::File& file, platform::FileLock lock) {
  platform::Clock& clock = platform::CurrentClock();
  const int64_t until = clock.TickMs() + kKeyFileLockWaitMs;
  for (;;) {
    const int error = file.TryLock(lock);
    if (error != EWOULDBLOCK || clock.TickMs() >= until) return error;
    clock.SleepMs(kLockPollMs);
  }
}

// Writes bytes over the file at path (see WriteKeyFile).
int RewriteInPlace(platform::FileSystem& fs, const std::string& path, const std::vector<uint8_t>& bytes) {
  platform::OpenOptions options;
  options.access = platform::FileAccess::kWrite;
  options.disposition = platform::FileDisposition::kOpenExisting;
  options.owner = platform::FileOwner::kProcessOrGroup;
  std::unique_ptr<platform::File> file;
  if (int error = fs.Open(path, options, &file)) return error;
  platform::FileInfo info;
  if (int error = file->Stat(&info)) return error;
  if ((info.mode & 07) != 0) return EPERM;  // other accounts would read the key
  if (int error = LockWaiting(*file, platform::FileLock::kExclusive); error != 0 && error != ENOTSUP)
    return error;
  int error = file->Write(bytes.data(), bytes.size());
  if (!error) error = file->Truncate(static_cast<int64_t>(bytes.size()));
  file->TryLock(platform::FileLock::kUnlock);  // readers see the whole key now; the sync may take long
  if (!error) error = file->Sync();
  const int closed = file->Close();
  return error ? error : closed;
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadKeyFilePrefix(const std::string& path, size_t max_bytes,
                                                      KeyFileLinks links) {
  platform::OpenOptions options;
  options.access = platform::FileAccess::kRead;
  options.disposition = platform::FileDisposition::kOpenExisting;
  options.no_follow = true;
  options.regular_only = true;
  std::unique_ptr<platform::File> file;
  if (platform::CurrentFileSystem().Open(path, options, &file) != 0) return std::nullopt;
  platform::FileInfo info;
  if (file->Stat(&info) != 0 || (links == KeyFileLinks::kSingle && info.links != 1)) return std::nullopt;
  // Only a file the group may write is rewritten in place. Without the lock after the wait, read
  // all the same (see kKeyFileLockWaitMs).
  if ((info.mode & 020) != 0) LockWaiting(*file, platform::FileLock::kShared);
  std::vector<uint8_t> bytes(max_bytes);
  size_t done = 0;
  while (done < max_bytes) {
    size_t got = 0;
    if (file->Read(bytes.data() + done, max_bytes - done, &got) != 0) return std::nullopt;
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  return bytes;
}

int WriteKeyFile(const std::string& path, const std::vector<uint8_t>& bytes, bool replace,
                 KeyFileReaders readers) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  size_t cut = path.rfind('\\');
  if (cut == std::string::npos) return EINVAL;
  std::string folder = path.substr(0, cut);
  if (folder.size() == 2 && folder[1] == ':') folder += '\\';  // "C:" alone is not the root

  std::string temp;
  if (int error = fs.CreateTempFile(folder, &temp)) return error;
  int error = 0;
  {
    platform::OpenOptions options;
    options.access = platform::FileAccess::kWrite;
    options.disposition = platform::FileDisposition::kOpenExisting;
    options.no_follow = true;
    std::unique_ptr<platform::File> file;
    error = fs.Open(temp, options, &file);
    if (!error) error = file->Write(bytes.data(), bytes.size());
    if (!error) error = file->Sync();
    if (file) {
      int closed = file->Close();
      if (!error) error = closed;
    }
  }
  const bool shared = readers != KeyFileReaders::kOwnerOnly;
  if (!error) error = fs.SetMode(temp, readers == KeyFileReaders::kGroupWriters ? 0660 : shared ? 0640 : 0600);
  if (!error && shared) {
    if (std::optional<gid_t> group = platform::SharedGroupId())
      fs.SetOwner(temp, -1, static_cast<int64_t>(*group));  // best effort: members may not chown
  }
  if (!error) error = fs.Rename(temp, path, replace);
  if (error == 0) return 0;
  fs.Delete(temp);
  // The folder is sticky: another member's file is not ours to replace, only to write.
  if (error == EPERM && replace && readers == KeyFileReaders::kGroupWriters)
    return RewriteInPlace(fs, path, bytes);
  return error;
}

}  // namespace zarn
