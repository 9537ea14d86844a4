// The settings of the stack verbs reach the real cascade and stack audit commands the
// way an engine hands them on (the commands live here, above the settings' library).
#include <gtest/gtest.h>

#include "commands/ArchiveCommandSettings.h"
#include "commands/testing/ArchiveSettingsLink.h"
#include "slicing/CascadeCommand.h"
#include "slicing/VerifyStackCommand.h"

namespace kavrell {
namespace {

using testing::ArchiveSettingsLink;

constexpr const char* kStack = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

TEST(StackCommandSettings, TheStackAndTheAuditLevelReachTheAuditInAnEngine) {
  auto audit = VerifyStackCommand::make();
  ArchiveSettingsLink link(audit);
  RemoteArchiveCommandSettings settings(link.tool);
  settings.setStack(std::string(kStack));
  settings.setStackDisplayName(std::string("Offsite"));
  settings.setVerificationLevel(VerifyStackCommand::kVerifyData);
  link.barrier();
  EXPECT_EQ(audit->stackIdentifier(), kStack);
  EXPECT_EQ(audit->bestStackDisplayName(), "Offsite");
  EXPECT_EQ(audit->verificationLevel(), VerifyStackCommand::kVerifyData);
  EXPECT_FALSE(link.engine->isClosed());

  // The audit has no post-verify: the engine closes the link.
  settings.setPostVerify(true);
  EXPECT_TRUE(link.engineCloses());
}

TEST(StackCommandSettings, TheCascadeTakesItsStackAndPostVerifyButNoAuditLevel) {
  auto cascade = CascadeCommand::make();
  ArchiveSettingsLink link(cascade);
  RemoteArchiveCommandSettings settings(link.tool);
  settings.setStack(std::string(kStack));
  settings.setPostVerify(true);
  link.barrier();
  EXPECT_EQ(cascade->stackIdentifier(), kStack);
  EXPECT_FALSE(link.engine->isClosed());

  settings.setVerificationLevel(2);
  EXPECT_TRUE(link.engineCloses());
}

}  // namespace
}  // namespace kavrell
