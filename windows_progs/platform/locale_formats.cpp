/*
 * Translates the locale's strftime time and date patterns into Windows picture strings. Each
 * conversion is replaced by its picture letters, and every other character is copied unchanged.
 */
#include "platform/locale_formats.h"

#include <langinfo.h>

namespace zarn::platform {

std::string PictureFromStrftime(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A '%' at the very end has no conversion after it and is copied as it stands.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    char c = pattern[++i];
    // The E and O modifiers are dropped and the letter after them is translated as usual. Example:
    // "%OH" gives "HH".
    if ((c == 'E' || c == 'O') && i + 1 < pattern.size()) c = pattern[++i];  // alternative forms
    // Example: "%H:%M:%S" becomes "HH:mm:ss" and "%m/%d/%y" becomes "MM/dd/yy". Conversions such
    // as "%Z" or "%j" vanish.
    switch (c) {
      case 'H': case 'k': out += "HH"; break;
      case 'I': case 'l': out += "hh"; break;
      case 'M': out += "mm"; break;
      case 'S': out += "ss"; break;
      case 'p': case 'P': out += "tt"; break;
      case 'r': out += "hh:mm:ss tt"; break;
      case 'T': out += "HH:mm:ss"; break;
      case 'R': out += "HH:mm"; break;
      case 'd': out += "dd"; break;
      case 'e': out += "d"; break;
      case 'm': out += "MM"; break;
      case 'y': out += "yy"; break;
      case 'Y': out += "yyyy"; break;
      case 'b': case 'h': out += "MMM"; break;
      case 'B': out += "MMMM"; break;
      case 'a': out += "ddd"; break;
      case 'A': out += "dddd"; break;
      case 'D': out += "MM/dd/yy"; break;
      case 'F': out += "yyyy-MM-dd"; break;
      case '%': out += '%'; break;
      default: break;  // nothing a picture can show
    }
  }
  return out;
}

std::string LocaleTimePicture() { return PictureFromStrftime(nl_langinfo(T_FMT)); }
std::string LocaleShortDatePicture() { return PictureFromStrftime(nl_langinfo(D_FMT)); }

}  // namespace zarn::platform
