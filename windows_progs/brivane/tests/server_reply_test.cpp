/*
 * Tests the functions that turn server reply text into result codes and values. ParseServerReply
 * matches a bare "OK" in any letter case, but an error body needs the exact upper-case "ERROR: "
 * prefix and an exact upper-case message; bodies that match neither are logged. ParseErrorNumber
 * reads the number and trailing text of a numbered error line, and IsErrorReply looks only at the
 * first five bytes. ParseMachineInfoBody and ParseVersionInfoBody read newline-separated key:value
 * bodies. IsNewerVersion compares four-part versions, where the first part that differs decides.
 */
#include <gtest/gtest.h>

#include <string>

#include "brivane/server_reply.h"
#include "core/result_codes.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using zarn::testing::LogCapture;

// The table pins the exact rules. Any trailing byte, even "\n" after "OK", makes a body
// unrecognized. A lower-case "error:" prefix, or one without the space, is unrecognized rather
// than bad. A correct "ERROR: " prefix followed by an unknown-case, empty or newline-ended message
// is a bad reply. Several messages share one code, for example the two machine-creation messages
// and the four "NO ... SENT" messages.
TEST(ParseServerReplyTest, MapsBodiesToResults) {
  struct Case {
    std::string body;
    int32_t result;
  };
  const Case cases[] = {
      {"OK", RESULT_OK},
      {"ok", RESULT_OK},
      {"oK", RESULT_OK},
      {"OK\n", RESULT_UNRECOGNIZED_REPLY},
      {"", RESULT_UNRECOGNIZED_REPLY},
      {"error: INVALID PASSWORD", RESULT_UNRECOGNIZED_REPLY},
      {"ERROR:INVALID PASSWORD", RESULT_UNRECOGNIZED_REPLY},
      {"ERROR: INVALID PASSWORD", SERVER_BAD_PASSWORD},
      {"ERROR: invalid password", RESULT_BAD_REPLY},
      {"ERROR: INVALID PASSWORD\n", RESULT_BAD_REPLY},
      {"ERROR: ", RESULT_BAD_REPLY},
      {"ERROR: INVALID EMAIL ADDRESS", RESULT_INVALID_EMAIL},
      {"ERROR: MACHINE TRANSFER FAILED", RESULT_MACHINE_TRANSFER_FAILED},
      {"ERROR: MACHINE CREATION FAILED", RESULT_MACHINE_CREATION_FAILED},
      {"ERROR: TOO MANY MACHINES", RESULT_MACHINE_CREATION_FAILED},
      {"ERROR: USER CREATION FAILED", SERVER_USER_EXISTS},
      {"ERROR: USER QUOTA INITIALIZATION FAILED", RESULT_QUOTA_INIT_FAILED},
      {"ERROR: COULD NOT FIND MACHINE", SERVER_UNKNOWN_MACHINE},
      {"ERROR: ENCRYPTION ALREADY SET", RESULT_ENCRYPTION_SET_FAILED},
      {"ERROR: REFERRAL DUPLICATE MACHINE ID", RESULT_DUPLICATE_REFERRAL},
      {"ERROR: NO USER SENT", SERVER_MISSING_FIELD},
      {"ERROR: NO MACHINE SENT", SERVER_MISSING_FIELD},
      {"ERROR: NO PASSWORD SENT", SERVER_MISSING_FIELD},
      {"ERROR: NO EMAIL ADDRESS SENT", SERVER_MISSING_FIELD},
      {"ERROR: COULD NOT FIND USER", SERVER_NO_SUCH_USER},
  };
  // The capture is held for the whole loop because several of these bodies make the parser write
  // log lines.
  LogCapture log;
  // Each body is streamed into the failure message so that a mismatch names its case.
  for (const Case& c : cases) EXPECT_EQ(ParseServerReply(c.body), c.result) << c.body;
}

// A body without the error prefix is logged whole. An "ERROR: " body with an unknown message is
// logged with only the text after the prefix, one line per call and in call order.
TEST(ParseServerReplyTest, LogsWhatItDoesNotRecognise) {
  LogCapture log;
  ParseServerReply("hello");
  ParseServerReply("ERROR: SOMETHING NEW");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Error: Unrecognized response from Zarn servers: hello",
                             "Error: Unrecognized Zarn server error: SOMETHING NEW"}));
}

// "error:" in either case may be followed by spaces before the number. The number then ends at a
// space or a colon, and the rest of the line, without its optional newline, becomes the text,
// inner spaces and colons included. An unknown positive number such as 42 is returned as it is. A
// missing colon gives an unrecognized reply; an empty, non-numeric, zero, negative or overflowing
// number gives a bad reply.
TEST(ParseErrorNumberTest, ReadsTheNumberAndTheNamedPath) {
  struct Case {
    std::string line;
    int32_t result;
    std::string text;
  };
  const Case cases[] = {
      {"error:5 C:\\home\\a.txt\n", SERVER_BAD_FILESIZE, "C:\\home\\a.txt"},
      {"ERROR: 14 C:\\x y\\b\n", SERVER_BAD_PATCH, "C:\\x y\\b"},
      {"error:7\n", SERVER_NO_MANIFEST, ""},
      {"error:7", SERVER_NO_MANIFEST, ""},
      {"error:10:quota\n", SERVER_QUOTA_EXCEEDED, "quota"},
      {"error:42 a:b\n", 42, "a:b"},
      {"error 5\n", RESULT_UNRECOGNIZED_REPLY, ""},
      {"error:\n", RESULT_BAD_REPLY, ""},
      {"error:abc\n", RESULT_BAD_REPLY, ""},
      {"error:0\n", RESULT_BAD_REPLY, ""},
      {"error:-9\n", RESULT_BAD_REPLY, ""},
      {"error:99999999999\n", RESULT_BAD_REPLY, ""},
  };
  for (const Case& c : cases) {
    // The text is seeded with "stale" so the check proves it is overwritten, including with an
    // empty string when the line carries no text.
    std::string text = "stale";
    EXPECT_EQ(ParseErrorNumber(c.line, &text), c.result) << c.line;
    // Only results above zero have their text compared; the other cases make no demand on it.
    if (c.result > 0) {
      EXPECT_EQ(text, c.text) << c.line;
    }
  }
  // The line can also be passed alone, with no text output.
  EXPECT_EQ(ParseErrorNumber("error:15\n"), SERVER_UPGRADE_REQUIRED);
}

// Only the first five bytes are compared, ignoring case, so anything after them is irrelevant and
// a shorter input is never an error reply.
TEST(IsErrorReplyTest, FirstFiveBytesInAnyCase) {
  EXPECT_TRUE(IsErrorReply("error:5\n"));
  EXPECT_TRUE(IsErrorReply("ERROR"));
  EXPECT_TRUE(IsErrorReply("ErRoRx"));
  EXPECT_FALSE(IsErrorReply("erro"));
  EXPECT_FALSE(IsErrorReply("ack\n"));
}

// Lines end in "\n", the last one optionally, and the keys may come in either order with extra
// keys ignored. "encryption:0" means the built-in key, "NOT SET" means not set, and other numbers
// such as 1 and 5 mean a personal key. The quota may be negative. CRLF endings, a blank line, a
// missing key, a non-numeric, empty or overflowing quota, or a trailing line without a colon all
// give a bad reply. Error bodies take the ParseServerReply mapping.
TEST(ParseMachineInfoBodyTest, ReadsQuotaAndEncryption) {
  struct Case {
    std::string body;
    int32_t result;
    int64_t quota;
    int type;
  };
  const Case cases[] = {
      {"encryption:0\nquota:2097152\n", RESULT_OK, 2097152, ENCRYPTION_BUILT_IN_KEY},
      {"quota:10\nencryption:NOT SET\n", RESULT_OK, 10, ENCRYPTION_NOT_SET},
      {"encryption:5\nquota:10\n", RESULT_OK, 10, ENCRYPTION_PERSONAL_KEY},
      {"encryption:1\nquota:10\nalias:home\n", RESULT_OK, 10, ENCRYPTION_PERSONAL_KEY},
      {"encryption:0\nquota:10", RESULT_OK, 10, ENCRYPTION_BUILT_IN_KEY},
      {"encryption:0\nquota:-1\n", RESULT_OK, -1, ENCRYPTION_BUILT_IN_KEY},
      {"encryption:0\r\nquota:10\r\n", RESULT_BAD_REPLY, 0, 0},
      {"encryption:0\n\nquota:10\n", RESULT_BAD_REPLY, 0, 0},
      {"encryption:0\n", RESULT_BAD_REPLY, 0, 0},
      {"quota:10\n", RESULT_BAD_REPLY, 0, 0},
      {"encryption:0\nquota:lots\n", RESULT_BAD_REPLY, 0, 0},
      {"encryption:0\nquota:99999999999999999999\n", RESULT_BAD_REPLY, 0, 0},
      {"encryption:0\nquota:\n", RESULT_BAD_REPLY, 0, 0},
      {"encryption:0\nquota:10\nlonely", RESULT_BAD_REPLY, 0, 0},
      {"ERROR: INVALID PASSWORD", SERVER_BAD_PASSWORD, 0, 0},
      {"error: COULD NOT FIND USER", RESULT_UNRECOGNIZED_REPLY, 0, 0},
      {"ERROR: COULD NOT FIND MACHINE", SERVER_UNKNOWN_MACHINE, 0, 0},
  };
  LogCapture log;
  for (const Case& c : cases) {
    // Both outputs start at 77 so the test can see whether the parser wrote them.
    int64_t quota = 77;
    int type = 77;
    // ASSERT stops at the first mismatching result, because the output checks below would mean
    // nothing after it.
    ASSERT_EQ(ParseMachineInfoBody(c.body, &quota, &type), c.result) << c.body;
    if (c.result == RESULT_OK) {
      EXPECT_EQ(quota, c.quota) << c.body;
      EXPECT_EQ(type, c.type) << c.body;
    } else {
      // Only the quota is checked on failure; the type is not asserted either way.
      EXPECT_EQ(quota, 77) << "outputs untouched on failure: " << c.body;
    }
  }
}

// The first line must be exactly "verinfo", and blank lines are skipped. A body with a single key
// line after that header, a different header, CRLF endings or an empty body is a bad reply. A
// later "latest" line replaces an earlier one. Only the first four dot-separated parts are read,
// so 1.6.5.0.9 gives 1.6.5.0. A three-part, non-digit or 70000-sized part still returns RESULT_OK
// but leaves the version at zero.
TEST(ParseVersionInfoBodyTest, FindsTheLatestVersion) {
  struct Case {
    std::string body;
    int32_t result;
    ClientVersion version;
  };
  const Case cases[] = {
      {"verinfo\nminimum:1.5.0.0\nlatest:1.6.10.0\n", RESULT_OK, {1, 6, 10, 0}},
      {"verinfo\n\nlatest:1.6.10.0\n\nnotes:x\n", RESULT_OK, {1, 6, 10, 0}},
      {"verinfo\nlatest:1.6.5.0\nlatest:1.7.0.2\n", RESULT_OK, {1, 7, 0, 2}},
      {"verinfo\nlatest:1.6.5.0.9\nx:y\n", RESULT_OK, {1, 6, 5, 0}},
      {"verinfo\nlatest:1.6.5\nx:y\n", RESULT_OK, {0, 0, 0, 0}},
      {"verinfo\nlatest:1.6.x.0\nx:y\n", RESULT_OK, {0, 0, 0, 0}},
      {"verinfo\nlatest:1.70000.0.0\nx:y\n", RESULT_OK, {0, 0, 0, 0}},
      {"verinfo\nother:1\nmore:2\n", RESULT_OK, {0, 0, 0, 0}},
      {"verinfo\nlatest:1.6.10.0\n", RESULT_BAD_REPLY, {0, 0, 0, 0}},
      {"version\nlatest:1.6.10.0\nx:y\n", RESULT_BAD_REPLY, {0, 0, 0, 0}},
      {"verinfo\r\nlatest:1.6.10.0\r\nx:y\r\n", RESULT_BAD_REPLY, {0, 0, 0, 0}},
      {"", RESULT_BAD_REPLY, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A default ClientVersion is expected to pack like {0, 0, 0, 0}, and failure cases leave it
    // so. Comparing packed values checks all four parts at once.
    ClientVersion v;
    EXPECT_EQ(ParseVersionInfoBody(c.body, &v), c.result) << c.body;
    EXPECT_EQ(PackClientVersion(v), PackClientVersion(c.version)) << c.body;
  }
}

// Parts are compared as numbers from the left, so 10 beats 4 in the third place even though "10"
// sorts before "4" as text. An equal version is not newer, and neither is the zero version.
TEST(IsNewerVersionTest, FirstDifferingPartDecides) {
  const ClientVersion own{1, 6, 4, 6};
  EXPECT_TRUE(IsNewerVersion({1, 6, 10, 0}, own));
  EXPECT_TRUE(IsNewerVersion({1, 6, 4, 7}, own));
  EXPECT_TRUE(IsNewerVersion({2, 0, 0, 0}, own));
  EXPECT_FALSE(IsNewerVersion({1, 6, 4, 6}, own));
  EXPECT_FALSE(IsNewerVersion({1, 5, 9, 9}, own));
  EXPECT_FALSE(IsNewerVersion({1, 6, 3, 99}, own));
  EXPECT_FALSE(IsNewerVersion({0, 0, 0, 0}, own));
}

}  // namespace
}  // namespace zarn
