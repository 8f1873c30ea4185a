/*
 * Tests framed message I/O over pipe connections: single and batched writes, reading one whole
 * frame per call, and how partial frames, bad frames, closed peers and stop requests end a read.
 * Most tests use CreatePipePair for an in-process connected pair, and the named-pipe tests create
 * their listener under a TempRoot. The fixture swaps in a FakeClock so the time spent between
 * polls can be checked, and it captures the log so each test can assert exactly which warnings
 * were written. Writers take messages by unique_ptr reference and empty them only when the write
 * succeeds.
 */
#include "core/pipe_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

using platform::CreatePipePair;
using platform::PipeConnection;

// Serializes into a fresh buffer and returns the frame as raw bytes, for byte-for-byte comparison
// of sent and received messages.
std::string FrameOf(const PipeMessageBase& message) {
  ByteBuffer buffer;
  EXPECT_TRUE(message.Serialize(buffer));
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// Builds a frame by hand: each header word is written least significant byte first, and the body
// is appended as given, so the declared length and the real body size can disagree on purpose.
std::string RawFrame(uint32_t code, uint32_t length, const std::string& body) {
  std::string frame;
  for (uint32_t v : {code, length})
    for (int i = 0; i < 4; ++i) frame += static_cast<char>(v >> (8 * i));
  return frame + body;
}

class PipeIoTest : public ::testing::Test {
 protected:
  platform::FakeClock clock_;
  // Declared after clock_ so the override is built after it and removed before it.
  platform::ScopedClockOverride use_clock_{clock_};
  testing::LogCapture log_;
};

// Five messages of different kinds cross a pair twice, first as separate writes and then as one
// batched write; every received frame must match the original's serialization.
TEST_F(PipeIoTest, EveryClassRoundTripsThroughASocketPair) {
  auto [writer, reader] = CreatePipePair();
  std::vector<std::unique_ptr<PipeMessageBase>> sent;
  sent.push_back(std::make_unique<PipeMessage>(MSG_SEND_PROGRESS, -1, int64_t{-500}, 40, "dé"));
  sent.push_back(std::make_unique<StatePipeMessage>(10, 100, 50, 100, 25));
  sent.push_back(std::make_unique<UpdatePipeMessage>(0x0001000200030004u, false, "x /SILENT"));
  sent.push_back(std::make_unique<LoginPipeMessage>("user", "secret", "m1"));
  sent.push_back(std::make_unique<LoginResultPipeMessage>(0, -1, 12345, 1));

  // Reads in send order, one frame per call; any leftover or missing bytes would break the
  // following frame.
  auto read_all = [&] {
    for (const auto& original : sent) {
      std::unique_ptr<PipeMessageBase> received;
      ASSERT_TRUE(ReadPipeMessage(reader.get(), &received, {}));
      ASSERT_NE(received, nullptr);
      EXPECT_EQ(received->Kind(), original->Kind());
      EXPECT_EQ(FrameOf(*received), FrameOf(*original));
    }
  };
  for (const auto& original : sent) {
    // A clone is written because the write frees what it sends, and the originals are still needed
    // for comparison.
    std::unique_ptr<PipeMessageBase> copy = original->Clone();
    ASSERT_TRUE(WritePipeMessage(writer.get(), copy));
    EXPECT_EQ(copy, nullptr) << "a written message is freed";
  }
  read_all();
  // The same frames in one write.
  std::vector<std::unique_ptr<PipeMessageBase>> copies;
  for (const auto& original : sent) copies.push_back(original->Clone());
  ASSERT_TRUE(WritePipeMessages(writer.get(), copies));
  // The batch vector is emptied, not left holding null entries, when every frame is written.
  EXPECT_TRUE(copies.empty()) << "written messages are freed";
  read_all();
  // Well-formed frames never produce a warning.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(PipeIoTest, RoundTripThroughANamedPipe) {
  testing::TempRoot root;
  int error = 0;
  // The listener has to exist before the client can open the name; Accept then takes the queued
  // client, waiting up to 5000 ms.
  auto listener = platform::PipeListener::Create(kLoginPipeName, &error);
  ASSERT_NE(listener, nullptr) << error;
  auto client = platform::OpenPipe(kLoginPipeName, &error);
  ASSERT_NE(client, nullptr) << error;
  auto server = listener->Accept({}, 5000, &error);
  ASSERT_NE(server, nullptr) << error;

  std::unique_ptr<PipeMessageBase> request = std::make_unique<LoginPipeMessage>("u", "p", "m");
  ASSERT_TRUE(WritePipeMessage(client.get(), request));
  std::unique_ptr<PipeMessageBase> received;
  ASSERT_TRUE(ReadPipeMessage(server.get(), &received, {}));
  // Kind is checked first, so the cast to LoginPipeMessage below is valid.
  ASSERT_EQ(received->Kind(), PipeMessageKind::kLogin);
  EXPECT_EQ(static_cast<LoginPipeMessage&>(*received).password, "p");

  client->Close();
  // A closed peer ends the read with false and resets received to null, even though it held the
  // last message.
  EXPECT_FALSE(ReadPipeMessage(server.get(), &received, {})) << "peer gone";
  EXPECT_EQ(received, nullptr);
}

TEST_F(PipeIoTest, FailedWriteLeavesTheMessageWithTheCaller) {
  auto [writer, reader] = CreatePipePair();
  struct ShortWrite : platform::ForwardingPipeConnection {
    using ForwardingPipeConnection::ForwardingPipeConnection;
    // Delivers half the frame, then reports the failure as a real partial write would.
    bool WriteAll(const void* data, size_t size, const platform::PipeStopTest& stop = {},
                  int* error = nullptr) override {
      // Half the frame really reaches the peer, so the failure follows a partial send, as it would
      // on a real pipe.
      ForwardingPipeConnection::WriteAll(data, size / 2, stop, error);
      return false;
    }
  } short_write(*writer);

  std::unique_ptr<PipeMessageBase> message = std::make_unique<PipeMessage>(MSG_BACKUP_START);
  EXPECT_FALSE(WritePipeMessage(&short_write, message));
  // The message stays with the caller and can be resent.
  EXPECT_NE(message, nullptr);
  std::vector<std::unique_ptr<PipeMessageBase>> list;
  list.push_back(std::make_unique<PipeMessage>(MSG_BACKUP_START));
  list.push_back(std::make_unique<PipeMessage>(MSG_BACKUP_STOP));
  EXPECT_FALSE(WritePipeMessages(&short_write, list));
  // On failure the batch keeps both entries, including the one after the frame that failed.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[1], nullptr);

  // Destroying the reader end makes later writes on writer fail.
  reader.reset();
  EXPECT_FALSE(WritePipeMessage(writer.get(), message)) << "peer gone";
  EXPECT_NE(message, nullptr);
  writer->Close();
  // A closed connection, a null connection and a null message each give false, with no frame sent.
  EXPECT_FALSE(WritePipeMessage(writer.get(), message));
  EXPECT_FALSE(WritePipeMessage(nullptr, message));
  std::unique_ptr<PipeMessageBase> none;
  EXPECT_FALSE(WritePipeMessage(writer.get(), none));
}

TEST_F(PipeIoTest, FrameArrivingInPiecesIsReadWhole) {
  auto [writer, reader] = CreatePipePair();
  const std::string frame = FrameOf(PipeMessage(MSG_RESTORE_FILE, "C:\\home\\a.txt"));
  // Sends one byte every 200 µs, so the reader sees the header and the body arrive in many small
  // pieces.
  std::thread trickle([&, &w = writer] {
    for (char byte : frame) {
      w->WriteAll(&byte, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::unique_ptr<PipeMessageBase> received;
  EXPECT_TRUE(ReadPipeMessage(reader.get(), &received, {}));
  // Joined after the read, which must already have collected every byte.
  trickle.join();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(static_cast<PipeMessage&>(*received).text, "C:\\home\\a.txt");
}

TEST_F(PipeIoTest, PeerClosingMidFrameEndsTheRead) {
  struct Case {
    const char* label;
    size_t bytes_sent;  // of a 30-byte frame
  };
  // The frame is 30 bytes: an 8-byte header, a 20-byte fixed body and the 2 text bytes, so 5 bytes
  // stop inside the header and 20 stop inside the body.
  const std::string frame = FrameOf(PipeMessage(MSG_SEND_FILE, "ab"));
  for (const Case& c : {Case{"inside the header", 5}, Case{"inside the body", 20}}) {
    auto [writer, reader] = CreatePipePair();
    ASSERT_TRUE(writer->WriteAll(frame.data(), c.bytes_sent));
    writer->Close();
    std::unique_ptr<PipeMessageBase> received;
    EXPECT_FALSE(ReadPipeMessage(reader.get(), &received, {})) << c.label;
    EXPECT_EQ(received, nullptr);
  }
}

TEST_F(PipeIoTest, BadFramesAreLoggedAndCloseTheConnection) {
  // The fixed body is 20 bytes with the text length word at offset 16, so this is a 22-byte body
  // that declares 9 text bytes.
  std::string text_past_body(20, '\0');
  text_past_body[16] = 9;  // 9 text bytes announced, 2 present
  text_past_body += "ab";
  struct Case {
    const char* label;
    std::string bytes;
    std::string log_line;
  };
  // The oversized frame's log line shows the length read from the header before any body is read;
  // the state body is one byte short of the 36 that code 20 needs.
  const std::vector<Case> cases = {
      {"oversized", RawFrame(0, kMaxPipeMessageBody + 1, ""),
       "Warning: Bad pipe message (code 0, length 65537)"},
      {"unknown code", RawFrame(37, 20, std::string(20, '\0')),
       "Warning: Bad pipe message (code 37, length 20)"},
      {"short state body", RawFrame(MSG_PROGRESS, 35, std::string(35, '\0')),
       "Warning: Bad pipe message (code 20, length 35)"},
      {"text past the body", RawFrame(MSG_SEND_FILE, 22, text_past_body),
       "Warning: Bad pipe message (code 13, length 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for each case, so the check below sees exactly one line per bad frame.
    log_.Clear();
    auto [writer, reader] = CreatePipePair();
    // A good frame follows: it must not be read from a connection that sent a bad one.
    std::string stream = c.bytes + FrameOf(PipeMessage(MSG_BACKUP_START));
    ASSERT_TRUE(writer->WriteAll(stream.data(), stream.size()));
    std::unique_ptr<PipeMessageBase> received;
    EXPECT_FALSE(ReadPipeMessage(reader.get(), &received, {}));
    EXPECT_EQ(received, nullptr);
    // A bad frame closes the reader, so the good frame queued behind it is never read, and a
    // second read also fails.
    EXPECT_FALSE(reader->IsOpen());
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{c.log_line});
    EXPECT_FALSE(ReadPipeMessage(reader.get(), &received, {}));
  }
}

TEST_F(PipeIoTest, StopTestEndsTheWaitAtTheNextPoll) {
  auto [writer, reader] = CreatePipePair();
  int polls = 0;
  // received holds a message on entry, so the check below shows that a stopped read resets it.
  std::unique_ptr<PipeMessageBase> received = std::make_unique<PipeMessage>(0u);
  // The stop test returns true on its third call, ending a read that found no data.
  EXPECT_FALSE(ReadPipeMessage(reader.get(), &received, [&] { return ++polls == 3; }));
  EXPECT_EQ(received, nullptr);
  EXPECT_EQ(clock_.TotalSleptMs(), 30) << "10 ms between polls";

  // A stop request also ends a frame that stalls half way.
  const std::string frame = FrameOf(PipeMessage(MSG_SEND_FILE, "abc"));
  // Twelve bytes are the whole 8-byte header and 4 body bytes, so the read stalls inside the body
  // until the stop is seen.
  ASSERT_TRUE(writer->WriteAll(frame.data(), 12));
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
  });
  EXPECT_FALSE(ReadPipeMessage(reader.get(), &received, [&] { return stop.load(); }));
  stopper.join();
}

// A null output pointer or a null connection is refused with false.
TEST_F(PipeIoTest, ReadRefusesMissingArguments) {
  auto [writer, reader] = CreatePipePair();
  EXPECT_FALSE(ReadPipeMessage(reader.get(), nullptr, {}));
  std::unique_ptr<PipeMessageBase> received;
  EXPECT_FALSE(ReadPipeMessage(nullptr, &received, {}));
}

TEST_F(PipeIoTest, SendCommandWithoutEngineLogsFileNotFound) {
  testing::TempRoot root;
  // No listener exists under the fresh temp root, so opening the command pipe fails and the open
  // error is logged.
  EXPECT_FALSE(SendCommandMessage(std::make_unique<PipeMessage>(MSG_BACKUP_START)));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Error: Unable to open command pipe: 2"});
}

TEST_F(PipeIoTest, SendCommandDeliversOneFrame) {
  testing::TempRoot root;
  // The listener is created first; the client's connection waits in its queue until Accept below
  // takes it.
  auto listener = platform::PipeListener::Create(kCommandPipeName);
  ASSERT_NE(listener, nullptr);
  EXPECT_TRUE(SendCommandMessage(std::make_unique<PipeMessage>(MSG_RESTORE_STOP)));
  auto server = listener->Accept({}, 5000);
  ASSERT_NE(server, nullptr);
  std::unique_ptr<PipeMessageBase> received;
  ASSERT_TRUE(ReadPipeMessage(server.get(), &received, {}));
  EXPECT_EQ(received->FrameCode(), MSG_RESTORE_STOP);
  // SendCommandMessage closes its end after a single frame, so the next read sees the peer gone.
  EXPECT_FALSE(ReadPipeMessage(server.get(), &received, {})) << "the sender closed";
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace zarn
