// RowTip: the note a list or a tree gives about the row under the pointer (what a row's tooltip
// would say). A toolkit tooltip opens below the pointer, over the next rows, and a note placed
// beside the control lay over the control next to it (the file list) and took the click meant for
// a file's box. So the note is written in a line of its own (RowNoteLine) that the window lays out
// below the control: it lies over nothing a user may click. The note follows the pointer from row
// to row, is read again after a press or a key on the control (what the row says may have changed)
// and is cleared when the pointer leaves the control. GUI thread.
#pragma once

#include <functional>
#include <string>

#include <wx/stattext.h>

class wxKeyEvent;
class wxMouseEvent;
class wxSizeEvent;
class wxWindow;

namespace zarn {

// The line a RowTip writes its notes in: a static text that keeps the room of a few lines (the
// window does not move as notes come and go), breaks a note into lines of its width and grows when
// a note needs more lines than that.
class RowNoteLine : public wxStaticText {
 public:
  static constexpr int kLines = 3;

  explicit RowNoteLine(wxWindow* parent);

  void SetNote(const std::string& note);
  const std::string& note() const { return note_; }

 private:
  void OnSize(wxSizeEvent& event);
  void Wrap();

  std::string note_;
  int wrapped_width_ = -1;
};

class RowTip {
 public:
  // The note of the row with that key (empty: none).
  using Describe = std::function<std::string(long key)>;

  // Watches the control's mouse and key events (they are passed on); the control must outlive the
  // tip (the tip is a member of it).
  RowTip(wxWindow* control, Describe describe);
  ~RowTip();
  RowTip(const RowTip&) = delete;
  RowTip& operator=(const RowTip&) = delete;

  // Where the notes are written (null: nowhere); the line belongs to the window around.
  void SetLine(RowNoteLine* line);
  RowNoteLine* line() const { return line_; }
  // Notes on or off ("options.tooltips"): off, the line is hidden and the window laid out again.
  void Enable(bool on);
  // The pointer is over the row with this key (-1: over no row).
  void PointAt(long key);
  // The row under the pointer says what it says now.
  void Reread();
  // The note shown now (empty when none).
  std::string text() const;

 private:
  void Write(const std::string& note);
  void OnLeave(wxMouseEvent& event);
  void OnPress(wxMouseEvent& event);
  void OnKey(wxKeyEvent& event);

  wxWindow* control_;
  Describe describe_;
  RowNoteLine* line_ = nullptr;
  bool enabled_ = true;
  long key_ = -1;
};

}  // namespace zarn
