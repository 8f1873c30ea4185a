/*
 * Maps a device-and-path key to a row id under one mutex, and ties the whole map to one generation
 * value: a new generation empties the map before it is used again.
 */
#include "core/file_id_cache.h"

namespace zarn {

// Device "C" and path "\a.txt" give "C|\a.txt"; the separator keeps pairs such as ("ab","c") and
// ("a","bc") apart.
std::string FileIdCache::Key(std::string_view device, std::string_view path) {
  std::string key;
  key.reserve(device.size() + 1 + path.size());
  key.append(device);
  key += '|';
  key.append(path);
  return key;
}

std::optional<int64_t> FileIdCache::Find(const std::string& key) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = ids_.find(key);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void FileIdCache::Put(const std::string& key, int64_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  ids_[key] = id;
}

void FileIdCache::Erase(const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  ids_.erase(key);
}

void FileIdCache::Clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  ids_.clear();
}

void FileIdCache::SyncGeneration(int64_t generation) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The first call always clears, because generation_ starts empty and compares unequal to any
  // value; the map is empty then anyway.
  if (generation_ != generation) ids_.clear();
  generation_ = generation;
}

size_t FileIdCache::Size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return ids_.size();
}

FileIdCache& ProcessFileIdCache() {
  static FileIdCache* cache = new FileIdCache();  // never destroyed: threads may outlive main
  return *cache;
}

}  // namespace zarn
