/*
 * A 16 x 16 DIP bitmap that shows the inactive picture, steps through the spinner frames on a
 * timer after Start, and ends on the done or inactive picture.
 */
#include "gui/busy_spinner.h"

#include "gui/art.h"

namespace zarn {

BusySpinner::BusySpinner(wxWindow* parent, wxWindowID id)
    : wxStaticBitmap(parent, id, Art(ArtId::kSpinInactive), wxDefaultPosition, wxDefaultSize, 0,
                     "staticBitmap"),
      timer_(this, kTimerId) {
  // Minimum and maximum are the same, so sizers never stretch it.
  const wxSize size = FromDIP(wxSize(16, 16));
  SetMinSize(size);
  SetMaxSize(size);
  Bind(wxEVT_TIMER, &BusySpinner::OnTimer, this, kTimerId);
}

// Stops the timer so no tick reaches a window being destroyed.
BusySpinner::~BusySpinner() { timer_.Stop(); }

void BusySpinner::Start() {
  // The first tick draws SpinnerFrame(1), the second frame; after eight ticks the frames wrap.
  frames_ = 0;
  timer_.Start(kFrameMs);
}

void BusySpinner::StopDone() {
  if (timer_.IsRunning()) timer_.Stop();
  SetBitmap(Art(ArtId::kSpinDone));
}

void BusySpinner::StopInactive() {
  if (timer_.IsRunning()) timer_.Stop();
  SetBitmap(Art(ArtId::kSpinInactive));
}

void BusySpinner::Tick() {
  ++frames_;
  SetBitmap(Art(SpinnerFrame(frames_)));
}

void BusySpinner::OnTimer(wxTimerEvent&) { Tick(); }

}  // namespace zarn
