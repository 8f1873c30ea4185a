/*
 * Keeps a running total of the bytes that preparation workers have claimed in the temporary folder
 * and refuses any claim that would reach into the reserve. Take reads the folder's free space on
 * every call and subtracts the reserve and that total. It returns a Claim, and the Claim hands its
 * bytes back through Give when it is destroyed or assigned over. Every read and change of claimed_
 * happens under lock_.
 */
#include "brivane/temp_folder_room.h"

#include <algorithm>
#include <cinttypes>

#include "brivane/prepared_file.h"
#include "core/log.h"
#include "platform/file_system.h"

namespace zarn {

int64_t TempFolderReserve(int64_t capacity) {
  // Worked example: a 1 GiB file system keeps 1073741824 / 20 = 53687091 bytes. From a capacity of
  // 20 GiB upward, the kMaxTempFolderReserve cap of 1 GiB applies instead.
  return std::min(kMaxTempFolderReserve, capacity / 20);
}

TempFolderRoom::Claim::~Claim() {
  if (room_ != nullptr) room_->Give(bytes_);
}

TempFolderRoom::Claim& TempFolderRoom::Claim::operator=(Claim&& other) noexcept {
  if (this == &other) return *this;
  // The bytes of the claim being replaced go back before this one takes over the other's, so
  // assigning over a live claim does not leave its room counted.
  if (room_ != nullptr) room_->Give(bytes_);
  room_ = other.room_;
  bytes_ = other.bytes_;
  other.room_ = nullptr;
  return *this;
}

TempFolderRoom::TempFolderRoom(std::string folder) : folder_(std::move(folder)) {}

std::optional<TempFolderRoom::Claim> TempFolderRoom::Take(int64_t bytes, const std::string& path) {
  // A claim with a null room gives nothing back when it ends, so neither the lock nor a free-space
  // read is needed.
  if (bytes <= 0) return Claim(nullptr, 0);
  std::lock_guard<std::mutex> hold(lock_);
  if (folder_.empty()) {
    std::optional<std::string> folder = PreparedFileFolder();
    if (!folder) return std::nullopt;  // logged
    folder_ = *folder;
  }
  platform::SpaceInfo space;
  if (int error = platform::CurrentFileSystem().Space(folder_, &space)) {
    LogSysError(error, "Unable to read the free space of %s; not preparing %s", folder_.c_str(),
                path.c_str());
    return std::nullopt;
  }
  const int64_t reserve = TempFolderReserve(space.capacity);
  // Worked example: 5 GiB available, a 1 GiB reserve and 3 GiB already claimed leave 1 GiB. The
  // result can be negative, which the error line shows as 0.
  const int64_t free = space.available - reserve - claimed_;
  if (bytes > free) {
    LogError("Not enough room in %s to prepare %s: it needs %" PRId64 " bytes, %" PRId64
             " are free above the reserve of %" PRId64 " bytes and what is being prepared",
             folder_.c_str(), path.c_str(), bytes, std::max<int64_t>(free, 0), reserve);
    return std::nullopt;
  }
  claimed_ += bytes;
  return Claim(this, bytes);
}

int64_t TempFolderRoom::Claimed() {
  std::lock_guard<std::mutex> hold(lock_);
  return claimed_;
}

void TempFolderRoom::Give(int64_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  claimed_ -= bytes;
}

}  // namespace zarn
