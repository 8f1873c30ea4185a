/*
 * Enciphers and deciphers parameter text with Blowfish-CBC, and reads and writes the result
 * through the parameter store. Each call loads the installation keys afresh through Setup into a
 * CipherSetup, whose destructor scrubs the key schedule and IV. Because every call gets a fresh
 * setup, each one starts CBC from the stored vector. GetEncryptedParam and SetEncryptedParam add
 * the empty-value rule and logging around the two cipher functions.
 */
#include "core/param_cipher.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <cstring>

#include "core/install_keys.h"
#include "core/log.h"
#include "core/param_store.h"

namespace zarn {
namespace {

// The key length a generic Blowfish-CBC cipher uses by default; the rest of the text is unused.
constexpr size_t kCipherKeyBytes = 16;
// Both the Blowfish block size and the IV length.
constexpr size_t kBlock = 8;

struct CipherSetup {
  BF_KEY schedule;
  unsigned char iv[kBlock];
  // Scrubs on every exit, including when Setup fails partway.
  ~CipherSetup() { OPENSSL_cleanse(this, sizeof *this); }
};

bool Setup(CipherSetup* setup) {
  std::optional<InstallKeys> keys = LoadInstallKeys();
  // A key longer than 16 bytes is accepted, but only its first 16 bytes are scheduled.
  if (!keys || keys->param_key.size() < kCipherKeyBytes || keys->param_iv.size() != kBlock)
    return false;
  BF_set_key(&setup->schedule, kCipherKeyBytes,
             reinterpret_cast<const unsigned char*>(keys->param_key.data()));
  std::memcpy(setup->iv, keys->param_iv.data(), kBlock);
  OPENSSL_cleanse(keys->param_key.data(), keys->param_key.size());
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> EncipherParamText(const std::string& text) {
  CipherSetup setup;
  if (!Setup(&setup)) return std::nullopt;
  // The padding is always 1 to 8 bytes. A 13-byte text gets 3 bytes of value 3 (16 in all); a
  // 16-byte text gets a whole block of 8s (24 in all).
  const size_t pad = kBlock - text.size() % kBlock;
  std::vector<uint8_t> plain(text.begin(), text.end());
  plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
  std::vector<uint8_t> out(plain.size());
  // BF_cbc_encrypt advances setup.iv in place, which is why the setup is not reused between calls.
  BF_cbc_encrypt(plain.data(), out.data(), static_cast<long>(plain.size()), &setup.schedule,
                 setup.iv, BF_ENCRYPT);
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

std::optional<std::string> DecipherParamBytes(const std::vector<uint8_t>& bytes) {
  // Malformed lengths are rejected before the keys are loaded.
  if (bytes.empty() || bytes.size() % kBlock != 0) return std::nullopt;
  CipherSetup setup;
  if (!Setup(&setup)) return std::nullopt;
  std::vector<uint8_t> plain(bytes.size());
  BF_cbc_encrypt(bytes.data(), plain.data(), static_cast<long>(bytes.size()), &setup.schedule,
                 setup.iv, BF_DECRYPT);
  const size_t pad = plain.back();
  bool padded = pad >= 1 && pad <= kBlock;
  // Every padding byte must equal the count. A wrong key usually fails here, so it gives nullopt
  // rather than garbage text.
  for (size_t i = 0; padded && i < pad; ++i) padded = plain[plain.size() - 1 - i] == pad;
  std::optional<std::string> text;
  if (padded) text.emplace(plain.begin(), plain.end() - static_cast<std::ptrdiff_t>(pad));
  OPENSSL_cleanse(plain.data(), plain.size());
  return text;
}

std::string GetEncryptedParam(const std::string& name, const std::string& default_value,
                              bool* ok) {
  if (ok) *ok = true;
  std::optional<std::vector<uint8_t>> bytes = ReadParamBinary(name);
  if (!bytes) return default_value;
  // An empty text is stored as an empty string value (two zero bytes): nothing to decipher.
  if (bytes->size() < kBlock) return std::string();
  // The keys are loaded here only to tell missing keys apart from undecipherable data in the log;
  // DecipherParamBytes loads them again.
  if (!LoadInstallKeys()) {
    if (ok) *ok = false;
    LogError("Cannot read the enciphered setting %s: the installation keys are unavailable",
             name.c_str());
    return default_value;
  }
  std::optional<std::string> text = DecipherParamBytes(*bytes);
  if (!text) {
    if (ok) *ok = false;
    LogError("The enciphered setting %s cannot be deciphered", name.c_str());
    return default_value;
  }
  return *text;
}

bool SetEncryptedParam(const std::string& name, const std::string& text) {
  // An empty text is stored as a plain empty string, never enciphered, so it can be written
  // without keys.
  if (text.empty()) return WriteParamString(name, std::string());
  std::optional<std::vector<uint8_t>> bytes = EncipherParamText(text);
  if (!bytes) {
    LogError("Cannot store the enciphered setting %s: the installation keys are unavailable",
             name.c_str());
    return false;
  }
  return WriteParamBinary(name, *bytes);
}

}  // namespace zarn
