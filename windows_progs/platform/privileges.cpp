/*
 * Checks whether the process holds the Linux capabilities that stand for a privilege. It reads the
 * effective set from /proc/self/status and tests the privilege's mask against it; enabling only
 * reports, and nothing changes the set.
 */
#include "platform/privileges.h"

#include <linux/capability.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zarn::platform {
namespace {

uint64_t Bit(int capability) { return uint64_t{1} << capability; }

uint64_t Required(Privilege privilege) {
  switch (privilege) {
    case Privilege::kBackup:
      return Bit(CAP_DAC_READ_SEARCH);
    case Privilege::kRestore:
      return Bit(CAP_DAC_OVERRIDE) | Bit(CAP_CHOWN) | Bit(CAP_FOWNER);
  }
  // Reached only for a value outside the enum; the all-ones mask then demands every bit.
  return ~uint64_t{0};
}

}  // namespace

std::optional<uint64_t> ParseEffectiveCapabilities(std::string_view status) {
  size_t pos = status.find("CapEff:");
  // Only the first occurrence is checked, and it must start a line; otherwise there is no result.
  if (pos == std::string_view::npos || (pos > 0 && status[pos - 1] != '\n')) return std::nullopt;
  size_t end_of_line = status.find('\n', pos);
  // 7 is the length of "CapEff:"; with no newline, the rest of the text is taken.
  size_t length = end_of_line == std::string_view::npos ? std::string_view::npos : end_of_line - pos - 7;
  std::string rest(status.substr(pos + 7, length));
  const char* begin = rest.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  char* end = nullptr;
  // Example: "CapEff:\t0000000000000004" gives 4, which is Bit(CAP_DAC_READ_SEARCH), since that
  // capability is number 2.
  unsigned long long value = std::strtoull(begin, &end, 16);
  if (end == begin) return std::nullopt;
  return static_cast<uint64_t>(value);
}

bool IsRoot() { return geteuid() == 0; }

bool HasPrivilege(Privilege privilege) {
  std::ifstream in("/proc/self/status");
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<uint64_t> effective = ParseEffectiveCapabilities(text.str());
  uint64_t required = Required(privilege);
  return effective && (*effective & required) == required;
}

bool EnablePrivilege(Privilege privilege, bool enable) {
  // Root and disabling succeed without reading the status.
  if (!enable || IsRoot()) return true;
  return HasPrivilege(privilege);
}

}  // namespace zarn::platform
