/*
 * Keeps the reference server's accounts on disk below data_dir/accounts/<user hash>: an "account"
 * key-value file, one folder per machine with a "machine" file and the manifests handled by
 * manifests_, and a "store" folder of contents named by their 40-digit hex digest. Records are
 * written under a temporary name and renamed; contents are either an unnamed file linked in whole
 * or a temporary name renamed, so a name appears only with complete data, and leftover ".tmp"
 * names are swept at construction. A content is made by NewContent, written through its fd, then
 * published by PutContent. A per-account digest index and space total are cached under
 * known_mutex_, built lazily from a folder listing and kept current by Stored.
 */
#include "server/account_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "server/digest.h"
#include "server/large_buffer.h"

namespace fs = std::filesystem;

namespace zarn::refserver {
namespace {

// Each line is split at its first space: "password abc" gives password = "abc", and a line without
// a space maps to "". A missing file gives an empty map, and a repeated key keeps its last value.
std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
  std::map<std::string, std::string> values;
  auto text = ReadWholeFile(path);
  if (!text) return values;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    if (space == std::string::npos) {
      values[line] = "";
    } else {
      values[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return values;
}

// Expects a digit or a lower-case a-f, as IsHexDigest checks before any caller gets here; 'a'
// gives 10.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

// A digest of 40 lower-case hex digits as its 20 bytes.
AccountStore::DigestKey AccountStore::KeyOf(const std::string& digest) {
  // Each pair of digits becomes one byte: "ff01…" gives key[0] = 0xff and key[1] = 0x01.
  DigestKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(HexValue(digest[2 * i]) << 4 | HexValue(digest[2 * i + 1]));
  }
  return key;
}

size_t AccountStore::DigestKeyHash::operator()(const DigestKey& key) const {
  size_t h = 0;
  // The hash is the first sizeof(size_t) bytes of the digest, for example 8 bytes on a 64-bit
  // build.
  std::memcpy(&h, key.data(), sizeof h);  // digest bytes are as good as random
  return h;
}

namespace {

// The whole text must be the number: "12x" gives the fallback. An empty text or an out-of-range
// value makes stoll throw, which also gives the fallback.
int64_t ToInt(const std::string& text, int64_t fallback) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used);
    return used == text.size() ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// The user ends at the first colon, and quota and encryption come after the last two colons, so a
// password may itself contain colons: "u:p:a:ss:100:1" gives user u, password "p:a:ss", quota 100
// and encryption 1.
bool ParseAccountSpec(const std::string& spec, AccountSpec* out) {
  const size_t first = spec.find(':');
  const size_t last = spec.rfind(':');
  if (first == std::string::npos || last == 0) return false;
  const size_t quota_at = spec.rfind(':', last - 1);
  // quota_at <= first means there are fewer than three colons; first == 0 means the user is empty.
  if (quota_at == std::string::npos || quota_at <= first || first == 0) return false;
  const std::string quota = spec.substr(quota_at + 1, last - quota_at - 1);
  const std::string encryption = spec.substr(last + 1);
  // The character check lets "--1" through, but ToInt then gives -2, which the final check
  // rejects, as it rejects any quota below -1.
  if (quota.empty() || quota.find_first_not_of("-0123456789") != std::string::npos ||
      (encryption != "0" && encryption != "1" && encryption != "2")) {
    return false;
  }
  out->user = spec.substr(0, first);
  out->password = spec.substr(first + 1, quota_at - first - 1);
  out->quota_kb = ToInt(quota, -2);
  out->encryption = encryption[0] - '0';
  return out->quota_kb >= -1;
}

// Exactly 40 digits from 0-9 and a-f; upper case is refused, so each digest has a single spelling
// as a file name.
bool IsHexDigest(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The id has 1 to 128 characters from a fixed set that holds no slash, and it may not start with
// '.', which rules out "." and "..".
bool IsSafeMachineId(const std::string& text) {
  if (text.empty() || text.size() > 128 || text[0] == '.') return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_' || c == '.' || c == '{' || c == '}';
    if (!ok) return false;
  }
  return true;
}

// Write is retried after EINTR and stops on 0 or any other error. The fd is closed on every path,
// and the result is true only when every byte went out and close succeeded.
bool WriteAndClose(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == content.size();
}


bool WriteFileAtomic(const std::string& path, const std::string& content) {
  // A temporary name of this write's own: two threads may store the same content at once.
  static std::atomic<uint64_t> serial{0};
  // The serial makes names such as "account.tmp0" and "account.tmp1", so concurrent writers never
  // share a temporary.
  const std::string temp = path + ".tmp" + std::to_string(serial++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // ENOENT means the folder is missing: it is created and the open is tried once more.
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd < 0) return false;
  // rename puts the new file in place of any old one in a single step; on failure the temporary is
  // removed.
  if (!WriteAndClose(fd, content) || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Fragments run to hundreds of MB: read a regular file in one go into a string of its size
  // rather than through a growing stream. Whatever else is there (a pipe, a file that grew)
  // is read to its end as a stream.
  std::string bytes;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    const auto size = fs::file_size(path, ec);
    if (!ec && size > 0) {
      ReserveLarge(bytes, static_cast<size_t>(size));
      bytes.resize(static_cast<size_t>(size));
      in.read(bytes.data(), static_cast<std::streamsize>(size));
      // gcount trims the string to what was actually read.
      bytes.resize(static_cast<size_t>(in.gcount()));
      if (in.eof()) return bytes;  // it shrank meanwhile
      // Any failure other than reaching the end returns nothing rather than a partial file.
      if (!in) return std::nullopt;
    }
  }
  // An empty or non-regular file, or one whose size could not be read, is read entirely here; a
  // file that grew gets its extra bytes appended.
  std::ostringstream rest;
  rest << in.rdbuf();
  bytes += rest.str();
  return bytes;
}

// Creating the accounts folder here lets account writes assume it exists; the sweep runs before
// any request is served.
AccountStore::AccountStore(std::string data_dir) : root_(std::move(data_dir)) {
  std::error_code ec;
  fs::create_directories(root_ + "/accounts", ec);
  RemoveCutShortWrites();
}

std::string AccountStore::AccountFolder(const std::string& user_hash) const {
  return root_ + "/accounts/" + user_hash;
}

std::string AccountStore::MachineFolder(const std::string& user_hash,
                                        const std::string& machine_id) const {
  return AccountFolder(user_hash) + "/machines/" + machine_id;
}

std::string AccountStore::ContentPath(const std::string& user_hash,
                                      const std::string& digest) const {
  return AccountFolder(user_hash) + "/store/" + digest;
}

bool AccountStore::AddAccount(const std::string& user, const std::string& password,
                              int64_t quota_kb, int encryption) {
  // Only the Sha1Hex of the user and of the password is stored.
  return PutAccount({Sha1Hex(user), Sha1Hex(password), quota_kb, encryption});
}

bool AccountStore::PutAccount(const Account& account) {
  if (!IsHexDigest(account.user_hash)) return false;
  std::lock_guard lock(mutex_);
  // The record has three lines: "password <hash>", "quota <KB>" and "encryption <n>".
  return WriteFileAtomic(AccountFolder(account.user_hash) + "/account",
                         "password " + account.password_hash + "\nquota " +
                             std::to_string(account.quota_kb) + "\nencryption " +
                             std::to_string(account.encryption) + "\n");
}

AuthResult AccountStore::Authenticate(const std::string& user_hash,
                                      const std::string& password_hash, Account* account) {
  if (!IsHexDigest(user_hash)) return AuthResult::kNoUser;
  std::lock_guard lock(mutex_);
  const std::string path = AccountFolder(user_hash) + "/account";
  if (!fs::exists(path)) return AuthResult::kNoUser;
  auto values = ReadKeyValues(path);
  // Lines that are missing or not numbers fall back to quota -1 and encryption 2.
  Account a{user_hash, values["password"], ToInt(values["quota"], -1),
            static_cast<int>(ToInt(values["encryption"], 2))};
  // The password is compared as a hex string; account is filled only on success.
  if (a.password_hash != password_hash) return AuthResult::kBadPassword;
  if (account != nullptr) *account = a;
  return AuthResult::kOk;
}

std::optional<Machine> AccountStore::FindMachine(const std::string& user_hash,
                                                 const std::string& machine_id) {
  if (!IsHexDigest(user_hash) || !IsSafeMachineId(machine_id)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const std::string path = MachineFolder(user_hash, machine_id) + "/machine";
  if (!fs::exists(path)) return std::nullopt;
  auto values = ReadKeyValues(path);
  return Machine{machine_id, values["alias"], static_cast<int>(ToInt(values["encryption"], 2))};
}

bool AccountStore::PutMachine(const std::string& user_hash, const Machine& machine) {
  if (!IsHexDigest(user_hash) || !IsSafeMachineId(machine.id)) return false;
  std::lock_guard lock(mutex_);
  // Line breaks become spaces, so an alias cannot add keys to the record: "a\nencryption 0" is
  // stored as "a encryption 0".
  std::string alias = machine.alias;
  for (char& c : alias) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return WriteFileAtomic(MachineFolder(user_hash, machine.id) + "/machine",
                         "alias " + alias + "\nencryption " + std::to_string(machine.encryption) +
                             "\n");
}

std::optional<ServerManifest> AccountStore::LoadManifest(const std::string& user_hash,
                                                         const std::string& machine_id) {
  if (!IsHexDigest(user_hash) || !IsSafeMachineId(machine_id)) return std::nullopt;
  // Manifest calls pass through to manifests_ with the machine folder; mutex_ is not taken for
  // them.
  return manifests_.Load(MachineFolder(user_hash, machine_id));
}

std::optional<ServerManifest> AccountStore::LoadManifestPart(
    const std::string& user_hash, const std::string& machine_id,
    const std::vector<std::string>& paths) {
  if (!IsHexDigest(user_hash) || !IsSafeMachineId(machine_id)) return std::nullopt;
  return manifests_.LoadPart(MachineFolder(user_hash, machine_id), paths);
}

std::optional<std::string> AccountStore::ManifestHash(const std::string& user_hash,
                                                      const std::string& machine_id) {
  if (!IsHexDigest(user_hash) || !IsSafeMachineId(machine_id)) return std::nullopt;
  return manifests_.Hash(MachineFolder(user_hash, machine_id));
}

bool AccountStore::SaveManifest(const std::string& user_hash, const std::string& machine_id,
                                const ServerManifest& manifest) {
  if (!IsHexDigest(user_hash) || !IsSafeMachineId(machine_id)) return false;
  return manifests_.Save(MachineFolder(user_hash, machine_id), manifest);
}

std::optional<std::string> AccountStore::CommitBatch(const std::string& user_hash,
                                                     const std::string& machine_id,
                                                     const std::string& user_text,
                                                     const std::vector<CommittedFile>& files) {
  if (!IsHexDigest(user_hash) || !IsSafeMachineId(machine_id)) return std::nullopt;
  return manifests_.Commit(MachineFolder(user_hash, machine_id), user_text, files);
}

// The caller holds known_mutex_. The first call for an account lists its store folder, skipping
// names that are not 40 hex digits; a missing folder gives an empty index. The index is then
// cached, and Stored adds later contents to it.
AccountStore::DigestIndex& AccountStore::IndexOf(const std::string& user_hash) {
  auto found = indexes_.find(user_hash);
  if (found != indexes_.end()) return found->second;
  DigestIndex index;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(AccountFolder(user_hash) + "/store", ec)) {
    const std::string name = entry.path().filename().string();
    if (!IsHexDigest(name)) continue;  // a content still being written
    std::error_code type_ec;
    // The entry's type comes with the listing: a plain file costs no further look.
    if (entry.is_regular_file(type_ec) || ContentPresent(entry.path().string())) {
      index.insert(KeyOf(name));
    }
  }
  return indexes_.emplace(user_hash, std::move(index)).first->second;
}

bool AccountStore::HasContent(const std::string& user_hash, const std::string& digest) {
  if (!IsHexDigest(user_hash) || !IsHexDigest(digest)) return false;
  {
    std::lock_guard lock(known_mutex_);
    // The index answers "absent" without touching the disk; a hit is still checked on disk,
    // outside the lock.
    if (!IndexOf(user_hash).contains(KeyOf(digest))) return false;
  }
  return ContentPresent(ContentPath(user_hash, digest));
}

namespace {

// Gives the unnamed file fd the name path; false (errno set) when that fails.
bool LinkUnnamed(int fd, const std::string& path) {
  // Linking the /proc/self/fd entry with AT_SYMLINK_FOLLOW is how Linux names an O_TMPFILE file,
  // so this needs /proc.
  const std::string from = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Creates (with its folder when missing) a file open for reading and writing: without a name in
// folder, or at the new path.
int CreateFile(const std::string& folder, const std::string& path) {
  auto create = [&] {
    // An empty path asks for an unnamed O_TMPFILE file in folder. Otherwise O_EXCL makes the open
    // fail if the name already exists.
    return path.empty() ? ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644)
                        : ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  };
  int fd = create();
  // ENOENT means the folder is missing: it is created and the open is tried once.
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    fd = create();
  }
  return fd;
}

// Copies all of from (read from its start) to the new file path, a piece at a time.
bool CopyToNewFile(int from, const std::string& path) {
  const int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (to < 0) return false;
  std::vector<char> piece(1 << 20);
  bool copied = true;
  for (off_t offset = 0;;) {
    // pread reads at explicit offsets, so the source fd's own position does not matter.
    const ssize_t n = ::pread(from, piece.data(), piece.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    // n == 0 marks the end and a complete copy; n < 0 is a read error.
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    offset += n;
    for (ssize_t done = 0; copied && done < n;) {
      const ssize_t w = ::write(to, piece.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      copied = w > 0;
      // A failed write adds nothing to done, and the loop then ends because copied is false.
      done += std::max<ssize_t>(w, 0);
    }
    if (!copied) break;
  }
  return ::close(to) == 0 && copied;
}

}  // namespace

// An empty temp means the file has no name yet and exists only through fd.
PendingContent::PendingContent(int fd, std::string temp, std::string user_hash,
                               std::string digest)
    : fd_(fd), temp_(std::move(temp)), user_hash_(std::move(user_hash)), digest_(std::move(digest)) {}

PendingContent::PendingContent(PendingContent&& other) noexcept { *this = std::move(other); }

PendingContent& PendingContent::operator=(PendingContent&& other) noexcept {
  if (this != &other) {
    // The object's own file is dropped first. The source is left with fd -1 and an empty temp, so
    // its destructor does nothing.
    Drop();
    fd_ = std::exchange(other.fd_, -1);
    temp_ = std::exchange(other.temp_, "");
    user_hash_ = std::move(other.user_hash_);
    digest_ = std::move(other.digest_);
  }
  return *this;
}

PendingContent::~PendingContent() { Drop(); }

void PendingContent::Drop() {
  if (fd_ >= 0) ::close(fd_);
  // Closing alone discards an unnamed file; a named temporary must also be unlinked.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  fd_ = -1;
  temp_.clear();
}

std::string AccountStore::TempPath(const std::string& user_hash, const std::string& digest) const {
  // The pid and a serial give names like "<digest>.tmp1234.0", which RemoveCutShortWrites
  // recognises by ".tmp" after 40 hex digits.
  static std::atomic<uint64_t> serial{0};
  return ContentPath(user_hash, digest) + ".tmp" + std::to_string(::getpid()) + "." +
         std::to_string(serial++);
}

std::optional<PendingContent> AccountStore::NewContent(const std::string& user_hash,
                                                       const std::string& digest) {
  if (!IsHexDigest(user_hash) || !IsHexDigest(digest)) return std::nullopt;
  const std::string folder = AccountFolder(user_hash) + "/store";
  // A new content is written without a name and linked in whole: one change to the store
  // folder, whose lock every store of the account takes, instead of a create and a rename.
  if (unnamed_files_) {
    const int fd = CreateFile(folder, "");
    if (fd >= 0) return PendingContent(fd, "", user_hash, digest);
    // These errors mean unnamed files are unsupported, so the flag is cleared for all later calls.
    // Any other error falls back to a named temporary for this call only.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      unnamed_files_ = false;  // a file system without unnamed files
    }
  }
  std::string temp = TempPath(user_hash, digest);
  const int fd = CreateFile(folder, temp);
  if (fd < 0) return std::nullopt;
  return PendingContent(fd, std::move(temp), user_hash, digest);
}

// pending is taken by value: when the function returns, its destructor closes the fd and removes
// any temporary still named in it.
bool AccountStore::PutContent(PendingContent pending, int64_t stored_size) {
  const std::string& user_hash = pending.user_hash_;
  const std::string& digest = pending.digest_;
  if (pending.temp_.empty()) {
    // New contents are linked in side by side; the link fails when the name is taken.
    std::shared_lock shared(store_mutex_);
    // A successful link means the name was free, so the content counts as new space.
    if (LinkUnnamed(pending.fd(), ContentPath(user_hash, digest))) {
      Stored(user_hash, digest, stored_size, false);
      return true;
    }
    // errno is saved before the unlock and later calls can change it.
    const bool name_taken = errno == EEXIST;
    shared.unlock();
    std::string temp = TempPath(user_hash, digest);
    // When the digest's name is taken, the unnamed file is linked to a temporary name so
    // PutInPlace can rename it over the old one. Any other link failure turns unnamed files off
    // and copies the data to the temporary instead.
    if (!name_taken || !LinkUnnamed(pending.fd(), temp)) {
      unnamed_files_ = false;  // no /proc to link through, or the like: names from now on
      if (!CopyToNewFile(pending.fd(), temp)) {
        ::unlink(temp.c_str());
        return false;
      }
    }
    pending.temp_ = std::move(temp);
  }
  std::lock_guard lock(store_mutex_);
  // The rename and the check for an existing content happen under the exclusive lock.
  const bool put = PutInPlace(pending.temp_, user_hash, digest, stored_size);
  // Clearing temp_ keeps pending's destructor from unlinking a name already renamed or removed.
  pending.temp_.clear();  // renamed, or removed by PutInPlace
  return put;
}

bool AccountStore::StoreFragments(const std::string& user_hash, const std::string& digest,
                                  int64_t stored_size,
                                  const std::map<int, std::string>& fragments) {
  auto pending = NewContent(user_hash, digest);
  // When any step fails, pending is destroyed, which discards the unnamed file or removes the
  // temporary.
  return pending && WriteContent(pending->fd(), stored_size, fragments) &&
         PutContent(std::move(*pending), stored_size);
}

bool AccountStore::PutInPlace(const std::string& temp, const std::string& user_hash,
                              const std::string& digest, int64_t stored_size) {
  const std::string path = ContentPath(user_hash, digest);
  // known records whether a content was already there, so replacing one does not add its size
  // twice.
  const bool known = ContentPresent(path);
  bool renamed = ::rename(temp.c_str(), path.c_str()) == 0;
  // rename cannot replace a non-empty folder: the folder is removed and the rename tried once
  // more.
  if (!renamed && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)) {
    // A folder of the earlier layout holds the name: its content is replaced like any other.
    std::error_code ec;
    fs::remove_all(path, ec);
    renamed = ::rename(temp.c_str(), path.c_str()) == 0;
  }
  if (!renamed) {
    ::unlink(temp.c_str());
    return false;
  }
  Stored(user_hash, digest, stored_size, known);
  return true;
}

void AccountStore::Stored(const std::string& user_hash, const std::string& digest,
                          int64_t stored_size, bool known) {
  std::lock_guard lock(known_mutex_);
  auto space = space_used_.find(user_hash);
  // The cached total grows only for a new content and only if it was already counted; a negative
  // size adds 0.
  if (!known && space != space_used_.end()) space->second += std::max<int64_t>(0, stored_size);
  // An index read later finds the file itself.
  if (auto index = indexes_.find(user_hash); index != indexes_.end()) {
    // Only an index already built is updated.
    index->second.insert(KeyOf(digest));
  }
}

std::optional<std::map<int, std::string>> AccountStore::LoadFragments(const std::string& user_hash,
                                                                      const std::string& digest,
                                                                      int64_t* stored_size) {
  auto content = OpenContent(user_hash, digest);
  if (!content) return std::nullopt;
  if (stored_size != nullptr) *stored_size = content->stored_size();
  std::map<int, std::string> fragments;
  // A fragment that cannot be read is left out, so the map may hold fewer fragments than Present
  // lists.
  for (int i : content->Present()) {
    auto bytes = content->ReadFragment(i);
    if (bytes) fragments[i] = std::move(*bytes);
  }
  return fragments;
}

std::optional<StoredContent> AccountStore::OpenContent(const std::string& user_hash,
                                                       const std::string& digest) {
  if (!IsHexDigest(user_hash) || !IsHexDigest(digest)) return std::nullopt;
  // The shared lock keeps PutInPlace's rename and the space count from running while the content
  // is opened.
  std::shared_lock lock(store_mutex_);
  return StoredContent::Open(ContentPath(user_hash, digest));
}

int64_t AccountStore::SpaceUsedBytes(const std::string& user_hash) {
  if (!IsHexDigest(user_hash)) return 0;
  {
    std::lock_guard lock(known_mutex_);
    // Lock order is store_mutex_ first, then known_mutex_, the same order PutInPlace and Stored
    // use.
    if (auto known = space_used_.find(user_hash); known != space_used_.end()) return known->second;
  }
  // No content appears while the folder is counted.
  std::lock_guard store_lock(store_mutex_);
  {
    std::lock_guard lock(known_mutex_);
    // Checked again: another thread may have counted while this one waited for store_mutex_.
    if (auto known = space_used_.find(user_hash); known != space_used_.end()) return known->second;
  }
  int64_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(AccountFolder(user_hash) + "/store", ec)) {
    if (!IsHexDigest(entry.path().filename().string())) continue;  // a content still being written
    // A content whose size cannot be read, or is negative, counts as 0.
    total += std::max<int64_t>(0, ReadContentSize(entry.path().string()).value_or(0));
  }
  std::lock_guard lock(known_mutex_);
  space_used_[user_hash] = total;
  return total;
}

void AccountStore::RemoveCutShortWrites() {
  std::error_code ec;
  for (const auto& account : fs::directory_iterator(root_ + "/accounts", ec)) {
    std::error_code store_ec;
    for (const auto& entry : fs::directory_iterator(account.path() / "store", store_ec)) {
      const std::string name = entry.path().filename().string();
      // Only names of the form 40 hex digits followed by ".tmp" are removed, which is the form
      // TempPath makes; remove_all handles folders too.
      if (name.size() > 40 && IsHexDigest(name.substr(0, 40)) && name.compare(40, 4, ".tmp") == 0) {
        std::error_code remove_ec;
        fs::remove_all(entry.path(), remove_ec);
      }
    }
  }
}

}  // namespace zarn::refserver
