/*
 * Pins the wire format of each pipe message class and the checks the parser makes. FrameCases
 * pairs each message with its expected frame in hex. Each case is serialized, its body is parsed
 * back by frame code and the message is cloned, and all three frames must match. Other tests cover
 * which codes and body sizes the parser accepts, text lengths that run past the body, field
 * decoding and invalid UTF-8, restore item lists, the body size cap in Serialize, and ByteBuffer's
 * growth and sharing.
 */
#include "core/pipe_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn {
namespace {

// Lowercase hex, two digits per byte with the high nibble first, so expected frames can be written
// as readable strings.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Frame(const PipeMessageBase& message) {
  ByteBuffer buffer;
  EXPECT_TRUE(message.Serialize(buffer));
  return Hex(buffer.data(), buffer.size());
}

// Drops the header and keeps the body bytes, which is what ParsePipeMessage takes along with the
// code.
std::vector<uint8_t> Body(const PipeMessageBase& message) {
  ByteBuffer buffer;
  EXPECT_TRUE(message.Serialize(buffer));
  return std::vector<uint8_t>(buffer.data() + kPipeFrameHeaderSize,
                              buffer.data() + buffer.size());
}

struct FrameCase {
  const char* label;
  // shared_ptr rather than unique_ptr because the cases are built from a braced list, whose
  // elements can only be copied out.
  std::shared_ptr<PipeMessageBase> message;
  PipeMessageKind kind;
  std::string hex;
};

// Each hex string is split per field: the code and body length words of the header, then each
// field least significant byte first, and texts as a byte count followed by the bytes.
std::vector<FrameCase> FrameCases() {
  return {
      {"empty generic", std::make_shared<PipeMessage>(MSG_BACKUP_START), PipeMessageKind::kGeneric,
       "00000000" "14000000" "00000000" "0000000000000000" "00000000" "00000000"},
      {"generic, every field",
       std::make_shared<PipeMessage>(MSG_SEND_FILE, -2, int64_t{0x0102030405060708}, 7, "ab"),
       PipeMessageKind::kGeneric,
       "0d000000" "16000000" "feffffff" "0807060504030201" "07000000" "02000000" "6162"},
      {"non-ASCII text counts bytes", std::make_shared<PipeMessage>(MSG_PREPARE_FILE, "Grüße"),
       PipeMessageKind::kGeneric,
       "0b000000" "1b000000" "00000000" "0000000000000000" "00000000" "07000000"
       "4772c3bcc39f65"},
      {"state", std::make_shared<StatePipeMessage>(10, 1, 2, int64_t{0x100000000}, -1),
       PipeMessageKind::kState,
       "14000000" "24000000" "0a000000" "0100000000000000" "0200000000000000"
       "0000000001000000" "ffffffffffffffff"},
      {"update", std::make_shared<UpdatePipeMessage>(0x0004000300020001u, true, "i /SILENT"),
       PipeMessageKind::kUpdate,
       "15000000" "19000000" "0100020003000400" "01000000" "09000000" "69202f53494c454e54"},
      {"empty login", std::make_shared<LoginPipeMessage>(), PipeMessageKind::kLogin,
       "16000000" "0c000000" "00000000" "00000000" "00000000"},
      {"login", std::make_shared<LoginPipeMessage>("a", "bc", "def"), PipeMessageKind::kLogin,
       "16000000" "12000000" "01000000" "02000000" "03000000" "616263646566"},
      {"login result", std::make_shared<LoginResultPipeMessage>(-5, -1, 1000, 2),
       PipeMessageKind::kLoginResult,
       "17000000" "18000000" "fbffffff" "ffffffffffffffff" "e803000000000000" "02000000"},
  };
}

TEST(PipeMessageTest, FramesHaveTheExactBytesAndRoundTrip) {
  for (const FrameCase& c : FrameCases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.message->Kind(), c.kind);
    EXPECT_EQ(Frame(*c.message), c.hex);

    std::vector<uint8_t> body = Body(*c.message);
    // The code comes from FrameCode, because the body alone does not say which class to build.
    std::unique_ptr<PipeMessageBase> parsed = ParsePipeMessage(c.message->FrameCode(), body);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->Kind(), c.kind);
    EXPECT_EQ(Frame(*parsed), c.hex);

    std::unique_ptr<PipeMessageBase> clone = c.message->Clone();
    EXPECT_EQ(clone->Kind(), c.kind);
    EXPECT_EQ(Frame(*clone), c.hex);
  }
}

TEST(PipeMessageTest, EmptyFramesHaveTheDocumentedSizes) {
  ByteBuffer buffer;
  // An empty generic frame is 28 bytes, the 8-byte header plus a 20-byte body, and byte 4 is the
  // low byte of the length word.
  ASSERT_TRUE(PipeMessage(MSG_BACKUP_STOP, std::string()).Serialize(buffer));
  EXPECT_EQ(buffer.size(), 28u);
  EXPECT_EQ(buffer.data()[4], 20);
  // Serializing into the same buffer replaces its contents, so the size drops to 20: the header
  // plus three zero length words.
  ASSERT_TRUE(LoginPipeMessage().Serialize(buffer));
  EXPECT_EQ(buffer.size(), 20u);
}

TEST(PipeMessageTest, ConstructorsFillTheNamedFields) {
  // The integer type picks the constructor: int32_t fills result, int64_t fills amount, and
  // int64_t with an int fills amount and milliseconds, leaving the other fields 0.
  PipeMessage result(MSG_BACKUP_STOP, int32_t{-9});
  EXPECT_EQ(result.result, -9);
  EXPECT_EQ(result.amount, 0);
  PipeMessage amount(MSG_BACKUP_TOTAL, int64_t{5000000000});
  EXPECT_EQ(amount.amount, 5000000000);
  EXPECT_EQ(amount.result, 0);
  PipeMessage progress(MSG_PREPARE_PROGRESS, int64_t{10}, 250);
  EXPECT_EQ(progress.amount, 10);
  EXPECT_EQ(progress.milliseconds, 250);
}

TEST(ParsePipeMessageTest, AcceptsOnlyKnownCodesWithLongEnoughBodies) {
  struct Case {
    uint32_t code;
    size_t body_size;
    bool accepted;
  };
  // Each code has a minimum body size: 20 for most accepted codes, 36 for code 20, 16 for 21 and
  // 26, 12 for 22, 24 for 23 and 4 for 27. Codes such as 29, 31, 37, 41, 58 and 0xFFFFFFFF are
  // refused at any size, and so is any body over kMaxPipeMessageBody.
  const std::vector<Case> cases = {
      {0, 20, true},   {0, 19, false},  {15, 20, true},  {19, 20, true},  {24, 20, true},
      {25, 20, true},  {26, 15, false}, {26, 16, true},  {27, 3, false},  {27, 4, true},
      {28, 19, false}, {28, 20, true},  {29, 20, false}, {31, 20, false}, {32, 20, true},
      {36, 20, true},
      {37, 20, false}, {38, 20, false}, {39, 20, true},  {40, 20, true},  {41, 20, false},
      {50, 20, false}, {51, 20, true},  {57, 20, true},  {58, 20, false}, {20, 35, false},
      {20, 36, true},  {21, 15, false}, {21, 16, true},  {22, 11, false}, {22, 12, true},
      {23, 23, false}, {23, 24, true},  {0xFFFFFFFF, 64, false},
      {0, kMaxPipeMessageBody, true},   {0, kMaxPipeMessageBody + 1, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> body(c.body_size, 0);
    EXPECT_EQ(ParsePipeMessage(c.code, body) != nullptr, c.accepted)
        << "code " << c.code << ", " << c.body_size << " bytes";
  }
}

TEST(ParsePipeMessageTest, TextLengthsMustStayWithinTheBody) {
  struct Case {
    const char* label;
    uint32_t code;
    std::vector<uint8_t> body;
    bool accepted;
  };
  // The first 16 fixed bytes are zeroed, the text length word goes at offset 16, and text_bytes of
  // 'x' follow.
  auto generic = [](uint32_t n, size_t text_bytes) {
    std::vector<uint8_t> body(20 + text_bytes, 'x');
    for (int i = 0; i < 16; ++i) body[i] = 0;
    for (int i = 0; i < 4; ++i) body[16 + i] = static_cast<uint8_t>(n >> (8 * i));
    return body;
  };
  // Three length words, then text_bytes of 'x' shared by the three texts, so login(1, 2, 3, 6)
  // fits exactly.
  auto login = [](uint32_t l1, uint32_t l2, uint32_t l3, size_t text_bytes) {
    std::vector<uint8_t> body(12 + text_bytes, 'x');
    uint32_t lengths[3] = {l1, l2, l3};
    for (int f = 0; f < 3; ++f)
      for (int i = 0; i < 4; ++i) body[4 * f + i] = static_cast<uint8_t>(lengths[f] >> (8 * i));
    return body;
  };
  // The update body's length word at offset 12 declares 4 bytes, but only 3 follow.
  std::vector<uint8_t> update(16 + 3, 'x');
  update[12] = 4;
  update[13] = update[14] = update[15] = 0;
  const std::vector<Case> cases = {
      {"text fits", MSG_SEND_FILE, generic(3, 3), true},
      {"trailing bytes after the text", MSG_SEND_FILE, generic(3, 5), true},
      {"text one byte past the end", MSG_SEND_FILE, generic(4, 3), false},
      {"text length near 4 GiB", MSG_SEND_FILE, generic(0xFFFFFFFF, 3), false},
      {"update text past the end", MSG_UPDATE, update, false},
      {"login texts fit", MSG_LOGIN_REQUEST, login(1, 2, 3, 6), true},
      {"login texts one byte past", MSG_LOGIN_REQUEST, login(1, 2, 4, 6), false},
      // 32-bit sums would wrap to 5 and pass.
      {"login lengths that wrap in 32 bits", MSG_LOGIN_REQUEST,
       login(0xFFFFFFFF, 0xFFFFFFFF, 7, 6), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsePipeMessage(c.code, c.body) != nullptr, c.accepted) << c.label;
  }
}

TEST(ParsePipeMessageTest, DecodesFieldsAsWritten) {
  // The first eight bytes, read least significant first, give version 0x0004000300020001; then a
  // flag word of 2 and a text length of 2 come before "ok".
  std::vector<uint8_t> update = {1, 0, 2, 0, 3, 0, 4, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'o', 'k'};
  auto message = ParsePipeMessage(MSG_UPDATE, update);
  ASSERT_NE(message, nullptr);
  auto& u = static_cast<UpdatePipeMessage&>(*message);
  EXPECT_EQ(u.version, 0x0004000300020001u);
  EXPECT_TRUE(u.required) << "any non-zero value is true";
  EXPECT_EQ(u.command_line, "ok");

  auto login = ParsePipeMessage(MSG_LOGIN_REQUEST,
                                Body(LoginPipeMessage("user", "pässword", "machine-1")));
  ASSERT_NE(login, nullptr);
  auto& l = static_cast<LoginPipeMessage&>(*login);
  EXPECT_EQ(l.user_name, "user");
  EXPECT_EQ(l.password, "pässword");
  EXPECT_EQ(l.machine_id, "machine-1");

  // Invalid UTF-8 is decoded with replacement characters, never passed on raw.
  std::vector<uint8_t> generic(20, 0);
  // A 3-byte text whose middle byte 0xFF is never valid in UTF-8; it comes out as U+FFFD, encoded
  // as EF BF BD.
  generic[16] = 3;
  generic.insert(generic.end(), {'a', 0xFF, 'b'});
  auto bad_text = ParsePipeMessage(MSG_RESTORE_FILE, generic);
  ASSERT_NE(bad_text, nullptr);
  EXPECT_EQ(static_cast<PipeMessage&>(*bad_text).text, "a\xEF\xBF\xBD" "b");
}

TEST(PipeMessageTest, RestoreRequestsRoundTripAndStayWithinTheirBodies) {
  RestoreItemArray items;
  items.emplace_back("C:\\docs\\ä.txt", "C:\\back\\ä.txt", int64_t{5} << 32, true, 1500000000,
                     1700000000, 0x21);
  items.emplace_back("C:\\b", "", 0, false, 0, 0, 0);
  // The request carries the item count and three strings; the items body is a 4-byte count
  // followed by each item's ItemSize bytes.
  const std::vector<uint8_t> head = Body(RestoreRequestPipeMessage(2, "m-1", "pc", "k.key"));
  const std::vector<uint8_t> body = Body(RestoreItemsPipeMessage(items));
  EXPECT_EQ(body.size(), 4 + RestoreItemsPipeMessage::ItemSize(items[0]) +
                             RestoreItemsPipeMessage::ItemSize(items[1]));

  auto parsed_head = ParsePipeMessage(MSG_RESTORE_REQUEST, head);
  ASSERT_NE(parsed_head, nullptr);
  ASSERT_EQ(parsed_head->Kind(), PipeMessageKind::kRestoreRequest);
  auto& h = static_cast<RestoreRequestPipeMessage&>(*parsed_head);
  EXPECT_EQ(h.item_count, 2u);
  EXPECT_EQ(h.machine_id + "|" + h.machine_alias + "|" + h.encryption_key, "m-1|pc|k.key");

  auto parsed = ParsePipeMessage(MSG_RESTORE_ITEMS, body);
  ASSERT_NE(parsed, nullptr);
  const RestoreItemArray& got = static_cast<RestoreItemsPipeMessage&>(*parsed).items;
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].GetManifestPath(), items[i].GetManifestPath());
    EXPECT_EQ(got[i].GetTargetPath(), items[i].GetTargetPath());
    EXPECT_EQ(got[i].GetFileSize(), items[i].GetFileSize());
    EXPECT_EQ(got[i].GetOverwrite(), items[i].GetOverwrite());
    EXPECT_EQ(got[i].GetCreationTime(), items[i].GetCreationTime());
    EXPECT_EQ(got[i].GetTimestamp(), items[i].GetTimestamp());
    EXPECT_EQ(got[i].GetAttributes(), items[i].GetAttributes());
    // Parsed items always start as not restored; the flag is not part of the wire data.
    EXPECT_FALSE(got[i].IsRestored());
  }

  // A count or a path length that runs past the body is refused.
  for (size_t cut = 1; cut < body.size(); cut += 7) {
    std::vector<uint8_t> short_body(body.begin(), body.end() - static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(ParsePipeMessage(MSG_RESTORE_ITEMS, short_body), nullptr) << cut;
  }
  std::vector<uint8_t> many = body;
  // With the original count of 2, setting bytes 0 and 3 gives 0xFF0000FF items, far more than the
  // body holds.
  many[0] = 0xFF;
  many[3] = 0xFF;
  EXPECT_EQ(ParsePipeMessage(MSG_RESTORE_ITEMS, many), nullptr);
  std::vector<uint8_t> long_head = head;
  // Byte 4 of the request body is set to 200, which must make the parse fail.
  long_head[4] = 200;
  EXPECT_EQ(ParsePipeMessage(MSG_RESTORE_REQUEST, long_head), nullptr);
}

TEST(PipeMessageTest, SerializeRefusesBodiesOverTheCap) {
  ByteBuffer buffer;
  // A generic body is 20 bytes plus its text, so a text of kMaxPipeMessageBody - 20 bytes fills
  // the cap exactly.
  ASSERT_TRUE(PipeMessage(MSG_SEND_FILE, std::string(kMaxPipeMessageBody - 20, 'x'))
                  .Serialize(buffer));
  EXPECT_EQ(buffer.size(), kPipeFrameHeaderSize + kMaxPipeMessageBody);

  ByteBuffer untouched;
  untouched.Append("abc", 3);
  // One more byte is refused, and so is a login whose 12 bytes of length words push it over the
  // cap.
  EXPECT_FALSE(PipeMessage(MSG_SEND_FILE, std::string(kMaxPipeMessageBody - 19, 'x'))
                   .Serialize(untouched));
  EXPECT_FALSE(LoginPipeMessage(std::string(kMaxPipeMessageBody, 'u'), "", "").Serialize(untouched));
  // A refused Serialize leaves the buffer's bytes and its capacity as they were.
  EXPECT_EQ(untouched.size(), 3u);
  EXPECT_EQ(untouched.capacity(), ByteBuffer::kDefaultCapacity);
}

TEST(ByteBufferTest, GrowsToNeedPlusSlackAndSharesOnCopy) {
  ByteBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 1024u);
  EXPECT_EQ(buffer.size(), 0u);
  buffer.Append("xy", 2);
  // Reserve takes a total size: 1024 still fits the 1024 capacity with 2 bytes held, while 1500
  // grows it to 1500 + 1024 = 2524, and the held bytes are kept.
  buffer.Reserve(1024);
  EXPECT_EQ(buffer.capacity(), 1024u);
  buffer.Reserve(1500);
  EXPECT_EQ(buffer.capacity(), 2524u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 2), "xy");

  // Copies share one storage, so use_count is 2 and an Append through the copy is seen through the
  // original.
  ByteBuffer shared = buffer;
  EXPECT_EQ(buffer.use_count(), 2);
  shared.Append("z", 1);
  EXPECT_EQ(buffer.size(), 3u);
  EXPECT_EQ(buffer.data()[2], 'z');

  ByteBuffer frame;
  ASSERT_TRUE(PipeMessage(MSG_SEND_FILE, std::string(2000, 'n')).Serialize(frame));
  // 8 + 20 + 2000 = 2028 bytes, and growing adds 1024 bytes of slack on top of the need.
  EXPECT_EQ(frame.size(), 2028u);
  EXPECT_EQ(frame.capacity(), 2028u + 1024u);
}

}  // namespace
}  // namespace zarn
