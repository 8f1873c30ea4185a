// RowTip: the note a list or a tree shows about the row under the pointer, placed beside the
// control at the row's height. A toolkit tooltip opens below the pointer, over the next rows,
// and takes the click meant for them (a check box clicked right after a hover was lost); this
// note never lies over the control, so every click reaches it. It shows once the pointer has
// rested on a row for a moment, follows the pointer from row to row while shown, and goes when
// the pointer leaves the control, a button or a key is pressed or the wheel turns; after a press
// it comes back only on another row. GUI thread.
#pragma once

#include <functional>
#include <string>

#include <wx/gdicmn.h>
#include <wx/string.h>
#include <wx/timer.h>

class wxKeyEvent;
class wxMouseEvent;
class wxPopupWindow;
class wxStaticText;
class wxWindow;

namespace zarn {

// Where a note of the given size goes, in screen coordinates: right of the control at the row's
// height, else left of it, else below the control, kept inside the display. Never over the
// control while the display leaves room beside or below it.
wxPoint RowTipPlace(const wxRect& control, const wxRect& row, const wxSize& tip, const wxRect& display);

class RowTip {
 public:
  static constexpr int kDelayMs = 500;

  struct Note {
    wxRect row;  // in the control's client coordinates
    std::string text;  // empty: no note
  };

  // Watches the control's mouse and key events (they are passed on); the control must outlive
  // the tip (the tip is a member of it).
  explicit RowTip(wxWindow* control);
  ~RowTip();
  RowTip(const RowTip&) = delete;
  RowTip& operator=(const RowTip&) = delete;

  // The pointer is over the row with this key (-1: over no row). describe is asked only when
  // the row changed.
  void PointAt(long key, const std::function<Note()>& describe);
  // Hides the note; it comes back on another row.
  void Hide();

  bool IsShown() const;
  // The note's place on the screen (empty while hidden), for tests.
  wxRect ScreenRect() const;

 private:
  void Show();
  void Forget(wxMouseEvent& event);
  void OnPress(wxMouseEvent& event);
  void OnKey(wxKeyEvent& event);

  wxWindow* control_;
  wxPopupWindow* popup_ = nullptr;  // a child of the control, made on first use
  wxStaticText* label_ = nullptr;
  wxTimer timer_;
  long key_ = -1;
  Note note_;
};

}  // namespace zarn
