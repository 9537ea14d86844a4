/*
 * Checks how the view criteria announce changes, match names, compare with an earlier state, order
 * items and store themselves. The tests drive the object through its public setters; those that
 * count notifications attach a ChangeRecorder before the first change, because it hears only what
 * is posted while it lives. Matching and sort descriptors run from tables with a new object for
 * each row, so no setting leaks between rows. Stored state is written by one object and read into
 * another, which shows both what travels and what stays at its default.
 */
#include "desktop/browser/model/RepositoryViewCriteria.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/NameComparison.h"

namespace kavrell {
namespace {

// Records the criteria notifications of one object.
class ChangeRecorder {
 public:
  // Observes by the address of the criteria, so changes to another object are not counted. The
  // callback captures this, which ties it to this one recorder: a copy would share the token while
  // the callback still filled the original's list.
  explicit ChangeRecorder(const RepositoryViewCriteria& criteria) {
    token_ = NotificationCenter::defaultCenter().addObserver(
        kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(&criteria),
        [this](const Notification& n) { olds.push_back(RepositoryViewCriteria::oldCriteriaOf(n)); });
  }
  // Without this the center would keep a callback into a destroyed recorder. The tests declare the
  // recorder after the criteria, so it goes first.
  ~ChangeRecorder() { NotificationCenter::defaultCenter().removeObserver(token_); }
  size_t count() const { return olds.size(); }
  // One entry per notification, in posting order; nullptr where the notification carried no old
  // state.
  std::vector<std::shared_ptr<const RepositoryViewCriteria>> olds;

 private:
  NotificationCenter::Observer token_;
};

TEST(RepositoryViewCriteriaTest, SettersNotifyOnlyOnChangeWithTheStateBefore) {
  RepositoryViewCriteria criteria;
  ChangeRecorder recorder(criteria);
  criteria.setShowTimelines(true);  // already on
  // Ascending true means reverseOrder false, so both fields already hold these values.
  criteria.setSortOrder(0, true);   // already so
  EXPECT_EQ(recorder.count(), 0u);

  criteria.setShowDeletedItems(true);
  criteria.setShowDeletedItems(true);
  ASSERT_EQ(recorder.count(), 1u);
  ASSERT_TRUE(recorder.olds[0]);
  EXPECT_FALSE(recorder.olds[0]->showDeletedItems());
  EXPECT_FALSE(criteria.isItemFilteringEqualToCriteria(recorder.olds[0].get()));

  // Two fields change in one call, yet one notification follows. Its old state already has deleted
  // items on, so the sort order differs while the filtering compares equal.
  criteria.setSortOrder(3, false);
  ASSERT_EQ(recorder.count(), 2u);
  EXPECT_TRUE(recorder.olds[1]->showDeletedItems());
  EXPECT_EQ(recorder.olds[1]->sortOrder(), 0);
  EXPECT_FALSE(criteria.isSortOrderEqualToCriteria(recorder.olds[1].get()));
  EXPECT_TRUE(criteria.isItemFilteringEqualToCriteria(recorder.olds[1].get()));
  EXPECT_TRUE(criteria.reverseOrder());

  // Dropping the old state affects one notification: the next carries none, and posting it records
  // a state again, which the one after that carries.
  criteria.needsReevaluation();
  criteria.setShowAllLayers(true);
  ASSERT_EQ(recorder.count(), 3u);
  EXPECT_EQ(recorder.olds[2], nullptr);
  criteria.setShowAllLayers(false);
  ASSERT_EQ(recorder.count(), 4u);
  EXPECT_NE(recorder.olds[3], nullptr);
}

TEST(RepositoryViewCriteriaTest, KeyValueAnnouncementsFollowTheSetters) {
  RepositoryViewCriteria criteria;
  std::vector<std::string> seen;
  auto a = criteria.observe("showInvisibleItems", [&](const KeyValueChange& c) { seen.push_back(c.keyPath); });
  auto b = criteria.observe("showingTimeslines", [&](const KeyValueChange& c) { seen.push_back(c.keyPath); });
  criteria.setShowInvisibleItems(false);
  EXPECT_TRUE(seen.empty());
  // Setting through the key path has to reach the same field as the setter and be announced once.
  EXPECT_TRUE(criteria.setValueForKeyPath(true, "showInvisibleItems"));
  EXPECT_TRUE(criteria.showInvisibleItems());
  // The value of showingTimeslines stays true here, because hideTimelinesWhenSearching is off. It
  // is announced all the same, since it is computed from the search string.
  criteria.setSearchString("x");
  EXPECT_EQ(seen, (std::vector<std::string>{"showInvisibleItems", "showingTimeslines"}));
}

TEST(RepositoryViewCriteriaTest, ForcedFilteringChangeReachesTheNextComparisonOnly) {
  RepositoryViewCriteria criteria;
  ChangeRecorder recorder(criteria);
  // Both later changes touch the sort order alone, so the difference in the first filtering
  // comparison can come from nothing but the forced flag. The second comparison is equal again,
  // which shows that the flag does not stick.
  criteria.forceFilteringCriteriaChange();
  criteria.setSortOrder(5);
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_FALSE(criteria.isItemFilteringEqualToCriteria(recorder.olds[0].get()));
  criteria.setSortOrder(4);
  EXPECT_TRUE(criteria.isItemFilteringEqualToCriteria(recorder.olds[1].get()));
  // A notification without an old state hands observers nullptr, and unequal on all three counts
  // makes them redo everything.
  EXPECT_FALSE(criteria.isItemFilteringEqualToCriteria(nullptr));
  EXPECT_FALSE(criteria.isSortOrderEqualToCriteria(nullptr));
  EXPECT_FALSE(criteria.isSearchEqualToCriteria(nullptr));
}

TEST(RepositoryViewCriteriaTest, OnlyHotMattersToFilteringOnlyWhileSearching) {
  RepositoryViewCriteria criteria;
  // The copy keeps showOnlyHot off throughout. That difference is ignored until a search string is
  // set, and then counts.
  auto old = criteria.copy();
  criteria.setShowOnlyHot(true);
  EXPECT_TRUE(criteria.isItemFilteringEqualToCriteria(old.get()));
  criteria.setSearchString("a");
  EXPECT_FALSE(criteria.isItemFilteringEqualToCriteria(old.get()));
}

TEST(RepositoryViewCriteriaTest, SearchStringIsTrimmedAndSplitIntoWords) {
  RepositoryViewCriteria criteria;
  ChangeRecorder recorder(criteria);
  // Trimming touches the ends alone: the three inner spaces stay in the string but produce no
  // empty words.
  criteria.setSearchString("  \tfoo   bar \n");
  EXPECT_EQ(criteria.searchString(), "foo   bar");
  ASSERT_TRUE(criteria.searchWords());
  EXPECT_EQ(*criteria.searchWords(), (std::vector<std::string>{"foo", "bar"}));
  EXPECT_TRUE(criteria.isSearching());
  // Equals the stored text after trimming, so the count stays at one.
  criteria.setSearchString("foo   bar");
  EXPECT_EQ(recorder.count(), 1u);

  // Spaces of other widths count as white space too.
  criteria.setSearchString("\xC2\xA0" "foo\xE2\x80\x83" "bar\t");
  // The no-break space in front and the tab behind are trimmed, while the em space inside stays
  // and separates the words. The literal is split because b is a hex digit and would otherwise be
  // read as part of the escape before it.
  EXPECT_EQ(criteria.searchString(), "foo\xE2\x80\x83" "bar");
  EXPECT_EQ(*criteria.searchWords(), (std::vector<std::string>{"foo", "bar"}));
  EXPECT_EQ(recorder.count(), 2u);

  // White space alone trims to nothing and ends the search. That is a change, so it notifies; the
  // words become absent, not an empty list, and no name matches.
  criteria.setSearchString("   ");
  EXPECT_EQ(recorder.count(), 3u);
  EXPECT_FALSE(criteria.isSearching());
  EXPECT_FALSE(criteria.searchWords());
  EXPECT_FALSE(criteria.searchMatches("anything"));
}

// One search and its expected outcome. Ranges are {location, length} and follow the order of the
// search words, not their position in the name.
struct MatchCase {
  std::string search;
  int32_t mode;
  bool caseSensitive;
  std::string name;
  bool matches;
  std::vector<TextRange> ranges;
};

TEST(RepositoryViewCriteriaTest, SearchMatchesNamesByModeAndCase) {
  // In "bar foo" the words foo and bar give {4, 3} and then {0, 3}. Mode 7 is none of the known
  // modes and matches nothing. A range measures the name, not the search: STRASSE has seven
  // letters but covers the six units of "straße", as ß folds to two. The é of "le café" is one
  // composed unit, giving {3, 4}, while the decomposed "CAFÉ" takes five units, giving {0, 5}.
  const MatchCase cases[] = {
      {"foo bar", 0, false, "a foo bar b", true, {{2, 7}}},
      {"foo bar", 0, false, "bar foo", false, {}},
      {"foo bar", 1, false, "a foo bar b", true, {{2, 3}, {6, 3}}},
      {"foo bar", 1, false, "bar foo", true, {{4, 3}, {0, 3}}},
      {"foo bar", 1, false, "only foo", false, {}},
      {"foo bar", 2, false, "only foo", true, {{5, 3}}},
      {"foo bar", 2, false, "bar and foo", true, {{8, 3}, {0, 3}}},
      {"foo bar", 2, false, "neither", false, {}},
      {"foo bar", 7, false, "foo bar", false, {}},
      {"REPORT", 0, false, "annual report.txt", true, {{7, 6}}},
      {"REPORT", 0, true, "annual report.txt", false, {}},
      {"report", 0, true, "annual report.txt", true, {{7, 6}}},
      // Ranges count UTF-16 units of the name: "é" one, "𝄞" two.
      {"bar", 0, false, "é𝄞bar", true, {{3, 3}}},
      {"bar", 0, true, "é𝄞bar", true, {{3, 3}}},
      // Unicode case folding: Greek, German sharp s, composed against decomposed letters.
      {"ΣΟΦΙΑ", 0, false, "η σοφια", true, {{2, 5}}},
      {"STRASSE", 0, false, "Hauptstraße 1", true, {{5, 6}}},
      {"CAFE\xCC\x81", 0, false, "le caf\xC3\xA9", true, {{3, 4}}},
      {"caf\xC3\xA9", 0, false, "CAFE\xCC\x81 noir", true, {{0, 5}}},
      {"caf\xC3\xA9", 0, true, "CAFE\xCC\x81 noir", false, {}},
      // A byte that is not UTF-8 counts as one unit and matches nothing but itself.
      {"ab", 0, false, "\xFF" "AB", true, {{1, 2}}},
      {"\xFF", 0, true, "x\xFF", true, {{1, 1}}},
      {"\xFF", 0, false, "x\xFE", false, {}},
      {"\x81", 0, true, "\xC3\x81 \x81", true, {{2, 1}}},  // never the inside of "Á"
      {"\x81", 0, true, "\xC3\x81", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search + " in " + c.name + " mode " + std::to_string(c.mode));
    RepositoryViewCriteria criteria;
    criteria.setSearchMode(c.mode);
    criteria.setSearchCaseSensitive(c.caseSensitive);
    criteria.setSearchString(c.search);
    // Starts with a range that no row expects, so a row without a match passes only if the call
    // clears the list.
    std::vector<TextRange> ranges{{99, 99}};
    EXPECT_EQ(criteria.searchMatches(c.name, &ranges), c.matches);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(criteria.searchMatches(c.name), c.matches);
  }
}

TEST(RepositoryViewCriteriaTest, SearchComparisonTellsRealSearchChanges) {
  RepositoryViewCriteria a;
  RepositoryViewCriteria b;
  // The comparison asks whether the search would find the same names: with case ignored, Foo and
  // foo are one search.
  a.setSearchString("Foo");
  b.setSearchString("foo");
  EXPECT_TRUE(a.isSearchEqualToCriteria(&b));
  b.setSearchMode(1);  // one word: the same search
  EXPECT_TRUE(a.isSearchEqualToCriteria(&b));
  a.setSearchString("foo bar");
  b.setSearchString("FOO BAR");
  EXPECT_FALSE(a.isSearchEqualToCriteria(&b));  // two words, modes differ
  b.setSearchMode(0);
  EXPECT_TRUE(a.isSearchEqualToCriteria(&b));
  // The strings have not changed since the last check, but their difference in case now matters.
  a.setSearchCaseSensitive(true);
  b.setSearchCaseSensitive(true);
  EXPECT_FALSE(a.isSearchEqualToCriteria(&b));
  b.setSearchString("foo bar");
  EXPECT_TRUE(a.isSearchEqualToCriteria(&b));
  b.setSearchString("");
  EXPECT_FALSE(a.isSearchEqualToCriteria(&b));
}

TEST(RepositoryViewCriteriaTest, SortDescriptorsFollowOrderAndDirection) {
  using D = ItemSortDescriptor;
  // Each row gives sort order, reverse flag and expected keys. Reversing turns the main key alone;
  // the displayName that breaks ties stays ascending. Orders outside the known range, 9 and -1,
  // fall back to ascending names and ignore the flag.
  const std::vector<std::tuple<int32_t, bool, std::vector<D>>> table = {
      {0, false, {{"displayName", true}}},
      {0, true, {{"displayName", false}}},
      {1, false, {{"modifyDate", true}, {"displayName", true}}},
      {2, true, {{"createDate", false}, {"displayName", true}}},
      {3, true, {{"captureDate", false}, {"displayName", true}}},
      {4, false, {{"kind", true}, {"displayName", true}}},
      {5, true, {{"aggregateSize", false}, {"displayName", true}}},
      {9, true, {{"displayName", true}}},
      {-1, true, {{"displayName", true}}},
  };
  for (const auto& [order, reverse, expected] : table) {
    RepositoryViewCriteria criteria;
    // The setter takes the ascending flag, the opposite of the table's reverse column.
    criteria.setSortOrder(order, !reverse);
    EXPECT_EQ(criteria.sortDescriptors(), expected) << order << " " << reverse;
  }
}

TEST(RepositoryViewCriteriaTest, SortingUsesFileManagerNamesAndValueOrder) {
  struct Item {
    std::string name;
    PlistValue size;
  };
  // The integer 5 and the real 5.5 compare by value, so file1 precedes File2 by size, not by name.
  // File2 and file10 tie at 5, and the name order puts 2 before 10 whatever the case of the F. The
  // item without a size would come first in ascending order, so descending puts it last.
  std::vector<Item> items{{"file10", 5}, {"File2", 5}, {"big", 100}, {"none", {}}, {"file1", 5.5}};
  RepositoryViewCriteria criteria;
  criteria.setSortOrder(5, false);
  auto descriptors = criteria.sortDescriptors();
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    // The descriptors ask for displayName and aggregateSize; any key but the name reads the size.
    return RepositoryViewCriteria::orderedBefore(descriptors, a, b, [](const Item& i, const std::string& key) {
      return key == "displayName" ? PlistValue(i.name) : i.size;
    });
  });
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.name);
  // Largest first; equal sizes by name, numbers in names by value; a missing size last.
  EXPECT_EQ(names, (std::vector<std::string>{"big", "file1", "File2", "file10", "none"}));
}

// An item as the views see it: keys read through its class's registry.
class SortedItem : public KeyValueObservable {
 public:
  SortedItem(std::string name, PlistValue date) : name_(std::move(name)), date_(std::move(date)) {}
  const KeyPathRegistry& keyPathRegistry() const override {
    // Built on the first call and shared by all items. It must be static because the function
    // returns a reference to it.
    static const KeyPathRegistry registry = [] {
      KeyPathRegistry r("SortedItem");
      r.value<SortedItem>("displayName", [](const SortedItem& i) { return i.name_; });
      r.value<SortedItem>("modifyDate", [](const SortedItem& i) { return i.date_; });
      return r;
    }();
    return registry;
  }
  std::string name_;
  PlistValue date_;
};

TEST(RepositoryViewCriteriaTest, SortComparatorReadsObservableItems) {
  auto day = [](int n) { return PlistValue(PlistDate{std::chrono::hours(24 * n)}); };
  // The first two share a date, so their names decide, and their variable names run opposite to
  // the item names. The last has no date and ends up behind the oldest in descending order.
  SortedItem a("b", day(2)), b("a", day(2)), c("z", day(1)), d("y", PlistValue());
  std::vector<const SortedItem*> items{&a, &b, &c, &d};
  RepositoryViewCriteria criteria;
  criteria.setSortOrder(1, false);  // newest first, then by name
  auto before = criteria.sortComparator();
  // Sorts pointers, as the comparator needs just references to the items and they can stay where
  // they are.
  std::sort(items.begin(), items.end(), [&](auto* x, auto* y) { return before(*x, *y); });
  std::vector<std::string> names;
  for (auto* item : items) names.push_back(item->name_);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "z", "y"}));
}

TEST(RepositoryViewCriteriaTest, PersistentStateRoundTripsAndIgnoresOtherValues) {
  RepositoryViewCriteria criteria;
  criteria.setShowAllLayers(true);
  criteria.setShowExcludedItems(true);
  criteria.setShowDeletedItems(true);
  criteria.setShowTimelines(false);
  criteria.setSearchMode(2);
  criteria.setShowOnlyHot(true);
  // Sort order and search string are set so that the checks on the restored object can show they
  // were not stored.
  criteria.setSortOrder(4, false);
  criteria.setSearchString("kept out");
  PlistValue state = criteria.persistentViewState();
  ASSERT_TRUE(state.dictionary());
  EXPECT_EQ(state.dictionary()->size(), 11u);
  EXPECT_EQ(state["SearchMode"].kind(), PlistValue::Kind::Unsigned);

  RepositoryViewCriteria restored;
  ChangeRecorder recorder(restored);
  restored.setPersistentViewState(state);
  // Several fields change at once, but the whole state is applied before a single notification
  // goes out.
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_EQ(restored.persistentViewState(), state);
  EXPECT_EQ(restored.sortOrder(), 0);
  EXPECT_EQ(restored.searchString(), "");

  // An empty value, a string and an array are not dictionaries: the state stays as it was and, as
  // the count below shows, nothing is posted.
  for (const PlistValue& junk : {PlistValue(), PlistValue("AllLayers"), PlistValue(PlistArray{true})}) {
    restored.setPersistentViewState(junk);
    EXPECT_EQ(restored.persistentViewState(), state);
  }
  EXPECT_EQ(recorder.count(), 1u);

  // Missing keys read as NO: timelines go off too.
  restored.setPersistentViewState(PlistDictionary{{"DeletedItems", true}});
  // A dictionary replaces the whole stored state and is not merged into it, so one key is enough
  // to switch off timelines, which default to on.
  EXPECT_TRUE(restored.showDeletedItems());
  EXPECT_FALSE(restored.showTimelines());
  EXPECT_FALSE(restored.showAllLayers());

  // Through the key-path registry, as the window's view state records it.
  RepositoryViewCriteria viaKeyPath;
  EXPECT_TRUE(viaKeyPath.setValueForKeyPath(state, "persistentViewState"));
  EXPECT_EQ(viaKeyPath.valueForKeyPath("persistentViewState"), state);
}

TEST(RepositoryViewCriteriaTest, PropertiesRoundTripWithoutNotifying) {
  RepositoryViewCriteria criteria;
  criteria.setSortOrder(2, false);
  criteria.setSearchCaseSensitive(true);
  criteria.setShowExcludedItems(true);
  criteria.setHideTimelinesWhenSearching(true);
  PlistDictionary properties = criteria.properties();
  EXPECT_EQ(properties.size(), 10u);
  // The spelling of this key is part of the stored form, so both lines pin it.
  EXPECT_TRUE(properties.at("SeachCaseSensitive").boolValue());
  EXPECT_EQ(properties.count("SearchCaseSensitive"), 0u);

  RepositoryViewCriteria restored;
  ChangeRecorder recorder(restored);
  restored.setProperties(properties);
  restored.setProperties(PlistValue());
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_EQ(restored.properties(), properties);
  // Excluded items are not among the ten keys, so the setting made above does not travel.
  EXPECT_FALSE(restored.showExcludedItems());
  ASSERT_TRUE(restored.oldCriteria());
  // The old state is taken after the new values are in, so the next notification is compared with
  // the restored properties and not with the defaults.
  EXPECT_EQ(restored.oldCriteria()->properties(), properties);
}

TEST(RepositoryViewCriteriaTest, CopyCarriesEverythingButTheOldState) {
  RepositoryViewCriteria criteria;
  criteria.setSearchString("a b");
  criteria.setSortOrder(1, false);
  criteria.setShowPackageContents(true);
  auto copy = criteria.copy();
  // If copies kept their old state, each recorded state would hold on to the one before it in a
  // growing chain.
  EXPECT_EQ(copy->oldCriteria(), nullptr);
  EXPECT_TRUE(copy->isEqual(criteria));
  EXPECT_EQ(copy->searchWords(), criteria.searchWords());
  // Shows that the copy can match at once, without its search string being set again. The mode is
  // whole string, so "b a" fails although it contains both words.
  EXPECT_TRUE(copy->searchMatches("1 a b 2"));
  EXPECT_FALSE(copy->searchMatches("b a"));
  EXPECT_TRUE(copy->showPackageContents());
  EXPECT_TRUE(criteria.isSortOrderEqualToCriteria(copy.get()));
}

TEST(RepositoryViewCriteriaTest, TimelinesHideWhileSearchingOnlyWhenAsked) {
  RepositoryViewCriteria criteria;
  criteria.setSearchString("x");
  EXPECT_TRUE(criteria.showingTimeslines());
  criteria.setHideTimelinesWhenSearching(true);
  EXPECT_FALSE(criteria.showingTimeslines());
  // Ending the search brings the timelines back, because showTimelines itself was never changed.
  criteria.setSearchString("");
  EXPECT_TRUE(criteria.showingTimeslines());
  criteria.setShowTimelines(false);
  EXPECT_FALSE(criteria.showingTimeslines());
}

}  // namespace
}  // namespace kavrell
