/*
 * Keeps top-level windows inside the work area of the display they sit on. FitRectInArea does the
 * arithmetic and DisplayAreaAround picks the display. The result is applied in two ways.
 * FitOnDisplay reads and sets what wx itself reports for the window. The FitDialogsOnDisplay hook
 * queues the fit of each modal dialog until its modal loop runs; under GTK it reads and sets the
 * native window through functions looked up at run time.
 */
#include "gui/display_fit.h"

#include <algorithm>

#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/toplevel.h>

#include "platform/loaded_module.h"

namespace zarn {

wxRect FitRectInArea(const wxRect& window, const wxRect& area) {
  wxRect fitted(window.GetPosition(), wxSize(std::min(window.width, area.width), std::min(window.height, area.height)));
  // GetRight is x + width - 1, so the upper bound is the last x at which the whole width still
  // fits. The width was first cut to the area's, so the bounds never cross. Example: 800 wide at x
  // 500 in an area spanning 0..1023 is clamped to x 224.
  fitted.x = std::clamp(fitted.x, area.x, area.GetRight() + 1 - fitted.width);
  fitted.y = std::clamp(fitted.y, area.y, area.GetBottom() + 1 - fitted.height);
  return fitted;
}

wxRect DisplayAreaAround(const wxRect& window) {
  const int index = wxDisplay::GetFromPoint(wxPoint(window.x + window.width / 2, window.y + window.height / 2));
  // A centre that lies on no display falls back to display 0.
  return wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
}

namespace {

// On GTK the window's own size and place are asked and set: wx does not follow a native dialog.
#ifdef __WXGTK__
using GtkGetPair = void (*)(void* window, int* a, int* b);
using GtkSetPair = void (*)(void* window, int a, int b);

struct GtkWindowCalls {
  // Each GTK function is looked up by name once, on first use. ok() is true only when all four are
  // found; otherwise the wx calls are used instead.
  GtkGetPair get_size = reinterpret_cast<GtkGetPair>(platform::FindLoadedFunction("gtk_window_get_size"));
  GtkGetPair get_position = reinterpret_cast<GtkGetPair>(platform::FindLoadedFunction("gtk_window_get_position"));
  GtkSetPair resize = reinterpret_cast<GtkSetPair>(platform::FindLoadedFunction("gtk_window_resize"));
  GtkSetPair move = reinterpret_cast<GtkSetPair>(platform::FindLoadedFunction("gtk_window_move"));
  bool ok() const { return get_size && get_position && resize && move; }
};

const GtkWindowCalls& Gtk() {
  static const GtkWindowCalls calls;
  return calls;
}
#endif

}  // namespace

wxRect WindowScreenRect(wxTopLevelWindow* window) {
#ifdef __WXGTK__
  if (Gtk().ok() && window->GetHandle()) {
    wxRect r;
    Gtk().get_position(window->GetHandle(), &r.x, &r.y);
    Gtk().get_size(window->GetHandle(), &r.width, &r.height);
    return r;
  }
#endif
  return window->GetScreenRect();
}

namespace {

void SetWindowRect(wxTopLevelWindow* window, const wxRect& r) {
#ifdef __WXGTK__
  if (Gtk().ok() && window->GetHandle()) {
    Gtk().resize(window->GetHandle(), r.width, r.height);
    Gtk().move(window->GetHandle(), r.x, r.y);
    return;
  }
#endif
  window->SetSize(r);
}

}  // namespace

bool FitOnDisplay(wxTopLevelWindow* window) {
  const wxRect now = window->GetScreenRect();
  const wxRect fitted = FitRectInArea(now, DisplayAreaAround(now));
  if (fitted == now) return false;
  window->SetSize(fitted);
  return true;
}

int FitDialogsOnDisplay::Enter(wxDialog* dialog) {
  // Runs inside the dialog's modal loop, once it is shown (a native dialog takes its size then);
  // dropped if the dialog goes first.
  dialog->CallAfter([dialog] {
    const wxRect now = WindowScreenRect(dialog);
    const wxRect fitted = FitRectInArea(now, DisplayAreaAround(now));
    if (fitted != now) SetWindowRect(dialog, fitted);
  });
  // wxID_NONE lets the dialog be shown as usual; the fit happens later, in the queued call.
  return wxID_NONE;
}

}  // namespace zarn
