#include "brivane_configuration/model/selection_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "brivane_configuration/model/set_states_worker.h"
#include "core/parameters.h"
#include "core/scan_cache.h"
#include "platform/utf16.h"
#include "platform/volumes.h"
#include "selection_fixture.h"

namespace zarn {
namespace {

using testing::WaitFor;

// Files: docs/a.doc 10, docs/b.doc 20, docs/c.txt 40, music/m.mp3 80.
// Sets: "Documents" (selected: docs, *.doc), "Music" (not selected: music).
class SelectionSyncTest : public testing::SelectionTest {
 protected:
  SelectionSyncTest() {
    a_ = MakeFile("docs/a.doc", 10);
    b_ = MakeFile("docs/b.doc", 20);
    c_ = MakeFile("docs/c.txt", 40);
    m_ = MakeFile("music/m.mp3", 80);
    docs_ = Path("docs");
    std::filesystem::create_directories(data_.root().Under("var/lib/zarn/system"));
    store_.sets().sets.emplace_back("Documents", std::vector<Rule>{Rule::FileType(true, {"doc"}, 0)},
                                    FolderTree::FromList({{docs_, FOLDER_INCLUDED}}, false), true, true);
    store_.sets().sets.emplace_back("Music", std::vector<Rule>{},
                                    FolderTree::FromList({{Path("music"), FOLDER_INCLUDED}}, false),
                                    false, true);
    SetSetScanPending(true);
  }

  std::unique_ptr<SelectionSync> Make() {
    return std::make_unique<SelectionSync>(store_, gui_.Poster());
  }
  static SizeTotals Totals(const SelectionSync& sync) {
    EXPECT_TRUE(WaitFor([&] { return sync.IsIdle(); }));
    SizeTotals totals;
    sync.GetTotals(&totals.files, &totals.bytes);
    return totals;
  }
  void RunPass(SelectionSync& sync) {
    int ends = 0;
    sync.Start([&] { ++ends; });
    EXPECT_TRUE(testing::RunUntil(gui_, [&] { return !sync.IsRunning(); }));
    EXPECT_EQ(ends, 1);
  }
  PathSet Exclusions() { return store_.sets().exclusions; }

  // The whole root is one fixed volume, so every folder has a line in the filter's list.
  platform::FakeVolumes volumes_{"27 1 0:30 / / rw - overlay overlay rw\n"};
  platform::ScopedVolumesOverride use_volumes_{volumes_};
  ConfigurationStore store_;
  testing::GuiQueue gui_;
  std::string a_, b_, c_, m_, docs_;
};

TEST_F(SelectionSyncTest, ASetsExcludedFileIsSelectedOnlyThroughTheFileSystemTree) {
  store_.sets().exclusions.insert(a_);
  {
    auto sync = Make();
    EXPECT_EQ(sync->GetFileState(a_), FOLDER_EXCLUDED);
    EXPECT_EQ(sync->GetFileState(b_), FOLDER_INCLUDED);
    EXPECT_EQ(sync->GetFileState(m_), FOLDER_EXCLUDED);  // its set is not selected
    EXPECT_EQ(sync->GetFileState(c_), FOLDER_EXCLUDED);  // no set matched it: no entry
    EXPECT_EQ(Totals(*sync), (SizeTotals{1, 20}));
    EXPECT_EQ(Exclusions(), PathSet{a_});
  }
  store_.file_system().SetState(docs_, FOLDER_INCLUDED);
  auto sync = Make();
  EXPECT_EQ(sync->GetFileState(a_), FOLDER_INCLUDED);
  EXPECT_EQ(Totals(*sync), (SizeTotals{3, 70}));
  // The scan is done: a later start reads the cache without scanning again.
  EXPECT_FALSE(GetSetScanPending());
}

TEST_F(SelectionSyncTest, IncludingAndExcludingFilesAndTheirCombinedState) {
  auto sync = Make();
  EXPECT_EQ(sync->GetFilesState({a_, b_}), FOLDER_CONTENTS_INCLUDED);
  sync->ExcludeFile(m_, true);  // no selected set has it
  EXPECT_TRUE(Exclusions().empty());
  sync->ExcludeFile(a_, true);
  EXPECT_EQ(Exclusions(), PathSet{a_});
  EXPECT_EQ(sync->GetFilesState({a_, b_}), FOLDER_PARTIAL);
  EXPECT_EQ(sync->GetFilesState({b_, c_}), FOLDER_CONTENTS_INCLUDED);  // c has no entry
  EXPECT_EQ(sync->GetFilesState({c_}), FOLDER_EXCLUDED);
  EXPECT_EQ(sync->GetFilesState({}), FOLDER_EXCLUDED);
  EXPECT_EQ(Totals(*sync), (SizeTotals{1, 20}));
  sync->IncludeFile(a_, true);
  EXPECT_TRUE(Exclusions().empty());
  EXPECT_EQ(Totals(*sync), (SizeTotals{2, 30}));

  // A set switched on and off as a whole.
  PathSet music{m_};
  sync->IncludeFiles(music);
  EXPECT_EQ(sync->GetFileState(m_), FOLDER_INCLUDED);
  EXPECT_EQ(sync->GetFolderState(m_), FOLDER_INCLUDED);
  EXPECT_EQ(Totals(*sync), (SizeTotals{3, 110}));
  sync->ExcludeFiles(music);
  EXPECT_EQ(sync->GetFileState(m_), FOLDER_EXCLUDED);
  EXPECT_EQ(Totals(*sync), (SizeTotals{2, 30}));

  // The folder states of many paths at once are the states of each.
  sync->IncludeFolder(docs_);
  const std::vector<std::string> paths = {a_, b_, docs_, "", m_, Path("music"), Path("docs/new/d.doc")};
  std::vector<FolderState> each;
  for (const std::string& path : paths) each.push_back(path.empty() ? FOLDER_EXCLUDED : sync->GetFolderState(path));
  EXPECT_EQ(sync->GetFolderStates(paths), each);
  EXPECT_EQ(each[2], FOLDER_INCLUDED);
}

// The worker gives each set's figures in list order: its files' combined state, and the count and
// bytes of those selected, which is what the set backs up (a file taken out does not count).
TEST_F(SelectionSyncTest, AWorkerWorksOutEverySetsFiguresInListOrder) {
  auto sync = Make();
  std::mutex lock;
  std::vector<std::pair<uint64_t, std::vector<FilesFigures>>> got;
  SetStatesWorker worker(*sync, [&](uint64_t generation, std::vector<FilesFigures> figures) {
    std::lock_guard<std::mutex> hold(lock);
    got.emplace_back(generation, std::move(figures));
  });
  auto last = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return got.empty() ? std::pair<uint64_t, std::vector<FilesFigures>>{} : got.back();
  };
  sync->ExcludeFile(a_, true);
  worker.Request(1);
  ASSERT_TRUE(WaitFor([&] { return last().first == 1; }));
  EXPECT_EQ(last().second, (std::vector<FilesFigures>{{FOLDER_PARTIAL, 1, 20}, {FOLDER_EXCLUDED, 0, 0}}));
  sync->IncludeFiles(PathSet{m_});
  worker.Request(2);
  ASSERT_TRUE(WaitFor([&] { return last().first == 2; }));
  EXPECT_EQ(last().second, (std::vector<FilesFigures>{{FOLDER_PARTIAL, 1, 20}, {FOLDER_CONTENTS_INCLUDED, 1, 80}}));
}

// The folders unticks in the file-system tree keep a set from, as its editor shows them: an
// unticked folder below one the set includes, and a folder of the set inside an unticked one.
// Ticked again for the set, the first loses its untick (and its files their exclusions); the
// second is included, the only way out of the untick above it.
TEST_F(SelectionSyncTest, TheUnticksThatKeepASetFromAFolderAndTickingOneAgain) {
  MakeFile("docs/old/d.doc", 5);
  const std::string old = Path("docs/old");
  const FolderTree docs_set = FolderTree::FromList({{docs_, FOLDER_INCLUDED}}, false);
  auto sync = Make();
  EXPECT_TRUE(sync->UntickedInSet(docs_set).empty());

  sync->UntickFolder(old);
  RunPass(*sync);
  EXPECT_EQ(sync->UntickedInSet(docs_set), std::vector<std::string>{old});
  // Not a folder the set includes: nothing of it.
  EXPECT_TRUE(sync->UntickedInSet(FolderTree::FromList({{docs_, FOLDER_INCLUDED}, {old, FOLDER_EXCLUDED}}, false)).empty());
  EXPECT_TRUE(sync->TickAgainForSet(old));
  EXPECT_TRUE(sync->UntickedInSet(docs_set).empty());
  EXPECT_EQ(sync->GetFolderState(old), FOLDER_EXCLUDED);  // out of the File System tab's own selection
  EXPECT_FALSE(Exclusions().count(Path("docs/old/d.doc")));

  sync->UntickFolder(Path(""));  // everything
  EXPECT_EQ(sync->UntickedInSet(docs_set), std::vector<std::string>{docs_});
  EXPECT_FALSE(sync->TickAgainForSet(docs_));
  EXPECT_EQ(sync->GetFolderState(docs_), FOLDER_INCLUDED);
  EXPECT_TRUE(sync->UntickedInSet(docs_set).empty());
}

TEST_F(SelectionSyncTest, APassDerivesTheSetFilesFromTheFileSystemTree) {
  auto sync = Make();
  sync->ExcludeFolder(docs_, false);
  EXPECT_EQ(sync->GetFileState(a_), FOLDER_INCLUDED);  // until a pass runs
  RunPass(*sync);
  EXPECT_EQ(sync->GetFileState(a_), FOLDER_EXCLUDED);
  EXPECT_EQ(sync->GetFileState(b_), FOLDER_EXCLUDED);
  EXPECT_EQ(Exclusions(), (PathSet{a_, b_}));
  EXPECT_EQ(Totals(*sync), (SizeTotals{0, 0}));

  sync->IncludeFolder(docs_);
  RunPass(*sync);
  EXPECT_EQ(sync->GetFileState(a_), FOLDER_INCLUDED);
  EXPECT_TRUE(Exclusions().empty());
  EXPECT_EQ(Totals(*sync), (SizeTotals{3, 70}));
}

TEST_F(SelectionSyncTest, TwoQuickStartsEndOnce) {
  for (int i = 0; i < 300; ++i) MakeFile("docs/many/" + std::to_string(i) + ".doc", 1);
  auto sync = Make();
  int first = 0, second = 0;
  sync->Start([&] { ++first; });
  sync->Start([&] { ++second; });
  EXPECT_TRUE(sync->IsRunning());
  EXPECT_TRUE(testing::RunUntil(gui_, [&] { return !sync->IsRunning(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gui_.RunPending();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  // A pass that ends after its owner is gone announces nothing.
  sync->Start([&] { ++first; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it may or may not have ended
  sync.reset();
  gui_.RunPending();
  EXPECT_EQ(first, 0);
}

TEST_F(SelectionSyncTest, OneSetScannedAgainFollowsItsSelectedFlag) {
  auto sync = Make();
  BackupSet* music = nullptr;
  {
    auto sets = sync->LockSetsForChange();
    music = &sets->sets[1];
  }
  std::atomic<int64_t> found{-1};
  sync->Sync(music, &found, 1);
  EXPECT_EQ(found.load(), 1);
  EXPECT_EQ(sync->GetFileState(m_), FOLDER_EXCLUDED);
  {
    auto sets = sync->LockSetsForChange();
    sets->sets[1].set_selected(true);
  }
  sync->Sync(music, &found, 1);
  EXPECT_EQ(sync->GetFileState(m_), FOLDER_INCLUDED);
  EXPECT_EQ(Totals(*sync), (SizeTotals{3, 110}));
}

// A set whose edited rules match other files than the list's copy, and a set scanned before it
// joins the list (index -1): what the scanned set accepts is selected, what only the list's copy
// accepted is not.
TEST_F(SelectionSyncTest, AnEditedOrNewSetSelectsWhatItsRulesNowMatch) {
  auto sync = Make();
  std::atomic<int64_t> found{-1};
  BackupSet* music = nullptr;
  {
    auto sets = sync->LockSetsForChange();
    music = &sets->sets[1];
    music->set_selected(true);
  }
  sync->Sync(music, &found, 1);
  ASSERT_EQ(sync->GetFileState(m_), FOLDER_INCLUDED);

  BackupSet edited("Music", {Rule::FileType(true, {"txt"}, 0)},
                   FolderTree::FromList({{docs_, FOLDER_INCLUDED}}, false), true, true);
  sync->Sync(&edited, &found, 1);
  EXPECT_EQ(sync->GetFileState(c_), FOLDER_INCLUDED);
  EXPECT_EQ(sync->GetFileState(m_), FOLDER_EXCLUDED);
  EXPECT_EQ(sync->GetFileState(a_), FOLDER_INCLUDED);  // still the "Documents" set's

  {
    auto sets = sync->LockSetsForChange();
    sets->sets[1].set_selected(false);
  }
  BackupSet songs("Songs", {Rule::FileType(true, {"mp3"}, 0)},
                  FolderTree::FromList({{Path("music"), FOLDER_INCLUDED}}, false), true, true);
  sync->Sync(&songs, &found, -1);
  EXPECT_EQ(sync->GetFileState(m_), FOLDER_INCLUDED);
}

TEST_F(SelectionSyncTest, SavingKeepsDeselectedFilesAsExclusionsAndThenWatchesTheSavedSelection) {
  const std::string list = data_.root().Under("var/lib/zarn/system/zarn.flt");
  auto sync = Make();
  sync->IncludeFolder(Path("music"));
  EXPECT_FALSE(std::filesystem::exists(list));  // nothing reaches the filter before a save
  sync->ExcludeFile(a_, true);
  ASSERT_TRUE(sync->SaveSelection());
  {
    ConfigurationStore saved;
    EXPECT_EQ(saved.sets().exclusions, PathSet{a_});
    EXPECT_EQ(saved.file_system().GetState(Path("music")), FOLDER_INCLUDED);
  }
  std::string text = testing::ReadFileOrDie(list);
  std::string folders = platform::DecodeUtf16Le(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string device = "\\Device\\HarddiskVolume1:";
  EXPECT_NE(folders.find(device + docs_.substr(2) + "\n"), std::string::npos) << folders;
  EXPECT_NE(folders.find(device + Path("music").substr(2) + "\n"), std::string::npos) << folders;

  sync->IncludeFile(a_, true);
  ASSERT_TRUE(sync->SaveSelection());
  ConfigurationStore saved;
  EXPECT_TRUE(saved.sets().exclusions.empty());
  ASSERT_EQ(saved.sets().sets.size(), 2u);
  EXPECT_TRUE(saved.sets().sets[0] == store_.sets().sets[0]);
}

// The user unticks docs/cache, which the "Documents" set covers, and saves; a file made there
// afterwards is not selected when the program starts again, and its totals leave it out, as the
// engine does. Ticking the folder again brings its files back.
TEST_F(SelectionSyncTest, AFolderTheUserUntickedKeepsFilesMadeThereLaterOutOfEverySet) {
  const std::string old_file = MakeFile("docs/cache/old.doc", 100);
  const std::string cache = Path("docs/cache");
  {
    auto sync = Make();
    sync->UntickFolder(cache);
    RunPass(*sync);
    EXPECT_EQ(sync->GetFileState(old_file), FOLDER_EXCLUDED);
    ASSERT_TRUE(sync->SaveSelection());
  }
  const std::string new_file = MakeFile("docs/cache/new.doc", 1000);
  SetSetScanPending(true);
  ConfigurationStore saved;
  EXPECT_TRUE(saved.file_system().InUntickedFolder(new_file));
  SelectionSync sync(saved, gui_.Poster());
  EXPECT_EQ(sync.GetFileState(new_file), FOLDER_EXCLUDED);
  EXPECT_EQ(sync.GetFileState(old_file), FOLDER_EXCLUDED);
  EXPECT_EQ(sync.GetFileState(a_), FOLDER_INCLUDED);
  EXPECT_EQ(Totals(sync), (SizeTotals{2, 30}));

  sync.IncludeFolder(cache);
  RunPass(sync);
  EXPECT_EQ(sync.GetFileState(new_file), FOLDER_INCLUDED);
  EXPECT_EQ(Totals(sync), (SizeTotals{4, 1130}));
}

// "Documents" (docs, *.doc) is switched off while another selected set takes a.doc and the user
// has ticked the music folder, which holds m.mp3 of the "Music" set: only b.doc leaves the
// selection, and only b.doc becomes an exclusion of the sets still selected.
TEST_F(SelectionSyncTest, SwitchingASetOffTakesOutOnlyFilesNothingElseSelectedCovers) {
  store_.sets().sets.emplace_back("Letters", std::vector<Rule>{Rule::FileType(true, {"doc"}, 0)},
                                  FolderTree::FromList({{a_, FOLDER_INCLUDED}}, false), true, true);
  store_.sets().sets[1].set_selected(true);
  auto sync = Make();
  sync->IncludeFolder(Path("music"));
  ASSERT_EQ(Totals(*sync), (SizeTotals{3, 110}));
  for (size_t index : {size_t{0}, size_t{1}}) {
    PathSet files;
    {
      auto sets = sync->LockSetsForChange();
      sets->sets[index].set_selected(false);
      files = sets->sets[index].GetFiles();
    }
    sync->ExcludeFiles(files);
  }
  EXPECT_EQ(sync->GetFileState(a_), FOLDER_INCLUDED);
  EXPECT_EQ(sync->GetFileState(m_), FOLDER_INCLUDED);
  EXPECT_EQ(sync->GetFileState(b_), FOLDER_EXCLUDED);
  EXPECT_EQ(Totals(*sync), (SizeTotals{2, 90}));
  ASSERT_TRUE(sync->SaveSelection());
  EXPECT_TRUE(Exclusions().empty());  // b.doc: no selected set has it
  RunPass(*sync);
  EXPECT_EQ(sync->GetFileState(a_), FOLDER_INCLUDED);
  EXPECT_EQ(sync->GetFileState(m_), FOLDER_INCLUDED);
}

// GUI-thread calls race passes, set scans and the calculator; run under ThreadSanitizer in CI.
TEST_F(SelectionSyncTest, PassesRaceTheGuiThreadsCalls) {
  for (int i = 0; i < 1000; ++i) MakeFile("docs/many/" + std::to_string(i) + ".doc", 1);
  auto sync = Make();
  PathSet some;
  for (int i = 0; i < 1000; i += 7) some.insert(Path("docs/many/" + std::to_string(i) + ".doc"));
  BackupSet* music;
  {
    auto sets = sync->LockSetsForChange();
    music = &sets->sets[1];
  }
  WorkerThread scanner;  // a set editor's scan worker
  scanner.Start([&] {
    while (!ThreadShouldStop()) {
      sync->Sync(music, nullptr, 1);
      SleepUnlessStopped(5);
    }
  });
  for (int round = 0; round < 40; ++round) {
    sync->Start(nullptr);
    for (int i = 0; i < 50; ++i) {
      sync->GetFileState(a_);
      sync->GetFilesState(some);
      sync->GetFolderState(b_);
      if (i % 2) sync->ExcludeFile(a_, true); else sync->IncludeFile(a_, true);
      if (i % 10 == 0) sync->ExcludeFolder(Path("docs/many"), false);
      if (i % 10 == 5) sync->IncludeFolder(Path("docs/many"));
      int64_t files, bytes;
      sync->GetTotals(&files, &bytes);
      gui_.RunPending();
    }
    {
      auto sets = sync->LockSetsForReading();
      EXPECT_EQ(sets->sets.size(), 2u);
    }
  }
  scanner.RequestStop();
  scanner.Join();
  sync->IncludeFolder(docs_);
  sync->IncludeFile(a_, true);
  EXPECT_TRUE(testing::RunUntil(gui_, [&] { return !sync->IsRunning(); }));
  RunPass(*sync);
  EXPECT_EQ(sync->GetFileState(a_), FOLDER_INCLUDED);
  EXPECT_EQ(Totals(*sync), (SizeTotals{1003, 1070}));
  sync->Start(nullptr);
  sync.reset();  // stops the running pass
}

}  // namespace
}  // namespace zarn
