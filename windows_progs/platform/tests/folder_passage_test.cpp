/*
 * Checks when a folder counts as open to every account. ModeLetsEveryoneThrough judges mode bits
 * alone, IsExtendedAccessAcl judges a raw access ACL value built by the Acl helper, and
 * LetsEveryoneThrough judges an open folder descriptor together with a mode. The last test makes
 * real folders under a temporary root and skips itself where the file system refuses ACLs.
 */
#include "platform/folder_passage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/access_acl.h"
#include "support/access_acl_writer.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

// The kernel applies the owner's bits to the owner and the group's to its members before the
// others' bits: a folder is open to every account only when all three let it search.
TEST(FolderPassage, AFolderLetsEveryoneThroughOnlyWhenOwnerGroupAndOthersMaySearch) {
  struct Case {
    uint32_t mode;
    bool open;
  };
  // Only the search bit of each digit matters. 02775 passes despite its extra high bit. 0705 fails
  // on the group digit 0 even though others have 5, and 0655 fails because the owner digit 6 lacks
  // the search bit.
  const Case cases[] = {
      {0755, true},  {0711, true},  {0111, true},  {02775, true},
      {0750, false},  // others stopped
      {0705, false},  // the group's members stopped, though strangers pass
      {0701, false}, {0655, false},  // the owner stopped
      {0700, false}, {0000, false},
  };
  for (const Case& c : cases) {
    // The mode is printed in octal on failure, so it reads as written in the table.
    EXPECT_EQ(ModeLetsEveryoneThrough(c.mode), c.open) << std::oct << c.mode;
  }
}

// Builds the value as a four-byte header, then eight bytes per entry: the tag low byte first, the
// two fixed bytes 07 00, and the id as four bytes, lowest first.
std::string Acl(std::initializer_list<std::pair<uint16_t, uint32_t>> entries) {
  std::string value("\x02\0\0\0", 4);
  for (auto [tag, id] : entries) {
    value.push_back(static_cast<char>(tag & 0xff));
    value.push_back(static_cast<char>(tag >> 8));
    value.append("\x07\0", 2);
    for (int i = 0; i < 4; ++i) value.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
  }
  return value;
}

TEST(FolderPassage, OnlyAnAclOfTheThreeEntriesThatMirrorTheBitsIsNoneBeyondThem) {
  constexpr uint32_t kNone = 0xffffffff;
  struct Case {
    const char* what;
    std::string value;
    bool extended;
  };
  // A cut value counts as extended. The header's 4 bytes plus two 8-byte entries make 20, so
  // cutting to 15 ends inside the second entry. An empty value and a header starting with 03 are
  // treated the same way.
  const Case cases[] = {
      {"owner, group, others", Acl({{0x01, kNone}, {0x04, kNone}, {0x20, kNone}}), false},
      {"a named user", Acl({{0x01, kNone}, {0x02, 1000}, {0x04, kNone}, {0x10, kNone}, {0x20, kNone}}),
       true},
      {"a named group", Acl({{0x01, kNone}, {0x04, kNone}, {0x08, 50}, {0x10, kNone}, {0x20, kNone}}),
       true},
      {"another version", "\x03\0\0\0" + Acl({{0x01, kNone}}).substr(4), true},
      {"cut short", Acl({{0x01, kNone}, {0x04, kNone}}).substr(0, 15), true},
      {"empty", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsExtendedAccessAcl(c.value), c.extended) << c.what;
}

TEST(FolderPassage, AnAclIsSeenThroughEveryKindOfDescriptor) {
  testing::TempRoot root;
  const std::string plain = root.Under("plain");
  const std::string denying = root.Under("denying");
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(denying.c_str(), 0755), 0);
  if (!testing::DenyUserByAcl(denying, 65534)) {
    GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
  }
  // Both a readable descriptor and an O_PATH one are tried, so the answer must not depend on how
  // the folder was opened.
  for (int flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
    const int open_plain = open(plain.c_str(), flags);
    const int open_denying = open(denying.c_str(), flags);
    ASSERT_GE(open_plain, 0);
    ASSERT_GE(open_denying, 0);
    EXPECT_TRUE(LetsEveryoneThrough(open_plain, 0755)) << flags;
    EXPECT_FALSE(LetsEveryoneThrough(open_denying, 0755)) << flags;
    // Passing 0750 for the plain folder, whose real mode is 0755, gives false: the mode handed in
    // is what gets weighed.
    EXPECT_FALSE(LetsEveryoneThrough(open_plain, 0750)) << flags;
    close(open_plain);
    close(open_denying);
  }
}

}  // namespace
}  // namespace zarn::platform
