// printf-style formatting of translated texts into std::string. The format comes from the
// translation catalogue, so only %s, %d-style and %% conversions with matching arguments may be
// used; every argument is a std::string or an integer. Any thread.
#pragma once

#include <cinttypes>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

namespace text_format_detail {
struct Arg {
  Arg(const std::string& s) : is_text(true), text(s) {}                   // NOLINT
  Arg(const char* s) : is_text(true), text(s) {}                          // NOLINT
  Arg(int v) : number(v) {}                                               // NOLINT
  Arg(long v) : number(v) {}                                              // NOLINT
  Arg(long long v) : number(v) {}                                         // NOLINT
  Arg(unsigned v) : number(v) {}                                          // NOLINT
  Arg(unsigned long v) : number(static_cast<int64_t>(v)) {}               // NOLINT
  Arg(double v) : is_real(true), real(v) {}                               // NOLINT
  bool is_text = false;
  bool is_real = false;
  std::string text;
  int64_t number = 0;
  double real = 0;
};
std::string Format(const std::string& format, const std::vector<Arg>& args);
}  // namespace text_format_detail

// Conversions: %s (text), %d %i %u %ld %lu %lld %llu and any of them with a PRId64 spelling
// (number), %f %.1f %2.1lf and the like (real), %%. A conversion without a fitting argument is
// written as it stands; nothing is read past the arguments.
template <typename... Args>
std::string FormatText(const std::string& format, Args&&... args) {
  return text_format_detail::Format(format, {text_format_detail::Arg(std::forward<Args>(args))...});
}

}  // namespace zarn
