/*
 * Tests CreateVolumeSnapshot against a fake shadow-copy service installed through a scoped
 * override. One test makes each step fail in turn and checks the single warning line, the stored
 * code, that the components are gone and whether the backup was aborted. Another lets SetContext
 * report not-implemented, then reads a file back through the snapshot and deletes it. The last
 * runs with no override, against the Posix service, which offers no snapshots.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "brivane/volume_snapshot.h"

#include <gtest/gtest.h>

#include "preparation_fixture.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using Step = platform::FakeShadowCopyService::Step;

TEST(VolumeSnapshotTest, EachFailingStepIsNamedAndLateOnesAbort) {
  struct Case {
    Step step;
    const char* line;
    bool aborted;
  };
  // Listed in call order. Every row from PrepareForBackup on expects an abort, which is where
  // CreateVolumeSnapshot starts passing abort to Failed.
  const Case cases[] = {
      {Step::kCreateBackupComponents, "Warning: Failed CreateVssBackupComponents: 80004005", false},
      {Step::kInitializeForBackup, "Warning: Failed InitializeForBackup: 80004005", false},
      {Step::kGatherWriterMetadata, "Warning: Failed GatherWriterMetadata: 80004005", false},
      {Step::kGatherWriterMetadataWait, "Warning: Failed GatherWriterMetadata AsyncWait: 80004005", false},
      {Step::kSetContext, "Warning: Failed SetContext: 80004005", false},
      {Step::kStartSnapshotSet, "Warning: Failed StartSnapshotSet: 80004005", false},
      {Step::kAddToSnapshotSet, "Warning: Failed AddToSnapshotSet: 80004005", false},
      {Step::kSetBackupState, "Warning: Failed SetBackupState: 80004005", false},
      {Step::kPrepareForBackup, "Warning: Failed PrepareForBackup: 80004005", true},
      {Step::kPrepareForBackupWait, "Warning: Failed PrepareForBackup AsyncWait: 80004005", true},
      {Step::kDoSnapshotSet, "Warning: Failed DoSnapshotSet: 80004005", true},
      {Step::kDoSnapshotSetWait, "Warning: Failed DoSnapshotSet AsyncWait: 80004005", true},
      {Step::kGetSnapshotProperties, "Warning: Failed GetSnapshotProperties: 80004005", true},
  };
  for (const Case& c : cases) {
    // A fresh fake for each case, so its record counts start from zero.
    platform::FakeShadowCopyService fake;
    fake.SetSnapshotFolder("C:\\", "C:\\snap");
    fake.FailAt(c.step, 0x80004005);
    platform::ScopedShadowCopyOverride use(fake);
    testing::LogCapture log;
    VolumeSnapshot snapshot;
    EXPECT_FALSE(CreateVolumeSnapshot(&snapshot, "C:\\"));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(snapshot.last_result, 0x80004005u);
    EXPECT_FALSE(snapshot.components);
    EXPECT_EQ(fake.GetRecord().aborted, c.aborted ? 1 : 0) << c.line;
    // When the first step fails, no components exist and nothing is released. A failure at any
    // later step resets the components exactly once.
    EXPECT_EQ(fake.GetRecord().released, c.step == Step::kCreateBackupComponents ? 0 : 1) << c.line;
  }
}

TEST(VolumeSnapshotTest, ContextNotImplementedIsAcceptedAndTheSnapshotReadable) {
  testing::TempRoot root;
  const std::string folder = testing::Windows(root.Under("snap"));
  testing::WriteFileOrDie(root.Under("snap/docs/a.txt"), "frozen");
  platform::FakeShadowCopyService fake;
  fake.SetSnapshotFolder("C:\\", folder);
  fake.SetCreationTime(4242);
  // Not-implemented from SetContext is accepted, and every later step still runs.
  fake.FailAt(Step::kSetContext, platform::kSnapshotNotImplemented);
  platform::ScopedShadowCopyOverride use(fake);

  VolumeSnapshot snapshot;
  ASSERT_TRUE(CreateVolumeSnapshot(&snapshot, "C:\\"));
  EXPECT_EQ(CopySnapshotInfo(snapshot), 4242);
  std::unique_ptr<platform::File> file;
  ASSERT_EQ(OpenSnapshotFile(snapshot, "\\docs\\a.txt", &file), 0);
  char buffer[16];
  size_t got = 0;
  ASSERT_EQ(file->Read(buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "frozen");
  DeleteVolumeSnapshot(&snapshot);
  EXPECT_EQ(fake.GetRecord().completed, 1);
  EXPECT_EQ(fake.GetRecord().released, 1);
  EXPECT_EQ(fake.GetRecord().volumes, std::vector<std::string>{"C:\\"});
}

TEST(VolumeSnapshotTest, ThisSystemHasNoSnapshots) {
  testing::LogCapture log;
  VolumeSnapshot snapshot;
  // Without an override the Posix service is current, and its first step fails with the logged
  // code.
  EXPECT_FALSE(CreateVolumeSnapshot(&snapshot, "C:\\"));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Warning: Failed CreateVssBackupComponents: 80004001"});
  EXPECT_EQ(platform::PosixShadowCopyService().InitializeThread(), 0);
}

}  // namespace
}  // namespace zarn
