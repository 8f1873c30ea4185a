/*
 * Runs the start-up steps in order on the loader's worker and reports each one through the
 * callbacks. A stop request is honoured only at the checks between steps, so a step that has begun
 * runs to its end. The store is moved into store_ before progress 1, and the synchroniser is made
 * from it before progress 3, so the GUI thread may use store() and sync() after those codes. A
 * fatal failure returns without sending any later code.
 */
#include "brivane_configuration/startup_loader.h"

#include "brivane_configuration/model/default_sets.h"
#include "core/black_list.h"
#include "core/log.h"
#include "core/parameters.h"
#include "core/sql_exception.h"
#include "core/state_database.h"
#include "core/volume_map.h"

namespace zarn {

StartupLoader::StartupLoader(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

StartupLoader::~StartupLoader() {
  // Joining first keeps Run from touching store_ or sync_ while they are freed.
  Stop();
  sync_.reset();
  store_.reset();
}

void StartupLoader::Start() {
  worker_.Start([this] { Run(); });
}

void StartupLoader::Stop() {
  worker_.RequestStop();
  worker_.Join();
}

std::unique_ptr<ConfigurationStore> StartupLoader::TakeStore() {
  Stop();
  return std::move(store_);
}

std::unique_ptr<SelectionSync> StartupLoader::TakeSync() {
  Stop();
  return std::move(sync_);
}

void StartupLoader::Run() {
  callbacks_.progress(0);
  bool prepared;
  {
    // Messages logged while the database opens are suppressed; a failure is reported once below.
    ScopedLogSuppressor quiet;
    prepared = OpenStateDatabase();
  }
  if (!prepared) {
    LogError("Failed to prepare the state database");
    callbacks_.fatal("Failed to prepare the state database");
    return;
  }
  if (ThreadShouldStop()) return;
  EnumerateMountPoints();
  AcquireBlackList();
  GetGrayList();
  std::unique_ptr<ConfigurationStore> store;
  try {
    ScopedLogSuppressor quiet;
    store = std::make_unique<ConfigurationStore>();
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to open configuration (%d: %s)", e.GetErrorCode(), e.GetMessage().c_str());
    callbacks_.fatal("Failed to open configuration");
    return;
  }
  // A first start finds no sets: the default configuration is offered (and scanned below).
  if (!IsConfigured() && AddDefaultBackupSets(store->sets())) SetSetScanPending(true);
  store_ = std::move(store);
  callbacks_.progress(1);
  if (ThreadShouldStop()) return;

  callbacks_.progress(4);
  LoginResult result;
  result.source = LoginResult::Source::kProgram;
  const std::string user = GetAccountUserName();
  const std::string password = GetAccountPassword();
  if (GetOptionAutoLogin() && !user.empty() && !password.empty()) {
    // When the request cannot be written, the result is reported at once, so the splash does not
    // wait for an answer that never comes.
    if (!callbacks_.send_login(user, password)) {
      result.result = kResultServiceNotStarted;
      callbacks_.login_result(result);
    }
  } else {
    // Without auto-login or a complete stored account, no request is sent, and the splash decides
    // from kResultAutoLoginNotSet.
    result.result = kResultAutoLoginNotSet;
    callbacks_.login_result(result);
  }

  // Connecting starts before populating, so the codes arrive as 0, 1, 4, 2, 3. Code 5 comes from
  // the login's answer at some point after 4.
  callbacks_.progress(2);
  sync_ = std::make_unique<SelectionSync>(*store_, callbacks_.poster);
  // A stop here leaves sync_ made but progress 3 unsent; TakeSync still hands it over.
  if (ThreadShouldStop()) return;
  callbacks_.progress(3);
}

}  // namespace zarn
