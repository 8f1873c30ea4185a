// Strings that hold whole contents and fragments, up to GiBs. Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace zarn::refserver {

// Reserves room for `size` bytes in an empty `buffer` and, for large sizes, asks for huge pages
// before anything touches it: faulting in a GiB page by page costs seconds on some machines.
void ReserveLarge(std::string& buffer, size_t size);

}  // namespace zarn::refserver
