#include "brivane/client_files.h"

#include <zlib.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

std::string Inflate(const std::string& bytes) {
  std::vector<unsigned char> out(1 << 16);
  uLongf size = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()), Z_OK);
  return std::string(out.begin(), out.begin() + static_cast<long>(size));
}

// The data folder is shared with the group's members, who may plant entries under free names:
// the archive is made anew in place of whatever is there, and a log that is a link is not read.
TEST(ClientFilesTest, TheLogArchiveNeverGoesThroughWhatAMemberPlanted) {
  testing::TempDataFolder data;
  testing::LogCapture capture;
  const std::string target = data.root().Under("root-only");
  testing::WriteFileOrDie(target, "secret\n");
  testing::WriteFileOrDie(data.File("zarn.log"), "a line\n");
  for (bool hard : {false, true}) {
    std::filesystem::remove(data.File("zarnlog.dat"));
    if (hard) {
      std::filesystem::create_hard_link(target, data.File("zarnlog.dat"));
    } else {
      std::filesystem::create_symlink(target, data.File("zarnlog.dat"));
    }
    EXPECT_TRUE(WriteLogArchive()) << hard;
    EXPECT_EQ(Inflate(testing::ReadFileOrDie(data.File("zarnlog.dat"))), "a line\n") << hard;
    EXPECT_EQ(testing::ReadFileOrDie(target), "secret\n") << hard;
  }

  std::filesystem::remove(data.File("zarn.log"));
  std::filesystem::create_symlink(target, data.File("zarn.log"));
  EXPECT_FALSE(WriteLogArchive());
  EXPECT_TRUE(capture.Contains("Unable to open log file"));
  EXPECT_EQ(Inflate(testing::ReadFileOrDie(data.File("zarnlog.dat"))), "a line\n");
}

}  // namespace
}  // namespace zarn
