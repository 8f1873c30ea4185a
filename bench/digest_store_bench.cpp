// The filter's digest records for many files: the time to record them (a first digest of each
// file), the disk they take, and the time to check them all after a restart (every record
// listed, read and compared with its file's facts, as the filter does after a start).
//   digest_store_bench [--files=N] [--folder=PATH]
// The files (9 in 10 of 2 KiB, 1 in 10 of 64 KiB) are made first in a temporary folder (or in
// PATH) and stay in the page cache: the times are the store's, not the disk's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "zarnfilter/block_digests.h"
#include "zarnfilter/file_facts.h"

namespace {

using Steady = std::chrono::steady_clock;

double SecondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Sums the blocks each entry actually holds on disk (st_blocks in 512-byte units), not file
// lengths, for the root and everything under it; lstat counts a link itself rather than its
// target, and a root that does not exist gives 0.
int64_t DiskUse(const std::filesystem::path& root) {
  int64_t bytes = 0;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return 0;
  auto add = [&bytes](const std::filesystem::path& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0) bytes += static_cast<int64_t>(st.st_blocks) * 512;
  };
  add(root);
  if (std::filesystem::is_directory(root))
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) add(entry.path());
  return bytes;
}

// Spreads the files over 200 folders by i % 200, so the same i always names the same file in every
// pass; for example, i = 1234 gives "/folder034/document-001234.dat".
std::string FilePath(const std::string& top, int64_t i) {
  char name[96];
  std::snprintf(name, sizeof name, "/folder%03" PRId64 "/document-%06" PRId64 ".dat", i % 200, i);
  return top + name;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 100'000;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    // Both options are checked against each argument, and anything else is ignored.
    if (std::strncmp(argv[i], "--files=", 8) == 0) files = std::atoll(argv[i] + 8);
    if (std::strncmp(argv[i], "--folder=", 9) == 0) folder = argv[i] + 9;
  }
  const bool own_folder = folder.empty();
  if (own_folder) {
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the name of the folder it made.
    char pattern[] = "/tmp/digest_store_bench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    folder = pattern;
  }
  const std::string top = folder + "/files";
  const std::string state = folder + "/state";
  std::filesystem::create_directories(state);
  std::string content(64 * 1024, 'x');
  int64_t bytes = 0;
  for (int64_t i = 0; i < files; ++i) {
    const std::string path = FilePath(top, i);
    // The first 200 indices run i % 200 through 0..199 once, so every folder exists before a later
    // file needs it.
    if (i < 200) std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Every tenth file is 64 KiB and the rest are 2 KiB; the default 100,000 files are 10,000
    // large and 90,000 small, about 800.8 MiB.
    const size_t size = i % 10 == 0 ? content.size() : 2048;
    // The index goes at the front of the shared buffer, so no two files share content, while the
    // rest stays 'x'.
    std::snprintf(content.data(), 32, "%" PRId64, i);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, content.data(), size) != static_cast<ssize_t>(size)) return 1;
    close(fd);
    bytes += static_cast<int64_t>(size);
  }
  std::printf("%" PRId64 " files, %.1f MiB\n", files, static_cast<double>(bytes) / (1 << 20));

  const std::string store_path = state + "/digests.db";
  {
    zarn::filter::BlockDigestStore store(store_path);
    const Steady::time_point start = Steady::now();
    zarn::filter::FileChanges changes;
    // Each file gets its first digest here, and the progress callback does nothing; Close falls
    // inside the timed span.
    for (int64_t i = 0; i < files; ++i)
      store.Update(FilePath(top, i), &changes, [](int64_t, int64_t) {});
    store.Close();
    std::printf("record: %.2f s (%.1f us a file)\n", SecondsSince(start),
                SecondsSince(start) * 1e6 / static_cast<double>(files));
  }
  // Only the state folder is measured, so the sample files do not count toward the store's disk
  // use.
  const int64_t disk = DiskUse(state);
  std::printf("disk: %.1f MiB (%.0f bytes a file), %zu entries in the state folder\n",
              static_cast<double>(disk) / (1 << 20),
              static_cast<double>(disk) / static_cast<double>(files),
              static_cast<size_t>(std::distance(std::filesystem::recursive_directory_iterator(state),
                                                std::filesystem::recursive_directory_iterator())));
  {
    zarn::filter::BlockDigestStore store(store_path);
    const Steady::time_point start = Steady::now();
    // A second store on the same path, opened here, stands for the filter after a restart, and the
    // open is part of the time.
    store.Open();
    int64_t checked = 0;
    int64_t differ = 0;
    // Records that cannot be read are skipped and not counted as checked; every other record is
    // compared with its file's current facts.
    store.ListRecords([&](const std::string& name) {
      std::optional<zarn::filter::BlockDigestStore::Entry> entry = store.ReadRecord(name);
      if (!entry) return true;
      ++checked;
      std::optional<zarn::filter::FileFacts> now = zarn::filter::ReadFileFacts(entry->posix_path);
      // A record counts as differing when its file's facts cannot be read or no longer equal the
      // stored ones.
      differ += !now || *now != entry->record.facts;
      return true;
    });
    std::printf("check after a restart: %.2f s for %" PRId64 " records (%" PRId64 " differ)\n",
                SecondsSince(start), checked, differ);
    const Steady::time_point lookups = Steady::now();
    int64_t found = 0;
    for (int64_t i = 0; i < files; ++i) found += store.Recorded(FilePath(top, i)).has_value();
    std::printf("look up every file: %.2f s (%" PRId64 " found)\n", SecondsSince(lookups), found);
  }
  // Only a folder this run made itself is removed; a folder given with --folder is left in place.
  if (own_folder) std::filesystem::remove_all(folder);
  return 0;
}
