#include "brivane/restore_read_rights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "brivane/restore_intake.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "platform/user_identity.h"
#include "platform/windows_path.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

constexpr uint32_t kMember = 65534;

// A member of group "zarn" asks the engine (root) to restore files of this machine's backup.
class RestoreReadRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::ProcessUserId() != 0) GTEST_SKIP() << "asking as another user needs root";
    if (!platform::LookUpUserIdentity(kMember)) GTEST_SKIP() << "no account with uid 65534";
    ASSERT_TRUE(OpenStateDatabase());
    ASSERT_EQ(chmod(data_.root().path().c_str(), 0755), 0);
    for (const auto& [name, mode] : {std::pair{"public.txt", 0644}, {"private.txt", 0600}}) {
      const std::string path = data_.root().Under(std::string("home/") + name);
      testing::WriteFileOrDie(path, "x");
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    }
    ASSERT_EQ(chmod(data_.root().Under("home").c_str(), 0755), 0);
  }
  // Asks for the files of home/ named, to be restored elsewhere.
  int32_t Ask(uint32_t uid, std::initializer_list<const char*> names, std::string machine = "") {
    RestoreRequest request;
    request.machine_id = std::move(machine);
    for (const char* name : names) {
      request.items.emplace_back(Win("home/" + std::string(name)), Win("own/" + std::string(name)),
                                 8, false, 0, 1, 0);
    }
    int64_t id = 0;
    return AcceptRestoreRequest(request, uid, &id);
  }
  std::string Win(const std::string& relative) const {
    return *platform::ToWindowsPath(data_.root().Under(relative));
  }
  int64_t Requests() {
    SqlDatabase db;
    db.Open(StateDatabasePath());
    return db.QueryInt("SELECT COUNT(*) FROM restores");
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
};

TEST_F(RestoreReadRightsTest, AMemberIsGivenNothingItCouldNotRead) {
  // One file the member could not read refuses the whole request; nothing is taken in.
  EXPECT_EQ(Ask(kMember, {"public.txt", "private.txt"}), RESULT_RESTORE_REFUSED);
  EXPECT_TRUE(log_.Contains("Error: Refused restore request from user 65534: it could not read " +
                            Win("home/private.txt") + " (13)"));
  EXPECT_FALSE(log_.Contains(Win("home/public.txt")));
  // Another machine's files have no path here that the member could read.
  EXPECT_EQ(Ask(kMember, {"public.txt"}, "another-machine"), RESULT_RESTORE_REFUSED);
  EXPECT_TRUE(log_.Contains(
      "Error: Refused restore request from user 65534: it asks for another machine's files"));
  EXPECT_EQ(Requests(), 0);

  // What the member could read, or what is gone from a folder it could list, is taken in; root
  // may have anything.
  EXPECT_EQ(Ask(kMember, {"public.txt", "gone.txt"}), RESULT_OK);
  EXPECT_EQ(Ask(0, {"private.txt"}, "another-machine"), RESULT_OK);
  EXPECT_EQ(Requests(), 2);
}

TEST_F(RestoreReadRightsTest, RefusedFilesAreNamedUpToALimitAndCounted) {
  RestoreRequest request;
  for (size_t i = 0; i < kMaxRefusedFileLines + 5; ++i) {
    request.items.emplace_back(Win("home/private.txt"), Win("own/p" + std::to_string(i)), 8, false,
                               0, 1, 0);
  }
  log_.Clear();
  EXPECT_FALSE(RequesterMayHaveFiles(request, kMember));
  EXPECT_EQ(log_.Lines().size(), kMaxRefusedFileLines + 1);
  EXPECT_TRUE(log_.Contains("Error: Refused restore request from user 65534: and 5 more files it "
                            "could not read"));
}

}  // namespace
}  // namespace zarn
