// Accepting clients on the engine's pipes: every client's credentials are checked before a
// single byte of it is read.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/named_pipe.h"

namespace zarn {

using PipeClientCheck = std::function<bool(platform::PipeConnection&)>;

// Waits on listener for a client that admit allows, until stop() is true. A refused client is
// closed at once with the one log line "Refused client of <pipe name> (user <uid>)". A failure
// of the wait itself is logged once as accept_error_prefix followed by the pipe error number,
// and the wait goes on after 100 ms. Null only when stop() fired.
std::unique_ptr<platform::PipeConnection> AcceptAdmittedClient(
    platform::PipeListener& listener, const PipeClientCheck& admit, const std::string& pipe_name,
    const platform::PipeStopTest& stop, const char* accept_error_prefix);

}  // namespace zarn
