/*
 * Tests PosixFileSystem through Windows-form paths. The helper W turns a name in the temporary
 * folder into the path each call takes, while P gives the POSIX path used to set files up and to
 * check them with plain system calls. The cases cover how stat results map to attributes, setting
 * times, owner and mode, open options and refused file kinds, listings with mapped names, and
 * rename and delete. They also cover moves across devices, temp files, overrides through
 * ForwardingFileSystem, and free space.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

using ::zarn::testing::ReadFileOrDie;
using ::zarn::testing::TempRoot;
using ::zarn::testing::WriteFileOrDie;

class FileSystemTest : public ::testing::Test {
 protected:
  // Windows-form path of a name in the test folder.
  std::string W(const std::string& name) const {
    std::string folder = *ToWindowsPath(root_.path());
    return name.empty() ? folder : folder + "\\" + name;
  }
  std::string P(const std::string& name) const { return root_.path() + "/" + name; }

  TempRoot root_;
  FileSystem& fs_ = PosixFileSystem();
};

TEST_F(FileSystemTest, StatMapsKindsToAttributes) {
  WriteFileOrDie(P("plain.txt"), "12345");
  WriteFileOrDie(P("locked.txt"), "");
  chmod(P("locked.txt").c_str(), 0444);
  WriteFileOrDie(P(".profile"), "");
  std::filesystem::create_directory(P("folder"));
  // A relative link whose target text, plain.txt, is 9 bytes long; that is the size reported when
  // the link is not followed.
  symlink("plain.txt", P("link").c_str());
  mkfifo(P("fifo").c_str(), 0600);
  // A bound Unix socket gives stat a socket entry; addr is zero-filled, so the copied path keeps a
  // terminator as long as the size check passes.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = P("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Expected mapping: a regular file is Archive, mode 0444 adds ReadOnly, a leading dot adds
  // Hidden, a folder is Directory alone, an unfollowed link is ReparsePoint, and FIFOs and sockets
  // are Device.
  struct Case {
    const char* name;
    bool follow;
    uint32_t attributes;
    int64_t size;
  } cases[] = {
      {"plain.txt", false, kAttrArchive, 5},
      {"locked.txt", false, kAttrArchive | kAttrReadOnly, 0},
      {".profile", false, kAttrArchive | kAttrHidden, 0},
      {"folder", false, kAttrDirectory, 0},
      {"link", false, kAttrReparsePoint, 9},
      {"link", true, kAttrArchive, 5},
      {"fifo", false, kAttrDevice, 0},
      {"sock", false, kAttrDevice, 0},
  };
  for (const Case& c : cases) {
    FileInfo info;
    ASSERT_EQ(fs_.Stat(W(c.name), c.follow, &info), 0) << c.name;
    EXPECT_EQ(info.attributes, c.attributes) << c.name << " follow " << c.follow;
    EXPECT_EQ(info.size, c.size) << c.name;
  }
  close(sock);

  FileInfo info;
  EXPECT_EQ(fs_.Stat(W("missing"), false, &info), ENOENT);
  // A path on drive D is refused with EINVAL rather than looked up.
  EXPECT_EQ(fs_.Stat("D:\\x", false, &info), EINVAL);
}

TEST_F(FileSystemTest, TimesOwnerAndMode) {
  WriteFileOrDie(P("f"), "x");
  FileTimes times;
  times.modification_time = 1'000'000'000;
  ASSERT_EQ(fs_.SetTimes(W("f"), times, false), 0);
  // With modification_time unset, the second call changes only the access time, and the first
  // value stays, as checked below.
  times.modification_time.reset();
  times.access_time = 4'000'000'000;  // beyond 2038
  ASSERT_EQ(fs_.SetTimes(W("f"), times, true), 0);
  FileInfo info;
  ASSERT_EQ(fs_.Stat(W("f"), false, &info), 0);
  EXPECT_EQ(info.modification_time, 1'000'000'000);
  // 4,000,000,000 exceeds 2^31 - 1, so it is read back whole only if times are carried in 64 bits.
  EXPECT_EQ(info.access_time, 4'000'000'000);
  // Where the file system has no creation time, it is reported as the modification time.
  if (!info.has_creation_time) {
    EXPECT_EQ(info.creation_time, info.modification_time);
  }

  ASSERT_EQ(fs_.SetMode(W("f"), 0604), 0);
  // An owner of -1 leaves the owner unchanged; only the group is set.
  ASSERT_EQ(fs_.SetOwner(W("f"), -1, getegid()), 0);
  ASSERT_EQ(fs_.Stat(W("f"), false, &info), 0);
  EXPECT_EQ(info.mode, 0604u);
  EXPECT_EQ(info.group, getegid());
  symlink("f", P("l").c_str());
  EXPECT_NE(fs_.SetMode(W("l"), 0600), 0);  // a link's target is never changed through it
  ASSERT_EQ(fs_.Stat(W("f"), false, &info), 0);
  EXPECT_EQ(info.mode, 0604u);
}

TEST_F(FileSystemTest, OpenReadWriteAndOptions) {
  OpenOptions create;
  create.access = FileAccess::kReadWrite;
  create.disposition = FileDisposition::kCreateNew;
  create.create_mode = 0664;  // exact, whatever the umask
  std::unique_ptr<File> f;
  ASSERT_EQ(fs_.Open(W("data"), create, &f), 0);
  ASSERT_EQ(f->Write("hello world", 11), 0);
  // Truncating "hello world" (11 bytes) to 5 leaves "hello"; reading from offset 1 gives the 4
  // bytes "ello".
  ASSERT_EQ(f->Truncate(5), 0);
  ASSERT_EQ(f->Seek(1), 0);
  char buf[16];
  size_t got = 0;
  ASSERT_EQ(f->Read(buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "ello");
  FileInfo info;
  ASSERT_EQ(f->Stat(&info), 0);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.mode, 0664u);
  EXPECT_EQ(f->Close(), 0);
  // A second Close reports EBADF instead of closing again.
  EXPECT_EQ(f->Close(), EBADF);
  // kCreateNew fails with EEXIST once the file exists.
  EXPECT_EQ(fs_.Open(W("data"), create, &f), EEXIST);

  OpenOptions append;
  append.access = FileAccess::kWrite;
  append.disposition = FileDisposition::kOpenAlways;
  append.append = true;
  ASSERT_EQ(fs_.Open(W("data"), append, &f), 0);
  // In append mode each write goes to the end whatever the position, so seeking to 0 still yields
  // "hello!".
  ASSERT_EQ(f->Seek(0), 0);
  ASSERT_EQ(f->Write("!", 1), 0);
  f.reset();
  EXPECT_EQ(ReadFileOrDie(P("data")), "hello!");

  OpenOptions always;
  always.access = FileAccess::kWrite;
  always.disposition = FileDisposition::kCreateAlways;
  // kCreateAlways empties an existing file.
  ASSERT_EQ(fs_.Open(W("data"), always, &f), 0);
  f.reset();
  EXPECT_EQ(ReadFileOrDie(P("data")), "");

  // Kinds that are refused, and a FIFO that must not block.
  mkfifo(P("fifo").c_str(), 0600);
  symlink("data", P("link").c_str());
  std::filesystem::create_directory(P("dir"));
  OpenOptions read;
  // Under default options a FIFO is refused with ENXIO and a folder with EISDIR; a link is
  // followed to its file unless no_follow is set, which gives ELOOP.
  EXPECT_EQ(fs_.Open(W("fifo"), read, &f), ENXIO);
  EXPECT_EQ(fs_.Open(W("dir"), read, &f), EISDIR);
  EXPECT_EQ(fs_.Open(W("missing"), read, &f), ENOENT);
  EXPECT_EQ(fs_.Open(W("link"), read, &f), 0);
  read.no_follow = true;
  EXPECT_EQ(fs_.Open(W("link"), read, &f), ELOOP);
  OpenOptions any;
  // With regular_only off the FIFO opens, and with no writer the read returns 0 bytes at once.
  any.regular_only = false;
  ASSERT_EQ(fs_.Open(W("fifo"), any, &f), 0);  // would hang without O_NONBLOCK
  ASSERT_EQ(f->Read(buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
}

TEST_F(FileSystemTest, HoldNoFoldersTellsOnlyFoldersWithoutSubFolders) {
  std::filesystem::create_directories(P("tell/parent/child"));
  std::filesystem::create_directories(P("tell/leaf"));
  WriteFileOrDie(P("tell/leaf/a.txt"), "");
  WriteFileOrDie(P("tell/file.txt"), "");
  std::filesystem::create_directory_symlink(P("tell/leaf"), P("tell/link"));

  // One answer per name, in order; only a folder known to have no sub-folders is true, while a
  // folder with a child, a file, a link and a missing name are all false.
  const std::vector<bool> none = fs_.HoldNoFolders(W("tell"), {"parent", "file.txt", "link", "missing", "leaf"});
  ASSERT_EQ(none.size(), 5u);
  EXPECT_EQ(std::vector<bool>(none.begin(), none.begin() + 4), std::vector<bool>(4, false));
  // Where the file system counts sub-folders in the link count, a leaf is told at once.
  struct statfs info {};
  ASSERT_EQ(statfs(P("tell").c_str(), &info), 0);
  // On ext4 and tmpfs a folder's link count is 2 plus its sub-folders, so leaf, which holds only a
  // file, has 2 and is told true; other file systems are not checked.
  if (info.f_type == EXT4_SUPER_MAGIC || info.f_type == TMPFS_MAGIC) {
    EXPECT_TRUE(none[4]);
  }
  // A missing parent folder gives false for each name, not an error.
  EXPECT_EQ(fs_.HoldNoFolders(W("nowhere"), {"leaf"}), std::vector<bool>{false});
  ForwardingFileSystem forwarding(fs_);
  // Through ForwardingFileSystem the same leaf is told false.
  EXPECT_EQ(forwarding.HoldNoFolders(W("tell"), {"leaf"}), std::vector<bool>{false});
}

TEST_F(FileSystemTest, ListFolderGivesEveryNameInWindowsForm) {
  std::filesystem::create_directory(P("list"));
  WriteFileOrDie(P("list/a.txt"), "");
  std::filesystem::create_directory(P("list/sub"));
  // The lone byte \xe9 is not valid UTF-8, and a colon is not allowed in Windows names; both come
  // back in the mapped spellings of the expected list.
  std::filesystem::create_directory(P("list/caf\xe9"));
  symlink("a.txt", P("list/ln").c_str());
  WriteFileOrDie(P("list/co:lon"), "");

  std::vector<DirEntry> entries;
  ASSERT_EQ(fs_.ListFolder(W("list"), &entries), 0);
  std::vector<std::pair<std::string, EntryKind>> got;
  for (const DirEntry& e : entries) got.emplace_back(e.name, e.kind);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, EntryKind>>{
                     {"a.txt", EntryKind::kFile},
                     {"caf\xEF\x83\xA9", EntryKind::kFolder},
                     {"co\xEF\x80\xBAlon", EntryKind::kFile},
                     {"ln", EntryKind::kLink},
                     {"sub", EntryKind::kFolder}}));
  // The listed names lead back to the files.
  for (const DirEntry& e : entries) {
    FileInfo info;
    // Stat on each listed name reaches its file, so each mapped spelling turns back into the bytes
    // on disk.
    EXPECT_EQ(fs_.Stat(W("list\\" + e.name), false, &info), 0) << e.name;
  }
  // A leaf folder is told as one whatever its name.
  EXPECT_EQ(fs_.HoldNoFolders(W("list"), {"caf\xEF\x83\xA9"}), fs_.HoldNoFolders(W("list"), {"sub"}));
  // Listing a regular file gives ENOTDIR.
  EXPECT_EQ(fs_.ListFolder(W("list\\a.txt"), &entries), ENOTDIR);

  // Walked, the folder gives the same names, and they lead back the same way, through a folder
  // whose name is mapped too.
  std::vector<DirEntry> walked;
  ASSERT_EQ(fs_.ListFolderWalked(W("list"), &walked), 0);
  std::vector<std::pair<std::string, EntryKind>> got_walked;
  for (const DirEntry& e : walked) got_walked.emplace_back(e.name, e.kind);
  std::sort(got_walked.begin(), got_walked.end());
  EXPECT_EQ(got_walked, got);
  for (const DirEntry& e : walked) {
    FileInfo info;
    EXPECT_EQ(fs_.StatWalked(W("list\\" + e.name), &info), 0) << e.name;
  }
  WriteFileOrDie(P("list/caf\xe9/in.txt"), "in");
  OpenOptions options;
  options.walk_from_root = true;
  std::unique_ptr<File> file;
  // Opening with walk_from_root through a folder given by its mapped name reaches the file inside
  // it.
  ASSERT_EQ(fs_.Open(W("list\\caf\xEF\x83\xA9\\in.txt"), options, &file), 0);
  char content[4] = {};
  size_t got_bytes = 0;
  ASSERT_EQ(file->Read(content, sizeof content, &got_bytes), 0);
  EXPECT_EQ(std::string(content, got_bytes), "in");

  EXPECT_EQ(PrintableName("ok \xC3\xA9"), "ok \xC3\xA9");
  // Valid UTF-8 passes unchanged, while a backslash, a control byte and a byte that is not valid
  // UTF-8 each become a hex \x escape.
  EXPECT_EQ(PrintableName("a\\b\x01\xff"), "a\\x5Cb\\x01\\xFF");
}

TEST_F(FileSystemTest, RenameDeleteAndFolders) {
  WriteFileOrDie(P("a"), "A");
  WriteFileOrDie(P("b"), "B");
  // Without overwrite, renaming onto an existing file gives EEXIST and changes nothing; with it, b
  // receives a's content and a is gone.
  EXPECT_EQ(fs_.Rename(W("a"), W("b"), false), EEXIST);
  ASSERT_EQ(fs_.Rename(W("a"), W("b"), true), 0);
  EXPECT_EQ(ReadFileOrDie(P("b")), "A");
  EXPECT_FALSE(std::filesystem::exists(P("a")));

  ASSERT_EQ(fs_.CreateFolders(W("x\\y\\z"), 0750), 0);
  // CreateFolders succeeds when every folder already exists and gives ENOTDIR when a component is
  // a file; CreateFolder on an existing folder gives EEXIST.
  EXPECT_EQ(fs_.CreateFolders(W("x\\y"), 0750), 0);
  EXPECT_EQ(fs_.CreateFolders(W("b\\c"), 0750), ENOTDIR);
  EXPECT_EQ(fs_.CreateFolder(W("x"), 0750), EEXIST);
  FileInfo info;
  ASSERT_EQ(fs_.Stat(W("x\\y\\z"), false, &info), 0);
  EXPECT_EQ(info.mode, 0750u);
  EXPECT_EQ(fs_.RemoveFolder(W("x\\y")), ENOTEMPTY);
  // Delete refuses folders with EISDIR; RemoveFolder removes only empty ones.
  EXPECT_EQ(fs_.Delete(W("x\\y\\z")), EISDIR);
  EXPECT_EQ(fs_.RemoveFolder(W("x\\y\\z")), 0);

  symlink("b", P("lb").c_str());
  ASSERT_EQ(fs_.Delete(W("lb")), 0);  // the link, not its target
  EXPECT_TRUE(std::filesystem::exists(P("b")));
  EXPECT_EQ(fs_.Delete(W("lb")), ENOENT);
}

TEST_F(FileSystemTest, RenameAcrossFileSystemsCopies) {
  struct stat shm {}, tmp {};
  // Skipped when /dev/shm is missing or on the same device as the test folder, since then the
  // rename would not cross file systems.
  if (stat("/dev/shm", &shm) != 0 || stat(root_.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  // mkdtemp fills in the six X's in place, in the string's own buffer.
  std::string other = "/dev/shm/zarnfs-XXXXXX";
  ASSERT_TRUE(mkdtemp(other.data()));
  std::string source = other + "/src";
  WriteFileOrDie(source, std::string(200000, 'q'));
  // Mode 0612 and modification time 1234567890 are set so the checks after the move show the copy
  // keeps both.
  chmod(source.c_str(), 0612);
  FileTimes times;
  times.modification_time = 1'234'567'890;
  ASSERT_EQ(fs_.SetTimes(*ToWindowsPath(source), times, true), 0);

  ASSERT_EQ(fs_.Rename(*ToWindowsPath(source), W("moved"), true), 0);
  EXPECT_FALSE(std::filesystem::exists(source));
  EXPECT_EQ(ReadFileOrDie(P("moved")), std::string(200000, 'q'));
  FileInfo info;
  ASSERT_EQ(fs_.Stat(W("moved"), false, &info), 0);
  EXPECT_EQ(info.mode, 0612u);
  EXPECT_EQ(info.modification_time, 1'234'567'890);

  WriteFileOrDie(source, "again");
  // Without overwrite an existing target gives EEXIST, and the source is kept.
  EXPECT_EQ(fs_.Rename(*ToWindowsPath(source), W("moved"), false), EEXIST);
  EXPECT_TRUE(std::filesystem::exists(source));
  std::filesystem::create_directory(other + "/dir");
  // A folder is not moved across devices; the rename reports EXDEV.
  EXPECT_EQ(fs_.Rename(*ToWindowsPath(other + "/dir"), W("dir"), true), EXDEV);
  for (const auto& e : std::filesystem::directory_iterator(root_.path()))  // no copies left over
    EXPECT_NE(e.path().filename().string().substr(0, 5), ".zarn");
  std::filesystem::remove_all(other);
}

TEST_F(FileSystemTest, TempFilesAndForwarding) {
  std::string first, second;
  // Two temp files in the same folder get different names.
  ASSERT_EQ(fs_.CreateTempFile(W(""), &first), 0);
  ASSERT_EQ(fs_.CreateTempFile(W(""), &second), 0);
  EXPECT_NE(first, second);
  std::string name = first.substr(first.rfind('\\') + 1);
  // 14 characters: zarn, six more, then .tmp, as the three checks show.
  EXPECT_EQ(name.size(), 14u);
  EXPECT_EQ(name.substr(0, 4), "zarn");
  EXPECT_EQ(name.substr(10), ".tmp");
  FileInfo info;
  ASSERT_EQ(fs_.Stat(first, false, &info), 0);
  // Made readable and writable by its owner only.
  EXPECT_EQ(info.mode, 0600u);
  EXPECT_EQ(fs_.CreateTempFile(W("missing"), &first), ENOENT);

  // Overrides only Delete; every other call goes on to fs_.
  struct FailingDelete : ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    int Delete(const std::string&) override { return EACCES; }
  } failing(fs_);
  // While use is in scope, CurrentFileSystem() returns failing, so Delete reports EACCES and the
  // file is still there for Stat.
  ScopedFileSystemOverride use(failing);
  EXPECT_EQ(CurrentFileSystem().Delete(second), EACCES);
  EXPECT_EQ(CurrentFileSystem().Stat(second, false, &info), 0);
}

// The room of the folder's file system as the C++ library tells it (which counts the blocks kept
// for root out of what is available too); a folder that is not there has none.
TEST_F(FileSystemTest, SpaceOfAFoldersFileSystem) {
  SpaceInfo info;
  ASSERT_EQ(fs_.Space(W(""), &info), 0);
  const std::filesystem::space_info expected = std::filesystem::space(root_.path());
  // Capacity must match exactly; only the available space may drift.
  EXPECT_EQ(info.capacity, static_cast<int64_t>(expected.capacity));
  // Others write meanwhile: within a few megabytes.
  EXPECT_NEAR(static_cast<double>(info.available), static_cast<double>(expected.available),
              64.0 * 1024 * 1024);
  EXPECT_GT(info.available, 0);
  EXPECT_LE(info.available, info.capacity);
  // A missing folder gives ENOENT.
  EXPECT_EQ(fs_.Space(W("missing"), &info), ENOENT);
}

}  // namespace
}  // namespace zarn::platform
