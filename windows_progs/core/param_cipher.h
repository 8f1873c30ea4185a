// Enciphered parameters (account name, password, encryption choice): Blowfish-CBC with the
// installation's parameter key (its first 16 bytes) and vector (install_keys.h), PKCS#5 padding.
// The enciphered bytes are stored as a binary value; an empty text is stored as an empty string
// value instead. Any thread.
//
// Without the installation keys nothing is guessed: reads report failure and return the default,
// writes of a non-empty text write nothing (never the text in the clear), and an error is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

// The text enciphered with the installation keys: length rounded up to the next multiple of 8
// (a whole block of padding when already a multiple). nullopt when the keys are unavailable.
std::optional<std::vector<uint8_t>> EncipherParamText(const std::string& text);
// The inverse; nullopt when the keys are unavailable, the length is not a positive multiple of 8
// or the padding is wrong (another key, or damaged data).
std::optional<std::string> DecipherParamBytes(const std::vector<uint8_t>& bytes);

// The stored text. A missing value gives the default (*ok true); a value shorter than one block
// (the empty string value) gives the empty text. When the keys are unavailable or the value does
// not decipher, an error is logged and the default returned with *ok false.
std::string GetEncryptedParam(const std::string& name, const std::string& default_value,
                              bool* ok = nullptr);
// False when the keys are unavailable (logged; nothing written) or the registry write fails.
bool SetEncryptedParam(const std::string& name, const std::string& text);

}  // namespace zarn
