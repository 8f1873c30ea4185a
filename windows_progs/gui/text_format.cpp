/*
 * Expands a printf-style format against typed arguments taken in order, using an argument only
 * when its kind suits the conversion. A conversion without a matching argument is copied as
 * written and does not use one up, so a later conversion still gets it; "%%" gives one percent
 * sign.
 */
#include "gui/text_format.h"

#include <cstdio>
#include <cstring>

namespace zarn::text_format_detail {

std::string Format(const std::string& format, const std::vector<Arg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Flags, width, precision, length modifiers, then the conversion.
    size_t j = i + 1;
    while (j < format.size() && std::strchr("-+ #0123456789.", format[j])) ++j;
    const size_t spec_end = j;
    while (j < format.size() && std::strchr("hlqjztL", format[j])) ++j;
    if (j >= format.size()) {
      out += format.substr(i);
      break;
    }
    const char conversion = format[j];
    const std::string flags = format.substr(i, spec_end - i);  // "%" plus flags and width
    const Arg* arg = next < args.size() ? &args[next] : nullptr;
    char buffer[128];
    if (conversion == 's' && arg && arg->is_text) {
      out += arg->text;
      ++next;
    } else if (std::strchr("diu", conversion) && arg && !arg->is_text && !arg->is_real) {
      std::snprintf(buffer, sizeof buffer, (flags + PRId64).c_str(), arg->number);
      out += buffer;
      ++next;
    } else if (std::strchr("fFeEgG", conversion) && arg && (arg->is_real || !arg->is_text)) {
      // A real conversion also accepts an integer argument, converting it to double.
      const double value = arg->is_real ? arg->real : static_cast<double>(arg->number);
      std::snprintf(buffer, sizeof buffer, (flags + conversion).c_str(), value);
      out += buffer;
      ++next;
    } else {
      out += format.substr(i, j + 1 - i);
    }
    i = j;
  }
  return out;
}

}  // namespace zarn::text_format_detail
