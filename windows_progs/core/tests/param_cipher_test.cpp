/*
 * Checks the enciphering of stored settings: the text is enciphered with Blowfish-CBC under the
 * installation's parameter key and IV, must match what OpenSSL's own cipher produces, and is
 * stored in the registry as binary data padded to whole 8-byte blocks. Empty text is stored as an
 * empty string value. Undecipherable data gives back the caller's default, clears ok and logs an
 * error. Without the key file, nothing is enciphered or deciphered, and the clear text never
 * reaches the log.
 */
#include "core/param_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "core/install_paths.h"
#include "core/param_store.h"
#include "key_file_fixture.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using zarn::testing::FixedInstallKeys;
using zarn::testing::KeyFileFixture;
using zarn::testing::LogCapture;

// Blowfish-CBC through the generic cipher interface (its default 16-byte key), in a library
// context of its own so that the legacy provider stays out of the rest of the process.
std::optional<std::vector<uint8_t>> EvpEncipher(const std::string& key, const std::string& iv,
                                                const std::string& text) {
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(ctx, "default");
  // Blowfish is fetched only when the legacy provider loaded. Otherwise the result stays empty,
  // and callers skip the comparison.
  EVP_CIPHER* cipher = legacy ? EVP_CIPHER_fetch(ctx, "BF-CBC", nullptr) : nullptr;
  std::optional<std::vector<uint8_t>> result;
  if (cipher) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The extra 8 bytes leave room for one block of padding, the most that EncryptFinal can add.
    std::vector<uint8_t> out(text.size() + 8);
    int n1 = 0, n2 = 0;
    if (EVP_EncryptInit_ex(c, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
        EVP_EncryptUpdate(c, out.data(), &n1, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) == 1 &&
        EVP_EncryptFinal_ex(c, out.data() + n1, &n2) == 1) {
      // The ciphertext length is the bytes from Update plus the padding block from Final.
      out.resize(static_cast<size_t>(n1 + n2));
      result = out;
    }
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
  }
  // Providers are unloaded before the context that owns them is freed.
  if (legacy) OSSL_PROVIDER_unload(legacy);
  if (deflt) OSSL_PROVIDER_unload(deflt);
  OSSL_LIB_CTX_free(ctx);
  return result;
}

class ParamCipherTest : public ::testing::Test {
 protected:
  // Every test starts with the same fixed keys written, so the ciphertexts are repeatable.
  void SetUp() override { fixture_.WriteInstallKeys(FixedInstallKeys()); }
  platform::RegType StoredType(const std::string& name) {
    // The dereference assumes the value was stored just before.
    return platform::CurrentRegistry().QueryValue(GetParamsPath(), name)->type;
  }
  KeyFileFixture fixture_;
};

TEST_F(ParamCipherTest, CiphertextIsThatOfTheGenericBlowfishCbcCipher) {
  const InstallKeys keys = FixedInstallKeys();
  // The texts sit around the 8-byte block size (empty, 7 and 8 bytes) and include multibyte UTF-8.
  for (std::string text : {"", "a", "1234567", "12345678", "user@example.com ünïcode"}) {
    std::optional<std::vector<uint8_t>> reference = EvpEncipher(keys.param_key, keys.param_iv, text);
    if (!reference) GTEST_SKIP() << "no legacy provider to compare with";
    EXPECT_EQ(EncipherParamText(text), reference) << text;
    EXPECT_EQ(DecipherParamBytes(*reference), text);
  }
}

TEST_F(ParamCipherTest, StoredLengthIsTheNextWholeBlock) {
  struct Case {
    std::string text;
    size_t stored;
  } cases[] = {{"1234567", 8}, {"12345678", 16}, {"a", 8}, {std::string(17, 'x'), 24}};
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEncryptedParam("userinfo.password", c.text));
    EXPECT_EQ(StoredType("userinfo.password"), platform::RegType::kBinary);
    EXPECT_EQ(ReadParamBinary("userinfo.password")->size(), c.stored) << c.text;
    EXPECT_EQ(GetEncryptedParam("userinfo.password", "dflt"), c.text);
  }
}

TEST_F(ParamCipherTest, EmptyTextIsAnEmptyStringValueAndReadsBackEmpty) {
  ASSERT_TRUE(SetEncryptedParam("userinfo.username", ""));
  // Empty text is not enciphered and is stored as a string value, not a binary one.
  EXPECT_EQ(StoredType("userinfo.username"), platform::RegType::kString);
  bool ok = false;
  EXPECT_EQ(GetEncryptedParam("userinfo.username", "dflt", &ok), "");
  EXPECT_TRUE(ok);
  // A missing value is not an error: the default comes back and ok stays true.
  EXPECT_EQ(GetEncryptedParam("missing", "dflt", &ok), "dflt");
  EXPECT_TRUE(ok);
}

TEST_F(ParamCipherTest, UndecipherableValueGivesTheDefaultAndAnError) {
  LogCapture log;
  bool ok = true;
  // 12 bytes is not a multiple of the 8-byte block, so deciphering must fail.
  WriteParamBinary("userinfo.password", std::vector<uint8_t>(12, 0x41));  // not whole blocks
  EXPECT_EQ(GetEncryptedParam("userinfo.password", "dflt", &ok), "dflt");
  EXPECT_FALSE(ok);
  // Written with another key: the padding check fails.
  std::string other_key = "fedcba9876543210" + std::string(40, 'Z');
  std::optional<std::vector<uint8_t>> foreign = EvpEncipher(other_key, "31415926", "secret");
  if (foreign) {
    // This precondition makes sure the value written next really fails to decipher under the
    // fixture's key.
    ASSERT_FALSE(DecipherParamBytes(*foreign).has_value());
    WriteParamBinary("userinfo.password", *foreign);
    EXPECT_EQ(GetEncryptedParam("userinfo.password", "dflt", &ok), "dflt");
    EXPECT_FALSE(ok);
  }
  EXPECT_TRUE(log.Contains("Error: The enciphered setting userinfo.password cannot be deciphered"));
}

TEST(ParamCipherNoKeysTest, WithoutTheKeyFileNothingIsReadOrWrittenAndItIsLogged) {
  KeyFileFixture fixture;  // no key file written
  LogCapture log;
  EXPECT_FALSE(SetEncryptedParam("userinfo.password", "hunter22"));
  // A failed store must not fall back to writing the clear text.
  EXPECT_FALSE(ReadParamBinary("userinfo.password").has_value());  // no clear text either

  WriteParamBinary("userinfo.password", std::vector<uint8_t>(16, 1));
  bool ok = true;
  EXPECT_EQ(GetEncryptedParam("userinfo.password", "dflt", &ok), "dflt");
  EXPECT_FALSE(ok);
  // Empty text needs no cipher, so clearing the value still works without the keys.
  EXPECT_TRUE(SetEncryptedParam("userinfo.password", ""));  // clearing needs no key

  EXPECT_TRUE(log.Contains("Error: Cannot read the key file"));
  EXPECT_TRUE(log.Contains(
      "Error: Cannot store the enciphered setting userinfo.password: the installation keys are "
      "unavailable"));
  EXPECT_TRUE(log.Contains(
      "Error: Cannot read the enciphered setting userinfo.password: the installation keys are "
      "unavailable"));
  // The secret passed to SetEncryptedParam must appear in no log line.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("hunter22"), std::string::npos);
}

}  // namespace
}  // namespace zarn
