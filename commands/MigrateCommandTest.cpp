// The migrate command's identifier exchange between two archives made by the create
// command: the exchange itself, the second paths it refuses, the task combinations it
// refuses, and exchanges killed between their writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands/MigrateCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "platform/FileCalls.h"
#include "processing/testing/KilledChild.h"

namespace kavrell {
namespace {

// Environment variables that carry the kill test's orders to its child process: the two archive
// paths, the point to die at, and the descriptor to report on.
const char* const kChildFirst = "KAVRELL_MIGRATE_KILL_FIRST";
const char* const kChildSecond = "KAVRELL_MIGRATE_KILL_SECOND";
const char* const kChildPoint = "KAVRELL_MIGRATE_KILL_POINT";
const char* const kChildReport = "KAVRELL_MIGRATE_KILL_FD";
// Single bytes the child writes to that descriptor: the first once its kill is armed, the second
// only after the exchange ended without failure.
constexpr char kStarted = 's', kExchanged = 'x';

using Identifier = std::optional<std::string>;

class MigrateCommandTest : public testing::CommandRoundTripTest {
 protected:
  void SetUp() override {
    CommandRoundTripTest::SetUp();
    // A fatal assertion inside a helper leaves only the helper; the macro makes SetUp stop too, so
    // no second archive is made beside a broken first one.
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    auto command = CreateRepositoryCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(second()));
    auto failure = runToEnd(command);
    ASSERT_FALSE(failure) << failure->what();
  }

  std::string second() const { return place_.at("second.varnia"); }

  // Runs a new migrate command to its end and hands back its failure, or none on success. Without
  // `other` the second path stays unset, and a task list given by the caller replaces the default
  // exchange.
  static std::optional<KLException> exchange(const std::string& archive, const std::optional<std::string>& other,
                                             std::vector<int> tasks = {int(MigrateCommand::kExchangeTask)}) {
    auto command = MigrateCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    for (int task : tasks) command->addMigrationTask(task);
    if (other) command->setAlternateRepPath(*other);
    return runToEnd(command);
  }
  static Identifier identifierOf(const std::string& archive) {
    return RepositoryStatus::storedUUIDForRepositoryURL(archive);
  }
  static void setIdentifier(const std::string& archive, const Identifier& identifier) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive);
    auto status = RepositoryStatus::statusForRepository(*package);
    status->setRepositoryUUID(identifier);
    status->save();
  }
};

TEST_F(MigrateCommandTest, ExchangeSwapsTheIdentifiersAndASecondOneSwapsThemBack) {
  const Identifier a = identifierOf(archive()), b = identifierOf(second());
  ASSERT_TRUE(a && b);
  // With equal identifiers the command writes nothing, and the checks below would pass without any
  // exchange.
  ASSERT_NE(a, b);
  auto failure = exchange(archive(), second());
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(identifierOf(archive()), b);
  EXPECT_EQ(identifierOf(second()), a);
  // The roles are reversed here, so each archive serves once as the command's own and once as the
  // second.
  failure = exchange(second(), archive());
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(identifierOf(archive()), a);
  EXPECT_EQ(identifierOf(second()), b);
}

// A status read without identifier is given a new one (RepositoryStatus): the other
// archive ends with that one, never with the identifier it gave away.
TEST_F(MigrateCommandTest, AnArchiveWithoutIdentifierTakesTheOthersAndTheOtherANewOne) {
  const Identifier b = identifierOf(second());
  setIdentifier(archive(), std::nullopt);
  auto failure = exchange(archive(), second());
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(identifierOf(archive()), b);
  const Identifier now = identifierOf(second());
  EXPECT_TRUE(now && now != b);
}

TEST_F(MigrateCommandTest, RefusesASecondPathThatIsNoOtherArchive) {
  std::filesystem::create_directories(place_.at("plain folder"));
  std::filesystem::create_symlink(archive(), place_.at("alias.varnia"));
  // The two Syntax cases get as far as refuseSameArchive, which compares the folders themselves.
  // The spelling with "/." has by then been normalised to a trailing slash by setAlternateRepPath,
  // and still names the same folder.
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {archive(), KLException::Syntax},                       // the archive itself
      {archive() + "/.", KLException::Syntax},                // the same folder by another spelling
      {place_.at("alias.varnia"), KLException::IO},           // a link is not followed
      {place_.at("plain folder"), KLException::IO},           // no archive package
      {place_.at("missing.varnia"), KLException::IO},         // nothing there
  };
  // Read once for the whole table, since a refusal must leave both archives as they were for the
  // next case too.
  const Identifier a = identifierOf(archive()), b = identifierOf(second());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto failure = exchange(archive(), c.path);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), c.name) << failure->what();
    EXPECT_EQ(identifierOf(archive()), a);
    EXPECT_EQ(identifierOf(second()), b);
  }
}

TEST_F(MigrateCommandTest, RefusesAnExchangeWithoutSecondPathOrWithOtherTasks) {
  // The task sets come to 2, 3 and 130. Task 7 has no branch in execute, so the last case shows
  // that an extra bit is refused even when no work belongs to it.
  const struct {
    std::vector<int> tasks;
    std::optional<std::string> other;
    std::string reason;
  } cases[] = {
      {{int(MigrateCommand::kExchangeTask)}, std::nullopt, "missing second archive path"},
      {{int(MigrateCommand::kExchangeTask), int(MigrateCommand::kUpgradeTask)}, second(),
       "cannot combine xchngid with other tasks"},
      {{int(MigrateCommand::kExchangeTask), 7}, second(), "cannot combine xchngid with other tasks"},
  };
  const Identifier a = identifierOf(archive());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto failure = exchange(archive(), c.other, c.tasks);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), KLException::Syntax);
    // All cases share the name Syntax; only the reason tells which rule refused the command.
    EXPECT_EQ(failure->reason(), c.reason);
    EXPECT_EQ(identifierOf(archive()), a);
  }
}

TEST_F(MigrateCommandTest, NoTaskOpensAndClosesTheArchive) {
  const Identifier a = identifierOf(archive());
  // With an empty list the task set stays 0: preparationMode answers kNoTaskMode, and the loop in
  // execute ends before its first pass.
  auto failure = exchange(archive(), std::nullopt, {});
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(identifierOf(archive()), a);
}

// ---- Kills between the writes ----

class MigrateCommandKillChild : public MigrateCommandTest {
 protected:
  // Calls the grandparent's SetUp and so skips making the two archives; the child works on the
  // ones named in its environment.
  void SetUp() override { testing::CommandRoundTripTest::SetUp(); }
};

// The DISABLED_ prefix keeps this out of ordinary runs. The kill test starts it by name in a
// process of its own, because the armed kill ends the whole process.
TEST_F(MigrateCommandKillChild, DISABLED_Exchange) {
  const char* first = std::getenv(kChildFirst);
  const char* other = std::getenv(kChildSecond);
  const char* point = std::getenv(kChildPoint);
  const char* report = std::getenv(kChildReport);
  if (!first || !other || !point || !report) GTEST_SKIP() << "run by MigrateCommandKillTest only";
  const int fd = std::atoi(report);
  FaultyFileCalls calls;
  ScopedFileCalls scoped(calls);
  const std::string armed = point;
  // "write:7" has a prefix of six characters, so the number is parsed from offset 6 and the kill
  // is set for write 7. Text without that prefix is taken as the name of a point, such as
  // "migrate.exchange.fresh".
  if (armed.rfind("write:", 0) == 0) {
    calls.killAtWrite(std::strtoull(armed.c_str() + 6, nullptr, 10));
  } else {
    calls.stopAt(armed, FaultyFileCalls::StopAction::Kill);
  }
  // Sent with the plain system call rather than through the armed FileCalls, so this byte does not
  // count towards the numbered write.
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = exchange(first, std::string(other));
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kExchanged, 1), 1);
}

TEST_F(MigrateCommandTest, KilledExchangeNeverLeavesBothArchivesWithOneIdentifier) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "kill tests start and kill children";
#endif
  std::vector<std::string> points = {"migrate.exchange.fresh", "migrate.exchange.second"};
  // Numbered kills reach moments that the two named points miss, such as the inside of a save. If
  // the exchange makes fewer writes than the number, it completes, and the checks below accept
  // that as well.
  for (int nth = 1; nth <= 12; ++nth) points.push_back("write:" + std::to_string(nth));
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    // Read anew for each point, because the archives keep what the previous round left: a swapped
    // pair or a fresh identifier.
    const Identifier a = identifierOf(archive()), b = identifierOf(second());
    ASSERT_NE(a, b);
    auto child = testing::KilledChild::start(
        "commands_tests", "MigrateCommandKillChild.DISABLED_Exchange",
        {{kChildFirst, archive()}, {kChildSecond, second()}, {kChildPoint, point}}, kChildReport);
    ASSERT_TRUE(child.waitFor(kStarted, std::chrono::seconds(60))) << "the child did not start";
    const bool exchanged = child.waitFor(kExchanged, std::chrono::seconds(120));
    const int status = child.reap();
    // The child must either have reported completion or have died by SIGKILL; another signal or an
    // early normal exit fails the test.
    ASSERT_TRUE(exchanged || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << "child status " << status;
    const Identifier nowA = identifierOf(archive()), nowB = identifierOf(second());
    EXPECT_NE(nowA, nowB);
    // The states allowed are (a, b) before the first save, (fresh, b) and (fresh, a) between
    // saves, and (b, a) after the last.
    const bool unchanged = nowA == a && nowB == b;
    const bool swapped = nowA == b && nowB == a;
    // Between its first and last write the command's archive holds an identifier of its own.
    const bool midway = nowA != a && nowA != b && (nowB == a || nowB == b);
    EXPECT_TRUE(unchanged || swapped || midway);
    // A reported completion leaves only one acceptable state, the full swap.
    if (exchanged) {
      EXPECT_TRUE(swapped);
    }
    // Both archives still open for writing.
    for (const auto& path : {archive(), second()}) {
      // A killed child never reached its own close, so this shows that what it left behind does
      // not keep the next writer out.
      auto package = RepositoryPackage::makeWithRepositoryPath(path);
      package->prepareWithMode(PreparationMode::captureWithDataHash());
      package->close();
    }
  }
}

}  // namespace
}  // namespace kavrell
