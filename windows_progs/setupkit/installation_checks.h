// What the installer asks about the machine: whether a volume fit for the client is mounted
// (platform/volumes.h), and whether the installation is a workstation (platform/system_edition.h).
#pragma once

#include "platform/volumes.h"

namespace zarn {

using platform::NtfsVolumeMounted;

}  // namespace zarn
