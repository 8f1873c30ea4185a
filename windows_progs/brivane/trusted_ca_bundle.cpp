#include "brivane/trusted_ca_bundle.h"

namespace zarn {

namespace {
// Paste the service's CA certificates here (PEM, concatenated) to build them in.
constexpr char kTrustedCaBundlePem[] = "";
}  // namespace

std::string_view TrustedCaBundle() {
  return std::string_view(kTrustedCaBundlePem, sizeof(kTrustedCaBundlePem) - 1);
}

}  // namespace zarn
