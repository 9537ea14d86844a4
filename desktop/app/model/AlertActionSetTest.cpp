/*
 * Checks the action set on its own, then the alert and the error that ClientAlertInfo makes from
 * it. Expected lists are written in ascending order because actions() reads an ordered set, so the
 * comparisons check order as well as content. The alert tests put a scripted presenter in the
 * process-wide slot, and it answers modal runs and sheets in place of a user. The error tests need
 * no presenter: they read the error's user info and send an option index back through
 * recoveryActionOfError.
 */
#include "desktop/app/model/AlertActionSet.h"

#include <gtest/gtest.h>

#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"

namespace kavrell {
namespace {

using Actions = std::vector<uint32_t>;

// The two constructors treat 0 differently. In a braced list it is a terminator, so {3, 0, 4}
// keeps only 3. In an array with a count it is a gap, so {0, 4, 0, 1, 4} gives 1 and 4, with the
// repeated 4 held once.
TEST(AlertActionSetTest, ListsEndAtTheFirstZeroAndArraysSkipZeros) {
  EXPECT_EQ(AlertActionSet({3, 0, 4}).actions(), Actions({3}));
  EXPECT_EQ(AlertActionSet::alertActionSetWithActions({5, 2, 0, 7}).actions(), Actions({2, 5}));
  const uint32_t array[] = {0, 4, 0, 1, 4};
  AlertActionSet fromArray(array, std::size(array));
  EXPECT_EQ(fromArray.actions(), Actions({1, 4}));
  EXPECT_EQ(fromArray.count(), 2u);
  EXPECT_EQ(AlertActionSet().count(), 0u);
}

TEST(AlertActionSetTest, SetOperations) {
  struct Case {
    const char* name;
    Actions start;
    std::function<void(AlertActionSet&)> change;
    Actions expected;
  };
  // Each row starts from a set, applies one change and names the result. The last two rows chain
  // two calls with the comma operator: {2, 5} loses 2 and gains 1, which leaves {1, 5}.
  const Case cases[] = {
      {"including 0 changes nothing", {2}, [](AlertActionSet& s) { s.includeAction(0); }, {2}},
      {"include is idempotent", {2}, [](AlertActionSet& s) { s.includeAction(2); }, {2}},
      {"include a set", {6}, [](AlertActionSet& s) { s.includeSet(AlertActionSet({1, 3})); }, {1, 3, 6}},
      {"exclude one", {1, 2}, [](AlertActionSet& s) { s.excludeAction(2); }, {1}},
      {"exclude an absent one", {1}, [](AlertActionSet& s) { s.excludeAction(7); }, {1}},
      {"exclude a set", {1, 2, 5}, [](AlertActionSet& s) { s.excludeSet(AlertActionSet({2, 5, 6})); }, {1}},
      {"limit to a disjoint set", {2, 3}, [](AlertActionSet& s) { s.limitToSet(AlertActionSet({5})); }, {}},
      {"limit to 5", {2, 5}, [](AlertActionSet& s) { s.limitToSet(AlertActionSet({5})); }, {5}},
      {"failed open without a document", {2, 5},
       [](AlertActionSet& s) { s.excludeAction(2), s.includeAction(1); }, {1, 5}},
      {"hard reindex failure", {3, 5}, [](AlertActionSet& s) { s.excludeAction(3), s.includeAction(4); }, {4, 5}},
  };
  for (const auto& c : cases) {
    // The start is a vector known only at run time, which the braced-list constructor cannot take,
    // so the pointer and count form is used. None of the start lists holds a 0, so nothing is
    // skipped here.
    AlertActionSet set(c.start.data(), c.start.size());
    c.change(set);
    EXPECT_EQ(set.actions(), c.expected) << c.name;
    EXPECT_EQ(set.count(), c.expected.size()) << c.name;
    // For the disjoint limit the expected list is empty and this loop does not run; the list and
    // count checks above cover that row.
    for (uint32_t action : c.expected) EXPECT_TRUE(set.includesAction(action)) << c.name;
  }
}

TEST(AlertActionSetTest, TitlesAndDescription) {
  const std::vector<std::string> titles = {"OK", "Close", "Reindex", "Repair", "Open Log", "Recover Key", "Import Key"};
  // Actions count from 1 and the vector from 0, so the title of action 4 is titles[3], "Repair".
  for (uint32_t action = 1; action <= 7; ++action)
    EXPECT_EQ(AlertActionSet::descriptionForAction(action), titles[action - 1]);
  // 0 and 8 are the nearest numbers outside the table on either side; both must give no title
  // rather than an empty one.
  EXPECT_EQ(AlertActionSet::descriptionForAction(0), std::nullopt);
  EXPECT_EQ(AlertActionSet::descriptionForAction(8), std::nullopt);

  // The description contains the address of the set it is called on, so the expected text must be
  // built from this same object; an equal copy would print another address.
  AlertActionSet set({5, 2});
  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<const void*>(&set));
  EXPECT_EQ(set.description(), std::string("AlertActionSet<") + address + ">{(2, 5)}");
}

// Installs the presenter before a test and clears the slot afterwards, so later tests cannot reach
// it. GoogleTest makes a new fixture object for each test, so no scripted answer carries over from
// one test to the next.
class ActionAlertTest : public ::testing::Test {
 protected:
  void SetUp() override { setAlertPresenter(presenter_); }
  void TearDown() override { setAlertPresenter(nullptr); }
  std::shared_ptr<testing::ScriptedAlertPresenter> presenter_ = std::make_shared<testing::ScriptedAlertPresenter>();
};

TEST_F(ActionAlertTest, ButtonsAreTheActionsInAscendingOrderAnsweringTheirNumbers) {
  // The actions are given out of order on purpose: 5, 4, 2 must come out as buttons 2, 4, 5.
  auto info = ClientAlertInfo::makeWithActionSet(AlertActionSet({5, 4, 2}),
                                                 ContextualAlertInfo::withTemplate(&kIndexBadAlert));
  AlertRequest alert = info->alert();
  ASSERT_EQ(alert.buttons.size(), 3u);
  EXPECT_EQ(alert.buttons[0].title, "Close");
  EXPECT_EQ(alert.buttons[1].title, "Repair");
  EXPECT_EQ(alert.buttons[2].title, "Open Log");
  EXPECT_EQ(alert.messageText, kIndexBadAlert.message);
  EXPECT_EQ(alert.informativeText, kIndexBadAlert.informativeText);
  EXPECT_EQ(unsigned(alert.style), kIndexBadAlert.style);

  presenter_->answerWithButton("Repair");
  EXPECT_EQ(alert.runModal(), long(kAlertActionRepair));
  // The scripted "Repair" served the run before. With no answer waiting, this run ends with the
  // first button, action 2.
  EXPECT_EQ(info->alert().runModal(), long(kAlertActionClose)) << "the first button is the default one";
  long sheetResponse = 0;
  presenter_->answerWithButton("Open Log");
  // The response is written to a local by reference and checked on the next line, so the test
  // relies on the presenter calling back before beginSheet returns.
  info->alert().beginSheet(nullptr, [&](long response) { sheetResponse = response; });
  EXPECT_EQ(sheetResponse, long(kAlertActionOpenLog));
  EXPECT_TRUE(presenter_->unmatchedTitles().empty());
}

TEST_F(ActionAlertTest, KindsStartWithTheirTemplateActionsAndPlainInfosWithNone) {
  auto canned = ClientAlertInfo::make(ContextualAlertInfo::withTemplate(&kIndexBadAlert));
  // Built through includeAction, which ignores 0, so a zero entry in the template's list would not
  // change the expected set.
  AlertActionSet expected;
  for (uint32_t action : kIndexBadAlert.actions) expected.includeAction(action);
  EXPECT_EQ(canned->actionSet(), expected);

  auto plain = ClientAlertInfo::make(nullptr);
  EXPECT_EQ(plain->actionSet().count(), 0u);
  EXPECT_EQ(plain->message(), AlertInfo().message());
  EXPECT_TRUE(plain->alert().buttons.empty());

  // Callers change the offered actions on the info itself.
  plain->actionSet().includeAction(kAlertActionOK);
  // alert() builds its buttons from the current set at each call, so the action added through the
  // reference shows up in the next request, although the earlier one had no buttons.
  ASSERT_EQ(plain->alert().buttons.size(), 1u);
  EXPECT_EQ(plain->alert().buttons[0].response, long(kAlertActionOK));
}

// Stores the action number found for the index so that the test can read it. An index without an
// option overwrites the earlier choice with none and reports that nothing was recovered.
class CountingAttempter : public AlertRecoveryAttempter {
 public:
  bool attemptRecoveryFromError(const ErrorValue& error, size_t optionIndex) override {
    chosen = recoveryActionOfError(error, optionIndex);
    return chosen.has_value();
  }
  std::optional<uint32_t> chosen;
};

TEST(ClientAlertInfoErrorTest, CarriesTextsOptionsActionsAndItself) {
  auto info = ClientAlertInfo::makeWithActionSet(AlertActionSet({7, 1}),
                                                 ContextualAlertInfo::withTemplate(&kDataBadAlert));
  auto attempter = std::make_shared<CountingAttempter>();
  // Two of these keys are also written by the info itself. Its entries come later and win, so
  // "forged" and "replaced" must vanish while "Path" survives.
  PlistDictionary extra = {{"Path", "/a"},
                           {ClientAlertInfo::kAlertInfoKey, "forged"},
                           {ErrorValue::kLocalizedDescriptionKey, "replaced"}};
  ErrorValue error = info->errorWithRecoveryAttempter(attempter, extra);

  EXPECT_EQ(error.domain, "KavrellErrorDomain");
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.userInfo["Path"], PlistValue("/a"));
  EXPECT_EQ(error.localizedDescription(), std::string(kDataBadAlert.message));
  EXPECT_EQ(error.userInfo["NSLocalizedRecoverySuggestion"], PlistValue(kDataBadAlert.informativeText));
  // Titles and numbers are parallel arrays: index 0 is "OK" and 1, index 1 is "Import Key" and 7.
  // The chosen index is turned back into an action through this pairing.
  EXPECT_EQ(error.userInfo["NSLocalizedRecoveryOptions"], PlistValue(PlistArray{"OK", "Import Key"}));
  EXPECT_EQ(error.userInfo["KLRecoveryActions"], PlistValue(PlistArray{1u, 7u}));
  const PlistObjectRef* carried = error.userInfo["KLAlertInfo"].object();
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->get(), info.get());
  const PlistObjectRef* attempterValue = error.userInfo["NSRecoveryAttempter"].object();
  ASSERT_NE(attempterValue, nullptr);
  EXPECT_EQ(attempterValue->get(), attempter.get());

  // The presentation hands back the chosen option's index.
  EXPECT_TRUE(attempter->attemptRecoveryFromError(error, 1));
  EXPECT_EQ(attempter->chosen, uint32_t(kAlertActionImportKey));
  // The error has two options, so index 2 is the first one past the end.
  EXPECT_FALSE(attempter->attemptRecoveryFromError(error, 2));
}

TEST(ClientAlertInfoErrorTest, NoActionsMeansNoOptionsButStillTheInfo) {
  auto info = ClientAlertInfo::make(nullptr);
  ErrorValue error = info->errorWithRecoveryAttempter(nullptr, std::nullopt);
  // Without actions the option keys are left out altogether rather than set to empty arrays, and a
  // null attempter adds no entry either.
  EXPECT_EQ(error.userInfo.count("NSLocalizedRecoveryOptions"), 0u);
  EXPECT_EQ(error.userInfo.count("KLRecoveryActions"), 0u);
  EXPECT_EQ(error.userInfo.count("NSRecoveryAttempter"), 0u);
  ASSERT_NE(error.userInfo["KLAlertInfo"].object(), nullptr);
  EXPECT_EQ(recoveryActionOfError(error, 0), std::nullopt);
}

}  // namespace
}  // namespace kavrell
