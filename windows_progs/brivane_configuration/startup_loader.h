// StartupLoader: the start-up work of the configuration program, on a worker: the state
// database is prepared, the volume map and the black and gray lists built, the configuration
// loaded (on a first start without sets, with the default sets added: model/default_sets.h),
// the stored account logged in automatically (or a result posted that says why not), and the
// selection synchroniser made. Each step is announced by a progress code:
// 0 loading started, 1 done; 2 populating the backup sets started, 3 done; 4 connecting started
// (5, connected, comes from the login's result).
//
// The store and the synchroniser belong to the loader until they are taken; the loader's worker
// is stopped and joined before either is freed. Create, start, take and destroy on the GUI
// thread; the callbacks run on the worker and must only post.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "brivane_configuration/login_result.h"
#include "brivane_configuration/model/selection_sync.h"
#include "core/configuration_store.h"
#include "core/worker_thread.h"

namespace zarn {

class StartupLoader {
 public:
  struct Callbacks {
    std::function<void(int code)> progress;
    std::function<void(const LoginResult& result)> login_result;
    // A failure the program cannot go on after (the text the user is shown).
    std::function<void(const std::string& text)> fatal;
    // Writes a login request for the stored account (records it as the last attempt); true
    // when written.
    std::function<bool(const std::string& user, const std::string& password)> send_login;
    // What the synchroniser posts to the GUI thread with.
    GuiPoster poster;
  };

  explicit StartupLoader(Callbacks callbacks);
  ~StartupLoader();
  StartupLoader(const StartupLoader&) = delete;
  StartupLoader& operator=(const StartupLoader&) = delete;

  void Start();
  // Asks the worker to stop between steps and joins it.
  void Stop();
  bool running() const { return worker_.IsRunning(); }

  // After progress 1 (store) and 3 (sync) were handled: the objects, still owned here.
  ConfigurationStore* store() const { return store_.get(); }
  SelectionSync* sync() const { return sync_.get(); }
  // Hands both over (the worker is joined first). Null when the loader did not get that far.
  std::unique_ptr<ConfigurationStore> TakeStore();
  std::unique_ptr<SelectionSync> TakeSync();

 private:
  void Run();

  Callbacks callbacks_;
  std::unique_ptr<ConfigurationStore> store_;
  std::unique_ptr<SelectionSync> sync_;  // works on store_: freed first
  WorkerThread worker_;                   // last: joined before the rest goes
};

}  // namespace zarn
