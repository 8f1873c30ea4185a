// The user's time and short-date pictures in the Windows picture language ("HH:mm:ss",
// "h:mm:ss tt", "M/d/yyyy"), derived from the C library's locale (LC_TIME as the process set it
// up): the forms the programs' display formats were designed around. Any thread.
#pragma once

#include <string>

namespace zarn::platform {

std::string LocaleTimePicture();
std::string LocaleShortDatePicture();
// The same conversion for any strftime pattern (exposed for tests).
std::string PictureFromStrftime(const std::string& pattern);

}  // namespace zarn::platform
