// What kind of installation the system is, as an installer asks: a workstation (a computer a
// person sits at) or a server.
//
// Debian has one edition for both; what makes a workstation is a graphical desktop that a
// person can log in to: at least one session file ("*.desktop") in usr/share/xsessions or
// usr/share/wayland-sessions below the system root, which every desktop environment installs
// for the display manager. A server has none.
#pragma once

namespace zarn::platform {

// Any thread.
bool IsWorkstationEdition();

}  // namespace zarn::platform
