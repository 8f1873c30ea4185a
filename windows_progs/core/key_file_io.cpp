#include "core/key_file_io.h"

#include <cerrno>
#include <memory>

#include "platform/file_registry.h"
#include "platform/file_system.h"

namespace zarn {

std::optional<std::vector<uint8_t>> ReadKeyFilePrefix(const std::string& path, size_t max_bytes) {
  platform::OpenOptions options;
  options.access = platform::FileAccess::kRead;
  options.disposition = platform::FileDisposition::kOpenExisting;
  options.no_follow = true;
  options.regular_only = true;
  std::unique_ptr<platform::File> file;
  if (platform::CurrentFileSystem().Open(path, options, &file) != 0) return std::nullopt;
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
  const bool shared = readers == KeyFileReaders::kGroup;
  if (!error) error = fs.SetMode(temp, shared ? 0640 : 0600);
  if (!error && shared) {
    if (std::optional<gid_t> group = platform::SharedGroupId())
      fs.SetOwner(temp, -1, static_cast<int64_t>(*group));  // best effort: members may not chown
  }
  if (!error) error = fs.Rename(temp, path, replace);
  if (error) fs.Delete(temp);
  return error;
}

}  // namespace zarn
