/*
 * Checks the message and help-page key of each result code, including codes that share a key and
 * codes missing from the table, whose key is the code as eight hex digits in two's complement.
 * Also checks that concurrent first use gives one consistent table and that the page address is
 * HTTPS on the default host.
 */
#include "gui/error_table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/result_codes.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

// -17 has its own entry with the message "Unknown error", which differs in case from the "Unknown
// Error" given to codes outside the table.
TEST(ErrorTableTest, MessagesAndPageKeys) {
  const struct {
    int32_t code;
    const char* message;
    const char* key;
  } cases[] = {
      {RESULT_OK, "No error", "none"},
      {-17, "Unknown error", "ZarnClientError5"},
      {RESULT_CANCELLED, "Canceled by user", "CancelError0"},
      {SERVER_QUOTA_EXCEEDED, "Backup size exceeds quota", "AccountError3"},
      {RESULT_CONNECT_FAILED, "Unable to connect to Zarn servers", "ConnectionError1"},
      {FILTER_DB_FAILED, "Unable to update log", "LogRotationError7"},
      {RESULT_SERVICE_NOT_STARTED, "Zarn service not started", "ZarnClientError9"},
      // Two pairs of codes share a key.
      {RESULT_INVALID_EMAIL, "Invalid email address", "ZarnClientError7"},
      {RESULT_SERVICE_CONFIG_ERROR, "Zarn service not configured correctly", "ZarnClientError7"},
      {RESULT_FRAGMENT_MISSING, "Unable to open prepared file", "ZarnClientError6"},
      {RESULT_NOT_CONFIGURED, "Zarn has not been configured", "ZarnClientError6"},
      // Not in the table.
      {42, "Unknown Error", "0x0000002a"},
      {-100, "Unknown Error", "0xffffff9c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetErrorMessage(c.code), c.message) << c.code;
    EXPECT_EQ(GetErrorPageKey(c.code), c.key) << c.code;
  }
}

// Eight threads race for the table's first lookup, and each one must read the same key.
TEST(ErrorTableTest, BuiltOnceFromAnyThread) {
  std::vector<std::thread> threads;
  std::vector<std::string> keys(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&keys, i] { keys[static_cast<size_t>(i)] = GetErrorPageKey(SERVER_BAD_PATCH); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, "ZarnServerError8");
}

TEST(ErrorTableTest, PageAddressIsTheSitesErrorPagesOverHttps) {
  testing::TempDataFolder install;  // no web server setting: the default host
  EXPECT_EQ(GetErrorPageAddress("AccountError3"), "https://www.zarnbackup.example/error/AccountError3");
}

}  // namespace
}  // namespace zarn
