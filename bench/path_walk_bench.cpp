// What reaching a selected file without following a link a user placed costs against the
// kernel's own resolution of its path, warm cache: the look of the change computation (Stat
// against StatWalked) and the preparer's open (Open without and with walk_from_root), per file,
// for files 6 and 12 folders below a temporary root (itself a few folders below "/").
// The preparer's open also tells whether every folder on the file's way lets everyone through,
// judging each as it is at the open and again once the file is read (OthersMayPass, asked here
// right after the open): open 0 leaves the temporary root closed to others (the judgement stops
// there), open 1 opens it, so that every folder up to "/" is judged.
// way: 0 the kernel's resolution, 1 a walk from "/" per file (platform/path_walk.h), 2 the
// walk with the folders held as a backup run holds them (platform/held_folders.h). A run pays
// the look once per selected file and the open once per changed file; the difference per file
// times the files of a run is what the walk adds to it.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace {

constexpr int kFiles = 1000;

struct Tree {
  explicit Tree(int depth) {
    std::string folder = root.path();
    for (int d = 0; d < depth; ++d) folder += "/level" + std::to_string(d);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) {
      const std::string posix = folder + "/f" + std::to_string(i) + ".txt";
      zarn::testing::WriteFileOrDie(posix, "x");
      paths.push_back(*zarn::platform::ToWindowsPath(posix));
    }
  }
  zarn::testing::TempRoot root;
  std::vector<std::string> paths;
};

// Folders held as a backup run holds them, for way 2.
std::unique_ptr<zarn::platform::HeldFolderScope> HoldFor(int64_t way) {
  return way == 2 ? std::make_unique<zarn::platform::HeldFolderScope>() : nullptr;
}

void BM_Look(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  zarn::platform::FileSystem& fs = zarn::platform::CurrentFileSystem();
  const bool walked = state.range(1) != 0;
  const auto held = HoldFor(state.range(1));
  for (auto _ : state) {
    for (const std::string& path : tree.paths) {
      zarn::platform::FileInfo info;
      benchmark::DoNotOptimize(walked ? fs.StatWalked(path, &info) : fs.Stat(path, false, &info));
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Look)->ArgsProduct({{6, 12}, {0, 1, 2}})->ArgNames({"depth", "way"});

// The tree of the opens, made once for all their rounds and left unchanged for a second before
// they begin, as the folders of a backup's selection mostly are: what is remembered of a folder
// is trusted only once its last change lies that far back.
const Tree& SettledTree(int depth, bool open) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Tree>> trees;
  std::unique_ptr<Tree>& tree = trees[{depth, open}];
  if (!tree) {
    tree = std::make_unique<Tree>(depth);
    if (open) ::chmod(tree->root.path().c_str(), 0755);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  return *tree;
}

void BM_Open(benchmark::State& state) {
  const Tree& tree = SettledTree(static_cast<int>(state.range(0)), state.range(2) != 0);
  zarn::platform::FileSystem& fs = zarn::platform::CurrentFileSystem();
  zarn::platform::OpenOptions options;
  options.no_follow = true;
  options.walk_from_root = state.range(1) != 0;
  const auto held = HoldFor(state.range(1));
  for (auto _ : state) {
    for (const std::string& path : tree.paths) {
      std::unique_ptr<zarn::platform::File> file;
      benchmark::DoNotOptimize(fs.Open(path, options, &file));
      if (file) benchmark::DoNotOptimize(file->OthersMayPass());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Open)
    ->ArgsProduct({{6, 12}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"depth", "way", "open"});

}  // namespace

BENCHMARK_MAIN();
