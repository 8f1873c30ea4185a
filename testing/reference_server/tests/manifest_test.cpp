/*
 * Pins ServerManifest's hash chain, text form and version choice to values computed directly;
 * Sha1Of hashes with OpenSSL's SHA-1 and hex-encodes the 20 bytes, so expected hashes do not come
 * from the manifest code.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "server/digest.h"
#include "server/server_manifest.h"

namespace zarn::refserver {
namespace {

std::string Sha1Of(const std::string& bytes) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return ToHex(out, sizeof out);
}

TEST(ServerManifestTest, HashChainFeedsOldHashThenNewThenKnownPairs) {
  ServerManifest m;
  EXPECT_EQ(m.hash(), kEmptyHash);
  const std::string d1(40, '1'), d2(40, '2');
  m.AdvanceHash({"C:\\a.txt", d1}, {"C:\\b.txt", d2});
  // The chain hashes the old hash, then the new list, then the known list, joined with no
  // separators: here SHA-1 of kEmptyHash, "C:\a.txt", d1, "C:\b.txt" and d2.
  const std::string first = Sha1Of(std::string(kEmptyHash) + "C:\\a.txt" + d1 + "C:\\b.txt" + d2);
  EXPECT_EQ(m.hash(), first);
  m.AdvanceHash({}, {});
  // With both lists empty only the old hash is hashed.
  EXPECT_EQ(m.hash(), Sha1Of(first));
  m.set_hash("");
  m.AdvanceHash({"x"}, {});
  // An empty old hash adds nothing, so the result is the SHA-1 of "x" alone.
  EXPECT_EQ(m.hash(), Sha1Of("x"));
}

TEST(ServerManifestTest, WritesAndParsesTheTextForm) {
  EXPECT_EQ(ServerManifest().Write(), "USER\n_hash|" + std::string(kEmptyHash) + "\n\n\nFILES\n");

  const std::string text =
      "USER\nUSERS|alice\n_hash|0123456789012345678901234567890123456789\n\n\nFILES\n"
      "C:\\a.txt\n1140000000:1139990000:1130000000:1032:-1:" + std::string(40, 'd') + ":1032:40\n"
      "1140000100:1139990000:0:-1:0:" + kEmptyHash + ":0:0\n\n";
  auto m = ServerManifest::Parse(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->hash(), "0123456789012345678901234567890123456789");
  EXPECT_EQ(m->user_text(), "USERS|alice\n");
  ASSERT_NE(m->Versions("C:\\a.txt"), nullptr);
  EXPECT_EQ(m->Versions("C:\\a.txt")->size(), 2u);
  EXPECT_EQ(m->Versions("C:\\a.txt")->front().attributes, 0x20u);
  // Writing the parsed manifest gives back the exact input text, both version lines included.
  EXPECT_EQ(m->Write(), text);
}

TEST(ServerManifestTest, VersionLineFieldCounts) {
  // A six-field line is accepted with creation time and attributes left at zero; nine fields are
  // refused, alone and inside a whole manifest.
  auto six = ParseVersionLine("5:6:100:-1:abc:100");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->backup_time, 5u);
  EXPECT_EQ(six->creation_time, 0u);
  EXPECT_EQ(six->size, 100);
  EXPECT_EQ(six->attributes, 0u);
  EXPECT_FALSE(ParseVersionLine("1:2:3:4:5:6:7:8:9"));
  EXPECT_FALSE(ServerManifest::Parse("USER\n_hash|x\n\n\nFILES\nC:\\x\n1:2:3:4:5:6:7:8:9\n\n"));
}

TEST(ServerManifestTest, SelectVersionByBackupTime) {
  ServerManifest m;
  VersionRecord v;
  v.digest = std::string(40, 'a');
  v.size = 10;
  v.backup_time = 100;
  m.AddVersion("p", v);
  v.backup_time = 200;
  v.size = -1;  // deleted at 200
  m.AddVersion("p", v);
  v.backup_time = 300;
  v.size = 12;
  m.AddVersion("p", v);
  struct Case {
    uint32_t when;
    std::optional<size_t> index;
  } cases[] = {{0, 2}, {50, std::nullopt}, {100, 0}, {150, 0}, {250, std::nullopt}, {300, 2}, {999, 2}};
  // With backups at 100, 200 (a deletion) and 300: time 0 picks the latest, index 2; 50 is before
  // any backup; 100 and 150 pick index 0; 250 falls on the deletion and gives none; 300 and later
  // pick index 2.
  for (const Case& c : cases) EXPECT_EQ(m.SelectVersion("p", c.when), c.index) << c.when;
  EXPECT_EQ(m.SelectVersion("absent", 0), std::nullopt);
}

}  // namespace
}  // namespace zarn::refserver
