// The filter-log parser's process-wide cache from a logged file (device and path as the log
// names them) to the id of its files row in the ChangeDatabase, so that repeated writes to one
// file cost one insert each. It lives across passes; whoever removes or rewrites files rows
// (the change-database cleaners, a writer that does not commit) empties it, since a cached id
// must always name an existing row. Rows another process removes are noticed through the
// database's generation: the writer hands it to SyncGeneration before it uses the cache.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zarn {

class FileIdCache {
 public:
  FileIdCache() : ids_(100) {}
  FileIdCache(const FileIdCache&) = delete;
  FileIdCache& operator=(const FileIdCache&) = delete;

  // The key of a logged file; "|" cannot occur in either field of a log line.
  static std::string Key(std::string_view device, std::string_view path);

  std::optional<int64_t> Find(const std::string& key) const;
  void Put(const std::string& key, int64_t id);
  void Erase(const std::string& key);
  void Clear();
  size_t Size() const;
  // Empties the cache when the ids in it were read under another generation of the change
  // database, and remembers this one.
  void SyncGeneration(int64_t generation);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int64_t> ids_;
  std::optional<int64_t> generation_;
};

// The one cache of the process.
FileIdCache& ProcessFileIdCache();

}  // namespace zarn
