/*
 * Reads this computer's identifying facts from files under a root folder and from the kernel.
 * These are the machine id, turned into three 32-bit numbers; the hardware address of the
 * lowest-indexed non-loopback adapter under sys/class/net; and the host name. Small helpers read
 * trimmed file text and parse hex digits, numbers and colon-separated addresses.
 * CurrentMachineIdentity hands out one process-wide PosixMachineIdentity unless a
 * ScopedMachineIdentityOverride has swapped in another.
 */
#include "platform/machine_identity.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zarn::platform {
namespace {

constexpr long kLoopbackType = 772;  // ARPHRD_LOOPBACK
constexpr long kLoopbackFlag = 0x8;  // IFF_LOOPBACK

// Reads at most the first 512 bytes and strips trailing newlines, carriage returns and spaces, so
// a file ending in a newline parses exactly. A file that cannot be opened gives nullopt; an empty
// file gives an empty string.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[512];
  in.read(buffer, sizeof buffer);
  text.assign(buffer, static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A machine id is 32 hexadecimal digits; the first 24 make the three numbers.
std::vector<uint32_t> SubAuthoritiesFromMachineId(const std::string& text) {
  // All 32 characters must be hex digits, even the last 8, which are not used. Example:
  // "0123456789abcdef0011223344556677" gives 0x01234567, 0x89abcdef and 0x00112233.
  if (text.size() != 32) return {};
  std::vector<uint32_t> out;
  uint32_t value = 0;
  for (size_t i = 0; i < 32; ++i) {
    int d = HexDigit(text[i]);
    if (d < 0) return {};
    if (i < 24) value = (value << 4) | static_cast<uint32_t>(d);
    if (i < 24 && i % 8 == 7) {
      out.push_back(value);
      value = 0;
    }
  }
  return out;
}

std::optional<long> ReadNumber(const std::string& path, int base) {
  std::optional<std::string> text = ReadSmallFile(path);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(text->c_str(), &end, base);
  // The whole trimmed text must be one number. With base 16, strtol also accepts a leading "0x",
  // as in "0x1003".
  if (end == text->c_str() || *end != '\0') return std::nullopt;
  return v;
}

// "aa:bb:cc:dd:ee:ff" -> bytes; empty when malformed.
std::vector<uint8_t> ParseHardwareAddress(const std::string& text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    // Each byte is exactly two digits, and a colon must be followed by more digits. "aa:bb:" and
    // "a:bb" both give an empty result.
    if (i + 2 > text.size()) return {};
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
    if (i == text.size()) break;
    if (text[i] != ':' || i + 1 == text.size()) return {};
    ++i;
  }
  return out;
}

std::atomic<MachineIdentity*> g_override{nullptr};

}  // namespace

PosixMachineIdentity::PosixMachineIdentity(std::string root) : root_(std::move(root)) {
  if (root_.empty() || root_.back() != '/') root_ += '/';
}

std::vector<uint32_t> PosixMachineIdentity::AccountDomainSubAuthorities() {
  for (const char* name : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    std::optional<std::string> text = ReadSmallFile(root_ + name);
    if (!text) continue;
    std::vector<uint32_t> numbers = SubAuthoritiesFromMachineId(*text);
    if (!numbers.empty()) return numbers;
  }
  return {};
}

std::vector<uint8_t> PosixMachineIdentity::FirstAdapterAddress() {
  std::error_code ec;
  std::filesystem::directory_iterator it(root_ + "sys/class/net", ec);
  // A missing or unreadable net folder means there is no adapter.
  if (ec) return {};
  long best_index = LONG_MAX;
  std::vector<uint8_t> best;
  for (const auto& entry : it) {
    std::string dir = entry.path().string() + "/";
    std::optional<long> type = ReadNumber(dir + "type", 10);
    std::optional<long> flags = ReadNumber(dir + "flags", 16);
    // An adapter whose type and flags both cannot be read is not treated as loopback.
    if ((type && *type == kLoopbackType) || (flags && (*flags & kLoopbackFlag))) continue;
    std::optional<std::string> text = ReadSmallFile(dir + "address");
    if (!text) continue;
    std::vector<uint8_t> address = ParseHardwareAddress(*text);
    // An empty address, as an empty or malformed file gives, also counts as all zero here, so it
    // is skipped.
    if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) continue;
    // An adapter without a readable index gets LONG_MAX - 1, which still beats the starting
    // LONG_MAX, so it is chosen when no indexed adapter qualifies. On equal indexes, the first one
    // listed wins.
    long index = ReadNumber(dir + "ifindex", 10).value_or(LONG_MAX - 1);
    if (index < best_index) {
      best_index = index;
      best = std::move(address);
    }
  }
  return best;
}

std::optional<std::string> PosixMachineIdentity::ComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and gethostname is given one byte less, so the name stays terminated even
  // if it is cut short.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

MachineIdentity& CurrentMachineIdentity() {
  if (MachineIdentity* m = g_override.load(std::memory_order_acquire)) return *m;
  static PosixMachineIdentity* real = new PosixMachineIdentity;  // never destroyed: threads may ask until exit
  return *real;
}

ScopedMachineIdentityOverride::ScopedMachineIdentityOverride(MachineIdentity& identity)
    : previous_(g_override.exchange(&identity, std::memory_order_acq_rel)) {}
ScopedMachineIdentityOverride::~ScopedMachineIdentityOverride() {
  g_override.store(previous_, std::memory_order_release);
}

}  // namespace zarn::platform
