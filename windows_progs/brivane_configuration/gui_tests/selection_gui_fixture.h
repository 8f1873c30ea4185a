// What the window tests of the selection share: the selection model's temporary installation
// (selection_fixture.h) with a configuration store and a SelectionSync whose workers post to
// this program's wxApp, as the program's own do.
#pragma once

#include <memory>

#include <wx/app.h>

#include "gui/testing/modal_hook.h"

#include "brivane_configuration/model/tests/selection_fixture.h"
#include "gui/testing/gui_test.h"
#include "platform/volumes.h"

namespace zarn::testing {

class SelectionGuiTest : public SelectionTest {
 protected:
  std::unique_ptr<SelectionSync> MakeSync() {
    return std::make_unique<SelectionSync>(store_, [](std::function<void()> run) {
      wxTheApp->CallAfter(std::move(run));
    });
  }
  // Waits until the synchroniser's pass and size calculation are over.
  static bool WaitIdle(const SelectionSync& sync) {
    return zarn::testing::WaitFor([&] { return sync.IsIdle(); }, 60000);
  }

  // The whole root is one fixed volume, drive C:, and the test's "top" folder a second one, so
  // that My Computer shows it beside C:.
  platform::FakeVolumes volumes_{"27 1 0:30 / / rw - overlay overlay rw\n28 27 0:31 / " +
                                 data_.root().Under("top") + " rw - ext4 /dev/sdb1 rw\n"};
  platform::ScopedVolumesOverride use_volumes_{volumes_};
  ConfigurationStore store_;
};

}  // namespace zarn::testing
