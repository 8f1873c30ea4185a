// The application of a program that drives windows from a script (screenshots, measurements):
// it runs Script() once the event loop runs and ends with its result (0 for true). The first
// line of standard input is kept as secret() (a password never travels in arguments).
#pragma once

#include <string>
#include <vector>

#include <wx/app.h>

namespace zarn::testing {

class ScriptedApp : public wxApp {
 public:
  bool OnInit() override;
  int OnRun() override;

 protected:
  // Runs on the GUI thread inside the event loop; helpers such as WaitFor keep it turning.
  virtual bool Script() = 0;
  // The command line's arguments after the program name.
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::string& secret() const { return secret_; }

 private:
  std::vector<std::string> arguments_;
  std::string secret_;
  int status_ = 1;
};

}  // namespace zarn::testing
