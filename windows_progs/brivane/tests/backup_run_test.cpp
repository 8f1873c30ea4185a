// The backup run end to end against the reference server: a first backup of a tree, the store's
// fragments decoded and deciphered back to the files, then a second run after a block change,
// an append and a deletion that sends only those. Also the manifest synchronisation's cases.
#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "brivane/backup_thread.h"
#include "brivane/deletion_check.h"
#include "brivane/manifest_sync.h"
#include "brivane/restore_files.h"
#include "brivane/server_connection.h"
#include "brivane/temp_folder_room.h"
#include "core/change_database.h"
#include "core/configuration_store.h"
#include "core/scan_cache.h"
#include "core/data_keys.h"
#include "core/file_state_db.h"
#include "core/history_entry.h"
#include "core/filter_log_updater.h"
#include "core/install_keys.h"
#include "core/install_paths.h"
#include "core/manifest.h"
#include "core/message_queue.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/sql_result_set.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "core/text_helpers.h"
#include "core/tests/fake_filter_log_environment.h"
#include "core/tests/key_file_fixture.h"
#include "core/volume_map.h"
#include "core/worker_thread.h"
#include "data_server_fixture.h"
#include "engine_support/backup_run_rig.h"
#include "platform/file_system.h"
#include "platform/system_root.h"
#include "platform/user_profiles.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"
#include "server/content_rebuild.h"
#include "server/digest.h"
#include "server/fragment_decoder.h"
#include "server/server_manifest.h"
#include "support/deep_tree.h"
#include "support/garbled_page.h"
#include "support/held_database.h"
#include "support/log_capture.h"

namespace zarn::testing {
namespace {

std::string Win(const std::string& posix) { return *platform::ToWindowsPath(posix); }

std::string Hex8(int64_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value & 0xFFFFFFFF));
  return text;
}

// Blowfish-ECB with PKCS#5 padding undone (the low-level calls the engine itself uses).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string Decipher(const std::string& data, const std::vector<uint8_t>& key_bytes) {
  BF_KEY key;
  BF_set_key(&key, static_cast<int>(key_bytes.size()), key_bytes.data());
  std::string out(data.size(), '\0');
  for (size_t at = 0; at + 8 <= data.size(); at += 8) {
    BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(data.data()) + at,
                   reinterpret_cast<unsigned char*>(out.data()) + at, &key, BF_DECRYPT);
  }
  if (out.empty()) return out;
  const size_t pad = static_cast<unsigned char>(out.back());
  EXPECT_TRUE(pad >= 1 && pad <= 8) << pad;
  out.resize(out.size() - std::min(pad, out.size()));
  return out;
}
// The data key of the runs (the built-in key the rig installs).
BF_KEY RunKey() {
  const std::vector<uint8_t> bytes = FixedDataKey();
  BF_KEY key;
  BF_set_key(&key, static_cast<int>(bytes.size()), bytes.data());
  return key;
}
#pragma GCC diagnostic pop

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

class BackupRunTest : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    if (HasFatalFailure()) return;
    run_rig_ = std::make_unique<BackupRunRig>(root_, *rig_);
    top_ = run_rig_->top();
  }
  void TearDown() override {
    run_rig_.reset();
    DataServerTest::TearDown();
  }

  // One selected set taking the .txt and .bin files below top_.
  void WriteConfiguration() { run_rig_->WriteOneSetConfiguration({"txt", "bin"}); }
  // A member takes hold of the change database (past its busy time-out) as the run's filter-log
  // pass begins: until the run ends, or for the pass alone. Not before: a held database brings a
  // clock on which waits pass at once, and the run talks to the server before its pass.
  enum class ChangesHeld { kNever, kFromThePass, kInThePass };
  BackupRunServices Services() {
    BackupRunServices services = run_rig_->Services();
    if (changes_held_ == ChangesHeld::kNever) return services;
    services.update_filter_log = [this, pass = services.update_filter_log](
                                     const FilterLogManifest* manifest) {
      held_ = std::make_unique<HeldDatabase>(ChangeDatabasePath());
      const int32_t result = pass(manifest);
      if (changes_held_ == ChangesHeld::kInThePass) held_.reset();
      return result;
    };
    return services;
  }

  int32_t RunBackup(std::vector<uint32_t>* codes = nullptr,
                    std::vector<std::unique_ptr<PipeMessageBase>>* messages = nullptr,
                    bool check_update = false) {
    MessageQueue status;
    BackupRunServices services = Services();
    services.check_update = check_update;
    BackupThread run(status, std::move(services));
    int32_t result = run.Run();
    held_.reset();
    while (status.Front() != nullptr) {
      auto message = status.Pop();
      if (codes) codes->push_back(message->FrameCode());
      if (messages) messages->push_back(std::move(message));
    }
    return result;
  }

  std::string UserHash() const { return refserver::Sha1Hex(kTestUser); }

  // The file's newest content, rebuilt by the reference server from its store and deciphered.
  std::string ServerContent(const std::string& path) {
    auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
    EXPECT_TRUE(manifest.has_value());
    if (!manifest) return {};
    const auto* versions = manifest->Versions(path);
    EXPECT_NE(versions, nullptr) << path;
    if (!versions) return {};
    std::string why;
    auto content = refserver::RebuildVersion(server_->store(), UserHash(), *manifest, path,
                                             versions->size() - 1, &why);
    EXPECT_TRUE(content.has_value()) << why;
    return content ? Decipher(*content, FixedDataKey()) : std::string();
  }

  std::vector<std::string> Column(const std::string& sql) {
    SqlDatabase db;
    db.Open(*platform::ToPosixPath(GetDataFilePath(0)));
    SqlResultSet rows = db.Query(sql);
    std::vector<std::string> out;
    while (rows.Next()) out.push_back(rows.GetText(0));
    return out;
  }

  std::unique_ptr<BackupRunRig> run_rig_;
  std::string top_;
  ChangesHeld changes_held_ = ChangesHeld::kNever;
  std::unique_ptr<HeldDatabase> held_;
};

TEST_F(BackupRunTest, FirstBackupThenPatchAppendAndDeletion) {
  const std::map<std::string, std::string> files = {
      {"empty.txt", ""},
      {"small.txt", "hello, world\n"},
      {"b4096.bin", Pattern(4096, 1)},
      {"b4608.bin", Pattern(4608, 2)},
      {"large.bin", Pattern(3 * 1024 * 1024 + 123, 3)},
      {"name with spaces.txt", "spaces"},
      {"na\xC3\xAFve \xC3\xBC\xE2\x82\xAC.txt", "non-ASCII"},
      {"gone.txt", "to be deleted"},
  };
  for (const auto& [name, content] : files) WriteFileOrDie(top_ + "/" + name, content);
  WriteFileOrDie(top_ + "/skipped.doc", "no set takes this");
  WriteConfiguration();
  WriteFileOrDie(data_folder_.File("zarn.log"), "Starting backup\n");

  std::vector<uint32_t> codes;
  ASSERT_EQ(RunBackup(&codes), RESULT_OK);
  // Phases up to the totals (repeated connecting notices folded), and the end.
  std::vector<uint32_t> phases;
  for (uint32_t code : codes) {
    if (code == MSG_PHASE_CONNECTING && !phases.empty() && phases.back() == code) continue;
    phases.push_back(code);
    if (code == MSG_SEND_TOTAL_ADD) break;
  }
  EXPECT_EQ(phases, (std::vector<uint32_t>{MSG_BACKUP_START, MSG_PHASE_SCANNING,
                                           MSG_PHASE_CONNECTING, MSG_PHASE_BUILD_SET,
                                           MSG_PHASE_ANALYZING, MSG_PHASE_CHANGES,
                                           MSG_BACKUP_TOTAL, MSG_SEND_TOTAL_ADD}));
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(codes.end() - 3, codes.end()),
            (std::vector<uint32_t>{MSG_COMMIT_START, MSG_COMMIT_START, MSG_BACKUP_STOP}));

  // Every file rebuilt from nine fragments of the store (three dropped) and deciphered.
  auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_FALSE(manifest->Holds(Win(top_ + "/skipped.doc")));
  int drop = 0;
  for (const auto& [name, content] : files) {
    const std::string path = Win(top_ + "/" + name);
    const auto* versions = manifest->Versions(path);
    ASSERT_NE(versions, nullptr) << name;
    ASSERT_EQ(versions->size(), 1u);
    const refserver::VersionRecord& version = versions->back();
    EXPECT_EQ(version.patch_size, -1);
    int64_t stored = 0;
    auto fragments = server_->store().LoadFragments(UserHash(), version.digest, &stored);
    ASSERT_TRUE(fragments.has_value()) << name;
    ASSERT_EQ(fragments->size(), 12u);
    for (int k = 0; k < 3; ++k) fragments->erase((drop + 4 * k) % 12);
    ++drop;
    auto coded = refserver::DecodeFragments(*fragments, stored);
    ASSERT_TRUE(coded.has_value()) << name;
    EXPECT_EQ(refserver::Sha0Hex(*coded), version.digest);
    EXPECT_EQ(Decipher(*coded, FixedDataKey()), content) << name;
  }
  // The engine's own files went along.
  EXPECT_TRUE(manifest->Holds("simple.map"));
  EXPECT_TRUE(manifest->Holds("zarn.log"));
  // The local manifest is the server's.
  auto local = ParseManifest(LoadManifestText());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->GetHash(), ServerHash());
  FileStateDb states;
  for (const auto& [name, content] : files) {
    EXPECT_EQ(states.GetState(Win(top_ + "/" + name)), FILE_STATE_TRACKED) << name;
  }

  // Second run: one block in the middle of the large file, an append, a deletion.
  const std::string large = top_ + "/large.bin";
  std::string changed_large = files.at("large.bin");
  const int64_t block_offset = 384 * 4096;
  for (int i = 0; i < 100; ++i) changed_large[block_offset + 1000 + i] ^= 0x5A;
  WriteFileOrDie(large, changed_large);
  const std::string appended = files.at("small.txt") + "more text\n";
  WriteFileOrDie(top_ + "/small.txt", appended);
  std::filesystem::remove(top_ + "/gone.txt");
  auto volume = [](const std::string& posix) { return SplitVolumePath(Win(posix)); };
  const VolumeFile large_v = volume(large);
  const VolumeFile small_v = volume(top_ + "/small.txt");
  const VolumeFile gone_v = volume(top_ + "/gone.txt");
  ASSERT_FALSE(large_v.device.empty());
  auto line = [](const VolumeFile& v, const std::string& op, const std::string& param) {
    std::string text = "1000|" + v.device + "|" + v.path + "|" + op;
    if (!param.empty()) text += "|" + param;
    return text;
  };
  run_rig_->control().Log({
      line(large_v, "WRITE", "00000000-" + Hex8(block_offset + 1000) + "/" + Hex8(100)),
      line(small_v, "WRITE",
           "00000000-" + Hex8(files.at("small.txt").size()) + "/" + Hex8(10)),
      line(gone_v, "DELETE", ""),
  });

  ASSERT_EQ(RunBackup(), RESULT_OK);
  manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
  ASSERT_TRUE(manifest.has_value());
  const std::string large_path = Win(large);
  ASSERT_EQ(manifest->Versions(large_path)->size(), 2u);
  const refserver::VersionRecord& patch = manifest->Versions(large_path)->back();
  EXPECT_TRUE(patch.IsPatch());
  EXPECT_LT(patch.patch_size, 3 * 4096);  // the changed block and the header, not the file
  EXPECT_EQ(ServerContent(large_path), changed_large);
  EXPECT_TRUE(manifest->Versions(Win(top_ + "/small.txt"))->back().IsPatch());
  EXPECT_EQ(ServerContent(Win(top_ + "/small.txt")), appended);
  EXPECT_TRUE(manifest->Versions(Win(top_ + "/gone.txt"))->back().IsDeletion());
  for (const char* unchanged : {"empty.txt", "b4096.bin", "b4608.bin", "name with spaces.txt"}) {
    EXPECT_EQ(manifest->Versions(Win(top_ + "/" + unchanged))->size(), 1u) << unchanged;
  }

  // History: two successful runs; the first sent every file whole, the second two patches.
  EXPECT_EQ(Column("SELECT result FROM history ORDER BY backup_id"),
            (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(Column("SELECT files FROM history ORDER BY backup_id").front(),
            std::to_string(files.size()));
  auto second_files = Column(
      "SELECT f.filename FROM history_details d JOIN history_files f ON d.file_id = f.file_id "
      "WHERE d.backup_id = (SELECT MAX(backup_id) FROM history) ORDER BY f.filename");
  EXPECT_EQ(second_files, (std::vector<std::string>{large_path, Win(top_ + "/small.txt")}));
  for (const std::string& flags : Column("SELECT flags FROM history_details WHERE backup_id = "
                                         "(SELECT MAX(backup_id) FROM history)")) {
    const uint32_t value = static_cast<uint32_t>(std::stoul(flags));
    EXPECT_EQ(value & HISTORY_PATCH, HISTORY_PATCH) << value;
    EXPECT_EQ(value & HISTORY_TRANSFERRED, HISTORY_TRANSFERRED) << value;
  }
  auto first_count = Column(
      "SELECT COUNT(*) FROM history_details WHERE backup_id = (SELECT MIN(backup_id) FROM "
      "history)");
  EXPECT_EQ(first_count.front(), std::to_string(files.size()));
  // Every file of the first run went whole: what the history shows as encoded is all of it.
  size_t first_bytes = 0;
  for (const auto& [name, content] : files) first_bytes += content.size();
  const std::string encoded = std::to_string(HISTORY_ENCODED);
  EXPECT_EQ(Column("SELECT SUM(patch_size) FROM history_details WHERE backup_id = (SELECT "
                   "MIN(backup_id) FROM history) AND flags & " + encoded + " = " + encoded),
            std::vector<std::string>{std::to_string(first_bytes)});

  // Third run: nothing changed and the description went out in this period: nothing is sent.
  const std::string hash = ServerHash();
  const std::string before = server_->store().LoadManifest(UserHash(), kTestMachine)->Write();
  ASSERT_EQ(RunBackup(), RESULT_OK);
  EXPECT_EQ(ServerHash(), hash);
  EXPECT_EQ(Column("SELECT result FROM history ORDER BY backup_id"),
            (std::vector<std::string>{"0", "0", "0"}));
}


// The change log names a folder's files when the folder appears, never when it goes. Over a
// folder renamed three times and a file deleted, a backup after each, the scan cache and the
// uploaded description ("simple.map") list exactly the files on disk, and the server holds
// the old names as deleted. A file removed while nothing watched leaves the cache at the next
// run.
TEST_F(BackupRunTest, ScanCacheAndDescriptionFollowRenamedFoldersAndDeletions) {
  const std::vector<std::string> inside = {"1.txt", "2.txt", "sub/3.txt"};
  for (const std::string& name : inside) WriteFileOrDie(top_ + "/f0/" + name, name);
  WriteFileOrDie(top_ + "/a.txt", "a");
  WriteFileOrDie(top_ + "/unseen.txt", "u");
  WriteConfiguration();
  ASSERT_EQ(RunBackup(), RESULT_OK);

  auto on_disk = [this] {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top_)) {
      if (entry.is_regular_file()) files.push_back(Win(entry.path().string()));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  auto described = [this] {
    const std::string text = ReadFileOrDie(data_folder_.File("zarnmap.dat"));
    std::vector<std::string> files;
    size_t at = text.find("\nFILES\n");
    EXPECT_NE(at, std::string::npos);
    for (at += 7; at < text.size();) {
      const size_t end = text.find('\n', at);
      files.push_back(text.substr(at, text.find('|', at) - at));
      at = end + 1;
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  auto sorted = [](std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  auto line = [](const std::string& posix, const char* op) {
    const VolumeFile v = SplitVolumePath(Win(posix));
    return "1000|" + v.device + "|" + v.path + "|" + op;
  };

  std::vector<std::string> renamed_away;
  for (int round = 1; round <= 3; ++round) {
    const std::string from = top_ + "/f" + std::to_string(round - 1);
    const std::string to = top_ + "/f" + std::to_string(round);
    std::filesystem::rename(from, to);
    // As the watcher logs it: the old name, then the new folder and every entry found in it.
    std::vector<std::string> lines = {line(from, "RENAME"), line(to, "CREATE"),
                                      line(to + "/sub", "CREATE")};
    for (const std::string& name : inside) {
      lines.push_back(line(to + "/" + name, "CREATE"));
      renamed_away.push_back(Win(from + "/" + name));
    }
    if (round == 3) {
      std::filesystem::remove(top_ + "/a.txt");
      lines.push_back(line(top_ + "/a.txt", "DELETE"));
      renamed_away.push_back(Win(top_ + "/a.txt"));
    }
    run_rig_->control().Log(lines);
    ASSERT_EQ(RunBackup(), RESULT_OK) << round;

    const std::vector<std::string> files = on_disk();
    EXPECT_EQ(sorted(LoadCachedSetPaths()), files) << round;
    for (const std::string& path : LoadCachedFsPaths()) {
      EXPECT_TRUE(std::binary_search(files.begin(), files.end(), path)) << round << " " << path;
    }
    EXPECT_EQ(described(), files) << round;
    auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
    ASSERT_TRUE(manifest.has_value());
    for (const std::string& old : renamed_away) {
      ASSERT_TRUE(manifest->Holds(old)) << old;
      EXPECT_TRUE(manifest->Versions(old)->back().IsDeletion()) << round << " " << old;
    }
  }

  std::filesystem::remove(top_ + "/unseen.txt");
  ASSERT_EQ(RunBackup(), RESULT_OK);
  EXPECT_EQ(sorted(LoadCachedSetPaths()), on_disk());
}

// However the scan cache was lost (emptied, cut to nothing, damaged), the next run deletes
// nothing that is still on disk and selected: the files the cache lacks are found through the
// manifest and treated as usual, and both scans become due. A file really gone is deleted.
TEST_F(BackupRunTest, LostScanCacheDeletesNothingThatIsStillThere) {
  const int kFiles = 4;
  auto name = [](int i) { return "f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) WriteFileOrDie(top_ + "/" + name(i), "content " + name(i));
  WriteFileOrDie(top_ + "/gone.txt", "soon gone");
  WriteConfiguration();
  ASSERT_EQ(RunBackup(), RESULT_OK);
  std::filesystem::remove(top_ + "/gone.txt");

  // A cache that is no database is made anew, with both scans due, where the run's filter-log
  // pass first uses it: the run then scans before it computes its changes. An emptied one is
  // found out later, when the manifest is checked against it: the next run scans.
  struct Case {
    const char* loss;
    std::function<void()> lose;
    bool scanned_by_the_run;
  } cases[] = {
      {"emptied",
       [] {
         SqlDatabase db;
         db.Open(ScanCache::FilePath());
         db.Execute("DELETE FROM set_contents");
         db.Execute("DELETE FROM fs_contents");
       },
       false},
      {"cut to nothing", [] { WriteFileOrDie(ScanCache::FilePath(), ""); }, true},
      {"damaged", [] { WriteFileOrDie(ScanCache::FilePath(), std::string(8192, 'x')); }, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loss);
    c.lose();
    SetSetScanPending(false);  // the cache looks trusted until the run opens it
    SetFsScanPending(false);
    // Something new, so that the run's set is not empty.
    const std::string fresh = top_ + "/new" + std::to_string(round++) + ".txt";
    WriteFileOrDie(fresh, "new");
    const VolumeFile v = SplitVolumePath(Win(fresh));
    run_rig_->control().Log({"1000|" + v.device + "|" + v.path + "|CREATE"});
    {
      ScopedLogSuppressor quiet;
      ASSERT_EQ(RunBackup(), RESULT_OK);
    }
    auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
    ASSERT_TRUE(manifest.has_value());
    for (int i = 0; i < kFiles; ++i) {
      const auto* versions = manifest->Versions(Win(top_ + "/" + name(i)));
      ASSERT_NE(versions, nullptr);
      EXPECT_FALSE(versions->back().IsDeletion()) << name(i);
    }
    EXPECT_FALSE(manifest->Versions(Win(fresh))->back().IsDeletion());
    EXPECT_TRUE(manifest->Versions(Win(top_ + "/gone.txt"))->back().IsDeletion());
    FileStateDb states;
    EXPECT_EQ(states.GetState(Win(top_ + "/" + name(0))), FILE_STATE_TRACKED);
    EXPECT_EQ(states.CountByState(FILE_STATE_PENDING), 0);
    if (c.scanned_by_the_run) {
      EXPECT_FALSE(GetSetScanPending() || GetFsScanPending());
      std::vector<std::string> cached = LoadCachedSetPaths();
      std::sort(cached.begin(), cached.end());
      std::vector<std::string> on_disk;
      for (const auto& entry : std::filesystem::directory_iterator(top_))
        on_disk.push_back(Win(entry.path().string()));
      std::sort(on_disk.begin(), on_disk.end());
      EXPECT_EQ(cached, on_disk);
    } else {
      EXPECT_TRUE(GetSetScanPending() && GetFsScanPending());
    }
  }
}

// The last look before deletions go out: of the files whose deletion is pending, only those
// really gone (or no longer regular files) and those no longer selected stay pending.
TEST_F(BackupRunTest, PendingDeletionsOfFilesStillThereAreWithdrawn) {
  WriteConfiguration();  // .txt and .bin below top_
  auto path = [&](const std::string& name) { return Win(top_ + "/" + name); };
  WriteFileOrDie(top_ + "/kept.txt", "k");
  WriteFileOrDie(top_ + "/unreadable.txt", "u");
  WriteFileOrDie(top_ + "/deselected.doc", "d");
  std::filesystem::create_directories(top_ + "/now-a-folder.txt");
  FileStateDb states;
  const PathList pending = {path("kept.txt"), path("unreadable.txt"), path("deselected.doc"),
                            path("now-a-folder.txt"), path("gone.txt"), "zarn.log"};
  ASSERT_TRUE(states.SetStates(pending, FILE_STATE_PENDING));
  struct Unreadable : platform::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    int StatWalked(const std::string& p, platform::FileInfo* info) override {
      if (p == unreadable) return EIO;
      return ForwardingFileSystem::StatWalked(p, info);
    }
    std::string unreadable;
  } fs(platform::PosixFileSystem());
  fs.unreadable = path("unreadable.txt");
  platform::ScopedFileSystemOverride use(fs);
  ConfigurationStore store;
  LogCapture log;
  EXPECT_EQ(ConfirmPendingDeletions(store, states), RESULT_OK);
  for (const char* withdrawn : {"kept.txt", "unreadable.txt"})
    EXPECT_EQ(states.GetState(path(withdrawn)), FILE_STATE_FULL) << withdrawn;
  for (const char* deleted : {"deselected.doc", "now-a-folder.txt", "gone.txt"})
    EXPECT_EQ(states.GetState(path(deleted)), FILE_STATE_PENDING) << deleted;
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Warning: Not deleting 2 files from the Zarn servers: they are still "
                             "on disk and selected, or could not be examined"});
}

// A removable or network file system that is away leaves its folder empty or gone: the files
// on it look deleted, yet their deletions must wait until the volume is back.
TEST_F(BackupRunTest, FilesOnAVolumeThatIsNotMountedAreNotDeleted) {
  WriteConfiguration();  // .txt and .bin below top_
  auto path = [&](const std::string& name) { return Win(top_ + "/" + name); };
  std::filesystem::create_directories(top_ + "/usb");  // its mount point, left empty
  WriteFileOrDie(top_ + "/data/kept.txt", "k");
  FileStateDb states;
  const PathList pending = {path("usb/a.txt"), path("usb/docs/b.bin"), path("share/c.txt"),
                            path("data/gone.txt")};
  ASSERT_TRUE(states.SetStates(pending, FILE_STATE_PENDING));
  platform::FakeVolumes volumes("27 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                "41 27 8:17 / " + top_ + "/data rw - ext4 /dev/sdb1 rw\n",
                                "/dev/sdc1 " + top_ + "/usb vfat noauto 0 0\n"
                                "srv:/export " + top_ + "/share nfs4 defaults 0 0\n"
                                "/dev/sdb1 " + top_ + "/data ext4 defaults 0 2\n");
  platform::ScopedVolumesOverride use(volumes);
  ConfigurationStore store;
  LogCapture log;
  EXPECT_EQ(ConfirmPendingDeletions(store, states), RESULT_OK);
  for (const char* away : {"usb/a.txt", "usb/docs/b.bin", "share/c.txt"})
    EXPECT_EQ(states.GetState(path(away)), FILE_STATE_FULL) << away;
  EXPECT_EQ(states.GetState(path("data/gone.txt")), FILE_STATE_PENDING);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Warning: Skipped deleting 3 files from the Zarn servers: their "
                             "volume is not mounted"});
}

// A full temporary folder: nothing can be prepared and nothing is sent, so the run, its
// history row and its end notice say that files failed instead of reporting success.
TEST_F(BackupRunTest, FullTemporaryFolderFailsTheRun) {
  // Large enough for fragment files (smaller content stays in memory and needs no room).
  WriteFileOrDie(top_ + "/a.txt", std::string(70000, 'a'));
  WriteConfiguration();
  struct Full : platform::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    int CreateTempFile(const std::string& folder, std::string* path) override {
      if (folder == Win(platform::PrivateTempFolder())) return ENOSPC;
      return ForwardingFileSystem::CreateTempFile(folder, path);
    }
  } full(platform::PosixFileSystem());
  platform::ScopedFileSystemOverride use(full);
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  {
    ScopedLogSuppressor quiet;
    EXPECT_EQ(RunBackup(nullptr, &messages), RESULT_OPEN_FAILED);
  }
  ASSERT_FALSE(messages.empty());
  ASSERT_EQ(messages.back()->FrameCode(), MSG_BACKUP_STOP);
  EXPECT_EQ(static_cast<const PipeMessage&>(*messages.back()).result, RESULT_OPEN_FAILED);
  EXPECT_EQ(Column("SELECT result FROM history"),
            std::vector<std::string>{std::to_string(RESULT_OPEN_FAILED)});
  const auto flags = Column("SELECT flags FROM history_details");
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(std::stoul(flags[0]) & HISTORY_FAILED, HISTORY_FAILED);
  auto held = server_->store().LoadManifest(UserHash(), kTestMachine);
  EXPECT_TRUE(!held || held->Versions(Win(top_ + "/a.txt")) == nullptr);
}

// A sparse file costs its maker nothing, yet its holes are read and sent as data: one that
// claims more than the temporary folder holds above its reserve is left out before anything of
// it is written, named in the log and the history, and the run ends with an error; the other
// files go. Once there is room, it goes too.
TEST_F(BackupRunTest, AFileWhoseFragmentsWouldFillTheDiskIsLeftOut) {
  constexpr int64_t kMiB = 1024 * 1024;
  struct Room : platform::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    int Space(const std::string& folder, platform::SpaceInfo* info) override {
      if (folder != Win(platform::PrivateTempFolder()))
        return ForwardingFileSystem::Space(folder, info);
      *info = given;
      return 0;
    }
    platform::SpaceInfo given;
  } room(platform::PosixFileSystem());
  const int64_t capacity = 1024 * kMiB;
  room.given = {TempFolderReserve(capacity) + 4 * kMiB, capacity};
  const std::string mid = Pattern(kMiB, 5);
  WriteFileOrDie(top_ + "/small.txt", "small");
  WriteFileOrDie(top_ + "/mid.bin", mid);
  WriteFileOrDie(top_ + "/sparse.bin", "x");
  std::filesystem::resize_file(top_ + "/sparse.bin", 16 * kMiB);
  WriteConfiguration();
  const std::string sparse = Win(top_ + "/sparse.bin");
  {
    platform::ScopedFileSystemOverride use(room);
    LogCapture log;
    std::vector<std::unique_ptr<PipeMessageBase>> messages;
    EXPECT_EQ(RunBackup(nullptr, &messages), RESULT_OPEN_FAILED);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(static_cast<const PipeMessage&>(*messages.back()).result, RESULT_OPEN_FAILED);
    EXPECT_TRUE(log.Contains("Error: Not enough room in " + Win(platform::PrivateTempFolder()) +
                             " to prepare " + sparse + ": it needs "));
    EXPECT_TRUE(log.Contains("Error: Failed to prepare file for backup: " + sparse));
    EXPECT_TRUE(log.Contains("Error: 1 files could not be backed up; each is named above"));
  }
  const std::string failed = std::to_string(HISTORY_FAILED);
  EXPECT_EQ(Column("SELECT f.filename FROM history_details d JOIN history_files f ON "
                   "d.file_id = f.file_id WHERE d.flags & " + failed + " = " + failed),
            std::vector<std::string>{sparse});
  EXPECT_EQ(ServerContent(Win(top_ + "/small.txt")), "small");
  EXPECT_EQ(ServerContent(Win(top_ + "/mid.bin")), mid);
  auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_FALSE(manifest->Holds(sparse));

  room.given.available += 64 * kMiB;
  {
    platform::ScopedFileSystemOverride use(room);
    ASSERT_EQ(RunBackup(), RESULT_OK);
  }
  std::string expected(16 * kMiB, '\0');
  expected[0] = 'x';
  EXPECT_TRUE(ServerContent(sparse) == expected);
}

// Files of the selection that are there but cannot be read (a path too long for the system is
// one): each is named in the log and counted among the run's failed files, the run says so
// instead of 0, and neither is taken for a deletion. Once readable, they go.
TEST_F(BackupRunTest, FilesThatCannotBeReadAreToldAndNeverDeleted) {
  WriteFileOrDie(top_ + "/a.txt", "a");
  WriteFileOrDie(top_ + "/tracked.txt", "t");
  WriteConfiguration();
  ASSERT_EQ(RunBackup(), RESULT_OK);
  WriteFileOrDie(top_ + "/new.txt", "n");
  SetSetScanPending(true);
  struct Unreadable : platform::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    int StatWalked(const std::string& p, platform::FileInfo* info) override {
      if (unreadable.count(p)) return ENAMETOOLONG;
      return ForwardingFileSystem::StatWalked(p, info);
    }
    std::set<std::string> unreadable;
  } fs(platform::PosixFileSystem());
  const std::string tracked = Win(top_ + "/tracked.txt");
  const std::string fresh = Win(top_ + "/new.txt");
  fs.unreadable = {tracked, fresh};
  {
    platform::ScopedFileSystemOverride use(fs);
    LogCapture log;
    std::vector<std::unique_ptr<PipeMessageBase>> messages;
    EXPECT_EQ(RunBackup(nullptr, &messages), RESULT_OPEN_FAILED);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(static_cast<const PipeMessage&>(*messages.back()).result, RESULT_OPEN_FAILED);
    const std::vector<std::string> lines = log.Lines();
    for (const std::string& expected :
         {"Error: Failed to open file for backup: (36: " + tracked + ")",
          "Error: Failed to open file for backup: (36: " + fresh + ")",
          std::string("Error: 2 files could not be backed up; each is named above")}) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
  }
  const std::string newest = "(SELECT MAX(backup_id) FROM history)";
  const std::string failed = std::to_string(HISTORY_FAILED);
  EXPECT_EQ(Column("SELECT result FROM history WHERE backup_id = " + newest),
            std::vector<std::string>{std::to_string(RESULT_OPEN_FAILED)});
  EXPECT_EQ(Column("SELECT files FROM history WHERE backup_id = " + newest),
            std::vector<std::string>{"3"});
  EXPECT_EQ(Column("SELECT f.filename FROM history_details d JOIN history_files f ON "
                   "d.file_id = f.file_id WHERE d.backup_id = " + newest + " AND d.flags & " +
                   failed + " = " + failed + " ORDER BY f.filename"),
            (std::vector<std::string>{fresh, tracked}));
  auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_FALSE(manifest->Versions(tracked)->back().IsDeletion());
  EXPECT_EQ(manifest->Versions(fresh), nullptr);
  FileStateDb states;
  EXPECT_EQ(states.GetState(tracked), FILE_STATE_TRACKED);
  EXPECT_EQ(states.CountByState(FILE_STATE_PENDING), 0);

  ASSERT_EQ(RunBackup(), RESULT_OK);
  EXPECT_EQ(ServerContent(fresh), "n");
}

// Folders whose whole path passes the kernel's 4,096 bytes hold files like any other: a file
// below one is backed up; files moved below one (the watcher can log their old paths, not the
// new ones) are found at their new paths and sent, never lost; and both come back byte for
// byte by a restore into their folders.
TEST_F(BackupRunTest, FilesBelowAFolderPastPathMaxAreBackedUpAndComeBack) {
  const std::string base = top_ + "/deep";
  std::filesystem::create_directories(base);
  const std::vector<std::string> names = NamesForLength(base, 5000);
  const std::string deep = JoinNames(base, names);
  const std::map<std::string, std::string> contents = {
      {"deep.txt", Pattern(5000, 1)}, {"m1.txt", Pattern(100, 2)}, {"m2.bin", Pattern(9000, 3)}};
  {
    const int folder = MakeFoldersAt(base, names);
    WriteFileAtOrDie(folder, "deep.txt", contents.at("deep.txt"));
    close(folder);
  }
  WriteFileOrDie(top_ + "/plain.txt", "plain");
  WriteFileOrDie(top_ + "/box/m1.txt", contents.at("m1.txt"));
  WriteFileOrDie(top_ + "/box/m2.bin", contents.at("m2.bin"));
  WriteConfiguration();
  ASSERT_EQ(RunBackup(), RESULT_OK);
  EXPECT_EQ(ServerContent(Win(deep + "/deep.txt")), contents.at("deep.txt"));

  // The box goes three folders further down.
  std::vector<std::string> to_names = names;
  to_names.insert(to_names.end(), {"x", "y", "z"});
  const int to = MakeFoldersAt(base, to_names);
  const int from = open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(renameat(from, "box", to, "box"), 0);
  close(from);
  const std::string box = deep + "/x/y/z/box";
  // The watcher's log: the old path, then its mark of having lost track of what it could not
  // log, on which the run scans.
  const VolumeFile old_box = SplitVolumePath(Win(top_ + "/box"));
  run_rig_->control().Log(
      {"1000|" + old_box.device + "|" + old_box.path + "|RENAME", "1001|STARTUP|VKT|"});
  ASSERT_EQ(RunBackup(), RESULT_OK);
  auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
  ASSERT_TRUE(manifest.has_value());
  for (const char* name : {"m1.txt", "m2.bin"}) {
    EXPECT_EQ(ServerContent(Win(box + "/" + name)), contents.at(name)) << name;
    const auto* versions = manifest->Versions(Win(top_ + "/box/" + name));
    ASSERT_NE(versions, nullptr) << name;
    EXPECT_TRUE(versions->back().IsDeletion()) << name;  // moved away from there
  }

  // Both gone, then restored in place.
  const int box_folder = openat(to, "box", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(to);
  ASSERT_GE(box_folder, 0);
  ASSERT_EQ(unlinkat(box_folder, "m1.txt", 0), 0);
  const int deep_fd = MakeFoldersAt(base, names);
  ASSERT_EQ(unlinkat(deep_fd, "deep.txt", 0), 0);
  RestoreItemArray items;
  for (const std::string& path : {deep + "/deep.txt", box + "/m1.txt"}) {
    const int64_t size = static_cast<int64_t>(
        contents.at(path.substr(path.rfind('/') + 1)).size());
    items.emplace_back(Win(path), Win(path), size - size % 8 + 8, false, 0, 4000000000, 0);
  }
  std::unique_ptr<ServerConnection> restore = rig_->Connect();
  const BF_KEY key = RunKey();
  EXPECT_EQ(RestoreFiles(*restore, kTestUser, kTestPassword, kTestMachine, items, key, nullptr),
            RESULT_OK);
  EXPECT_EQ(ReadFileAtOrDie(deep_fd, "deep.txt"), contents.at("deep.txt"));
  EXPECT_EQ(ReadFileAtOrDie(box_folder, "m1.txt"), contents.at("m1.txt"));
  close(deep_fd);
  close(box_folder);
}

// A folder of the selection that cannot be listed (an I/O error) leaves what it holds unknown:
// the run names it among what it could not back up and ends RESULT_OPEN_FAILED, nothing below
// it is deleted on the server or changes state, and the scan stays due, so the next run lists
// it again.
TEST_F(BackupRunTest, AFolderThatCannotBeListedIsToldAndNothingBelowItIsDeleted) {
  WriteFileOrDie(top_ + "/sub/a.txt", "a");
  WriteFileOrDie(top_ + "/sub/inner/b.txt", "b");
  WriteFileOrDie(top_ + "/c.txt", "c");
  WriteConfiguration();
  ASSERT_EQ(RunBackup(), RESULT_OK);
  const std::string sub = Win(top_ + "/sub");
  struct Unlistable : platform::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    int ListFolderWalked(const std::string& p, std::vector<platform::DirEntry>* entries) override {
      if (p == folder) return EIO;
      return ForwardingFileSystem::ListFolderWalked(p, entries);
    }
    int StatWalked(const std::string& p, platform::FileInfo* info) override {
      if (!below_readable && p.rfind(folder + "\\", 0) == 0) return EIO;
      return ForwardingFileSystem::StatWalked(p, info);
    }
    std::string folder;
    bool below_readable = true;
  } fs(platform::PosixFileSystem());
  fs.folder = sub;
  WriteFileOrDie(top_ + "/sub/new.txt", "n");
  const std::string newest = "(SELECT MAX(backup_id) FROM history)";
  const std::string failed = std::to_string(HISTORY_FAILED);
  for (bool below_readable : {true, false}) {
    SCOPED_TRACE(below_readable ? "what lies below can be looked at" : "nothing below can be read");
    fs.below_readable = below_readable;
    SetSetScanPending(true);
    {
      platform::ScopedFileSystemOverride use(fs);
      LogCapture log;
      EXPECT_EQ(RunBackup(), RESULT_OPEN_FAILED);
      const std::vector<std::string> lines = log.Lines();
      const std::string told = "Error: Unable to list folder for backup: (5: " + sub + ")";
      EXPECT_NE(std::find(lines.begin(), lines.end(), told), lines.end());
    }
    EXPECT_EQ(Column("SELECT result FROM history WHERE backup_id = " + newest),
              std::vector<std::string>{std::to_string(RESULT_OPEN_FAILED)});
    const std::vector<std::string> named =
        Column("SELECT f.filename FROM history_details d JOIN history_files f ON "
               "d.file_id = f.file_id WHERE d.backup_id = " + newest + " AND d.flags & " +
               failed + " = " + failed);
    EXPECT_NE(std::find(named.begin(), named.end(), sub), named.end());
    auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
    ASSERT_TRUE(manifest.has_value());
    FileStateDb states;
    for (const char* below : {"sub/a.txt", "sub/inner/b.txt"}) {
      const std::string path = Win(top_ + "/" + below);
      EXPECT_FALSE(manifest->Versions(path)->back().IsDeletion()) << below;
      EXPECT_EQ(states.GetState(path), FILE_STATE_TRACKED) << below;
    }
    EXPECT_EQ(states.CountByState(FILE_STATE_PENDING), 0);
    EXPECT_TRUE(GetSetScanPending());
  }
  // Listed again, the folder gives up what was added meanwhile.
  ASSERT_EQ(RunBackup(), RESULT_OK);
  EXPECT_EQ(ServerContent(Win(top_ + "/sub/new.txt")), "n");
  EXPECT_FALSE(GetSetScanPending());
}

// An earlier version stored " * < > ? in names as they are ("What?.txt"); those names now go
// by their mapped form. The next run backs the file up under that form and records the
// earlier path as deleted, once: the file never goes by two paths.
TEST_F(BackupRunTest, NamesStoredBeforeTheyWereMappedMoveToTheirMappedPath) {
  WriteFileOrDie(top_ + "/What?.txt", "q");
  WriteFileOrDie(top_ + "/a.txt", "a");
  WriteConfiguration();
  ASSERT_EQ(RunBackup(), RESULT_OK);
  const std::string stored = Win(top_) + "\\What?.txt";
  const std::string mapped = Win(top_ + "/What?.txt");
  ASSERT_NE(stored, mapped);
  // The server's record as the earlier version left it: the file under its name as it is.
  auto held = server_->store().LoadManifest(UserHash(), kTestMachine);
  ASSERT_TRUE(held.has_value() && held->Versions(mapped) != nullptr);
  std::string text = held->Write();
  text.replace(text.find(mapped + "\n"), mapped.size(), stored);
  auto earlier = refserver::ServerManifest::Parse(text);
  ASSERT_TRUE(earlier.has_value());
  earlier->set_hash(std::string(40, '0'));  // not the one stored here: the run takes the server's
  ASSERT_TRUE(server_->store().SaveManifest(UserHash(), kTestMachine, *earlier));

  {
    LogCapture log;
    ASSERT_EQ(RunBackup(), RESULT_OK);
    EXPECT_FALSE(log.Contains("scan cache lacked"));
  }
  auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest->Versions(stored)->back().IsDeletion());
  EXPECT_EQ(ServerContent(mapped), "q");
  const std::string hash = ServerHash();
  ASSERT_EQ(RunBackup(), RESULT_OK);
  EXPECT_EQ(ServerHash(), hash);
}

// The server took the run, but this computer cannot keep its records (the state database
// refuses writes, as on a full disk): the run did not commit and must not read as a success.
TEST_F(BackupRunTest, RunWhoseRecordsCannotBeKeptIsNoSuccess) {
  WriteFileOrDie(top_ + "/a.txt", "a");
  WriteConfiguration();
  {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    db.Execute("CREATE TRIGGER full BEFORE INSERT ON manifest BEGIN "
               "SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  {
    ScopedLogSuppressor quiet;
    EXPECT_EQ(RunBackup(nullptr, &messages), RESULT_FILE_STATE_CORRUPT);
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(static_cast<const PipeMessage&>(*messages.back()).result, RESULT_FILE_STATE_CORRUPT);
  EXPECT_EQ(Column("SELECT result FROM history"),
            std::vector<std::string>{std::to_string(RESULT_FILE_STATE_CORRUPT)});
}

// A member holds the change database (BEGIN EXCLUSIVE) through a run: the run cannot read the
// changes it needs, so it sends none of them and ends with an error, never 0; the next run,
// the hold over, sends them all.
TEST_F(BackupRunTest, HeldChangeDatabaseFailsTheRunAndLosesNothing) {
  WriteFileOrDie(top_ + "/a.txt", "first");
  WriteFileOrDie(top_ + "/b.txt", "unchanged");
  WriteConfiguration();
  ASSERT_EQ(RunBackup(), RESULT_OK);

  WriteFileOrDie(top_ + "/a.txt", "first, then more");
  WriteFileOrDie(top_ + "/c.txt", "new");
  const VolumeFile a = SplitVolumePath(Win(top_ + "/a.txt"));
  const VolumeFile c = SplitVolumePath(Win(top_ + "/c.txt"));
  run_rig_->control().Log({"1000|" + a.device + "|" + a.path + "|WRITE|00000000-00000005/0000000B",
                           "1000|" + c.device + "|" + c.path + "|CREATE"});
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  {
    changes_held_ = ChangesHeld::kFromThePass;
    ScopedLogSuppressor quiet;
    EXPECT_EQ(RunBackup(nullptr, &messages), FILTER_DB_FAILED);
    changes_held_ = ChangesHeld::kNever;
  }
  ASSERT_FALSE(messages.empty());
  ASSERT_EQ(messages.back()->FrameCode(), MSG_BACKUP_STOP);
  EXPECT_EQ(static_cast<const PipeMessage&>(*messages.back()).result, FILTER_DB_FAILED);
  EXPECT_EQ(Column("SELECT result FROM history ORDER BY backup_id"),
            (std::vector<std::string>{"0", std::to_string(FILTER_DB_FAILED)}));
  auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->Versions(Win(top_ + "/a.txt"))->size(), 1u);
  EXPECT_FALSE(manifest->Holds(Win(top_ + "/c.txt")));

  {
    ScopedLogSuppressor quiet;
    ASSERT_EQ(RunBackup(), RESULT_OK);
  }
  EXPECT_EQ(ServerContent(Win(top_ + "/a.txt")), "first, then more");
  EXPECT_EQ(ServerContent(Win(top_ + "/c.txt")), "new");
  manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
  EXPECT_EQ(manifest->Versions(Win(top_ + "/b.txt"))->size(), 1u);
}

// After a backup a file grows and one is made, and the change watcher's record of them is lost
// one way or another, between runs or in the run's own pass: the pass resets the file states or
// finds the watcher blind and asks for scans. The run then finds both itself and sends them, or
// ends with an error code; never 0 without them. A run without faults afterwards has them all.
TEST_F(BackupRunTest, LostChangeRecordsAreSentByTheRunOrFailIt) {
  WriteConfiguration();
  ASSERT_EQ(RunBackup(), RESULT_OK);
  FakeFilterControl& control = run_rig_->control();
  const std::string state_db = StateDatabasePath();
  struct Case {
    const char* name;
    // Between the runs, and while the run goes on (undone when it returns).
    std::function<void(BackupRunRig&)> between;
    std::function<std::shared_ptr<void>()> during;
    bool recorded = true;  // false: the watcher could not record the changes and marked its log
    int32_t result;
    bool changes_held_in_pass = false;
  };
  const Case cases[] = {
      {"changes.dat held through a pass between runs",
       [](BackupRunRig& rig) {
         HeldDatabase held(ChangeDatabasePath());
         EXPECT_EQ(rig.PassBetweenRuns(), FILTER_PARSE_FAILED);
       },
       nullptr, true, RESULT_OK},
      {"the state database held through a run, then changes.dat through the next one's pass",
       [&](BackupRunRig&) {
         HeldDatabase held(state_db);
         EXPECT_NE(RunBackup(), RESULT_OK);
       },
       nullptr, true, RESULT_OK, true},
      {"the state database held through a failed pass after the changes were folded",
       [&](BackupRunRig& rig) {
         EXPECT_EQ(rig.PassBetweenRuns(), RESULT_OK);
         HeldDatabase states(state_db);
         control.status = 0xfffffffe;
         EXPECT_EQ(rig.PassBetweenRuns(), FILTER_ERROR);
         control.status = 0;
         EXPECT_TRUE(GetRebase());
       },
       nullptr, true, RESULT_OK},
      {"the device unreachable in the run's pass", nullptr,
       [&control] {
         control.status = 0xfffffffe;
         return std::shared_ptr<void>(nullptr, [&control](void*) { control.status = 0; });
       },
       true, RESULT_OK},
      {"the new log refused in the run's pass", nullptr,
       [&control] {
         control.refuse_every_log = true;
         return std::shared_ptr<void>(nullptr,
                                      [&control](void*) { control.refuse_every_log = false; });
       },
       true, RESULT_OK},
      {"a lost-events mark", nullptr, nullptr, false, RESULT_OK},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = top_ + "/a" + std::to_string(round) + ".txt";
    const std::string made = top_ + "/c" + std::to_string(round) + ".txt";
    ++round;
    const VolumeFile av = SplitVolumePath(Win(a));
    const VolumeFile cv = SplitVolumePath(Win(made));
    WriteFileOrDie(a, "first");
    control.Log({"900|" + av.device + "|" + av.path + "|CREATE"});
    {
      ScopedLogSuppressor quiet;
      ASSERT_EQ(RunBackup(), RESULT_OK);
    }
    ASSERT_EQ(ServerContent(Win(a)), "first");
    WriteFileOrDie(a, "first, then more");
    WriteFileOrDie(made, "new");
    if (c.recorded) {
      control.Log({"1000|" + av.device + "|" + av.path + "|WRITE|00000000-00000005/0000000B",
                   "1000|" + cv.device + "|" + cv.path + "|CREATE"});
    } else {
      control.Log({"1000|STARTUP|VKT|"});
    }
    int32_t result;
    {
      ScopedLogSuppressor quiet;
      if (c.between) c.between(*run_rig_);
      std::shared_ptr<void> fault = c.during ? c.during() : nullptr;
      if (c.changes_held_in_pass) changes_held_ = ChangesHeld::kInThePass;
      result = RunBackup();
      changes_held_ = ChangesHeld::kNever;
    }
    EXPECT_EQ(result, c.result);
    auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
    ASSERT_TRUE(manifest.has_value());
    if (result == RESULT_OK) {
      EXPECT_EQ(ServerContent(Win(a)), "first, then more");
      EXPECT_EQ(ServerContent(Win(made)), "new");
    }
    {
      ScopedLogSuppressor quiet;
      ASSERT_EQ(RunBackup(), RESULT_OK);
    }
    EXPECT_EQ(ServerContent(Win(a)), "first, then more");
    EXPECT_EQ(ServerContent(Win(made)), "new");
    EXPECT_FALSE(GetRebase());
  }
}

// Acknowledgements that never come: whatever the retries do, the run does not end as a
// success unless the server has committed every file.
TEST_F(BackupRunTest, WithheldAcknowledgementsAreNoSuccess) {
  WriteFileOrDie(top_ + "/a.txt", "a");
  WriteConfiguration();
  WriteScript("* ack silent\n");
  ScopedLogSuppressor quiet;
  const int32_t result = RunBackup();
  auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
  const bool committed = manifest && manifest->Holds(Win(top_ + "/a.txt"));
  EXPECT_TRUE(result != RESULT_OK || committed) << result;
  EXPECT_EQ(Column("SELECT result FROM history"), std::vector<std::string>{std::to_string(result)});
}

TEST_F(BackupRunTest, SenderEndingEarlyStopsThePreparerAndGivesItsResult) {
  for (int i = 0; i < 20; ++i) WriteFileOrDie(top_ + "/f" + std::to_string(i) + ".bin", Pattern(9000, i));
  WriteConfiguration();
  WriteScript("* backup error 10\n");
  ScopedLogSuppressor quiet;
  EXPECT_EQ(RunBackup(), SERVER_QUOTA_EXCEEDED);
  EXPECT_EQ(Column("SELECT result FROM history"), std::vector<std::string>{"10"});
}

TEST_F(BackupRunTest, PersonalKeyIsNotMovedOntoTheBuiltInKey) {
  ASSERT_EQ(connection_->SetMachineEncryption(kTestUser, kTestPassword, kTestMachine,
                                              ENCRYPTION_BUILT_IN_KEY),
            RESULT_OK);
  SetEncryptionType(ENCRYPTION_PERSONAL_KEY);
  ASSERT_TRUE(WriteUserKeyFile("my own key"));  // the key is there: only the type differs
  WriteFileOrDie(top_ + "/a.txt", "a");
  WriteConfiguration();
  LogCapture log;
  EXPECT_EQ(RunBackup(), RESULT_KEY_MISMATCH);
  EXPECT_TRUE(log.Contains(
      "Error: Zarn servers report encryption type 0, but a personal key is set on this computer"));
  EXPECT_EQ(GetEncryptionType(), ENCRYPTION_PERSONAL_KEY);
  EXPECT_FALSE(server_->store().LoadManifest(UserHash(), kTestMachine).has_value());
}

// A configuration that cannot be read (here: not a database) must not turn into "delete
// everything": the run ends before any file state or deletion.
TEST_F(BackupRunTest, UnreadableConfigurationDeletesNothing) {
  Manifest stored;
  stored.AddVersion("C:\\kept.txt", FileVersion(1, 1, 1, 16, -1, "ab", 16, 0x20));
  stored.SetHash(std::string(kEmptyManifestHash));  // what the server (no manifest) answers
  StoreManifestText(stored.Write());
  WriteFileOrDie(ConfigurationStore::FilePath(), std::string(4096, 'x'));
  ScopedLogSuppressor quiet;
  EXPECT_EQ(RunBackup(), RESULT_NOT_CONFIGURED);
  FileStateDb states;
  EXPECT_EQ(states.CountByState(FILE_STATE_PENDING), 0);
  EXPECT_FALSE(server_->store().LoadManifest(UserHash(), kTestMachine).has_value());
}

// A configuration that still opens but is damaged inside (a garbled page of the set's folders)
// gives way to its last good copy; without one the run ends as for an unreadable file. Either
// way nothing is scanned, watched or deleted by the part that could be read: a run that did so
// left the change watcher watching nothing and the scan cache empty, and a file created before
// the next run went unseen by it.
TEST_F(BackupRunTest, ConfigurationDamagedInsideNarrowsNothing) {
  WriteFileOrDie(top_ + "/a.txt", "a");
  WriteConfiguration();
  ASSERT_EQ(RunBackup(), RESULT_OK);
  const std::string list = *platform::ToPosixPath(GetFilterListPath(0));
  const std::string watched = ReadFileOrDie(list);
  ASSERT_FALSE(watched.empty());

  const struct {
    const char* name;
    bool copy;
    int32_t result;
  } cases[] = {{"with its copy", true, RESULT_OK}, {"without a copy", false, RESULT_NOT_CONFIGURED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.copy) std::filesystem::remove(ConfigurationStore::LastGoodCopyFilePath());
    ASSERT_TRUE(GarbleTablePage(ConfigurationStore::FilePath(), "fsitems"));
    WriteFileOrDie(top_ + "/" + c.name + ".txt", "new");
    SetSetScanPending(true);  // as a blind watcher's recovery asks
    SetFsScanPending(true);
    {
      ScopedLogSuppressor quiet;
      EXPECT_EQ(RunBackup(), c.result);
    }
    EXPECT_EQ(ReadFileOrDie(list), watched);
    const std::vector<std::string> cached = LoadCachedSetPaths();
    EXPECT_NE(std::find(cached.begin(), cached.end(), Win(top_ + "/a.txt")), cached.end());
    auto manifest = server_->store().LoadManifest(UserHash(), kTestMachine);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_FALSE(manifest->Versions(Win(top_ + "/a.txt"))->back().IsDeletion());
    const auto* created = manifest->Versions(Win(top_ + "/" + c.name + ".txt"));
    EXPECT_EQ(created != nullptr, c.copy);
  }
}

TEST_F(BackupRunTest, NotConfiguredReportsStartCommitAndStop) {
  SetConfigured(false);
  std::vector<uint32_t> codes;
  EXPECT_EQ(RunBackup(&codes), RESULT_NOT_CONFIGURED);
  EXPECT_EQ(codes, (std::vector<uint32_t>{MSG_BACKUP_START, MSG_COMMIT_START, MSG_BACKUP_STOP}));
  EXPECT_EQ(Column("SELECT result FROM history"),
            std::vector<std::string>{std::to_string(RESULT_NOT_CONFIGURED)});
}

// A server that demands a newer client: the run ends with 15, records the client's own version
// as the last required one, clears out older installers and offers the new one as required.
TEST_F(BackupRunTest, UpgradeRequiredOffersTheDownloadedInstallerAsRequired) {
  const std::string downloads = root_.Under("refserver/downloads");
  WriteFileOrDie(downloads + "/zarn-1_6_5_0.exe", "installer bytes");
  rig_->options().downloads_dir = downloads;
  rig_->options().latest_version = "1.6.5.0";
  rig_->options().min_client_version = "1.6.5.0";
  std::string error;
  ASSERT_TRUE(rig_->Restart(&error)) << error;
  server_ = &rig_->server();
  platform::WriteRegString(GetProductKeyPath(), "UpdateHost", "localhost");
  platform::WriteRegDword(GetProductKeyPath(), "UpdatePort",
                          static_cast<uint32_t>(server_->update_port()));
  platform::WriteRegString(GetProductKeyPath(), "WebServerHost", "localhost");
  platform::WriteRegDword(GetProductKeyPath(), "WebServerPort",
                          static_cast<uint32_t>(server_->web_port()));
  const std::string old_installer = platform::WindowsFolder() + "/zarn-1_6_4_6.exe";
  WriteFileOrDie(old_installer, "old");
  WriteFileOrDie(top_ + "/a.txt", "a");
  WriteConfiguration();

  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  ScopedLogSuppressor quiet;
  EXPECT_EQ(RunBackup(nullptr, &messages, true), SERVER_UPGRADE_REQUIRED);
  EXPECT_EQ(GetLastRequiredVersion(), static_cast<int64_t>(PackClientVersion(GetClientVersion())));
  EXPECT_FALSE(std::filesystem::exists(old_installer));
  ASSERT_FALSE(messages.empty());
  ASSERT_EQ(messages.back()->Kind(), PipeMessageKind::kUpdate);
  const auto& update = static_cast<const UpdatePipeMessage&>(*messages.back());
  EXPECT_TRUE(update.required);
  EXPECT_EQ(update.version, 1u | 6u << 16 | uint64_t{5} << 32);
  EXPECT_EQ(update.command_line,
            Win(platform::WindowsFolder() + "/zarn-1_6_5_0.exe") + " /SILENT");
}

// A stop while the server holds back its reply ends the run as cancelled; nothing hangs.
TEST_F(BackupRunTest, StopDuringTheTransferCancels) {
  WriteFileOrDie(top_ + "/a.txt", "a");
  WriteConfiguration();
  WriteScript("* backup silent\n");
  MessageQueue status;
  BackupThread run(status, Services());
  std::atomic<int32_t> result{RESULT_OK};
  WorkerThread worker;
  ScopedLogSuppressor quiet;
  ASSERT_TRUE(worker.Start([&] { result = run.Run(); }));
  // Wait until the change list went out, then stop.
  bool sent = false;
  while (!sent) {
    auto message = status.Pop();
    ASSERT_NE(message, nullptr);
    sent = message->FrameCode() == MSG_CHANGES_SENT;
  }
  worker.RequestStop();
  worker.Join();
  EXPECT_EQ(result.load(), RESULT_CANCELLED);
  EXPECT_EQ(Column("SELECT result FROM history"),
            std::vector<std::string>{std::to_string(RESULT_CANCELLED)});
}

class ManifestSyncTest : public DataServerTest {
 protected:
  int32_t Sync(const std::string& machine, int* type, std::vector<uint32_t>* codes = nullptr) {
    MessageQueue status;
    std::unique_ptr<Manifest> manifest;
    SyncAccount account{kTestUser, kTestPassword, machine, "box", ENCRYPTION_BUILT_IN_KEY};
    int32_t result = SyncManifest(*connection_, account, &status, &manifest, type);
    EXPECT_EQ(manifest != nullptr, result == RESULT_OK);
    while (status.Front() != nullptr) {
      auto message = status.Pop();
      if (codes) codes->push_back(message->FrameCode());
    }
    return result;
  }
  platform::FakeUserProfiles profiles_{{}};
  platform::ScopedUserProfilesOverride use_profiles_{profiles_};
};

// The stored manifest is empty and its hash is the empty one; the server does not know the
// machine. Registration must happen all the same.
TEST_F(ManifestSyncTest, UnknownMachineIsRegisteredEvenWithAnEmptyStoredManifest) {
  StoreManifestText(Manifest().Write());
  int type = ENCRYPTION_NOT_SET;
  ScopedLogSuppressor quiet;
  EXPECT_EQ(Sync("machine-2", &type), RESULT_OK);
  EXPECT_EQ(type, ENCRYPTION_BUILT_IN_KEY);
  auto machine = server_->store().FindMachine(refserver::Sha1Hex(kTestUser), "machine-2");
  ASSERT_TRUE(machine.has_value());
  EXPECT_EQ(machine->encryption, ENCRYPTION_BUILT_IN_KEY);
}

TEST_F(ManifestSyncTest, ServerWithoutManifestKeepsTheEmptyLocalOne) {
  StoreManifestText(Manifest().Write());
  int type = ENCRYPTION_NOT_SET;
  std::vector<uint32_t> codes;
  EXPECT_EQ(Sync(kTestMachine, &type, &codes), RESULT_OK);
  EXPECT_TRUE(codes.empty());  // nothing downloaded, created or registered
  EXPECT_EQ(type, ENCRYPTION_NOT_SET);
}

TEST_F(ManifestSyncTest, NoStoredManifestCreatesOneAndSetsTheServersEncryption) {
  int type = ENCRYPTION_NOT_SET;
  std::vector<uint32_t> codes;
  ScopedLogSuppressor quiet;
  EXPECT_EQ(Sync(kTestMachine, &type, &codes), RESULT_OK);
  EXPECT_EQ(codes, (std::vector<uint32_t>{MSG_PHASE_CONNECTING, MSG_PHASE_CONNECTING}));
  auto machine = server_->store().FindMachine(refserver::Sha1Hex(kTestUser), kTestMachine);
  ASSERT_TRUE(machine.has_value());
  EXPECT_EQ(machine->encryption, ENCRYPTION_BUILT_IN_KEY);
  auto stored = ParseManifest(LoadManifestText());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->GetUserText().rfind("USERS|All Users", 0), 0u);
}

TEST_F(ManifestSyncTest, RefusedHashRequestEndsTheSync) {
  StoreManifestText(Manifest().Write());
  WriteScript("* manifest_hash2 error 4\n");
  int type = ENCRYPTION_NOT_SET;
  EXPECT_EQ(Sync(kTestMachine, &type), SERVER_BAD_PASSWORD);
}

// A stored manifest the server does not share (its hash differs) is dropped, never uploaded from.
TEST_F(ManifestSyncTest, StoredManifestWithAnotherHashIsDropped) {
  Manifest stored;
  stored.AddVersion("C:\\old.txt", FileVersion(1, 1, 1, 16, -1, "ab", 16, 0x20));
  stored.SetHash(std::string(40, 'f'));
  StoreManifestText(stored.Write());
  MessageQueue status;
  std::unique_ptr<Manifest> manifest;
  int type = ENCRYPTION_NOT_SET;
  SyncAccount account{kTestUser, kTestPassword, kTestMachine, "box", ENCRYPTION_BUILT_IN_KEY};
  ScopedLogSuppressor quiet;
  ASSERT_EQ(SyncManifest(*connection_, account, &status, &manifest, &type), RESULT_OK);
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(manifest->GetFileCount(), 0u);
  EXPECT_EQ(manifest->GetHash(), kEmptyManifestHash);
  auto reloaded = ParseManifest(LoadManifestText());
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->GetFileCount(), 0u);
}

}  // namespace
}  // namespace zarn::testing
