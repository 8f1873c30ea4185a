/*
 * Makes a folder path about 5,000 bytes long below the sample, writes a file there, and moves the
 * already backed-up data folder three folders below it. It then checks that the next backup ends
 * with RESULT_OK and lists all three files live. Finally it restores them elsewhere and compares
 * them byte for byte. Deep folders are always reached through descriptors returned by
 * MakeFoldersAt, and files are opened relative to those descriptors.
 */
#include "deep_tree_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "core/result_codes.h"
#include "core/stored_manifest.h"
#include "support/deep_tree.h"

namespace zarn::service_check {
namespace {

namespace fs = std::filesystem;
using demo::Bytes;
using demo::Say;

// Returns a copy of names with `more` appended.
std::vector<std::string> With(std::vector<std::string> names,
                              const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

}  // namespace

int CheckDeepTree(const Options& o) {
  // Fixed seeds make the content the same on every run.
  const Bytes measurements = demo::PseudoRandom(96 * 1024, 20261215);
  const Bytes notes = "Water the plants.\n";
  const Bytes made = demo::PseudoRandom(20000, 4096);
  if (!demo::WriteTree(o.sample, {{"data/measurements.bin", measurements},
                                  {"data/notes.txt", notes}})) {
    return 1;
  }
  demo::StatusReader status;
  const std::string sample_win = demo::WindowsForm(o.sample);
  // The order matters: the status connection comes first, then configuration, the first backup and
  // the filter log pass. Only then does the tree change.
  if (!Expect(status.Connect(After(o.timeout_s)), "the status pipe did not answer") ||
      !demo::ConfigureEngine(o.user, o.password, sample_win) || !BackUp(status, o, "backup 1") ||
      !demo::WaitForFilterLogPass(o.timeout_s)) {
    return 1;
  }

  const fs::path base = o.sample / "deep";
  std::error_code error;
  fs::create_directories(base, error);
  const std::vector<std::string> names = testing::NamesForLength(base.string(), 5000);
  const std::vector<std::string> below = With(names, {"x", "y", "z"});
  try {
    // The descriptor of the deepest folder lets the file be written without a path over PATH_MAX.
    // Each descriptor is closed after use.
    const int deep = testing::MakeFoldersAt(base.string(), names);
    testing::WriteFileAtOrDie(deep, "made.bin", made);
    close(deep);
    const int to = testing::MakeFoldersAt(base.string(), below);
    // The data folder is renamed relative to the descriptor of z, the last of x/y/z below the deep
    // folders.
    const bool moved = renameat(AT_FDCWD, (o.sample / "data").c_str(), to, "data") == 0;
    close(to);
    if (!Expect(moved, "cannot move the data folder below the deep folders")) return 1;
  } catch (const std::exception& e) {
    Expect(false, "%s", e.what());
    return 1;
  }
  demo::WaitForQuietFilterLog();

  const demo::RunReport second = demo::RunBackup(status, o.timeout_s);
  demo::PrintRun("backup 2", second);
  Expect(second.ended && second.result == RESULT_OK, "the run after the move ended with %" PRId32,
         second.result);
  const std::string deep_win = demo::WindowsForm(testing::JoinNames(base.string(), names));
  std::unique_ptr<Manifest> manifest = ParseManifest(LoadManifestText());
  if (!Expect(manifest != nullptr, "no stored manifest")) return 1;
  for (const std::string& path :
       {deep_win + "\\made.bin", deep_win + "\\x\\y\\z\\data\\measurements.bin",
        deep_win + "\\x\\y\\z\\data\\notes.txt"}) {
    Expect(manifest->HasFile(path, 0), "%zu-byte path not live in the stored manifest",
           path.size());
  }

  const fs::path elsewhere = o.sample.parent_path() / "restored";
  const std::map<std::string, demo::StoredVersion> versions =
      demo::LatestVersions(demo::WindowsForm(base));
  // Three files are expected: made.bin and the two moved data files.
  Expect(versions.size() == 3, "the stored manifest holds %zu files below the deep folder",
         versions.size());
  const demo::Clock::time_point queued = demo::Clock::now();
  const int64_t id = demo::QueueRestore(versions, demo::WindowsForm(elsewhere));
  if (!Expect(id > 0, "the engine did not take the restore request")) return 1;
  const demo::RestoreOutcome restore = demo::WaitForRestore(status, id, o.timeout_s, queued);
  Say("  restore %" PRId64 ": result %" PRId32 ", %" PRId64 " files\n", id, restore.result,
      restore.files);
  Expect(restore.ended && restore.result == RESULT_OK, "the restore ended with %" PRId32,
         restore.result);
  const struct {
    std::vector<std::string> folder;
    const char* name;
    const Bytes& content;
  } back[] = {{names, "made.bin", made},
              {With(below, {"data"}), "measurements.bin", measurements},
              {With(below, {"data"}), "notes.txt", notes}};
  for (const auto& file : back) {
    try {
      // The descriptor for the restored folder is reached through MakeFoldersAt as well. A missing
      // file or folder throws, and the catch records the failure for that file alone.
      const int folder = testing::MakeFoldersAt(elsewhere.string(), file.folder);
      const Bytes got = testing::ReadFileAtOrDie(folder, file.name);
      close(folder);
      Expect(got == file.content, "%s came back otherwise", file.name);
    } catch (const std::exception& e) {
      Expect(false, "%s did not come back below the deep folders: %s", file.name, e.what());
    }
  }
  return Failures() == 0 ? 0 : 1;
}

}  // namespace zarn::service_check
