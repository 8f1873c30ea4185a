// Room for prepared files in the engine's private temporary folder, which lies on root's disk.
// Holes are data in the backup format, so a sparse file is read and sent whole: one that holds a
// megabyte but claims terabytes would have its fragments (a third more than its size) fill the
// disk. A file is therefore prepared only once its fragments' room is claimed: they must fit in
// the folder's free space above a reserve, less what the preparations under way have claimed.
//
// Free space is what the file system leaves to processes without root's privilege, so the blocks
// it keeps for root are never taken either; the reserve above it is a twentieth of the file
// system, at most kMaxTempFolderReserve. A file that does not fit is refused with one error line
// naming it; the caller leaves it out of the run.
//
// Thread-safe: the preparation workers claim room side by side.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zarn {

inline constexpr int64_t kMaxTempFolderReserve = 1024LL * 1024 * 1024;

// The reserve kept free on a file system of capacity bytes.
int64_t TempFolderReserve(int64_t capacity);

class TempFolderRoom {
 public:
  // Room taken for one preparation, given back when the claim goes (its fragments are on disk
  // by then, or removed).
  class Claim {
   public:
    Claim(Claim&& other) noexcept : room_(other.room_), bytes_(other.bytes_) {
      other.room_ = nullptr;
    }
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class TempFolderRoom;
    Claim(TempFolderRoom* room, int64_t bytes) : room_(room), bytes_(bytes) {}
    TempFolderRoom* room_;
    int64_t bytes_;
  };

  // folder: the temporary folder (Windows form); empty: PreparedFileFolder() at the first claim.
  explicit TempFolderRoom(std::string folder = {});
  TempFolderRoom(const TempFolderRoom&) = delete;
  TempFolderRoom& operator=(const TempFolderRoom&) = delete;

  // Claims bytes for preparing path; 0 bytes (content kept in memory) always fit. Nullopt, with
  // the error "Not enough room in <folder> to prepare <path> ..." or "Unable to read the free
  // space of <folder> ...", when they do not fit or the free space cannot be read.
  std::optional<Claim> Take(int64_t bytes, const std::string& path);
  // Bytes claimed and not yet given back.
  int64_t Claimed();

 private:
  void Give(int64_t bytes);

  std::mutex lock_;
  std::string folder_;
  int64_t claimed_ = 0;
};

}  // namespace zarn
