// The data-encryption key: the Blowfish key schedule with which file contents are enciphered for
// the servers. It comes from the installation's default data key, from the user's personal key
// file (UserKeyFile, "zarnkey.dat" in the configuration folder) or from a key file a restore
// request names. At most 56 bytes of a key file take effect. The schedule belongs to the caller.
// Any thread.
#pragma once

#include <openssl/blowfish.h>

#include <string>

namespace zarn {

constexpr size_t kMaxDataKeyBytes = 56;

// Sets the schedule from the installation's 56-byte default data key (LoadDefaultDataKey, a
// file only root can read: the engine's). False (logged; the schedule untouched) when it is
// unavailable.
[[nodiscard]] bool SetDefaultDataKey(BF_KEY* schedule);

// Sets the schedule from the first bytes (at most 56) of the UserKeyFile. False when the file
// cannot be opened or is empty.
[[nodiscard]] bool LoadUserKeyFile(BF_KEY* schedule);

// The same with the key file of that plain name in the configuration folder. False as above, and
// when the name is empty, "." or holds a path separator, ":" or "..": a restore request never
// reaches a file elsewhere.
[[nodiscard]] bool LoadDataKeyFile(const std::string& name, BF_KEY* schedule);
// Whether LoadDataKeyFile would look for name at all (a plain name, as above).
bool IsPlainKeyFileName(const std::string& name);

// Creates or replaces the UserKeyFile with the key text as UTF-16LE code units (two bytes per unit,
// low byte first, no byte-order mark, no terminator); mode 0660, group "zarn", never readable by
// other accounts. The key is a setting of the installation that every member may change: a file
// another member wrote is rewritten in place (WriteKeyFile). False (logged, without the key) when
// it cannot be written.
bool WriteUserKeyFile(const std::string& key_text);
// The same with the key's UTF-16 code units as they are (a folded key may hold any unit value,
// unpaired surrogates and zeros included, which no UTF-8 text carries).
bool WriteUserKeyFile(const std::u16string& key_units);

}  // namespace zarn
