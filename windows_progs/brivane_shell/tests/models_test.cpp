// The texts and states the extension shows: selection, menu and help texts, the versions list,
// the progress window's figures.
#include <gtest/gtest.h>

#include "brivane_shell/restore_dialog_model.h"
#include "brivane_shell/restore_progress_model.h"
#include "brivane_shell/selection_model.h"
#include "test_manifests.h"

namespace zarn {
namespace {

using testing::CachedFrom;
using testing::FileBlock;
using testing::ManifestText;
using testing::Version;

// Three files, each with one version at time 100. A path with no dot counts as a folder, and
// Assess removes repeated paths before judging the selection.
class SelectionModelTest : public ::testing::Test {
 protected:
  ManifestRef manifest_ = CachedFrom(ManifestText({FileBlock("C:\\d\\report.doc", {Version(100, 1)}),
                                                   FileBlock("C:\\d\\sub\\x.txt", {Version(100, 1)}),
                                                   FileBlock("C:\\Database\\y.txt", {Version(100, 1)})}));
  static bool IsFolder(const std::string& p) { return p.find('.') == std::string::npos; }
  SelectionState Assess(std::vector<std::string> paths) {
    return AssessSelection(UniquePaths(std::move(paths)), manifest_.get(), IsFolder);
  }
};

// in_manifest is 1 when every item is backed up, 0 when none is and -1 when only some are. A
// display name is given only for a single item, with the root shown as "C:". The menu text depends
// on the item count and whether a folder is among them. C:\Data is not taken as backed up by
// C:\Database, because folders match by whole components. A repeated path counts once.
TEST_F(SelectionModelTest, StatesNamesAndTexts) {
  struct Case {
    std::vector<std::string> paths;
    int32_t in_manifest;
    bool folder;
    const char* name;
    const char* item;
    const char* help;
  } cases[] = {
      {{"C:\\d\\report.doc"}, 1, false, "report.doc", "Restore Previous Version",
       "Restore an older version of report.doc from the Zarn servers."},
      {{"C:\\d\\sub"}, 1, true, "sub", "Restore Files in Folder",
       "Restore files in sub from the Zarn servers."},
      {{"C:\\"}, 1, true, "C:", "Restore Files in Folder",
       "Restore files in C: from the Zarn servers."},
      {{"C:\\d\\report.doc", "C:\\d\\other.doc"}, -1, false, "", "Restore Previous Versions",
       "Restore older versions of the selected files."},
      {{"C:\\d\\report.doc", "C:\\d\\sub"}, 1, true, "", "Restore Files",
       "Restore older versions of the selected files."},
      {{"C:\\Data"}, 0, true, "Data", "Restore Files in Folder", nullptr},  // not C:\Database
      {{"C:\\d\\other.doc"}, 0, false, "other.doc", "Restore Previous Version", nullptr},
      {{"C:\\d\\report.doc", "C:\\d\\report.doc"}, 1, false, "report.doc", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SelectionState s = Assess(c.paths);
    EXPECT_EQ(s.in_manifest, c.in_manifest) << c.paths.front();
    EXPECT_EQ(s.has_folder, c.folder) << c.paths.front();
    EXPECT_EQ(s.display_name, c.name) << c.paths.front();
    if (c.item) {
      EXPECT_EQ(MenuItemText(s), c.item);
    }
    if (c.help) {
      EXPECT_EQ(CommandHelpText(s), c.help);
    }
  }
}

TEST_F(SelectionModelTest, FoldersEndWithABackslashAndNothingIsInWithoutAManifest) {
  // Folders gain a trailing backslash and the given order is kept.
  SelectionState s = Assess({"C:\\d\\sub", "C:\\d\\report.doc"});
  EXPECT_EQ(s.paths, (std::vector<std::string>{"C:\\d\\sub\\", "C:\\d\\report.doc"}));
  // With no manifest, nothing counts as backed up.
  SelectionState none = AssessSelection({"C:\\d\\report.doc"}, nullptr, IsFolder);
  EXPECT_EQ(none.in_manifest, 0);
  EXPECT_FALSE(none.has_folder);
}

// The deletion at 200 is dropped and the two lines at 300 make one row, so two rows remain, newest
// first. With "%s" as the time format, the texts are the bare numbers. 3000 bytes / 1024 = 2.93 is
// shown as "2.9 KB".
TEST(VersionList, NewestFirstWithoutDeletionsOrRepeats) {
  ManifestRef m = CachedFrom(ManifestText({FileBlock(
      "C:\\f", {Version(100, 1000), Version(200, -1), Version(300, 3000), Version(300, 3001)})}));
  VersionList list = ListVersions(m->GetFile("C:\\f"), true, "%s");
  ASSERT_EQ(list.rows.size(), 2u);
  EXPECT_EQ(list.rows[0].backup_time, 300);
  EXPECT_EQ(list.rows[0].backup_text, "300");
  EXPECT_EQ(list.rows[0].modified_text, "290");
  EXPECT_EQ(list.rows[0].size_text, "2.9 KB");
  EXPECT_EQ(list.rows[1].backup_time, 100);
  EXPECT_EQ(list.selected, -1);  // the newest line repeats a listed time: no row starts selected

  ManifestRef plain = CachedFrom(ManifestText({FileBlock("C:\\f", {Version(100, 1), Version(300, 3)})}));
  // Without a repeat, the newest row starts selected. When the newest line is a deletion, no row
  // is selected, and a null file gives no rows.
  EXPECT_EQ(ListVersions(plain->GetFile("C:\\f"), false, "%s").selected, 0);
  ManifestRef deleted = CachedFrom(ManifestText({FileBlock("C:\\f", {Version(100, 1), Version(300, -1)})}));
  EXPECT_EQ(ListVersions(deleted->GetFile("C:\\f"), false, "%s").selected, -1);
  EXPECT_TRUE(ListVersions(nullptr, false, "%s").rows.empty());
  // Rows of runs the selection was not there in are not offered.
  VersionList offered = ListVersions(plain->GetFile("C:\\f"), false, "%s",
                                     [](uint32_t time) { return time == 300; });
  ASSERT_EQ(offered.rows.size(), 1u);
  EXPECT_EQ(offered.rows[0].backup_time, 300);
  EXPECT_EQ(offered.selected, 0);
}

TEST(RestoreDialogTexts, ByWhatWasSelected) {
  // A named item is quoted in the intro. An empty name falls back to "the items you selected" for
  // a full selection and to "some of the items" when in_manifest is -1. The versions label follows
  // the same rule.
  EXPECT_EQ(DialogIntroText("a.txt", 1),
            "The following versions of a.txt are backed up on the Zarn servers.  You can select "
            "one and restore it, or copy it to a different location.");
  EXPECT_NE(DialogIntroText("", 1).find("of the items you selected"), std::string::npos);
  EXPECT_NE(DialogIntroText("", -1).find("of some of the items"), std::string::npos);
  EXPECT_EQ(VersionsLabel("a.txt"), "File &Versions:");
  EXPECT_EQ(VersionsLabel(""), "Available &Versions:");
  // One paragraph that the box wraps to its own width: no line break of a fixed-width box.
  EXPECT_EQ(OverwriteQuestion(true),
            "Restoring this file will overwrite your current version, and you will lose any "
            "changes that have been made since it was last backed up.  Would you like to "
            "overwrite it?");
  EXPECT_EQ(OverwriteQuestion(false).find('\n'), std::string::npos);
}

// A request the engine refused is not told apart as a stopped service: the user learns why.
TEST(RestoreDialogTexts, WhyARequestWasNotTaken) {
  // Each way a request can fail has its own text: a refusal, a refusal over versions without
  // recorded readers, and no answer at all.
  EXPECT_EQ(RequestNotTakenText(RestoreRequestAnswer::kRefused),
            "The backup service refused this restore. You may restore only files that you could "
            "read yourself when they were backed up; the backup log names the files it refused.");
  EXPECT_EQ(RequestNotTakenText(RestoreRequestAnswer::kUnrecorded),
            "The backup service refused this restore. Some of these files were backed up before "
            "this machine recorded who could read each version, so only root can restore them; "
            "the backup log names them.");
  EXPECT_EQ(RequestNotTakenText(RestoreRequestAnswer::kNoAnswer),
            "The backup service did not take the restore request. Please make sure the service "
            "is running, then try again.");
}

TEST(RestoreProgress, FiguresFromTheTransferStatus) {
  TransferStatus t(false);
  // Before any message arrives, the status shows waiting, an unknown time and an empty bar.
  RestoreProgressTexts idle = ComputeRestoreProgress(t);
  EXPECT_EQ(idle.file, "Waiting to begin restore...");
  EXPECT_EQ(idle.remaining, "Unknown");
  EXPECT_EQ(idle.position, 0);  // a total of 0 leaves the bar at 0
  t.ApplyPipeMessage(PipeMessage(MSG_RESTORE_START));
  EXPECT_EQ(ComputeRestoreProgress(t).file, "Finding file on server...");
  // The total is set before progress, so the bar has a size to measure 1000 of 4000 bytes against.
  t.ApplyPipeMessage(PipeMessage(MSG_RESTORE_TOTAL, int64_t{4000}));
  t.ApplyPipeMessage(PipeMessage(MSG_RESTORE_FILE, std::string("report.doc")));
  t.ApplyPipeMessage(PipeMessage(MSG_RESTORE_PROGRESS, int64_t{1000}));
  t.average_restore_rate = 1000;  // bits per second: not more than 1000 is unknown
  RestoreProgressTexts r = ComputeRestoreProgress(t);
  EXPECT_EQ(r.file, "report.doc");
  EXPECT_EQ(r.position, 62);
  EXPECT_EQ(r.remaining, "Unknown");
  t.average_restore_rate = 1001;  // 3000 bytes left: 24000 bits at 1001 b/s
  // 24000 / 1001 = 23.98 is shown as "23 seconds": the seconds are cut, not rounded.
  EXPECT_EQ(ComputeRestoreProgress(t).remaining, "23 seconds");
  t.average_restore_rate = 8;
  t.ApplyPipeMessage(PipeMessage(MSG_RESTORE_TOTAL, int64_t{1} << 50));
  t.average_restore_rate = 2000;  // far beyond 31 days: still a time here
  // A total of 2^50 bytes must not make the estimate fall back to "Unknown".
  EXPECT_NE(ComputeRestoreProgress(t).remaining, "Unknown");
}

// A window waits for its own requests by id: others' ends (the engine interleaves requesters)
// neither close it nor show as its progress; an end that names no request stands for any.
TEST(RestoreWaits, AWindowWaitsForItsOwnRequestsOnly) {
  // Asked raises the waiting count. Answered(0) means the request was not taken and lowers it,
  // while a non-zero id marks the window's running request. An end for that id lowers the count,
  // even when the end comes before the answer. Ended(0) stands for any waiting request, and an end
  // for another id changes nothing.
  enum Step { kAsked, kAnswered, kEnded };
  struct Event {
    Step step;
    int64_t id;
    int waiting;  // after it
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    int64_t running;
    bool shown;
  };
  const Case cases[] = {
      {"its request runs", {{kAsked, 0, 1}, {kAnswered, 7, 1}}, 7, true},
      {"another's request runs", {{kAsked, 0, 1}, {kAnswered, 7, 1}, {kEnded, 3, 1}}, 4, false},
      {"not yet answered", {{kAsked, 0, 1}}, 4, false},
      {"a restore not named", {{kAsked, 0, 1}, {kAnswered, 7, 1}}, 0, true},
      {"its end", {{kAsked, 0, 1}, {kAnswered, 7, 1}, {kEnded, 7, 0}}, 0, true},
      {"its end before its answer", {{kAsked, 0, 1}, {kEnded, 7, 1}, {kAnswered, 7, 0}}, 0, true},
      {"not taken", {{kAsked, 0, 1}, {kAsked, 0, 2}, {kAnswered, 0, 1}, {kAnswered, 8, 1}}, 8, true},
      {"an end naming none", {{kAsked, 0, 1}, {kAnswered, 7, 1}, {kAsked, 0, 2}, {kEnded, 0, 1},
                              {kEnded, 0, 0}}, 0, true},
  };
  for (const Case& c : cases) {
    RestoreWaits waits;
    for (const Event& e : c.events) {
      if (e.step == kAsked) waits.Asked();
      if (e.step == kAnswered) waits.Answered(e.id);
      if (e.step == kEnded) waits.Ended(e.id);
      EXPECT_EQ(waits.waiting(), e.waiting) << c.what;
    }
    // Shows is true for the window's own id or for 0, a restore not named. It is false for
    // another's id, and false for any id while nothing is answered yet.
    EXPECT_EQ(waits.Shows(c.running), c.shown) << c.what;
  }
}

}  // namespace
}  // namespace zarn
