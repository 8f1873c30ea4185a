#include "brivane_configuration/model/file_sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/worker_thread.h"
#include "selection_fixture.h"

namespace zarn {
namespace {

using FileSizesTest = testing::SelectionTest;

TEST_F(FileSizesTest, EveryFileIsReadOnceWhateverTheNumberOfThreads) {
  // More paths than the threads take in one go each, with missing files among them.
  std::vector<std::string> paths;
  std::vector<std::optional<int64_t>> expected;
  for (int i = 0; i < 1500; ++i) {
    if (i % 7 == 0) {
      paths.push_back(Path("top/missing" + std::to_string(i)));
      expected.push_back(std::nullopt);
    } else {
      paths.push_back(MakeFile("top/f" + std::to_string(i), i % 5));
      expected.push_back(i % 5);
    }
  }
  for (int helpers : {0, 1, 3, 20}) EXPECT_EQ(ReadFileSizes(paths, helpers), expected) << helpers;
  EXPECT_TRUE(ReadFileSizes({}, 3).empty());
}

TEST_F(FileSizesTest, AStopRequestOfTheCallingWorkerEndsItEarly) {
  std::vector<std::string> paths(5000, MakeFile("top/one", 3));
  std::vector<std::optional<int64_t>> sizes;
  WorkerThread worker;
  worker.Start([&] {
    while (!ThreadShouldStop()) std::this_thread::yield();
    sizes = ReadFileSizes(paths, 2);
  });
  worker.RequestStop();
  worker.Join();
  ASSERT_EQ(sizes.size(), paths.size());
  // Asked before it began: nothing is read, whatever the machine's load.
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), std::optional<int64_t>(3)), 0);
}

}  // namespace
}  // namespace zarn
