#include "platform/named_pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/system_root.h"
#include "platform/thread_wake.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

constexpr char kName[] = "\\\\.\\pipe\\zarntest";

TEST(PipeSocketPathTest, MapsPlainNamesAndRefusesOthers) {
  testing::TempRoot root;
  struct Case {
    std::string name;
    bool valid;
    std::string leaf;
  };
  const std::vector<Case> cases = {
      {"\\\\.\\pipe\\zarnbackup", true, "zarnbackup"},
      {"\\\\.\\PIPE\\zarnstatus", true, "zarnstatus"},
      {"\\\\.\\pipe\\", false, ""},
      {"\\\\.\\pipe\\.", false, ""},
      {"\\\\.\\pipe\\..", false, ""},
      {"\\\\.\\pipe\\a/b", false, ""},
      {"\\\\.\\pipe\\a\\b", false, ""},
      {std::string("\\\\.\\pipe\\a\0b", 12), false, ""},
      {"\\\\host\\pipe\\zarnbackup", false, ""},
      {"zarnbackup", false, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> path = PipeSocketPath(c.name);
    EXPECT_EQ(path.has_value(), c.valid) << c.name;
    if (path && c.valid) {
      EXPECT_EQ(*path, PipeFolder() + "/" + c.leaf);
      // Served by another user than root, the name lives in that user's own folder.
      EXPECT_EQ(PipeSocketPathFor(c.name, 1000), UserPipeFolder(1000) + "/" + c.leaf);
    }
  }
}

constexpr uint32_t kNobody = 65534;

// A process of "nobody" that does one piece of work, reports its outcome and then stays (with
// whatever it serves) until the object is destroyed. Start it before any thread of the test.
class NobodyProcess {
 public:
  explicit NobodyProcess(const std::function<int()>& work) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      char outcome = 9;
      if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0)
        outcome = static_cast<char>(work());
      if (write(ready[1], &outcome, 1) != 1) _exit(1);
      char byte;
      while (read(hold[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char outcome = 8;
    if (read(ready[0], &outcome, 1) == 1) outcome_ = outcome;
    close(ready[0]);
  }
  ~NobodyProcess() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // What the work returned; -1 when the process never reported.
  int outcome() const { return outcome_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int outcome_ = -1;
};

// Lets "nobody" walk from the temporary root down to folder (the root is private to its maker).
void OpenPathToNobody(const testing::TempRoot& root, const std::string& folder) {
  std::filesystem::create_directories(folder);
  for (std::string f = folder; f.size() >= root.path().size(); f = f.substr(0, f.rfind('/')))
    ASSERT_EQ(chmod(f.c_str(), 0755), 0) << f;
}

// Binds and listens on path with a plain socket, as any program could.
int ServeRawSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0)
    return 1;
  return 0;
}

struct ServedPipe {
  std::unique_ptr<PipeListener> listener;
  std::unique_ptr<PipeConnection> server;
  std::unique_ptr<PipeConnection> client;
};

ServedPipe Connect() {
  ServedPipe p;
  int error = -1;
  p.listener = PipeListener::Create(kName, &error);
  EXPECT_NE(p.listener, nullptr) << error;
  if (!p.listener) return p;
  p.client = OpenPipe(kName, &error);
  EXPECT_NE(p.client, nullptr) << error;
  p.server = p.listener->Accept({}, 5000, &error);
  EXPECT_NE(p.server, nullptr) << error;
  return p;
}

TEST(NamedPipeTest, RoundTripWithModesAndCredentials) {
  testing::TempRoot root;
  ServedPipe p = Connect();
  ASSERT_TRUE(p.server && p.client);

  struct stat st {};
  ASSERT_EQ(stat(p.listener->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(stat(PipeFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "never world-accessible";

  ASSERT_TRUE(p.client->WriteAll("hello", 5));
  char buffer[5];
  ASSERT_TRUE(p.server->ReadExact(buffer, 5));
  EXPECT_EQ(std::string(buffer, 5), "hello");
  ASSERT_TRUE(p.server->WriteAll("ok", 2));
  ASSERT_TRUE(p.client->ReadExact(buffer, 2));
  EXPECT_EQ(std::string(buffer, 2), "ok");

  for (PipeConnection* end : {p.server.get(), p.client.get()}) {
    std::optional<PeerCredentials> cred = end->GetPeerCredentials();
    ASSERT_TRUE(cred.has_value());
    EXPECT_EQ(cred->uid, static_cast<uint32_t>(geteuid()));
    EXPECT_EQ(cred->pid, static_cast<int32_t>(getpid()));
    EXPECT_EQ(PeerIsRoot(*end), geteuid() == 0);
    if (geteuid() == 0) {
      EXPECT_TRUE(PeerIsRootOrZarnMember(*end));
    }
  }
}

TEST(NamedPipeTest, CredentialCheckRefusesOrdinaryUser) {
  EXPECT_TRUE(CredentialsAreRootOrZarnMember({0, 0, 1}));
  // "nobody" is never meant to be in group zarn.
  EXPECT_FALSE(CredentialsAreRootOrZarnMember({65534, 65534, 1}));
  // An account that does not exist has no groups to consult.
  EXPECT_FALSE(CredentialsAreRootOrZarnMember({4000000001u, 4000000001u, 1}));
}

TEST(NamedPipeTest, OpenWithoutServerReportsFileNotFound) {
  testing::TempRoot root;
  int error = 0;
  EXPECT_EQ(OpenPipe(kName, &error), nullptr);
  EXPECT_EQ(error, kPipeErrorFileNotFound);
  EXPECT_EQ(OpenPipe("not a pipe name", &error), nullptr);
  EXPECT_EQ(error, kPipeErrorInvalidName);
}

TEST(NamedPipeTest, StaleSocketCountsAsNoServerAndIsReplaced) {
  testing::TempRoot root;
  std::string path;
  {
    auto listener = PipeListener::Create(kName);
    ASSERT_NE(listener, nullptr);
    path = listener->socket_path();
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "listener removes its socket";

  // A server that died leaves its socket file behind.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);

  int error = 0;
  EXPECT_EQ(OpenPipe(kName, &error), nullptr);
  EXPECT_EQ(error, kPipeErrorFileNotFound);
  auto listener = PipeListener::Create(kName, &error);
  ASSERT_NE(listener, nullptr) << error;
  EXPECT_NE(OpenPipe(kName), nullptr);
}

TEST(NamedPipeTest, CreateRefusesALiveServerAndClearsWhatElseSitsAtTheName) {
  testing::TempRoot root;
  auto first = PipeListener::Create(kName);
  ASSERT_NE(first, nullptr);
  int error = 0;
  EXPECT_EQ(PipeListener::Create(kName, &error), nullptr);
  EXPECT_EQ(error, kPipeErrorPipeBusy);

  // The folder is the server's own: a file left at a name is debris.
  testing::WriteFileOrDie(PipeFolder() + "/plainfile", "x");
  EXPECT_NE(PipeListener::Create("\\\\.\\pipe\\plainfile", &error), nullptr) << error;
  std::filesystem::create_directory(PipeFolder() + "/folder");
  EXPECT_EQ(PipeListener::Create("\\\\.\\pipe\\folder", &error), nullptr);
  EXPECT_EQ(error, kPipeErrorAlreadyExists);
}

// A folder of root's pipes that others could write (as an older installation made it) is
// taken back when root serves in it: what another user left at root's names goes, and from then
// on nobody else can make an entry there.
TEST(NamedPipeTest, NoOtherUserCanTakeRootsPipeNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempRoot root;
  OpenPathToNobody(root, PipeFolder());
  ASSERT_EQ(chmod(PipeFolder().c_str(), 01777), 0);
  const std::string folder = PipeFolder();
  NobodyProcess squatter([&folder] {
    if (symlink("/nonexistent", (folder + "/zarnbackup").c_str()) != 0) return 1;
    int fd = open((folder + "/zarnstatus").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return 2;
    close(fd);
    return ServeRawSocket(folder + "/zarnlogin") == 0 ? 0 : 3;
  });
  ASSERT_EQ(squatter.outcome(), 0);

  std::vector<std::unique_ptr<PipeListener>> served;
  for (const char* name : {"zarnbackup", "zarnstatus", "zarnlogin"}) {
    int error = 0;
    served.push_back(PipeListener::Create(std::string("\\\\.\\pipe\\") + name, &error));
    ASSERT_NE(served.back(), nullptr) << name << ": " << error;
    std::unique_ptr<PipeConnection> client = OpenPipe(std::string("\\\\.\\pipe\\") + name);
    ASSERT_NE(client, nullptr) << name;
    EXPECT_TRUE(PeerIsRoot(*client)) << name;
  }
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07022, 0u);
  NobodyProcess late([&folder] {
    return open((folder + "/zarnrestore").c_str(), O_CREAT | O_WRONLY, 0644) >= 0 ? 1 : 0;
  });
  EXPECT_EQ(late.outcome(), 0) << "another user could still make an entry";
}

// Another user's pipe is theirs alone: root reaches it by that user's name, with that user's
// rights, so a link the user leaves there leads nowhere the user could not go.
TEST(NamedPipeTest, AUsersPipeIsReachedAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempRoot root;
  const std::string runtime = root.Under("run/user/65534");
  OpenPathToNobody(root, runtime);
  ASSERT_EQ(chown(runtime.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  // Root's own server of the name, out of nobody's reach.
  std::unique_ptr<PipeListener> roots = PipeListener::Create(kName);
  ASSERT_NE(roots, nullptr);
  const std::string roots_socket = roots->socket_path();
  NobodyProcess user([&roots_socket] {
    static std::unique_ptr<PipeListener> own = PipeListener::Create(kName);
    if (!own || own->socket_path() != UserPipeFolder(kNobody) + "/zarntest") return 1;
    return symlink(roots_socket.c_str(), (UserPipeFolder(kNobody) + "/zarnlink").c_str()) == 0 ? 0 : 2;
  });
  ASSERT_EQ(user.outcome(), 0);

  int error = 0;
  std::unique_ptr<PipeConnection> to_user = OpenUserPipe(kName, kNobody, &error);
  ASSERT_NE(to_user, nullptr) << error;
  EXPECT_TRUE(PeerIsUser(*to_user, kNobody));
  std::unique_ptr<PipeConnection> to_root = OpenUserPipe(kName, 0);
  ASSERT_NE(to_root, nullptr);
  EXPECT_TRUE(PeerIsRoot(*to_root));
  EXPECT_EQ(OpenUserPipe("\\\\.\\pipe\\zarnlink", kNobody, &error), nullptr);
  EXPECT_EQ(error, kPipeErrorAccessDenied);
  EXPECT_EQ(OpenUserPipe(kName, 4000000001u, &error), nullptr);
  EXPECT_EQ(error, kPipeErrorAccessDenied);
}

TEST(NamedPipeTest, AcceptEndsOnTimeoutAndOnStop) {
  testing::TempRoot root;
  auto listener = PipeListener::Create(kName);
  ASSERT_NE(listener, nullptr);
  int error = 0;
  EXPECT_EQ(listener->Accept({}, 0, &error), nullptr);
  EXPECT_EQ(error, kPipeErrorTimeout);
  EXPECT_EQ(listener->Accept([] { return true; }, -1, &error), nullptr);
  EXPECT_EQ(error, kPipeErrorCancelled);

  // A client already waiting is taken even with no time to wait.
  auto client = OpenPipe(kName);
  ASSERT_NE(client, nullptr);
  EXPECT_NE(listener->Accept({}, 0, &error), nullptr);
}

TEST(NamedPipeTest, AcceptOnAThreadWithAWakeUp) {
  testing::TempRoot root;
  auto listener = PipeListener::Create(kName);
  ASSERT_NE(listener, nullptr);
  struct Case {
    const char* what;
    bool signal;      // the wake-up is signalled while Accept waits
    bool stop;        // the stop test is true from then on
    bool client;      // a client connects instead
    int64_t timeout;  // Accept's time limit
    bool accepted;
    int error;
  };
  const Case cases[] = {
      {"a client is taken", false, false, true, -1, true, kPipeErrorNone},
      {"the stop ends the wait", true, true, false, -1, false, kPipeErrorCancelled},
      {"a wake-up without a stop keeps waiting", true, false, false, 300, false,
       kPipeErrorTimeout},
  };
  for (const Case& c : cases) {
    ThreadWake wake;
    ASSERT_TRUE(wake.Valid());
    std::atomic<bool> stop{false};
    std::atomic<bool> waiting{false};
    std::unique_ptr<PipeConnection> accepted;
    int error = -1;
    std::thread server([&] {
      SetCurrentThreadWake(&wake);
      waiting = true;
      accepted = listener->Accept([&] { return stop.load(); }, c.timeout, &error);
      SetCurrentThreadWake(nullptr);
    });
    while (!waiting) std::this_thread::yield();
    std::unique_ptr<PipeConnection> client;
    if (c.client) client = OpenPipe(kName);
    if (c.stop) stop = true;
    if (c.signal) wake.Signal();
    server.join();
    EXPECT_EQ(accepted != nullptr, c.accepted) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// A client's wait for a place in a full queue, on a clock that moves only as the attempts wait:
// a 30 s wait costs the test nothing.
TEST(PipeConnectWaitTest, TriesAgainUntilTheServerTakesItOrItsTimeIsUp) {
  struct Case {
    const char* what;
    int64_t wait_ms;
    std::vector<int> reports;  // what the attempts report in turn; the last one repeats
    int stop_after;            // the stop test fires from this many attempts on (0: never)
    int result;
    size_t attempts;
    int64_t waited_ms;
  };
  const Case cases[] = {
      {"the queue stays full for the whole wait", 30000, {kPipeErrorPipeBusy}, 0,
       kPipeErrorPipeBusy, 300, 30000},
      {"a place comes on the third attempt", 30000,
       {kPipeErrorPipeBusy, kPipeErrorPipeBusy, kPipeErrorNone}, 0, kPipeErrorNone, 3, 200},
      {"nobody serves the name: at once", 30000, {kPipeErrorFileNotFound}, 0,
       kPipeErrorFileNotFound, 1, 0},
      {"no wait: one attempt, which does not wait", 0, {kPipeErrorPipeBusy}, 0,
       kPipeErrorPipeBusy, 1, 0},
      {"a wait shorter than a slice", 40, {kPipeErrorPipeBusy}, 0, kPipeErrorPipeBusy, 1, 40},
      {"the stop test ends the wait", 30000, {kPipeErrorPipeBusy}, 2, kPipeErrorCancelled, 2, 200},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    ScopedClockOverride use(clock);
    std::vector<int64_t> slices;
    PipeConnectWait wait{c.wait_ms, [&] { return c.stop_after > 0 && slices.size() >= static_cast<size_t>(c.stop_after); }};
    const int64_t start = clock.TickMs();
    const int result = ConnectWithin(wait, [&](int64_t slice_ms) {
      const int report = c.reports[std::min(slices.size(), c.reports.size() - 1)];
      slices.push_back(slice_ms);
      // A full queue is waited out in the kernel for the whole slice.
      if (report == kPipeErrorPipeBusy) clock.Advance(slice_ms);
      return report;
    });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(slices.size(), c.attempts) << c.what;
    EXPECT_EQ(clock.TickMs() - start, c.waited_ms) << c.what;
    for (int64_t slice : slices) EXPECT_LE(slice, kPipeConnectSliceMs) << c.what;
    if (c.wait_ms == 0) {
      EXPECT_EQ(slices.front(), 0) << c.what;
    }
  }
}

// Connects to path without waiting, as many times as its queue takes. The connections.
std::vector<std::unique_ptr<PipeConnection>> FillQueue(const std::string& path) {
  std::vector<std::unique_ptr<PipeConnection>> queued;
  int error = kPipeErrorNone;
  while (auto c = OpenSocketAt(path, &error, {0})) queued.push_back(std::move(c));
  EXPECT_EQ(error, kPipeErrorPipeBusy);
  return queued;
}

// While a server's queue of connecting clients is full, a client waits for a place within its
// time and gets in as the server takes the clients ahead; one that may not wait is told so at
// once, and a stop ends the wait.
TEST(NamedPipeTest, AClientWaitsForAPlaceInAFullQueue) {
  testing::TempRoot root;
  // A shared folder's socket has no root door: the one way in is the queue.
  const std::string path = root.Under("run/zarn/shared/queue");
  auto listener = PipeListener::CreateAt(path, nullptr, SocketFolder::kShared);
  ASSERT_NE(listener, nullptr);
  EXPECT_TRUE(listener->door_path().empty());
  std::vector<std::unique_ptr<PipeConnection>> queued = FillQueue(path);
  ASSERT_FALSE(queued.empty());

  int error = kPipeErrorNone;
  EXPECT_EQ(OpenSocketAt(path, &error, {0}), nullptr);
  EXPECT_EQ(error, kPipeErrorPipeBusy);
  EXPECT_EQ(OpenSocketAt(path, &error, {300}), nullptr);
  EXPECT_EQ(error, kPipeErrorPipeBusy);
  EXPECT_EQ(OpenSocketAt(path, &error, {60000, [] { return true; }}), nullptr);
  EXPECT_EQ(error, kPipeErrorCancelled);

  std::atomic<bool> waiting{false};
  std::unique_ptr<PipeConnection> late;
  std::thread client([&] {
    waiting = true;
    late = OpenSocketAt(path, &error, {60000});
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(listener->Accept({}, 0), nullptr);  // the first one queued leaves its place
  client.join();
  ASSERT_NE(late, nullptr) << error;
  ASSERT_TRUE(late->WriteAll("!", 1));
  // The late client is behind those queued before it.
  for (size_t i = 1; i < queued.size(); ++i) EXPECT_NE(listener->Accept({}, 5000), nullptr);
  std::unique_ptr<PipeConnection> last = listener->Accept({}, 5000);
  ASSERT_NE(last, nullptr);
  char byte = 0;
  EXPECT_TRUE(last->ReadExact(&byte, 1));
  EXPECT_EQ(byte, '!');
}

// Root's server also listens at a door that only root may enter: root's clients come in there,
// and are taken first, however full others keep the pipe's own queue.
TEST(NamedPipeTest, RootComesInThroughItsDoorWhileOthersFillTheQueue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempRoot root;
  OpenPathToNobody(root, PipeFolder());
  const std::string door_folder = root.Under("run/zarn/root-pipe");
  // A door folder left open to others is narrowed.
  ASSERT_TRUE(std::filesystem::create_directories(door_folder));
  ASSERT_EQ(chmod(door_folder.c_str(), 0755), 0);
  auto listener = PipeListener::Create(kName);
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(listener->door_path(), door_folder + "/zarntest");
  EXPECT_EQ(RootDoorPath(listener->socket_path()), listener->door_path());
  struct stat st {};
  ASSERT_EQ(stat(door_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(listener->door_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string door = listener->door_path();
  NobodyProcess outsider([&door] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, door.c_str());
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 1 : 0;
  });
  EXPECT_EQ(outsider.outcome(), 0) << "someone else than root came in at the door";

  // The queue of the pipe's own socket, full (a root client goes by the door: these connect
  // there as anyone else would).
  std::vector<int> queued;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, listener->socket_path().c_str());
  while (true) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  int error = kPipeErrorNone;
  std::unique_ptr<PipeConnection> roots = OpenPipe(kName, &error, {0});
  ASSERT_NE(roots, nullptr) << error;
  ASSERT_TRUE(roots->WriteAll("r", 1));
  std::unique_ptr<PipeConnection> first = listener->Accept({}, 0);
  ASSERT_NE(first, nullptr);
  char byte = 0;
  EXPECT_TRUE(first->ReadExact(&byte, 1));
  EXPECT_EQ(byte, 'r');
  EXPECT_TRUE(PeerIsRoot(*first));
  for (int fd : queued) close(fd);
}

TEST(NamedPipeTest, PeekSeesDataThenEndOfFile) {
  auto [a, b] = CreatePipePair();
  ASSERT_TRUE(a && b);
  size_t available = 99;
  ASSERT_TRUE(b->PeekAvailable(&available));
  EXPECT_EQ(available, 0u);
  ASSERT_TRUE(a->WriteAll("abc", 3));
  ASSERT_TRUE(b->PeekAvailable(&available));
  EXPECT_EQ(available, 3u);
  a->Close();
  // What was sent before the close is still there.
  ASSERT_TRUE(b->PeekAvailable(&available));
  EXPECT_EQ(available, 3u);
  char buffer[3];
  ASSERT_TRUE(b->ReadExact(buffer, 3));
  int error = 0;
  EXPECT_FALSE(b->PeekAvailable(&available, &error));
  EXPECT_EQ(error, kPipeErrorBrokenPipe);
  EXPECT_FALSE(b->ReadExact(buffer, 1, {}, &error));
  EXPECT_EQ(error, kPipeErrorBrokenPipe);
}

TEST(NamedPipeTest, WriteToGonePeerFailsWithoutSignal) {
  auto [a, b] = CreatePipePair();
  b.reset();
  int error = 0;
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  EXPECT_FALSE(a->WriteAll("x", 1, {}, &error));
  EXPECT_EQ(error, kPipeErrorBrokenPipe);
  a->Close();
  EXPECT_FALSE(a->IsOpen());
  EXPECT_FALSE(a->WriteAll("x", 1, {}, &error));
  EXPECT_EQ(error, kPipeErrorInvalidHandle);
}

TEST(NamedPipeTest, ReadExactGathersPiecesAndHonoursStop) {
  auto [a, b] = CreatePipePair();
  int error = 0;
  char buffer[8];
  EXPECT_FALSE(b->ReadExact(buffer, 1, [] { return true; }, &error));
  EXPECT_EQ(error, kPipeErrorCancelled);

  std::thread writer([&a = a] {
    a->WriteAll("abcd", 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->WriteAll("efgh", 4);
    a->WriteAll("ij", 2);
    a->Close();
  });
  ASSERT_TRUE(b->ReadExact(buffer, 8));
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  // The peer closes after two of the four bytes asked for.
  EXPECT_FALSE(b->ReadExact(buffer, 4, {}, &error));
  EXPECT_EQ(error, kPipeErrorBrokenPipe);
  writer.join();
}

TEST(NamedPipeTest, LargeWriteIsDeliveredWhole) {
  auto [a, b] = CreatePipePair();
  std::string payload(3 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string received(payload.size(), '\0');
  std::atomic<bool> read_ok{false};
  std::thread reader([&, &b = b] { read_ok = b->ReadExact(received.data(), received.size()); });
  EXPECT_TRUE(a->WriteAll(payload.data(), payload.size()));
  reader.join();
  EXPECT_TRUE(read_ok);
  EXPECT_EQ(received, payload);
}

TEST(NamedPipeTest, BlockedWriteEndsOnStop) {
  auto [a, b] = CreatePipePair();
  std::string payload(8 << 20, 'x');  // far more than the socket buffers hold
  int error = 0;
  int calls = 0;
  EXPECT_FALSE(a->WriteAll(payload.data(), payload.size(), [&] { return ++calls > 2; }, &error));
  EXPECT_EQ(error, kPipeErrorCancelled);
}

TEST(NamedPipeTest, ForwardingConnectionPassesCallsThrough) {
  auto [a, b] = CreatePipePair();
  struct FailingWrite : ForwardingPipeConnection {
    using ForwardingPipeConnection::ForwardingPipeConnection;
    bool WriteAll(const void*, size_t, const PipeStopTest& = {}, int* error = nullptr) override {
      if (error) *error = kPipeErrorBrokenPipe;
      return false;
    }
  } wrapped(*a);
  EXPECT_FALSE(wrapped.WriteAll("x", 1));
  EXPECT_TRUE(wrapped.IsOpen());
  ASSERT_TRUE(b->WriteAll("y", 1));
  char c;
  EXPECT_TRUE(wrapped.ReadExact(&c, 1));
  EXPECT_EQ(c, 'y');
}

}  // namespace
}  // namespace zarn::platform
