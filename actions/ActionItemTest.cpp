/*
 * Tests the action item through its public methods, mostly by setting a part and reading back both
 * the typed value and the raw property dictionary. That second look shows whether a default or
 * cleared value is really absent and not stored as empty. The archive and script paths lie in a
 * temporary folder that each test gets for itself, while the action classes are registered once
 * for the suite. Conditions are replaced by a small class with fixed answers, so the choice among
 * them does not depend on time or system state.
 */
#include "actions/ActionItem.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "actions/ActionItemEffects.h"
#include "actions/ActionsRegistration.h"
#include "actions/CaptureVerb.h"
#include "actions/RepairVerb.h"
#include "actions/StackVerb.h"
#include "foundation/KLException.h"
#include "platform/Uuid.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryAliasReference.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {
namespace {

class ActionItemTest : public ::testing::Test {
 protected:
  // Runs once before the first test, since registration holds for the whole process and not for
  // one item.
  static void SetUpTestSuite() { registerActionClasses(); }
  testing::TemporaryFolder folder_;
};

TEST_F(ActionItemTest, ANewItemHasAnIdentifierAndAnEmptyCaptureVerbOnly) {
  auto item = ActionItem::make();
  ASSERT_TRUE(item->uuid());
  auto parsed = Uuid::parse(*item->uuid());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->text(), *item->uuid());  // upper-case, hyphenated
  EXPECT_TRUE(std::dynamic_pointer_cast<CaptureVerb>(item->verb()));
  // The two are the identifier and the verb, so no title, archive or schedule is stored as an
  // empty entry.
  EXPECT_EQ(item->properties().size(), 2u);
  EXPECT_EQ(item->displayDescription(), "Capture nothing to unspecified");
  EXPECT_EQ(item->shortDescription(), "Capture nothing");
  EXPECT_EQ(item->documentBaseName(), "none-capture_");
  EXPECT_EQ(item->generateNewFilenameAtPath(folder_.path()), folder_.at("none-capture_0.klaction"));
  EXPECT_NE(ActionItem::make()->uuid(), item->uuid());
}

TEST_F(ActionItemTest, TitlesAreTrimmedAndCut) {
  auto item = ActionItem::make();
  item->setCustomDescription(" \t \t");
  // A title of blanks only is trimmed to nothing, and nothing means the key is removed.
  EXPECT_FALSE(item->properties().count(ActionItem::kTitleKey));
  item->setCustomDescription(std::string(300, 'x'));
  EXPECT_EQ(item->customDescription(), std::string(256, 'x'));
  // Characters, not bytes.
  std::string accented;
  // Each character takes two bytes in UTF-8, so the kept 256 characters make 512 bytes; a cut by
  // bytes would leave only 256.
  for (int i = 0; i < 300; ++i) accented += "\xc3\xa9";
  // The blanks show that trimming comes before the cut: cutting first would spend one of the 256
  // places on the tab and leave 510 bytes.
  item->setCustomDescription("\t" + accented + " ");
  EXPECT_EQ(item->customDescription()->size(), 512u);
  EXPECT_EQ(item->displayDescription(), *item->customDescription());
  item->setCustomDescription(std::nullopt);
  EXPECT_FALSE(item->customDescription());
}

// The first case is cut to 20 characters, which ends exactly after "archive". The second loses its
// punctuation at both ends. The name ".varnia" counts as having no extension, so only its dot is
// trimmed, and the last case shows lower-casing beyond ASCII.
TEST_F(ActionItemTest, DocumentNamesComeFromTheArchiveAndTheCommand) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"My Very Long Archive Name.varnia", "my very long archive-capture_"},
      {"--Offsite!!.varnia", "offsite-capture_"},
      {"Home Backup.varnia", "home backup-capture_"},
      {".varnia", "varnia-capture_"},
      {"\xc3\x89t\xc3\xa9.varnia", "\xc3\xa9t\xc3\xa9-capture_"},
  };
  for (const auto& [name, stem] : cases) {
    SCOPED_TRACE(name);
    auto item = ActionItem::make();
    // No archive is created at this path; the stem comes from the name alone.
    item->setRepositoryReference(RepositoryPathReference::referenceToPath(folder_.at(name)));
    EXPECT_EQ(item->documentBaseName(), stem);
  }
  auto repair = ActionItem::make();
  repair->setVerb(std::make_shared<RepairVerb>());
  EXPECT_EQ(repair->documentBaseName(), "none-repair_");
}

TEST_F(ActionItemTest, NewFileNamesAvoidExistingDocuments) {
  auto item = ActionItem::make();
  // Occupies the first candidate, so every name generated below has to come from the random
  // numbers.
  testing::writeFile(folder_.at("none-capture_0.klaction"), "taken");
  for (int i = 0; i < 20; ++i) {
    std::string path = item->generateNewFilenameAtPath(folder_.path());
    EXPECT_FALSE(std::filesystem::exists(path));
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(path.rfind(folder_.at("none-capture_"), 0), 0u);
    // Each name is taken at once, so later rounds have more documents to avoid.
    testing::writeFile(path, "taken");
  }
}

TEST_F(ActionItemTest, FactualDescriptionsFollowTheCommand) {
  std::filesystem::create_directory(folder_.at("Home Backup.varnia"));
  auto item = ActionItem::make();
  item->setRepositoryReference(RepositoryPathReference::referenceToPath(folder_.at("Home Backup.varnia")));
  auto capture = std::make_shared<CaptureVerb>();
  for (const char* path : {"/a", "/b", "/c"}) capture->captureSet()->addPath(WBPath::pathWithPath(path));
  item->setVerb(capture);
  // The count comes from the three paths in the capture set, and the archive is shown without its
  // extension.
  EXPECT_EQ(item->factualDescription(), "Capture 3 items to Home Backup");
  item->setVerb(std::make_shared<RepairVerb>());
  EXPECT_EQ(item->factualDescription(), "Repair Home Backup");
  auto cascade = std::make_shared<CascadeVerb>();
  cascade->setStackDisplayName("Vault");
  item->setVerb(cascade);
  EXPECT_EQ(item->factualDescription(), "Cascade to Vault");
  // stackVerb() returns the same verb object when it is a stack command; the plain ActionVerb
  // below gives null.
  EXPECT_EQ(item->stackVerb(), cascade);
  item->setVerb(std::make_shared<ActionVerb>());
  EXPECT_EQ(item->factualDescription(), "Action");
  EXPECT_FALSE(item->stackVerb());
}

TEST_F(ActionItemTest, NothingForTheArchiveOrVerbIsRefusedAndChangesNothing) {
  auto item = ActionItem::make();
  auto before = item->properties();
  // Both setters go through the same checks: the call must throw, and the properties must equal
  // the copy taken beforehand.
  for (auto set : {std::function<void()>([&] { item->setRepositoryReference(nullptr); }),
                   std::function<void()>([&] { item->setVerb(nullptr); })}) {
    try {
      set();
      ADD_FAILURE() << "nothing accepted";
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "invalid argument");
    }
    EXPECT_EQ(item->properties(), before);
  }
  // The raw setter does accept an empty value, and that is how a verb is removed where setVerb
  // refuses null.
  item->setObject(PlistValue(), ActionItem::kVerbKey);
  EXPECT_FALSE(item->verb());
}

TEST_F(ActionItemTest, OlderScriptBookmarksConvertOnFirstAccess) {
  testing::writeFile(folder_.at("before.sh"), "#!/bin/sh\n");
  auto item = ActionItem::make();
  // Stores raw bookmark data under the older key, as an older document would hold it.
  item->setObject(bookmarkdata::make(folder_.at("before.sh"), WBBookmarkPath::minimumLocalProperties(), 0),
                  ActionItem::kLegacyPrologKey);
  // This call does the conversion, so it has to come before the checks that the old key is gone
  // and the new one present.
  auto prologue = item->prologuePath();
  ASSERT_TRUE(prologue);
  EXPECT_EQ(prologue->path(), folder_.at("before.sh"));
  EXPECT_FALSE(item->properties().count(ActionItem::kLegacyPrologKey));
  EXPECT_TRUE(item->properties().count(ActionItem::kPrologueKey));
  EXPECT_FALSE(item->epiloguePath());
}

TEST_F(ActionItemTest, CompiledScriptsNeedTheUsersSession) {
  auto item = ActionItem::make();
  item->setProloguePath(WBBookmarkPath::makeWithPath(folder_.at("a.scpt")));
  EXPECT_TRUE(item->scriptsNeedUI());
  item->setProloguePath(WBBookmarkPath::makeWithPath(folder_.at("a.sh")));
  item->setEpiloguePath(WBBookmarkPath::makeWithPath(folder_.at("b.sh")));
  EXPECT_FALSE(item->scriptsNeedUI());
  // A false answer is kept as a missing key, not as a stored zero.
  EXPECT_FALSE(item->properties().count(ActionItem::kScriptUIKey));
  item->setEpiloguePath(WBBookmarkPath::makeWithPath(folder_.at("b.SCPT")));
  // The extension is matched with its case: "SCPT" does not count as a compiled script.
  EXPECT_FALSE(item->scriptsNeedUI());
  item->setScriptsNeedUI(true);
  // Setting either script path discards the explicit choice made just before and works the answer
  // out again from the paths.
  item->setEpiloguePath(nullptr);  // a change of script decides again
  EXPECT_FALSE(item->scriptsNeedUI());
}

// A condition with fixed answers.
class FixedCondition : public PlistObject, public ActionConditionEffects {
 public:
  FixedCondition(bool cancel, bool hold, bool stop) : cancel_(cancel), hold_(hold), stop_(stop) {}
  std::string className() const override { return "FixedCondition"; }
  std::string description() const override { return "FixedCondition"; }
  // Writes nothing, as these conditions are only asked for their answers and never archived.
  void encodeWithCoder(KeyedArchiver&) const override {}
  bool shouldCancelAction() const override { return cancel_; }
  bool shouldHoldAction() const override { return hold_; }
  bool shouldStopAction() const override { return stop_; }

 private:
  bool cancel_, hold_, stop_;
};

TEST_F(ActionItemTest, TheFirstConditionThatAnswersYesIsChosen) {
  auto item = ActionItem::make();
  EXPECT_FALSE(item->holdCondition());
  // The answers overlap so that order matters: a only stops, b holds and stops, c cancels and
  // holds. Stop must therefore give a although b agrees, hold must skip a and give b before c, and
  // cancel must reach the last one.
  PlistObjectRef a = std::make_shared<FixedCondition>(false, false, true);
  PlistObjectRef b = std::make_shared<FixedCondition>(false, true, true);
  PlistObjectRef c = std::make_shared<FixedCondition>(true, true, false);
  item->setConditions(PlistArray{a, b, c});
  EXPECT_EQ(item->holdCondition(), b);
  EXPECT_EQ(item->stopCondition(), a);
  EXPECT_EQ(item->cancelCondition(), c);
  item->setConditions(PlistArray{a});
  EXPECT_FALSE(item->cancelCondition());
  item->setConditions(std::nullopt);
  EXPECT_TRUE(item->conditions().empty());
}

}  // namespace
}  // namespace kavrell
