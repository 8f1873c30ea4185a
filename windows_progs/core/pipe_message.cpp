/*
 * Turns pipe messages into little-endian frames and frames back into messages. Each Serialize
 * computes its body size in 64 bits and hands it to FrameWriter, which refuses an oversized body
 * before touching the buffer, otherwise sizes the buffer once and writes the header; the class
 * then writes its fields in body order. ParsePipeMessage picks a parser by code. Each parser
 * checks the body size against its fixed fields and text lengths before reading, because
 * BodyReader does no bounds checks.
 */
#include "core/pipe_message.h"

#include <cstring>
#include <string_view>

#include "core/log.h"
#include "platform/utf16.h"

namespace zarn {
namespace {

// Put in place of each byte sequence that does not decode to a code point when a received text is
// repaired.
constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Writes a frame field by field at the start of a buffer; every size is checked in 64 bits
// before anything is written.
class FrameWriter {
 public:
  // On a too-large body the constructor returns before SetSize, so the buffer keeps its old
  // contents and at_ stays null; callers must test ok() before writing a field.
  FrameWriter(ByteBuffer& buffer, uint32_t code, uint64_t body_size)
      : buffer_(buffer), ok_(body_size <= kMaxPipeMessageBody) {
    if (!ok_) return;
    buffer_.SetSize(kPipeFrameHeaderSize + static_cast<size_t>(body_size));
    at_ = buffer_.data();
    U32(code);
    U32(static_cast<uint32_t>(body_size));
  }
  bool ok() const { return ok_; }

  void U32(uint32_t value) {
    // Lowest byte first, so the frame is little endian whatever the host's byte order; each call
    // advances at_ by the field's width.
    for (int i = 0; i < 4; ++i) *at_++ = static_cast<uint8_t>(value >> (8 * i));
  }
  void U64(uint64_t value) {
    for (int i = 0; i < 8; ++i) *at_++ = static_cast<uint8_t>(value >> (8 * i));
  }
  void I32(int32_t value) { U32(static_cast<uint32_t>(value)); }
  void I64(int64_t value) { U64(static_cast<uint64_t>(value)); }
  // No terminator is written; the caller writes the byte count as a U32 beforehand.
  void Bytes(const std::string& text) {
    if (text.empty()) return;
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }

 private:
  ByteBuffer& buffer_;
  bool ok_;
  uint8_t* at_ = nullptr;
};

// Reads little-endian fields at fixed offsets without checking bounds, so each parser first proves
// that offset plus width fits in the body.
class BodyReader {
 public:
  explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}

  uint32_t U32(size_t offset) const {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(body_[offset + i]) << (8 * i);
    return value;
  }
  uint64_t U64(size_t offset) const {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(body_[offset + i]) << (8 * i);
    return value;
  }
  int32_t I32(size_t offset) const { return static_cast<int32_t>(U32(offset)); }
  int64_t I64(size_t offset) const { return static_cast<int64_t>(U64(offset)); }

  // The text of length bytes at offset; the caller has checked the bounds.
  std::string Text(size_t offset, size_t length) const {
    std::string_view raw(reinterpret_cast<const char*>(body_.data() + offset), length);
    // Otherwise the text is decoded one code point at a time, each undecodable sequence becoming
    // U+FFFD, so the result is valid UTF-8; the loop depends on NextCodePoint advancing pos on
    // every call.
    if (platform::IsValidUtf8(raw)) return std::string(raw);
    std::string text;
    size_t pos = 0;
    while (pos < raw.size()) {
      std::optional<char32_t> c = platform::NextCodePoint(raw, pos);
      platform::AppendUtf8(text, c ? *c : kReplacementCharacter);
    }
    return text;
  }

 private:
  std::span<const uint8_t> body_;
};

std::unique_ptr<PipeMessageBase> ParseGeneric(uint32_t code, const BodyReader& r, uint64_t size) {
  // The 20 fixed bytes are result at 0, amount at 4, milliseconds at 12 and text length at 16.
  if (size < 20) return nullptr;
  uint64_t n = r.U32(16);
  // n is a uint32 held in 64 bits, so 20 + n cannot wrap; e.g. size 25 with n 6 gives 26 > 25 and
  // is rejected.
  if (20 + n > size) return nullptr;
  return std::make_unique<PipeMessage>(code, r.I32(0), r.I64(4), r.I32(12),
                                       r.Text(20, static_cast<size_t>(n)));
}

std::unique_ptr<PipeMessageBase> ParseState(const BodyReader& r, uint64_t size) {
  if (size < 36) return nullptr;
  return std::make_unique<StatePipeMessage>(r.U32(0), r.I64(4), r.I64(12), r.I64(20), r.I64(28));
}

std::unique_ptr<PipeMessageBase> ParseUpdate(const BodyReader& r, uint64_t size) {
  if (size < 16) return nullptr;
  uint64_t n = r.U32(12);
  if (16 + n > size) return nullptr;
  return std::make_unique<UpdatePipeMessage>(r.U64(0), r.U32(8) != 0,
                                             r.Text(16, static_cast<size_t>(n)));
}

std::unique_ptr<PipeMessageBase> ParseLogin(const BodyReader& r, uint64_t size) {
  if (size < 12) return nullptr;
  uint64_t l1 = r.U32(0), l2 = r.U32(4), l3 = r.U32(8);
  // The lengths are summed in 64 bits, so even three near 4 GiB cannot wrap past the check; the
  // texts lie back to back after the 12-byte length table.
  if (12 + l1 + l2 + l3 > size) return nullptr;
  auto message = std::make_unique<LoginPipeMessage>();
  message->user_name = r.Text(12, static_cast<size_t>(l1));
  message->password = r.Text(static_cast<size_t>(12 + l1), static_cast<size_t>(l2));
  message->machine_id = r.Text(static_cast<size_t>(12 + l1 + l2), static_cast<size_t>(l3));
  return message;
}

std::unique_ptr<PipeMessageBase> ParseLoginResult(const BodyReader& r, uint64_t size) {
  if (size < 24) return nullptr;
  return std::make_unique<LoginResultPipeMessage>(r.I32(0), r.I64(4), r.I64(12), r.U32(20));
}

std::unique_ptr<PipeMessageBase> ParseRestoreRequest(const BodyReader& r, uint64_t size) {
  if (size < 16) return nullptr;
  // The item count at 0 describes later RestoreItems messages, so this body does not bound it.
  uint64_t l1 = r.U32(4), l2 = r.U32(8), l3 = r.U32(12);
  if (16 + l1 + l2 + l3 > size) return nullptr;
  auto message = std::make_unique<RestoreRequestPipeMessage>();
  message->item_count = r.U32(0);
  message->machine_id = r.Text(16, static_cast<size_t>(l1));
  message->machine_alias = r.Text(static_cast<size_t>(16 + l1), static_cast<size_t>(l2));
  message->encryption_key = r.Text(static_cast<size_t>(16 + l1 + l2), static_cast<size_t>(l3));
  return message;
}

// Each item's fixed part: three int64 and four uint32 fields, before its two paths.
constexpr uint64_t kRestoreItemFixedSize = 40;

std::unique_ptr<PipeMessageBase> ParseRestoreItems(const BodyReader& r, uint64_t size) {
  if (size < RestoreItemsPipeMessage::kEmptySize) return nullptr;
  const uint64_t count = r.U32(0);
  // A count that could not fit even at 40 bytes per item is refused before reserve allocates; e.g.
  // an 84-byte body allows at most (84 − 4) / 40 = 2 items.
  if (count > (size - 4) / kRestoreItemFixedSize) return nullptr;
  auto message = std::make_unique<RestoreItemsPipeMessage>();
  message->items.reserve(static_cast<size_t>(count));
  uint64_t at = 4;
  for (uint64_t i = 0; i < count; ++i) {
    // Paths make items longer than the bound above assumed, so each item is checked again, fixed
    // part first, then with its two lengths.
    if (at + kRestoreItemFixedSize > size) return nullptr;
    const size_t p = static_cast<size_t>(at);
    const uint64_t manifest_length = r.U32(p + 32), target_length = r.U32(p + 36);
    if (at + kRestoreItemFixedSize + manifest_length + target_length > size) return nullptr;
    const size_t texts = p + kRestoreItemFixedSize;
    // Offsets follow the order Serialize writes: file size 0, time stamp 8, creation time 16,
    // attributes 24, overwrite 28, path lengths 32 and 36.
    message->items.emplace_back(
        r.Text(texts, static_cast<size_t>(manifest_length)),
        r.Text(texts + static_cast<size_t>(manifest_length), static_cast<size_t>(target_length)),
        r.I64(p), r.U32(p + 28) != 0, r.I64(p + 16), r.I64(p + 8), r.U32(p + 24));
    at += kRestoreItemFixedSize + manifest_length + target_length;
  }
  return message;
}

}  // namespace

bool IsPipeMessageCode(uint32_t code) {
  // Includes 2, 15 and 28; codes 20 to 23, 26 and 27 are left out so the switch in
  // ParsePipeMessage reaches their own classes.
  return code <= 19 || code == 24 || code == 25 || code == MSG_RESTORE_REQUEST_RESULT ||
         (code >= 32 && code <= 36) || code == 39 || code == 40 || (code >= 51 && code <= 57);
}

bool PipeMessage::Serialize(ByteBuffer& buffer) const {
  // Formed in 64 bits, so an oversized text is refused rather than wrapped; e.g. a 65,517-byte
  // text gives 65,537 > 65,536 and Serialize returns false.
  FrameWriter w(buffer, code, 20 + static_cast<uint64_t>(text.size()));
  if (!w.ok()) return false;
  w.I32(result);
  w.I64(amount);
  w.I32(milliseconds);
  w.U32(static_cast<uint32_t>(text.size()));
  w.Bytes(text);
  return true;
}

std::unique_ptr<PipeMessageBase> PipeMessage::Clone() const {
  return std::make_unique<PipeMessage>(*this);
}

bool StatePipeMessage::Serialize(ByteBuffer& buffer) const {
  // A fixed 36-byte body is within kMaxPipeMessageBody, so ok() is not tested.
  FrameWriter w(buffer, MSG_PROGRESS, 36);
  w.U32(phase);
  w.I64(prepare_total);
  w.I64(prepared);
  w.I64(send_total);
  w.I64(sent);
  return true;
}

std::unique_ptr<PipeMessageBase> StatePipeMessage::Clone() const {
  return std::make_unique<StatePipeMessage>(*this);
}

bool UpdatePipeMessage::Serialize(ByteBuffer& buffer) const {
  FrameWriter w(buffer, MSG_UPDATE, 16 + static_cast<uint64_t>(command_line.size()));
  if (!w.ok()) return false;
  w.U64(version);
  w.U32(required ? 1 : 0);
  w.U32(static_cast<uint32_t>(command_line.size()));
  w.Bytes(command_line);
  return true;
}

std::unique_ptr<PipeMessageBase> UpdatePipeMessage::Clone() const {
  return std::make_unique<UpdatePipeMessage>(*this);
}

bool LoginPipeMessage::Serialize(ByteBuffer& buffer) const {
  FrameWriter w(buffer, MSG_LOGIN_REQUEST,
                12 + static_cast<uint64_t>(user_name.size()) + password.size() +
                    machine_id.size());
  if (!w.ok()) return false;
  w.U32(static_cast<uint32_t>(user_name.size()));
  w.U32(static_cast<uint32_t>(password.size()));
  w.U32(static_cast<uint32_t>(machine_id.size()));
  w.Bytes(user_name);
  w.Bytes(password);
  w.Bytes(machine_id);
  return true;
}

std::unique_ptr<PipeMessageBase> LoginPipeMessage::Clone() const {
  return std::make_unique<LoginPipeMessage>(*this);
}

bool LoginResultPipeMessage::Serialize(ByteBuffer& buffer) const {
  FrameWriter w(buffer, MSG_LOGIN_RESULT, 24);
  w.I32(result);
  w.I64(quota);
  w.I64(used);
  w.U32(encryption_type);
  return true;
}

std::unique_ptr<PipeMessageBase> LoginResultPipeMessage::Clone() const {
  return std::make_unique<LoginResultPipeMessage>(*this);
}

bool RestoreRequestPipeMessage::Serialize(ByteBuffer& buffer) const {
  FrameWriter w(buffer, MSG_RESTORE_REQUEST,
                16 + static_cast<uint64_t>(machine_id.size()) + machine_alias.size() +
                    encryption_key.size());
  if (!w.ok()) return false;
  w.U32(item_count);
  w.U32(static_cast<uint32_t>(machine_id.size()));
  w.U32(static_cast<uint32_t>(machine_alias.size()));
  w.U32(static_cast<uint32_t>(encryption_key.size()));
  w.Bytes(machine_id);
  w.Bytes(machine_alias);
  w.Bytes(encryption_key);
  return true;
}

std::unique_ptr<PipeMessageBase> RestoreRequestPipeMessage::Clone() const {
  return std::make_unique<RestoreRequestPipeMessage>(*this);
}

// Must match the bytes Serialize writes per item, or the frame size and the written bytes
// disagree.
uint64_t RestoreItemsPipeMessage::ItemSize(const RestoreItem& item) {
  return kRestoreItemFixedSize + item.GetManifestPath().size() + item.GetTargetPath().size();
}

bool RestoreItemsPipeMessage::Serialize(ByteBuffer& buffer) const {
  uint64_t size = kEmptySize;
  // All item sizes are summed first, so FrameWriter sizes the buffer once or refuses the whole
  // message.
  for (const RestoreItem& item : items) size += ItemSize(item);
  FrameWriter w(buffer, MSG_RESTORE_ITEMS, size);
  if (!w.ok()) return false;
  w.U32(static_cast<uint32_t>(items.size()));
  for (const RestoreItem& item : items) {
    w.I64(item.GetFileSize());
    w.I64(item.GetTimestamp());
    w.I64(item.GetCreationTime());
    w.U32(item.GetAttributes());
    w.U32(item.GetOverwrite() ? 1 : 0);
    w.U32(static_cast<uint32_t>(item.GetManifestPath().size()));
    w.U32(static_cast<uint32_t>(item.GetTargetPath().size()));
    w.Bytes(item.GetManifestPath());
    w.Bytes(item.GetTargetPath());
  }
  return true;
}

std::unique_ptr<PipeMessageBase> RestoreItemsPipeMessage::Clone() const {
  return std::make_unique<RestoreItemsPipeMessage>(*this);
}

std::unique_ptr<PipeMessageBase> ParsePipeMessage(uint32_t code, std::span<const uint8_t> body) {
  const uint64_t size = body.size();
  // Oversized bodies are refused before any parser runs.
  if (size > kMaxPipeMessageBody) return nullptr;
  BodyReader r(body);
  // Generic codes are tried first; the switch sees only the six other classes' codes, and any
  // other code gives null.
  if (IsPipeMessageCode(code)) return ParseGeneric(code, r, size);
  switch (code) {
    case MSG_PROGRESS:
      return ParseState(r, size);
    case MSG_UPDATE:
      return ParseUpdate(r, size);
    case MSG_LOGIN_REQUEST:
      return ParseLogin(r, size);
    case MSG_LOGIN_RESULT:
      return ParseLoginResult(r, size);
    case MSG_RESTORE_REQUEST:
      return ParseRestoreRequest(r, size);
    case MSG_RESTORE_ITEMS:
      return ParseRestoreItems(r, size);
    default:
      return nullptr;
  }
}

// Taking the pointer by value moves ownership in; the destructor runs inside the try so an
// exception from it is logged instead of leaving this function.
void DeletePipeMessage(std::unique_ptr<PipeMessageBase> message) {
  try {
    message.reset();
  } catch (...) {
    LogError("Unhandled exception deleting pipe message.");
  }
}

}  // namespace zarn
