/*
 * Tests for reading key text and for the login outcome decisions. Typed and imported keys are read
 * into UTF-16. A text longer than 56 units is folded by adding each unit into position index mod
 * 56, wrapping at 16 bits. CheckEncryption and DecideSplashFailure map their inputs to enum
 * outcomes.
 */
#include "brivane_configuration/personal_key.h"

#include <gtest/gtest.h>

#include "brivane_configuration/login_outcome.h"
#include "brivane_configuration/login_result.h"
#include "support/temp_data_folder.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

TEST(PersonalKey, FoldsLongTextsByWrappingSumsOfUtf16Units) {
  const std::u16string short_text(56, u'a');
  EXPECT_EQ(FoldKeyText(short_text), short_text);
  // With 57 units, unit 56 wraps back to position 0, so folded[0] is 'a' + 'b'.
  std::u16string text(57, u'a');
  text[56] = u'b';
  std::u16string folded = FoldKeyText(text);
  ASSERT_EQ(folded.size(), 56u);
  EXPECT_EQ(folded[0], static_cast<char16_t>(u'a' + u'b'));
  EXPECT_EQ(folded[1], u'a');
  // Sums wrap at 16 bits; a character outside the BMP counts as its two surrogate units.
  std::u16string wide(56, u'\xFFFF');
  wide += u'\x0002';
  // 0xFFFF + 2 = 0x10001, and only 0x0001 is kept at 16 bits.
  EXPECT_EQ(FoldKeyText(wide)[0], u'\x0001');
  const std::u16string typed = TypedKeyText(std::string(55, 'x') + "\xF0\x9F\x98\x80");  // 55 + U+1F600
  // 55 'x' plus a surrogate pair make 57 units. The low surrogate 0xDE00 folds onto position 0,
  // and the high one stays at 55.
  ASSERT_EQ(typed.size(), 57u);
  EXPECT_EQ(FoldKeyText(typed)[0], static_cast<char16_t>(u'x' + 0xDE00));
  EXPECT_EQ(FoldKeyText(typed)[55], static_cast<char16_t>(0xD83D));
}

TEST(PersonalKey, TypedAndImportedKeysAndTheirRefusals) {
  EXPECT_EQ(ReadTypedKey("\n\n\n").problem, KeyProblem::kEmptyTyped);
  // Line breaks are dropped and blanks are kept.
  const KeyReading typed = ReadTypedKey("a b\nC\n");
  EXPECT_EQ(typed.problem, KeyProblem::kNone);
  EXPECT_EQ(typed.key, u"a bC");
  // A typed key longer than a key file may be is folded whole: the text past 2048 units changes
  // the key.
  const std::string long_text(3000, 'k');
  const std::string changed_tail = long_text.substr(0, 2999) + "z";
  EXPECT_EQ(TypedKeyText(long_text).size(), 3000u);
  EXPECT_NE(ReadTypedKey(long_text).key, ReadTypedKey(changed_tail).key);
  const uint16_t rounds_0_long = 3000 / 56 + (0 < 3000 % 56 ? 1 : 0);
  // 3000 = 53 × 56 + 32, so position 0 collects 54 'k's.
  EXPECT_EQ(ReadTypedKey(long_text).key[0], static_cast<char16_t>(rounds_0_long * u'k'));

  testing::TempDataFolder install;
  const std::string folder = install.root().Under("keys");
  testing::WriteFileOrDie(folder + "/odd", std::string("a\0b\0c", 5));
  // Five bytes hold two whole UTF-16 units, and the odd last byte is left out.
  EXPECT_EQ(ReadImportedKey(folder + "/odd").key, u"ab");
  testing::WriteFileOrDie(folder + "/one", "a");
  // A single byte is no whole unit, so the file counts as empty.
  EXPECT_EQ(ReadImportedKey(folder + "/one").problem, KeyProblem::kEmptyFile);
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); i += 2) big[i] = 'k';
  const KeyReading large = ReadImportedKey(folder + "/big");
  // The file is read before it is written, so a missing file is reported as unreadable.
  EXPECT_EQ(large.problem, KeyProblem::kUnreadableFile);
  testing::WriteFileOrDie(folder + "/big", big);
  // Only the first 4096 bytes count: 2048 units of 'k' folded into 56.
  const KeyReading read = ReadImportedKey(folder + "/big");
  ASSERT_EQ(read.key.size(), 56u);
  const uint16_t rounds_0 = 2048 / 56 + (0 < 2048 % 56 ? 1 : 0);
  // 2048 = 36 × 56 + 32, so position 0 holds 37 'k's.
  EXPECT_EQ(read.key[0], static_cast<char16_t>(rounds_0 * u'k'));
  EXPECT_EQ(ReadImportedKey("").problem, KeyProblem::kNoFile);
}

TEST(LoginOutcome, EncryptionChecksAndSplashFailures) {
  EXPECT_EQ(CheckEncryption(2, 2, true), EncryptionCheck::kFirstChoice);
  EXPECT_EQ(CheckEncryption(1, 0, true), EncryptionCheck::kReenterKey);
  // With a first argument of 1, a differing second one asks for the key again. Here the flag
  // matters only when the two match.
  EXPECT_EQ(CheckEncryption(1, 2, true), EncryptionCheck::kReenterKey);
  EXPECT_EQ(CheckEncryption(1, 1, false), EncryptionCheck::kKeyMissing);
  EXPECT_EQ(CheckEncryption(1, 1, true), EncryptionCheck::kNone);
  EXPECT_EQ(CheckEncryption(0, 2, true), EncryptionCheck::kNone);
  EXPECT_EQ(CheckEncryption(2, 0, true), EncryptionCheck::kNone);

  struct Case {
    int32_t result;
    bool auto_login, tried_stored;
    int32_t local;
    SplashFailure want;
  };
  // Results 3 and 4 get the same failure whatever the flags. kResultServiceNotStarted continues
  // offline only with both flags set and the last value 0.
  const Case cases[] = {
      {3, true, true, 0, SplashFailure::kIncorrectPassword},
      {4, false, false, 2, SplashFailure::kIncorrectPassword},
      {-18, true, true, 0, SplashFailure::kReferral},
      {kResultAutoLoginNotSet, true, true, 0, SplashFailure::kLoginDialog},
      {kResultServiceNotStarted, true, true, 0, SplashFailure::kContinueOffline},
      {kResultServiceNotStarted, true, true, 2, SplashFailure::kErrorDialog},
      {kResultServiceNotStarted, false, true, 0, SplashFailure::kErrorDialog},
      {-5, true, false, 1, SplashFailure::kErrorDialog},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecideSplashFailure(c.result, c.auto_login, c.tried_stored, c.local), c.want) << c.result;
}

}  // namespace
}  // namespace zarn
