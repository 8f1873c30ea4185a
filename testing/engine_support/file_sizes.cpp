/*
 * Draws fixed-seed weights e^U, with U uniform on [0, ln 1000), then truncates each weight's share
 * of total to an integer size.
 */
#include "engine_support/file_sizes.h"

#include <cmath>
#include <random>

namespace zarn::testing {

std::vector<int64_t> LogUniformFileSizes(int64_t total, int64_t count) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> exponent(0.0, std::log(1000.0));
  std::vector<double> weights(static_cast<size_t>(count));
  double sum = 0;
  for (double& w : weights) sum += (w = std::exp(exponent(random)));
  std::vector<int64_t> sizes(weights.size());
  int64_t assigned = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    sizes[i] = static_cast<int64_t>(static_cast<double>(total) * weights[i] / sum);
    assigned += sizes[i];
  }
  // Truncation only loses bytes, and the last size takes them back: total 10 over three equal
  // weights gives 3, 3 and 4.
  if (!sizes.empty()) sizes.back() += total - assigned;
  return sizes;
}

}  // namespace zarn::testing
