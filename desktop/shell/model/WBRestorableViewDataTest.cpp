#include "desktop/shell/model/WBRestorableViewData.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/shell/model/testing/ViewStateFixtures.h"
#include "platform/SystemLog.h"

namespace kavrell {
namespace {

using testing::StandInController;
using testing::StandInStateView;
using testing::StandInView;
using testing::StandInWindow;

// A value object of another class that the keyed unarchiver knows, but that is not one
// of the view-state classes.
class ForeignValue : public PlistObject {
 public:
  std::string className() const override { return "ForeignValue"; }
  std::string description() const override { return "foreign"; }
  // Writes nothing, so the factory in registerClass can ignore its coder and return a fresh
  // object.
  void encodeWithCoder(KeyedArchiver&) const override {}
  // Makes the class known to the unarchiver, so that a refusal in a test comes from the list of
  // admitted view-state classes and not from an unknown class name.
  static void registerClass() {
    registerArchivedClass("ForeignValue", {"NSObject"}, [](KeyedUnarchiver&) { return std::make_shared<ForeignValue>(); });
  }
};

// Collects what the code under test logs, line by line, so that a test can demand silence or
// exactly one message.
class ViewStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemLog::setSink([this](SystemLog::Type, const std::string& line) { logLines.push_back(line); });
  }
  // The sink holds a pointer to this fixture, which goes away after the test; left in place, a
  // later log line would be written to a dead object.
  void TearDown() override { SystemLog::setSink(nullptr); }

  // Gives every participant of the window values other than the fixture's own.
  static void changeEverything(StandInWindow& w) {
    w.frame_ = {100, 200, 800, 600};
    w.controller->sidebarTag = 4;
    w.controller->inner->iconSize = 128;
    w.separateDelegate->detailLevel = "delegate";
    w.contentController->sidebarTag = 7;
    // The none inside the array checks that an empty element keeps its place through the archive.
    w.split->state = PlistArray{0.25, PlistValue()};
    w.firstTwin->state = "first";
    w.secondTwin->state = "second";
  }

  std::vector<std::string> logLines;
};

// Round trip through bytes alone: the second window is built separately and shares no object with
// the first, so each changed value in it must have come from the archive.
TEST_F(ViewStateTest, EveryKindOfParticipantComesBackInARebuiltWindow) {
  StandInWindow original(nullptr, "");
  changeEverything(original);
  PlistData state = original.currentViewState();

  StandInWindow rebuilt(nullptr, "");
  rebuilt.setCurrentViewState(state);
  EXPECT_EQ(rebuilt.frame_, (ViewStateRect{100, 200, 800, 600}));
  EXPECT_EQ(rebuilt.controller->sidebarTag, PlistValue(4));
  EXPECT_EQ(rebuilt.controller->inner->iconSize, PlistValue(128));  // nested record
  EXPECT_EQ(rebuilt.separateDelegate->detailLevel, PlistValue("delegate"));
  EXPECT_EQ(rebuilt.contentController->sidebarTag, PlistValue(7));
  EXPECT_EQ(rebuilt.split->state, (PlistValue(PlistArray{0.25, PlistValue()})));
  // Twins without identifiers cannot be told apart: both records land on the first.
  EXPECT_EQ(rebuilt.firstTwin->state, PlistValue("second"));
  // The record holding "first" is applied before the one holding "second" and both resolve to
  // firstTwin, so the later value wins there and this view is never written.
  EXPECT_TRUE(rebuilt.secondTwin->state.isNone());
  EXPECT_TRUE(logLines.empty());
}

// Pins the order of the records: window, delegate, window controller, content controller, then the
// views. The window is left unchanged, which shows that records are made for default values too.
TEST_F(ViewStateTest, RecordsComeInTheWindowsOrderAndLeaveOutWhatHasNothingToKeep) {
  StandInWindow window(nullptr, "");
  auto records = WBPersistentViewWindow::decodeViewState(window.currentViewState());
  std::vector<std::string> identifiers;
  // A missing identifier is written as "-", so the twins both read "-:StandInStateView".
  for (const auto& r : records) identifiers.push_back(r->identifier().value_or("-") + ":" + r->originalClass());
  EXPECT_EQ(identifiers, (std::vector<std::string>{
                             "_WBWindowState_:WBPersistentViewWindow", "_WBWindowDelegateState_:StandInController",
                             "_WBWindowControllerState_:StandInController",
                             "_WBContentControllerState_:StandInController", "split:StandInStateView",
                             "-:StandInStateView", "-:StandInStateView"}));
  // The read-only view gave no record; the content view and groups take no part.
  EXPECT_EQ(records[4]->path()->size(), 2u);

  // One object now fills two roles, so the count falls by one, from seven records to six.
  window.delegate = window.controller.get();  // the controller as delegate: recorded once
  EXPECT_EQ(WBPersistentViewWindow::decodeViewState(window.currentViewState()).size(), records.size() - 1);
}

// Takes snapshots in one window and looks them up in another; the pointers compared belong to the
// second window, so a match is by identifiers and not by address.
TEST_F(ViewStateTest, ViewsAreFoundByTheirAncestorsAndFirstOfTwins) {
  StandInWindow window(nullptr, "");
  auto split = WBRestorableViewData::makeWithView(*window.split, *window.content);
  auto twin = WBRestorableViewData::makeWithView(*window.secondTwin, *window.content);
  ASSERT_TRUE(split && twin);
  std::vector<std::string> path;
  for (const auto& id : *split->path()) path.push_back(id.originalClass() + "/" + id.identifier().value_or("-"));
  // The path starts at the content view and stops at the superview; the view's own class and
  // identifier are in the snapshot itself and not in its path.
  EXPECT_EQ(path, (std::vector<std::string>{"StandInView/content", "StandInView/left"}));

  StandInWindow rebuilt(nullptr, "");
  EXPECT_EQ(split->viewInWindow(*rebuilt.content), rebuilt.split);
  // Siblings of one class without identifiers resolve to the first.
  EXPECT_EQ(twin->viewInWindow(*rebuilt.content), rebuilt.firstTwin);

  // An ancestor whose identifier changed: the view is not found.
  StandInView other("content");
  // The tree is now content, right, split, while the recorded path is content, left. The search
  // fails at the second step, although a view of the right class and identifier lies below it.
  auto* renamed = other.add(std::make_unique<StandInView>("right"));
  renamed->add(std::make_unique<StandInStateView>("split"));
  EXPECT_EQ(split->viewInWindow(other), nullptr);
}

// A none is a value to be restored, not a gap to be skipped: it must be kept in the snapshot and
// written over whatever the target holds.
TEST_F(ViewStateTest, NoneRestoresNoneAndOnlyIntoTheRecordedClassOrItsDescendants) {
  StandInController source;
  source.detailLevel = PlistValue();
  auto record = WBRestorableViewData::makeWithObject(source, "x");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->restorableProperties().at("detailLevel").isNone());

  testing::StandInDerivedController derived;
  record->restoreObject(derived);
  EXPECT_TRUE(derived.detailLevel.isNone());

  // This controller has a detailLevel as well, but its class is unrelated to the recorded one. It
  // keeps its 2, so a matching key path alone is not enough.
  testing::StandInOtherController other;
  record->restoreObject(other);
  EXPECT_EQ(other.detailLevel, PlistValue(2));
}

// Covers the sources of key paths: those named by the class, then persistentViewState for an
// object that can both read and set it. With neither the list is empty, and makeWithObject gives
// null instead of an empty snapshot.
TEST_F(ViewStateTest, KeyPathsComeFromTheClassAndASettableOwnState) {
  StandInController controller;
  EXPECT_EQ(WBRestorableViewData::persistantStateKeyPathsForObject(controller),
            (std::vector<std::string>{"sidebarTag", "detailLevel", "inner"}));
  StandInStateView view;
  EXPECT_EQ(WBRestorableViewData::persistantStateKeyPathsForObject(view),
            std::vector<std::string>{"persistentViewState"});
  testing::StandInReadOnlyView readOnly;
  EXPECT_TRUE(WBRestorableViewData::persistantStateKeyPathsForObject(readOnly).empty());
  EXPECT_EQ(WBRestorableViewData::makeWithObject(readOnly, std::nullopt), nullptr);
  StandInView plain;
  EXPECT_EQ(WBRestorableViewData::makeWithObject(plain, std::nullopt), nullptr);
}

TEST_F(ViewStateTest, ClassNamesOfPropertiesLeaveOutThePlainKinds) {
  WBRestorableViewData::registerArchivedClasses();
  // This object sits in an array inside a dictionary inside the properties, so its name is found
  // only if the walk goes down through both kinds of collection.
  auto nested = std::make_shared<WBRestorableViewData>("Inner", std::nullopt, PlistDictionary{}, std::nullopt);
  PlistDictionary properties{{"a", "text"},
                             {"b", PlistArray{1, 2.5, true, PlistData{1}, PlistDate{}}},
                             {"c", PlistDictionary{{"deep", PlistArray{PlistValue(PlistObjectRef(nested))}}}},
                             {"d", PlistValue()}};
  EXPECT_EQ(WBRestorableViewData::propertyClassNames(properties), std::set<std::string>{"WBRestorableViewData"});
  EXPECT_TRUE(WBRestorableViewData::propertyClassNames({{"a", 1}}).empty());
}

// The two halves must run in this order: registering the class as a view-state value changes the
// answer for the same bytes.
TEST_F(ViewStateTest, AStateNamingAClassOfAnotherKindIsInvalidAndIgnored) {
  ForeignValue::registerClass();
  StandInWindow original(nullptr, "");
  changeEverything(original);
  // Only the controller's record carries the foreign object; the window's own record, which comes
  // earlier, is sound.
  original.controller->sidebarTag = PlistValue(PlistObjectRef(std::make_shared<ForeignValue>()));
  PlistData state = original.currentViewState();

  StandInWindow target(nullptr, "");
  target.setCurrentViewState(state);
  // The sound frame record is not applied either: one inadmissible record rejects the whole state
  // before anything is changed.
  EXPECT_EQ(target.frame_, (ViewStateRect{10, 20, 640, 480}));  // nothing restored
  EXPECT_EQ(target.split->state, PlistValue());
  // Stops the test here on failure, because the next lines index the first entry.
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_EQ(logLines[0].rfind("window restoration data invalid: ", 0), 0u) << logLines[0];
  EXPECT_NE(logLines[0].find("ForeignValue"), std::string::npos) << logLines[0];

  // Once the program declares it a value of its views, the same state is read.
  WBRestorableViewData::registerViewStateValueClass("ForeignValue");
  // Drops the message of the refused attempt, so that the check below sees only the second one.
  logLines.clear();
  target.setCurrentViewState(state);
  EXPECT_EQ(target.frame_, (ViewStateRect{100, 200, 800, 600}));
  EXPECT_TRUE(logLines.empty());
}

// Every case must leave the target's frame alone. The source was changed first, so its frame
// differs from the fixture's 10, 20, 640, 480 and a wrongly applied state would show.
TEST_F(ViewStateTest, DamagedStateIsLoggedAndChangesNothing) {
  StandInWindow source(nullptr, "");
  changeEverything(source);
  PlistData good = source.currentViewState();
  PlistData truncated(good.begin(), good.begin() + long(good.size() / 2));
  PlistData flipped = good;
  // Changes bytes 40, 47, 54 and so on; the start of the data stays intact, so reading gets past
  // the head before it meets damage. XOR with a non-zero value alters each byte it touches.
  for (size_t i = 40; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
  // The last three cases are well-formed archives of the wrong shape, which pass the reading of
  // the bytes and must be caught by the check of what they hold.
  struct Case {
    const char* name;
    PlistData data;
  } cases[] = {
      {"empty", {}},
      {"garbage", PlistData{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'}},
      {"truncated", truncated},
      {"flipped bytes", flipped},
      {"a text at the top", KeyedArchiver::archivedData("text")},
      {"a text among the records", KeyedArchiver::archivedData(PlistArray{"text"})},
      {"a dictionary at the top", KeyedArchiver::archivedData(PlistDictionary{{"a", 1}})},
  };
  for (const auto& c : cases) {
    logLines.clear();
    // A new window for each case, so that a change made by one cannot carry over into the next.
    StandInWindow target(nullptr, "");
    target.setCurrentViewState(c.data);
    EXPECT_EQ(target.frame_, (ViewStateRect{10, 20, 640, 480})) << c.name;
    // For the flipped bytes only the unchanged frame is required; the number and wording of the
    // log lines are left open.
    if (std::string(c.name) != "flipped bytes") {
      ASSERT_EQ(logLines.size(), 1u) << c.name;
      EXPECT_EQ(logLines[0].rfind("window restoration data invalid: ", 0), 0u) << c.name;
    }
  }
}

TEST_F(ViewStateTest, AFrameOfNonFiniteNumbersIsNoFrame) {
  // The other three numbers are valid throughout, so the height alone decides; with 4 in its place
  // the same dictionary is accepted.
  PlistDictionary frame{{"x", 1}, {"y", 2}, {"width", 3}, {"height", std::nan("")}};
  EXPECT_FALSE(ViewStateRect::fromPlist(frame));
  frame["height"] = HUGE_VAL;
  EXPECT_FALSE(ViewStateRect::fromPlist(frame));
  frame["height"] = 4;
  EXPECT_EQ(ViewStateRect::fromPlist(frame), (ViewStateRect{1, 2, 3, 4}));
}

TEST_F(ViewStateTest, IdentifiersCompareByClassAndIdentifier) {
  WBRestorableObjectIdentifier a("View", "x"), b("View", "x"), c("View", std::nullopt), d("Other", "x");
  EXPECT_TRUE(a == b);
  // Equal identifiers must hash alike. Unequal ones are not compared by hash, since they may
  // collide.
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
  StandInView identified("x"), unidentified;
  // A null object matches nothing, even when class and identifier are given.
  EXPECT_FALSE(WBRestorableObjectIdentifier("StandInView", "x").matchesObject(nullptr));
  EXPECT_TRUE(WBRestorableObjectIdentifier("StandInView", "x").matchesObject(&identified));
  EXPECT_FALSE(WBRestorableObjectIdentifier("StandInView", "y").matchesObject(&identified));
  // An absent identifier in the record matches a view that has none itself.
  EXPECT_TRUE(WBRestorableObjectIdentifier("StandInView", std::nullopt).matchesObject(&unidentified));
  StandInController controller;  // no identification: the class name alone
  EXPECT_TRUE(WBRestorableObjectIdentifier("StandInController", "any").matchesObject(&controller));
}

}  // namespace
}  // namespace kavrell
