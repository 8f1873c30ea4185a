// What the installer asks about the machine: whether a volume fit for the client is mounted,
// and whether the installation is a workstation (platform/system_edition.h).
#pragma once

#include "platform/volumes.h"

namespace zarn {

// True when a fixed volume whose file system reads as "NTFS" (platform/volumes.h: the local
// file systems that give the engine what it needs) is mounted.
bool NtfsVolumeMounted(platform::Volumes& volumes);

}  // namespace zarn
