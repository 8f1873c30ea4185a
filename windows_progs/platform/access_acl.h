// Whether a file or folder carries an access ACL beyond its permission bits. With one, the
// permission bits no longer say who may read or pass: a named user or group may be allowed
// more, or denied what the bits give everyone else ("user:bob:---" on a 0644 file). Judges of
// who could read something treat such an entry as closed to all but its owner (and root), so
// knowing that there is one is enough; the ACL's entries are not read.
// Any thread.
#pragma once

#include <string_view>

namespace zarn::platform {

// value is the content of the "system.posix_acl_access" attribute. True unless it holds only
// the three entries that mirror the permission bits (owner, group, others); a value that is not
// a well-formed ACL counts as one beyond them.
bool IsExtendedAccessAcl(std::string_view value);

// The entry open as fd (any descriptor, a path descriptor included) has an access ACL beyond
// its permission bits. False where it has none or its file system has no ACLs; true when that
// cannot be told (the attribute cannot be read).
bool HasExtendedAccessAcl(int fd);

}  // namespace zarn::platform
