/*
 * Tests the parameter store's typed reads and writes against an in-memory registry that the
 * fixture installs for each test. Booleans and ints are stored as DWORDs, while 64-bit numbers,
 * pairs and dates are stored as text. A value found with any other registry type is treated as
 * foreign: the typed read returns the default and deletes it. Reads of missing values return the
 * caller's default and never create the parameters key. Forwarding registries wrap the memory
 * registry to slip a write in just after a read, or to log noise and fail every write.
 */
#include "core/param_store.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "core/date_text.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "platform/registry.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

class ParamStoreTest : public ::testing::Test {
 protected:
  platform::MemoryRegistry registry_;
  // Routes the store's registry calls to registry_ for the fixture's lifetime; it is declared
  // after registry_ so it is built after it and destroyed before it.
  platform::ScopedRegistryOverride use_{registry_};

  // Plants a raw value of a chosen registry type behind the store's back; the key is created first
  // because SetValue is asserted to succeed, and a failed ASSERT here returns only from this
  // helper.
  void Store(const std::string& name, const platform::RegValue& value) {
    registry_.CreateKey(GetParamsPath());
    ASSERT_TRUE(registry_.SetValue(GetParamsPath(), name, value));
  }
  // Looks in the registry directly, so a test can see whether a typed read deleted the value.
  bool Exists(const std::string& name) {
    return registry_.QueryValue(GetParamsPath(), name).has_value();
  }
};

// Each form is written with its setter and read back with its getter, and then the raw registry
// type or text is checked.
TEST_F(ParamStoreTest, EachFormRoundTripsWithItsRegistryType) {
  SetParamString("s", "héllo");
  SetParamBool("b", true);
  SetParamInt("i", -5);
  // INT64_MIN is the longest decimal form, with a sign and 19 digits, so the text storage must
  // hold it without loss.
  SetParamInt64("q", INT64_MIN);
  SetParamPair("p", {-3, 40});
  EXPECT_EQ(GetParamString("s", "x"), "héllo");
  EXPECT_TRUE(GetParamBool("b", false));
  EXPECT_EQ(GetParamInt("i", 0), -5);
  EXPECT_EQ(GetParamInt64("q", 0), INT64_MIN);
  EXPECT_EQ(GetParamPair("p"), std::make_pair(-3, 40));

  // Both bool and int land as DWORDs, while the checks below read q and p as plain strings, the
  // pair written as "first,second".
  EXPECT_EQ(registry_.QueryValue(GetParamsPath(), "b")->type, platform::RegType::kDword);
  EXPECT_EQ(registry_.QueryValue(GetParamsPath(), "i")->type, platform::RegType::kDword);
  EXPECT_EQ(platform::ReadRegString(GetParamsPath(), "q"), "-9223372036854775808");
  EXPECT_EQ(platform::ReadRegString(GetParamsPath(), "p"), "-3,40");
}

// Getters without a default argument fall back to fixed values: 0 for a date, (-1,-1) for a pair
// and no value for binary; the last check proves that none of these reads created the key.
TEST_F(ParamStoreTest, MissingValuesGiveDefaultsAndReadsNeverCreateTheKey) {
  EXPECT_EQ(GetParamString("s", "dflt"), "dflt");
  EXPECT_TRUE(GetParamBool("b", true));
  EXPECT_EQ(GetParamInt64("q", 77), 77);
  EXPECT_EQ(GetParamDateTime("d"), 0);
  EXPECT_EQ(GetParamPair("p"), std::make_pair(-1, -1));
  EXPECT_FALSE(ReadParamBinary("x").has_value());
  EXPECT_FALSE(registry_.KeyExists(GetParamsPath()));
}

// Only the top bit is set, so true means any nonzero DWORD, not a positive signed value.
TEST_F(ParamStoreTest, AnyNonZeroNumberReadsAsTrue) {
  Store("b", platform::MakeDwordValue(0x80000000u));
  EXPECT_TRUE(GetParamBool("b", false));
  Store("b", platform::MakeDwordValue(0));
  EXPECT_FALSE(GetParamBool("b", true));
}

// A string "1" under a bool name is not parsed; it gives the default true and is removed, so a
// second read with default false returns false because the value is now missing.
TEST_F(ParamStoreTest, ValueOfTheWrongTypeIsDeletedOnFirstRead) {
  Store("flag", platform::MakeStringValue("1"));
  EXPECT_TRUE(GetParamBool("flag", true));
  EXPECT_FALSE(Exists("flag"));
  EXPECT_FALSE(GetParamBool("flag", false));  // now simply missing

  Store("text", platform::MakeDwordValue(3));
  EXPECT_EQ(GetParamString("text", "d"), "d");
  EXPECT_FALSE(Exists("text"));

  Store("q", platform::MakeQwordValue(5));  // a 64-bit number is text, not a QWORD
  EXPECT_EQ(GetParamInt64("q", 9), 9);
  EXPECT_FALSE(Exists("q"));
}

// Another process writes the value just after this one read it: the write stays, whether the
// read found nothing or a value of the wrong type.
class WriterAfterRead : public platform::ForwardingRegistry {
 public:
  // Forwards every call to target, except that each QueryValue also writes written_ into the same
  // slot after it has taken its result.
  WriterAfterRead(platform::Registry& target, platform::RegValue written)
      : ForwardingRegistry(target), target_(target), written_(std::move(written)) {}
  std::optional<platform::RegValue> QueryValue(const std::string& key,
                                               const std::string& name) override {
    // The result is taken before the write, so the caller sees the state from before the racing
    // writer.
    std::optional<platform::RegValue> read = ForwardingRegistry::QueryValue(key, name);
    target_.SetValue(key, name, written_);
    return read;
  }

 private:
  platform::Registry& target_;
  platform::RegValue written_;
};

// Runs once with the value missing and once with a wrong-typed DWORD; in both runs the read
// returns 0, and any deletion it does must not remove the string written after it looked.
TEST_F(ParamStoreTest, AValueWrittenRightAfterAReadIsKept) {
  registry_.CreateKey(GetParamsPath());
  const platform::RegValue stamp = platform::MakeStringValue("2026-12-14 10:34:04");
  for (const std::optional<platform::RegValue>& before :
       {std::optional<platform::RegValue>(), std::optional(platform::MakeDwordValue(1))}) {
    registry_.DeleteValue(GetParamsPath(), "stamp");
    // An empty optional plants nothing, which leaves the value missing for the first run.
    if (before) Store("stamp", *before);
    {
      // The racing override lives only in this block, so the check below reads registry_ without
      // triggering another write.
      WriterAfterRead racing(registry_, stamp);
      platform::ScopedRegistryOverride use_racing(racing);
      EXPECT_EQ(GetParamDateTime("stamp"), 0);  // this read saw no date
    }
    EXPECT_EQ(registry_.QueryValue(GetParamsPath(), "stamp"), stamp);
  }
}

// Binary reads return the stored bytes whatever the type: an empty string's stored form is two
// zero bytes, and DWORD 0x01020304 comes back low byte first as 4,3,2,1.
TEST_F(ParamStoreTest, BinaryReadTakesAnyTypeAndDeletesNothing) {
  Store("s", platform::MakeStringValue(""));
  EXPECT_EQ(ReadParamBinary("s"), (std::vector<uint8_t>{0, 0}));
  Store("n", platform::MakeDwordValue(0x01020304));
  EXPECT_EQ(ReadParamBinary("n"), (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_TRUE(Exists("s"));
  EXPECT_TRUE(Exists("n"));
}

// Only the leading integer counts: leading spaces and a + or - sign are accepted and trailing text
// is ignored. Empty text, text without leading digits, a lone sign or a value beyond INT64_MAX
// gives the default -1.
TEST_F(ParamStoreTest, Int64TakesTheLeadingNumber) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"", -1},      {"42", 42},       {"-7 days", -7},         {"  12", 12},
      {"x1", -1},    {"+3", 3},        {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", -1},    {"-", -1},
  };
  for (const Case& c : cases) {
    SetParamString("q", c.text);
    EXPECT_EQ(GetParamInt64("q", -1), c.expected) << '"' << c.text << '"';
  }
}

// Exactly two ints joined by one comma with nothing after them; any other shape, or 3000000000,
// which is beyond int range, reads as (-1,-1).
TEST_F(ParamStoreTest, PairNeedsTwoWholeNumbers) {
  struct Case {
    const char* text;
    std::pair<int, int> expected;
  } cases[] = {
      {"3,4", {3, 4}},       {"-1,5", {-1, 5}},      {"", {-1, -1}},
      {"3", {-1, -1}},       {"3,", {-1, -1}},       {",4", {-1, -1}},
      {"3,4x", {-1, -1}},    {"3,4,5", {-1, -1}},    {"3000000000,1", {-1, -1}},
  };
  for (const Case& c : cases) {
    SetParamString("p", c.text);
    EXPECT_EQ(GetParamPair("p"), c.expected) << '"' << c.text << '"';
  }
}

// A date is stored as the text FormatLocalDateTime gives and parsed back to the same seconds; text
// that does not parse as a date reads as 0.
TEST_F(ParamStoreTest, DateTimeIsLocalTextAndUnreadableTextIsZero) {
  const int64_t t = 1'790'000'000;
  SetParamDateTime("d", t);
  EXPECT_EQ(GetParamString("d", ""), FormatLocalDateTime(t));
  EXPECT_EQ(GetParamDateTime("d"), t);
  SetParamString("d", "yesterday");
  EXPECT_EQ(GetParamDateTime("d"), 0);
}

// A registry whose calls complain in the log, as a toolkit's registry layer does.
class NoisyRegistry : public platform::ForwardingRegistry {
 public:
  using ForwardingRegistry::ForwardingRegistry;
  // Logs before forwarding, so each read produces a message that the store must keep out of the
  // log.
  std::optional<platform::RegValue> QueryValue(const std::string& key,
                                               const std::string& name) override {
    LogError("registry noise");
    return ForwardingRegistry::QueryValue(key, name);
  }
  // Every write logs and then reports failure, so each store write through this registry returns
  // false.
  bool SetValue(const std::string&, const std::string&, const platform::RegValue&) override {
    LogError("registry noise");
    return false;
  }
};

// The only captured line is the test's own "after", so messages from the registry layer are
// silenced during store calls, while failed writes still show up as false returns.
TEST_F(ParamStoreTest, RegistryLayerMessagesNeverReachTheLogAndWriteFailuresAreReported) {
  NoisyRegistry noisy(registry_);
  platform::ScopedRegistryOverride use_noisy(noisy);
  zarn::testing::LogCapture log;
  // The key is created in the underlying registry, so the read finds a real key and only a missing
  // value.
  registry_.CreateKey(GetParamsPath());
  EXPECT_EQ(GetParamString("s", "d"), "d");
  EXPECT_FALSE(WriteParamString("s", "v"));
  EXPECT_FALSE(WriteParamNumber("n", 1));
  LogError("after");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error: after"});
}

}  // namespace
}  // namespace zarn
