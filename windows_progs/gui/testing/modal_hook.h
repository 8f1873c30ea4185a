// The hook behind wxTEST_DIALOG in our tests: an unexpected or missing modal box is a test
// failure (not a wx assert box). Include this before <wx/testing.h> everywhere in a test program.
#pragma once

#include <gtest/gtest.h>
#include <wx/modalhook.h>
#include <wx/string.h>

#include <functional>
#include <string>

#include "gui/testing/gui_test_fwd.h"

#define wxTEST_DIALOG_HOOK_CLASS zarn::testing::FailingModalHook
#include <wx/testing.h>

namespace zarn::testing {

class FailingModalHook : public wxTestingModalHook {
 public:
  using wxTestingModalHook::wxTestingModalHook;

 protected:
  void ReportFailure(const wxString& msg) override { ADD_FAILURE() << msg.utf8_string(); }
};

// Dismisses a dialog of type T with the given id, whatever it holds.
template <class T>
class ExpectDialog : public wxExpectModalBase<T, ExpectDialog<T>> {
 public:
  explicit ExpectDialog(int id, std::string* title = nullptr) : id_(id), title_(title) {}

 protected:
  int OnInvoked(T* dialog) const override {
    if (title_) *title_ = dialog->GetTitle().utf8_string();
    return id_;
  }

 private:
  int id_;
  std::string* title_;
};

// Runs what the test does while a dialog of type T is modal (it is not shown) and ends it
// with run's result.
template <class T>
class WhileModal : public wxExpectModalBase<T, WhileModal<T>> {
 public:
  explicit WhileModal(std::function<int()> run) : run_(std::move(run)) {}

 protected:
  int OnInvoked(T*) const override { return run_(); }

 private:
  std::function<int()> run_;
};

}  // namespace zarn::testing
