// Work handed to the host's GUI thread from the extension's threads: it runs there through the
// application, and the module stays loaded until it has run (the hand-over counts in
// ModuleLockCount), so no queued call can outlive the module's code. Any thread.
#pragma once

#include <functional>

namespace zarn {

// Dropped when the host has no application.
void PostToGui(std::function<void()> work);

}  // namespace zarn
