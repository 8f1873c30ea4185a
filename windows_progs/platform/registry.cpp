/*
 * Implements the registry helpers: an in-memory store for tests, the choice of the store in force,
 * and the encoding and decoding of Windows value byte images. MemoryRegistry keeps every key in
 * one flat map from lower-cased path to key, so nesting exists only in the path text, and each
 * call holds the single mutex for its whole run. CurrentRegistry hands out an installed override
 * first, otherwise one FileRegistry per registry folder. The typed helpers go through
 * CurrentRegistry; writers create a missing key before setting the value.
 */
#include "platform/registry.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/file_registry.h"
#include "platform/system_root.h"
#include "platform/utf16.h"

namespace zarn::platform {
namespace {

// Folds ASCII letters only; other bytes pass unchanged, so comparison ignores case just for ASCII.
std::string Lower(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string TrimKey(std::string key) {
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

// A path with no backslash, such as a bare hive name, has an empty parent, which ends the walk in
// CreateKey.
std::string ParentOf(const std::string& key) {
  size_t cut = key.rfind('\\');
  return cut == std::string::npos ? std::string() : key.substr(0, cut);
}

// Set by ScopedRegistryOverride; it is atomic so that CurrentRegistry can read it from any thread
// without a lock.
std::atomic<Registry*> g_override{nullptr};

}  // namespace

struct MemoryRegistry::Impl {
  struct Key {
    std::string name;                                           // display path
    // The map is keyed by lower-cased name for lookup, while the pair keeps the spelling last
    // written, for listing.
    std::map<std::string, std::pair<std::string, RegValue>> values;  // lower name -> (name, value)
  };
  std::mutex lock;
  std::map<std::string, Key> keys;  // lower path -> key
};

MemoryRegistry::MemoryRegistry() : impl_(std::make_unique<Impl>()) {}
MemoryRegistry::~MemoryRegistry() = default;

bool MemoryRegistry::KeyExists(const std::string& key) {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->keys.count(Lower(TrimKey(key))) > 0;
}

bool MemoryRegistry::CreateKey(const std::string& key) {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::string path = TrimKey(key);
  // Walks up through the parents, adding each missing one with its given spelling, and stops at
  // the first key that exists, because its parents were added with it. Example: "HKLM\A\B" in an
  // empty store adds "hklm\a\b", "hklm\a" and "hklm".
  while (!path.empty()) {
    std::string lower = Lower(path);
    if (impl_->keys.count(lower)) break;
    impl_->keys[lower].name = path;
    path = ParentOf(path);
  }
  // Nothing here can be refused: there are no permissions and no I/O.
  return true;
}

bool MemoryRegistry::DeleteKey(const std::string& key) {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::string lower = Lower(TrimKey(key));
  if (!impl_->keys.count(lower)) return false;
  for (auto it = impl_->keys.begin(); it != impl_->keys.end();) {
    // Removes the key and its descendants; matching on lower + "\\" keeps a sibling such as
    // "hklm\ab" when "hklm\a" goes.
    if (it->first == lower || it->first.rfind(lower + "\\", 0) == 0)
      it = impl_->keys.erase(it);
    else
      ++it;
  }
  return true;
}

std::optional<RegValue> MemoryRegistry::QueryValue(const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto k = impl_->keys.find(Lower(TrimKey(key)));
  if (k == impl_->keys.end()) return std::nullopt;
  auto v = k->second.values.find(Lower(name));
  if (v == k->second.values.end()) return std::nullopt;
  // The value is copied into the result, so the caller keeps it after the lock is released.
  return v->second.second;
}

bool MemoryRegistry::SetValue(const std::string& key, const std::string& name, const RegValue& value) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto k = impl_->keys.find(Lower(TrimKey(key)));
  if (k == impl_->keys.end()) return false;
  // A name that differs only in ASCII case replaces the old value, and the stored spelling becomes
  // this call's.
  k->second.values[Lower(name)] = {name, value};
  return true;
}

bool MemoryRegistry::DeleteValue(const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto k = impl_->keys.find(Lower(TrimKey(key)));
  if (k == impl_->keys.end()) return false;
  return k->second.values.erase(Lower(name)) > 0;
}

bool MemoryRegistry::DeleteValueIf(const std::string& key, const std::string& name,
                                   const RegValue& seen) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto k = impl_->keys.find(Lower(TrimKey(key)));
  if (k == impl_->keys.end()) return false;
  auto v = k->second.values.find(Lower(name));
  // The comparison and the erase run under one hold of the lock, which makes the call a single
  // step.
  if (v == k->second.values.end() || !(v->second.second == seen)) return false;
  k->second.values.erase(v);
  return true;
}

std::vector<std::string> MemoryRegistry::ListValueNames(const std::string& key) {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::vector<std::string> names;
  auto k = impl_->keys.find(Lower(TrimKey(key)));
  if (k != impl_->keys.end())
    for (const auto& [lower, entry] : k->second.values) names.push_back(entry.first);
  return names;
}

std::vector<std::string> MemoryRegistry::ListSubkeys(const std::string& key) {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::vector<std::string> names;
  std::string prefix = Lower(TrimKey(key)) + "\\";
  for (const auto& [lower, entry] : impl_->keys) {
    // Only direct children are listed. Example: for "HKLM", the key "hklm\software" is listed as
    // "Software", but "hklm\software\zarn" is not.
    if (lower.rfind(prefix, 0) == 0 && lower.find('\\', prefix.size()) == std::string::npos)
      names.push_back(entry.name.substr(prefix.size()));
  }
  return names;
}

Registry& CurrentRegistry() {
  // An installed override wins over the file store.
  if (Registry* r = g_override.load(std::memory_order_acquire)) return *r;
  // The store follows ZARN_ROOT, so a test that moves the system root gets a fresh store. Stores
  // are kept for the life of the process: callers may hold the reference.
  static std::mutex lock;
  // The map is never deleted, so its stores are not destroyed during static destruction either.
  static auto* stores = new std::map<std::string, std::unique_ptr<FileRegistry>>;
  // Read before taking the lock; each distinct folder gets its own store, created on first use.
  std::string folder = RegistryFolder();
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<FileRegistry>& store = (*stores)[folder];
  if (!store) store = std::make_unique<FileRegistry>(folder);
  return *store;
}

ScopedRegistryOverride::ScopedRegistryOverride(Registry& registry)
    : previous_(g_override.exchange(&registry, std::memory_order_acq_rel)) {}
ScopedRegistryOverride::~ScopedRegistryOverride() {
  g_override.store(previous_, std::memory_order_release);
}

RegValue MakeStringValue(const std::string& utf8, RegType type) {
  RegValue v;
  v.type = type;
  v.bytes = EncodeUtf16Le(utf8);
  // Two zero bytes make the terminating unit: "ab" becomes 61 00 62 00 00 00.
  v.bytes.push_back(0);
  v.bytes.push_back(0);
  return v;
}

RegValue MakeDwordValue(uint32_t value) {
  RegValue v;
  v.type = RegType::kDword;
  // Least significant byte first: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) v.bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return v;
}

RegValue MakeQwordValue(uint64_t value) {
  RegValue v;
  v.type = RegType::kQword;
  for (int i = 0; i < 8; ++i) v.bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return v;
}

std::string StringFromImage(const std::vector<uint8_t>& bytes) {
  size_t end = 0;
  while (end + 1 < bytes.size() && (bytes[end] != 0 || bytes[end + 1] != 0)) end += 2;
  return DecodeUtf16Le(bytes.data(), end);
}

namespace {
// An unset name or an empty pair "%%" keeps its first percent sign as text, and scanning goes on
// from the next character, so the closing sign may open another pair. Example: with HOME=/root,
// "%HOME%\x" gives "/root\x".
std::string ExpandEnvironment(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      size_t close = text.find('%', i + 1);
      if (close != std::string::npos && close > i + 1) {
        std::string name = text.substr(i + 1, close - i - 1);
        if (const char* value = std::getenv(name.c_str())) {
          out += value;
          i = close;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}
}  // namespace

std::optional<std::string> StringOfValue(const RegValue& value) {
  // Both string types stop at the first zero unit; only the expandable type has %NAME% replaced.
  if (value.type == RegType::kString) return StringFromImage(value.bytes);
  if (value.type == RegType::kExpandString) return ExpandEnvironment(StringFromImage(value.bytes));
  return std::nullopt;
}

std::optional<uint32_t> DwordOfValue(const RegValue& value) {
  // Any other type, or a size other than 4, gives nullopt rather than a partial number.
  if (value.type != RegType::kDword || value.bytes.size() != 4) return std::nullopt;
  const std::vector<uint8_t>& b = value.bytes;
  // b[3] is widened first so that shifting it by 24 stays in unsigned arithmetic.
  return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                               (static_cast<uint32_t>(b[3]) << 24));
}

std::optional<std::string> ReadRegString(const std::string& key, const std::string& name) {
  std::optional<RegValue> v = CurrentRegistry().QueryValue(key, name);
  // nullopt both when the value is missing and when it has another type.
  return v ? StringOfValue(*v) : std::nullopt;
}

std::optional<uint32_t> ReadRegDword(const std::string& key, const std::string& name) {
  std::optional<RegValue> v = CurrentRegistry().QueryValue(key, name);
  return v ? DwordOfValue(*v) : std::nullopt;
}

std::optional<std::vector<uint8_t>> ReadRegBinary(const std::string& key, const std::string& name) {
  std::optional<RegValue> v = CurrentRegistry().QueryValue(key, name);
  if (!v) return std::nullopt;
  // The raw bytes come back for a value of any type, not only binary ones.
  return v->bytes;
}

namespace {
bool SetCreating(const std::string& key, const std::string& name, const RegValue& value) {
  Registry& r = CurrentRegistry();
  // SetValue needs an existing key, so a missing one is created first, with its parents.
  if (!r.KeyExists(key) && !r.CreateKey(key)) return false;
  return r.SetValue(key, name, value);
}
}  // namespace

bool WriteRegString(const std::string& key, const std::string& name, const std::string& text, RegType type) {
  return SetCreating(key, name, MakeStringValue(text, type));
}
bool WriteRegDword(const std::string& key, const std::string& name, uint32_t value) {
  return SetCreating(key, name, MakeDwordValue(value));
}
bool WriteRegBinary(const std::string& key, const std::string& name, const std::vector<uint8_t>& bytes) {
  RegValue v;
  v.type = RegType::kBinary;
  v.bytes = bytes;
  return SetCreating(key, name, v);
}

}  // namespace zarn::platform
