/*
 * Checks filters in three ways: by the description that optimized() leaves, by asking a filter
 * about one file, and by walking a temporary tree and reading what the recorder saw. To test an
 * exclusion the filter is inverted before the walk, so a file it matches is missing from the
 * recorded files, and an item refused by itself stands among the placeholders. The path translator
 * is shared by the specific-item filters, so it is installed only while one filter is made.
 */
#include "processing/Filter.h"

#include <gtest/gtest.h>

#include "foundation/testing/TestSupport.h"
#include "platform/ExtendedAttributes.h"
#include "processing/MatchingItemFilter.h"
#include "processing/SpecificItemFilter.h"
#include "processing/testing/WalkRecorder.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

FilterRef everything() { return EverythingFilter::filter(); }
FilterRef nothing() { return NothingFilter::filter(); }
FilterRef named(const char* name) { return NamedItemFilter::filterWithName(name); }

std::shared_ptr<OrFilter> anyOf(FilterList list) { return std::make_shared<OrFilter>(std::move(list)); }
std::shared_ptr<AndFilter> allOf(FilterList list) { return std::make_shared<AndFilter>(std::move(list)); }

TEST(Filter, CombinationsFoldConstantPartsAway) {
  struct Case {
    const char* name;
    FilterRef filter;
    std::string optimized;
  };
  // Its description still reads `Or(...)`, so the expected text shows the nesting: folding merges
  // plain OrFilter parts and leaves a subclass, which may behave differently, as one part.
  class SubOr : public OrFilter {
   public:
    using OrFilter::OrFilter;
  };
  // An all-of with no parts folds to Nothing, yet one whose parts all fold to Everything gives
  // Everything, so dropping constant parts must not end in an empty all-of. In all-of(everything,
  // any-of(a)) the constant goes, the any-of with one part becomes that part, and Name(a) is left.
  const std::vector<Case> cases = {
      {"empty any-of", anyOf({}), "Nothing"},
      {"empty all-of", allOf({}), "Nothing"},
      {"any-of holding everything deep inside", anyOf({named("a"), anyOf({named("b"), anyOf({everything()})})}),
       "Everything"},
      {"all-of holding nothing", allOf({named("a"), nothing()}), "Nothing"},
      {"all-of of everything and one", allOf({everything(), anyOf({named("a")})}), "Name(a)"},
      {"all-of of two everythings", allOf({everything(), everything()}), "Everything"},
      {"any-of of nothings", anyOf({nothing(), anyOf({}), nothing()}), "Nothing"},
      {"nested any-of flattened", anyOf({named("a"), anyOf({named("b"), named("c")})}),
       "Or(Name(a), Name(b), Name(c))"},
      {"subclass not flattened", anyOf({named("a"), std::make_shared<SubOr>(FilterList{named("b"), named("c")})}),
       "Or(Name(a), Or(Name(b), Name(c)))"},
      {"negated nil", NotFilter::filterInverting(nullptr), "Everything"},
      {"negated everything", NotFilter::filterInverting(everything()), "Nothing"},
      {"double negation kept", NotFilter::filterInverting(NotFilter::filterInverting(named("a"))),
       "Not(Not(Name(a)))"},
      {"indefinite depth of everything", DepthFilter::filter(everything(), DepthFilter::kIndefinitely),
       "Everything"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter->optimized()->description(), c.optimized) << c.name;
  }
}

TEST(Filter, EmptyAllOfAllowsNothingAndNilEntriesAreHandled) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"f"});
  auto file = WBFileInfo::infoForPath(folder.at("f"));
  EXPECT_FALSE(AndFilter::filter()->allowsFile(*file));
  auto all = AndFilter::filter();
  // A null part becomes Nothing in an all-of but is dropped from an any-of; either way it cannot
  // let an item through.
  all->addFilter(nullptr);
  EXPECT_EQ(all->description(), "And(Nothing)");
  auto any = OrFilter::filter();
  any->addFilter(nullptr);
  EXPECT_EQ(any->description(), "Or()");
}

// What a filter, used as an exclusion (inverted, as definitions use them), leaves out
// of a walk of a small tree.
TEST(Filter, DepthNestingAndSpecificItemsDecideWhatAWalkLeavesOut) {
  TemporaryFolder folder;
  const std::vector<std::string> tree = {"n",        "a/n",             "a/b/n",        "a/b/c/n",
                                         "Caches/x", "Caches/Caches/y", "lib/Caches/z", "keep/k"};
  testing::makeTree(folder.path(), tree);
  auto in = [&](const std::string& name) { return folder.at(name); };
  struct Case {
    const char* name;
    std::function<FilterRef()> make;
    std::set<std::string> leftOut;
  };
  // Depth counts folders below the walked root: `n` is at 0, `a/n` at 1, `a/b/n` at 2 and
  // `a/b/c/n` at 3, so depth 2 spares only the last. `lib/Caches/z` stays in the Caches case
  // because that folder is not at the top level.
  const std::vector<Case> cases = {
      {"depth 0: the top level only", [] { return DepthFilter::filter(NamedItemFilter::filterWithName("n"), 0); },
       {"n"}},
      {"depth 2: three levels", [] { return DepthFilter::filter(NamedItemFilter::filterWithName("n"), 2); },
       {"n", "a/n", "a/b/n"}},
      {"indefinite depth: everywhere",
       [] { return DepthFilter::filter(NamedItemFilter::filterWithName("n"), DepthFilter::kIndefinitely); },
       {"n", "a/n", "a/b/n", "a/b/c/n"}},
      {"contents of a Caches folder at that level only",
       [] { return SubdirectoryEqualsNameFilter::filterWithName("Caches", 3); }, {"Caches/x", "Caches/Caches/y"}},
      {"a specific folder and everything inside", [&] { return SpecificItemFilter::filterWithPath(in("a/b")); },
       {"a/b/n", "a/b/c/n"}},
      {"a folder's contents, not the folder", [&] { return DirectoryContentsFilter::filterWithPath(in("keep")); },
       {"keep/k"}},
      {"a specific file", [&] { return SpecificItemFilter::filterWithPath(in("a/b/n")); }, {"a/b/n"}},
      {"a missing item matches nothing",
       [&] { return SpecificItemFilter::filterWithPath(in("absent"), nullptr, true); }, {}},
      {"files inside a folder at every depth",
       [&] { return NestedFilter::filterWithConditionFilter(SpecificItemFilter::filterWithPath(in("a")),
                                                            FileFilter::filter()); },
       {"a/n", "a/b/n", "a/b/c/n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The walk takes what its filter allows, hence the inversion; folding first also shows that
    // optimized() keeps the meaning.
    auto record = testing::walk(folder.path(), NotFilter::filterInverting(c.make())->optimized());
    std::set<std::string> leftOut;
    for (const auto& item : tree) {
      if (!record->files.count(item)) leftOut.insert(item);
    }
    EXPECT_EQ(leftOut, c.leftOut);
  }
  // Positive use: a folder on the way to a specific file is entered, the file matched.
  auto record = testing::walk(folder.path(), EncompassItemFilter::filterWithPath(in("a/b/n")));
  EXPECT_EQ(record->files, std::set<std::string>{"a/b/n"});
  // The parent folders must be allowed besides the file, or the walk would never reach it; `n` and
  // `a/n` stay unmatched.
  EXPECT_EQ(record->folders, (std::set<std::string>{"a", "a/b"}));
  auto contents = DirectoryContentsFilter::filterWithPath(in("keep"));
  // Refusing the folder itself is what lets an inverted filter enter `keep` and leave out only
  // `k`.
  EXPECT_FALSE(contents->allowsSubdirectory(*WBDirectory::directoryWithPath(in("keep"))));
  EXPECT_EQ(SpecificItemFilter::filterWithPath("")->description(), "Nothing");
}

TEST(Filter, SpecificItemOnAnotherVolumeMatchesNothing) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"f"});
  auto proc = WBVolumeInfo::volumeInfoForPath("/proc");
  EXPECT_EQ(SpecificItemFilter::filterWithPath(folder.at("f"), proc)->description(), "Nothing");
  auto own = WBVolumeInfo::volumeInfoForPath(folder.path());
  EXPECT_EQ(SpecificItemFilter::filterWithPath(folder.at("f"), own)->description(), "Item(" + folder.at("f") + ")");
}

// Live paths map onto the snapshot a capture really walks.
TEST(Filter, SpecificItemsGoThroughThePathTranslator) {
  TemporaryFolder live, snapshot;
  testing::makeTree(live.path(), {"docs/a"});
  testing::makeTree(snapshot.path(), {"docs/a"});
  class Translator : public FilterPathTranslating {
   public:
    Translator(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
    WBPathRef translatePath(const WBPathRef& path) override {
      if (path->cPath().compare(0, from_.size(), from_) != 0) return nullptr;
      // The part after the prefix, `/docs/a`, is carried over unchanged behind the snapshot's
      // path.
      return WBPath::pathWithPath(to_ + path->cPath().substr(from_.size()));
    }
    std::shared_ptr<WBVolumeInfo> translateVolume(const std::shared_ptr<WBVolumeInfo>&) override { return nullptr; }
    std::string from_, to_;
  };
  // The translator is removed before the filter is used, so the snapshot path in the description
  // proves that translation happens while the filter is made, not while it matches.
  SpecificItemFilter::setTranslator(std::make_shared<Translator>(live.path(), snapshot.path()));
  FilterRef filter = SpecificItemFilter::filterWithPath(live.at("docs/a"));
  SpecificItemFilter::setTranslator(nullptr);
  EXPECT_EQ(filter->description(), "Item(" + snapshot.at("docs/a") + ")");
  auto record = testing::walk(snapshot.path(), NotFilter::filterInverting(filter));
  EXPECT_EQ(record->placeholders, std::set<std::string>{"docs/a"});
}

TEST(Filter, NameFiltersFollowTheVolumesCase) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"report.TXT", ".profile.txt"});
  auto upper = WBFileInfo::infoForPath(folder.at("report.TXT"));
  auto hidden = WBFileInfo::infoForPath(folder.at(".profile.txt"));
  FilterRef glob = GlobItemFilter::filterWithPattern("*.txt");
  EXPECT_TRUE(glob->allowsFile(*upper));    // a new filter folds case
  EXPECT_FALSE(glob->allowsFile(*hidden));  // a leading period must be matched explicitly
  FilterRef named = NamedItemFilter::filterWithName("REPORT.txt");
  EXPECT_TRUE(named->allowsFile(*upper));
  FilterRef regex = RegExItemFilter::filterWithPattern("ort");
  EXPECT_TRUE(regex->allowsFile(*upper));  // found anywhere in the name
  auto directory = WBDirectory::directoryWithPath(folder.path());
  // On a volume that ignores case the prepared filters would have no reason to stop folding case
  // and the checks below would not hold, so the test stops here.
  ASSERT_TRUE(directory->volumeInfo()->isCaseSensitive());
  for (const FilterRef& filter : {glob, named, RegExItemFilter::filterWithPattern("^REPORT")}) {
    // Preparing answers another filter instead of the one asked, now bound to the volume's rule:
    // `*.txt` no longer matches `report.TXT`. A filter that already fits returns itself, which the
    // pointer comparison below relies on.
    FilterRef prepared = filter->prepareForDirectory(directory);
    EXPECT_NE(prepared, filter);
    EXPECT_FALSE(prepared->allowsFile(*upper)) << filter->description();
    EXPECT_EQ(prepared->prepareForDirectory(directory), prepared);  // nothing changes again
  }
  EXPECT_EQ(GlobItemFilter::filterWithPattern("*")->description(), "Everything");
  // The unbalanced parenthesis is refused when the filter is made, before a walk could meet it.
  EXPECT_THROW(RegExItemFilter::filterWithPattern("(x"), KLException);
}

TEST(Filter, BackupExclusionMarkFollowsTheDesktopConvention) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"marked", "true", "other", "plain", "dir/inner"});
  auto mark = [&](const char* name, const std::string& value) {
    return setExtendedAttribute(folder.at(name), "user.xdg.robots.backup", {value.begin(), value.end()});
  };
  // The first mark also probes the file system: without user attributes nothing below could hold,
  // so the test is skipped rather than failed.
  if (mark("marked", "false") != 0) GTEST_SKIP() << "no user attributes on this file system";
  // Only the exact value `false` excludes; `true` and the capitalized `False` leave the item in.
  mark("true", "true");
  mark("other", "False");
  mark("dir", "false");
  auto record = testing::walk(folder.path(), CoreBackupFilter::filter());
  // This filter allows what belongs in a backup, so it is walked without inversion. `dir/inner`
  // carries no mark of its own and is missing because `dir` was refused whole.
  EXPECT_EQ(record->files, (std::set<std::string>{"true", "other", "plain"}));
  EXPECT_EQ(record->placeholders, (std::set<std::string>{"marked", "dir/"}));
}

// A pattern from a user's file must not hang a walk: a match that runs too long counts
// as no match and is reported as a problem of the folder at work.
TEST(Filter, RunawayRegularExpressionIsReportedAsAFolderProblem) {
  TemporaryFolder folder;
  // The final `b` makes `(a+)+$` fail, but a backtracking matcher first tries the ways to split
  // the run of 60 into groups, 2^59 of them, so a time limit is sure to be reached.
  std::string name(60, 'a');
  name += "b";
  testing::makeTree(folder.path(), {"slow/" + name, "slow/fine.txt"});
  // Must be in place before the walk, since the report goes to the shared logger while the folder
  // is at work.
  testing::SharedCaptureLogr capture;
  RootPathLogLine::forgetRoots();
  auto record = testing::walk(folder.path(), NotFilter::filterInverting(RegExItemFilter::filterWithPattern("(a+)+$")));
  EXPECT_TRUE(record->files.count("slow/" + name));  // not matched, so not left out
  EXPECT_TRUE(record->files.count("slow/fine.txt"));
  std::string log = capture.logger()->text();
  EXPECT_NE(log.find("Pattern took too long to match"), std::string::npos) << log;
  EXPECT_NE(log.find("/slow ["), std::string::npos) << log;  // filed under the folder
}

}  // namespace
}  // namespace kavrell
