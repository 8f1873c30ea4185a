// A temporary installation ready for whole backup runs (BackupThread) against a
// ReferenceServerRig: ConfigPath in the registry, installation keys with the fixed test keys,
// TEMP inside the root, the volume map, "configured" with the built-in key, no user profiles,
// and a change watcher whose raw log the test writes by hand (control().Log).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brivane/backup_thread.h"
#include "brivane/filter_log_services.h"
#include "core/filter_log_updater.h"
#include "core/stored_manifest_layout.h"
#include "core/tests/fake_filter_log_environment.h"
#include "engine_support/reference_server_rig.h"
#include "platform/user_profiles.h"
#include "support/temp_root.h"

namespace zarn::testing {

// Creates the schemas of the state and change databases in the current data folder.
// False when the state database cannot be opened.
bool CreateEngineDatabases();

// The engine's own services for a pass (the real volume map, as the daemon's log names files,
// the scan cache, file states and scan requests), paths taken as the log gives them.
class VolumeMapEnvironment : public EngineFilterLogEnvironment {
 public:
  VolumeFile NormalizeVolumePath(const VolumeFile& v) override { return v; }
};

class BackupRunRig {
 public:
  // root: the temporary root (with its data folder and registry already in force);
  // server: started; it outlives the rig (and may be restarted: connections follow it).
  BackupRunRig(const TempRoot& root, const ReferenceServerRig& server);
  // The same against a server reached through connect (one in another process).
  BackupRunRig(const TempRoot& root, std::function<std::unique_ptr<ServerConnection>()> connect);
  ~BackupRunRig();  // TEMP is unset again
  BackupRunRig(const BackupRunRig&) = delete;
  BackupRunRig& operator=(const BackupRunRig&) = delete;

  // POSIX folder "home/docs" below the root (created), where backed-up files go.
  const std::string& top() const { return top_; }
  FakeFilterControl& control() { return control_; }

  // One selected set "Documents" over top() taking the files with any of the extensions.
  void WriteOneSetConfiguration(const std::vector<std::string>& extensions);

  // What a run needs: the test account, connections to the server, a filter-log pass over
  // control()'s log, what is known of the stored manifest row kept from run to run as the
  // engine keeps it; no update check.
  BackupRunServices Services();
  StoredManifestLayout& stored_layout() { return stored_layout_; }
  // One pass as the engine's filter-log thread makes it between runs (taking the lock).
  int32_t PassBetweenRuns();

 private:
  std::string top_;
  const ReferenceServerRig* server_ = nullptr;
  std::function<std::unique_ptr<ServerConnection>()> connect_;
  platform::FakeUserProfiles profiles_{{}};
  platform::ScopedUserProfilesOverride use_profiles_{profiles_};
  FakeFilterControl control_;
  VolumeMapEnvironment environment_;
  FilterLogUpdater updater_{control_, environment_};
  StoredManifestLayout stored_layout_;
};

}  // namespace zarn::testing
