// Action documents on real files: round trips, refused documents, and writes that fail
// or are killed part-way.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "actions/ActionCondition.h"
#include "actions/ActionDailySchedule.h"
#include "actions/ActionEventSchedule.h"
#include "actions/ActionItem.h"
#include "actions/ActionsRegistration.h"
#include "actions/CaptureVerb.h"
#include "actions/MergeVerb.h"
#include "actions/RepairVerb.h"
#include "actions/StackVerb.h"
#include "actions/testing/ActionCodingSupport.h"
#include "catalog/layer/RelativeLayerPicker.h"
#include "foundation/KLException.h"
#include "foundation/SwitchboardNotifications.h"
#include "platform/FileCalls.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/ForwardingFileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryAliasReference.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so every test starts with its own folder_, while the
// archived classes are registered once for the whole suite.
class ActionDocument : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerActionClasses(); }

  std::string at(const std::string& name) const { return folder_.at(name); }

  // An item with every kind of part this library owns.
  ActionItem::Ref fullItem() {
    testing::writeFile(at("pre.scpt"), "script");
    // create_directory returns false for a directory that is already there instead of throwing, so
    // a test may call fullItem repeatedly in one folder, as the loops over verbs and schedules do.
    fs::create_directory(at("Home.varnia"));
    auto item = ActionItem::make();
    item->setCustomDescription("Nightly");
    item->setRepositoryReference(RepositoryAliasReference::referenceToPath(at("Home.varnia")));
    auto capture = std::make_shared<CaptureVerb>();
    capture->captureSet()->addPath(WBPath::pathWithPath(folder_.path()));
    capture->setIgnoreHistory(true);
    item->setVerb(capture);
    item->setProloguePath(WBBookmarkPath::makeWithPath(at("pre.scpt")));
    // A part under a key of the test's own, nesting a number, a text and bytes, so that the round
    // trips also cover free-form values.
    item->setObject(PlistDictionary{{"note", PlistArray{1, "two", PlistData{3}}}}, "Extra");
    return item;
  }

  // Directory iteration has no fixed order, so the names are sorted before tests compare them with
  // a literal list. The listing includes dot files, which makes a leftover temporary file show up
  // as an extra name.
  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TemporaryFolder folder_;
};

TEST_F(ActionDocument, ItemsWithEveryVerbRoundTripThroughTheirFile) {
  // The picker offset, stack ID and display name are set so that the comparison after reading also
  // covers fields that belong to single verbs.
  auto picker = std::make_shared<RelativeLayerPicker>();
  picker->setFromOffset(-2);
  auto cascade = std::make_shared<CascadeVerb>();
  cascade->setStackID("S-1");
  auto audit = std::make_shared<VerifyStackVerb>();
  audit->setStackDisplayName("Vault");
  const std::vector<ActionVerb::Ref> verbs{std::make_shared<CaptureVerb>(), std::make_shared<MergeVerb>(picker),
                                           std::make_shared<CompactVerb>(),  std::make_shared<VerifyVerb>(),
                                           std::make_shared<RepairVerb>(),   cascade,
                                           audit,                            std::make_shared<ActionVerb>()};
  for (const auto& verb : verbs) {
    SCOPED_TRACE(verb->className());
    // Each round overwrites the same a.klaction, so the listing after the loop also checks that
    // replacing an existing document leaves nothing else in the folder.
    auto item = fullItem();
    item->setVerb(verb);
    item->setScriptsNeedUI(true);
    item->writeToFile(at("a.klaction"));
    auto back = ActionItem::actionItemFromFile(at("a.klaction"));
    EXPECT_TRUE(back->isEqual(*item));
    // Checked apart from isEqual, so the test does not rest on that method alone to notice a
    // changed verb class or a reference that leads to another path.
    EXPECT_EQ(back->verb()->className(), verb->className());
    EXPECT_EQ(back->prologuePath()->path(), at("pre.scpt"));
    EXPECT_EQ(back->repositoryReference()->path(), at("Home.varnia"));
  }
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"Home.varnia", "a.klaction", "pre.scpt"}));
}

TEST_F(ActionDocument, SchedulesAndEveryConditionRoundTripInTheirItem) {
  PlistArray conditions;
  // One condition for each tag from 1 to 19, which is the count expected after reading.
  for (int tag = 1; tag <= 19; ++tag) conditions.push_back(PlistObjectRef(ActionCondition::conditionWithTag(tag)));
  // Both elements are converted to PlistObjectRef because the braced list in a range-based for
  // needs a single element type.
  for (PlistObjectRef schedule : {PlistObjectRef(std::make_shared<ActionDailySchedule>()),
                                  PlistObjectRef(std::make_shared<ActionEventSchedule>())}) {
    SCOPED_TRACE(schedule->className());
    auto item = fullItem();
    item->setSchedule(schedule);
    item->setConditions(conditions);
    item->writeToFile(at("a.klaction"));
    auto back = ActionItem::actionItemFromFile(at("a.klaction"));
    EXPECT_TRUE(back->isEqual(*item));
    // ASSERT rather than EXPECT: the next line dereferences the schedule, so the test has to stop
    // here if it was lost.
    ASSERT_TRUE(back->schedule());
    EXPECT_EQ(back->schedule()->className(), schedule->className());
    EXPECT_EQ(back->conditions().size(), 19u);
  }
}

TEST_F(ActionDocument, TheRootHoldsOnlyPartsAsAMutableDictionary) {
  auto item = fullItem();
  // Puts a value under the document key in memory. The last check of the test reads the file again
  // and expects that key to be gone, so the value must not travel with the document.
  item->setObject("editor state", ActionItem::kDocumentKey);
  item->writeToFile(at("a.klaction"));
  PlistData data;
  std::string bytes = testing::readFile(at("a.klaction"));
  data.assign(bytes.begin(), bytes.end());
  // The map is compared whole, so a second field beside "parts" would fail as well as a wrong
  // class for it.
  EXPECT_EQ(testing::archivedFields(data, ActionItem::kClassName),
            (std::map<std::string, std::string>{{"parts", "NSMutableDictionary"}}));
  EXPECT_FALSE(ActionItem::actionItemFromFile(at("a.klaction"))->properties().count(ActionItem::kDocumentKey));
}

// A root of the test's making: the class name and parts it is given.
class HandMadeRoot : public PlistObject {
 public:
  HandMadeRoot(std::string name, PlistValue parts) : name_(std::move(name)), parts_(std::move(parts)) {}
  std::string className() const override { return name_; }
  std::string description() const override { return name_; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    // A None value writes no "parts" field at all, which is how the "no parts" case differs from a
    // root whose parts have the wrong type.
    if (!parts_.isNone()) coder.encodeObject(parts_, "parts");
  }

 private:
  std::string name_;
  PlistValue parts_;
};

// An object of a class no document may hold.
class Stranger : public HandMadeRoot {
 public:
  Stranger() : HandMadeRoot("KLStranger", PlistValue()) {}
};

// Archives a root directly, without ActionItem::writeToFile, so that shapes an ActionItem would
// not produce can be put in front of its reader.
void writeArchive(const std::string& path, const PlistValue& root) {
  PlistData data = KeyedArchiver::archivedData(root);
  testing::writeFile(path, std::string(data.begin(), data.end()));
}

// Wraps the parts in a root that carries ActionItem's class name, so the reader gets past the
// class of the root and has to judge the parts themselves.
PlistValue rootOf(PlistDictionary parts) {
  return PlistObjectRef(std::make_shared<HandMadeRoot>(ActionItem::kClassName, PlistValue(std::move(parts))));
}

TEST_F(ActionDocument, DocumentsOfAnotherShapeAreRefused) {
  // The class is registered so that the archive names a class that can be decoded; the refusal
  // then has to come from the document's list of allowed classes, not from an unknown name.
  registerArchivedClass("KLStranger", {"NSObject"}, [](KeyedUnarchiver&) -> PlistObjectRef {
    return std::make_shared<Stranger>();
  });
  const PlistDictionary good{{"GUID", "0F0E0D0C-0B0A-0908-0706-050403020100"}};
  // Copies the good parts and replaces or adds one, so each case built with it differs from an
  // acceptable document in a single entry.
  auto with = [&](const std::string& key, PlistValue value) {
    PlistDictionary parts = good;
    parts[key] = std::move(value);
    return rootOf(parts);
  };
  const std::vector<std::pair<const char*, PlistValue>> cases{
      {"no parts", PlistObjectRef(std::make_shared<HandMadeRoot>(ActionItem::kClassName, PlistValue()))},
      {"parts of another kind", PlistObjectRef(std::make_shared<HandMadeRoot>(ActionItem::kClassName, "parts"))},
      {"no identifier", rootOf({{"Title", "x"}})},
      {"identifier not a text", rootOf({{"GUID", 7}})},
      {"title not a text", with("Title", 42)},
      {"verb not a verb", with("Verb", "capture")},
      {"archive not a reference", with("Repository", PlistObjectRef(std::make_shared<RepairVerb>()))},
      {"conditions not conditions", with("Conditions", PlistArray{"cond"})},
      {"prologue not a bookmark", with("Prologue", PlistData{1, 2})},
      {"class outside the allowed", with("Extra", PlistObjectRef(std::make_shared<Stranger>()))},
      {"root of another class", PlistObjectRef(std::make_shared<RepairVerb>())},
      {"root a text", "ActionItem"},
  };
  for (const auto& [name, root] : cases) {
    SCOPED_TRACE(name);
    writeArchive(at("bad.klaction"), root);
    try {
      ActionItem::actionItemFromFile(at("bad.klaction"));
      ADD_FAILURE() << "document accepted";
    } catch (const KLException& e) {
      // Refusals must carry the Data name, which keeps a malformed document apart from a failed
      // file operation, reported as IO in the write test below.
      EXPECT_EQ(e.name(), KLException::Data);
      if (std::string(name) == "root a text") {
        // rfind with position 0 tests for a prefix. What follows the @ is left out of the
        // comparison.
        EXPECT_EQ(e.reason().rfind("object __obj isa NSString@", 0), 0u);
      }
    }
  }
  // The control case: the identifier alone makes a readable document, so the cases above are
  // refused for the part they change and not for something the shared base lacks.
  writeArchive(at("good.klaction"), rootOf(good));
  EXPECT_EQ(ActionItem::actionItemFromFile(at("good.klaction"))->uuid(), *good.at("GUID").string());
}

TEST_F(ActionDocument, DamagedDocumentsRaiseAndNeverCrash) {
  // Small, so that every damaged copy is read (the fuzz target covers the larger ones).
  auto item = ActionItem::make();
  item->setCustomDescription("t");
  item->setVerb(std::make_shared<RepairVerb>());
  item->writeToFile(at("a.klaction"));
  std::string bytes = testing::readFile(at("a.klaction"));
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  size_t refused = 0;
  testing::forEachDamagedCopy(data, 0, {0x80}, [&](const std::vector<uint8_t>& damaged) {
    testing::writeFile(at("b.klaction"), std::string(damaged.begin(), damaged.end()));
    // A damaged copy may still be readable, so acceptance is no failure here. An exception of a
    // type other than KLException is not caught and fails the test.
    try {
      ActionItem::actionItemFromFile(at("b.klaction"));
    } catch (const KLException&) {
      ++refused;
    }
  });
  EXPECT_GT(refused, data.size());  // every truncation at least
  EXPECT_THROW(ActionItem::actionItemFromFile(at("missing.klaction")), KLException);
  // The link leads to the intact a.klaction, so what is refused is the link itself and not the
  // content behind it.
  fs::create_symlink(at("a.klaction"), at("link.klaction"));
  EXPECT_THROW(ActionItem::actionItemFromFile(at("link.klaction")), KLException);
}

// File calls whose rename fails, as on a full or read-only folder.
class FailingRename : public testing::ForwardingFileCalls {
 public:
  // Sets errno and returns -1 as the POSIX call does. The failure comes at the last stage of a
  // write, when the new content already lies in a temporary file that the writer has to clean up.
  int rename(const char*, const char*) override {
    errno = EIO;
    return -1;
  }
};

TEST_F(ActionDocument, AFailedWriteRaisesAndLeavesTheOldDocument) {
  auto old = fullItem();
  old->writeToFile(at("a.klaction"));
  // The old bytes are kept for an exact comparison after all the faults, which is stricter than
  // reading the document back and finding it equal.
  const std::string before = testing::readFile(at("a.klaction"));
  auto changed = ActionItem::make();
  const std::vector<std::pair<const char*, std::function<void(FaultyFileCalls&)>>> faults{
      {"write", [](FaultyFileCalls& f) { f.failWrite(1, ENOSPC); }},
      {"full disk", [](FaultyFileCalls& f) { f.failWritesFrom(1, ENOSPC); }},
  };
  for (const auto& [name, arm] : faults) {
    SCOPED_TRACE(name);
    FaultyFileCalls faulty;
    arm(faulty);
    // Declared after faulty and therefore destroyed before it, so the installed file calls never
    // outlive the object they point to. The end of the block also restores normal calls before the
    // next fault.
    ScopedFileCalls installed(faulty);
    try {
      changed->writeToFile(at("a.klaction"));
      ADD_FAILURE() << "failed write reported as done";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::IO);
    }
  }
  {
    // The inner block ends the installation before the final checks, which read the folder with
    // the normal file calls.
    FailingRename failing;
    ScopedFileCalls installed(failing);
    EXPECT_THROW(changed->writeToFile(at("a.klaction")), KLException);
  }
  EXPECT_EQ(testing::readFile(at("a.klaction")), before);
  // The exact listing shows that none of the failed writes left a temporary file behind.
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"Home.varnia", "a.klaction", "pre.scpt"}));
}

// First counts the mutating file calls of one complete write, then repeats the write in a child
// process killed before each of them in turn. After every kill the document must read as entirely
// old or entirely new.
TEST_F(ActionDocument, AWriteKilledAtAnyStepLeavesTheOldOrTheNewDocument) {
  auto old = fullItem();
  old->writeToFile(at("a.klaction"));
  auto changed = fullItem();
  changed->setCustomDescription("Changed");
  uint64_t steps = 0;
  {
    FaultyFileCalls counting;
    counting.watchFolder(folder_.path());
    ScopedFileCalls installed(counting);
    // The counting run writes to b.klaction, so a.klaction still holds the old document when the
    // kills start.
    changed->writeToFile(at("b.klaction"));
    steps = counting.mutatingCallCount();
  }
  ASSERT_GE(steps, 3u);  // create, write, sync, rename at least
  // With steps = 4, rounds 1 to 4 kill the child before calls 1 to 4, and round 5 kills it at the
  // named point "action document written".
  for (uint64_t nth = 1; nth <= steps + 1; ++nth) {
    SCOPED_TRACE(nth);
    // Puts the old document back, since an earlier round may have completed the rename and left
    // the new one in place.
    old->writeToFile(at("a.klaction"));
    // SIGKILL ends the whole process, so the write runs in a child while the test process survives
    // to inspect the file.
    int status = testing::runInChild([&] {
      FaultyFileCalls faulty;
      faulty.watchFolder(folder_.path());
      if (nth <= steps) faulty.stopBeforeMutatingCall(nth, FaultyFileCalls::CallStop::Kill);
      else faulty.stopAt("action document written", FaultyFileCalls::StopAction::Kill);
      ScopedFileCalls installed(faulty);
      changed->writeToFile(at("a.klaction"));
      return 0;
    });
    // A child killed by the signal is reported as 128 + SIGKILL, that is 128 + 9 = 137; 0 means it
    // ran to its end.
    EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
    auto back = ActionItem::actionItemFromFile(at("a.klaction"));
    EXPECT_TRUE(back->isEqual(*old) || back->isEqual(*changed));
  }

  // The last writer was killed between writing its temporary file and renaming it; the
  // next write of the folder removes what killed writers left, never a running writer's.
  auto temporaries = [&] {
    std::vector<std::string> names = folderNames();
    std::erase_if(names, [](const std::string& name) { return !name.ends_with(".tmp"); });
    return names;
  };
  // The name carries the process ID of this test, which is still running, whereas the killed
  // children are gone. That difference is what the cleanup has to respect.
  const std::string running = ".c.klaction." + std::to_string(getpid()) + ".0123abcd.tmp";
  testing::writeFile(at(running), "a write in progress");
  // At least two: the file just placed and one or more left by killed children. Without this check
  // the next one could pass with nothing to clean up.
  ASSERT_GE(temporaries().size(), 2u);
  changed->writeToFile(at("a.klaction"));
  EXPECT_EQ(temporaries(), std::vector<std::string>{running});
}

TEST_F(ActionDocument, ChangesAreAnnouncedLocallyAndThroughTheSwitchboard) {
  std::vector<PlistDictionary> local;
  auto observer = NotificationCenter::defaultCenter().addObserver(
      ActionItem::kActionDidChange, std::monostate{}, [&](const Notification& n) {
        // Local observers are registered without a sender, and a notification counts here only if
        // it carries none.
        if (std::holds_alternative<std::monostate>(n.object)) local.push_back(n.userInfo);
      });
  std::vector<PlistDictionary> relayed;
  SwitchboardNotifications::shared()->addObserver("action-test", ActionItem::kActionDidChange,
                                                   ActionItem::kSwitchboardSource,
                                                   [&](const PlistDictionary& info) { relayed.push_back(info); });
  ActionItem::fireActionDidChangeNotification(at("a.klaction"));
  ActionItem::fireActionsDidChangeNotification();
  // Both callbacks capture local vectors by reference, so they are removed before those go out of
  // scope. Nothing waits for delivery, so both notifications have to arrive while the fire calls
  // run.
  NotificationCenter::defaultCenter().removeObserver(observer);
  SwitchboardNotifications::shared()->removeObserver("action-test");
  // The first entry belongs to the call with a path, the second, empty one to the call for all
  // actions. Comparing whole vectors also checks order and rules out duplicates.
  const std::vector<PlistDictionary> expected{{{"ActionPath", at("a.klaction")}}, {}};
  EXPECT_EQ(local, expected);
  EXPECT_EQ(relayed, expected);
}

}  // namespace
}  // namespace kavrell
