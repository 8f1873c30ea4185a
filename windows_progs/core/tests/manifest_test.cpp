#include "core/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/file_time.h"
#include "core/manifest_reply.h"
#include "core/result_codes.h"
#include "platform/clock.h"
#include "platform/utf16.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

constexpr char kDigestA[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr char kDigestB[] = "84983e441c3bd26ebaae4aa1f95129e5e54670f1";

FileVersion Live(uint32_t backup_time, uint32_t modified, int64_t size) {
  return FileVersion(backup_time, modified, 1130000000, size, -1, kDigestA, size, 040);
}
FileVersion Deletion(uint32_t backup_time, uint32_t when) {
  return FileVersion(backup_time, when, 0, -1, 0, kEmptyManifestHash, 0, 0);
}

std::string Header(std::string_view user_and_hash_lines) {
  return "USER\n" + std::string(user_and_hash_lines) + "\n\n\nFILES\n";
}

// The text up to "FILES\n", then each file block, sorted.
std::vector<std::string> Blocks(const std::string& text) {
  size_t files = text.find("FILES\n") + 6;
  std::vector<std::string> blocks = {text.substr(0, files)};
  for (size_t start = files; start < text.size();) {
    size_t end = text.find("\n\n", start) + 2;
    blocks.push_back(text.substr(start, end - start));
    start = end;
  }
  std::sort(blocks.begin() + 1, blocks.end());
  return blocks;
}

TEST(ManifestTest, NewManifestWritesEmptySections) {
  Manifest manifest;
  EXPECT_EQ(manifest.GetHash(), kEmptyManifestHash);
  EXPECT_EQ(manifest.GetTextSizeHint(), 0u);
  std::string text = manifest.Write();
  EXPECT_EQ(text, "USER\n_hash|da39a3ee5e6b4b0d3255bfef95601890afd80709\n\n\nFILES\n");
  EXPECT_EQ(manifest.GetTextSizeHint(), text.size() + 1);
}

TEST(ManifestTest, VersionLineFormat) {
  FileVersion version(1140000000, 1139990000, 1130000000, 1032, -1, "D", 1032, 0x20);
  EXPECT_EQ(version.ToString(), "1140000000:1139990000:1130000000:1032:-1:D:1032:40");
  std::string out = "x";
  Deletion(4294967295u, 7).Format(out);
  EXPECT_EQ(out, "x4294967295:7:0:-1:0:da39a3ee5e6b4b0d3255bfef95601890afd80709:0:0");
}

TEST(ManifestTest, ParseFileVersionByFieldCount) {
  struct Case {
    const char* line;
    bool valid;
    FileVersion expected;
  };
  const Case cases[] = {
      {"1140000000:1139990000:1130000000:1032:-1:abc:1032:40", true,
       FileVersion(1140000000, 1139990000, 1130000000, 1032, -1, "abc", 1032, 040)},
      // Six fields: no creation time and no attributes.
      {"5:6:100:-1:abc:100", true, FileVersion(5, 6, 0, 100, -1, "abc", 100, 0)},
      // A seventh field is the stored size again.
      {"5:6:100:-1:abc:100:77", true, FileVersion(5, 6, 0, 100, -1, "abc", 77, 0)},
      {"6:100:50:abc:50", true, FileVersion(0, 6, 0, 100, 50, "abc", 50, 0)},
      {"6:100", true, FileVersion(0, 6, 0, 100, 0, "", 0, 0)},
      // A path read as a version line: the fields are not numbers and read as 0.
      {"C:\\docs\\a.txt", true, FileVersion(0, 0, 0, 0, 0, "", 0, 0)},
      {"1:2:3:4:5:6:7:8:9", false, {}},
      {"::::::::::", false, {}},
      // Octal attributes; an 8 stops the octal digits.
      {"1:2:3:4:5:d:7:2047", true, FileVersion(1, 2, 3, 4, 5, "d", 7, 02047)},
      {"1:2:3:4:5:d:7:18", true, FileVersion(1, 2, 3, 4, 5, "d", 7, 1)},
      // Out-of-range numbers saturate or wrap as the C library's readers do.
      {"-1:2:3:99999999999999999999:-99999999999999999999:d:7:0", true,
       FileVersion(4294967295u, 2, 3, INT64_MAX, INT64_MIN, "d", 7, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<FileVersion> version = ParseFileVersion(c.line);
    ASSERT_EQ(version.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*version, c.expected);
    }
  }
}

// Version lines without a digest field are read with an empty digest and written back whole.
TEST(ManifestTest, VersionLinesWithoutDigestWriteBackWhole) {
  std::unique_ptr<Manifest> manifest =
      ParseManifest(Header("_hash|h") + "C:\\b\n6:100\n5:6:100:-1:abc:100\n\n");
  ASSERT_NE(manifest, nullptr);
  const ManifestFile* file = manifest->FindFile("C:\\b");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->GetVersions().size(), 2u);
  EXPECT_EQ(file->GetVersions()[0].ToString(), "0:6:0:100:0::0:0");
  EXPECT_EQ(file->GetVersions()[1].GetDigest(), "abc");
  std::unique_ptr<Manifest> again = ParseManifest(manifest->Write());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Write(), manifest->Write());
}

TEST(ManifestTest, DigestsOfAnyFormWriteBackUnchanged) {
  for (std::string digest :
       {std::string(kDigestA), std::string("A9993E364706816ABA3E25717850C26C9CD0D89D"),
        std::string(""), std::string("short"), std::string(41, 'f'), std::string(80, 'x'),
        std::string("a9993e364706816aba3e25717850c26c9cd0d89g")}) {
    SCOPED_TRACE(digest);
    FileVersion version(1, 2, 3, 4, 5, digest, 6, 7);
    EXPECT_EQ(version.GetDigest(), digest);
    FileVersion copy = version;
    EXPECT_EQ(copy, version);
    EXPECT_EQ(copy.ToString(), "1:2:3:4:5:" + digest + ":6:7");
  }
}

TEST(ManifestTest, ParsedManifestWritesBackItsText) {
  std::string text = Header("USERS|All Users|alice\nalice\\Documents|C:\\home\\alice\\Documents\n"
                            "_hash|0123456789012345678901234567890123456789") +
                     "C:\\home\\alice\\a.txt\n"
                     "1140000000:1139990000:1130000000:1032:-1:" + kDigestA + ":1032:40\n"
                     "1140000100:1140000050:0:-1:0:" + std::string(kEmptyManifestHash) + ":0:0\n"
                     "\n"
                     "C:\\home\\alice\\b.txt\n"
                     "1140000000:1139990000:1130000000:8:-1:" + kDigestB + ":8:1\n"
                     "\n";
  std::unique_ptr<Manifest> manifest = ParseManifest(text);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->GetHash(), "0123456789012345678901234567890123456789");
  EXPECT_EQ(manifest->GetUserText(),
            "USERS|All Users|alice\nalice\\Documents|C:\\home\\alice\\Documents\n");
  EXPECT_EQ(manifest->GetFileCount(), 2u);
  EXPECT_EQ(manifest->GetTextSizeHint(), text.size() + 1);
  // Block order is the map's, so compare the blocks as a set.
  EXPECT_EQ(Blocks(manifest->Write()), Blocks(text));
}

TEST(ManifestTest, UserSectionAndHashLine) {
  struct Case {
    const char* user_section;  // after "USER\n", before "\n\n\n"
    const char* hash;
    const char* user_text;
  };
  const Case cases[] = {
      {"USERS|a", kEmptyManifestHash.data(), "USERS|a"},
      {"_hash|abc", "abc", ""},
      {"USERS|a\n_hash|abc", "abc", "USERS|a\n"},
      {"_hash|abc\nUSERS|a", "abc", "USERS|a"},
      // Only the first hash line counts; later ones stay in the user text.
      {"_hash|one\n_hash|two", "one", "_hash|two"},
      {"x\n\n_hash|h\ny", "h", "x\n\ny"},
      // Two empty lines in a row would end the section when written: one of them goes.
      {"x\n\n_hash|h\n\ny", "h", "x\n\ny"},
      {"\n_hash|h\n\ny", "h", "\ny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_section);
    std::unique_ptr<Manifest> manifest = ParseManifest(Header(c.user_section));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->GetHash(), c.hash);
    EXPECT_EQ(manifest->GetUserText(), c.user_text);
  }
  // A user text without a final line end gains one when written.
  Manifest manifest;
  manifest.SetUserText("USERS|a");
  std::unique_ptr<Manifest> parsed = ParseManifest(manifest.Write());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetUserText(), "USERS|a\n");
  EXPECT_EQ(parsed->GetHash(), kEmptyManifestHash);
}

TEST(ManifestTest, UserTextAroundTheHashLineWritesBack) {
  const std::string texts[] = {
      Header("x\n\n_hash|h\n\ny"),
      Header("\n_hash|h\n\ny"),
      // A text that ends inside its USER section, the hash line between empty lines.
      "USER\nu|v\n\n-FILES\nC:\\B\n5:6:100:-1:abc\n\n_hash|h:-1:abc\n\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::unique_ptr<Manifest> manifest = ParseManifest(text);
    ASSERT_TRUE(manifest);
    std::unique_ptr<Manifest> again = ParseManifest(manifest->Write());
    ASSERT_TRUE(again);
    std::string user = manifest->GetUserText();
    if (!user.ends_with('\n')) user += '\n';  // the writer ends the last line
    EXPECT_EQ(again->GetHash(), manifest->GetHash());
    EXPECT_EQ(again->GetUserText(), user);
  }
}

TEST(ManifestTest, FilesSectionLayouts) {
  // Unseparated blocks: the next path is read as a version line of the first file.
  std::unique_ptr<Manifest> joined =
      ParseManifest(Header("_hash|h") + "C:\\a\n1:2:3:4:5:d:7:0\nC:\\b\n1:2:3:4:5:d:7:0\n\n");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->GetFileCount(), 1u);
  EXPECT_EQ(joined->FindFile("C:\\a")->GetVersions().size(), 3u);

  // A path without versions is dropped; a repeated path replaces the earlier list; a missing
  // final empty line is fine.
  std::unique_ptr<Manifest> mixed = ParseManifest(
      Header("_hash|h") + "C:\\empty\n\nC:\\x\n1:2:3:4:5:d:7:0\n\nC:\\x\n9:9:9:9:9:e:9:0\n9:9:9:1:9:e:9:0");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->GetFileCount(), 1u);
  EXPECT_EQ(mixed->FindFile("C:\\empty"), nullptr);
  ASSERT_EQ(mixed->FindFile("C:\\x")->GetVersions().size(), 2u);
  EXPECT_EQ(mixed->GetFileSize("C:\\x"), 1);

  // Sections other than USER and FILES are ignored; no sections at all gives an empty manifest.
  std::unique_ptr<Manifest> other = ParseManifest("JUNK\nabc\n\n\n" + Header("_hash|h") + "C:\\y\n1\n\n");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->HasFile("C:\\y", -1));
  ASSERT_TRUE(ParseManifest(""));
}

TEST(ManifestTest, MalformedManifestsAreRejected) {
  struct Case {
    std::string text;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {Header("_hash|h") + "C:\\a\n1:2:3:4:5:6:7:8:9\n\n",
       {"Error: Invalid patch in manifest: 1:2:3:4:5:6:7:8:9",
        "Error: Attempting to parse invalid manifest"}},
      // Unseparated blocks where the next path has nine fields.
      {Header("_hash|h") + "C:\\a\n1:2:3:4:5:d:7:0\na:b:c:d:e:f:g:h:i\n\n",
       {"Error: Invalid patch in manifest: a:b:c:d:e:f:g:h:i",
        "Error: Attempting to parse invalid manifest"}},
      // A bad line in a second FILES section still rejects the whole text.
      {Header("_hash|h") + "C:\\a\n1\n\n\nFILES\nC:\\b\n::::::::\n",
       {"Error: Invalid patch in manifest: ::::::::", "Error: Attempting to parse invalid manifest"}},
      {Header("_hash|h") + "C:\\\xff\n1:2:3:4:5:d:7:0\n\n", {"Error: Attempting to parse invalid manifest"}},
      {"USER\n\xc0\x80", {"Error: Attempting to parse invalid manifest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::LogCapture capture;
    EXPECT_EQ(ParseManifest(c.text), nullptr);
    EXPECT_EQ(capture.Lines(), c.log);
  }
}

// Each file with its version lines, in path order.
std::vector<std::string> Files(const Manifest& manifest) {
  std::vector<std::string> files;
  manifest.ForEachFile([&](const ManifestFile& file) {
    std::string entry(file.GetPath());
    for (const FileVersion& version : file.GetVersions()) entry += "|" + version.ToString();
    files.push_back(entry);
  });
  std::sort(files.begin(), files.end());
  return files;
}

// Fed a line at a time, the parser reads what ParseManifest reads from the whole text, section
// boundaries and rejections included.
TEST(ManifestTest, ParserFedLineByLineAgreesWithTheWholeText) {
  const std::string files = "C:\\a\n1:2:3:4:5:d:7:0\n\nC:\\b\n9:9:9:9:9:e:9:0\n";
  const std::string texts[] = {
      "",
      "\n\n\n",
      Header("_hash|h") + files,
      Header("_hash|h") + files + "\n",
      Header("x\n\n_hash|h\ny\n") + files + "\n\n\n\n\n" + "FILES\nC:\\c\n1\n",
      "USER\n\n\nUSER\nu\n_hash|h\n\n\n\n\n\n\nFILES\n\nC:\\d\n1\n\n\n",
      "USER\nu\n\n\n\nFILES\nC:\\e\n1\n",  // the section after the separator is "\nFILES"
      "JUNK\nFILES\nC:\\f\n1\n\n\nFILES\nC:\\g\n2\n\n",
      "USER\nabc\n\n",
      Header("_hash|h") + "C:\\a\n1:2:3:4:5:6:7:8:9\n\n",
      Header("_hash|h") + "C:\\a\n1:2:3:4:5:6:7:8:9\n\nC:\\\xff\n1\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    testing::LogCapture whole_log;
    std::unique_ptr<Manifest> whole = ParseManifest(text);
    const std::vector<std::string> whole_lines = whole_log.Lines();
    testing::LogCapture fed_log;
    ManifestParser parser(0);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      parser.Feed(std::string_view(text).substr(start, end + 1 - start));
    }
    std::unique_ptr<Manifest> fed = parser.Finish(std::string_view(text).substr(start));
    EXPECT_EQ(fed_log.Lines(), whole_lines);
    ASSERT_EQ(fed != nullptr, whole != nullptr);
    if (!whole) continue;
    EXPECT_EQ(fed->GetHash(), whole->GetHash());
    EXPECT_EQ(fed->GetUserText(), whole->GetUserText());
    EXPECT_EQ(Files(*fed), Files(*whole));
  }
}

TEST(ManifestTest, TextMustBeUtf8) {
  const std::string padding(37, 'p');  // puts the bytes at various word offsets
  const std::string cases[] = {"",         "\xc3\xa9",      "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                               "\xc3",     "\xe2\x82",      "\xff",         "\xc0\x80",
                               "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80",         "a\xc3\xa9" "b\xc3"};
  for (const std::string& bytes : cases) {
    for (size_t pad = 0; pad < 9; ++pad) {
      std::string path = "C:\\" + padding.substr(0, pad) + bytes;
      SCOPED_TRACE(path);
      testing::LogCapture quiet;
      std::unique_ptr<Manifest> manifest = ParseManifest(Header("_hash|h") + path + "\n1\n\n");
      EXPECT_EQ(manifest != nullptr, platform::IsValidUtf8(path));
      // And at the very end of the text, where a cut sequence has no continuation bytes.
      EXPECT_EQ(ParseManifest(Header("_hash|h") + path) != nullptr, platform::IsValidUtf8(path));
    }
  }
}

TEST(ManifestTest, QueriesFollowTheNewestVersion) {
  Manifest manifest;
  manifest.AddVersion("C:\\live", Live(100, 90, 10));
  manifest.AddVersion("C:\\live", Live(200, 190, 20));
  manifest.AddVersion("C:\\gone", Live(100, 90, 10));
  manifest.AddVersion("C:\\gone", Deletion(200, 195));

  EXPECT_TRUE(manifest.HasFile("C:\\live", 0));
  EXPECT_TRUE(manifest.HasFile("C:\\live", -1));
  EXPECT_FALSE(manifest.HasFile("C:\\gone", 0));
  EXPECT_TRUE(manifest.HasFile("C:\\gone", -1));
  EXPECT_TRUE(manifest.HasFile("C:\\gone", 150));   // live at 150
  EXPECT_FALSE(manifest.HasFile("C:\\gone", 200));  // deleted by then
  EXPECT_FALSE(manifest.HasFile("C:\\live", 99));   // older than every version
  EXPECT_TRUE(manifest.HasFile("C:\\live", int64_t{1} << 40));  // beyond 32 bits: the newest
  EXPECT_FALSE(manifest.HasFile("C:\\absent", -1));
  EXPECT_FALSE(manifest.HasFile("C:\\absent", 0));

  EXPECT_EQ(manifest.GetFileSize("C:\\live"), 20);
  EXPECT_EQ(manifest.GetFileSize("C:\\gone"), -1);
  EXPECT_EQ(manifest.GetFileSize("C:\\absent"), 0);
  EXPECT_EQ(manifest.GetLatestModifiedTime("C:\\live"), 190u);
  EXPECT_EQ(manifest.GetLatestModifiedTime("C:\\gone"), 195u);
  EXPECT_EQ(manifest.GetLatestModifiedTime("C:\\absent"), 0u);

  const FileVersionArray& versions = manifest.FindFile("C:\\gone")->GetVersions();
  EXPECT_TRUE(IsDeletedAt(versions, 0));
  EXPECT_TRUE(IsDeletedAt(versions, 50));  // older than every version
  EXPECT_FALSE(IsDeletedAt(versions, 100));
  EXPECT_FALSE(IsDeletedAt(versions, 199));
  EXPECT_TRUE(IsDeletedAt(versions, 4294967295u));
  EXPECT_TRUE(IsDeletedAt(FileVersionArray(), 0));
  // Backup times compare unsigned: a version from after 2038 is still "at or before" later times.
  FileVersionArray late = {Live(3000000000u, 1, 1)};
  EXPECT_FALSE(IsDeletedAt(late, 3000000001u));
  EXPECT_TRUE(IsDeletedAt(late, 2999999999u));
}

TEST(ManifestTest, PathsAreComparedExactly) {
  Manifest manifest;
  manifest.AddVersion("C:\\docs\\a.txt", Deletion(200, 195));
  manifest.AddVersion("C:\\docs\\A.txt", Live(100, 90, 10));
  EXPECT_EQ(manifest.GetFileCount(), 2u);
  EXPECT_FALSE(manifest.HasFile("C:\\DOCS\\A.TXT", -1));
  EXPECT_TRUE(manifest.HasFile("C:\\docs\\A.txt", 0));
  // Deleting a.txt must never drop the live A.txt, so no other spelling is ever reported.
  EXPECT_TRUE(manifest.ListLiveCaseVariants("C:\\docs\\a.txt").empty());
  EXPECT_EQ(manifest.ListLiveCaseVariants("C:\\docs\\A.txt"),
            std::vector<std::string>{"C:\\docs\\A.txt"});
  EXPECT_TRUE(manifest.ListLiveCaseVariants("C:\\DOCS\\A.TXT").empty());

  std::unique_ptr<Manifest> parsed = ParseManifest(manifest.Write());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetFileCount(), 2u);
  EXPECT_EQ(parsed->GetFileSize("C:\\docs\\a.txt"), -1);
  EXPECT_EQ(parsed->GetFileSize("C:\\docs\\A.txt"), 10);
}

TEST(ManifestTest, AddVersionAppendsAndGrowsTheHint) {
  Manifest manifest;
  manifest.AddVersion("C:\\a", Live(1, 1, 1));
  EXPECT_EQ(manifest.GetTextSizeHint(), 5u + 96u);
  manifest.AddVersion("C:\\a", Live(2, 2, 2));
  EXPECT_EQ(manifest.GetTextSizeHint(), 5u + 2 * 96u);
  ASSERT_EQ(manifest.FindFile("C:\\a")->GetVersions().size(), 2u);
  EXPECT_EQ(manifest.FindFile("C:\\a")->GetNewest().GetSize(), 2);
  // Paths much longer than usual are kept whole.
  std::string long_path = "C:\\" + std::string(600000, 'x');
  manifest.AddVersion(long_path, Live(1, 1, 7));
  manifest.AddVersion("C:\\b", Live(1, 1, 8));
  EXPECT_EQ(manifest.GetFileSize(long_path), 7);
  EXPECT_EQ(manifest.FindFile(long_path)->GetPath(), long_path);
  EXPECT_EQ(manifest.GetFileSize("C:\\b"), 8);
}

// Expected values computed independently (Python hashlib) over the same bytes.
TEST(ManifestTest, HashChain) {
  Manifest manifest;
  std::vector<std::string> new_entries = {"C:\\docs\\new.txt", kDigestA};
  std::vector<std::string> known_entries = {"C:\\docs\\old.txt", kDigestB};
  // SHA-1 of "da39...0709" "C:\docs\new.txt" "a999..." "C:\docs\old.txt" "8498...".
  ASSERT_TRUE(manifest.UpdateHash(&new_entries, &known_entries));
  EXPECT_EQ(manifest.GetHash(), "898d1ba0dddd6f74aff87788d28c6358bb267fab");
  // Both lists absent: the SHA-1 of the previous hash alone.
  ASSERT_TRUE(manifest.UpdateHash(nullptr, nullptr));
  EXPECT_EQ(manifest.GetHash(), "e24ee3d8c7978b15860c8f092e95f665be9e3387");

  // An empty hash contributes nothing.
  manifest.SetHash("");
  std::vector<std::string> x = {"x"};
  ASSERT_TRUE(manifest.UpdateHash(nullptr, &x));
  EXPECT_EQ(manifest.GetHash(), "11f6ad8ec52a2984abaafd7c3b516503785c2072");

  // Paths enter as their UTF-8 bytes.
  Manifest unicode;
  std::vector<std::string> path = {"C:\\\xc3\x9c\\\xc3\xa9.txt"};
  ASSERT_TRUE(unicode.UpdateHash(&path, nullptr));
  EXPECT_EQ(unicode.GetHash(), "179aaf773f6e92bed9fc932d8719e160530eb451");

  // Only the first 40 characters of an over-long hash are fed.
  Manifest longer;
  longer.SetHash(std::string(kEmptyManifestHash) + "\r\n");
  ASSERT_TRUE(longer.UpdateHash(&new_entries, &known_entries));
  EXPECT_EQ(longer.GetHash(), "898d1ba0dddd6f74aff87788d28c6358bb267fab");
}

TEST(ManifestReplyTest, LengthLine) {
  struct Case {
    std::string reply;
    int32_t result;
    int64_t length;
    size_t offset;
  };
  const Case cases[] = {
      {"123\nUSER", RESULT_OK, 123, 4},
      {"0\n", RESULT_OK, 0, 2},
      {" 42\r\n", RESULT_OK, 42, 5},
      {"1073741824\n", RESULT_OK, kMaxManifestLength, 11},
      {"1073741825\n", RESULT_BAD_REPLY, 0, 0},
      {"99999999999999999999999\n", RESULT_BAD_REPLY, 0, 0},
      {"-5\n", RESULT_BAD_REPLY, 0, 0},
      {"+5\n", RESULT_BAD_REPLY, 0, 0},
      {"12a\n", RESULT_BAD_REPLY, 0, 0},
      {"\n", RESULT_BAD_REPLY, 0, 0},
      {"123", RESULT_BAD_REPLY, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    int64_t length = -1;
    size_t offset = 0;
    EXPECT_EQ(ParseManifestLength(c.reply, &length, &offset), c.result);
    if (c.result == RESULT_OK) {
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(offset, c.offset);
    }
  }
}

TEST(ManifestReplyTest, BodyMustBeAManifest) {
  testing::LogCapture capture;
  std::unique_ptr<Manifest> manifest;
  EXPECT_EQ(ParseManifestReply(Header("_hash|h") + "C:\\a\n1\n\n", &manifest), RESULT_OK);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->HasFile("C:\\a", 0));
  // Invalid UTF-8 is a bad reply, never an empty manifest reported as success.
  EXPECT_EQ(ParseManifestReply(Header("_hash|h") + "C:\\\xe9\n1\n\n", &manifest), RESULT_BAD_REPLY);
  EXPECT_EQ(manifest, nullptr);
  EXPECT_EQ(ParseManifestReply(Header("_hash|h") + "C:\\a\n1:2:3:4:5:6:7:8:9\n", &manifest),
            RESULT_BAD_REPLY);
  EXPECT_EQ(manifest, nullptr);
}

TEST(FileTimeTest, Conversions) {
  EXPECT_EQ(UnixTimeToFileTime(0), 116444736000000000);
  EXPECT_EQ(UnixTimeToFileTime(1), 116444736010000000);
  EXPECT_EQ(UnixTimeToFileTime(-1), 116444735990000000);
  EXPECT_EQ(MsToFileTime(1999), UnixTimeToFileTime(1));
  EXPECT_EQ(MsToFileTime(-1), UnixTimeToFileTime(-1));
  EXPECT_EQ(MsToFileTime(int64_t{0x7FFFFFFE} * 1000), UnixTimeToFileTime(0x7FFFFFFE));
  EXPECT_EQ(MsToFileTime(int64_t{0x7FFFFFFF} * 1000), UnixTimeToFileTime(-1));
  platform::FakeClock clock(1'800'000'000'123);
  platform::ScopedClockOverride use(clock);
  EXPECT_EQ(GetNowMs(), 1'800'000'000'123);
  EXPECT_EQ(GetNowFileTime(), UnixTimeToFileTime(1'800'000'000) + 1'230'000);
}

}  // namespace
}  // namespace zarn
