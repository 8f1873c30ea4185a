// The extension's threads and what they share: the manifest cache and its refresher, the restore
// feed, the status listener, the request writer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "brivane_shell/manifest_cache.h"
#include "brivane_shell/restore_progress_feed.h"
#include "brivane_shell/restore_request_writer.h"
#include "brivane_shell/status_listener.h"
#include "core/date_text.h"
#include "core/pipe_io.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "platform/clock.h"
#include "platform/named_pipe.h"
#include "support/temp_data_folder.h"
#include "support/temp_root.h"
#include "test_manifests.h"

namespace zarn {
namespace {

using testing::FileBlock;
using testing::ManifestText;
using testing::Version;

bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A store the test changes, and the engine's stamp of it.
struct FakeStore {
  std::mutex lock;
  std::string text = ManifestText({FileBlock("C:\\a.txt", {Version(100, 1)})});
  std::optional<std::string> stamp;
  std::function<void()> after_first_load;  // a store right behind the first load
  ManifestCache::Sources Sources() {
    return {[this] {
              std::lock_guard<std::mutex> hold(lock);
              ManifestRef loaded = testing::CachedFrom(text);
              if (after_first_load) std::exchange(after_first_load, nullptr)();
              return loaded;
            },
            [this] {
              std::lock_guard<std::mutex> hold(lock);
              return stamp;
            }};
  }
  void Store(const std::string& new_text, const std::string& new_stamp) {
    std::lock_guard<std::mutex> hold(lock);
    text = new_text;
    stamp = new_stamp;
  }
};

class ManifestCacheTest : public ::testing::Test {
 protected:
  platform::FakeClock clock_;
  platform::ScopedClockOverride use_clock_{clock_};
  FakeStore store_;
  // Lets the refresher poll once more (its sleeps run on the fake clock).
  void NextPoll(ManifestCache& cache) {
    const int loads = cache.loads();
    clock_.Advance(ManifestCache::kPollMs);
    // A poll that loads nothing leaves no trace: give it a moment either way.
    WaitUntil([&] { return cache.loads() != loads; }, 200);
  }
};

TEST_F(ManifestCacheTest, FirstUseStartsTheRefresherAndMenusNeverWait) {
  ManifestCache cache(store_.Sources());
  ManifestRef first = cache.Get();  // usually null: the load runs in the background
  ASSERT_TRUE(WaitUntil([&] { return cache.Get() != nullptr; }));
  EXPECT_TRUE(cache.Get()->HasFile("C:\\a.txt"));
  cache.Stop();
  EXPECT_EQ(cache.Get(), nullptr);  // emptied; a new refresher loads again
  EXPECT_TRUE(WaitUntil([&] { return cache.Get() != nullptr; }));
}

TEST_F(ManifestCacheTest, ReloadsWhenTheStampChangesWhicheverWayTheClockWent) {
  ManifestCache cache(store_.Sources());
  cache.Get();
  ASSERT_TRUE(WaitUntil([&] { return cache.loads() == 1; }));
  ManifestRef held = cache.Get();

  store_.Store(ManifestText({FileBlock("C:\\b.txt", {Version(200, 1)})}), "2030-01-01 10:00:00");
  NextPoll(cache);
  ASSERT_TRUE(WaitUntil([&] { return cache.Get()->HasFile("C:\\b.txt"); }));
  EXPECT_TRUE(held->HasFile("C:\\a.txt"));  // a holder keeps its copy

  // An earlier time (the clock was put back, or daylight saving ended) is a new store too.
  store_.Store(ManifestText({FileBlock("C:\\c.txt", {Version(300, 1)})}), "2029-12-31 23:00:00");
  NextPoll(cache);
  ASSERT_TRUE(WaitUntil([&] { return cache.Get()->HasFile("C:\\c.txt"); }));

  // The same stamp: nothing to load.
  const int loads = cache.loads();
  NextPoll(cache);
  NextPoll(cache);
  EXPECT_EQ(cache.loads(), loads);
}

TEST_F(ManifestCacheTest, AStoreInTheSecondOfTheLastLoadIsNotMissed) {
  const std::string now = FormatLocalDateTime(clock_.NowUnix());
  store_.stamp = now;
  // The engine stores again within the same second, just after the first load read the store:
  // the stamp's text stays the same.
  store_.after_first_load = [&] {
    store_.text = ManifestText({FileBlock("C:\\same-second.txt", {Version(300, 1)})});
  };
  ManifestCache cache(store_.Sources());
  cache.Get();
  ASSERT_TRUE(WaitUntil([&] { return cache.Get() && cache.Get()->HasFile("C:\\same-second.txt"); }));
  // Once past that second, the same stamp loads nothing more.
  ASSERT_TRUE(WaitUntil([&] { return clock_.NowUnix() > ParseLocalDateTime(now).value_or(0) + 2; }));
  const int loads = cache.loads();
  NextPoll(cache);
  EXPECT_EQ(cache.loads(), loads);
}

TEST_F(ManifestCacheTest, UsedAgainWhileAStoppedRefresherStillLoadsNeitherWaitsNorHangs) {
  // A slow load: it goes on when the test lets it.
  std::mutex gate_lock;
  std::condition_variable gate;
  bool open = false;
  std::atomic<bool> loading{false};
  ManifestCache::Sources sources = store_.Sources();
  sources.load = [&, load = sources.load] {
    loading = true;
    std::unique_lock<std::mutex> hold(gate_lock);
    gate.wait(hold, [&] { return open; });
    return load();
  };
  auto let_load_end = [&] {
    std::lock_guard<std::mutex> hold(gate_lock);
    open = true;
    gate.notify_all();
  };
  // Owned by hand: when the cache hangs, it and its threads are left behind, not joined.
  auto* cache = new ManifestCache(sources);
  cache->Get();
  ASSERT_TRUE(WaitUntil([&] { return loading.load(); }));
  // The module is asked whether it may go: not yet, the refresher still loads.
  cache->RequestStop();
  EXPECT_FALSE(cache->Stopped());

  // A menu uses the module again meanwhile.
  std::atomic<bool> answered{false};
  std::thread menu([&] {
    cache->Get();
    answered = true;
  });
  const bool answered_during_load = WaitUntil([&] { return answered.load(); }, 2000);
  let_load_end();
  if (!answered_during_load && !WaitUntil([&] { return answered.load(); }, 5000)) {
    menu.detach();
    FAIL() << "the menu's call hangs for good";
  }
  menu.join();
  EXPECT_TRUE(answered_during_load) << "a menu waited for the stopped refresher's load";

  // The load's copy arrives, and a later use runs a refresher again.
  ASSERT_TRUE(WaitUntil([&] { return cache->Get() != nullptr; }));
  ASSERT_TRUE(WaitUntil([&] {
    cache->Get();
    return !cache->Stopped();
  }));
  delete cache;
}

TEST(StoredManifestCache, ReadsWhatTheEngineStored) {
  testing::TempDataFolder data;
  CreateStateDatabase();
  StoreManifestText(ManifestText({FileBlock("C:\\home\\a\\x.txt", {Version(100, 7)})}));
  ManifestRef m = LoadCachedManifest();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->HasFolder("C:\\home\\a"));
  EXPECT_NE(m->GetFile("C:\\home\\a\\x.txt"), nullptr);
}

TEST(RestoreProgressFeed, FoldsEverythingAndHandsOverOnce) {
  RestoreProgressFeed feed;
  EXPECT_FALSE(feed.Deliver(PipeMessage(MSG_RESTORE_TOTAL, int64_t{100})));  // nothing to act on
  EXPECT_TRUE(feed.Deliver(PipeMessage(MSG_RESTORE_START, int64_t{7})));
  EXPECT_EQ(feed.RunningRestore(), 7);
  EXPECT_FALSE(feed.Deliver(PipeMessage(MSG_RESTORE_TOTAL, int64_t{100})));
  EXPECT_FALSE(feed.Deliver(StatePipeMessage(51, 0, 0, 0, 0)));  // one hand-over is pending
  EXPECT_EQ(feed.RunningRestore(), 0);  // a snapshot names none
  EXPECT_EQ(feed.TakeNotices(), (std::vector<RestoreProgressNotice>{{RestoreNotice::kStarted, 7},
                                                                    {RestoreNotice::kSnapshot}}));
  feed.Deliver(PipeMessage(MSG_RESTORE_FILE, std::string("a.txt")));
  feed.Deliver(PipeMessage(MSG_RESTORE_PROGRESS, int64_t{40}));
  EXPECT_TRUE(feed.Deliver(PipeMessage(MSG_RESTORE_STOP, 0, 7, 0, std::string())));
  EXPECT_EQ(feed.TakeNotices(),
            (std::vector<RestoreProgressNotice>{{RestoreNotice::kEnded, 7}}));
  EXPECT_EQ(feed.RunningRestore(), 0);
  EXPECT_FALSE(feed.With([](TransferStatus& t) { return t.restore_running; }));
}

// The engine's end of the status pipe.
class FakeStatusPipe {
 public:
  FakeStatusPipe() : listener_(platform::PipeListener::Create(kStatusPipeName)) {}
  std::unique_ptr<platform::PipeConnection> Accept() {
    return listener_->Accept({}, 10000);
  }
 private:
  std::unique_ptr<platform::PipeListener> listener_;
};

TEST(StatusListener, HandsOverEveryMessageAndReconnects) {
  testing::TempRoot root;
  std::mutex lock;
  std::vector<uint32_t> codes;
  StatusListener listener([&](std::unique_ptr<PipeMessageBase> m) {
    std::lock_guard<std::mutex> hold(lock);
    codes.push_back(m->FrameCode());
  });
  FakeStatusPipe engine;
  listener.Start();
  for (int connection = 0; connection < 2; ++connection) {
    std::unique_ptr<platform::PipeConnection> client = engine.Accept();
    ASSERT_NE(client, nullptr);
    std::unique_ptr<PipeMessageBase> snapshot = std::make_unique<StatePipeMessage>(1, 0, 0, 0, 0);
    std::unique_ptr<PipeMessageBase> start = std::make_unique<PipeMessage>(MSG_RESTORE_START);
    ASSERT_TRUE(WritePipeMessage(client.get(), snapshot));
    ASSERT_TRUE(WritePipeMessage(client.get(), start));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> hold(lock);
      return codes.size() == 2u * (connection + 1);
    }));
  }  // the first connection ends: the listener comes back at once
  listener.Stop();
  EXPECT_TRUE(listener.Stopped());
}

TEST(RestoreRequestWriter, SendsTheItemsAsTheyAre) {
  RestoreRequest sent;
  RestoreRequestWriter writer([&](const RestoreRequest& r, int64_t* id) {
    sent = r;
    *id = 42;
    return RestoreRequestAnswer::kTaken;
  });
  RestoreItemArray items = {RestoreItem("C:\\a", "C:\\b", int64_t{5} << 32, true, 1, 4102444800, 040)};
  int64_t id = 0;
  ASSERT_TRUE(writer.WriteRestoreRequest(items, "", "", "", &id));
  EXPECT_EQ(id, 42);
  ASSERT_EQ(sent.items.size(), 1u);
  EXPECT_EQ(sent.items[0].GetFileSize(), int64_t{5} << 32);
  EXPECT_EQ(sent.items[0].GetTimestamp(), 4102444800);  // past 2038
  EXPECT_TRUE(sent.machine_id.empty() && sent.machine_alias.empty() && sent.encryption_key.empty());
  RestoreRequestWriter refused([](const RestoreRequest&, int64_t*) { return RestoreRequestAnswer::kRefused; });
  RestoreRequestAnswer answer = RestoreRequestAnswer::kTaken;
  EXPECT_FALSE(refused.WriteRestoreRequest({}, "", "", "", nullptr, &answer));
  EXPECT_EQ(answer, RestoreRequestAnswer::kRefused);
}

TEST(RestoreRequestWriter, NoEngineNoRequest) {
  testing::TempRoot root;
  RestoreRequestAnswer answer = RestoreRequestAnswer::kTaken;
  EXPECT_FALSE(RestoreRequestWriter().WriteRestoreRequest({}, "", "", "", nullptr, &answer));
  EXPECT_EQ(answer, RestoreRequestAnswer::kNoAnswer);
}

}  // namespace
}  // namespace zarn
