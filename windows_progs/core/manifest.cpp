/*
 * Reads and writes the manifest text. It has a USER section holding user text and a chained hash,
 * then a FILES section of blocks: a path line, one colon-separated line per version, and an empty
 * line. ParseManifest splits the text into whole lines for ManifestParser, which sorts them into
 * sections and hands each block to Manifest::ReplaceVersions. WriteInPieces writes the same form
 * back. Manifest keeps path texts in an arena and version lists in a memory pool, and loads more
 * entries from a ManifestUnitSource on demand. DigestText stores a digest in one of three compact
 * forms.
 */
#include "core/manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>

#include "core/log.h"
#include "core/path_table.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

// Indexed by a four-bit value; each hash or digest byte is written as two of these.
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
      // The mask tests the top bit of all eight bytes. Any set bit means a non-ASCII byte in this
      // word, which the loops below then reach byte by byte.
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
    // Unsigned arithmetic makes any byte below '0' wrap to a huge value, so it stops the loop just
    // as a digit past the base does: in base 8, "17x" and "178" both read as 15.
    unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(field[i]) - '0');
    if (digit >= base) break;
    // Tested before the multiply. Once set, the flag stays and the wrapped magnitude is ignored.
    // Example: "18446744073709551616" (2^64) sets it at its last digit.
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
  // Examples: "-1" becomes 2^64 - 1 and then 4294967295 after the cut; "4294967296" becomes 0
  // after the cut; an overflow gives 4294967295.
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
    // A magnitude of exactly 2^63 gives the minimum, which is its true value; any larger one
    // saturates.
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
  // 32 characters hold any 64-bit value: at most 22 octal digits, or a sign and 20 decimal digits.
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  out.append(buffer, result.ptr);
}

// The USER section's text after its first line: the first "_hash|" line is the hash, the rest
// the user text.
void ApplyUserSection(std::string_view user, Manifest& manifest) {
  // The whole body is copied; only the hash line, and perhaps one empty line, are cut out of it.
  std::string user_text(user);
  size_t start = 0;
  while (start <= user.size()) {
    size_t end = user.find('\n', start);
    size_t line_end = end == std::string_view::npos ? user.size() : end;
    std::string_view line = user.substr(start, line_end - start);
    if (line.starts_with("_hash|")) {
      manifest.SetHash(std::string(line.substr(6)));
      size_t removed = line.size() + (end == std::string_view::npos ? 0 : 1);
      user_text.erase(start, removed);
      // Taken from between two empty lines, the hash line leaves them adjacent: written so, they
      // would end the section and the hash written after them would be lost. One of them goes.
      const bool empty_before = start == 1 || (start >= 2 && user_text[start - 2] == '\n');
      if (empty_before && start < user_text.size() && user_text[start] == '\n')
        user_text.erase(start, 1);
      // Only the first hash line is taken; any later one stays in the user text.
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  manifest.SetUserText(std::move(user_text));
}

// Newest version at `when` (0: the newest of all); null when none.
const FileVersion* VersionAt(const FileVersionArray& versions, uint32_t when) {
  if (versions.empty()) return nullptr;
  if (when == 0) return &versions.back();
  // The list is taken as oldest first. With backup times 100, 200 and 300, when 250 gives the 200
  // version and when 50 gives null.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (it->GetBackupTime() <= when) return &*it;
  }
  return nullptr;
}

}  // namespace

// ---- DigestText ----

DigestText::DigestText(std::string_view text) {
  // Exactly 40 lower-case hex digits pack into 20 bytes. Any other 40-character text falls through
  // to the forms below, which overwrite bytes_.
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
  // A text too long for bytes_ goes to a heap string, whose pointer is kept in the first bytes of
  // bytes_.
  kind_ = kHeap;
  SetHeap(new std::string(text));
}

DigestText::DigestText(const DigestText& other)
    : bytes_(other.bytes_), kind_(other.kind_), length_(other.length_) {
  // A heap form gets its own string, so each object deletes only the string it owns.
  if (kind_ == kHeap) SetHeap(new std::string(*other.Heap()));
}

DigestText& DigestText::operator=(const DigestText& other) {
  // The temporary copy is moved in, so the move assignment releases any old heap string.
  if (this != &other) *this = DigestText(other);
  return *this;
}

DigestText::DigestText(DigestText&& other) noexcept
    : bytes_(other.bytes_), kind_(other.kind_), length_(other.length_) {
  // The moved-from object becomes an empty inline text, so its destructor leaves alone the heap
  // string now owned here.
  other.kind_ = kInline;
  other.length_ = 0;
}

DigestText& DigestText::operator=(DigestText&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = other.bytes_;
    kind_ = other.kind_;
    length_ = other.length_;
    other.kind_ = kInline;
    other.length_ = 0;
  }
  return *this;
}

DigestText::~DigestText() { Release(); }

std::string* DigestText::Heap() const {
  std::string* text;
  // The pointer is copied out byte by byte, so bytes_ needs no pointer alignment.
  std::memcpy(&text, bytes_.data(), sizeof text);
  return text;
}

void DigestText::SetHeap(std::string* text) { std::memcpy(bytes_.data(), &text, sizeof text); }

void DigestText::Release() {
  if (kind_ == kHeap) delete Heap();
  kind_ = kInline;
  length_ = 0;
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
      out.append(*Heap());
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
      return Heap()->size();
  }
  return 0;
}

bool DigestText::operator==(const DigestText& other) const {
  // Each constructor picks the form from the text alone, so equal texts have equal forms, and
  // differing forms mean differing texts.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case kPackedHex:
      return bytes_ == other.bytes_;
    case kInline:
      return length_ == other.length_ && std::memcmp(bytes_.data(), other.bytes_.data(), length_) == 0;
    case kHeap:
      return *Heap() == *other.Heap();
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
  // Attributes are written in octal, the base in which ParseFileVersion reads the eighth field.
  // Example line: "200:150:100:1024:0:d:512:644".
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
    // Tested before each split, so a line with a ninth field, such as "1:2:3:4:5:6:7:8:9", is
    // rejected; this is the only way the parse fails.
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
  // No version at or before when counts as deleted too.
  return version == nullptr || !version->IsLive();
}

bool HashManifestLines(EVP_MD_CTX* context, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (EVP_DigestUpdate(context, text.data(), text.size()) != 1) return false;
  }
  return true;
}

// ---- Manifest ----

size_t Manifest::PathHash::operator()(std::string_view path) const {
  // Exact identity (see platform::SamePath), so hashing the exact bytes agrees with it.
  return std::hash<std::string_view>()(path);
}

bool Manifest::PathEqual::operator()(std::string_view a, std::string_view b) const {
  return platform::SamePath(a, b);
}

Manifest::Manifest()
    : hash_(kEmptyManifestHash),
      arena_(std::make_unique<PathBlocks>(size_t{1} << 20)),
      pool_(std::make_unique<std::pmr::unsynchronized_pool_resource>()),
      files_(pool_.get()) {}
Manifest::~Manifest() = default;

std::string_view Manifest::StorePath(std::string_view path) { return arena_->Store(path); }

// The new hash is SHA-1 over the first 40 characters of the current hash, then the new entries,
// then the known ones, written as 40 lower-case hex digits. On any failure the hash stays
// unchanged and false is returned.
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
  // The hint is set after a parse or the last write and raised as versions are added, so the text
  // usually fits without regrowing.
  text.reserve(text_size_hint_);
  WriteInPieces([&text](std::string_view piece) { text += piece; });
  return text;
}

void ManifestFile::AppendBlock(std::string& out) const {
  out += path_;
  out += '\n';
  for (const FileVersion& version : versions_) {
    version.Format(out);
    out += '\n';
  }
  // This empty line ends the block: the parser closes a file on an empty line in FILES.
  out += '\n';
}

void Manifest::AppendHeader(std::string& out) const {
  out += "USER\n";
  out += user_text_;
  // A line end is added when missing, so "_hash|" always starts its own line.
  if (!user_text_.empty() && user_text_.back() != '\n') out += '\n';
  out += "_hash|";
  out += hash_;
  // The hash line's end and two empty lines make the "\n\n\n" that closes USER, and "FILES" names
  // the next section.
  out += "\n\n\nFILES\n";
}

void Manifest::WriteInPieces(const std::function<void(std::string_view)>& sink) {
  // Every unread unit is read first, so the text holds every file.
  ReadUnits(0);
  constexpr size_t kPieceBytes = 64 * 1024;
  std::string piece;
  piece.reserve(2 * kPieceBytes);
  size_t written = 0;
  auto pass_on = [&] {
    written += piece.size();
    sink(piece);
    piece.clear();
  };
  AppendHeader(piece);
  for (const auto& entry : files_) {
    entry.second.AppendBlock(piece);
    // Blocks are never split across pieces: a piece is passed on once it reaches 64 KiB, so each
    // piece holds whole blocks.
    if (piece.size() >= kPieceBytes) pass_on();
  }
  if (!piece.empty()) pass_on();
  text_size_hint_ = written + 1;
}

void Manifest::AddVersion(std::string_view path, const FileVersion& version) {
  // A file held in an unread unit is loaded first, so the version is appended to its list rather
  // than starting a new entry.
  FindFile(path);  // reads its unit
  auto it = files_.find(path);
  if (it == files_.end()) {
    std::string_view stored = StorePath(path);
    it = files_.emplace(stored, ManifestFile(stored, FileVersionArray(pool_.get()))).first;
    text_size_hint_ += path.size() + 1;
  }
  it->second.versions_.push_back(version);
  it->second.stored_unit_ = kNoStoredUnit;
  // Each version line adds an estimate of 96 characters to the size hint.
  text_size_hint_ += 96;
}

void Manifest::ReplaceVersions(std::string_view path, FileVersionArray versions,
                               uint32_t unit) {
  if (versions.empty()) return;  // a file in the map always has a version
  // One look-up: a path is almost always new, so it is stored first and given back when not.
  std::string_view stored = StorePath(path);
  auto [it, inserted] = files_.try_emplace(stored, stored, FileVersionArray(pool_.get()));
  // The path was already present: the copy just stored goes back to the arena, and the existing
  // key stays.
  if (!inserted) arena_->GiveBack(stored);
  it->second.versions_ = std::move(versions);
  it->second.stored_unit_ = unit;
}

void Manifest::SetStoredUnit(const ManifestFile& file, uint32_t unit) {
  // Only the manifest's own entries reach here; the tag is not part of the text.
  const_cast<ManifestFile&>(file).stored_unit_ = unit;
}

void Manifest::ReserveFiles(size_t count) { files_.reserve(count); }

const ManifestFile* Manifest::FindFile(std::string_view path) const {
  auto it = files_.find(path);
  if (it != files_.end()) return &it->second;
  if (!units_) return nullptr;
  // Reading a unit adds entries without moving any: what callers hold stays valid. Another
  // path may share the hash: every unread unit that may hold it is read until it is found.
  Manifest& self = const_cast<Manifest&>(*this);
  // The loop ends when UnitOf reports no further unit for the path.
  for (uint32_t unit = units_->UnitOf(path); unit != kNoStoredUnit; unit = units_->UnitOf(path)) {
    self.units_->Read(unit, self);
    it = files_.find(path);
    if (it != files_.end()) return &it->second;
  }
  return nullptr;
}

size_t Manifest::GetFileCount() const {
  return files_.size() + (units_ ? static_cast<size_t>(units_->UnreadFiles()) : 0);
}

void Manifest::SetUnitSource(std::unique_ptr<ManifestUnitSource> source) {
  units_ = std::move(source);
}

bool Manifest::ReadUnits(uint32_t first) {
  if (!units_) return true;
  bool ok = true;
  for (uint32_t unit : units_->UnreadUnits()) {
    // ok is put last, so every unit is still read after one fails.
    if (unit >= first) ok = units_->Read(unit, *this) && ok;
  }
  return ok;
}

bool Manifest::HasFile(std::string_view path, int64_t when) const {
  const ManifestFile* file = FindFile(path);
  if (file == nullptr) return false;
  if (when < 0) return true;
  // A negative time only asks whether the file is listed. Larger times are clamped, so 2^33 checks
  // at 4294967295.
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
  // At most one entry is returned: paths match by exact identity, so no other case variant is
  // found.
  if (file && file->GetNewest().IsLive()) variants.emplace_back(file->GetPath());
  return variants;
}

// ---- ManifestParser ----
//
// The text is a list of sections separated by "\n\n\n" (two empty lines after a line), read
// from the left; a section's first line names it ("USER" or "FILES", with at least one more
// line), others are skipped. An empty line is held until the next line shows whether it opens a
// separator.

ManifestParser::ManifestParser(size_t expected_size) : manifest_(std::make_unique<Manifest>()) {
  // Example: a 1 MiB text reserves 4096 entries.
  manifest_->ReserveFiles(expected_size / 256);  // a file block takes a few hundred characters
}

ManifestParser::~ManifestParser() = default;


void ManifestParser::Feed(std::string_view lines) {
  // Lines must be whole: the text given ends with a line end or is empty, as ParseManifest splits
  // it, and each piece is taken as ended.
  length_ += lines.size();
  // A line end never lies inside a UTF-8 sequence, so whole lines can be checked apart.
  if (utf8_ && !IsValidManifestText(lines)) utf8_ = false;
  size_t start = 0;
  // Once the text proves not to be UTF-8, or a line fails, later lines are counted but not read,
  // and Finish returns null.
  while (utf8_ && !failed_ && start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    TakeLine(lines.substr(start, end - start), true);
    start = end + 1;
  }
}

std::unique_ptr<Manifest> ManifestParser::Finish(std::string_view last_line) {
  length_ += last_line.size();
  if (utf8_ && !IsValidManifestText(last_line)) utf8_ = false;
  if (utf8_ && !failed_) {
    // The last line is taken as not ended, so an empty one never starts a separator. EndSection
    // then closes the open section, keeping a final block or user text that has no separator after
    // it.
    TakeLine(last_line, false);
    if (!failed_) EndSection();
  }
  if (!utf8_ || failed_) {
    // bad_line_ is set only by a version line that failed; text that is not UTF-8 gets only the
    // general error.
    if (utf8_) {
      LogError("Invalid patch in manifest: %.*s", static_cast<int>(bad_line_.size()),
               bad_line_.data());
    }
    LogError("Attempting to parse invalid manifest");
    return nullptr;
  }
  manifest_->SetTextSizeHint(length_ + 1);
  return std::move(manifest_);
}

void ManifestParser::TakeLine(std::string_view line, bool ended) {
  if (section_ == Section::kNone) {
    // The first line after a separator names the section; lines of any other section are dropped.
    section_ = line == "USER" ? Section::kUser : line == "FILES" ? Section::kFiles : Section::kOther;
    return;
  }
  if (line.empty() && ended) {
    // Two empty lines in a row end the section: together with the line end before them, that is
    // the "\n\n\n" separator.
    if (held_empty_line_) {
      EndSection();
    } else {
      held_empty_line_ = true;
    }
    return;
  }
  // A held empty line followed by more text was a real empty line: in FILES it ends a block, and
  // in USER it stays in the text.
  if (held_empty_line_) {
    held_empty_line_ = false;
    SectionLine("");
  }
  SectionLine(line);
}

void ManifestParser::SectionLine(std::string_view line) {
  if (section_ == Section::kUser) {
    // Lines are joined with line ends between them, so the body has no line end at its close.
    if (user_has_body_) user_body_ += '\n';
    user_body_ += line;
    user_has_body_ = true;
  } else if (section_ == Section::kFiles) {
    if (line.empty()) {
      CloseFile();
    } else if (!has_path_) {
      // The first non-empty line of a block is its path; the lines after it are versions.
      path_.assign(line);
      has_path_ = true;
    } else if (std::optional<FileVersion> version = ParseFileVersion(line)) {
      versions_.push_back(std::move(*version));
    } else {
      bad_line_.assign(line);
      failed_ = true;
    }
  }
}

void ManifestParser::EndSection() {
  // A USER section with no line after its name leaves the hash and user text as constructed.
  if (section_ == Section::kUser && user_has_body_) ApplyUserSection(user_body_, *manifest_);
  if (section_ == Section::kFiles) CloseFile();
  section_ = Section::kNone;
  held_empty_line_ = false;
  user_has_body_ = false;
  user_body_.clear();
}

void ManifestParser::CloseFile() {
  // A path with no version lines is dropped.
  if (has_path_ && !versions_.empty()) {
    // The manifest copies the list into its pool at its exact size.
    manifest_->ReplaceVersions(path_, std::move(versions_));
  }
  versions_.clear();
  has_path_ = false;
}

std::unique_ptr<Manifest> ParseManifest(std::string_view text) {
  ManifestParser parser(text.size());
  // Example: "USER\n_hash|x" feeds "USER\n" and finishes with "_hash|x"; a text ending in a line
  // end finishes with an empty line.
  const size_t last_line_end = text.rfind('\n');
  const size_t cut = last_line_end == std::string_view::npos ? 0 : last_line_end + 1;
  parser.Feed(text.substr(0, cut));
  return parser.Finish(text.substr(cut));
}

}  // namespace zarn
