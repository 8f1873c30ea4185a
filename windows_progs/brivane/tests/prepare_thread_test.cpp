/*
 * Tests for PrepareThread: each test registers changed files with a backup state, runs the thread,
 * then checks what it queued, what it wrote into the history details, and what it logged or
 * reported on the status queue. The fixture's fields are the thread's inputs. changes_ and
 * details_ are passed in directly, while states_ and ranges_ are reached through the Environment
 * callbacks, which also record the cutoffs asked for and the filter passes. Files must be added
 * before Run(), and Queued() and StatusCodes() are read after the thread has joined. Tests that
 * run the thread more than once replace queue_ and reset changes_ between rounds.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "brivane/prepare_thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "core/message_queue.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "core/volume_map.h"
#include "fragment_decoder.h"
#include "platform/shadow_copy.h"
#include "preparation_fixture.h"
#include "support/access_acl_writer.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using testing::Bytes;
using testing::Posix;

// Fragment indices 0 to 8, nine in all, matching the nine passed to dispersal_setup_new in the
// parallel test; Content() decodes from these.
const std::vector<int> kFirstNine = {0, 1, 2, 3, 4, 5, 6, 7, 8};

// Reports a file as held open elsewhere.
class BusyFiles : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Exact path strings; a path is only held if it matches character for character.
  std::set<std::string> busy;
  int Open(const std::string& path, const platform::OpenOptions& options,
           std::unique_ptr<platform::File>* file) override {
    // Held paths fail with EBUSY before any real open; every other open is forwarded unchanged.
    if (busy.count(path)) return EBUSY;
    return ForwardingFileSystem::Open(path, options, file);
  }
};

class PrepareThreadTest : public testing::PreparationTest {
 protected:
  // The client's own log and map file. They are queued after the changed files as "zarn.log" and
  // "simple.map", so queue sizes in the tests are the file count plus 2.
  PrepareThreadTest() {
    testing::WriteFileOrDie(data_.File("zarn.log"), "12Dec2026 10:00:00: a log line\n");
    testing::WriteFileOrDie(data_.File("zarnmap.dat"), "set map text\n");
  }

  // Registers the file in all three inputs. details_[path] default-constructs an entry the thread
  // needs; a test that clears details_ afterwards gets the missing-entry error. The state is what
  // file_state later returns.
  std::string AddFile(const std::string& name, const std::string& content, int state) {
    const std::string path = MakeFile(name, content);
    changes_.insert(path);
    details_[path];
    states_[path] = state;
    return path;
  }

  PrepareThread::Environment Environment() {
    PrepareThread::Environment env;
    env.filter_log_pass = [this] { ++passes_; };
    // Uses at(), so only paths registered in states_ have a state to return.
    env.file_state = [this](const std::string& path) { return states_.at(path); };
    env.changed_ranges = [this](const std::string& path, int64_t cutoff) {
      cutoffs_.push_back(cutoff);
      // Each call records its cutoff. A path without recorded ranges gets a default ChangeRanges.
      return ranges_.count(path) ? ranges_.at(path) : ChangeRanges();
    };
    return env;
  }

  PathRefs Changes() const {
    PathRefs paths;
    for (const std::string& path : changes_) paths.push_back(path);
    return paths;
  }

  int32_t Run() {
    // Takes *queue_ at call time, so a queue replaced before Run() is the one filled.
    PrepareThread thread(Changes(), *queue_, details_, &status_, &key_, Environment());
    EXPECT_TRUE(thread.Start());
    thread.Join();
    return thread.GetExitCode();
  }

  // Everything queued, by path.
  std::map<std::string, PreparedFile> Queued() {
    // Batches are taken until an empty one arrives. The queue must already be finished, which
    // holds once the thread has joined.
    std::map<std::string, PreparedFile> out;
    EXPECT_TRUE(queue_->IsFinished());
    for (PreparedFileArray b = queue_->TakeBatch(); !b.empty(); b = queue_->TakeBatch())
      for (PreparedFile& f : b) out[f.path] = std::move(f);
    return out;
  }

  std::string Content(const PreparedFile& f, bool enciphered) {
    // Decodes fragments 0 to 8 up to the stored size. Only changed files are deciphered with the
    // fixture key; the client's files are read with enciphered false.
    auto encoded = testing::DecodePreparedFile(f, kFirstNine, f.version.GetStoredSize());
    return Bytes(enciphered ? testing::DecipherContent(key_, encoded, true) : encoded);
  }

  std::vector<uint32_t> StatusCodes() {
    std::vector<uint32_t> codes;
    while (status_.Front() != nullptr) {
      auto m = status_.Pop();
      // Progress and total-add messages are dropped, so the counts cover per-file and done
      // messages only.
      if (m->FrameCode() != MSG_PREPARE_PROGRESS && m->FrameCode() != MSG_SEND_TOTAL_ADD)
        codes.push_back(m->FrameCode());
    }
    return codes;
  }

  PathSet changes_;
  HistoryDetails details_;
  std::map<std::string, int> states_;
  std::map<std::string, ChangeRanges> ranges_;
  // One entry per changed_ranges call.
  std::vector<int64_t> cutoffs_;
  int passes_ = 0;
  // Held through a pointer so a round can start on a fresh queue after the last one finished.
  std::unique_ptr<PreparedFileQueue> queue_ = std::make_unique<PreparedFileQueue>();
  MessageQueue status_;
};

TEST_F(PrepareThreadTest, SeveralWorkersMakeTheSameFragmentsAsOne) {
  // Small (in memory), medium (fragment files) and large (with the helper thread) files.
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 24; ++i) {
    // Sizes cycle through three classes. When i % 8 is 0 (0, 8, 16) the file is 1300000 bytes;
    // otherwise when i % 3 is 0 (3, 6, 9, …) it is 90000. All others are 100 + 997·i bytes, for
    // example i = 1 gives 1097 and i = 23 gives 23031.
    const size_t size = i % 8 == 0 ? 1300000 : i % 3 == 0 ? 90000 : 100 + 997 * static_cast<size_t>(i);
    const std::string content = testing::RandomContent(size, 100 + static_cast<uint32_t>(i));
    contents[AddFile("f" + std::to_string(i), content, FILE_STATE_FULL)] = content;
  }
  PrepareThread::Environment env = Environment();
  env.filter_log_pass = nullptr;  // the workers would count at once
  env.workers = 3;
  PrepareThread thread(Changes(), *queue_, details_, &status_, &key_, env);
  ASSERT_TRUE(thread.Start());
  thread.Join();
  ASSERT_EQ(thread.GetExitCode(), RESULT_OK);

  std::map<std::string, PreparedFile> queued = Queued();
  // 24 changed files plus the 2 client files.
  ASSERT_EQ(queued.size(), contents.size() + 2);
  DispersalSetupPtr coder(dispersal_setup_new(9, 3, kEncoderBlockSize));
  for (const auto& [path, content] : contents) {
    const PreparedFile& parallel = queued[path];
    EXPECT_EQ(Content(parallel, true), content) << path;
    EXPECT_EQ(details_[path].flags & HISTORY_ENCODED, HISTORY_ENCODED) << path;
    auto file = testing::OpenOrDie(path);
    // The same file prepared alone on this thread, for comparison with the parallel result.
    std::optional<PreparedFile> alone = PrepareWholeFile(*coder, path, *file, &key_, 1, nullptr);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(parallel.digest, alone->digest) << path;
    EXPECT_EQ(parallel.version.GetStoredSize(), alone->version.GetStoredSize()) << path;
    // Decoding from fragments 3 to 11 rather than 0 to 8 also compares fragments 9 to 11 between
    // the two preparations.
    EXPECT_EQ(testing::DecodePreparedFile(parallel, {3, 4, 5, 6, 7, 8, 9, 10, 11},
                                          parallel.version.GetStoredSize()),
              testing::DecodePreparedFile(*alone, {3, 4, 5, 6, 7, 8, 9, 10, 11},
                                          alone->version.GetStoredSize()))
        << path;
    // Removes the comparison copy's fragments so they do not stay in the temp folder.
    RemovePreparedFile(*alone);
  }
}

TEST_F(PrepareThreadTest, PreparesChangedFilesThenTheClientFiles) {
  const std::string whole = AddFile("whole.txt", testing::RandomContent(9000, 1), FILE_STATE_FULL);
  const std::string patched_content = testing::RandomContent(9000, 2);
  const std::string patched = AddFile("patched.txt", patched_content, FILE_STATE_TRACKED);
  // Only block 1 is recorded as changed, so patched.txt goes out as a patch.
  ranges_[patched].blocks.insert(1);
  const std::string grown = AddFile("grown.txt", "short", FILE_STATE_TRACKED);
  ranges_[grown].size = 5;  // size known, no block recorded: sent whole

  EXPECT_EQ(Run(), RESULT_OK);
  std::map<std::string, PreparedFile> queued = Queued();
  // Three changed files plus the two client files.
  ASSERT_EQ(queued.size(), 5u);
  EXPECT_EQ(Content(queued[whole], true), testing::RandomContent(9000, 1));
  // A whole file reports a patch size of -1; a patched file reports a positive one.
  EXPECT_EQ(queued[whole].version.GetPatchSize(), -1);
  EXPECT_EQ(queued[grown].version.GetPatchSize(), -1);
  EXPECT_GT(queued[patched].version.GetPatchSize(), 0);
  // The patch starts with a plain text header; its first 21 characters are compared.
  EXPECT_EQ(Content(queued[patched], false).substr(0, 21), "2\n4096:0:4096\n9008:2:");
  for (const std::string& p : {whole, patched, grown}) {
    EXPECT_EQ(details_[p].flags & HISTORY_ENCODED, HISTORY_ENCODED) << p;
    EXPECT_GT(queued[p].read_time, 0) << p;
  }
  // Only the two tracked files ask for changed ranges; the full file does not.
  EXPECT_EQ(cutoffs_.size(), 2u);
  EXPECT_EQ(passes_, 3);

  // The client's own files: unenciphered, read time 0.
  EXPECT_EQ(Content(queued["simple.map"], false), "set map text\n");
  EXPECT_EQ(queued["simple.map"].read_time, 0);
  const std::string archive = Content(queued["zarn.log"], false);
  // uncompress needs a preset capacity. log_size goes in as 4096 and comes back as the
  // decompressed length, which the substr below uses.
  std::string log(4096, '\0');
  uLongf log_size = log.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(log.data()), &log_size,
                       reinterpret_cast<const Bytef*>(archive.data()), archive.size()),
            Z_OK);
  EXPECT_EQ(log.substr(0, log_size), "12Dec2026 10:00:00: a log line\n");

  std::vector<uint32_t> codes = StatusCodes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), MSG_PREPARE_DONE);
  // One start message and one done message for each of the three changed files.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_PREPARE_FILE), 3);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_PREPARE_FILE_DONE), 3);
}

TEST_F(PrepareThreadTest, OpenFilesAreSkippedOrSnapshottedAndRanked) {
  enum class Service { kPosix, kFake, kFailing };
  struct Case {
    bool open_file_backup;
    Service service;
    bool missing_file;
    int32_t result;
    uint32_t flags;
    const char* line;
  };
  // Each row gives the inputs (the open-file backup setting, the shadow copy service, and whether
  // a second file is missing) and the expected exit code, details flags for the busy file, and log
  // line.
  const Case cases[] = {
      {false, Service::kFake, false, RESULT_OPEN_FILES_DISABLED, HISTORY_SKIPPED_OPEN, "Warning: Skipping open file: "},
      {false, Service::kFake, true, RESULT_OPEN_FILES_DISABLED, HISTORY_SKIPPED_OPEN, "Warning: Skipping open file: "},
      {true, Service::kFake, false, RESULT_OK, HISTORY_SNAPSHOT | HISTORY_ENCODED, "Warning: Switching open file to snapshot backup: "},
      {true, Service::kFake, true, RESULT_OPEN_FAILED, HISTORY_SNAPSHOT | HISTORY_ENCODED, "Warning: Switching open file to snapshot backup: "},
      {true, Service::kFailing, true, RESULT_SNAPSHOT_FAILED, HISTORY_SNAPSHOT | HISTORY_SNAPSHOT_FAILED, "Warning: Failed DoSnapshotSet: 80004005"},
      {true, Service::kPosix, false, RESULT_SNAPSHOT_FAILED, HISTORY_SNAPSHOT | HISTORY_SNAPSHOT_FAILED, "Warning: Failed CreateVssBackupComponents: 80004001"},
  };
  // Incremented only after AddFile, so every round's files get new names.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(round));
    changes_.clear();
    // Reset so flags from an earlier round cannot leak into this one's checks.
    details_ = HistoryDetails();
    const std::string busy = AddFile("busy" + std::to_string(round), "live content", FILE_STATE_FULL);
    std::string missing;
    if (c.missing_file) {
      missing = AddFile("missing" + std::to_string(round), "", FILE_STATE_FULL);
      // Deleted after registration, so the thread is asked to open a path that no longer exists.
      ASSERT_EQ(platform::CurrentFileSystem().Delete(missing), 0);
    }
    ++round;
    SetOpenFileBackup(c.open_file_backup);

    // The snapshot shows the file as it stood when the snapshot was taken.
    const VolumePath v = SplitVolumePath(busy);
    const std::string snapshot_folder = testing::Windows(data_.root().Under("snapshot"));
    // The busy file's volume-relative path placed under the snapshot folder holds different
    // content, so a snapshot read is told apart from a live one.
    testing::WriteFileOrDie(Posix(snapshot_folder + v.path), "snapshot content");
    platform::FakeShadowCopyService fake;
    fake.SetSnapshotFolder(GetMountPointForDevice(v.device), snapshot_folder);
    fake.SetCreationTime(777);
    // The fake fails at DoSnapshotSet with the error that the expected log line shows.
    if (c.service == Service::kFailing) fake.FailAt(platform::FakeShadowCopyService::Step::kDoSnapshotSet, 0x80004005);
    std::optional<platform::ScopedShadowCopyOverride> use_fake;
    // kPosix installs no override, so the service in place without a fake is used.
    if (c.service != Service::kPosix) use_fake.emplace(fake);

    BusyFiles fs(platform::PosixFileSystem());
    fs.busy.insert(busy);
    platform::ScopedFileSystemOverride use_fs(fs);
    testing::LogCapture log;
    // The previous round finished its queue, so each round needs a new one.
    queue_ = std::make_unique<PreparedFileQueue>();

    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(details_[busy].flags, c.flags);
    EXPECT_TRUE(log.Contains(std::string(c.line))) << c.line;
    std::map<std::string, PreparedFile> queued = Queued();
    // The busy file is queued only when its flags include HISTORY_ENCODED.
    EXPECT_EQ(queued.count(busy), (c.flags & HISTORY_ENCODED) == HISTORY_ENCODED ? 1u : 0u);
    if (queued.count(busy)) {
      EXPECT_EQ(Content(queued[busy], true), "snapshot content");
      // The read time is the fake's creation time set above, not the time of the read.
      EXPECT_EQ(queued[busy].read_time, 777);
      EXPECT_EQ(fake.GetRecord().completed, 1);
    }
    if (c.missing_file && c.open_file_backup) {
      EXPECT_EQ(details_[missing].flags, HISTORY_FAILED);
    }
    if (c.service == Service::kFailing) {
      EXPECT_EQ(fake.GetRecord().aborted, 1);
    }
    // The client's files are queued in every case, whatever happened to the changed ones.
    EXPECT_EQ(queued.count("simple.map"), 1u);
  }
}

TEST_F(PrepareThreadTest, NotesWhoCouldReadEachFileAndReadsNothingThroughAUserLink) {
  // Giving files to other users with chown needs root.
  if (geteuid() != 0) GTEST_SKIP() << "files of other users need root";
  const std::string shared = AddFile("shared.txt", "for the group", FILE_STATE_FULL);
  ASSERT_EQ(chown(Posix(shared).c_str(), 1234, 2345), 0);
  ASSERT_EQ(chmod(Posix(shared).c_str(), 0640), 0);
  // An ACL may deny someone what the bits give all: the file is then its owner's alone.
  const std::string denied = AddFile("denied.txt", "not for one member", FILE_STATE_FULL);
  ASSERT_EQ(chown(Posix(denied).c_str(), 1234, 2345), 0);
  ASSERT_EQ(chmod(Posix(denied).c_str(), 0644), 0);
  // User 65534 is denied by ACL even though mode 0644 lets others read.
  ASSERT_TRUE(testing::DenyUserByAcl(Posix(denied), 65534));
  // Opens the folders above the files to others, so the shared file's rights can show others may
  // pass.
  for (const char* folder : {"", "home", "home/user"}) {
    ASSERT_EQ(chmod(data_.root().Under(folder).c_str(), 0755), 0);
  }
  // A member's folder whose sub-folder became a link to a folder of root's.
  const std::string member = data_.root().Under("home/user/member");
  const std::string secret = data_.root().Under("home/secret");
  testing::WriteFileOrDie(secret + "/b.txt", "root's own");
  ASSERT_EQ(mkdir(member.c_str(), 0755), 0);
  ASSERT_EQ(chown(member.c_str(), 65534, 65534), 0);
  // The link sits in a folder owned by 65534 and points at a folder of root's. Both the folder and
  // the link are owned by 65534, and lchown changes the link itself.
  ASSERT_EQ(symlink(secret.c_str(), (member + "/docs").c_str()), 0);
  ASSERT_EQ(lchown((member + "/docs").c_str(), 65534, 65534), 0);
  const std::string behind = testing::Windows(member + "/docs/b.txt");
  changes_.insert(behind);
  details_[behind];
  states_[behind] = FILE_STATE_FULL;

  testing::LogCapture log;
  // The file behind the link makes the run fail to open.
  EXPECT_EQ(Run(), RESULT_OPEN_FAILED);
  std::map<std::string, PreparedFile> queued = Queued();
  ASSERT_TRUE(queued[shared].read_rights.has_value());
  EXPECT_EQ(*queued[shared].read_rights, (ReadRights{1234, 2345, 0640, true}));
  ASSERT_TRUE(queued[denied].read_rights.has_value());
  // With the ACL denial, the recorded mode drops to 0600 even though the file's bits are 0644.
  EXPECT_EQ(*queued[denied].read_rights, (ReadRights{1234, 2345, 0600, true}));
  EXPECT_FALSE(queued["simple.map"].read_rights.has_value());
  // Not sent this time (its state stays for the next run), never replaced by root's file.
  EXPECT_EQ(queued.count(behind), 0u);
  EXPECT_EQ(details_[behind].flags, HISTORY_FAILED);
  EXPECT_TRUE(log.Contains("Error: Failed to open file for backup: (40: " + behind + ")"));
}

// Whether others may pass the folders on a file's way is judged at its open and again once it
// is read, however long the run has held them: a member closing a folder two above the files
// (its bits, or an ACL) while the first is read and opening it again while the second is read
// leaves both their owners' alone; the third, read with the folder open, is not.
TEST_F(PrepareThreadTest, AFolderClosedWhileFilesAreOpenedAndReadCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "ACLs of other users need root";
  std::filesystem::create_directories(data_.root().Under("home/user/sub"));
  for (const char* folder : {"", "home", "home/user"}) {
    ASSERT_EQ(chmod(data_.root().Under(folder).c_str(), 0755), 0);
  }
  const std::string home = data_.root().Under("home");
  struct Closing {
    const char* how;
    std::function<bool()> close;
    std::function<bool()> reopen;
  };
  const Closing closings[] = {
      {"0700", [&] { return chmod(home.c_str(), 0700) == 0; },
       [&] { return chmod(home.c_str(), 0755) == 0; }},
      {"an ACL", [&] { return testing::DenyUserByAcl(home, 65534); },
       [&] { return removexattr(home.c_str(), "system.posix_acl_access") == 0; }},
  };
  for (const Closing& closing : closings) {
    SCOPED_TRACE(closing.how);
    platform::HeldFolderScope held;  // as a run holds them, from its scans on
    changes_.clear();
    queue_ = std::make_unique<PreparedFileQueue>();
    for (const char* name : {"sub/a.txt", "sub/b.txt", "sub/c.txt"}) {
      platform::FileInfo info;
      // Each file is stat'ed through the walk inside the held scope, before the thread runs.
      ASSERT_EQ(platform::CurrentFileSystem().StatWalked(AddFile(name, name, FILE_STATE_FULL),
                                                         &info),
                0);
    }
    // Each file's state is asked for once it is open, before it is read.
    std::vector<std::string> opened;
    PrepareThread::Environment env = Environment();
    // With a single worker the files are opened one after another, so the callback's counter sees
    // them in order without races.
    env.workers = 1;
    env.file_state = [&](const std::string& path) {
      opened.push_back(path);
      // Closes the folder on the first open and reopens it on the second; the third open sees it
      // open.
      if (opened.size() == 1) {
        EXPECT_TRUE(closing.close());
      } else if (opened.size() == 2) {
        EXPECT_TRUE(closing.reopen());
      }
      return FILE_STATE_FULL;
    };
    PrepareThread thread(Changes(), *queue_, details_, &status_, &key_, env);
    ASSERT_TRUE(thread.Start());
    thread.Join();
    EXPECT_EQ(thread.GetExitCode(), RESULT_OK);
    std::map<std::string, PreparedFile> queued = Queued();
    ASSERT_EQ(opened.size(), 3u);
    for (size_t i = 0; i < opened.size(); ++i) {
      ASSERT_TRUE(queued[opened[i]].read_rights.has_value()) << opened[i];
      // Only the third file, opened and read with the folder open, may be passed by others.
      EXPECT_EQ(queued[opened[i]].read_rights->others_may_pass, i == 2) << opened[i];
    }
  }
}

TEST_F(PrepareThreadTest, StopsWhileWaitingForRoomAndFinishesTheQueue) {
  // Filling the queue to its limit makes the thread's first Put wait for room.
  for (int i = 0; i < PreparedFileQueue::kMaxQueuedFiles; ++i) ASSERT_TRUE(queue_->Put(PreparedFile{}, false));
  AddFile("a", "content", FILE_STATE_FULL);
  PrepareThread thread(Changes(), *queue_, details_, &status_, &key_, Environment());
  ASSERT_TRUE(thread.Start());
  // Gives the thread time to reach that wait before the stop request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(thread.IsRunning());  // waiting for the sender
  thread.RequestStop();
  thread.Join();
  EXPECT_EQ(thread.GetExitCode(), RESULT_CANCELLED);
  EXPECT_TRUE(queue_->IsFinished());
  EXPECT_TRUE(TempFolderNames().empty());  // the file that found no room was removed
}

TEST_F(PrepareThreadTest, EndsWhenTheSenderIsGone) {
  // The queue is filled to its limit, as in the stop test, so the thread waits for room.
  for (int i = 0; i < PreparedFileQueue::kMaxQueuedFiles; ++i) ASSERT_TRUE(queue_->Put(PreparedFile{}, false));
  AddFile("a", "content", FILE_STATE_FULL);
  PrepareThread thread(Changes(), *queue_, details_, &status_, &key_, Environment());
  ASSERT_TRUE(thread.Start());
  // Abandon is not delayed; the exit code is expected to be cancelled whether the thread is
  // already waiting or not.
  queue_->Abandon();
  thread.Join();
  EXPECT_EQ(thread.GetExitCode(), RESULT_CANCELLED);
}

TEST_F(PrepareThreadTest, UnknownStateAndMissingDetailsAreReported) {
  // 7 is not a state the thread knows; the error names it.
  const std::string path = AddFile("odd", "x", 7);
  // Clearing details_ removes the entry AddFile created, which triggers the first error.
  details_ = HistoryDetails();
  testing::LogCapture log;
  EXPECT_EQ(Run(), RESULT_OPEN_FAILED);  // the file was not sent
  EXPECT_TRUE(log.Contains("Error: Unable to find a details entry for " + path));
  EXPECT_TRUE(log.Contains("Error: Bad backup type for file: (7: " + path + ")"));
  EXPECT_TRUE(log.Contains("Error: Failed to prepare file for backup: " + path));
  EXPECT_EQ(Queued().count(path), 0u);
}

// A full temporary folder: no file can be prepared, the client's own files neither. The thread
// fails (the run must not read as a success), nothing is queued, and the details say so.
TEST_F(PrepareThreadTest, FilesThatCannotBePreparedFailTheThread) {
  // Large enough for fragment files (smaller content stays in memory and needs no room).
  const std::string path = AddFile("a.txt", testing::RandomContent(70000, 5), FILE_STATE_FULL);
  struct Full : platform::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    // Every temp file creation fails with ENOSPC, while other operations are forwarded.
    int CreateTempFile(const std::string&, std::string*) override { return ENOSPC; }
  } full(platform::PosixFileSystem());
  platform::ScopedFileSystemOverride use(full);
  testing::LogCapture log;
  EXPECT_EQ(Run(), RESULT_OPEN_FAILED);
  EXPECT_EQ(details_[path].flags & HISTORY_FAILED, HISTORY_FAILED);
  std::map<std::string, PreparedFile> queued = Queued();
  EXPECT_EQ(queued.count(path), 0u);
  EXPECT_EQ(queued.size(), 2u);  // the client's own small files, in memory
  EXPECT_TRUE(log.Contains("Error: Failed to prepare file for backup: " + path));
}

// A tracked file whose change records cannot be read (a member holds the change database): it
// is left out with its records, never sent as an empty patch, and the thread does not succeed.
TEST_F(PrepareThreadTest, UnreadableChangeRecordsLeaveTheFileOut) {
  // A tracked file of 8192 bytes, next to a full file that must still be queued.
  const std::string path = AddFile("t.bin", std::string(8192, 't'), FILE_STATE_TRACKED);
  const std::string other = AddFile("o.bin", std::string(100, 'o'), FILE_STATE_FULL);
  // Marks its change records as incomplete, which the thread treats as unreadable.
  ranges_[path].complete = false;
  testing::LogCapture log;
  // The exit code is FILTER_DB_FAILED rather than RESULT_OK, even though the other file was sent.
  EXPECT_EQ(Run(), FILTER_DB_FAILED);
  std::map<std::string, PreparedFile> queued = Queued();
  EXPECT_EQ(queued.count(path), 0u);
  EXPECT_EQ(queued.count(other), 1u);
  EXPECT_EQ(details_[path].flags & HISTORY_FAILED, HISTORY_FAILED);
  EXPECT_TRUE(log.Contains("Error: Unable to read the recorded changes of " + path +
                           "; it is left for the next run"));
}

}  // namespace
}  // namespace zarn
