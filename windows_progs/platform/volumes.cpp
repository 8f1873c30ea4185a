/*
 * Reads the kernel mount table and answers volume questions from it: which mounts form fixed
 * volumes and under which device names, which mounts are pseudo, which mount holds a path, and
 * whether a path's volume is present. MountInfoVolumes gets all its input through injected
 * callbacks (table text, removable test, change test, fstab text), so the system instance and
 * FakeVolumes share one code path. ListFixedVolumes and ListPseudoMountPoints re-read the table on
 * every call. Path lookups keep a parsed table under lock_ and re-read it only when the change
 * test says so.
 */
#include "platform/volumes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/windows_path.h"

namespace zarn::platform {
namespace {

// mountinfo writes space, tab, newline and backslash in names as \ooo.
std::string DecodeMountField(std::string_view field) {
  // "\040" decodes to 0*64 + 4*8 + 0 = 32, a space. A backslash not followed by three octal digits
  // stays as it is.
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

// A run of spaces separates two fields and yields no empty field; tabs are not separators here.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

bool ParseUnsigned(std::string_view text, unsigned* value) {
  // At most nine digits keeps the value below 1,000,000,000, within unsigned, so the loop cannot
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *value = v;
  return true;
}

bool IsAtOrBelow(const std::string& path, const std::string& folder) {
  // Every absolute path is at or below "/". Any other folder needs a "/" right after the prefix,
  // so "/mediax" is not below "/media".
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// A mount counts as pseudo by its type, or by sitting at or below /proc, /sys, /dev or /run
// whatever its type.
bool IsPseudo(const MountEntry& e) {
  static const std::set<std::string, std::less<>> kTypes = {
      "proc",     "sysfs",     "devtmpfs", "devpts",      "cgroup",     "cgroup2",
      "securityfs", "debugfs", "tracefs",  "pstore",      "bpf",        "mqueue",
      "hugetlbfs", "configfs", "fusectl",  "autofs",      "binfmt_misc", "efivarfs",
      "rpc_pipefs", "nsfs",    "selinuxfs", "nfsd",       "sockfs",     "pipefs"};
  if (kTypes.count(e.fs_type)) return true;
  for (const char* top : {"/proc", "/sys", "/dev", "/run"})
    if (IsAtOrBelow(e.mount_point, top)) return true;
  return false;
}

bool IsLocalDiskType(const std::string& type) {
  static const std::set<std::string, std::less<>> kTypes = {
      "ext2", "ext3",  "ext4",  "xfs",   "btrfs",   "f2fs", "jfs",     "reiserfs", "vfat",
      "msdos", "exfat", "ntfs", "ntfs3", "fuseblk", "zfs",  "bcachefs", "nilfs2",  "hfsplus"};
  return kTypes.count(type) != 0;
}

std::string WithTrailingBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

using VolumeKey = std::tuple<unsigned, unsigned, std::string>;

VolumeKey KeyOf(const MountEntry& e) { return {e.major, e.minor, e.root}; }

// The entries a path lookup can reach: of several mounts on one folder only the last is seen.
std::vector<MountEntry> VisibleEntries(const std::vector<MountEntry>& all) {
  // The map keeps each mount point's last index: with two mounts on "/mnt" at indexes 3 and 7,
  // only index 7 survives, and the output keeps table order.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < all.size(); ++i) last[all[i].mount_point] = i;
  std::vector<MountEntry> out;
  for (size_t i = 0; i < all.size(); ++i)
    if (last[all[i].mount_point] == i) out.push_back(all[i]);
  return out;
}

}  // namespace

std::string VolumeFileSystemName(std::string_view kernel_type) {
  // These three kernel types are reported under the Windows name "NTFS"; any other type passes
  // through as the kernel names it.
  if (kernel_type == "ext4" || kernel_type == "xfs" || kernel_type == "btrfs") return "NTFS";
  return std::string(kernel_type);
}

bool NtfsVolumeMounted(Volumes& volumes) {
  // A volume counts only when it has at least one mount point.
  for (const FixedVolume& volume : volumes.ListFixedVolumes())
    if (!volume.mount_points.empty() && volume.file_system == "NTFS") return true;
  return false;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> f = SplitSpaces(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // A line needs the six fixed fields before the "-" separator and the type and source after it.
    // A line that fails this, or the number parsing below, is skipped rather than treated as an
    // error.
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    MountEntry e;
    unsigned id = 0, parent = 0;
    size_t colon = f[2].find(':');
    if (!ParseUnsigned(f[0], &id) || !ParseUnsigned(f[1], &parent) ||
        colon == std::string_view::npos || !ParseUnsigned(f[2].substr(0, colon), &e.major) ||
        !ParseUnsigned(f[2].substr(colon + 1), &e.minor))
      continue;
    e.mount_id = static_cast<int>(id);
    e.parent_id = static_cast<int>(parent);
    e.root = DecodeMountField(f[3]);
    e.mount_point = DecodeMountField(f[4]);
    e.fs_type = DecodeMountField(dash[1]);
    e.source = DecodeMountField(dash[2]);
    // An entry whose mount point is not absolute is dropped, so every kept entry can be compared
    // with IsAtOrBelow.
    if (e.mount_point.empty() || e.mount_point.front() != '/') continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> ParseConfiguredMountPoints(std::string_view fstab_text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < fstab_text.size()) {
    size_t end = fstab_text.find('\n', pos);
    if (end == std::string_view::npos) end = fstab_text.size();
    std::string line(fstab_text.substr(pos, end - pos));
    pos = end + 1;
    // Tabs become spaces so that SplitSpaces, which splits only on spaces, also separates
    // tab-delimited fields.
    std::replace(line.begin(), line.end(), '\t', ' ');
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#') continue;
    // spec file type options [dump [pass]]
    std::vector<std::string_view> f = SplitSpaces(line);
    if (f.size() < 3) continue;
    MountEntry e;
    e.mount_point = DecodeMountField(f[1]);
    e.fs_type = DecodeMountField(f[2]);
    while (e.mount_point.size() > 1 && e.mount_point.back() == '/') e.mount_point.pop_back();
    // After trailing slashes are stripped ("/data/" becomes "/data"), the root, swap and pseudo
    // entries are left out, leaving only folders whose mount can be missing.
    if (e.mount_point.empty() || e.mount_point.front() != '/' || e.mount_point == "/" ||
        e.fs_type == "swap" || IsPseudo(e)) {
      continue;
    }
    out.push_back(std::move(e.mount_point));
  }
  return out;
}

MountInfoVolumes::MountInfoVolumes(TextSource mountinfo, RemovableTest removable,
                                   ChangeTest changed, TextSource configured)
    : mountinfo_(std::move(mountinfo)),
      removable_(std::move(removable)),
      changed_(std::move(changed)),
      configured_(std::move(configured)) {}

std::vector<FixedVolume> MountInfoVolumes::ListFixedVolumes() {
  std::optional<std::string> text = mountinfo_();
  if (!text) return {};
  // The table is read and parsed afresh here, without the cached copy or lock_.
  std::vector<MountEntry> visible = VisibleEntries(ParseMountInfo(*text));
  auto root = std::find_if(visible.begin(), visible.end(),
                           [](const MountEntry& e) { return e.mount_point == "/"; });
  std::optional<VolumeKey> root_key;
  if (root != visible.end()) root_key = KeyOf(*root);

  std::map<VolumeKey, std::vector<std::string>> volumes;
  std::map<VolumeKey, std::string> types;
  for (const MountEntry& e : visible) {
    VolumeKey key = KeyOf(e);
    // The root's volume is always fixed whatever its type. Any other mount needs a local disk type
    // and no pseudo location. When it has a block device (major not 0), it also needs no removable
    // flag. Without a removable test, nothing counts as removable.
    bool fixed = (root_key && key == *root_key) ||
                 (!IsPseudo(e) && IsLocalDiskType(e.fs_type) &&
                  !(e.major != 0 && removable_ && removable_(e.major, e.minor)));
    if (!fixed) continue;
    std::optional<std::string> windows = ToWindowsPath(e.mount_point);
    if (!windows) continue;
    // Mounts with the same device and root share one volume and collect its mount points; the type
    // of the first such mount is the one kept.
    volumes[key].push_back(WithTrailingBackslash(*windows));
    types.emplace(key, e.fs_type);
  }

  std::vector<FixedVolume> out;
  auto add = [&out, &types](int number, const VolumeKey& key, std::vector<std::string> points) {
    // Longest mount points come first; points of equal length keep table order.
    std::stable_sort(points.begin(), points.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    out.push_back({"\\Device\\HarddiskVolume" + std::to_string(number), std::move(points),
                   VolumeFileSystemName(types[key])});
  };
  // The root's volume is HarddiskVolume1. The rest get 2, 3 and so on in key order (major, minor,
  // root), not in table order.
  int next = 2;
  if (root_key) {
    auto it = volumes.find(*root_key);
    if (it != volumes.end()) {
      add(1, it->first, std::move(it->second));
      volumes.erase(it);
    }
  }
  for (auto& [key, points] : volumes) add(next++, key, std::move(points));
  return out;
}

std::vector<std::string> MountInfoVolumes::ListPseudoMountPoints() {
  std::optional<std::string> text = mountinfo_();
  if (!text) return {};
  std::vector<std::string> out;
  for (const MountEntry& e : VisibleEntries(ParseMountInfo(*text))) {
    // The root is excluded even when its type or location would make it pseudo.
    if (e.mount_point == "/" || !IsPseudo(e)) continue;
    if (std::optional<std::string> windows = ToWindowsPath(e.mount_point))
      out.push_back(WithTrailingBackslash(*windows));
  }
  return out;
}

std::optional<std::string> MountInfoVolumes::GetVolumePathName(const std::string& path,
                                                               int* error) {
  std::optional<std::string> posix = ToPosixPath(path);
  if (!posix) {
    if (error) *error = EINVAL;
    return std::nullopt;
  }
  std::lock_guard<std::mutex> hold(lock_);
  RefreshVisible();
  if (!visible_) {
    if (error) *error = EIO;
    return std::nullopt;
  }
  const MountEntry* best = nullptr;
  // The longest containing mount point wins: with "/" and "/home" mounted, "/home/u/x" resolves to
  // "/home".
  for (const MountEntry& e : *visible_)
    if (IsAtOrBelow(*posix, e.mount_point) &&
        (!best || e.mount_point.size() > best->mount_point.size()))
      best = &e;
  std::optional<std::string> windows = best ? ToWindowsPath(best->mount_point) : std::nullopt;
  if (!windows) {
    if (error) *error = ENOENT;
    return std::nullopt;
  }
  return WithTrailingBackslash(*windows);
}

void MountInfoVolumes::RefreshVisible() {
  // The test comes first: a change after it is seen by the next call.
  if (!changed_ || changed_() || !visible_) {
    // The old copy is dropped first, so a failed read leaves no table and the next call reads
    // again.
    visible_.reset();
    if (std::optional<std::string> text = mountinfo_()) {
      visible_ = VisibleEntries(ParseMountInfo(*text));
    }
  }
}

bool MountInfoVolumes::IsVolumeMounted(const std::string& path) {
  std::optional<std::string> posix = ToPosixPath(path);
  if (!posix) return false;
  // fstab is read before lock_ is taken; only the mount table is read under the lock.
  std::optional<std::string> configured = configured_ ? configured_() : std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  RefreshVisible();
  if (!visible_) return false;
  auto mounted_on = [this](const std::string& folder) {
    return std::any_of(visible_->begin(), visible_->end(),
                       [&folder](const MountEntry& e) { return e.mount_point == folder; });
  };
  if (configured) {
    for (const std::string& folder : ParseConfiguredMountPoints(*configured)) {
      // A path under a configured mount folder that has no mount right now belongs to an absent
      // volume, for example "/data/x" while "/data" from fstab is unmounted.
      if (IsAtOrBelow(*posix, folder) && !mounted_on(folder)) return false;
    }
  }
  // Removable media come and go with their mount-point folders: below /media only a mount
  // below it on path's way says that the medium is there.
  const std::string media = "/media";
  if (*posix != media && IsAtOrBelow(*posix, media)) {
    return std::any_of(visible_->begin(), visible_->end(), [&](const MountEntry& e) {
      return e.mount_point != media && IsAtOrBelow(e.mount_point, media) &&
             IsAtOrBelow(*posix, e.mount_point);
    });
  }
  return true;
}

std::optional<std::string> MountInfoVolumes::GetLongPathName(const std::string& path) {
  std::optional<std::string> posix = ToPosixPath(path);
  struct stat st;
  // The path comes back exactly as given when lstat finds something there, a dangling link
  // included; otherwise the result is nullopt.
  if (!posix || lstat(posix->c_str(), &st) != 0) return std::nullopt;
  return path;
}

// With null removable and change tests, nothing is removable and the fixed texts are re-parsed on
// every lookup.
FakeVolumes::FakeVolumes(std::string mountinfo_text, std::string fstab_text)
    : MountInfoVolumes(
          [text = std::move(mountinfo_text)] { return std::optional<std::string>(text); }, nullptr,
          nullptr, [text = std::move(fstab_text)] { return std::optional<std::string>(text); }) {}

namespace {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  // Reads the whole file in binary; the result is nullopt only when the file cannot be opened.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A partition has no flag of its own; its disk, one folder up, has.
bool IsRemovableBlockDevice(unsigned major, unsigned minor) {
  std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // When the device has no flag file of its own, its parent's is read; only a first character of
  // '1' counts as removable.
  std::optional<std::string> flag = ReadWholeFile(base + "/removable");
  if (!flag) flag = ReadWholeFile(base + "/../removable");
  return flag && !flag->empty() && (*flag)[0] == '1';
}

// The installed override; null means the system instance.
std::atomic<Volumes*> g_current{nullptr};

}  // namespace

namespace {

// The kernel marks an open mount table with a priority event when a mount or unmount happened
// since the previous poll of it.
class MountTableWatch {
 public:
  MountTableWatch() : fd_(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}
  MountTableWatch(const MountTableWatch&) = delete;
  MountTableWatch& operator=(const MountTableWatch&) = delete;

  bool Changed() {
    // Without an open table every call reports a change, so the caller always re-reads.
    if (fd_ < 0) return true;
    // The first call reports a change so that the initial table gets read.
    if (first_) {
      first_ = false;
      return true;
    }
    pollfd p{fd_, POLLPRI, 0};
    const int n = poll(&p, 1, 0);
    // A zero timeout makes this a check, not a wait. A poll failure (-1), an error or an invalid
    // descriptor also counts as a change.
    return n != 0 || (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
  }

 private:
  int fd_;
  bool first_ = true;
};

}  // namespace

Volumes& SystemVolumes() {
  // Allocated once and never deleted, so the instance and its watch stay usable during static
  // destruction; the change callback reaches the watch through this static.
  static MountTableWatch* watch = new MountTableWatch();
  static MountInfoVolumes* volumes =
      new MountInfoVolumes([] { return ReadWholeFile("/proc/self/mountinfo"); },
                           IsRemovableBlockDevice, [] { return watch->Changed(); },
                           [] { return ReadWholeFile("/etc/fstab"); });
  return *volumes;
}

Volumes& CurrentVolumes() {
  Volumes* current = g_current.load(std::memory_order_acquire);
  // The acquire load pairs with the override's exchange, so an installed instance is seen fully
  // constructed.
  return current ? *current : SystemVolumes();
}

// The previous pointer is kept and restored on destruction, so nested overrides must end in
// reverse order.
ScopedVolumesOverride::ScopedVolumesOverride(Volumes& volumes)
    : previous_(g_current.exchange(&volumes, std::memory_order_acq_rel)) {}
ScopedVolumesOverride::~ScopedVolumesOverride() {
  g_current.store(previous_, std::memory_order_release);
}

}  // namespace zarn::platform
