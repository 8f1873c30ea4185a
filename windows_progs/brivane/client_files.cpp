/*
 * Opens the engine's own data files for reading and compresses the log into its archive with zlib.
 * Both opens for reading go through OpenForReading, which varies only the owner the file must
 * have. WriteLogArchive streams the log in 64 KiB pieces through one deflate stream into an
 * archive it creates anew.
 */
#include "brivane/client_files.h"

#include <zlib.h>

#include <vector>

#include "core/install_paths.h"
#include "core/log.h"

namespace zarn {

namespace {

// Builds read-only options that carry the caller's owner rule and returns Open's error code
// unchanged.
int OpenForReading(const std::string& path, platform::FileOwner owner, std::unique_ptr<platform::File>* file) {
  platform::OpenOptions options;
  options.access = platform::FileAccess::kRead;
  options.owner = owner;
  return platform::CurrentFileSystem().Open(path, options, file);
}

}  // namespace

// Requires a file of the process's own, where the log read also accepts one made by the group.
int OpenClientFile(const std::string& path, std::unique_ptr<platform::File>* file) {
  return OpenForReading(path, platform::FileOwner::kProcess, file);
}

bool WriteLogArchive() {
  const std::string log_path = GetDataFilePath(1);
  const std::string archive_path = GetDataFilePath(2);
  std::unique_ptr<platform::File> in;
  // Any program of the group may have made the log first.
  if (int error = OpenForReading(log_path, platform::FileOwner::kProcessOrGroup, &in)) {
    LogSysError(error, "Unable to open log file %s for archiving", log_path.c_str());
    return false;
  }
  platform::OpenOptions options;
  options.access = platform::FileAccess::kWrite;
  options.disposition = platform::FileDisposition::kCreateAlways;
  options.owner = platform::FileOwner::kProcess;
  options.create_mode = 0640;
  std::unique_ptr<platform::File> out;
  if (int error = platform::CurrentFileSystem().Open(archive_path, options, &out)) {
    LogSysError(error, "Unable to create log archive %s", archive_path.c_str());
    return false;
  }

  // Zero-initialised so that zalloc, zfree and opaque are null, which makes deflateInit use zlib's
  // default allocator.
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) {
    LogError("Unable to compress log file %s", log_path.c_str());
    return false;
  }
  std::vector<uint8_t> input(65536), output(65536);
  bool ok = true;
  int status = Z_OK;
  bool end_of_input = false;
  while (ok && status != Z_STREAM_END) {
    // Input is refilled only once deflate has taken all of it; a read of zero bytes marks the end,
    // and from then on each call passes Z_FINISH until deflate returns Z_STREAM_END.
    if (z.avail_in == 0 && !end_of_input) {
      size_t got = 0;
      if (int error = in->Read(input.data(), input.size(), &got)) {
        LogSysError(error, "Unable to read log file %s", log_path.c_str());
        ok = false;
        break;
      }
      end_of_input = got == 0;
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    // Only Z_STREAM_ERROR ends the loop as a failure; any other status goes round again, refilling
    // or draining as needed.
    status = deflate(&z, end_of_input ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) {
      LogError("Unable to compress log file %s", log_path.c_str());
      ok = false;
      break;
    }
    // Each call's output is written at once, because the buffer is handed to deflate from its
    // start again on the next pass.
    const size_t produced = output.size() - z.avail_out;
    if (produced > 0) {
      if (int error = out->Write(output.data(), produced)) {
        LogSysError(error, "Unable to write log archive %s", archive_path.c_str());
        // There is no break here; the loop condition stops at the next check.
        ok = false;
      }
    }
  }
  // Runs on every path after a successful init, read and compression failures included.
  deflateEnd(&z);
  // A close error counts only when nothing failed before it, so only the first failure is logged.
  if (int error = out->Close(); error != 0 && ok) {
    LogSysError(error, "Unable to write log archive %s", archive_path.c_str());
    ok = false;
  }
  return ok;
}

}  // namespace zarn
