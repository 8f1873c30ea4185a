// File sizes for benchmark trees.
#pragma once

#include <cstdint>
#include <vector>

namespace zarn::testing {

// `count` sizes, log-uniform over three decades (the same for every call), scaled so that they
// sum to exactly `total`.
std::vector<int64_t> LogUniformFileSizes(int64_t total, int64_t count);

}  // namespace zarn::testing
