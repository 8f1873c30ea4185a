// Trees deeper than the kernel's 4,096-byte PATH_MAX, for tests: made and read one folder at a
// time through descriptors, since no call takes such a path whole.
#pragma once

#include <string>
#include <vector>

namespace zarn::testing {

// Names to put below the folder path `from` so that the whole path has exactly `length` bytes:
// names of 200 bytes, then a shorter last one. Throws when length leaves no room for a name.
std::vector<std::string> NamesForLength(const std::string& from, size_t length);

// from, "/" and each name.
std::string JoinNames(const std::string& from, const std::vector<std::string>& names);

// Makes the missing folders of names below the folder base (mode 0755) and gives a descriptor
// of the last one (the caller closes it); throws when it cannot.
int MakeFoldersAt(const std::string& base, const std::vector<std::string>& names);

// Writes or reads the whole file name in the folder open as folder; throws on failure.
void WriteFileAtOrDie(int folder, const std::string& name, const std::string& content);
std::string ReadFileAtOrDie(int folder, const std::string& name);

}  // namespace zarn::testing
