/*
 * Checks the stack utility command against folder containers made in the fixture's own folder. The
 * fixture builds a configuration for a path, wraps it in a command and runs that to its end,
 * giving back the exception it ended with, or none. Where a test needs a container on disk, it
 * makes one with a Create run first and then uses further commands on the same configuration.
 * Query tests call the probe's methods directly and read the answer as soon as the call returns.
 * The main queue moves on only when a test drains it, which the authorization and quiet spell
 * tests build on.
 */
#include "slicing/StackUtilityCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "commands/testing/ArchiveCommandFixture.h"
#include "commands/testing/StartWithReply.h"
#include "platform/testing/TestSupport.h"
#include "foundation/testing/TestSupport.h"
#include "foundation/WBFileContent.h"
#include "platform/Dispatch.h"
#include "repository/io/FileSource.h"
#include "repository/io/ObjectBatch.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/StackModelSupport.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"
#include "stacks/StackState.h"
#include "stacks/testing/SliceTestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::raised;

// Goes into the reference as its cached identifier, so that a container can be made without
// reading an archive.
constexpr const char* kArchive = "5B1F6C0E-0D4A-4E8B-9F11-2C3D4E5F6A7B";

// Every entry below a folder, as relative paths.
std::set<std::string> treeOf(const std::string& folder) {
  // Holds names only: a file whose content changed gives the same set. Being a set, it compares
  // equal whatever order the folder is walked in.
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    entries.insert(fs::relative(entry.path(), folder).string());
  }
  return entries;
}

class StackUtilityCommandTest : public testing::ArchiveCommandTest {
 protected:
  static void SetUpTestSuite() {
    // This function hides the base class's one of the same name, so the base setup has to be
    // called by hand.
    testing::ArchiveCommandTest::SetUpTestSuite();
    installStackModelSupport();
  }

  // Without withArchive the reference has no cached identifier, and the configuration then yields
  // no container. The name "Offsite" is what log lines and descriptions are checked for.
  std::shared_ptr<StackURLConfiguration> configurationAt(const std::string& path, bool withArchive = true) {
    auto reference = RepositoryPathReference::referenceToPath(folder_.at("archive.varnia"));
    if (withArchive) reference->setCachedRepUUID(std::string(kArchive));
    auto config = StackURLConfiguration::makeWithDefaults(reference);
    config->setName(std::string("Offsite"));
    config->setContainerPath(WBBookmarkPath::makeWithPath(path));
    return config;
  }

  std::shared_ptr<StackUtilityCommand> command(const StackConfiguration::Ref& config, int32_t subCommand) {
    auto made = StackUtilityCommand::make();
    made->setConfiguration(config);
    made->setSubCommand(subCommand);
    return made;
  }

  // No value means that the command succeeded.
  std::optional<KLException> run(const StackConfiguration::Ref& config, int32_t subCommand) {
    return runToEnd(command(config, subCommand));
  }

  bool logged(const std::string& text) {
    for (const std::string& line : log_.logger()->flushed()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string stackPath() const { return folder_.at("Offsite.klstack"); }
};

TEST_F(StackUtilityCommandTest, CreateWritesTheContainerAndDestroyRemovesOnlyItsItems) {
  auto config = configurationAt(stackPath());
  EXPECT_EQ(run(config, StackUtilityCommand::kCreate), std::nullopt);
  EXPECT_TRUE(fs::exists(stackPath() + "/stack.plist"));
  EXPECT_TRUE(logged("Created Document container Offsite"));
  // A container object made anew from the configuration, so the info comes from what the command
  // left on disk.
  auto container = config->makeContainer();
  EXPECT_NO_THROW(container->validateInfo(container->readInfo()));

  // Destroying an empty container removes its folder.
  EXPECT_EQ(run(config, StackUtilityCommand::kDestroy), std::nullopt);
  EXPECT_FALSE(fs::exists(stackPath()));
  EXPECT_TRUE(logged("Destroyed Document container Offsite"));

  // A user's own file in the container folder survives, and so does the folder.
  EXPECT_EQ(run(config, StackUtilityCommand::kCreate), std::nullopt);
  testing::writeFile(stackPath() + "/notes.txt", "mine");
  EXPECT_EQ(run(config, StackUtilityCommand::kDestroy), std::nullopt);
  // Comparing the whole tree shows both halves at once: the container's own items are gone, and
  // the folder is still there to be walked.
  EXPECT_EQ(treeOf(stackPath()), std::set<std::string>{"notes.txt"});
}

TEST_F(StackUtilityCommandTest, BadContainerPlacesFailClearlyAndWriteNothing) {
  testing::writeFile(folder_.at("plain-file"), "x");
  // Together with the plain file above, this gives two of the cases a place that is already taken.
  ASSERT_EQ(run(configurationAt(folder_.at("Existing.klstack")), StackUtilityCommand::kCreate), std::nullopt);
  const std::string cannotCreate = "unable to create container folder";
  const std::string badName = "invalid container name";
  struct Case {
    std::string path, reason;
  } cases[] = {
      {folder_.at("missing/Offsite.klstack"), cannotCreate},  // a folder that does not exist
      {folder_.at("plain-file"), cannotCreate},               // onto a file
      {folder_.at("Existing.klstack"), cannotCreate},         // onto a container
      {"", StackUtilityCommand::kNoContainer},
      {"/", badName},
      {folder_.at("."), badName},
      {folder_.at(".."), badName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.path + "\"");
    // Taken anew for each case, so a leftover is charged to the case that made it.
    const std::set<std::string> before = treeOf(folder_.path());
    std::optional<KLException> failure;
    try {
      failure = run(configurationAt(c.path), StackUtilityCommand::kCreate);
    } catch (const KLException& e) {
      failure = e;  // a refused place may already fail where the configuration is set
    }
    // Must hold before the optional is read below; a failure here ends the test without trying the
    // remaining cases.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->reason(), c.reason);
    EXPECT_EQ(treeOf(folder_.path()), before);
  }
}

TEST_F(StackUtilityCommandTest, SubCommandsWithoutWork) {
  auto config = configurationAt(stackPath());
  // The container was never created, yet the failure is the sub-command's own: making the
  // container object and beginning a session do not need the folder.
  std::optional<KLException> ignored = run(config, StackUtilityCommand::kIgnore);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->name(), KLException::Process);
  EXPECT_EQ(ignored->reason(), "no subcommand specified");
  // An unknown sub-command runs a session and does nothing else.
  EXPECT_EQ(run(config, 7), std::nullopt);
  EXPECT_FALSE(fs::exists(stackPath()));

  auto described = command(config, StackUtilityCommand::kDestroy);
  EXPECT_EQ(described->functionalDescriptionBrief(false), "Destroy Offsite");
  // 9 lies past the five known words, so the description falls back to the name alone.
  described->setSubCommand(9);
  EXPECT_EQ(described->functionalDescriptionBrief(false), "Offsite");
}

TEST_F(StackUtilityCommandTest, StateQueryWritesAnObjectStreamOfTheContainersSlices) {
  auto config = configurationAt(stackPath());
  ASSERT_EQ(run(config, StackUtilityCommand::kCreate), std::nullopt);
  auto container = config->makeContainer();
  for (uint32_t session : {1u, 2u, 3u}) {
    // The promise only names the session's folder; createFolder() has to make it before the
    // slice's objects can be written there.
    auto folder = container->promiseSliceFolderForSession(session);
    container->createFolder(*folder);
    container->writeSliceObjects(testing::sliceOf(session)->asObjects(), folder);
  }

  auto probe = command(config, StackUtilityCommand::kProbe);
  std::optional<std::string> answered;
  // The reply runs inside the call, so capturing a local by reference is sound and the answer can
  // be read on the next line.
  probe->queryStackStateWithReply([&](std::string path) { answered = path; });
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(fs::path(*answered).extension(), ".envs");
  // rfind with position 0 tries the start of the name only, so a result of 0 means that the name
  // begins with the prefix.
  EXPECT_EQ(fs::path(*answered).filename().string().rfind("stackstate-", 0), 0u);
  WBFileContentRef file = WBFileContent::contentOfPath(*answered);
  file->openForReading();
  StackState::registerObjectClasses();
  auto source = std::make_shared<FileSource>(file);
  // Position 0 matches the one the query passes when it writes the objects.
  auto state = StackState::stateFromObjects(readSomeObjectsAtPosition(*source, 0));
  file->close();
  // The query leaves its file to the receiver. It is removed ahead of the checks, so a failing
  // check does not leave it behind.
  fs::remove(*answered);
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->slices().size(), 3u);
  // Sessions 1, 2 and 3 were written, so index 2 holding session 3 shows that the slices come in
  // session order.
  EXPECT_EQ(state->slices()[2]->sessionNumber(), 3u);
  // No query failed, so the probe has no kept exception to rethrow.
  EXPECT_EQ(runToEnd(probe), std::nullopt);
}

TEST_F(StackUtilityCommandTest, AFailedQueryIsTheProbeRunsFailure) {
  // Without the archive's identifier no container can be made: every guarded query fails.
  auto broken = command(configurationAt(stackPath(), false), StackUtilityCommand::kProbe);
  bool replied = false;
  broken->queryStackNamesWithReply([&](std::vector<std::string>) { replied = true; });
  // The container is asked for before the reply is called, so the exception passes the reply by
  // and stays in the command.
  EXPECT_FALSE(replied);
  std::optional<KLException> failure = runToEnd(broken);
  ASSERT_TRUE(failure.has_value());
  // execute() asks for the container before it looks at the kept exception, and that request
  // throws this same reason.
  EXPECT_EQ(failure->reason(), StackUtilityCommand::kNoContainer);

  // A folder stack lists no other stacks; the probe then ends well.
  auto config = configurationAt(stackPath());
  ASSERT_EQ(run(config, StackUtilityCommand::kCreate), std::nullopt);
  auto probe = command(config, StackUtilityCommand::kProbe);
  std::optional<std::vector<std::string>> names;
  probe->queryStackNamesWithReply([&](std::vector<std::string> answer) { names = answer; });
  // An empty list differs from no value, which would mean that the reply was never called.
  EXPECT_EQ(names, std::vector<std::string>{});
  PlistDictionary status;
  probe->queryContainerStatusWithReply([&](PlistDictionary answer) { status = answer; });
  // array() is null for a value that is not an array, so this must hold before the next line
  // dereferences it.
  ASSERT_NE(status["flags"].array(), nullptr);
  EXPECT_FALSE(status["flags"].array()->empty());
  EXPECT_EQ(runToEnd(probe), std::nullopt);
}

TEST_F(StackUtilityCommandTest, PrefsQueryAnswersNoneUntilASnapshotIsWritten) {
  auto config = configurationAt(stackPath());
  ASSERT_EQ(run(config, StackUtilityCommand::kCreate), std::nullopt);
  auto probe = command(config, StackUtilityCommand::kProbe);
  auto askPrefs = [&] {
    // Starts with a marker value, so an answer of none can be told from a reply that never came.
    std::optional<PlistDictionary> answer = PlistDictionary{{"unset", PlistValue(true)}};
    probe->queryStackPrefsWithReply([&](std::optional<PlistDictionary> prefs) { answer = prefs; });
    return answer;
  };
  EXPECT_EQ(askPrefs(), std::nullopt);

  probe->writePrefs(PlistDictionary{{"path", PlistValue(std::string("/archives/a.varnia"))}});
  auto written = askPrefs();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)["path"].stringValue(), "/archives/a.varnia");
  // The temporary name must be gone once the snapshot is in place.
  EXPECT_FALSE(fs::exists(stackPath() + "/" + StackContainerItem::scribbleNameFromName("prefs.plist")));

  // A damaged snapshot is no snapshot, never a failure.
  testing::writeFile(stackPath() + "/prefs.plist", "not a property list");
  // A new command, so nothing the earlier probe may hold can stand in for the damaged file.
  auto fresh = command(config, StackUtilityCommand::kProbe);
  // Starts as an empty dictionary for the same reason as the marker above: only the reply can turn
  // it into none.
  std::optional<PlistDictionary> damaged = PlistDictionary{};
  fresh->queryStackPrefsWithReply([&](std::optional<PlistDictionary> prefs) { damaged = prefs; });
  EXPECT_EQ(damaged, std::nullopt);
  EXPECT_TRUE(logged("Problem reading container snapshot"));
}

TEST_F(StackUtilityCommandTest, AuthorizationWaitsForTheAnswerAndTimesOut) {
  auto config = configurationAt(stackPath());
  ASSERT_EQ(run(config, StackUtilityCommand::kCreate), std::nullopt);

  // The folder container answers on the main queue; this thread serves it.
  auto answered = command(config, StackUtilityCommand::kAuthorize);
  // The command runs on its own thread, which leaves this one free to drain the main queue until
  // the reply is ready.
  auto reply = testing::startWithReply(answered);
  while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) drainMainQueue();
  EXPECT_FALSE(reply.get().has_value());

  // Nobody serves the main queue: the wait runs out.
  auto unanswered = command(config, StackUtilityCommand::kAuthorize);
  StackUtilityCommand::UtilityTimings quick;
  // Replaces the default of three hours; it has to be set before the command starts, since
  // execute() reads it when it begins to wait.
  quick.authorizationLimit = std::chrono::milliseconds(50);
  unanswered->setUtilityTimings(quick);
  std::future<Command::ExceptionData> unansweredReply = testing::startWithReply(unanswered);
  // The 30 seconds only bound a hang; the reply is due soon after the 50 ms limit. Waiting on the
  // future does not drain the main queue, so the authorization stays unanswered.
  ASSERT_EQ(unansweredReply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Command::ExceptionData data = unansweredReply.get();
  ASSERT_TRUE(testing::waitUntil([&] { return unanswered->finished(); }, std::chrono::milliseconds(10000)));
  // Lets the late answer run now, after the command has given up waiting for it.
  drainMainQueue();
  std::optional<KLException> failure;
  if (data) failure = exceptionFromData(*data);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->name(), KLException::Security);
  EXPECT_EQ(failure->reason(), "authorization timed out");
  EXPECT_TRUE(logged("timed out waiting for authorization"));
}

TEST_F(StackUtilityCommandTest, AQuietSpellAfterTheLastQueryEndsTheProcess) {
  auto config = configurationAt(stackPath());
  ASSERT_EQ(run(config, StackUtilityCommand::kCreate), std::nullopt);
  auto probe = command(config, StackUtilityCommand::kProbe);
  StackUtilityCommand::UtilityTimings quick;
  quick.quietLimit = std::chrono::milliseconds(100);
  // The limit and the action are read when a query's block arms the timer, so both are set before
  // the first query.
  probe->setUtilityTimings(quick);
  std::atomic<int> ended{0};
  probe->setTerminateAction([&] { ++ended; });

  probe->queryStackNamesWithReply([](std::vector<std::string>) {});
  // The query itself marks the command as running, although execute() was never called.
  EXPECT_TRUE(probe->running());
  // A second query before the spell ends restarts it: one end only.
  drainMainQueue();
  // The drain above has armed the first query's timer, so this call has a live timer to cancel and
  // not just a queued block.
  probe->queryStackNamesWithReply([](std::vector<std::string>) {});
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        // The timer fires on the main queue, so the wait must keep draining it or the action would
        // never run.
        drainMainQueue();
        return ended.load() > 0;
      },
      std::chrono::milliseconds(5000)));
  // Twice the quiet limit of 100 ms, so a timer left over from the first query would be due by
  // now; the drain then gives it the chance to raise the count to 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  drainMainQueue();
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace kavrell
