/*
 * Drives SessionServices from the outside: requests are posted on a recording switchboard and the
 * answers read back from it. Time is moved by hand, the main queue is a serial queue the tests can
 * drain, and the resolver waits for a promise, so each test decides when slow work ends.
 * Verification runs on the real global queue, and scripts are real shell files in a temporary
 * folder. A test therefore waits for the first status before it moves the clock, since only then
 * is the timer known to exist.
 */
#include "monitor/model/SessionServices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "foundation/testing/TestSupport.h"
#include "monitor/model/testing/SessionRecordingSwitchboard.h"
#include "platform/Dispatch.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::SessionRecordingSwitchboard;
// Both are on the list that StandInVerification accepts; another identifier of the same shape is
// refused.
constexpr const char* kCommand = "helper.capture.4242";
constexpr const char* kOtherCommand = "helper.capture.4343";

// Timers on a clock the test moves by hand: advanceTo fires every due firing in order.
class ManualTimers : public SessionTimers {
 public:
  // Borrows the mutex of the ManualTimers that made it, so that object must outlive its timers.
  struct Timer : SessionTimer {
    std::mutex* mutex;
    int64_t next;
    int64_t interval;
    std::function<void()> fire;
    bool valid = true;
    void invalidate() override {
      std::lock_guard lock(*mutex);
      valid = false;
    }
  };
  std::shared_ptr<SessionTimer> repeating(std::chrono::seconds interval, std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    auto timer = std::make_shared<Timer>();
    timer->mutex = &mutex_;
    // Like the real timers, the first firing comes one interval from now, not at once.
    timer->next = now_ + interval.count();
    timer->interval = interval.count();
    timer->fire = std::move(fire);
    timers_.push_back(timer);
    return timer;
  }
  // Fires one timer per pass and looks again, so several intervals can be crossed in one call:
  // with a 30 s timer made at 0, advanceTo(60) fires at 30 and at 60. The clock reaches the target
  // only when nothing more is due.
  void advanceTo(int64_t seconds) {
    for (;;) {
      std::shared_ptr<Timer> due;
      {
        std::lock_guard lock(mutex_);
        // The strict comparison gives a tie to the timer made first.
        for (auto& timer : timers_)
          if (timer->valid && timer->next <= seconds && (!due || timer->next < due->next)) due = timer;
        if (!due) {
          now_ = seconds;
          return;
        }
        now_ = due->next;
        // Moved on while the lock is held, so the next pass sees the following due time and the
        // loop comes to an end.
        due->next += due->interval;
      }
      // Called outside the lock, because a callback may create or invalidate a timer, and both
      // take the same mutex, which is not recursive.
      due->fire();
    }
  }

 private:
  std::mutex mutex_;
  int64_t now_ = 0;
  std::vector<std::shared_ptr<Timer>> timers_;
};

// Accepts a fixed set of commands, so a refusal depends on the identifier alone and no real
// process has to exist.
class StandInVerification : public CommandVerification {
 public:
  std::set<std::string> engines{kCommand, kOtherCommand};
  std::optional<std::string> refusal(const std::string& commandID) const override {
    if (engines.count(commandID)) return std::nullopt;
    return "not published in this user's switchboard";
  }
};

// Looks items up by service and account together, so a lookup under the wrong service name finds
// nothing. The writing methods are stubs that store nothing.
class MapKeychain : public Keychain {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;
  KeychainLookup findGenericPassword(const std::string& service, const std::string& account) override {
    auto found = items.find({service, account});
    if (found == items.end()) return KeychainLookup(KeychainStatus::ItemNotFound, "item not found");
    return KeychainLookup::found(found->second);
  }
  KeychainResult addGenericPassword(const KeychainItemAttributes&, const std::string&) override { return {}; }
  KeychainResult modifyGenericPassword(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
};

class SessionServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/session-services.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // The service name has to equal kKeychainService for the lookup to succeed.
    keychain_->items[{"Kavrell", "archive"}] = "sekrit-passphrase";
    // The byte 0xE9 at the end starts a UTF-8 sequence that never continues, so the lookup
    // succeeds but the password cannot be sent as text.
    keychain_->items[{"Kavrell", "latin1"}] = std::string("caf\xe9", 4);
    SessionServices::Ports ports;
    ports.switchboard = switchboard_;
    ports.verification = verification_;
    ports.keychain = keychain_;
    ports.timers = timers_;
    // Waits until the test fulfils release_, which keeps a resolution running for as long as
    // progress is being checked. The bookmark's bytes come back as the path, so the answer can be
    // compared with what was sent.
    ports.resolveBookmark = [this](const PlistData& bookmark) {
      resolverCalls_++;
      released_.wait();
      return SessionServices::Resolution{std::string(bookmark.begin(), bookmark.end()), true};
    };
    // A serial queue keeps the ordering the services rely on from the main queue, and can be
    // drained from the test thread, which the real one could not without a running main loop.
    ports.main = [this](std::function<void()> block) { main_.async(std::move(block)); };
    ports.work = [](std::function<void()> block) { DispatchQueue::global().async(std::move(block)); };
    // The scripts are created by this process, so its effective user must be the session's user or
    // they would be refused as another user's.
    ports.user = ::geteuid();
    services_ = SessionServices::make(ports);
    services_->start();
  }
  void TearDown() override {
    try {
      // Lets go a resolver that may still be waiting. A promise can be fulfilled only once, so a
      // test that did so already leads to the exception caught below.
      release_.set_value();
    } catch (const std::future_error&) {
      // released by the test already
    }
    services_->stop();
    // An empty synchronous block returns once the blocks queued before it have run.
    main_.sync([] {});
    fs::remove_all(folder_);
  }

  // A script that waits for the file "release" beside it, then exits with status.
  std::string script(const std::string& name, int status) {
    const std::string path = folder_ + "/" + name;
    // The script finds the release file through KL_RELEASE, so it can finish normally only if the
    // request's environment reached it.
    std::ofstream(path) << "#!/bin/sh\nwhile [ ! -e \"$KL_RELEASE\" ]; do sleep 0.02; done\nexit " << status << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }
  // KL_SECRET_ENV does nothing for the script; its name and value are markers to search for in the
  // log.
  PlistDictionary scriptRequest(const std::string& commandID, const std::string& path) {
    return {{"CommandID", PlistValue(commandID)},
            {"ScriptType", PlistValue(0u)},
            {"ScriptPath", PlistValue(KeyedArchiver::archivedData(PlistValue(path), true))},
            {"ScriptEnvironment", PlistValue(PlistDictionary{{"KL_RELEASE", PlistValue(folder_ + "/release")},
                                                             {"KL_SECRET_ENV", PlistValue("env-value-9")}})}};
  }
  // Works for answers that carry "CommandID" in their dictionary. Keychain answers do not, so
  // their test reads the recorded posts directly.
  std::vector<testing::PostedNotification> statusesOf(const std::string& commandID, const std::string& name) {
    std::vector<testing::PostedNotification> found;
    for (auto& post : switchboard_->posted(name))
      if (post.value("CommandID").stringValue() == commandID) found.push_back(post);
    return found;
  }
  // Polls every 5 ms for up to 30 s. A failed ASSERT here returns only from this helper, which is
  // why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void waitForStatuses(const std::string& commandID, const std::string& name, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (statusesOf(commandID, name).size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(statusesOf(commandID, name).size(), count) << name;
  }

  std::string folder_;
  std::shared_ptr<SessionRecordingSwitchboard> switchboard_ = std::make_shared<SessionRecordingSwitchboard>();
  std::shared_ptr<StandInVerification> verification_ = std::make_shared<StandInVerification>();
  std::shared_ptr<MapKeychain> keychain_ = std::make_shared<MapKeychain>();
  std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
  DispatchQueue main_ = DispatchQueue::serial("test.main");
  std::promise<void> release_;
  // Taken from the promise while it is initialised, so it must be declared after release_. Being
  // shared, it can be waited on by more than one resolver call.
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int> resolverCalls_{0};
  std::shared_ptr<SessionServices> services_;
};

TEST_F(SessionServicesTest, ResolutionSaysStillWorkingAt0_150And300SecondsThenAnswersThePath) {
  const std::string bookmark = "/archives/moved.varnia";
  switchboard_->postNotification("BookmarkResolutionRequest", "Command",
                                 {{"CommandID", PlistValue(kCommand)},
                                  {"BookmarkData", PlistValue(PlistData(bookmark.begin(), bookmark.end()))}});
  ASSERT_NO_FATAL_FAILURE(waitForStatuses(kCommand, "BookmarkRequestResolved", 1));
  timers_->advanceTo(150);
  timers_->advanceTo(300);
  // One second short of the repeat due at 450, so the count stays at three: 0, 150 and 300.
  timers_->advanceTo(449);
  auto statuses = statusesOf(kCommand, "BookmarkRequestResolved");
  ASSERT_EQ(statuses.size(), 3u);
  for (const auto& status : statuses) {
    EXPECT_EQ(status.source, "com.kavrell.monitor");
    EXPECT_EQ(status.value("ResolutionStatus").intValue(), 2);
    EXPECT_TRUE(status.value("RepositoryPath").isNone());
  }
  // The resolver returns only now, so the fourth status has to be the final answer.
  release_.set_value();
  ASSERT_NO_FATAL_FAILURE(waitForStatuses(kCommand, "BookmarkRequestResolved", 4));
  main_.sync([] {});
  timers_->advanceTo(900);  // the timer ended with the answer
  statuses = statusesOf(kCommand, "BookmarkRequestResolved");
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses.back().value("ResolutionStatus").intValue(), 0);
  EXPECT_EQ(statuses.back().value("RepositoryPath").stringValue(), bookmark);
  release_ = std::promise<void>();
}

TEST_F(SessionServicesTest, ScriptSaysStillRunningEvery30SecondsAndOnlyItsOwnCancelStopsIt) {
  switchboard_->postNotification("RunCommandScript", "Command", scriptRequest(kCommand, script("long.sh", 0)));
  ASSERT_NO_FATAL_FAILURE(waitForStatuses(kCommand, "CommandScriptStatus", 1));
  // A cancel for another command, sent while the script runs, must change nothing; the later
  // success shows that it did not.
  switchboard_->postNotification("CancelCommandScript", "Command", {{"CommandID", PlistValue(kOtherCommand)}});
  // 119 is one second before the repeat due at 120.
  for (int64_t at : {30, 60, 90, 119}) timers_->advanceTo(at);
  auto statuses = statusesOf(kCommand, "CommandScriptStatus");
  ASSERT_EQ(statuses.size(), 4u);  // 0, 30, 60 and 90 s
  for (const auto& status : statuses) EXPECT_TRUE(status.value("ScriptSuccess").isNone());

  std::ofstream(folder_ + "/release") << "go";
  ASSERT_NO_FATAL_FAILURE(waitForStatuses(kCommand, "CommandScriptStatus", 5));
  main_.sync([] {});
  // Had the timer survived the answer, this would add statuses at 120, 150 and so on up to 300.
  timers_->advanceTo(300);
  statuses = statusesOf(kCommand, "CommandScriptStatus");
  ASSERT_EQ(statuses.size(), 5u);
  EXPECT_EQ(statuses.back().value("ScriptSuccess"), PlistValue(true));
  // The cancel observer is removed before the final status is posted, so it must be gone by now.
  EXPECT_FALSE(switchboard_->hasObserver(std::string("monitor.script.cancel.") + kCommand));

  // Its own cancel ends a script that would otherwise wait for ever.
  fs::remove(folder_ + "/release");
  switchboard_->postNotification("RunCommandScript", "Command", scriptRequest(kOtherCommand, script("stuck.sh", 0)));
  ASSERT_NO_FATAL_FAILURE(waitForStatuses(kOtherCommand, "CommandScriptStatus", 1));
  switchboard_->postNotification("CancelCommandScript", "Command", {{"CommandID", PlistValue(kOtherCommand)}});
  // The clock stands still here, so a second status can only be the final one.
  ASSERT_NO_FATAL_FAILURE(waitForStatuses(kOtherCommand, "CommandScriptStatus", 2));
  EXPECT_EQ(statusesOf(kOtherCommand, "CommandScriptStatus").back().value("ScriptSuccess"), PlistValue(false));
}

// The cases cover a stored password, an account that is not there, and a password that is not
// valid UTF-8. The last two must give the same empty answer.
TEST_F(SessionServicesTest, KeychainAnswersThePasswordToItsCommandOnly) {
  const struct {
    const char* account;
    std::optional<std::string> password;
  } cases[] = {{"archive", "sekrit-passphrase"}, {"missing", std::nullopt}, {"latin1", std::nullopt}};
  for (const auto& keychainCase : cases) {
    SCOPED_TRACE(keychainCase.account);
    // The recorder keeps earlier answers, so each case waits for one more than there were.
    const size_t before = switchboard_->posted("KeychainPasswordResponse").size();
    switchboard_->postNotification("CommandRequestsKeychainPassword", "Command",
                                   {{"CommandID", PlistValue(kCommand)}, {"Account", PlistValue(keychainCase.account)}});
    ASSERT_TRUE(switchboard_->waitFor("KeychainPasswordResponse", before + 1));
    const auto answer = switchboard_->posted("KeychainPasswordResponse").back();
    // The command is named by the source of the notification, not by a key in it.
    EXPECT_EQ(answer.source, kCommand);
    if (keychainCase.password) {
      EXPECT_EQ(answer.userInfo, (PlistDictionary{{"Account", PlistValue(*keychainCase.password)}}));
    } else {
      EXPECT_TRUE(answer.userInfo.empty());
    }
  }
}

// Each case must draw exactly one answer, in the failure form of its own kind. Afterwards it is
// checked that no resolver or script ran and that the log holds refusals but none of the secrets.
TEST_F(SessionServicesTest, UnverifiedOrMalformedRequestsGetTheFailureAnswerAndLeaveNoSecretInTheLog) {
  testing::SharedCaptureLogr log;
  // Well formed but not on the accepted list, so it passes the parser and is stopped by
  // verification.
  const std::string forged = "helper.capture.999";
  const std::string unsafe = script("unsafe.sh", 0);
  ::chmod(unsafe.c_str(), 0722);
  // runs.sh creates this file when it runs, so its absence shows that the refused script was not
  // started.
  const std::string marker = folder_ + "/ran";
  const std::string runs = folder_ + "/runs.sh";
  std::ofstream(runs) << "#!/bin/sh\ntouch " << marker << "\n";
  ::chmod(runs.c_str(), 0700);
  PlistDictionary badPath = scriptRequest(kCommand, runs);
  badPath["ScriptPath"] = PlistValue(PlistData{1, 2, 3});

  struct Case {
    const char* label;
    const char* name;
    PlistDictionary request;
    std::string commandID;
  };
  const Case cases[] = {
      {"forged bookmark", "BookmarkResolutionRequest",
       {{"CommandID", PlistValue(forged)}, {"BookmarkData", PlistValue(PlistData{'x'})}}, forged},
      {"bookmark of the wrong type", "BookmarkResolutionRequest",
       {{"CommandID", PlistValue(kCommand)}, {"BookmarkData", PlistValue("text")}}, kCommand},
      {"forged keychain", "CommandRequestsKeychainPassword",
       {{"CommandID", PlistValue(forged)}, {"Account", PlistValue("archive")}}, forged},
      {"keychain without account", "CommandRequestsKeychainPassword", {{"CommandID", PlistValue(kCommand)}}, kCommand},
      {"forged script", "RunCommandScript", scriptRequest(forged, runs), forged},
      {"script path that does not unarchive", "RunCommandScript", badPath, kCommand},
      {"script others may write", "RunCommandScript", scriptRequest(kCommand, unsafe), kCommand},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.label);
    // Maps a request's name to that of its answer.
    const std::string answerName = std::string(refused.name) == "BookmarkResolutionRequest" ? "BookmarkRequestResolved"
                                   : std::string(refused.name) == "RunCommandScript"       ? "CommandScriptStatus"
                                                                                           : "KeychainPasswordResponse";
    const size_t before = switchboard_->posted(answerName).size();
    switchboard_->postNotification(refused.name, "Command", refused.request);
    ASSERT_TRUE(switchboard_->waitFor(answerName, before + 1));
    const auto answers = switchboard_->posted(answerName);
    ASSERT_EQ(answers.size(), before + 1);
    const PlistDictionary& answer = answers.back().userInfo;
    if (answerName == "BookmarkRequestResolved") {
      // Whole dictionaries are compared, so an extra key such as a path would fail the case as
      // well.
      EXPECT_EQ(answer, (PlistDictionary{{"CommandID", PlistValue(refused.commandID)}, {"ResolutionStatus", PlistValue(1)}}));
    } else if (answerName == "CommandScriptStatus") {
      EXPECT_EQ(answer, (PlistDictionary{{"CommandID", PlistValue(refused.commandID)}, {"ScriptSuccess", PlistValue(false)}}));
    } else {
      EXPECT_EQ(answers.back().source, refused.commandID);
      EXPECT_TRUE(answer.empty());
    }
  }
  main_.sync([] {});
  // Both bookmark cases must be turned away before the resolver is called: one by verification,
  // the other by the reader.
  EXPECT_EQ(resolverCalls_.load(), 0);
  EXPECT_FALSE(fs::exists(marker));
  const std::string text = log.logger()->text();
  EXPECT_NE(text.find("Refused"), std::string::npos) << text;
  for (const char* secret : {"sekrit-passphrase", "env-value-9", "KL_SECRET_ENV", "runs.sh"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// mkdtemp makes the folder with mode 0700, so good.sh passes and each refused case has its own
// cause: a group-writable file (0720), a folder open to all (0777), a symbolic link, a missing
// file, a relative path and a directory.
TEST(SessionScriptFileTest, RefusesScriptsOthersCouldHaveChanged) {
  char pattern[] = "/tmp/session-script.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  fs::create_directory(folder + "/open");
  ::chmod((folder + "/open").c_str(), 0777);
  auto make = [](const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  };
  make(folder + "/good.sh", 0700);
  make(folder + "/group.sh", 0720);
  make(folder + "/open/in-open.sh", 0700);
  // Its target would be accepted, so a refusal here shows that the link itself is examined.
  fs::create_symlink(folder + "/good.sh", folder + "/link.sh");
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {{folder + "/good.sh", true},         {folder + "/group.sh", false}, {folder + "/open/in-open.sh", false},
               {folder + "/link.sh", false},        {folder + "/missing.sh", false}, {"relative.sh", false},
               {folder, false}};
  for (const auto& check : cases) {
    EXPECT_EQ(!SessionServices::scriptFileRefusal(check.path, ::geteuid()).has_value(), check.allowed) << check.path;
  }
  // For root the file belongs to user 0, which is accepted for every session user, so the
  // wrong-owner check means something only for other users.
  if (::geteuid() != 0) {
    EXPECT_TRUE(SessionServices::scriptFileRefusal(folder + "/good.sh", ::geteuid() + 1).has_value());
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kavrell
