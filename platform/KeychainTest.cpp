/*
 * Checks that the keychain calls fail promptly where no Secret Service can answer, and that
 * lookups and the default keychain hand over their contents as promised. The bus cases steer
 * sessionBusProblem and libsecret through environment variables set for the length of a test, so
 * they need no real session bus. One group has no usable bus at all, while another test offers a
 * socket that stays silent until the deadline cancels the call. The remaining tests touch neither
 * the environment nor a bus.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "platform/Keychain.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryFolder;

struct NoBusCase {
  const char* name;
  std::optional<std::string> busAddress;
};

// Without a session bus every call answers NotAvailable at once, with a message that
// says why, and never tries to start a bus.
class KeychainWithoutSessionBus : public ::testing::TestWithParam<NoBusCase> {};

TEST_P(KeychainWithoutSessionBus, AnswersNotAvailableQuickly) {
  TemporaryFolder runtime;
  ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", GetParam().busAddress);
  // The test puts no "bus" socket in this folder, so the fallback through XDG_RUNTIME_DIR finds
  // nothing, even on a machine with a live session.
  ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.path());
  SecretServiceKeychain keychain(std::chrono::seconds(5));

  auto start = std::chrono::steady_clock::now();
  KeychainLookup lookup = keychain.findGenericPassword("Kavrell", "test-account+encrypt");
  KeychainResult added = keychain.addGenericPassword(
      {"Kavrell", "test-account+encrypt", "Archive", "archive encryption password", "/tmp/Archive.kavrell"}, "secret");
  KeychainResult modified = keychain.modifyGenericPassword("Kavrell", "test-account+encrypt", "secret");
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_FALSE(lookup.succeeded());
  EXPECT_EQ(lookup.status(), KeychainStatus::NotAvailable);
  EXPECT_TRUE(lookup.password().empty());
  EXPECT_FALSE(lookup.message().empty());
  EXPECT_EQ(added.status, KeychainStatus::NotAvailable);
  EXPECT_EQ(modified.status, KeychainStatus::NotAvailable);
  // The search is case-sensitive, so a message that mentions the "Secret Service" does not trip
  // it.
  EXPECT_EQ(lookup.message().find("secret"), std::string::npos);
  // All three calls together must take less than the limit of a single one, so none of them can
  // have waited its deadline out.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Unset and Autolaunch are stopped by sessionBusProblem, before any libsecret call. MissingSocket
// passes that check and fails on connecting, which covers the mapping in resultForError.
INSTANTIATE_TEST_SUITE_P(Cases, KeychainWithoutSessionBus,
                         ::testing::Values(NoBusCase{"Unset", std::nullopt},
                                           NoBusCase{"MissingSocket", "unix:path=/nonexistent/kavrell-bus"},
                                           NoBusCase{"Autolaunch", "autolaunch:"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bus that takes the connection but never answers: the call gives up at its time
// limit instead of hanging.
TEST(KeychainSilentBus, GivesUpAtTheTimeLimit) {
  TemporaryFolder folder;
  std::string socketPath = folder.at("bus");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy writes no terminator; the zeroed structure and the byte held back by the -1 supply it.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // There is no accept: the kernel completes the connection from the backlog, so the client
  // connects and then waits for a reply that never comes.
  ASSERT_EQ(::listen(listener, 4), 0);
  ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath);
  SecretServiceKeychain keychain(std::chrono::milliseconds(300));

  auto start = std::chrono::steady_clock::now();
  KeychainLookup lookup = keychain.findGenericPassword("Kavrell", "silent+encrypt");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(listener);

  EXPECT_FALSE(lookup.succeeded());
  EXPECT_EQ(lookup.status(), KeychainStatus::NotAvailable);
  EXPECT_FALSE(lookup.message().empty());
  // Ten times the 300 ms limit leaves room for a slow machine, yet stays well below the default of
  // 10 s.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(KeychainLookupTest, MovesThePasswordAndLeavesNoCopy) {
  KeychainLookup first = KeychainLookup::found("hunter2");
  KeychainLookup second = std::move(first);
  EXPECT_TRUE(second.succeeded());
  EXPECT_EQ(second.password(), "hunter2");
  EXPECT_TRUE(first.password().empty());  // NOLINT(bugprone-use-after-move): moved-from state is checked on purpose
}

TEST(KeychainTest, DefaultKeychainCanBeReplacedAndRestored) {
  class Double : public Keychain {
   public:
    KeychainLookup findGenericPassword(const std::string&, const std::string&) override {
      return KeychainLookup::found("pw");
    }
    KeychainResult addGenericPassword(const KeychainItemAttributes&, const std::string&) override { return {}; }
    KeychainResult modifyGenericPassword(const std::string&, const std::string&, const std::string&) override {
      return {};
    }
  };
  auto keychainDouble = std::make_shared<Double>();
  Keychain::setDefaultKeychain(keychainDouble);
  EXPECT_EQ(Keychain::defaultKeychain(), keychainDouble);
  // Null empties the installed pointer, so the next defaultKeychain() builds a
  // SecretServiceKeychain, and later tests in this process do not meet the double.
  Keychain::setDefaultKeychain(nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SecretServiceKeychain>(Keychain::defaultKeychain()), nullptr);
}

}  // namespace
}  // namespace kavrell
