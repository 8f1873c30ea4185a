#include "core/stored_manifest.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>

#include "core/date_text.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/manifest_row.h"
#include "core/param_names.h"
#include "core/param_store.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "core/utf8_text_output_stream.h"
#include "platform/clock.h"
#include "support/deflated.h"
#include "support/inflation_bomb.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

// Letters that hardly compress, as the names in a real manifest (a run of one letter would
// inflate past the ratio a row may have).
std::string Letters(size_t n) {
  std::string letters(n, 'a');
  uint64_t state = 1;
  for (char& c : letters) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>('a' + (state >> 59) % 26);
  }
  return letters;
}

size_t WriteText(Utf8TextOutputStream& stream, const std::string& bytes) {
  return stream.Write(bytes.data(), bytes.size());
}

TEST(Utf8TextOutputStreamTest, SingleBlocks) {
  struct Case {
    std::string bytes;
    bool taken;
    std::string text;
  };
  const Case cases[] = {
      {"plain text\n", true, "plain text\n"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      // The old five- to seven-byte forms are sequences too (the manifest parser refuses them).
      {Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), true, Bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
      {Bytes({0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80}), true,
       Bytes({0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80})},
      {Bytes({0xC0, 0x80}), false, ""},              // overlong NUL
      {Bytes({0xE0, 0x9F, 0xBF}), false, ""},        // overlong U+07FF
      {Bytes({0xFE, 0x81, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), false, ""},  // overlong 0x7FFFFFFF
      {Bytes({'a', 0xFF}), false, ""},
      {Bytes({'a', 0x80}), false, ""},               // continuation where a lead belongs
      {Bytes({0xC3, 'a'}), false, ""},               // lead without its continuation
      {Bytes({'a', 'b', 0, 'c'}), true, "ab"},       // a zero byte ends the block
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    Utf8TextOutputStream stream(0);
    EXPECT_EQ(WriteText(stream, c.bytes), c.taken ? c.bytes.size() : 0u);
    EXPECT_EQ(stream.GetText(), c.text);
    EXPECT_EQ(stream.Tell(), static_cast<int64_t>(c.text.size()));
    EXPECT_EQ(stream.Length(), Utf8TextOutputStream::kInvalidOffset);
  }
}

TEST(Utf8TextOutputStreamTest, SequencesAcrossWrites) {
  Utf8TextOutputStream stream(4);
  EXPECT_EQ(WriteText(stream, "ab\xe2"), 3u);
  EXPECT_EQ(stream.GetText(), "ab");
  EXPECT_TRUE(stream.HasUnfinishedSequence());
  EXPECT_EQ(WriteText(stream, "\x82"), 1u);
  EXPECT_EQ(WriteText(stream, "\xac" "cd"), 3u);
  EXPECT_EQ(stream.GetText(), "ab\xe2\x82\xac" "cd");
  EXPECT_FALSE(stream.HasUnfinishedSequence());
  // An invalid block adds nothing; what came before stays, and so does an open sequence.
  EXPECT_EQ(WriteText(stream, "ef\xc3"), 3u);
  EXPECT_EQ(WriteText(stream, Bytes({'g', 0xC0, 0x80})), 0u);
  EXPECT_EQ(stream.GetText(), "ab\xe2\x82\xac" "cdef");
  EXPECT_EQ(WriteText(stream, "\xa9"), 1u);
  EXPECT_EQ(stream.GetText(), "ab\xe2\x82\xac" "cdef\xc3\xa9");
  EXPECT_EQ(WriteText(stream, "\xa9"), 0u);  // a continuation with nothing open
}

class StoredManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScopedLogSuppressor quiet;
    ASSERT_TRUE(OpenStateDatabase());
  }
  void Run(const std::string& sql) {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    db.Execute(sql);
  }
  void PutRow(const std::string& blob) {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    db.Execute("DELETE FROM manifest");
    SqlStatement insert = db.Prepare("INSERT INTO manifest(contents) VALUES(?)");
    insert.Bind(1, blob.data(), blob.size());
    insert.Execute();
  }
  int Rows() {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    return db.QueryInt("SELECT COUNT(*) FROM manifest");
  }
  static std::string Compress(const std::string& text, int window_bits = 15) {
    return testing::Deflated(text, Z_FINISH, Z_DEFAULT_COMPRESSION, window_bits);
  }

  platform::FakeClock clock_{1'800'000'000'000};
  platform::ScopedClockOverride use_clock_{clock_};
  testing::TempDataFolder data_;
};

TEST_F(StoredManifestTest, EmptyManifestRoundTripAndTimeStamp) {
  testing::LogCapture log;
  std::string text = Manifest().Write();
  StoreManifestText(text);
  EXPECT_EQ(LoadManifestText(), text);
  EXPECT_EQ(GetParamString(param::kManifestMTime, ""), FormatLocalDateTime(1'800'000'000));
  // Two stores leave one row: the last.
  clock_.Advance(5000);
  StoreManifestText("USER\n_hash|x\n\n\nFILES\n");
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(LoadManifestText(), "USER\n_hash|x\n\n\nFILES\n");
  EXPECT_EQ(GetParamString(param::kManifestMTime, ""), FormatLocalDateTime(1'800'000'005));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(StoredManifestTest, StoredBlobIsAZlibStream) {
  StoreManifestText("USER\n");
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  SqlResultSet rows = db.Query("SELECT contents FROM manifest");
  ASSERT_TRUE(rows.Next());
  int length = 0;
  const unsigned char* blob = rows.GetBlob(0, length);
  const std::string stored(reinterpret_cast<const char*>(blob), length);
  // Compressed at zlib's fastest level: what any zlib reader inflates.
  EXPECT_EQ(stored, testing::Deflated("USER\n", Z_FINISH, Z_BEST_SPEED, 15));
  std::string text(64, '\0');
  uLongf text_length = text.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &text_length,
                       reinterpret_cast<const Bytef*>(stored.data()), stored.size()),
            Z_OK);
  EXPECT_EQ(text.substr(0, text_length), "USER\n");
}

TEST_F(StoredManifestTest, LargeTextWithCharactersAcrossChunks) {
  Manifest manifest;
  for (int i = 0; i < 20000; ++i) {
    manifest.AddVersion("C:\\\xc3\xa9t\xc3\xa9\\\xe2\x82\xac" + std::to_string(i) + "\xf0\x9f\x98\x80",
                        FileVersion(1, 2, 3, i, -1, "d", i, 0));
  }
  std::string text = manifest.Write();
  StoreManifestText(text);
  EXPECT_EQ(LoadManifestText(), text);
}

// Compressed as it is written, the stored manifest holds the text Write gives: pieces, cuts
// between them and the size hint included.
TEST_F(StoredManifestTest, StoredAsWrittenInPieces) {
  Manifest manifest;
  manifest.SetUserText("USERS|All Users");
  manifest.SetHash(std::string(40, 'a'));
  for (int i = 0; i < 10000; ++i) {
    manifest.AddVersion("C:\\data\\\xc3\xa9" + std::to_string(i),
                        FileVersion(1, 2, 3, i, -1, "d", i, 0));
  }
  const std::string text = manifest.Write();
  ASSERT_GT(text.size(), 3u * 64 * 1024);
  const size_t hint = manifest.GetTextSizeHint();
  std::string pieces;
  manifest.WriteInPieces([&pieces](std::string_view piece) { pieces += piece; });
  EXPECT_EQ(pieces, text);
  EXPECT_EQ(manifest.GetTextSizeHint(), hint);
  ASSERT_TRUE(StoreManifest(manifest));
  EXPECT_EQ(LoadManifestText(), text);
  ASSERT_TRUE(StoreManifest(*std::make_unique<Manifest>()));
  EXPECT_EQ(LoadManifestText(), Manifest().Write());
}

// A compressed manifest of many pieces is written into its row piece by piece: the same stream.
TEST_F(StoredManifestTest, CompressedManifestOfManyPiecesRoundTrips) {
  Manifest manifest;
  uint64_t state = 1;
  for (int i = 0; i < 20000; ++i) {
    std::string digest;
    for (int k = 0; k < 5; ++k) {
      state = state * 6364136223846793005u + 1442695040888963407u;  // digests that hardly compress
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(state >> 32));
      digest += hex;
    }
    manifest.AddVersion("C:\\data\\f" + std::to_string(i), FileVersion(1, 2, 3, i, -1, digest, i, 0));
  }
  const std::string text = manifest.Write();
  ASSERT_TRUE(StoreManifest(manifest));
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  EXPECT_GT(db.QueryInt("SELECT length(contents) FROM manifest"), 3 * 64 * 1024);
  EXPECT_EQ(LoadManifestText(), text);
}

// A run takes a missing, damaged or empty row for no manifest, and a stored empty manifest
// for one.
TEST_F(StoredManifestTest, RunLoadTellsNoManifestFromAnEmptyOne) {
  ScopedLogSuppressor quiet;
  EXPECT_EQ(LoadStoredManifestIfAny(), nullptr);
  PutRow("");
  EXPECT_EQ(LoadStoredManifestIfAny(), nullptr);
  PutRow(Compress(""));
  EXPECT_EQ(LoadStoredManifestIfAny(), nullptr);
  PutRow("damaged");
  EXPECT_EQ(LoadStoredManifestIfAny(), nullptr);
  ASSERT_TRUE(StoreManifestText(Manifest().Write()));
  std::unique_ptr<Manifest> empty = LoadStoredManifestIfAny();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetFileCount(), 0u);
  Manifest one;
  one.AddVersion("C:\\a", FileVersion(1, 2, 3, 4, -1, "d", 4, 0));
  ASSERT_TRUE(StoreManifest(one));
  std::unique_ptr<Manifest> loaded = LoadStoredManifestIfAny();
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->HasFile("C:\\a", -1));
}

TEST_F(StoredManifestTest, MissingOrEmptyRowsLoadEmptyWithoutAMessage) {
  testing::LogCapture log;
  EXPECT_EQ(LoadManifestText(), "");
  PutRow("");
  EXPECT_EQ(LoadManifestText(), "");
  Run("DELETE FROM manifest; INSERT INTO manifest(contents) VALUES(NULL)");
  EXPECT_EQ(LoadManifestText(), "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(StoredManifestTest, GzipFramingIsAccepted) {
  PutRow(Compress("USER\n\xc3\xa9", 15 + 16));
  EXPECT_EQ(LoadManifestText(), "USER\n\xc3\xa9");
}

TEST_F(StoredManifestTest, DamagedRowsLoadAsNone) {
  const std::string compressed = Compress(std::string(100000, 'a') + "tail");
  struct Case {
    std::string blob;
    const char* warning;
  };
  const Case cases[] = {
      {compressed.substr(0, compressed.size() / 2),
       "Warning: Stored manifest is damaged (compressed data), ignoring it"},
      {"not compressed at all", "Warning: Stored manifest is damaged (compressed data), ignoring it"},
      {Compress(std::string(70000, 'a') + "\xc0\x80"),
       "Warning: Stored manifest is damaged (not UTF-8 text), ignoring it"},
      {Compress(std::string("USER\n") + '\0' + "FILES\n"),
       "Warning: Stored manifest is damaged (not UTF-8 text), ignoring it"},
      {Compress("USER\n\xe2\x82"), "Warning: Stored manifest is damaged (not UTF-8 text), ignoring it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    PutRow(c.blob);
    testing::LogCapture log;
    EXPECT_EQ(LoadManifestText(), "");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.warning});
  }
}

// Parsed as it is decompressed, the stored manifest reads as the parsed stored text does, with
// the same messages: texts far longer than what is decompressed at a time, characters and lines
// cut between pieces, a line longer than a piece, damaged rows and rejected texts.
TEST_F(StoredManifestTest, StreamedParseAgreesWithTheStoredText) {
  Manifest many;
  for (int i = 0; i < 60000; ++i) {
    many.AddVersion("C:\\\xc3\xa9t\xc3\xa9\\\xe2\x82\xac" + std::to_string(i) + "\xf0\x9f\x98\x80",
                    FileVersion(1, 2, 3, i, -1, "d", i, 0));
  }
  Manifest long_line;
  long_line.AddVersion("C:\\" + Letters(3 << 20), FileVersion(1, 2, 3, 4, -1, "d", 4, 0));
  const std::string header = "USER\n_hash|h\n\n\nFILES\n";
  const std::string rows[] = {
      Compress(many.Write()),
      Compress(long_line.Write()),
      Compress(header + "C:\\a\n1\n\n"),  // no line end at the end
      Compress(header + "C:\\a\n1:2:3:4:5:6:7:8:9\n\n"),
      Compress(header + "C:\\a\n1\n\nC:\\\xed\xa0\x80\n1\n"),  // not a character the parser takes
      Compress(header + "C:\\a\n1\n" + Letters(2 << 20) + '\0' + "\n"),
      Compress(header + "C:\\a\n1\n\xc0\x80\n"),
      Compress(header + "C:\\\xe2\x82"),
      Compress(many.Write()).substr(0, 100000),
      "",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row.size());
    PutRow(row);
    testing::LogCapture text_log;
    std::unique_ptr<Manifest> expected = ParseManifest(LoadManifestText());
    const std::vector<std::string> expected_lines = text_log.Lines();
    testing::LogCapture streamed_log;
    std::unique_ptr<Manifest> streamed = LoadStoredManifest();
    EXPECT_EQ(streamed_log.Lines(), expected_lines);
    ASSERT_EQ(streamed != nullptr, expected != nullptr);
    if (!expected) continue;
    EXPECT_EQ(streamed->GetFileCount(), expected->GetFileCount());
    EXPECT_EQ(streamed->GetTextSizeHint(), expected->GetTextSizeHint());
    expected->ForEachFile([&](const ManifestFile& file) {
      const ManifestFile* same = streamed->FindFile(file.GetPath());
      ASSERT_NE(same, nullptr);
      EXPECT_EQ(same->GetVersions(), file.GetVersions());
    });
  }
}

// A row is no manifest once it inflates past a bound: never held, parsed or trusted whole. Each
// row passes the default bounds and is tried against one small bound.
TEST_F(StoredManifestTest, RowsPastTheirBoundsLoadAsNone) {
  const std::string header = "USER\n_hash|h\n\n\nFILES\n";
  std::string versions = header + "C:\\a\n";
  for (int i = 0; i < 40; ++i) versions += std::to_string(1000 + i) + "\n";
  const struct {
    const char* name;
    std::string text;
    void (*narrow)(StoredManifestBounds&);
  } cases[] = {
      {"text", versions, [](StoredManifestBounds& b) { b.text_bytes = 200; }},
      {"entries", versions, [](StoredManifestBounds& b) { b.entries = 30; }},
      {"line", header + "C:\\" + std::string(100, 'a') + "\n1\n",
       [](StoredManifestBounds& b) { b.line_bytes = 100; }},
      {"ratio", header + "C:\\a\n1\n\n" + std::string(600, '\n'),
       [](StoredManifestBounds& b) {
         b.ratio_from = 100;
         b.ratio = 8;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutRow(Compress(c.text));
    {
      ScopedLogSuppressor quiet;
      ASSERT_NE(LoadStoredManifestIfAny(), nullptr);
    }
    StoredManifestBounds bounds;
    c.narrow(bounds);
    testing::LogCapture log;
    EXPECT_EQ(LoadStoredManifestIfAny(bounds), nullptr);
    EXPECT_EQ(LoadStoredManifest(bounds)->GetFileCount(), 0u);
    EXPECT_EQ(LoadManifestText(bounds), "");
    EXPECT_EQ(log.Lines(), std::vector<std::string>(
                               3, "Warning: Stored manifest is damaged (inflates past its bounds), "
                                  "ignoring it"));
  }
}

// A row of a few megabytes that inflates to gigabytes (a whole stream: 2 GiB of line ends) is
// given up within the first megabytes past where the ratio counts, by the engine's and the file
// manager's loads alike.
TEST_F(StoredManifestTest, InflationBombIsGivenUpEarly) {
  const std::string bomb = testing::InflationBomb("", std::string(1 << 20, '\n'), 2048);
  ASSERT_LT(bomb.size(), 4u << 20);

  PutRow(bomb);
  testing::LogCapture log;
  ASSERT_EQ(LoadStoredManifestIfAny(), nullptr);
  EXPECT_EQ(LoadStoredManifest()->GetFileCount(), 0u);
  EXPECT_EQ(LoadManifestText(), "");
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>(
                3, "Warning: Stored manifest is damaged (inflates past its bounds), ignoring it"));
}

// ---- The row by units ----

// The stored row as it is, with its rowid.
struct Row {
  int64_t rowid = 0;
  std::string bytes;
};

Row ReadRow() {
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  SqlResultSet rows = db.Query("SELECT rowid, contents FROM manifest");
  Row row;
  if (!rows.Next()) return row;
  int length = 0;
  const unsigned char* blob = rows.GetBlob(1, length);
  row.rowid = rows.GetInt64(0);
  row.bytes.assign(reinterpret_cast<const char*>(blob), static_cast<size_t>(length));
  EXPECT_FALSE(rows.Next()) << "one row at most";
  return row;
}

// What plain uncompress() makes of the row.
std::string Uncompressed(const std::string& row, size_t capacity) {
  std::string text(capacity, '\0');
  uLongf length = text.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                       reinterpret_cast<const Bytef*>(row.data()), row.size()),
            Z_OK);
  text.resize(length);
  return text;
}

// A manifest text as its header and its sorted file blocks: the same manifest whatever order
// the blocks stand in.
std::vector<std::string> Blocks(const std::string& text) {
  const size_t files = text.find("\nFILES\n") + 7;
  std::vector<std::string> blocks{text.substr(0, files)};
  for (size_t at = files; at < text.size();) {
    const size_t end = text.find("\n\n", at);
    blocks.push_back(text.substr(at, end + 2 - at));
    at = end + 2;
  }
  std::sort(blocks.begin() + 1, blocks.end());
  return blocks;
}

std::string Digest(uint64_t& state) {
  std::string digest;
  for (int k = 0; k < 5; ++k) {
    state = state * 6364136223846793005u + 1442695040888963407u;  // hardly compresses
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(state >> 32));
    digest += hex;
  }
  return digest;
}

// Files backed up and deleted since (enough to seal several units), and live ones.
void AddHistory(Manifest& manifest, const std::string& folder, int deleted, int live,
                uint32_t when) {
  uint64_t state = when;
  for (int i = 0; i < deleted; ++i) {
    const std::string path = "C:\\" + folder + "\\gone" + std::to_string(i);
    manifest.AddVersion(path, FileVersion(when, 2, 3, 100 + i, -1, Digest(state), 104, 040));
    manifest.AddVersion(path, FileVersion(when + 1, 0, 0, -1, 0, kEmptyManifestHash, 0, 0));
  }
  for (int i = 0; i < live; ++i) {
    manifest.AddVersion("C:\\" + folder + "\\f" + std::to_string(i),
                        FileVersion(when, 2, 3, i, -1, Digest(state), i + 8, 040));
  }
}

// The run as the engine makes it: load with what it knows of the row, change, store.
std::unique_ptr<Manifest> LoadForRun(StoredManifestLayout& layout) {
  std::unique_ptr<Manifest> manifest = LoadStoredManifestIfAny(&layout);
  EXPECT_NE(manifest, nullptr);
  return manifest;
}

TEST_F(StoredManifestTest, UnitsRoundTripAsOneZlibStream) {
  Manifest manifest;
  manifest.SetUserText("USERS|All Users\nAll Users\\Documents|C:\\docs");
  manifest.SetHash(std::string(40, 'c'));
  AddHistory(manifest, "old", 6000, 2000, 1000);
  const std::string text = manifest.Write();
  StoredManifestLayout layout;
  ASSERT_TRUE(StoreManifest(manifest, &layout));
  ASSERT_TRUE(layout.known);
  EXPECT_GE(layout.sealed.size(), 3u);
  // Plain uncompress() gives the manifest's text, its file blocks in another order.
  const Row row = ReadRow();
  const std::string stored = Uncompressed(row.bytes, text.size() + 1);
  EXPECT_EQ(stored.size(), text.size());
  EXPECT_EQ(Blocks(stored), Blocks(text));
  EXPECT_EQ(LoadManifestText(), stored);
  // Room after the stream's end, which zlib's readers leave alone.
  EXPECT_GT(static_cast<int64_t>(row.bytes.size()), layout.used);
  EXPECT_EQ(row.bytes.substr(static_cast<size_t>(layout.used)),
            std::string(row.bytes.size() - static_cast<size_t>(layout.used), '\0'));
  // Parsed with the layout, every deleted file is known to lie in a sealed unit; live ones not.
  std::unique_ptr<Manifest> loaded = LoadForRun(layout);
  ASSERT_TRUE(layout.known);
  ASSERT_EQ(loaded->Write().size(), text.size());
  size_t in_units = 0;
  loaded->ForEachFile([&](const ManifestFile& file) {
    if (file.GetStoredUnit() != kNoStoredUnit) {
      ++in_units;
      EXPECT_FALSE(file.GetNewest().IsLive()) << file.GetPath();
    }
  });
  EXPECT_GT(in_units, 5000u);
}

// A run's load parses the live files and leaves the sealed units of deleted files to be read
// when one of their paths is asked for: the answers are those of the whole manifest.
TEST_F(StoredManifestTest, RunReadsDeletedFilesOnlyWhenAsked) {
  Manifest first;
  AddHistory(first, "old", 6000, 2000, 1000);
  StoredManifestLayout layout;
  ASSERT_TRUE(StoreManifest(first, &layout));
  const std::unique_ptr<Manifest> whole = LoadStoredManifestIfAny();
  // A deleted file of the last unit, said to share its hash with a path of every unit: each
  // unit that may hold it is read until it is found.
  std::string back_path;
  {
    StoredManifestLayout probe_layout = layout;
    std::unique_ptr<Manifest> probe = LoadForRun(probe_layout);
    probe->ReadUnits(0);
    const uint32_t last = static_cast<uint32_t>(layout.sealed.size() - 1);
    probe->ForEachFile([&](const ManifestFile& file) {
      if (file.GetStoredUnit() == last) back_path = file.GetPath();
    });
  }
  ASSERT_FALSE(back_path.empty());
  for (uint32_t unit = 0; unit < layout.sealed.size(); ++unit)
    layout.paths.emplace_back(StoredPathHash(back_path), unit);
  std::sort(layout.paths.begin(), layout.paths.end());
  std::unique_ptr<Manifest> run = LoadForRun(layout);
  EXPECT_EQ(run->GetFileCount(), whole->GetFileCount());
  size_t visited = 0;
  run->ForEachFile([&](const ManifestFile& file) {
    ++visited;
    EXPECT_EQ(file.GetStoredUnit(), kNoStoredUnit);
  });
  EXPECT_LT(visited, 3000u);  // the live files and the deleted ones too few to seal
  // A deleted file that comes back keeps its history.
  const FileVersion back(3000, 5, 3, 9, -1, "bb", 16, 040);
  run->AddVersion(back_path, back);
  whole->AddVersion(back_path, back);
  EXPECT_EQ(run->FindFile(back_path)->GetVersions().size(), 3u);
  for (const char* path : {"C:\\old\\gone17", "C:\\old\\gone5999", "C:\\old\\f3", "C:\\nowhere"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(run->HasFile(path, -1), whole->HasFile(path, -1));
    EXPECT_EQ(run->HasFile(path, 0), whole->HasFile(path, 0));
    EXPECT_EQ(run->GetFileSize(path), whole->GetFileSize(path));
  }
  const ManifestFile* gone = run->FindFile("C:\\old\\gone17");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->GetVersions(), whole->FindFile("C:\\old\\gone17")->GetVersions());
  EXPECT_EQ(run->GetFileCount(), whole->GetFileCount());
  EXPECT_EQ(Blocks(run->Write()), Blocks(whole->Write()));
}

// A run that changes little writes over the row in place: the sealed units of unchanged files
// stay byte for byte; the header, the open unit and the rest are written again.
TEST_F(StoredManifestTest, SmallChangeIsWrittenInPlace) {
  Manifest first;
  AddHistory(first, "old", 6000, 2000, 1000);
  StoredManifestLayout layout;
  ASSERT_TRUE(StoreManifest(first, &layout));
  const Row before = ReadRow();
  const StoredManifestLayout stored = layout;

  std::unique_ptr<Manifest> run = LoadForRun(layout);
  run->SetHash(std::string(40, 'e'));
  run->AddVersion("C:\\old\\f7", FileVersion(2000, 5, 3, 9, -1, "aa", 16, 040));
  AddHistory(*run, "new", 10, 3, 2000);
  const std::string text = run->Write();
  ASSERT_TRUE(StoreManifest(*run, &layout));
  const Row after = ReadRow();
  EXPECT_EQ(after.rowid, before.rowid);
  EXPECT_EQ(after.bytes.size(), before.bytes.size());
  ASSERT_GE(layout.sealed.size(), stored.sealed.size());
  const StoredManifestUnit& last_kept = stored.sealed.back();
  const size_t kept_end = static_cast<size_t>(last_kept.offset + last_kept.length);
  const size_t header_end = static_cast<size_t>(stored.header.length);
  EXPECT_EQ(after.bytes.substr(header_end, kept_end - header_end),
            before.bytes.substr(header_end, kept_end - header_end));
  EXPECT_EQ(Blocks(Uncompressed(after.bytes, text.size() + 1)), Blocks(text));
  EXPECT_EQ(after.bytes.substr(static_cast<size_t>(layout.used)),
            std::string(after.bytes.size() - static_cast<size_t>(layout.used), '\0'));
  // And again from what was just stored.
  std::unique_ptr<Manifest> next = LoadForRun(layout);
  EXPECT_EQ(Blocks(next->Write()), Blocks(text));
}

// Where the row cannot take the change in place (it outgrew its room, a deleted file of a
// sealed unit came back, another writer replaced the row, the engine knows nothing of it), the
// store writes a new row; the manifest is whole every time.
TEST_F(StoredManifestTest, RewritePaths) {
  struct Case {
    const char* name;
    std::function<void(Manifest&, StoredManifestLayout&)> change;
    bool same_row;
  };
  const Case cases[] = {
      {"outgrows the room", [](Manifest& m, StoredManifestLayout&) { AddHistory(m, "big", 0, 9000, 3000); },
       false},
      {"a deleted file comes back", [](Manifest& m, StoredManifestLayout&) {
         m.AddVersion("C:\\old\\gone3", FileVersion(3000, 5, 3, 9, -1, "bb", 16, 040));
       }, true},
      {"nothing known", [](Manifest&, StoredManifestLayout& layout) { layout = {}; }, false},
      {"a unit differs from its digest", [](Manifest&, StoredManifestLayout& layout) {
         layout.sealed[1].digest[0] ^= 1;
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest first;
    AddHistory(first, "old", 6000, 2000, 1000);
    StoredManifestLayout layout;
    ASSERT_TRUE(StoreManifest(first, &layout));
    const Row before = ReadRow();
    std::unique_ptr<Manifest> run = LoadForRun(layout);
    c.change(*run, layout);
    const std::string text = run->Write();
    ASSERT_TRUE(StoreManifest(*run, &layout));
    const Row after = ReadRow();
    EXPECT_EQ(after.rowid == before.rowid, c.same_row);
    EXPECT_EQ(Blocks(Uncompressed(after.bytes, text.size() + 1)), Blocks(text));
    EXPECT_EQ(Blocks(LoadForRun(layout)->Write()), Blocks(text));
    EXPECT_TRUE(layout.known);
  }
}

// A row another writer stored (an earlier release's single stream, or any other text) is
// parsed whole, never taken for the units the engine remembers; the next store writes anew.
TEST_F(StoredManifestTest, RowOfAnotherWriterIsNotTakenForTheKnownUnits) {
  Manifest first;
  AddHistory(first, "old", 6000, 2000, 1000);
  StoredManifestLayout layout;
  ASSERT_TRUE(StoreManifest(first, &layout));
  Manifest other;
  AddHistory(other, "elsewhere", 3000, 10, 500);
  const std::string other_text = other.Write();
  PutRow(testing::Deflated(other_text, Z_FINISH, Z_DEFAULT_COMPRESSION, 15));
  std::unique_ptr<Manifest> loaded = LoadStoredManifestIfAny(&layout);
  ASSERT_NE(loaded, nullptr);
  EXPECT_FALSE(layout.known);
  EXPECT_EQ(Blocks(loaded->Write()), Blocks(other_text));
  loaded->ForEachFile(
      [](const ManifestFile& file) { EXPECT_EQ(file.GetStoredUnit(), kNoStoredUnit); });
  loaded->AddVersion("C:\\elsewhere\\f1", FileVersion(600, 5, 3, 9, -1, "cc", 16, 040));
  const std::string text = loaded->Write();
  ASSERT_TRUE(StoreManifest(*loaded, &layout));
  EXPECT_EQ(Blocks(LoadManifestText()), Blocks(text));
}

// A store that dies before its commit leaves the previous manifest: the row never reads as
// another one.
TEST_F(StoredManifestTest, StoreCutShortLeavesThePreviousManifest) {
  Manifest first;
  AddHistory(first, "old", 6000, 2000, 1000);
  StoredManifestLayout layout;
  ASSERT_TRUE(StoreManifest(first, &layout));
  const std::string stored = LoadManifestText();
  std::unique_ptr<Manifest> run = LoadForRun(layout);
  AddHistory(*run, "new", 500, 20, 2000);
  run->SetHash(std::string(40, 'f'));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    db.Begin();
    StoredManifestLayout written;
    const bool wrote = WriteManifestRow(db, *run, layout, &written);
    _exit(wrote ? 0 : 1);  // no commit, no rollback: as a crash leaves it
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(LoadManifestText(), stored);
  std::unique_ptr<Manifest> again = LoadForRun(layout);
  EXPECT_TRUE(layout.known);
  EXPECT_EQ(again->Write().size(), stored.size());
}

TEST_F(StoredManifestTest, DatabaseFailures) {
  StoreManifestText("USER\nfirst");
  const std::string stamp = GetParamString(param::kManifestMTime, "");
  Run("DROP TABLE manifest");
  clock_.Advance(60000);
  testing::LogCapture log;
  StoreManifestText("USER\nsecond");
  EXPECT_EQ(LoadManifestText(), "");
  EXPECT_EQ(GetParamString(param::kManifestMTime, ""), stamp);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "Warning: Failed to save stored manifest (1: DB_ERROR[1]: no such table: manifest)",
                "Warning: Failed to retrieve stored manifest (1: DB_ERROR[1]: no such table: "
                "manifest)"}));
}

TEST_F(StoredManifestTest, FailedStoreKeepsThePreviousRow) {
  StoreManifestText("USER\nfirst");
  Run("CREATE TRIGGER refuse BEFORE INSERT ON manifest BEGIN SELECT RAISE(ABORT,'no'); END");
  testing::LogCapture log;
  StoreManifestText("USER\nsecond");
  EXPECT_EQ(LoadManifestText(), "USER\nfirst");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Warning: Failed to save stored manifest (19: DB_CONSTRAINT[19]: no)"});
}

}  // namespace
}  // namespace zarn
