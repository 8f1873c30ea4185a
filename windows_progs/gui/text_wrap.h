// Breaking a text into lines no wider than a width, for labels whose room is fixed (a window
// without a resize border): each line whole and readable, nothing under the next control.
// Toolkit-free: the caller measures. Any thread.
#pragma once

#include <functional>
#include <string>

namespace zarn {

// The width of a piece of text (UTF-8), in the caller's units.
using MeasureText = std::function<int(const std::string&)>;

// The text with line ends put in so that every line measures at most width: the given line ends
// stay, a line breaks at the last blank that fits (the blank goes), and a word wider than the
// whole width (a long path) breaks after the last '/' or '\' that fits, else at the last
// character that fits. A line always takes one character at least, so a width below any
// character still ends.
std::string WrapText(const std::string& text, int width, const MeasureText& measure);

}  // namespace zarn
