// BusySpinner: the small turning picture that shows a step is running. It turns (eight frames,
// 250 ms each) from Start until StopDone ("done" picture) or StopInactive ("inactive" picture).
// GUI thread only.
#pragma once

#include <wx/statbmp.h>
#include <wx/timer.h>

namespace zarn {

class BusySpinner : public wxStaticBitmap {
 public:
  static constexpr int kTimerId = 100;
  static constexpr int kFrameMs = 250;

  BusySpinner(wxWindow* parent, wxWindowID id);
  ~BusySpinner() override;

  // Restarts the frame sequence at frame 0; the first tick shows the second frame.
  void Start();
  void StopDone();
  void StopInactive();

  bool IsRunning() const { return timer_.IsRunning(); }
  int frame_count() const { return frames_; }
  // Advances one frame, as the timer does (tests drive it without waiting).
  void Tick();

 private:
  void OnTimer(wxTimerEvent& event);

  wxTimer timer_;
  int frames_ = 0;
};

}  // namespace zarn
