/*
 * Checks the prompt wording for each reason code and the results of submitting a password. The
 * keychain cases pass the fixture's security object to perform, then compare the returned response
 * and password with what the in-memory keychain holds afterwards.
 */
#include "desktop/shell/model/RepositoryPasswordEntry.h"

#include <gtest/gtest.h>

#include "desktop/shell/model/RepositoryEncryptionChecks.h"
#include "desktop/shell/model/testing/InMemoryKeychain.h"
#include "desktop/shell/model/testing/TestSecurityRepository.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

TEST(RepositoryPasswordEntryTest, PromptFollowsTheReason) {
  EXPECT_EQ(RepositoryPasswordEntry::proseForReason(0), "Enter the archive's encryption key password.");
  EXPECT_EQ(RepositoryPasswordEntry::proseForReason(1),
            "The password on the keychain is incorrect. Enter the archive's encryption key password.");
  EXPECT_EQ(RepositoryPasswordEntry::proseForReason(2), "Password incorrect. Please try again.");
  // Codes on either side of 0 to 2 give an empty optional, not a default text.
  EXPECT_FALSE(RepositoryPasswordEntry::proseForReason(3).has_value());
  EXPECT_FALSE(RepositoryPasswordEntry::proseForReason(-1).has_value());
}

class RepositoryPasswordEntryKeychainTest : public testing::KeychainSecurityFixture {};

TEST_F(RepositoryPasswordEntryKeychainTest, EmptyPasswordKeepsTheDialogOpen) {
  // Saving is requested here, so the zero item count shows that an empty password is not stored
  // even when asked for.
  auto outcome = RepositoryPasswordEntry::perform("", true, std::nullopt, security_.get());
  EXPECT_EQ(outcome.response, kModalResponseStop);
  EXPECT_FALSE(outcome.password.has_value());
  EXPECT_EQ(keychain_->itemCount(), 0u);
}

TEST_F(RepositoryPasswordEntryKeychainTest, SavedOnTheKeychainOnlyWhenAsked) {
  auto kept = RepositoryPasswordEntry::perform("sesame", false, std::nullopt, security_.get());
  EXPECT_EQ(kept.response, kModalResponseContinue);
  EXPECT_EQ(kept.password, "sesame");
  EXPECT_EQ(keychain_->itemCount(), 0u);

  // The keychain was still empty after the first call, so the item found below comes from this
  // one.
  auto saved = RepositoryPasswordEntry::perform("sesame", true, std::nullopt, security_.get());
  EXPECT_EQ(saved.response, kModalResponseContinue);
  EXPECT_EQ(stored(), "sesame");
  // A second save replaces the item's password.
  RepositoryPasswordEntry::perform("open", true, std::nullopt, security_.get());
  EXPECT_EQ(stored(), "open");
  EXPECT_EQ(keychain_->itemCount(), 1u);
}

TEST_F(RepositoryPasswordEntryKeychainTest, FailedKeychainIsLoggedAndStillAnswersThePassword) {
  testing::SharedCaptureLogr capture;
  // The failure has to be in place before perform, so that the save attempt runs into it.
  keychain_->failWith(KeychainStatus::NotAvailable);
  auto outcome = RepositoryPasswordEntry::perform("sesame-7361", true, std::nullopt, security_.get());
  EXPECT_EQ(outcome.response, kModalResponseContinue);
  EXPECT_EQ(outcome.password, "sesame-7361");
  // With nothing flushed the text stays empty and the first search below fails, so the check for a
  // leaked password cannot pass unnoticed on an empty log.
  std::string log = capture.logger()->flushed().empty() ? std::string() : capture.logger()->text();
  EXPECT_NE(log.find("Password entry failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("sesame-7361"), std::string::npos) << log;
}

}  // namespace
}  // namespace kavrell
