/*
 * Writes the twelve dispersed pieces of each block into one FragmentFile each, either through a 64
 * KiB buffer into an owner-only file or into a string held in memory. FileEncoderStorage counts
 * and SHA-0 digests every block before dispersing it. The first failed write marks the storage
 * failed, and later blocks are refused. Callers run AddBlock for each block, then FinishDigest and
 * Close; TakeFragments yields bytes only for the in-memory form.
 */
#include "brivane/file_encoder_storage.h"

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace zarn {

FragmentFile::~FragmentFile() { Close(); }

int FragmentFile::Open(const std::string& path) {
  path_ = path;
  platform::OpenOptions options;
  options.access = platform::FileAccess::kWrite;
  options.disposition = platform::FileDisposition::kCreateAlways;
  options.no_follow = true;
  options.regular_only = true;
  options.create_mode = 0600;
  // On failure buffer_ stays null and error_ keeps the errno, which every later Append returns.
  error_ = platform::CurrentFileSystem().Open(path, options, &file_);
  // Not zeroed: every byte is written before it is flushed (per file, zeroing cost more than
  // the cipher).
  if (error_ == 0) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  return error_;
}

void FragmentFile::OpenInMemory() {
  in_memory_ = true;
  error_ = 0;
}

int FragmentFile::Flush() {
  // A write error sticks in error_, so later flushes write nothing and return it. used_ is cleared
  // either way.
  if (used_ > 0 && error_ == 0 && file_) error_ = file_->Write(buffer_.get(), used_);
  used_ = 0;
  return error_;
}

int FragmentFile::Append(const uint8_t* data, size_t size) {
  if (in_memory_) {
    memory_.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  if (error_ != 0) return error_;
  if (!file_) return error_ = EBADF;
  while (size > 0) {
    // The buffer is written out only when it is full and more bytes remain, so the tail is always
    // left for Close to flush.
    if (used_ == kBufferSize && Flush() != 0) return error_;
    const size_t n = std::min(size, kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
  }
  return 0;
}

int FragmentFile::Close() {
  // An in-memory or never-opened fragment has no file_, so this only reports error_.
  if (!file_) return error_;
  Flush();
  const int closed = file_->Close();
  // The first failure wins: a close error is reported only when every write succeeded.
  if (error_ == 0) error_ = closed;
  file_.reset();
  buffer_.reset();
  return error_;
}

FileEncoderStorage::FileEncoderStorage(const dispersal_setup& coder, const std::string& base)
    : coder_(coder) {
  for (int i = 0; i < kFragmentCount; ++i) {
    // Stops at the first file that fails to open. Files already opened stay open until destruction
    // closes them, and open_ stays false.
    if (int error = files_[static_cast<size_t>(i)].Open(FragmentFileName(base, i))) {
      LogSysError(error, "Failed to open file for file encoder storage");
      return;
    }
  }
  sha_.Reset();
  open_ = true;
}

FileEncoderStorage::FileEncoderStorage(const dispersal_setup& coder) : coder_(coder) {
  for (FragmentFile& f : files_) f.OpenInMemory();
  sha_.Reset();
  open_ = true;
}

std::shared_ptr<const FragmentBytes> FileEncoderStorage::TakeFragments() {
  auto fragments = std::make_shared<FragmentBytes>();
  for (int i = 0; i < kFragmentCount; ++i) {
    (*fragments)[static_cast<size_t>(i)] = files_[static_cast<size_t>(i)].TakeBytes();
  }
  return fragments;
}

FileEncoderStorage::~FileEncoderStorage() {
  for (FragmentFile& f : files_) f.Close();
}

bool FileEncoderStorage::AddBlock(const uint8_t* bytes, size_t length) {
  if (!open_ || length > coder_.buffer_size) {
    LogError("Invalid file encode operation: %d, %d", open_ ? 1 : 0, static_cast<int>(length));
    return false;
  }
  // A failed storage refuses quietly, since its failure was logged when the write failed.
  if (failed_) return false;
  total_ += static_cast<int64_t>(length);
  sha_.Update(bytes, length);
  dispersal_encode(coder_, bytes, length, pieces_);
  for (int i = 0; i < kFragmentCount; ++i) {
    FragmentFile& f = files_[static_cast<size_t>(i)];
    if (int error = f.Append(pieces_.piece(i), pieces_.piece_length())) {
      LogSysError(error, "Failed to write fragment file %s", f.path().c_str());
      failed_ = true;
      return false;
    }
  }
  return true;
}

void FileEncoderStorage::FinishDigest() {
  static const char kHex[] = "0123456789abcdef";
  const Sha0::Digest digest = sha_.Finish();
  digest_text_.clear();
  for (uint8_t b : digest) {
    digest_text_ += kHex[b >> 4];
    digest_text_ += kHex[b & 15];
  }
}

bool FileEncoderStorage::Close() {
  bool ok = !failed_;
  for (FragmentFile& f : files_) {
    // After a failure every file is still closed, but no second failure is logged.
    if (int error = f.Close(); error != 0 && !failed_) {
      LogSysError(error, "Failed to write fragment file %s", f.path().c_str());
      ok = false;
      failed_ = true;
    }
  }
  open_ = false;
  return ok;
}

}  // namespace zarn
