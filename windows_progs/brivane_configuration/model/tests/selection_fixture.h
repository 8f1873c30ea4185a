// What the selection model's tests share: a temporary installation (registry, data and
// configuration folders, a black list built in it), a namespace without the host's MIME types,
// a folder of files to select, and a stand-in for the GUI thread's event queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "brivane_configuration/model/selection_sync.h"
#include "core/black_list.h"
#include "core/configuration_store.h"
#include "core/install_paths.h"
#include "platform/registry.h"
#include "platform/shell_namespace.h"
#include "platform/user_profiles.h"
#include "platform/windows_path.h"
#include "support/gui_queue.h"
#include "support/temp_data_folder.h"

namespace zarn {

inline void PrintTo(const SizeTotals& totals, std::ostream* out) {
  *out << "{" << totals.files << " files, " << totals.bytes << " bytes}";
}

}  // namespace zarn

namespace zarn::testing {

inline std::string Win(const std::string& posix) { return *platform::ToWindowsPath(posix); }

// Waits for a condition that must come true whatever the machine's speed; gives up after a
// minute (a hang, not slowness).
inline bool WaitFor(const std::function<bool()>& condition) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs what workers posted to the GUI thread until the condition holds.
inline bool RunUntil(GuiQueue& gui, const std::function<bool()>& condition) {
  return WaitFor([&] {
    gui.RunPending();
    return condition();
  });
}

class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() {
    std::string config = data_.root().Under("var/lib/zarn/config");
    std::filesystem::create_directories(config);
    platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(), Win(config));
    setenv("TEMP", data_.root().Under("top/cache").c_str(), 1);
    top_ = Win(data_.root().Under("top"));
    AcquireBlackList(true);
    ConfigurationStore::CreateSchema();
  }
  ~SelectionTest() override { unsetenv("TEMP"); }

  // A file of the given size below the root ("top/a/x.txt").
  std::string MakeFile(const std::string& relative, int64_t size) {
    std::string posix = data_.root().Under(relative);
    std::filesystem::create_directories(std::filesystem::path(posix).parent_path());
    WriteFileOrDie(posix, std::string(static_cast<size_t>(size), 'x'));
    return Win(posix);
  }
  std::string Path(const std::string& relative) const { return Win(data_.root().Under(relative)); }

  TempDataFolder data_;
  platform::FakeUserProfiles profiles_{{}};
  platform::ScopedUserProfilesOverride use_profiles_{profiles_};
  platform::MimeTypes no_mime_types_{{}};
  platform::PosixShellNamespace shell_{no_mime_types_};
  platform::ScopedShellNamespaceOverride use_shell_{shell_};
  std::string top_;
};

}  // namespace zarn::testing
