#include "brivane_configuration/model/size_calculator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "selection_fixture.h"

namespace zarn {
namespace {

using testing::WaitFor;

// Holds the calculator's thread inside the listing of one folder until released, so a test
// can act while a walk is surely under way.
class GatedShell : public platform::ForwardingShellNamespace {
 public:
  GatedShell(platform::ShellNamespace& target, std::string gate)
      : ForwardingShellNamespace(target), gate_(std::move(gate)) {}
  int ListFolder(const std::string& path, std::vector<platform::DirEntry>* entries) override {
    if (path == gate_) {
      std::unique_lock<std::mutex> hold(lock_);
      reached_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return released_; });
    }
    return ForwardingShellNamespace::ListFolder(path, entries);
  }
  void WaitReached() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return reached_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string gate_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// top/a.txt 10, top/b/c.txt 100, top/b/d.txt 1000, top/bc/e.txt 10000 (a sibling whose name
// begins like b), top/cache/f.txt 7 (black-listed), top/empty (0), and links: top/b/up -> top
// (a loop), top/link.txt -> top/a.txt.
class SizeCalculatorTest : public testing::SelectionTest {
 protected:
  SizeCalculatorTest() {
    a_ = MakeFile("top/a.txt", 10);
    c_ = MakeFile("top/b/c.txt", 100);
    d_ = MakeFile("top/b/d.txt", 1000);
    e_ = MakeFile("top/bc/e.txt", 10000);
    f_ = MakeFile("top/cache/f.txt", 7);
    empty_ = MakeFile("top/empty", 0);
    std::filesystem::create_directory_symlink(data_.root().Under("top"), data_.root().Under("top/b/up"));
    std::filesystem::create_symlink(data_.root().Under("top/a.txt"), data_.root().Under("top/link.txt"));
    AcquireBlackList(true);  // TEMP (top/cache) exists now
  }

  // n one-byte files in a folder: enough that a walk of it spans several cycles.
  void MakeMany(const std::string& folder, int n) {
    for (int i = 0; i < n; ++i) MakeFile(folder + "/" + std::to_string(i), 1);
  }

  static SizeTotals Settled(SizeCalculator& calculator) {
    EXPECT_TRUE(WaitFor([&] { return calculator.IsIdle(); }));
    return calculator.GetTotals();
  }

  // A calculator whose walk holds at the listing of a folder until released. The folder gets
  // 300 more files, so that its walk spans several cycles once it goes on.
  class HeldWalk {
   public:
    HeldWalk(SizeCalculatorTest& test, const std::string& folder)
        : gated_(test.shell_, test.Path(folder)), use_(gated_) {
      test.MakeMany(folder + "/many", 300);
      calculator_ = std::make_unique<SizeCalculator>();
    }
    ~HeldWalk() { gated_.Release(); }
    SizeCalculator* operator->() { return calculator_.get(); }
    SizeCalculator& operator*() { return *calculator_; }
    void WaitUntilHeld() { gated_.WaitReached(); }
    SizeTotals ReleaseAndSettle() {
      gated_.Release();
      return Settled(*calculator_);
    }

   private:
    GatedShell gated_;
    platform::ScopedShellNamespaceOverride use_;
    std::unique_ptr<SizeCalculator> calculator_;
  };

  std::string a_, c_, d_, e_, f_, empty_;
};

TEST_F(SizeCalculatorTest, IncludeThenExcludeGivesTheTotalsBackExactly) {
  SizeCalculator calculator;
  EXPECT_TRUE(calculator.IsIdle());
  calculator.QueueFolder(top_, SizeOpMode::kInclude, false);
  // Links are neither counted nor followed; the black-listed folder is left out.
  EXPECT_EQ(Settled(calculator), (SizeTotals{5, 11110}));
  calculator.QueueFolder(top_ + "\\", SizeOpMode::kExclude, false);
  EXPECT_EQ(Settled(calculator), (SizeTotals{0, 0}));

  calculator.QueueFolder(Path("top/b"), SizeOpMode::kInclude, false);
  EXPECT_EQ(Settled(calculator), (SizeTotals{2, 1100}));
  calculator.QueueFolder(Path("top/b"), SizeOpMode::kExclude, false);
  EXPECT_EQ(Settled(calculator), (SizeTotals{0, 0}));  // top/bc is not within top/b
}

TEST_F(SizeCalculatorTest, FilesThatChangedOrVanishedBetweenCountAndUncountCannotDriftTheTotals) {
  SizeCalculator calculator;
  calculator.QueueFolder(top_, SizeOpMode::kInclude, false);
  calculator.QueuePath(f_, SizeOpMode::kInclude);  // a single file is counted black-listed or not
  EXPECT_EQ(Settled(calculator), (SizeTotals{6, 11117}));
  MakeFile("top/b/c.txt", 5000);
  std::filesystem::remove(data_.root().Under("top/b/d.txt"));
  MakeFile("top/b/new.txt", 3);  // appeared after the walk: never counted, never uncounted
  calculator.QueuePath(c_, SizeOpMode::kExclude);
  EXPECT_EQ(Settled(calculator), (SizeTotals{5, 11017}));
  calculator.QueueFolder(top_, SizeOpMode::kExclude, false);
  EXPECT_EQ(Settled(calculator), (SizeTotals{1, 7}));  // the black-listed file is not swept
  calculator.QueueFolder(top_, SizeOpMode::kExclude, true);
  EXPECT_EQ(Settled(calculator), (SizeTotals{0, 0}));
}

TEST_F(SizeCalculatorTest, EachFileCountsOnceHoweverItIsReached) {
  SizeCalculator calculator;
  calculator.QueuePath(c_, SizeOpMode::kInclude);
  calculator.QueueSet({c_, d_, a_}, SizeOpMode::kInclude);
  calculator.QueueFolder(Path("top/b"), SizeOpMode::kInclude, false);
  calculator.QueueFolder(top_, SizeOpMode::kInclude, false);
  EXPECT_EQ(Settled(calculator), (SizeTotals{5, 11110}));
  calculator.QueueSet({c_, d_, a_}, SizeOpMode::kExclude);
  EXPECT_EQ(Settled(calculator), (SizeTotals{2, 10000}));
  // A file whose status cannot be read counts with size 0.
  calculator.QueuePath(Path("top/missing.txt"), SizeOpMode::kInclude);
  EXPECT_EQ(Settled(calculator), (SizeTotals{3, 10000}));
}

TEST_F(SizeCalculatorTest, ExcludingAFolderWhileItIsWalkedCancelsTheWalk) {
  HeldWalk walk(*this, "top/b");
  walk->QueueFolder(top_, SizeOpMode::kInclude, false);
  walk.WaitUntilHeld();
  walk->QueueFolder(top_, SizeOpMode::kExclude, false);
  EXPECT_EQ(walk.ReleaseAndSettle(), (SizeTotals{0, 0}));
}

// The sub-folder's files were counted before the parent's walk began (by a single-file
// operation) and during it (by the walk itself): the absorbed exclusion gives back both, and
// the walk leaves the sub-folder alone from then on.
TEST_F(SizeCalculatorTest, ASubFolderExcludedUnderAWalkingParentIsGivenBackWhoeverCountedIt) {
  HeldWalk walk(*this, "top/b");
  walk->QueuePath(d_, SizeOpMode::kInclude);
  EXPECT_TRUE(WaitFor([&] { return walk->IsIdle(); }));
  walk->QueueFolder(top_, SizeOpMode::kInclude, false);
  walk.WaitUntilHeld();
  walk->QueueFolder(Path("top/b"), SizeOpMode::kExclude, false);
  EXPECT_EQ(walk.ReleaseAndSettle(), (SizeTotals{3, 10010}));  // a.txt, empty, bc/e.txt

  // Including the parent again walks the sub-folder too.
  walk->QueueFolder(top_, SizeOpMode::kInclude, false);
  EXPECT_EQ(Settled(*walk), (SizeTotals{305, 11410}));
}

TEST_F(SizeCalculatorTest, IncludingAParentTakesOverASubFolderBeingWalked) {
  HeldWalk walk(*this, "top/bc");
  walk->QueueFolder(Path("top/bc"), SizeOpMode::kInclude, false);
  walk.WaitUntilHeld();
  walk->QueueFolder(top_, SizeOpMode::kInclude, false);
  walk->QueueFolder(Path("top/b"), SizeOpMode::kExclude, false);
  EXPECT_EQ(walk.ReleaseAndSettle(), (SizeTotals{303, 10310}));
}

// Include the folder, take one file out, include the folder again: the file counts. Were the
// second include merged into the first while the exclusion waits behind it, the exclusion
// would come last.
TEST_F(SizeCalculatorTest, AMergedOperationNeverOvertakesOnesQueuedBeforeIt) {
  HeldWalk walk(*this, "top/b");
  walk->QueueFolder(top_, SizeOpMode::kInclude, false);
  walk.WaitUntilHeld();
  walk->QueuePath(a_, SizeOpMode::kExclude);
  walk->QueueFolder(top_, SizeOpMode::kInclude, false);
  EXPECT_EQ(walk.ReleaseAndSettle(), (SizeTotals{305, 11410}));
}

TEST_F(SizeCalculatorTest, AStopEndsTheThreadWithWorkStillQueued) {
  auto calculator = std::make_unique<SizeCalculator>();
  std::unordered_set<std::string> many;
  for (int i = 0; i < 20000; ++i) many.insert(Path("top/none/" + std::to_string(i)));
  calculator->QueueSet(many, SizeOpMode::kInclude);
  for (int i = 0; i < 2000; ++i) calculator->QueuePath(Path("top/x" + std::to_string(i)), SizeOpMode::kInclude);
  calculator->QueueFolder(top_, SizeOpMode::kInclude, false);
  calculator.reset();  // joins after at most one cycle
}

}  // namespace
}  // namespace zarn
