/*
 * Tests the GUI widgets inside a live wx event loop. Each test places a control in a fresh, shown
 * frame and drives it through simulated clicks, direct calls and WaitFor polling. Link opening
 * goes to a recording override instead of the system, and dialogs are answered by wxTEST_DIALOG
 * expectations. The history tests seed a temporary data folder, and one of them replaces the
 * detail loader to control when worker loads finish.
 */
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <set>

#include "core/result_codes.h"
#include "core/worker_thread.h"
#include "gui/art.h"
#include "gui/busy_spinner.h"
#include "gui/error_dialog.h"
#include "gui/history_lists.h"
#include "gui/history_panel.h"
#include "gui/hyperlink.h"
#include "gui/link_opener.h"
#include "gui/testing/modal_hook.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"
#include "support/history_seed.h"
#include "support/temp_data_folder.h"

namespace zarn::testing {
namespace {

// A frame to hold a control under test; destroyed at the end of the test.
class WidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = new wxFrame(nullptr, wxID_ANY, "test");
    frame_->Show();
  }
  void TearDown() override {
    // Destroy only schedules the frame's deletion. Flushing the events lets that deletion happen
    // before the next test creates its own frame.
    frame_->Destroy();
    FlushEvents();
  }
  wxFrame* frame_ = nullptr;
};

bool HasVisiblePixels(const wxBitmap& bitmap) {
  wxImage image = bitmap.ConvertToImage();
  // A bitmap without alpha counts as visible, since none of its pixels can be transparent.
  if (!image.HasAlpha()) return true;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      if (image.GetAlpha(x, y) > 0) return true;
  return false;
}

TEST_F(WidgetTest, EveryPictureDrawsAtEverySize) {
  for (int id = 0; id < static_cast<int>(ArtId::kCount); ++id) {
    for (int size : {16, 24, 32, 48}) {
      // Each picture is made at a 16 x 16 default size, then asked for its bitmap at each size
      // tested.
      const wxBitmap bitmap = Art(static_cast<ArtId>(id), wxSize(16, 16)).GetBitmap(wxSize(size, size));
      ASSERT_TRUE(bitmap.IsOk()) << ArtName(static_cast<ArtId>(id)) << " at " << size;
      EXPECT_EQ(bitmap.GetWidth(), size);
      EXPECT_TRUE(HasVisiblePixels(bitmap)) << ArtName(static_cast<ArtId>(id)) << " at " << size;
    }
  }
  // Frame numbers past the end of a sequence are expected to map back into it, as the names below
  // show.
  EXPECT_STREQ(ArtName(TrayProgressFrame(17)), "tray_progress1");
  EXPECT_STREQ(ArtName(SpinnerFrame(9)), "spin2");
}

TEST_F(WidgetTest, HyperlinkOpensByKindAndRemembersTheVisit) {
  std::vector<std::pair<std::string, std::string>> opened;
  // Records each (mime type, target) pair and reports success, so no real program is started.
  ScopedLinkOpenerOverride opener([&](const std::string& mime, const std::string& target) {
    opened.emplace_back(mime, target);
    return true;
  });
  auto* link = new wxHyperLink(frame_, wxID_ANY, "https://www.zarnbackup.example/");
  frame_->SetSizerAndFit(new wxBoxSizer(wxVERTICAL));
  frame_->GetSizer()->Add(link);
  frame_->Layout();
  // An unvisited link is blue and underlined; a click marks it visited and turns it purple.
  EXPECT_EQ(link->GetForegroundColour(), wxColour("BLUE"));
  EXPECT_TRUE(link->GetFont().GetUnderlined());
  ClickOn(link);  // no URL: the label is opened
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::make_pair(std::string("text/html"), std::string("https://www.zarnbackup.example/")));
  EXPECT_TRUE(link->IsVisited());
  EXPECT_EQ(link->GetForegroundColour(), wxColour("PURPLE"));

  link->SetURL("mailto:help@zarnbackup.example");
  ClickOn(link);
  EXPECT_EQ(opened.back().first, "message/rfc822");
  // ExecuteLink picks the type from the prefix, so ftp opens as a web page. Text without a known
  // prefix, or with the prefix in other case, is refused and never reaches the opener, so the
  // count stays the same.
  EXPECT_TRUE(wxHyperLink::ExecuteLink("ftp://files.example/a"));
  EXPECT_EQ(opened.back().first, "text/html");
  const size_t count = opened.size();
  EXPECT_FALSE(wxHyperLink::ExecuteLink("www.zarnbackup.example"));  // no known prefix
  EXPECT_FALSE(wxHyperLink::ExecuteLink("HTTP://upper.example"));     // prefixes are exact
  EXPECT_EQ(opened.size(), count);
}

TEST_F(WidgetTest, HyperlinkResizesToItsLabelUnlessToldNotTo) {
  auto* growing = new wxHyperLink(frame_, wxID_ANY, "short");
  auto* fixed = new wxHyperLink(frame_, wxID_ANY, "short", wxDefaultPosition, wxDefaultSize,
                                kHyperLinkNoAutoResize);
  // The sizes are taken before the labels change. Only the link without kHyperLinkNoAutoResize
  // should grow.
  const wxSize before = fixed->GetSize();
  const int width = growing->GetSize().x;
  growing->SetLabel("a much longer label than before");
  fixed->SetLabel("a much longer label than before");
  EXPECT_GT(growing->GetSize().x, width);
  EXPECT_EQ(fixed->GetSize(), before);
}

TEST_F(WidgetTest, SpinnerFramesAndStops) {
  auto* spinner = new BusySpinner(frame_, wxID_ANY);
  EXPECT_EQ(spinner->GetName(), "staticBitmap");
  spinner->StopDone();  // never started: only the picture changes
  EXPECT_FALSE(spinner->IsRunning());
  spinner->Start();
  EXPECT_TRUE(spinner->IsRunning());
  spinner->Tick();
  spinner->Tick();
  EXPECT_EQ(spinner->frame_count(), 2);
  spinner->Start();  // restarts the sequence
  EXPECT_EQ(spinner->frame_count(), 0);
  // After the restart only the running timer can advance the count, so this wait shows that the
  // timer drives the frames.
  ASSERT_TRUE(WaitFor([&] { return spinner->frame_count() >= 1; }));  // the timer turns it
  spinner->StopInactive();
  EXPECT_FALSE(spinner->IsRunning());
}

TEST_F(WidgetTest, ErrorDialogLinksToThePageOfTheCode) {
  TempDataFolder install;
  ErrorDialog dialog(frame_, wxID_ANY, SERVER_QUOTA_EXCEEDED);
  EXPECT_EQ(dialog.GetTitle(), "Zarn Error");
  // The quota code's row carries the page key AccountError3, and the link's label repeats its
  // address.
  EXPECT_EQ(Utf8(dialog.link()->GetURL()), "https://www.zarnbackup.example/error/AccountError3");
  EXPECT_EQ(dialog.link()->GetLabel(), dialog.link()->GetURL());
  // wxTEST_DIALOG runs ShowModal while the expectation answers the ErrorDialog with wxID_OK.
  wxTEST_DIALOG(EXPECT_EQ(dialog.ShowModal(), wxID_OK), ExpectDialog<ErrorDialog>(wxID_OK));
}

// Builds a detail row with a fixed patch size and send time; only the path and flags vary between
// files.
HistoryDetail File(const std::string& path, uint32_t flags) {
  HistoryDetail d;
  d.path = path;
  d.flags = flags;
  d.patch_size = 100;
  d.send_time = 10;
  return d;
}

TEST_F(WidgetTest, HistoryPageShowsRunsAndFilesAndKeepsTheSortOnRefresh) {
  TempDataFolder install;
  const int64_t now = std::time(nullptr);
  // Two runs are seeded: an older success with two files, and a run an hour ago that ended in the
  // quota error with no files.
  SeedHistory({{now - 7200, now - 7000, 0, 2, 300, {File("C:\\docs\\a.txt", HISTORY_ENCODED | HISTORY_TRANSFERRED),
                                                   File("C:\\docs\\b.txt", HISTORY_SKIPPED_OPEN | HISTORY_DUPLICATE)}},
               {now - 3600, now - 3500, SERVER_QUOTA_EXCEEDED, 1, 10, {}}});
  auto* page = new StatusPanel(frame_, wxID_ANY);
  frame_->SetSizer(new wxBoxSizer(wxVERTICAL));
  frame_->GetSizer()->Add(page, wxSizerFlags(1).Expand());
  frame_->SetSize(800, 500);
  ASSERT_TRUE(WaitFor([&] { return page->loads_done() == 1; }));
  // The newer run ended 3500 s ago, which is 58 whole minutes, so the line reads 58.
  EXPECT_EQ(Utf8(page->last_backup_line()->GetLabel()), "Last backup attempted 58 minutes ago");
  EXPECT_TRUE(page->error_link()->IsShown());
  // The newest run failed, so the error link shows that run's message with its page key in
  // brackets.
  EXPECT_EQ(Utf8(page->error_link()->GetLabel()), "Backup size exceeds quota (AccountError3)");
  BackupHistoryList* runs = page->backup_list();
  ASSERT_EQ(runs->GetItemCount(), 2);
  // The first load sorts by start time, newest first.
  EXPECT_EQ(runs->GetListSortColumn(), 0);
  EXPECT_EQ(runs->GetSortDirection(0), SortDirection::kDescending);
  // Row 0 is the newer, failed run, and column 2 shows its page key.
  EXPECT_EQ(runs->GetItemText(0, 2), "AccountError3");

  // A click on the Files header sorts ascending; a refresh keeps it.
  ClickListHeader(runs, 3);
  EXPECT_EQ(runs->GetSortDirection(3), SortDirection::kAscending);
  EXPECT_EQ(runs->GetItemText(0, 3), "1");
  page->RefreshHistory();
  ASSERT_TRUE(WaitFor([&] { return page->loads_done() == 2; }));
  EXPECT_EQ(runs->GetListSortColumn(), 3);
  EXPECT_EQ(runs->GetSortDirection(3), SortDirection::kAscending);

  // Selecting the successful run lists its files with their texts.
  ClickListRow(runs, 1, wxLIST_RECT_LABEL);
  ASSERT_TRUE(WaitFor([&] { return page->detail_loads_done() == 1; }));
  BackupDetailsList* files = page->details_list();
  ASSERT_EQ(files->GetItemCount(), 2);
  std::set<std::string> others = {Utf8(files->GetItemText(0, 7)), Utf8(files->GetItemText(1, 7))};
  // The second file's flags produce both texts, joined by a semicolon. The set keeps the check
  // independent of row order.
  EXPECT_TRUE(others.count("File locked during backup; Duplicate file"));
  // A run without files shows an empty list.
  runs->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ASSERT_TRUE(WaitFor([&] { return page->detail_loads_done() == 2; }));
  EXPECT_EQ(files->GetItemCount(), 0);
}

// Each selection loads on a worker of its own: the files shown are the newest selection's,
// whichever load ends last.
TEST_F(WidgetTest, HistoryPageShowsTheNewestSelectionsFilesWhicheverLoadEndsLast) {
  TempDataFolder install;
  const int64_t now = std::time(nullptr);
  const std::vector<int64_t> ids = SeedHistory({{now - 7200, now - 7000, 0, 1, 100, {}},
                                                {now - 3600, now - 3500, 0, 1, 100, {}}});
  std::atomic<bool> release{false};
  // Replaces the history detail loader. It runs on a worker and fills the row's details, keyed by
  // path.
  auto loader = [&](HistoryRow& row) {
    // The older run's load waits until the test lets it end.
    while (row.backup_id == ids[0] && !release && !ThreadShouldStop()) wxMilliSleep(1);
    HistoryDetail d = File("C:\\run" + std::to_string(row.backup_id) + ".txt", HISTORY_TRANSFERRED);
    row.details[d.path] = d;
    row.details_loaded = true;
  };
  auto* page = new StatusPanel(frame_, wxID_ANY, loader);
  frame_->SetSizer(new wxBoxSizer(wxVERTICAL));
  frame_->GetSizer()->Add(page, wxSizerFlags(1).Expand());
  frame_->SetSize(800, 500);
  ASSERT_TRUE(WaitFor([&] { return page->loads_done() == 1; }));
  BackupHistoryList* runs = page->backup_list();
  BackupDetailsList* files = page->details_list();
  ASSERT_EQ(runs->GetItemCount(), 2);  // newest first
  const std::string older = "run" + std::to_string(ids[0]) + ".txt";
  const std::string newer = "run" + std::to_string(ids[1]) + ".txt";

  ClickListRow(runs, 1, wxLIST_RECT_LABEL);  // the older run: its load waits
  ClickListRow(runs, 0, wxLIST_RECT_LABEL);  // then the newer one
  // While the older run's load is held, only the newer one can finish, so exactly one load is
  // done.
  ASSERT_TRUE(WaitFor([&] { return page->detail_loads_done() == 1; }));
  ASSERT_EQ(files->GetItemCount(), 1);
  EXPECT_EQ(Utf8(files->GetItemText(0, 0)), newer);
  release = true;
  // The older load ends last, yet the list still shows the newer selection's file.
  ASSERT_TRUE(WaitFor([&] { return page->detail_loads_done() == 2; }));
  ASSERT_EQ(files->GetItemCount(), 1);
  EXPECT_EQ(Utf8(files->GetItemText(0, 0)), newer);
  // The late load was kept for its run: selecting it shows its files at once.
  ClickListRow(runs, 1, wxLIST_RECT_LABEL);
  // The count is already 3 without any wait, because the kept details are shown on the spot.
  EXPECT_EQ(page->detail_loads_done(), 3);
  ASSERT_EQ(files->GetItemCount(), 1);
  EXPECT_EQ(Utf8(files->GetItemText(0, 0)), older);
}

TEST_F(WidgetTest, EmptyHistoryPage) {
  TempDataFolder install;
  auto* page = new StatusPanel(frame_, wxID_ANY);
  // With no seeded runs, the first load finishes with nothing to list.
  ASSERT_TRUE(WaitFor([&] { return page->loads_done() == 1; }));
  EXPECT_EQ(Utf8(page->last_backup_line()->GetLabel()), "No backups performed yet");
  EXPECT_FALSE(page->error_link()->IsShown());
}

}  // namespace
}  // namespace zarn::testing
