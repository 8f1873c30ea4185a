// Accounts, machines, manifests and stored contents on disk below one data folder:
//   accounts/<user hash>/account                     "password <hash>", "quota <KB>", "encryption <n>"
//   accounts/<user hash>/machines/<id>/machine       "alias <text>", "encryption <n>"
//   accounts/<user hash>/machines/<id>/manifest      manifest text (absent until the first commit)
//   accounts/<user hash>/machines/<id>/manifest.journal  batches committed since (ManifestStore)
//   accounts/<user hash>/store/<digest>              one stored content: its stored size and its
//                                                    fragments in one file (content_file.h)
// Nothing else reads or writes the store's files: tests go through the calls below.
// Callers may use it from any thread. Manifests stay in memory once read (ManifestStore); so
// does the space an account uses, once counted.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

  bool HasContent(const std::string& user_hash, const std::string& digest);
  // Writes the fragments of a content, normally all twelve (replacing an earlier copy whole).
  // The content appears at once, complete, or not at all.
  bool StoreFragments(const std::string& user_hash, const std::string& digest, int64_t stored_size,
                      const std::map<int, std::string>& fragments);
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
  void RemoveCutShortWrites();
  std::string AccountFolder(const std::string& user_hash) const;
  std::string MachineFolder(const std::string& user_hash, const std::string& machine_id) const;

  std::mutex mutex_;
  std::string root_;
  ManifestStore manifests_;
  std::map<std::string, int64_t> space_used_;  // by user hash, once counted
};

// Writes all of content to fd and closes it; false when either fails.
bool WriteAndClose(int fd, const std::string& content);
// Writes a file through a temporary name and a rename; false on any failure.
bool WriteFileAtomic(const std::string& path, const std::string& content);
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace zarn::refserver
