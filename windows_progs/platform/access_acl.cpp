#include "platform/access_acl.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace zarn::platform {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
// The kernel's layout of the attribute: a 32-bit version, then 8-byte entries (16-bit tag,
// 16-bit permissions, 32-bit id), little endian.
constexpr uint32_t kAclVersion = 2;
constexpr size_t kHeaderBytes = 4;
constexpr size_t kEntryBytes = 8;
// The entries that mirror the permission bits.
constexpr uint16_t kOwnerEntry = 0x01;
constexpr uint16_t kGroupEntry = 0x04;
constexpr uint16_t kOthersEntry = 0x20;
// A larger ACL does not fit: it has more than the three mirroring entries anyway.
constexpr size_t kReadBytes = kHeaderBytes + 16 * kEntryBytes;

uint32_t LittleEndian(const unsigned char* p, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = bytes; i-- > 0;) value = (value << 8) | p[i];
  return value;
}

}  // namespace

bool IsExtendedAccessAcl(std::string_view value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  if (value.size() < kHeaderBytes || (value.size() - kHeaderBytes) % kEntryBytes != 0 ||
      LittleEndian(bytes, 4) != kAclVersion) {
    return true;
  }
  for (size_t at = kHeaderBytes; at < value.size(); at += kEntryBytes) {
    const uint32_t tag = LittleEndian(bytes + at, 2);
    if (tag != kOwnerEntry && tag != kGroupEntry && tag != kOthersEntry) return true;
  }
  return false;
}

bool HasExtendedAccessAcl(int fd) {
  char value[kReadBytes];
  ssize_t got = fgetxattr(fd, kAccessAcl, value, sizeof value);
  if (got < 0 && errno == EBADF) {
    // A path descriptor (O_PATH) reads no attributes itself; its entry in /proc names the very
    // object it holds, whatever lies at its path now.
    got = getxattr(("/proc/self/fd/" + std::to_string(fd)).c_str(), kAccessAcl, value,
                   sizeof value);
  }
  if (got >= 0) return IsExtendedAccessAcl(std::string_view(value, static_cast<size_t>(got)));
  return errno != ENODATA && errno != ENOTSUP;
}

}  // namespace zarn::platform
