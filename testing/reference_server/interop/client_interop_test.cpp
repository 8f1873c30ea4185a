// The client's own encoder, digest and manifest code against the reference server's independent
// counterparts: whatever the client writes, the server must read the same way, and back.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "core/erasure_coder.h"
#include "core/manifest.h"
#include "core/sha0.h"
#include "server/digest.h"
#include "server/fragment_decoder.h"
#include "server/server_manifest.h"

namespace zarn {
namespace {

// ClientFragments cuts the content into blocks of 4608 bytes and encodes each with the client's
// dispersal coder, appending piece i of every block to fragment i. The do-while encodes at least
// once, so empty content still yields fragments. For 50001 bytes that is 11 blocks: ten of 4608
// bytes and a last one of 3921.
std::map<int, std::string> ClientFragments(const std::string& content) {
  auto setup = dispersal_setup_new(9, 3, 4608);
  std::map<int, std::string> fragments;
  size_t offset = 0;
  do {
    const size_t n = std::min<size_t>(4608, content.size() - offset);
    DispersalPieces pieces =
        dispersal_encode(*setup, reinterpret_cast<const uint8_t*>(content.data()) + offset, n);
    for (int i = 0; i < pieces.count(); ++i) {
      fragments[i].append(reinterpret_cast<const char*>(pieces.piece(i)), pieces.piece_length());
    }
    offset += n;
  } while (offset < content.size());
  return fragments;
}

TEST(ClientInteropTest, ServerRebuildsClientFragmentsAndAgreesOnDigests) {
  std::mt19937 rng(3);
  // The sizes cover empty content, a single byte, a short block, exactly one block, one byte past
  // a block, and many blocks.
  for (size_t size : {size_t{0}, size_t{1}, size_t{10}, size_t{4608}, size_t{4609}, size_t{50001}}) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    const auto fragments = ClientFragments(content);
    ASSERT_EQ(fragments.size(), 12u);
    for (int first = 0; first < 12; ++first) {
      auto nine = fragments;
      // Three fragments four places apart are dropped and nine are kept; with first = 9 the
      // dropped ones are 9, 1 and 5.
      for (int k = 0; k < 3; ++k) nine.erase((first + 4 * k) % 12);
      auto rebuilt = refserver::DecodeFragments(nine, static_cast<int64_t>(size));
      ASSERT_TRUE(rebuilt) << size << " " << first;
      EXPECT_EQ(*rebuilt, content) << size << " " << first;
    }
    // The client's Sha0 digest, put into hex, must equal the server's own Sha0Hex of the same
    // bytes.
    const auto digest = Sha0::Of(content.data(), content.size());
    EXPECT_EQ(refserver::ToHex(digest.data(), digest.size()), refserver::Sha0Hex(content));
  }
}

TEST(ClientInteropTest, HashChainAndManifestTextAgree) {
  Manifest client;
  refserver::ServerManifest server;
  const std::vector<std::string> fresh = {"C:\\a.txt", std::string(40, 'a')};
  const std::vector<std::string> known = {"C:\\b.txt", std::string(40, 'b'), "C:\\c", std::string(40, 'c')};
  // The hash chain is advanced once with lists of paths and 40-digit digests, then once with
  // nothing, and after each step it must equal the server's.
  ASSERT_TRUE(client.UpdateHash(&fresh, &known));
  server.AdvanceHash(fresh, known);
  EXPECT_EQ(client.GetHash(), server.hash());
  ASSERT_TRUE(client.UpdateHash(nullptr, nullptr));
  server.AdvanceHash({}, {});
  EXPECT_EQ(client.GetHash(), server.hash());

  client.SetUserText("USERS|alice");
  client.AddVersion("C:\\a.txt", FileVersion(1140000000, 1139990000, 1130000000, 1032, -1,
                                             std::string(40, 'd'), 1032, 0x20));
  client.AddVersion("C:\\a.txt", FileVersion(1140000100, 1140000050, 0, -1, 0,
                                             refserver::kEmptyHash, 0, 0));
  // The text must go client to server to client unchanged, and the hash must survive that trip.
  const std::string text = client.Write();
  auto parsed = refserver::ServerManifest::Parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Write(), text);
  auto back = ParseManifest(parsed->Write());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Write(), text);
  EXPECT_EQ(back->GetHash(), server.hash());
}

}  // namespace
}  // namespace zarn
