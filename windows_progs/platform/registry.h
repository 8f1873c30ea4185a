// The registry store: hives, keys and typed values with the byte images Windows gives them.
//
// Keys are named by Windows-form paths with a hive prefix: "HKLM\Software\Zarn",
// "HKU\<user>\Software\...". Names compare without regard to ASCII case, as on Windows.
// Values keep their registry type and their exact byte image: strings are UTF-16LE with a
// terminating zero unit, DWORDs 4 bytes and QWORDs 8 bytes little endian, binaries as given.
//
// Registry is the interface; the process uses CurrentRegistry(), which is the file store below
// the system root (RegistryFolder()) unless a test installed another. Every call is atomic with
// respect to other threads and, for the file store, other processes. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform {

enum class RegType : uint32_t {
  kString = 1,        // REG_SZ
  kExpandString = 2,  // REG_EXPAND_SZ
  kBinary = 3,        // REG_BINARY
  kDword = 4,         // REG_DWORD
  kQword = 11,        // REG_QWORD
};

struct RegValue {
  RegType type = RegType::kBinary;
  std::vector<uint8_t> bytes;  // the Windows byte image

  bool operator==(const RegValue&) const = default;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual bool KeyExists(const std::string& key) = 0;
  // Creates the key and any missing parents. False when not permitted or on I/O failure.
  virtual bool CreateKey(const std::string& key) = 0;
  // Deletes the key with its values and subkeys. False when missing or not permitted.
  virtual bool DeleteKey(const std::string& key) = 0;
  // The value, or nullopt when the key or value is missing or unreadable.
  virtual std::optional<RegValue> QueryValue(const std::string& key, const std::string& name) = 0;
  // Sets the value; the key must exist. False when missing, not permitted or on I/O failure.
  virtual bool SetValue(const std::string& key, const std::string& name, const RegValue& value) = 0;
  // False when the key or value is missing or not permitted.
  virtual bool DeleteValue(const std::string& key, const std::string& name) = 0;
  // Deletes the value only while it is still `seen`, in one step: a value another thread or
  // process wrote after it was read stays. False when it was not deleted.
  virtual bool DeleteValueIf(const std::string& key, const std::string& name,
                             const RegValue& seen) = 0;
  virtual std::vector<std::string> ListValueNames(const std::string& key) = 0;
  virtual std::vector<std::string> ListSubkeys(const std::string& key) = 0;
};

// Passes every call to another registry; derive from it to override one call in a test.
class ForwardingRegistry : public Registry {
 public:
  explicit ForwardingRegistry(Registry& target) : target_(target) {}
  bool KeyExists(const std::string& key) override { return target_.KeyExists(key); }
  bool CreateKey(const std::string& key) override { return target_.CreateKey(key); }
  bool DeleteKey(const std::string& key) override { return target_.DeleteKey(key); }
  std::optional<RegValue> QueryValue(const std::string& key, const std::string& name) override {
    return target_.QueryValue(key, name);
  }
  bool SetValue(const std::string& key, const std::string& name, const RegValue& value) override {
    return target_.SetValue(key, name, value);
  }
  bool DeleteValue(const std::string& key, const std::string& name) override {
    return target_.DeleteValue(key, name);
  }
  bool DeleteValueIf(const std::string& key, const std::string& name,
                     const RegValue& seen) override {
    return target_.DeleteValueIf(key, name, seen);
  }
  std::vector<std::string> ListValueNames(const std::string& key) override {
    return target_.ListValueNames(key);
  }
  std::vector<std::string> ListSubkeys(const std::string& key) override {
    return target_.ListSubkeys(key);
  }

 private:
  Registry& target_;
};

// An in-memory registry for tests. Thread-safe; no permissions.
class MemoryRegistry : public Registry {
 public:
  MemoryRegistry();
  ~MemoryRegistry() override;
  MemoryRegistry(const MemoryRegistry&) = delete;
  MemoryRegistry& operator=(const MemoryRegistry&) = delete;
  bool KeyExists(const std::string& key) override;
  bool CreateKey(const std::string& key) override;
  bool DeleteKey(const std::string& key) override;
  std::optional<RegValue> QueryValue(const std::string& key, const std::string& name) override;
  bool SetValue(const std::string& key, const std::string& name, const RegValue& value) override;
  bool DeleteValue(const std::string& key, const std::string& name) override;
  bool DeleteValueIf(const std::string& key, const std::string& name,
                     const RegValue& seen) override;
  std::vector<std::string> ListValueNames(const std::string& key) override;
  std::vector<std::string> ListSubkeys(const std::string& key) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The registry in force for the process.
Registry& CurrentRegistry();

// Installs a registry for the lifetime of this object (tests only).
class ScopedRegistryOverride {
 public:
  explicit ScopedRegistryOverride(Registry& registry);
  ~ScopedRegistryOverride();
  ScopedRegistryOverride(const ScopedRegistryOverride&) = delete;
  ScopedRegistryOverride& operator=(const ScopedRegistryOverride&) = delete;

 private:
  Registry* previous_;
};

// Typed helpers over CurrentRegistry().
// Text of a string or expandable string value (the latter with ${VAR}/%VAR% expanded from the
// environment); nullopt when missing or of another type.
std::optional<std::string> ReadRegString(const std::string& key, const std::string& name);
// The same for a value already read.
std::optional<std::string> StringOfValue(const RegValue& value);
std::optional<uint32_t> DwordOfValue(const RegValue& value);
std::optional<uint32_t> ReadRegDword(const std::string& key, const std::string& name);
std::optional<std::vector<uint8_t>> ReadRegBinary(const std::string& key, const std::string& name);
// Writers create the key (with parents) when missing.
bool WriteRegString(const std::string& key, const std::string& name, const std::string& text,
                    RegType type = RegType::kString);
bool WriteRegDword(const std::string& key, const std::string& name, uint32_t value);
bool WriteRegBinary(const std::string& key, const std::string& name, const std::vector<uint8_t>& bytes);

// Byte images.
RegValue MakeStringValue(const std::string& utf8, RegType type = RegType::kString);
RegValue MakeDwordValue(uint32_t value);
RegValue MakeQwordValue(uint64_t value);
// Text of a string image: stops at the first zero unit.
std::string StringFromImage(const std::vector<uint8_t>& bytes);

}  // namespace zarn::platform
