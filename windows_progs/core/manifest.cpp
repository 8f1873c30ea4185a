#include "core/manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>

#include "core/log.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Lower-case hex digit values; -1 for anything else (upper case would not write back the same).
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) values['a' + i] = static_cast<int8_t>(10 + i);
  return values;
}();

int HexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// platform::IsValidUtf8, with runs of ASCII skipped eight bytes at a time: manifests are almost
// all ASCII and run to tens of megabytes.
bool IsValidManifestText(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    if (pos == text.size()) break;
    if (!platform::NextCodePoint(text, pos)) return false;
  }
  return true;
}

// A number field as the C library reads one: optional blanks and sign, then the digits of the
// base up to the first other character; no digits gives 0.
struct NumberField {
  bool negative = false;
  bool overflow = false;
  uint64_t magnitude = 0;
};

NumberField ReadNumber(std::string_view field, unsigned base) {
  NumberField number;
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    number.negative = field[i] == '-';
    ++i;
  }
  for (; i < field.size(); ++i) {
    unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(field[i]) - '0');
    if (digit >= base) break;
    if (number.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) {
      number.overflow = true;
    }
    number.magnitude = number.magnitude * base + digit;
  }
  return number;
}

// strtoull semantics (a minus sign negates modulo 2^64, overflow saturates), then cut to 32 bits.
uint32_t ReadU32(std::string_view field, unsigned base = 10) {
  NumberField number = ReadNumber(field, base);
  uint64_t value = number.overflow   ? std::numeric_limits<uint64_t>::max()
                   : number.negative ? 0 - number.magnitude
                                     : number.magnitude;
  return static_cast<uint32_t>(value);
}

// strtoll semantics: saturates at the 64-bit limits.
int64_t ReadI64(std::string_view field) {
  NumberField number = ReadNumber(field, 10);
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (number.negative) {
    if (number.overflow || number.magnitude >= kMinMagnitude) {
      return std::numeric_limits<int64_t>::min();
    }
    return -static_cast<int64_t>(number.magnitude);
  }
  if (number.overflow || number.magnitude >= kMinMagnitude) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(number.magnitude);
}

template <typename T>
void AppendNumber(std::string& out, T value, int base = 10) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  out.append(buffer, result.ptr);
}

// Cuts text at each occurrence of the separator (the separator is dropped; the last piece runs
// to the end).
template <typename Fn>
void ForEachPiece(std::string_view text, std::string_view separator, Fn&& fn) {
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, end - start));
    start = end + separator.size();
  }
}

bool ParseManifestFiles(std::string_view section, Manifest& manifest) {
  size_t first_line_end = section.find('\n');
  std::string_view body =
      first_line_end == std::string_view::npos ? std::string_view() : section.substr(first_line_end + 1);
  std::string_view current_path;
  bool has_path = false;
  FileVersionArray versions;
  auto close_block = [&] {
    if (has_path && !versions.empty()) {
      FileVersionArray exact;
      exact.reserve(versions.size());
      std::move(versions.begin(), versions.end(), std::back_inserter(exact));
      manifest.ReplaceVersions(current_path, std::move(exact));
    }
    versions.clear();
    has_path = false;
  };
  bool ok = true;
  size_t start = 0;
  while (ok && start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      close_block();
    } else if (!has_path) {
      current_path = line;
      has_path = true;
    } else if (std::optional<FileVersion> version = ParseFileVersion(line)) {
      versions.push_back(std::move(*version));
    } else {
      LogError("Invalid patch in manifest: %.*s", static_cast<int>(line.size()), line.data());
      ok = false;
    }
  }
  if (ok) close_block();
  return ok;
}

// Newest version at `when` (0: the newest of all); null when none.
const FileVersion* VersionAt(const FileVersionArray& versions, uint32_t when) {
  if (versions.empty()) return nullptr;
  if (when == 0) return &versions.back();
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (it->GetBackupTime() <= when) return &*it;
  }
  return nullptr;
}

}  // namespace

// ---- DigestText ----

DigestText::DigestText(std::string_view text) {
  if (text.size() == 40) {
    bool packed = true;
    for (size_t i = 0; i < 20 && packed; ++i) {
      int high = HexValue(text[2 * i]);
      int low = HexValue(text[2 * i + 1]);
      if (high < 0 || low < 0) {
        packed = false;
      } else {
        bytes_[i] = static_cast<uint8_t>(high << 4 | low);
      }
    }
    if (packed) {
      kind_ = kPackedHex;
      return;
    }
  }
  if (text.size() <= bytes_.size()) {
    kind_ = kInline;
    length_ = static_cast<uint8_t>(text.size());
    // A missing field is an empty view that may point nowhere, which memcpy must never get.
    if (!text.empty()) std::memcpy(bytes_.data(), text.data(), text.size());
    return;
  }
  kind_ = kHeap;
  heap_ = std::make_unique<std::string>(text);
}

DigestText::DigestText(const DigestText& other)
    : kind_(other.kind_), length_(other.length_), bytes_(other.bytes_) {
  if (other.heap_) heap_ = std::make_unique<std::string>(*other.heap_);
}

DigestText& DigestText::operator=(const DigestText& other) {
  if (this != &other) {
    kind_ = other.kind_;
    length_ = other.length_;
    bytes_ = other.bytes_;
    heap_ = other.heap_ ? std::make_unique<std::string>(*other.heap_) : nullptr;
  }
  return *this;
}

void DigestText::AppendTo(std::string& out) const {
  switch (kind_) {
    case kPackedHex: {
      char hex[40];
      for (size_t i = 0; i < 20; ++i) {
        hex[2 * i] = kHexDigits[bytes_[i] >> 4];
        hex[2 * i + 1] = kHexDigits[bytes_[i] & 15];
      }
      out.append(hex, sizeof hex);
      break;
    }
    case kInline:
      out.append(reinterpret_cast<const char*>(bytes_.data()), length_);
      break;
    case kHeap:
      out.append(*heap_);
      break;
  }
}

std::string DigestText::ToString() const {
  std::string text;
  AppendTo(text);
  return text;
}

size_t DigestText::size() const {
  switch (kind_) {
    case kPackedHex:
      return 40;
    case kInline:
      return length_;
    case kHeap:
      return heap_->size();
  }
  return 0;
}

bool DigestText::operator==(const DigestText& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case kPackedHex:
      return bytes_ == other.bytes_;
    case kInline:
      return length_ == other.length_ && std::memcmp(bytes_.data(), other.bytes_.data(), length_) == 0;
    case kHeap:
      return *heap_ == *other.heap_;
  }
  return false;
}

// ---- FileVersion ----

FileVersion::FileVersion(uint32_t backup_time, uint32_t modified_time, uint32_t creation_time,
                         int64_t size, int64_t patch_size, std::string_view digest,
                         int64_t stored_size, uint32_t attributes)
    : backup_time_(backup_time),
      modified_time_(modified_time),
      creation_time_(creation_time),
      attributes_(attributes),
      size_(size),
      patch_size_(patch_size),
      stored_size_(stored_size),
      digest_(digest) {}

void FileVersion::Format(std::string& out) const {
  out.reserve(out.size() + 150);
  AppendNumber(out, backup_time_);
  out += ':';
  AppendNumber(out, modified_time_);
  out += ':';
  AppendNumber(out, creation_time_);
  out += ':';
  AppendNumber(out, size_);
  out += ':';
  AppendNumber(out, patch_size_);
  out += ':';
  digest_.AppendTo(out);
  out += ':';
  AppendNumber(out, stored_size_);
  out += ':';
  AppendNumber(out, attributes_, 8);
}

std::string FileVersion::ToString() const {
  std::string line;
  Format(line);
  return line;
}

std::optional<FileVersion> ParseFileVersion(std::string_view line) {
  std::string_view fields[8];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t end = line.find(':', start);
    if (count == 8) return std::nullopt;  // a ninth field
    if (end == std::string_view::npos) {
      fields[count++] = line.substr(start);
      break;
    }
    fields[count++] = line.substr(start, end - start);
    start = end + 1;
  }
  uint32_t backup_time = 0, modified = 0, created = 0, attributes = 0;
  int64_t size = 0, patch_size = 0, stored_size = 0;
  std::string_view digest;
  if (count == 8) {
    backup_time = ReadU32(fields[0]);
    modified = ReadU32(fields[1]);
    created = ReadU32(fields[2]);
    size = ReadI64(fields[3]);
    patch_size = ReadI64(fields[4]);
    digest = fields[5];
    stored_size = ReadI64(fields[6]);
    attributes = ReadU32(fields[7], 8);
  } else if (count >= 6) {
    backup_time = ReadU32(fields[0]);
    modified = ReadU32(fields[1]);
    size = ReadI64(fields[2]);
    patch_size = ReadI64(fields[3]);
    digest = fields[4];
    stored_size = ReadI64(fields[count == 7 ? 6 : 5]);
  } else {
    // Older lines without backup time: as many of these as are present.
    if (count > 0) modified = ReadU32(fields[0]);
    if (count > 1) size = ReadI64(fields[1]);
    if (count > 2) patch_size = ReadI64(fields[2]);
    if (count > 3) digest = fields[3];
    if (count > 4) stored_size = ReadI64(fields[4]);
  }
  return FileVersion(backup_time, modified, created, size, patch_size, digest, stored_size,
                     attributes);
}

bool IsDeletedAt(const FileVersionArray& versions, uint32_t when) {
  const FileVersion* version = VersionAt(versions, when);
  return version == nullptr || !version->IsLive();
}

bool HashManifestLines(EVP_MD_CTX* context, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (EVP_DigestUpdate(context, text.data(), text.size()) != 1) return false;
  }
  return true;
}

// ---- Manifest ----

// Path bytes in large blocks: one allocation per megabyte of paths instead of one per path.
class Manifest::PathArena {
 public:
  std::string_view Store(std::string_view path) {
    if (path.size() > kBlockSize / 4) {
      // Out of line; the current block keeps filling.
      blocks_.push_back(std::make_unique<char[]>(path.size()));
      std::memcpy(blocks_.back().get(), path.data(), path.size());
      return {blocks_.back().get(), path.size()};
    }
    if (current_ == nullptr || kBlockSize - used_ < path.size()) {
      blocks_.push_back(std::make_unique<char[]>(kBlockSize));
      current_ = blocks_.back().get();
      used_ = 0;
    }
    char* stored = current_ + used_;
    std::memcpy(stored, path.data(), path.size());
    used_ += path.size();
    return {stored, path.size()};
  }

 private:
  static constexpr size_t kBlockSize = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* current_ = nullptr;
  size_t used_ = 0;
};

size_t Manifest::PathHash::operator()(std::string_view path) const {
  // Exact identity (see platform::SamePath), so hashing the exact bytes agrees with it.
  return std::hash<std::string_view>()(path);
}

bool Manifest::PathEqual::operator()(std::string_view a, std::string_view b) const {
  return platform::SamePath(a, b);
}

Manifest::Manifest() : hash_(kEmptyManifestHash), arena_(std::make_unique<PathArena>()) {}
Manifest::~Manifest() = default;

std::string_view Manifest::StorePath(std::string_view path) { return arena_->Store(path); }

bool Manifest::UpdateHash(const std::vector<std::string>* new_entries,
                          const std::vector<std::string>* known_entries) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                   &EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) == 1;
  if (ok && !hash_.empty()) {
    ok = EVP_DigestUpdate(context.get(), hash_.data(), std::min<size_t>(hash_.size(), 40)) == 1;
  }
  if (ok && new_entries) ok = HashManifestLines(context.get(), *new_entries);
  if (ok && known_entries) ok = HashManifestLines(context.get(), *known_entries);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok) ok = EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == 20;
  if (!ok) {
    LogError("Unable to compute the manifest hash");
    return false;
  }
  std::string next(40, '0');
  for (size_t i = 0; i < 20; ++i) {
    next[2 * i] = kHexDigits[digest[i] >> 4];
    next[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  hash_ = std::move(next);
  return true;
}

std::string Manifest::Write() {
  std::string text;
  text.reserve(text_size_hint_);
  text += "USER\n";
  text += user_text_;
  if (!user_text_.empty() && user_text_.back() != '\n') text += '\n';
  text += "_hash|";
  text += hash_;
  text += "\n\n\nFILES\n";
  for (const auto& [path, file] : files_) {
    text += path;
    text += '\n';
    for (const FileVersion& version : file.versions_) {
      version.Format(text);
      text += '\n';
    }
    text += '\n';
  }
  text_size_hint_ = text.size() + 1;
  return text;
}

void Manifest::AddVersion(std::string_view path, const FileVersion& version) {
  auto it = files_.find(path);
  if (it == files_.end()) {
    std::string_view stored = StorePath(path);
    it = files_.emplace(stored, ManifestFile(stored, {})).first;
    text_size_hint_ += path.size() + 1;
  }
  it->second.versions_.push_back(version);
  text_size_hint_ += 96;
}

void Manifest::ReplaceVersions(std::string_view path, FileVersionArray versions) {
  if (versions.empty()) return;  // a file in the map always has a version
  auto it = files_.find(path);
  if (it != files_.end()) {
    it->second.versions_ = std::move(versions);
    return;
  }
  std::string_view stored = StorePath(path);
  files_.emplace(stored, ManifestFile(stored, std::move(versions)));
}

void Manifest::ReserveFiles(size_t count) { files_.reserve(count); }

const ManifestFile* Manifest::FindFile(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

bool Manifest::HasFile(std::string_view path, int64_t when) const {
  const ManifestFile* file = FindFile(path);
  if (file == nullptr) return false;
  if (when < 0) return true;
  uint32_t at = static_cast<uint32_t>(std::min<int64_t>(when, UINT32_MAX));
  return !IsDeletedAt(file->GetVersions(), at);
}

uint32_t Manifest::GetLatestModifiedTime(std::string_view path) const {
  const ManifestFile* file = FindFile(path);
  return file ? file->GetNewest().GetModifiedTime() : 0;
}

int64_t Manifest::GetFileSize(std::string_view path) const {
  const ManifestFile* file = FindFile(path);
  return file ? file->GetNewest().GetSize() : 0;
}

std::vector<std::string> Manifest::ListLiveCaseVariants(std::string_view path) const {
  std::vector<std::string> variants;
  const ManifestFile* file = FindFile(path);
  if (file && file->GetNewest().IsLive()) variants.emplace_back(file->GetPath());
  return variants;
}

std::unique_ptr<Manifest> ParseManifest(std::string_view text) {
  if (!IsValidManifestText(text)) {
    LogError("Attempting to parse invalid manifest");
    return nullptr;
  }
  auto manifest = std::make_unique<Manifest>();
  manifest->SetTextSizeHint(text.size() + 1);
  manifest->ReserveFiles(text.size() / 256);  // a file block takes a few hundred characters
  bool ok = true;
  ForEachPiece(text, "\n\n\n", [&](std::string_view section) {
    if (!ok) return;
    if (section.starts_with("USER\n")) {
      std::string_view user = section.substr(5);
      std::string user_text(user);
      size_t start = 0;
      while (start <= user.size()) {
        size_t end = user.find('\n', start);
        size_t line_end = end == std::string_view::npos ? user.size() : end;
        std::string_view line = user.substr(start, line_end - start);
        if (line.starts_with("_hash|")) {
          manifest->SetHash(std::string(line.substr(6)));
          size_t removed = line.size() + (end == std::string_view::npos ? 0 : 1);
          user_text.erase(start, removed);
          break;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      manifest->SetUserText(std::move(user_text));
    } else if (section.starts_with("FILES\n")) {
      ok = ParseManifestFiles(section, *manifest);
    }
  });
  if (!ok) {
    LogError("Attempting to parse invalid manifest");
    return nullptr;
  }
  return manifest;
}

}  // namespace zarn
