// The update flow of the status program, without the toolkit: whether a downloaded installer is
// run at once, offered, or ignored, what a declined offer stores, and which command an update
// message may run at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pipe_message.h"

namespace zarn {

enum class UpdateAction { kRunNow, kPrompt, kNothing };

// With automatic updates on: run at once. Else offer it when it is required or its version is
// not the one the user declined last.
UpdateAction DecideUpdate(const UpdatePipeMessage& update, bool auto_update, int64_t last_ignored);
// The version to store as declined after the prompt ended without OK, or nullopt (a declined
// required update is offered again).
std::optional<int64_t> DeclinedVersionToStore(const UpdatePipeMessage& update);

// The program and arguments an update message may run: only the installer named for exactly the
// message's version ("zarn-a_b_c_d.exe") in the Windows folder, followed by " /SILENT" or
// nothing, and only when the file is root's and protected (platform/process_launch.h). nullopt
// for anything else; the refusal is logged.
std::optional<std::vector<std::string>> TrustedInstallerCommand(const UpdatePipeMessage& update);

// Runs the installer of an update message when TrustedInstallerCommand allows it. True when it
// was started.
bool RunUpdateInstaller(const UpdatePipeMessage& update);

}  // namespace zarn
