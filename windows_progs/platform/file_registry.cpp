#include "platform/file_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "platform/file_lock.h"

namespace zarn::platform {
namespace {

constexpr char kKeyFile[] = ".key";
constexpr char kMagic[8] = {'Z', 'R', 'E', 'G', 'K', 'E', 'Y', '1'};
constexpr mode_t kKeyDirMode = 0750;
constexpr mode_t kSharedKeyDirMode = 02770;
constexpr mode_t kKeyFileMode = 0640;
// A key holds a few dozen small values; a key file larger than this reads as missing.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The directory name of a key: its name in lower case, with the characters a directory name
// cannot hold (and a leading dot, which marks our own files) as %XX.
std::string DirName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string lower = Lower(name);
  std::string out;
  for (size_t i = 0; i < lower.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(lower[i]);
    if (c == '/' || c == '%' || (i == 0 && c == '.')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string UniqueName(const char* prefix) {
  static std::atomic<uint64_t> counter{0};
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t mix = (static_cast<uint64_t>(getpid()) << 40) ^ (counter.fetch_add(1) << 20) ^
                 static_cast<uint64_t>(ts.tv_nsec);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%016llx", prefix, static_cast<unsigned long long>(mix));
  return buf;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

int OpenDir(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A key directory held under an exclusive flock, which keeps writers of one key in step. Valid
// only when the directory is still the one at the path once the lock is settled (a concurrent
// delete may have moved it aside). Anyone who may read the directory may take its lock too and
// keep it: past a short wait the writer goes on without it (the key file is still replaced in
// one step; only a value written at that very moment by another writer may be lost).
class LockedDir {
 public:
  explicit LockedDir(const std::string& path) : fd_(OpenDir(path)) {
    if (!fd_.ok()) return;
    LockWithin(fd_.get(), LOCK_EX);
    struct stat held {}, now {};
    if (fstat(fd_.get(), &held) != 0 || lstat(path.c_str(), &now) != 0) return;
    valid_ = held.st_dev == now.st_dev && held.st_ino == now.st_ino;
  }
  bool ok() const { return valid_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  bool valid_ = false;
};

// Reads the whole file, unless it holds more than limit bytes (false).
bool ReadAll(int fd, size_t limit, std::vector<uint8_t>& out) {
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > limit) return false;
    out.insert(out.end(), buf, buf + n);
  }
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct NamedValue {
  std::string name;
  RegValue value;
};

struct KeyData {
  std::string display_name;
  std::vector<NamedValue> values;

  NamedValue* Find(const std::string& name) {
    std::string lower = Lower(name);
    for (NamedValue& v : values)
      if (Lower(v.name) == lower) return &v;
    return nullptr;
  }
};

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  PutU32(out, static_cast<uint32_t>(size));
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

std::vector<uint8_t> Serialize(const KeyData& key) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  PutBytes(out, key.display_name.data(), key.display_name.size());
  PutU32(out, static_cast<uint32_t>(key.values.size()));
  for (const NamedValue& v : key.values) {
    PutBytes(out, v.name.data(), v.name.size());
    PutU32(out, static_cast<uint32_t>(v.value.type));
    PutBytes(out, v.value.bytes.data(), v.value.bytes.size());
  }
  return out;
}

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  bool U32(uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = static_cast<uint32_t>(b_[pos_] | (b_[pos_ + 1] << 8) | (b_[pos_ + 2] << 16)) |
        (static_cast<uint32_t>(b_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
  }
  bool Bytes(std::vector<uint8_t>& v) {
    uint32_t n = 0;
    if (!U32(n) || b_.size() - pos_ < n) return false;
    v.assign(b_.begin() + static_cast<ptrdiff_t>(pos_), b_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  bool Text(std::string& s) {
    std::vector<uint8_t> v;
    if (!Bytes(v)) return false;
    s.assign(v.begin(), v.end());
    return true;
  }
  bool Skip(size_t n) {
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

// A damaged key file reads as a key without values: the store never crashes on its own files.
KeyData Parse(const std::vector<uint8_t>& bytes, const std::string& fallback_name) {
  KeyData key;
  key.display_name = fallback_name;
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return key;
  Reader r(bytes);
  r.Skip(sizeof kMagic);
  uint32_t count = 0;
  if (!r.Text(key.display_name) || !r.U32(count)) {
    key.display_name = fallback_name;
    return key;
  }
  for (uint32_t i = 0; i < count; ++i) {
    NamedValue v;
    uint32_t type = 0;
    if (!r.Text(v.name) || !r.U32(type) || !r.Bytes(v.value.bytes)) break;
    v.value.type = static_cast<RegType>(type);
    key.values.push_back(std::move(v));
  }
  return key;
}

// Members write the params key's folder: what they put there is read only when it is a key
// file they could have written anyway (never a FIFO that would hold the reader, never a second
// name of someone else's file), and not larger than any key: a sparse file of many gigabytes
// costs its maker nothing, and would cost every reader that much memory.
std::optional<KeyData> ReadKey(const std::string& dir, const std::string& fallback_name) {
  Fd fd(open((dir + "/" + kKeyFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_size > static_cast<off_t>(kMaxKeyFileBytes))
    return std::nullopt;
  std::vector<uint8_t> bytes;
  if (!ReadAll(fd.get(), kMaxKeyFileBytes, bytes)) return std::nullopt;
  return Parse(bytes, fallback_name);
}

bool HasKeyFile(const std::string& dir) {
  struct stat st {};
  return lstat((dir + "/" + kKeyFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void RemoveTree(int parent_fd, const std::string& name) {
  Fd dir(openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.ok()) {
    if (DIR* d = fdopendir(dup(dir.get()))) {
      std::vector<std::pair<std::string, bool>> entries;
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.emplace_back(n, is_dir);
      }
      closedir(d);
      for (const auto& [n, is_dir] : entries) {
        if (is_dir)
          RemoveTree(dir.get(), n);
        else
          unlinkat(dir.get(), n.c_str(), 0);
      }
    }
  }
  unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

bool MakeFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) {
    chmod(path.c_str(), mode);  // not narrowed by the umask
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolders(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t cut = path.rfind('/');
  if (cut != std::string::npos && cut > 0 && !MakeFolders(path.substr(0, cut), 0755)) return false;
  return MakeFolder(path, mode);
}

std::optional<std::string> EffectiveUserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

std::optional<gid_t> SharedGroupId() {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  group gr{};
  group* found = nullptr;
  while (getgrnam_r("zarn", &gr, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (!found) return std::nullopt;
  return found->gr_gid;
}

struct FileRegistry::KeyPath {
  std::string hive;                // directory of the hive, also its display name
  std::vector<std::string> names;  // display names of the components below the hive
  std::vector<std::string> dirs;   // their directory names

  size_t depth() const { return names.size(); }
  std::string Dir(const std::string& folder, size_t depth) const {
    std::string p = folder + "/" + hive;
    for (size_t i = 0; i < depth; ++i) p += "/" + dirs[i];
    return p;
  }
  // "HKLM\Software\Zarn\params" and the keys below it are written by the shared group.
  bool SharedAt(size_t depth) const {
    static const char* kShared[] = {"software", "zarn", "params"};
    if (hive != "HKLM" || depth < 3) return false;
    for (size_t i = 0; i < 3; ++i)
      if (Lower(names[i]) != kShared[i]) return false;
    return true;
  }
};

FileRegistry::FileRegistry(std::string folder) : FileRegistry(std::move(folder), SharedGroupId()) {}

FileRegistry::FileRegistry(std::string folder, std::optional<gid_t> shared_group)
    : folder_(std::move(folder)), group_(shared_group) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

std::optional<FileRegistry::KeyPath> FileRegistry::Resolve(const std::string& key) const {
  std::vector<std::string> parts;
  size_t pos = 0;
  std::string trimmed = key;
  while (!trimmed.empty() && trimmed.back() == '\\') trimmed.pop_back();
  if (trimmed.empty()) return std::nullopt;
  for (;;) {
    size_t end = trimmed.find('\\', pos);
    std::string part = trimmed.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part.empty() || part.find('\0') != std::string::npos) return std::nullopt;
    parts.push_back(part);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  KeyPath path;
  std::string hive = Lower(parts[0]);
  if (hive == "hklm" || hive == "hkey_local_machine") {
    path.hive = "HKLM";
  } else if (hive == "hku" || hive == "hkey_users") {
    path.hive = "HKU";
  } else if (hive == "hkcr" || hive == "hkey_classes_root") {
    path.hive = "HKCR";
  } else if (hive == "hkcu" || hive == "hkey_current_user") {
    std::optional<std::string> user = EffectiveUserName();
    if (!user) return std::nullopt;
    path.hive = "HKU";
    path.names.push_back(*user);
  } else {
    return std::nullopt;
  }
  path.names.insert(path.names.end(), parts.begin() + 1, parts.end());
  for (const std::string& n : path.names) path.dirs.push_back(DirName(n));
  return path;
}

void FileRegistry::ShareWithGroup(int fd) const {
  if (group_) {
    // Only root or a member may hand a file to the group; otherwise the file keeps the group the
    // directory gave it.
    if (fchown(fd, static_cast<uid_t>(-1), *group_) != 0) {
    }
  }
}

bool FileRegistry::EnsureHive(const KeyPath& path) const {
  std::string hive = folder_ + "/" + path.hive;
  struct stat st {};
  if (lstat(hive.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!MakeFolders(folder_, kKeyDirMode) || !MakeFolder(hive, kKeyDirMode)) return false;
  for (const std::string& p : {folder_, hive}) {
    Fd fd(OpenDir(p));
    if (fd.ok()) ShareWithGroup(fd.get());
  }
  return true;
}

namespace {

// Replaces the key file of the locked directory in one step.
bool WriteKeyFile(int dir_fd, const KeyData& key, const std::function<void(int)>& share) {
  std::string tmp = UniqueName(".tmp-");
  Fd fd(openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyFileMode));
  if (!fd.ok()) return false;
  fchmod(fd.get(), kKeyFileMode);
  share(fd.get());
  if (!WriteAll(fd.get(), Serialize(key)) || renameat(dir_fd, tmp.c_str(), dir_fd, kKeyFile) != 0) {
    unlinkat(dir_fd, tmp.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

bool FileRegistry::KeyExists(const std::string& key) {
  std::optional<KeyPath> path = Resolve(key);
  if (!path) return false;
  if (path->depth() == 0) return true;
  return HasKeyFile(path->Dir(folder_, path->depth()));
}

bool FileRegistry::CreateKey(const std::string& key) {
  std::optional<KeyPath> path = Resolve(key);
  if (!path || !EnsureHive(*path)) return false;
  auto share = [this](int fd) { ShareWithGroup(fd); };
  for (size_t depth = 1; depth <= path->depth(); ++depth) {
    std::string dir = path->Dir(folder_, depth);
    if (HasKeyFile(dir)) continue;
    LockedDir parent(path->Dir(folder_, depth - 1));
    if (!parent.ok()) return false;
    if (HasKeyFile(dir)) continue;
    // Built complete aside, then renamed into place: no process sees a half-made key.
    std::string tmp = UniqueName(".new-");
    if (mkdirat(parent.fd(), tmp.c_str(), 0700) != 0) return false;
    bool made = false;
    {
      Fd fd(openat(parent.fd(), tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      KeyData data;
      data.display_name = path->names[depth - 1];
      if (fd.ok() && WriteKeyFile(fd.get(), data, share)) {
        fchmod(fd.get(), path->SharedAt(depth) ? kSharedKeyDirMode : kKeyDirMode);
        ShareWithGroup(fd.get());
        // fchown may clear the set-group-ID bit; set the mode again.
        fchmod(fd.get(), path->SharedAt(depth) ? kSharedKeyDirMode : kKeyDirMode);
        made = renameat(parent.fd(), tmp.c_str(), parent.fd(), path->dirs[depth - 1].c_str()) == 0;
      }
    }
    if (!made) {
      RemoveTree(parent.fd(), tmp);
      return false;
    }
  }
  return true;
}

bool FileRegistry::DeleteKey(const std::string& key) {
  std::optional<KeyPath> path = Resolve(key);
  if (!path || path->depth() == 0) return false;
  size_t depth = path->depth();
  std::string dir = path->Dir(folder_, depth);
  LockedDir parent(path->Dir(folder_, depth - 1));
  if (!parent.ok() || !HasKeyFile(dir)) return false;
  std::string aside = UniqueName(".del-");
  {
    LockedDir self(dir);  // waits for a writer of the key itself to finish
    if (!self.ok()) return false;
    if (renameat(parent.fd(), path->dirs[depth - 1].c_str(), parent.fd(), aside.c_str()) != 0)
      return false;
  }
  RemoveTree(parent.fd(), aside);
  return true;
}

std::optional<RegValue> FileRegistry::QueryValue(const std::string& key, const std::string& name) {
  std::optional<KeyPath> path = Resolve(key);
  if (!path || path->depth() == 0) return std::nullopt;
  std::optional<KeyData> data = ReadKey(path->Dir(folder_, path->depth()), path->names.back());
  if (!data) return std::nullopt;
  if (NamedValue* v = data->Find(name)) return v->value;
  return std::nullopt;
}

bool FileRegistry::SetValue(const std::string& key, const std::string& name, const RegValue& value) {
  std::optional<KeyPath> path = Resolve(key);
  if (!path || path->depth() == 0) return false;
  std::string dir = path->Dir(folder_, path->depth());
  LockedDir locked(dir);
  if (!locked.ok()) return false;
  std::optional<KeyData> data = ReadKey(dir, path->names.back());
  if (!data) return false;
  if (NamedValue* v = data->Find(name))
    v->value = value;  // keeps the name's first spelling, as Windows does
  else
    data->values.push_back({name, value});
  return WriteKeyFile(locked.fd(), *data, [this](int fd) { ShareWithGroup(fd); });
}

bool FileRegistry::DeleteValue(const std::string& key, const std::string& name) {
  return RemoveValue(key, name, nullptr);
}

bool FileRegistry::DeleteValueIf(const std::string& key, const std::string& name,
                                 const RegValue& seen) {
  return RemoveValue(key, name, &seen);
}

bool FileRegistry::RemoveValue(const std::string& key, const std::string& name,
                               const RegValue* seen) {
  std::optional<KeyPath> path = Resolve(key);
  if (!path || path->depth() == 0) return false;
  std::string dir = path->Dir(folder_, path->depth());
  LockedDir locked(dir);
  if (!locked.ok()) return false;
  std::optional<KeyData> data = ReadKey(dir, path->names.back());
  if (!data) return false;
  std::string lower = Lower(name);
  auto& values = data->values;
  size_t before = values.size();
  std::erase_if(values, [&](const NamedValue& v) {
    return Lower(v.name) == lower && (seen == nullptr || v.value == *seen);
  });
  if (values.size() == before) return false;
  return WriteKeyFile(locked.fd(), *data, [this](int fd) { ShareWithGroup(fd); });
}

std::vector<std::string> FileRegistry::ListValueNames(const std::string& key) {
  std::vector<std::string> names;
  std::optional<KeyPath> path = Resolve(key);
  if (!path || path->depth() == 0) return names;
  if (std::optional<KeyData> data = ReadKey(path->Dir(folder_, path->depth()), path->names.back()))
    for (const NamedValue& v : data->values) names.push_back(v.name);
  return names;
}

std::vector<std::string> FileRegistry::ListSubkeys(const std::string& key) {
  std::vector<std::string> names;
  std::optional<KeyPath> path = Resolve(key);
  if (!path) return names;
  std::string dir = path->Dir(folder_, path->depth());
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  std::vector<std::string> entries;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') entries.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& e : entries)
    if (std::optional<KeyData> data = ReadKey(dir + "/" + e, e)) names.push_back(data->display_name);
  return names;
}

}  // namespace zarn::platform
