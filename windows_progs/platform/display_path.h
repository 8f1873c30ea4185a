// Names and paths as the windows show them: the way a Linux user reads them in a file manager,
// from the Windows form that is stored and spoken. Display only: nothing shown here is ever
// parsed back. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace zarn::platform {

// What a file manager calls the root file system ("C:\").
inline constexpr char kRootFileSystemName[] = "File System";

// A Windows-form name as a file manager shows the POSIX name behind it: its own characters,
// and each byte that is not UTF-8 as U+FFFD (as GLib's display names do); never the
// private-use characters of the Windows form.
std::string DisplayName(std::string_view windows_name);

// "C:\home\alice\caf<U+F0E9>.txt" -> "/home/alice/caf<U+FFFD>.txt", each name as DisplayName; a
// trailing "\" stays as "/". A text that is not a C: path ("simple.map") comes back as it is.
std::string DisplayPath(std::string_view windows_path);

}  // namespace zarn::platform
