/*
 * Checks the shipped pipe-client admission hook against faked peer credentials. It also checks
 * that WithDefaults keeps a hook the caller set while filling every other one.
 */
#include "brivane/engine_components.h"

#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace zarn {
namespace {

using testing::FakePeer;

TEST(EngineComponentsTest, ShippedPipeServersAdmitOnlyRootOrGroupMembers) {
  auto [near, far] = platform::CreatePipePair();
  const auto admit = DefaultEngineComponents().admit_pipe_client;
  struct Case {
    std::optional<platform::PeerCredentials> credentials;
    bool admitted;
  };
  // Root is admitted; uid 65534 and a peer with no credentials are refused.
  const Case cases[] = {
      {platform::PeerCredentials{0, 0, 1}, true},
      {platform::PeerCredentials{65534, 65534, 1}, false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    FakePeer peer(*near, c.credentials);
    // The failure message names the uid, or -1 when there are no credentials.
    EXPECT_EQ(admit(peer), c.admitted) << (c.credentials ? c.credentials->uid : -1);
  }
}

TEST(EngineComponentsTest, WithDefaultsFillsOnlyMissingHooks) {
  EngineComponents mine;
  mine.init_network = [] { return false; };
  EngineComponents filled = WithDefaults(mine);
  EXPECT_FALSE(filled.init_network());
  // Every other listed hook must be non-empty after filling.
  EXPECT_TRUE(filled.open_log_file && filled.open_state_database && filled.enumerate_mount_points &&
              filled.clean_prepared_files && filled.filter_log_updater && filled.scheduler &&
              filled.run_backup && filled.run_restore && filled.serve_login &&
              filled.admit_pipe_client);
}

}  // namespace
}  // namespace zarn
