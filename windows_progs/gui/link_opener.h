// Opening a web page, a mail address or a local page with the program the desktop associates
// with its kind: the open command of the MIME type's file type, with every "file://" removed,
// run without waiting. Tests replace the opener for a scope so that nothing is launched.
// GUI thread.
#pragma once

#include <functional>
#include <string>

namespace zarn {

// Opens target with the program associated with mime_type. False when no file type or open
// command is known for it (nothing happens then) or the command could not be started.
bool OpenWithAssociatedProgram(const std::string& mime_type, const std::string& target);

// Replaces OpenWithAssociatedProgram for the object's life (tests only).
class ScopedLinkOpenerOverride {
 public:
  using Opener = std::function<bool(const std::string& mime_type, const std::string& target)>;
  explicit ScopedLinkOpenerOverride(Opener opener);
  ~ScopedLinkOpenerOverride();
  ScopedLinkOpenerOverride(const ScopedLinkOpenerOverride&) = delete;
  ScopedLinkOpenerOverride& operator=(const ScopedLinkOpenerOverride&) = delete;

 private:
  Opener previous_;
};

}  // namespace zarn
