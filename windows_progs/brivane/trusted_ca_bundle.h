// The CA bundle compiled into the engine: PEM certificates of the service's own certificate
// authorities. The build may leave it empty; the install step's bundle in the Windows folder
// then supplies the trust (see ssl_socket.h).
#pragma once

#include <string_view>

namespace zarn {

std::string_view TrustedCaBundle();

}  // namespace zarn
