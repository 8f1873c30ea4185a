// Forward declarations for modal_hook.h.
#pragma once

namespace zarn::testing {
class FailingModalHook;
}  // namespace zarn::testing
