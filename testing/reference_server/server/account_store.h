// Accounts, machines, manifests and stored contents on disk below one data folder:
//   accounts/<user hash>/account                     "password <hash>", "quota <KB>", "encryption <n>"
//   accounts/<user hash>/machines/<id>/machine       "alias <text>", "encryption <n>"
//   accounts/<user hash>/machines/<id>/manifest      manifest text (absent until the first commit)
//   accounts/<user hash>/machines/<id>/manifest.journal  batches committed since (ManifestStore)
//   accounts/<user hash>/store/<digest>              one stored content: its stored size and its
//                                                    fragments in one file (content_file.h)
// Nothing else reads or writes the store's files: tests go through the calls below.
// Callers may use it from any thread. Manifests stay in memory once read (ManifestStore); so
// do the space an account uses, once counted, and the digests of its stored contents, read
// from its store folder at the first HasContent and kept up to date by StoreFragments.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/content_file.h"
#include "server/manifest_store.h"
#include "server/server_manifest.h"

namespace zarn::refserver {

struct Account {
  std::string user_hash;
  std::string password_hash;
  int64_t quota_kb = -1;  // -1: no quota reported
  int encryption = 2;     // given to newly registered machines; 2 = not set
};

struct Machine {
  std::string id;
  std::string alias;
  int encryption = 2;
};

enum class AuthResult { kOk, kNoUser, kBadPassword };

// A content being written, before it has its name (AccountStore::NewContent): its file, open
// for reading and writing, has no name or a temporary one. Dropping it drops the file.
class PendingContent {
 public:
  PendingContent(PendingContent&& other) noexcept;
  PendingContent& operator=(PendingContent&& other) noexcept;
  PendingContent(const PendingContent&) = delete;
  PendingContent& operator=(const PendingContent&) = delete;
  ~PendingContent();

  int fd() const { return fd_; }

 private:
  friend class AccountStore;
  PendingContent(int fd, std::string temp, std::string user_hash, std::string digest);
  void Drop();

  int fd_ = -1;
  std::string temp_;  // empty: the file has no name
  std::string user_hash_, digest_;
};

// An account as given on the command line or in an accounts file:
// "user:password:quota:encryption" (the password may contain ':').
struct AccountSpec {
  std::string user, password;
  int64_t quota_kb = -1;
  int encryption = 2;
};
bool ParseAccountSpec(const std::string& spec, AccountSpec* out);

// Names that become folder names: 40 hex digits, or a machine id of safe characters.
bool IsHexDigest(const std::string& text);
bool IsSafeMachineId(const std::string& text);

class AccountStore {
 public:
  // Removes what writes cut short by an earlier end of the server left in the stores.
  explicit AccountStore(std::string data_dir);
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // Creates or replaces an account from its plain user name and password.
  bool AddAccount(const std::string& user, const std::string& password, int64_t quota_kb,
                  int encryption);
  bool PutAccount(const Account& account);
  AuthResult Authenticate(const std::string& user_hash, const std::string& password_hash,
                          Account* account);

  std::optional<Machine> FindMachine(const std::string& user_hash, const std::string& machine_id);
  bool PutMachine(const std::string& user_hash, const Machine& machine);

  // nullopt when the machine has no manifest yet (or it cannot be read).
  std::optional<ServerManifest> LoadManifest(const std::string& user_hash,
                                             const std::string& machine_id);
  bool SaveManifest(const std::string& user_hash, const std::string& machine_id,
                    const ServerManifest& manifest);
  // The hash, the user text and the versions of `paths` only.
  std::optional<ServerManifest> LoadManifestPart(const std::string& user_hash,
                                                 const std::string& machine_id,
                                                 const std::vector<std::string>& paths);
  std::optional<std::string> ManifestHash(const std::string& user_hash,
                                          const std::string& machine_id);
  // ManifestStore::Commit on the machine's manifest: the new hash, or nullopt.
  std::optional<std::string> CommitBatch(const std::string& user_hash,
                                         const std::string& machine_id,
                                         const std::string& user_text,
                                         const std::vector<CommittedFile>& files);

  // An unknown digest costs no file access: the account's digests are held in memory. A known
  // one is looked up on disk all the same, so that a content gone from the folder is missing.
  bool HasContent(const std::string& user_hash, const std::string& digest);
  // Writes the fragments of a content, normally all twelve (replacing an earlier copy whole).
  // The content appears at once, complete, or not at all.
  bool StoreFragments(const std::string& user_hash, const std::string& digest, int64_t stored_size,
                      const std::map<int, std::string>& fragments);
  // The same a piece at a time, for contents too large to hold: a new file for the content
  // (nullopt when none can be made), written by the caller in the layout of content_file.h and
  // then given its name by PutContent, which replaces an earlier copy whole. False when that
  // fails; the pending file is dropped either way.
  std::optional<PendingContent> NewContent(const std::string& user_hash, const std::string& digest);
  bool PutContent(PendingContent pending, int64_t stored_size);
  // The fragments that are present, and the stored size; nullopt when the content is unknown.
  std::optional<std::map<int, std::string>> LoadFragments(const std::string& user_hash,
                                                          const std::string& digest,
                                                          int64_t* stored_size);
  // The content opened for reading a stretch at a time; nullopt when it is unknown. Contents
  // are replaced only by renaming, so what is opened here stays whole.
  std::optional<StoredContent> OpenContent(const std::string& user_hash, const std::string& digest);
  int64_t SpaceUsedBytes(const std::string& user_hash);

 private:
  std::string ContentPath(const std::string& user_hash, const std::string& digest) const;
  // A temporary name of this write's own beside the content's: several threads, or servers,
  // may store the same content at once.
  std::string TempPath(const std::string& user_hash, const std::string& digest) const;
  // With store_mutex_ held alone: moves the content written under temp to its name, then Stored.
  bool PutInPlace(const std::string& temp, const std::string& user_hash,
                  const std::string& digest, int64_t stored_size);
  // With store_mutex_ held: counts a content just put in place (`known`: it replaced one).
  void Stored(const std::string& user_hash, const std::string& digest, int64_t stored_size,
              bool known);
  void RemoveCutShortWrites();
  std::string AccountFolder(const std::string& user_hash) const;
  std::string MachineFolder(const std::string& user_hash, const std::string& machine_id) const;

  using DigestKey = std::array<uint8_t, 20>;
  struct DigestKeyHash {
    size_t operator()(const DigestKey& key) const;
  };
  using DigestIndex = std::unordered_set<DigestKey, DigestKeyHash>;
  static DigestKey KeyOf(const std::string& digest);
  // The account's index, read from its store folder the first time. known_mutex_ held.
  DigestIndex& IndexOf(const std::string& user_hash);

  std::mutex mutex_;  // account and machine files
  // Contents: shared while new ones are linked in or opened, alone while one is replaced or the
  // space of a store is counted.
  std::shared_mutex store_mutex_;
  std::atomic<bool> unnamed_files_{true};  // the data folder takes files without a name
  std::string root_;
  ManifestStore manifests_;
  // What is known of the stores in memory; held for no file work but an index's first reading.
  std::mutex known_mutex_;
  std::map<std::string, int64_t> space_used_;  // by user hash, once counted
  std::map<std::string, DigestIndex> indexes_;  // by user hash, once read
};

// Writes all of content to fd and closes it; false when either fails.
bool WriteAndClose(int fd, const std::string& content);
// Writes a file through a temporary name and a rename; false on any failure.
bool WriteFileAtomic(const std::string& path, const std::string& content);
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace zarn::refserver
