#include "monitor/model/EventAgent.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "monitor/model/testing/MonitorValuesFixture.h"
#include "monitor/model/testing/SessionRecordingSwitchboard.h"

namespace kavrell {
namespace {

using testing::SessionRecordingSwitchboard;

// Deliveries and removals go to separate lists, so a test can tell a notice that was shown from
// one that was withdrawn.
class RecordingCenter : public MonitorNotificationCenter {
 public:
  std::vector<Notice> delivered;
  std::vector<std::string> removed;
  void deliver(const Notice& notice) override { delivered.push_back(notice); }
  void remove(const std::string& identifier) override { removed.push_back(identifier); }
};

// Path and display name derive from the identifier: "A" gives "/archives/A.varnia" and "Archive
// A". Harness::posts() rebuilds the same path to check each post, so the two must change together.
ArchiveEventStatus archive(const std::string& uuid, bool needsRepair) {
  return {uuid, "/archives/" + uuid + ".varnia", "Archive " + uuid, {{"repair", PlistValue(needsRepair)}}};
}

// Builds the shape expected under kSavedStatesKey, for example {"A": {"repair": false}}. An
// identifier given twice keeps its last value.
PlistValue states(std::initializer_list<std::pair<const char*, bool>> entries) {
  PlistDictionary dictionary;
  for (const auto& [uuid, repair] : entries) dictionary[uuid] = PlistValue(PlistDictionary{{"repair", PlistValue(repair)}});
  return PlistValue(dictionary);
}

// The port callbacks capture this, so a Harness must stay where it was built and not be copied or
// moved. The agent is declared last and so its pointer is released first, while the containers its
// callbacks read still exist.
struct Harness {
  testing::MonitorValuesFixture values;
  std::shared_ptr<SessionRecordingSwitchboard> switchboard = std::make_shared<SessionRecordingSwitchboard>();
  std::shared_ptr<RecordingCenter> center = std::make_shared<RecordingCenter>();
  std::vector<ArchiveEventStatus> statuses;
  std::map<std::string, ArchiveEventStatus> mirrors;
  std::shared_ptr<EventAgent> agent;

  Harness() {
    EventAgent::Ports ports;
    ports.switchboard = switchboard;
    ports.values = values.values();
    // Built on the same value store as the agent, so a notice setting that a test writes through
    // another MonitorNotifications on that store applies here too.
    ports.notifications = std::make_shared<MonitorNotifications>(values.values(), center);
    // The list is copied at the time of the call, so a test may fill statuses after the agent was
    // made.
    ports.allStatuses = [this] { return std::optional<std::vector<ArchiveEventStatus>>(statuses); };
    // A path missing from mirrors gives no status, which plays the part of a mirror file that
    // cannot be read.
    ports.statusFromMirror = [this](const std::string& mirror) -> std::optional<ArchiveEventStatus> {
      auto found = mirrors.find(mirror);
      if (found == mirrors.end()) return std::nullopt;
      return found->second;
    };
    ports.main = [](std::function<void()> block) { block(); };
    agent = EventAgent::make(ports);
  }
  // value of each RepositoryStatusChanged post, by archive
  std::map<std::string, bool> posts() const {
    // Later posts for an archive overwrite earlier ones, so this map shows the last value only.
    // Tests that care how often something was posted count the switchboard's posts instead.
    std::map<std::string, bool> found;
    for (const auto& post : switchboard->posted("RepositoryStatusChanged")) {
      EXPECT_EQ(post.value("status").stringValue(), "repair");
      EXPECT_EQ(post.value("rep.path").stringValue(), "/archives/" + post.value("rep.id").stringValue() + ".varnia");
      found[post.value("rep.id").stringValue()] = post.value("event.value").boolValue();
    }
    return found;
  }
};

// Every case gets a new Harness, so saved states, posts and notices do not leak from one case into
// the next.
TEST(EventAgentTest, StatusEventsAtStartFollowWhatChangedSinceTheLastReport) {
  struct Case {
    const char* label;
    PlistValue saved;
    std::vector<ArchiveEventStatus> statuses;
    std::map<std::string, bool> posted;
    PlistValue stored;
    size_t notices;
    std::vector<std::string> removed;
  };
  // Without usable saved states every archive counts as changed, so even a sound one is posted
  // with false and its notice withdrawn: two sound archives give two posts and the removals A and
  // B. With saved states only differences count: A going from false to true gives one post and one
  // notice. The archive "gone" has no current status, so it leaves the stored states without a
  // post.
  const Case cases[] = {
      {"first start, two sound archives", PlistValue(), {archive("A", false), archive("B", false)},
       {{"A", false}, {"B", false}}, states({{"A", false}, {"B", false}}), 0, {"A", "B"}},
      {"second start, nothing changed", states({{"A", false}, {"B", false}}), {archive("A", false), archive("B", false)},
       {}, states({{"A", false}, {"B", false}}), 0, {}},
      {"an archive now needs repair", states({{"A", false}}), {archive("A", true)}, {{"A", true}}, states({{"A", true}}),
       1, {}},
      {"the repair is done", states({{"A", true}}), {archive("A", false)}, {{"A", false}}, states({{"A", false}}), 0,
       {"A"}},
      {"an archive without a mirror any more", states({{"A", false}, {"gone", true}}), {archive("A", false)}, {},
       states({{"A", false}}), 0, {}},
      {"saved states of the wrong shape", PlistValue("junk"), {archive("A", false)}, {{"A", false}},
       states({{"A", false}}), 0, {"A"}},
  };
  for (const auto& check : cases) {
    SCOPED_TRACE(check.label);
    Harness harness;
    // A case without saved states leaves the key unset, as on a very first start.
    if (!check.saved.isNone()) harness.values.values()->setValue(check.saved, EventAgent::kSavedStatesKey);
    // Counted after the saved states were put in place, so that write is not taken for one of the
    // agent's.
    const int writesBefore = harness.values.preferences().writes;
    harness.statuses = check.statuses;
    harness.agent->beginMonitoringStatusChangeEvents();
    EXPECT_EQ(harness.posts(), check.posted);
    EXPECT_EQ(harness.values.values()->valueForKey(EventAgent::kSavedStatesKey), check.stored);
    // Holds only for the case where nothing changed; there the agent must leave the preferences
    // unwritten, not store an equal value again.
    if (check.saved == check.stored) {
      EXPECT_EQ(harness.values.preferences().writes, writesBefore);
    }
    // Stops this test on a wrong count, because the checks below index the first notice.
    ASSERT_EQ(harness.center->delivered.size(), check.notices);
    if (check.notices) {
      EXPECT_EQ(harness.center->delivered[0].title, "Archive Needs Repair");
      EXPECT_EQ(harness.center->delivered[0].details, "Archive A");
      EXPECT_EQ(harness.center->delivered[0].identifier, "A");
      EXPECT_TRUE(harness.center->delivered[0].sound);
    }
    EXPECT_EQ(harness.center->removed, check.removed);
  }
}

// The start itself posts once for A, as nothing was saved before; the later counts build on that
// one post.
TEST(EventAgentTest, StatusChangesFromTheSwitchboardFireOnlyWhenTheEventStateChanged) {
  Harness harness;
  harness.statuses = {archive("A", false)};
  harness.agent->beginMonitoringStatusChangeEvents();
  auto notify = [&](PlistDictionary info) { harness.switchboard->postNotification("RepositoryStatusDidChange", "Repository", info); };
  const PlistDictionary change{{"StatusUUID", PlistValue("A")}, {"StatusMirror", PlistValue("/m/A")}};

  // None of the next four notifications may add a post: the first carries an unchanged state, the
  // second lacks the identifier, the third has a number in its place, and the last names a mirror
  // without a status.
  harness.mirrors["/m/A"] = archive("A", false);
  notify(change);  // saved again without a change
  notify({{"StatusMirror", PlistValue("/m/A")}});
  notify({{"StatusUUID", PlistValue(7)}, {"StatusMirror", PlistValue("/m/A")}});
  notify({{"StatusUUID", PlistValue("A")}, {"StatusMirror", PlistValue("/m/unreadable")}});
  EXPECT_EQ(harness.switchboard->posted("RepositoryStatusChanged").size(), 1u);

  // The state now differs from the saved one, so a single notification must lead to the second
  // post, the new stored state and the first notice.
  harness.mirrors["/m/A"] = archive("A", true);
  notify(change);
  EXPECT_EQ(harness.switchboard->posted("RepositoryStatusChanged").size(), 2u);
  EXPECT_EQ(harness.posts().at("A"), true);
  EXPECT_EQ(harness.values.values()->valueForKey(EventAgent::kSavedStatesKey), states({{"A", true}}));
  EXPECT_EQ(harness.center->delivered.size(), 1u);

  // Without the "NeedsRepair" kind, the event still goes to the scheduler.
  MonitorNotifications(harness.values.values(), harness.center).setLocalNotificationType(3, false);
  // Going to sound and back to repair makes two changes, which takes the posts from 2 to 4, while
  // the delivered notices stay at 1.
  harness.mirrors["/m/A"] = archive("A", false);
  notify(change);
  harness.mirrors["/m/A"] = archive("A", true);
  notify(change);
  EXPECT_EQ(harness.switchboard->posted("RepositoryStatusChanged").size(), 4u);
  EXPECT_EQ(harness.center->delivered.size(), 1u);
}

class StandInApplications : public MonitorRunningApplications {
 public:
  std::vector<std::string> running;
  std::vector<std::string> runningApplicationIdentifiers() override { return running; }
};

// The client flag must follow the client's identifier alone. The refresh finds it running (true),
// its end gives false, the viewer's launch adds nothing, and its own launch gives true again.
TEST(EventAgentTest, ApplicationsAndTheClientsRunningFlag) {
  Harness harness;
  auto applications = std::make_shared<StandInApplications>();
  applications->running = {"org.example.Editor", "com.kavrell.client"};
  std::vector<bool> clientRunning;
  // A second agent with its own ports, sharing the harness's switchboard and values. The status
  // and notice ports stay unset because this test never begins status monitoring.
  EventAgent::Ports ports;
  ports.switchboard = harness.switchboard;
  ports.values = harness.values.values();
  ports.applications = applications;
  ports.clientRunning = [&](bool runs) { clientRunning.push_back(runs); };
  ports.main = [](std::function<void()> block) { block(); };
  auto agent = EventAgent::make(ports);
  agent->refreshRunningApplications();
  agent->applicationTerminated("com.kavrell.client");
  agent->applicationLaunched("org.example.Viewer");
  agent->applicationLaunched("");
  agent->applicationLaunched("com.kavrell.client");
  const auto open = harness.switchboard->posted("OpenApplicationsNotification");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].source, "com.kavrell.monitor");
  EXPECT_EQ(open[0].value("id"), PlistValue(PlistArray{PlistValue("org.example.Editor"), PlistValue("com.kavrell.client")}));
  // Three launches were reported, but the one with an empty identifier must not be posted.
  EXPECT_EQ(harness.switchboard->posted("ApplicationDidLaunch").size(), 2u);
  EXPECT_EQ(harness.switchboard->posted("ApplicationDidTerminate").back().value("id").stringValue(), "com.kavrell.client");
  EXPECT_EQ(clientRunning, (std::vector<bool>{true, false, true}));
}

// In a child with a mount namespace of its own: a tmpfs mounted there must be reported
// with its mount point, and its unmount too. Exit 0 when both came, 77 when the
// namespace cannot be made.
int mountInOwnNamespace() {
  // Making a mount namespace needs a privilege that many test environments withhold, so a refusal
  // counts as a skip and not as a failure.
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  // A new namespace can still share mount propagation with the one it was copied from. Making the
  // whole tree private keeps the tmpfs below from appearing outside the child.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/event-agent-mount.XXXXXX";
  // Each failing step has its own exit code, so the parent's failure message shows where it
  // stopped: 3 no directory, 4 no watch, 5 mount not reported, 6 unmount not reported, 7
  // volumeDidMount never called.
  if (!::mkdtemp(pattern)) return 3;
  const std::string point = pattern;
  auto switchboard = std::make_shared<SessionRecordingSwitchboard>();
  testing::MonitorValuesFixture values;
  int mounts = 0;
  EventAgent::Ports ports;
  ports.switchboard = switchboard;
  ports.values = values.values();
  ports.main = [](std::function<void()> block) { block(); };
  ports.volumeDidMount = [&] { mounts++; };
  auto agent = EventAgent::make(ports);
  // The watch has to be running before the mount, so that the tmpfs arrives as a change and is not
  // already part of the table.
  if (!agent->watchVolumes()) return 4;
  if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
  auto reported = [&](const char* name) {
    // Polls because the report arrives some time after the mount call returns: 2000 rounds of 5 ms
    // give it about 10 seconds.
    for (int i = 0; i < 2000; ++i) {
      // Other volumes may be reported too, so only a post with this mount point, the agent's
      // source and a volume URL string counts.
      for (const auto& post : switchboard->posted(name))
        if (post.value("NSDevicePath").stringValue() == point && post.source == "EventAgent" &&
            post.value("NSWorkspaceVolumeURLKey").string())
          return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  if (!reported("DiskEventVolumeDidMount")) return 5;
  ::umount(point.c_str());
  if (!reported("DiskEventVolumeWasUnmounted")) return 6;
  agent->stop();
  ::rmdir(point.c_str());
  // At least one call, not exactly one, since mounts of other volumes would be counted as well.
  return mounts >= 1 ? 0 : 7;
}

TEST(EventAgentTest, TmpfsMountedInOwnNamespaceIsReportedWithItsMountPoint) {
  // The namespace change affects the process that makes it, so it happens in a child and the test
  // process keeps its own mounts.
  const pid_t child = ::fork();
  // _exit ends the child without running exit handlers or flushing output buffers inherited from
  // the parent, and keeps it from going on with the remaining tests.
  if (child == 0) ::_exit(mountInOwnNamespace());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exit code exists only after a normal exit; a child ended by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here (unshare or mount refused)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kavrell
