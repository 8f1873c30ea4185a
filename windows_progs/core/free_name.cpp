/*
 * Builds a numbered name: "a.txt" with 2 gives "a (2) .txt", and "a" gives "a (2)".
 */
#include "core/free_name.h"

namespace zarn {

std::string NumberedName(const std::string& name, int n) {
  // The last dot decides, so "x.tar.gz" keeps ".gz" as its extension.
  size_t dot = name.rfind('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string numbered = base + " (" + std::to_string(n) + ")";
  if (!extension.empty()) numbered += " " + extension;
  return numbered;
}

}  // namespace zarn
