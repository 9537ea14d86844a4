// The synced-folder container of a cloud-drive stack: the folder container's layout with
// the cloud drive's rules (128 MiB parts on any volume, no full verification, a full
// quota or volume reported as the stack's storage being full).
#include "stacks/StackUbiquitousContainer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

constexpr const char* kStackID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr const char* kArchiveID = "11111111-2222-4333-8444-555555555555";

TEST(StackUbiquitousContainerTest, AFolderContainerWithTheCloudDrivesRules) {
  testing::TemporaryFolder temp;
  auto container = StackUbiquitousContainer::make(temp.at("Offsite.klstack"), kStackID, kArchiveID);
  EXPECT_EQ(container->rootPath(), temp.at("Offsite.klstack"));
  EXPECT_FALSE(container->allowsFullVerify());
  EXPECT_EQ(container->stackPartSizeLimit(), 134217728);
  container->createContainer();
  EXPECT_TRUE(std::filesystem::exists(temp.at("Offsite.klstack/stack.plist")));
  EXPECT_NO_THROW(container->validateInfo(container->readInfo()));

  for (int err : {EDQUOT, ENOSPC}) {
    KLException write(KLException::IO, "cannot write file");
    write.setPOSIXErr(err, "write");
    bool undo = false;
    const KLException reported = container->translateException(write, undo);
    EXPECT_EQ(reported.name(), KLException::DiskFull) << err;
    EXPECT_EQ(reported.reason(), "container storage full");
    EXPECT_TRUE(undo);
  }
}

}  // namespace
}  // namespace kavrell
