// Gives a file or folder an access ACL that denies one user everything ("user:<uid>:---"),
// its permission bits otherwise as they are: what `setfacl -m u:<uid>:- PATH` does, without the
// acl tools. Written as the kernel's "system.posix_acl_access" attribute. Header only, so that
// the end-to-end checks use it too. False (errno set) when the file system takes no ACL.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <string>

namespace zarn::testing {

inline bool DenyUserByAcl(const std::string& posix_path, uint32_t uid) {
  struct stat st {};
  if (lstat(posix_path.c_str(), &st) != 0) return false;
  std::string value;
  auto put = [&value](uint32_t number, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((number >> (8 * i)) & 0xff));
  };
  auto entry = [&](uint16_t tag, uint32_t permissions, uint32_t id) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  };
  constexpr uint32_t kUndefinedId = 0xffffffff;
  const uint32_t group = (st.st_mode >> 3) & 7;
  put(2, 4);  // the version
  entry(0x01, (st.st_mode >> 6) & 7, kUndefinedId);  // owner
  entry(0x02, 0, uid);                                // the user denied
  entry(0x04, group, kUndefinedId);                   // group
  entry(0x10, group, kUndefinedId);                   // mask: the group's bits, as they were
  entry(0x20, st.st_mode & 7, kUndefinedId);          // others
  return setxattr(posix_path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) ==
         0;
}

}  // namespace zarn::testing
