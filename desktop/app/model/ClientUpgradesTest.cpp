#include "desktop/app/model/ClientUpgrades.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "actions/CaptureVerb.h"
#include "actions/testing/ActionsFolder.h"
#include "desktop/app/model/ClientPreferences.h"
#include "desktop/app/model/UpgradeLegacyAlias.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "foundation/HumanReadableString.h"
#include "foundation/testing/TestSupport.h"
#include "ipc/testing/StandInScheduler.h"
#include "platform/Dispatch.h"
#include "platform/ReferenceDate.h"
#include "repository/package/RepositoryAliasReference.h"

namespace kavrell {
namespace {

using Prefs = ClientPreferences;

// An object archived under a chosen class name with chosen fields, as older versions
// wrote them.
class ForgedObject : public PlistObject {
 public:
  ForgedObject(std::string className, PlistDictionary fields)
      : className_(std::move(className)), fields_(std::move(fields)) {}
  std::string className() const override { return className_; }
  std::string description() const override { return className_; }
  // Writes just the given fields, so a test can leave out a key, such as the bookmark that tells a
  // newer alias record from an old one.
  void encodeWithCoder(KeyedArchiver& coder) const override {
    for (const auto& [key, value] : fields_) coder.encodeObject(value, key);
  }

 private:
  std::string className_;
  PlistDictionary fields_;
};

// A file that cannot be opened gives empty data rather than a failure, so comparing with the
// expected bytes also catches a file that has gone.
PlistData fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return PlistData(std::istreambuf_iterator<char>(file), {});
}

// Creates the parent folders first because an output stream does not. The stream is a temporary,
// closed at the end of its statement, so the bytes are in the file when this returns.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A fixed clock makes the hold times exact: an hour's hold ends at 800003600.
const PlistDate kNow = *dateFromReferenceInterval(800000000);

class ClientUpgradesTest : public ::testing::Test {
 protected:
  void SetUp() override { setAlertPresenter(presenter_); }
  // The presenter is global, so it is unset before the fixture goes. The drain then runs what is
  // still queued, so that no block is left over for the next test.
  void TearDown() override {
    setAlertPresenter(nullptr);
    drainMainQueue();
  }

  // Without a reader, readAction stays empty and the step reads the documents with its own
  // default. Preferences and scheduler are shared between calls, so a second object sees what the
  // first one left.
  ClientUpgrades upgrades(std::function<ActionItem::Ref(const std::string&)> reader = {}) {
    ClientUpgrades::Environment env;
    env.preferences = preferences_;
    env.scheduler = scheduler_;
    env.now = [] { return kNow; };
    env.supportFolder = support_;
    env.actionsFolder = ActionSummary::documentPath();
    env.actionSummaries = [] {
      // The folder is listed when the step asks, not when the environment is built, so documents
      // written in between are found. The order of a directory listing is unspecified, so no test
      // may depend on it.
      std::vector<ActionSummary::Ref> summaries;
      for (const auto& entry : std::filesystem::directory_iterator(ActionSummary::documentPath()))
        summaries.push_back(std::make_shared<ActionSummary>(entry.path().filename().string()));
      return summaries;
    };
    env.readAction = std::move(reader);
    return ClientUpgrades(std::move(env));
  }

  // A fresh reader of the files, so what was written out is what is checked.
  PlistValue stored(const std::string& key, const std::string& domain) {
    return PreferencesStore(roots_).value(key, domain);
  }
  // Writes out at once, because the checks read the files. An empty PlistValue clears the key,
  // which the looping tests use to start each case afresh.
  void storeNow(const PlistValue& value, const std::string& key, const std::string& domain) {
    preferences_->setValue(value, key, domain);
    preferences_->synchronize();
  }
  double holdTime() {
    // Stays -1 if no reply comes. The reply writes to a local by reference, so this relies on the
    // scheduler answering before the query returns.
    double held = -1;
    scheduler_->queryHoldTimeWithReply([&](double time) { held = time; });
    return held;
  }
  std::vector<std::string> alertMessages() {
    drainMainQueue();
    std::vector<std::string> messages;
    for (const auto& alert : presenter_->shown()) messages.push_back(alert.messageText);
    // The report is queued while the later steps ask at once: only the set is fixed.
    std::sort(messages.begin(), messages.end());
    return messages;
  }
  // Returns the first match in the order shown. Alerts add up in one presenter, so a test that
  // expects a different alert per case must install a new presenter for each.
  std::optional<AlertRequest> alertNamed(const std::string& message) {
    drainMainQueue();
    for (const auto& alert : presenter_->shown())
      if (alert.messageText == message) return alert;
    return std::nullopt;
  }
  // An action whose archive reference is an old alias record.
  ActionItem::Ref oldAliasAction(ActionVerb::Ref verb) {
    auto action = folder_.item();
    action->setVerb(std::move(verb));
    // The item is rebuilt from its own properties with only the archive reference replaced: a
    // record with alias bytes and no bookmark. Those bytes lead to no archive, so after a write
    // and a read the step finds an old alias it cannot reach.
    PlistDictionary parts = action->properties();
    parts[ActionItem::kRepositoryKey] = PlistValue(PlistObjectRef(std::make_shared<ForgedObject>(
        RepositoryAliasReference::kArchivedClassName, PlistDictionary{{"alias", PlistData{0, 1, 2, 3}}})));
    return std::make_shared<ActionItem>(parts);
  }
  std::string logText() {
    // Flushes first so that lines still pending are included. The text covers the whole test; a
    // caller interested in one case must cut off what came before.
    log_.logger()->flushed();
    return log_.logger()->text();
  }
  std::string holdSentence() {
    // Uses the same formatter as a readable time needs, so the expected text follows the machine's
    // locale and time zone instead of fixing one form.
    return "Scheduled actions have been held until " + stringWithReadableTime(kNow + std::chrono::hours(1), 1) +
           " so that you can review these changes.";
  }

  testing::SharedCaptureLogr log_;
  testing::ActionsFolder folder_;
  // Declaration order matters from here: the support path and the roots are built from home_, and
  // preferences_ from roots_, so each must come after what it uses.
  testing::TemporaryFolder home_{"upgrades"};
  std::string support_ = home_.at("Application Support/Kavrell");
  PreferencesStore::Roots roots_{home_.at("Library"), home_.at("Local/Library")};
  std::shared_ptr<WBUserPreferences> preferences_ =
      std::make_shared<WBUserPreferences>(std::make_shared<PreferencesStore>(roots_));
  std::shared_ptr<testing::StandInScheduler> scheduler_ = std::make_shared<testing::StandInScheduler>(PlistArray{});
  std::shared_ptr<testing::ScriptedAlertPresenter> presenter_ = std::make_shared<testing::ScriptedAlertPresenter>();
};

// An absent level and level 0 differ: the first is a new installation and asks nothing, the second
// is an old one and goes through the steps. Level 2 skips the first report but still gets the
// culling question. The expected alerts are listed in alphabetical order because alertMessages
// sorts them.
TEST_F(ClientUpgradesTest, LevelsDecideWhichStepsRun) {
  struct Case {
    const char* what;
    PlistValue level;
    std::vector<std::string> alerts;
  };
  const Case cases[] = {
      {"new installation", PlistValue(), {}},
      {"level 1", PlistValue(1), {"Kavrell Updated", "New Volume Culling Feature"}},
      {"level 0", PlistValue(0), {"Kavrell Updated", "New Volume Culling Feature"}},
      {"level 2", PlistValue(2), {"New Volume Culling Feature"}},
      {"level 3 runs only the culling question", PlistValue(3), {"New Volume Culling Feature"}},
      {"level as text", PlistValue("3"), {"New Volume Culling Feature"}},
      {"current", PlistValue(4), {}},
      {"newer", PlistValue(9), {}},
      {"damaged value: a new installation", PlistValue("garbage"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new presenter per case keeps the alerts of earlier cases out of the comparison.
    presenter_ = std::make_shared<testing::ScriptedAlertPresenter>();
    setAlertPresenter(presenter_);
    storeNow(c.level, Prefs::kUpgradeLevel, Prefs::kClientDomain);
    upgrades().upgradeIfNeeded();
    EXPECT_EQ(alertMessages(), c.alerts);
    // The expected level is the larger of the stored one and 4: 1 becomes 4, the text "3" becomes
    // the number 4, and 9 stays 9, so a newer installation is not set back. A value that does not
    // read as a number counts as 0 here and so also ends as 4.
    const int64_t level = preferenceIntegerReading(c.level).value_or(0);
    EXPECT_EQ(stored(Prefs::kUpgradeLevel, Prefs::kClientDomain), PlistValue(std::max<int64_t>(level, 4)));
  }
}

TEST_F(ClientUpgradesTest, Pre20ReportsOnRealActionDocuments) {
  // Two hours from kNow, 800007200, is later than the hour the step would set. The hold must then
  // stay as it is and the report must not mention one.
  const double alreadyHeld = referenceIntervalOfDate(kNow) + 7200;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, ActionItem::Ref>> documents;
    double holdBefore;
    std::optional<std::string> alertText;  // none: no alert
    double holdAfter;
    std::vector<std::string> logged;
  };
  const double hourFromNow = referenceIntervalOfDate(kNow + std::chrono::hours(1));
  // The success text ends in a space because further sentences may follow; with no hold to report,
  // the space remains. An unreachable archive with nothing else changed gives neither alert nor
  // hold, only log lines, so those cases expect the hold to stay 0.
  const Case cases[] = {
      {"no actions", {}, 0, "Kavrell was successfully updated to 2.0. " + holdSentence(), hourFromNow,
       {"All actions were successfully updated"}},
      {"held for longer already", {}, alreadyHeld, "Kavrell was successfully updated to 2.0. ", alreadyHeld, {}},
      {"current actions are left alone",
       {{"a.klaction", folder_.item()}, {"b.klaction", folder_.item([](ActionItem& a) {
                                            a.setVerb(std::make_shared<CaptureVerb>());
                                          })}},
       0, "Kavrell was successfully updated to 2.0. " + holdSentence(), hourFromNow,
       {"All actions were successfully updated"}},
      {"one unreachable archive and no other change",
       {{"old.klaction", oldAliasAction(std::make_shared<CompactVerb>())}, {"a.klaction", folder_.item()}}, 0,
       std::nullopt, 0,
       {"Upgrading action", "Archive was unreachable",
        "Alias to archive could not be updated; edit the action and select the archive again",
        "Some actions were not updated; please review them"}},
      {"an unreachable capture action cannot move its exclusions",
       {{"old.klaction", oldAliasAction(std::make_shared<CaptureVerb>())}}, 0, std::nullopt, 0,
       {"Archive was unreachable",
        "Items excluded/ignored could not be transferred to the archive/items; review the archive's settings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The summaries come from whatever is in the folder, so documents of the previous case must go
    // first.
    std::filesystem::remove_all(ActionSummary::documentPath());
    std::filesystem::create_directories(ActionSummary::documentPath());
    presenter_ = std::make_shared<testing::ScriptedAlertPresenter>();
    setAlertPresenter(presenter_);
    scheduler_->setHoldTime(c.holdBefore);
    // The log keeps growing over the cases. Remembering its length here limits the later search to
    // lines of this case; otherwise a line logged earlier could satisfy it.
    const size_t logStart = logText().size();
    std::map<std::string, PlistData> before;
    // The bytes are taken from disk after writing, so the final comparison notices even a rewrite
    // with equal content but another encoding. No case here converts a reference, so every
    // document must come out unchanged.
    for (const auto& [name, action] : c.documents) before[name] = fileBytes(folder_.write(name, *action));

    upgrades().pre20Upgrade();

    auto alert = alertNamed("Kavrell Updated");
    ASSERT_EQ(alert.has_value(), c.alertText.has_value());
    if (alert) {
      EXPECT_EQ(alert->informativeText, *c.alertText);
      EXPECT_EQ(alert->style, kAlertStyleInformational);
    }
    EXPECT_DOUBLE_EQ(holdTime(), c.holdAfter);
    const std::string text = logText().substr(logStart);
    for (const auto& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line;
    // Documents not converted are never written.
    for (const auto& [name, bytes] : before) EXPECT_EQ(fileBytes(folder_.at(name)), bytes) << name;
  }
}

TEST_F(ClientUpgradesTest, Pre20ConvertsAReachableOldAliasToABookmark) {
  // An old alias that resolves cannot be read from a file here; the reader hands one in
  // for a real document.
  const std::string path = folder_.write("old.klaction", *folder_.item());
  // Reads the real document, then swaps in a reference to the test archive, built from a proper
  // bookmark but marked as an old alias. The step therefore sees an old alias that resolves, and
  // saves its conversion to the same file.
  auto reader = [&](const std::string& file) {
    auto action = ActionItem::actionItemFromFile(file);
    auto bookmark = RepositoryAliasReference::referenceToPath(folder_.archive());
    action->setRepositoryReference(std::make_shared<RepositoryAliasReference>(RepositoryAliasReference::Private{},
                                                                              bookmark->bookmarkPath(), true));
    return action;
  };
  upgrades(reader).pre20Upgrade();

  // Reads the document again without the special reader, so the checks apply to what was saved and
  // not to the item the step held in memory.
  auto rewritten = ActionItem::actionItemFromFile(path);
  auto alias = std::dynamic_pointer_cast<RepositoryAliasReference>(rewritten->repositoryReference());
  ASSERT_NE(alias, nullptr);
  EXPECT_FALSE(alias->legacyAlias());
  EXPECT_EQ(alias->path(), folder_.archive());
  auto alert = alertNamed("Kavrell Updated");
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->informativeText,
            "Kavrell was successfully updated to 2.0. One or more actions have been updated. " + holdSentence());
  EXPECT_NE(logText().find("archive reference converted to bookmark"), std::string::npos);
}

TEST_F(ClientUpgradesTest, Pre20SkipsDamagedDocumentsAndRemovesLeftovers) {
  writeBytes(folder_.at("damaged.klaction"), "not an action document");
  // The leftover holds a nested folder with a file, so removing it has to be recursive. The file
  // named kept shows that its neighbours in the support folder stay.
  std::filesystem::create_directories(support_ + "/KavrellBundledHelper/inner");
  writeBytes(support_ + "/KavrellBundledHelper/inner/file", "x");
  writeBytes(support_ + "/kept", "x");

  upgrades().pre20Upgrade();

  EXPECT_EQ(fileBytes(folder_.at("damaged.klaction")), PlistData({'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'c', 't', 'i', 'o', 'n',
                                                                   ' ', 'd', 'o', 'c', 'u', 'm', 'e', 'n', 't'}));
  EXPECT_FALSE(std::filesystem::exists(support_ + "/KavrellBundledHelper"));
  EXPECT_TRUE(std::filesystem::exists(support_ + "/kept"));
  EXPECT_NE(logText().find("Action document could not be read"), std::string::npos);
  // A document that cannot be read does not hold back the success report, unlike an unreachable
  // archive, which does when nothing else changed.
  ASSERT_TRUE(alertNamed("Kavrell Updated"));
}

TEST_F(ClientUpgradesTest, Pre20WithoutAnsweringSchedulerClaimsNoHold) {
  ClientUpgrades::Environment env;
  env.preferences = preferences_;
  env.now = [] { return kNow; };
  env.supportFolder = support_;
  // An empty list replaces the default, which is the shared actions index, so the step reads no
  // action document at all.
  env.actionSummaries = [] { return std::vector<ActionSummary::Ref>{}; };
  ClientUpgrades(env).pre20Upgrade();
  auto alert = alertNamed("Kavrell Updated");
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->informativeText, "Kavrell was successfully updated to 2.0. ");
}

TEST_F(ClientUpgradesTest, Pre21RemovesObsoleteAndMovesKeys) {
  storeNow(PlistValue(true), "KLLogWindowOpen", Prefs::kClientDomain);
  storeNow(PlistValue(3), "KLConcurrentActionLimit", Prefs::kClientDomain);
  storeNow(PlistValue(512), "KLPhysicalMemoryMB", Prefs::kClientDomain);
  storeNow(PlistValue("kept"), Prefs::kClientName, Prefs::kClientDomain);
  auto up = upgrades();
  // Covers the three fates of a client key: obsolete ones disappear, moved ones turn up in the
  // target domain with the same value, and others stay.
  up.pre21Upgrade();
  // The step is called directly here, so its changes must be written out before the files are
  // read.
  preferences_->synchronize();

  EXPECT_TRUE(stored("KLLogWindowOpen", Prefs::kClientDomain).isNone());
  EXPECT_TRUE(stored("KLConcurrentActionLimit", Prefs::kClientDomain).isNone());
  EXPECT_EQ(stored("KLConcurrentActionLimit", Prefs::kSchedulerDomain), PlistValue(3));
  EXPECT_EQ(stored("KLPhysicalMemoryMB", Prefs::kHelperDomain), PlistValue(512));
  EXPECT_EQ(stored(Prefs::kClientName, Prefs::kClientDomain), PlistValue("kept"));
}

TEST_F(ClientUpgradesTest, Pre21WithNoneOfTheKeysChangesNothing) {
  upgrades().pre21Upgrade();
  preferences_->synchronize();
  PreferencesStore store(roots_);
  // Even an empty domain file would count as a change, so the check is that none was created.
  for (const char* domain : {Prefs::kClientDomain, Prefs::kSchedulerDomain, Prefs::kHelperDomain})
    EXPECT_FALSE(std::filesystem::exists(store.userFile(domain))) << domain;
}

TEST_F(ClientUpgradesTest, DamagedPreferenceFilesAreNeverRewritten) {
  PreferencesStore store(roots_);
  // A damaged target domain keeps the value in the client's domain.
  storeNow(PlistValue(2), "KLConcurrentActionLimit", Prefs::kClientDomain);
  // Moving a key needs a readable target. With the scheduler's file damaged, the limit of 2 must
  // remain in the client's domain, and the damaged bytes must survive the write-out.
  writeBytes(store.userFile(Prefs::kSchedulerDomain), "garbage");
  upgrades().pre21Upgrade();
  preferences_->synchronize();
  EXPECT_EQ(stored("KLConcurrentActionLimit", Prefs::kClientDomain), PlistValue(2));
  EXPECT_EQ(fileBytes(store.userFile(Prefs::kSchedulerDomain)), PlistData({'g', 'a', 'r', 'b', 'a', 'g', 'e'}));

  // A damaged client domain: no step runs and nothing is written.
  writeBytes(store.userFile(Prefs::kClientDomain), "garbage");
  upgrades().upgradeIfNeeded();
  preferences_->synchronize();
  // Neither the direct pre21Upgrade call nor the run on a damaged client domain may show an alert,
  // so the whole list has to be empty.
  EXPECT_TRUE(alertMessages().empty());
  EXPECT_EQ(fileBytes(store.userFile(Prefs::kClientDomain)), PlistData({'g', 'a', 'r', 'b', 'a', 'g', 'e'}));
  EXPECT_NE(logText().find("could not be read; ignored"), std::string::npos);
}

TEST_F(ClientUpgradesTest, Pre30AsksAboutCulling) {
  struct Case {
    const char* button;
    PlistValue stored;
  };
  for (const Case& c : {Case{"New Behavior", PlistValue()}, Case{"Opt Out", PlistValue(0)}}) {
    SCOPED_TRACE(c.button);
    // Clears the choice first, since a 0 left by opting out would spoil another case. Accepting
    // the new behavior stores nothing; opting out stores 0.
    storeNow(PlistValue(), ClientUpgrades::kCullUncapturedVolumeMonths, Prefs::kHelperDomain);
    presenter_->answerWithButton(c.button);
    upgrades().pre30Upgrade();
    preferences_->synchronize();
    EXPECT_EQ(stored(ClientUpgrades::kCullUncapturedVolumeMonths, Prefs::kHelperDomain), c.stored);
  }
  // The presenter is kept over both rounds and this finds the first alert, which is enough because
  // the wording does not depend on the answer.
  auto alert = alertNamed("New Volume Culling Feature");
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->informativeText, "Opt in or stay with legacy behavior.");
  ASSERT_EQ(alert->buttons.size(), 2u);
  EXPECT_EQ(alert->buttons[0].title, "New Behavior");
  EXPECT_EQ(alert->buttons[1].title, "Opt Out");
  EXPECT_NE(alert->accessoryText.find("click the \"Opt Out\" button.\r\rThis choice"), std::string::npos);
  EXPECT_TRUE(presenter_->unmatchedTitles().empty());
}

TEST(UpgradeLegacyAliasTest, FindsOldAliasRecordsOnly) {
  auto archive = [](const std::string& className, PlistDictionary fields) {
    return KeyedArchiver::archivedData(
        PlistValue(PlistObjectRef(std::make_shared<ForgedObject>(className, std::move(fields)))));
  };
  // An old record has alias data and no bookmark. One with both is already converted, and another
  // class with the same field does not count. Data that is no archive, or is empty, gives false
  // instead of an error.
  EXPECT_TRUE(documentHoldsLegacyAliasRecord(archive("RepositoryAliasReference", {{"alias", PlistData{1}}})));
  EXPECT_FALSE(documentHoldsLegacyAliasRecord(
      archive("RepositoryAliasReference", {{"alias", PlistData{1}}, {"bookmark", PlistData{2}}})));
  EXPECT_FALSE(documentHoldsLegacyAliasRecord(archive("SomethingElse", {{"alias", PlistData{1}}})));
  EXPECT_FALSE(documentHoldsLegacyAliasRecord(PlistData{'x'}));
  EXPECT_FALSE(documentHoldsLegacyAliasRecord({}));
}

}  // namespace
}  // namespace kavrell
