/*
 * Sets up the process-wide state a backup run reads: config path in the registry, key files, TEMP,
 * the volume map, configuration flags and a one-set configuration database. Services() bundles
 * connections, a filter-log pass and the stored layout the rig keeps across runs. The pass
 * callback captures this, so the rig must outlive every run that uses those services.
 */
#include "engine_support/backup_run_rig.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/change_database.h"
#include "core/configuration_store.h"
#include "core/data_keys.h"
#include "core/install_keys.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/parameters.h"
#include "core/scan_cache.h"
#include "core/sql_database.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "core/tests/key_file_fixture.h"
#include "core/volume_map.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"

namespace zarn::testing {
namespace {

std::string Win(const std::string& posix) { return *platform::ToWindowsPath(posix); }

}  // namespace

bool CreateEngineDatabases() {
  ScopedLogSuppressor quiet;  // the first check reports the new file as invalid
  // Opening the state database creates its schema; the change database gets its schema through an
  // open followed by a commit.
  if (!OpenStateDatabase()) return false;
  ChangeDatabase changes;
  changes.Open();
  changes.Commit();
  return true;
}

BackupRunRig::BackupRunRig(const TempRoot& root, const ReferenceServerRig& server)
    : BackupRunRig(root, std::function<std::unique_ptr<ServerConnection>()>()) {
  server_ = &server;
}

BackupRunRig::BackupRunRig(const TempRoot& root,
                           std::function<std::unique_ptr<ServerConnection>()> connect)
    : top_(root.Under("home/docs")), connect_(std::move(connect)) {
  const std::string config = root.Under("var/lib/zarn/config");
  std::filesystem::create_directories(config);
  platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(), Win(config));
  std::filesystem::create_directories(platform::WindowsFolder());
  WriteFixedKeyFiles();
  // TEMP is overwritten for the whole process, and the destructor only unsets it rather than
  // putting back an earlier value.
  setenv("TEMP", root.Under("systemp").c_str(), 1);
  std::filesystem::create_directories(root.Under("systemp"));
  EnumerateMountPoints();
  std::filesystem::create_directories(top_);
  SetConfigured(true);
  SetEncryptionType(ENCRYPTION_BUILT_IN_KEY);
}

BackupRunRig::~BackupRunRig() { unsetenv("TEMP"); }

void BackupRunRig::WriteOneSetConfiguration(const std::vector<std::string>& extensions) {
  ConfigurationStore::CreateSchema();
  SqlDatabase db;
  db.Open(ConfigurationStore::FilePath());
  db.Execute("INSERT INTO sets(id,name,user,selected) VALUES(1,'Documents',1,1)");
  // A group per extension: either will do.
  SqlStatement rule = db.Prepare(
      "INSERT INTO rules(set_id,include,type,extensions,and_op_group) VALUES(1,1,0,?,?)");
  for (size_t i = 0; i < extensions.size(); ++i) {
    rule.Bind(1, extensions[i]);
    rule.Bind(2, static_cast<int64_t>(i));
    rule.Execute();
    // Reset lets the same prepared statement run again with the next extension and group number.
    rule.Reset();
  }
  SqlStatement folder = db.Prepare("INSERT INTO fsitems(set_id,include,folder) VALUES(1,1,?)");
  // top() is stored in Windows form, like the registry's config path above.
  folder.Bind(1, Win(top_));
  folder.Execute();
}

BackupRunServices BackupRunRig::Services() {
  BackupRunServices services;
  services.account =
      SyncAccount{kTestUser, kTestPassword, kTestMachine, "box", ENCRYPTION_BUILT_IN_KEY};
  // The ports the server listens on now (a restarted one listens on others).
  services.make_connection = server_ ? server_->ConnectionFactory() : connect_;
  services.update_filter_log = [this](const FilterLogManifest* manifest) {
    // Runs on the rig's long-lived updater with false, whereas PassBetweenRuns uses a separate
    // updater with true and no manifest.
    return updater_.UpdateFilterLog(false, manifest);
  };
  services.check_update = false;
  services.stored_layout = &stored_layout_;
  return services;
}

int32_t BackupRunRig::PassBetweenRuns() {
  // A separate updater from updater_, over the same control and environment.
  FilterLogUpdater updater(control_, environment_);
  return updater.UpdateFilterLog(true, nullptr);
}

}  // namespace zarn::testing
