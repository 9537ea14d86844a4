/*
 * Tests PatternFilterDef from text to effect: parsing and canonical text, failure texts, the
 * two-part form, pattern files, keyed archiving, and what a filter leaves out of a real folder
 * tree. Several tests run a table of rows, each building a definition and comparing its canonical
 * text, error or walk record with the expected one. Where a test calls configure, it does so
 * before the first valid(), because valid() compiles under the environment set by then. The last
 * test puts the pattern into an ExcludePatternsFilterDef and records a walk, so matching is
 * checked on files on disk.
 */
#include "processing/PatternFilterDef.h"

#include <gtest/gtest.h>

#include "foundation/testing/TestSupport.h"
#include "processing/FilterDefinition.h"
#include "processing/testing/WalkRecorder.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// One row of the parse table; archive selects the environment, so "/Users" compiles with true and
// fails with false.
struct ParseCase {
  std::string text;
  bool archive;
  std::string outcome;  // the canonical text, or "!" followed by the failure text
};

TEST(PatternFilterDef, CompilesToCanonicalTextsAndNamesEachFailure) {
  const std::vector<ParseCase> cases = {
      {"*.o", false, "*.o"},
      {"//*.o", false, "//*.o"},
      {"//*.o/+", false, "//*.o/+:glob"},
      {"//*.o/2", false, "//*.o/2:glob"},
      {"//*.tmp/re", false, "//*.tmp/re"},
      {"//x/:re", false, "//x/:re"},
      {"//*.log/0:glob", false, "//*.log"},
      {"//x/+:regex", false, "//x/+:re"},
      {"a//b/0", false, "a//b"},
      {"a//3", false, "a//3:glob"},
      {"Library//Caches", false, "Library//Caches"},
      {"/Users", true, "/Users"},
      {"///x", true, "///x"},
      {"//5", false, "!No pattern defined"},
      {"//+", false, "!No pattern defined"},
      {"/", false, "!No pattern defined"},
      {"/Users", false, "!Absolute path not permitted here"},
      {"////x", true, "!Too many leading /"},
      {"a/", false, "!Trailing / with no options"},
      {"a///b", false, "!Invalid /// encountered"},
      {"", false, "!Incomplete pattern"},
      {"//(x/:re", false, "!/(x/ is not a valid regular expression"},
      {"//99999999999999999999999", false, "//99999999999999999999999"},  // not a depth: a pattern
      // A last pattern that reads as options keeps its options in the canonical text.
      {"/0//0/0", true, "/0//0/:glob"},
      {"a//+:re/0", false, "a//+:re/:glob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PatternFilterDef definition(c.text);
    definition.configure(c.archive ? PatternFilterDef::repositoryEnvironment() : PatternFilterDef::itemEnvironment());
    // The leading "!" marks a failure row and is cut off by substr(1), so a canonical text that
    // itself starts with "!" cannot be listed here.
    if (c.outcome[0] == '!') {
      EXPECT_FALSE(definition.valid());
      ASSERT_TRUE(definition.compilationError());
      EXPECT_EQ(definition.compilationError()->localizedDescription(), c.outcome.substr(1));
      EXPECT_EQ(definition.canonicalPattern(), "");
      EXPECT_FALSE(definition.filter());  // unusable: logged, no filter
    } else {
      EXPECT_TRUE(definition.valid());
      EXPECT_EQ(definition.canonicalPattern(), c.outcome);
      // The canonical text reads back as the same pattern.
      PatternFilterDef again(c.outcome);
      // The environment follows the definition's own rooted flag; without it an absolute text such
      // as "/Users" would fail on the second reading.
      again.configure(definition.rooted() ? PatternFilterDef::repositoryEnvironment() : std::nullopt);
      EXPECT_EQ(again.canonicalPattern(), c.outcome);
    }
  }
}

TEST(PatternFilterDef, SimplifiesOnlySingleLastPatternsOfDepthZeroOrIndefinite) {
  auto simple = PatternFilterDef::filterDefFromString("Library//Caches", std::nullopt);
  ASSERT_TRUE(simple);
  EXPECT_TRUE(simple->simple());
  EXPECT_EQ(simple->anchorPath(), "Library");
  EXPECT_EQ(simple->singlePattern(), "Caches");
  EXPECT_EQ(simple->canonicalPattern(), "Library//Caches");
  auto top = PatternFilterDef::filterDefFromString("//*.o/+", std::nullopt);
  EXPECT_TRUE(top->simple());
  EXPECT_EQ(top->anchorPath(), "");
  EXPECT_TRUE(top->propagateIndefinitely());
  for (const char* text : {"//a//b", "//*.log/3"}) {
    auto kept = PatternFilterDef::filterDefFromString(text, std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->simple()) << text;
  }
}

TEST(PatternFilterDef, TwoPartFormChecksEachFieldOnItsOwn) {
  struct Case {
    std::string anchor, single, failure;
    bool inPattern;
  };
  // The first three rows break the anchor path and the last two the pattern; inPattern is the
  // field errorInPattern() must blame.
  const std::vector<Case> cases = {
      {"/", "x", "Too many leading /", false},
      {"a//b", "x", "Successive // is not allowed here", false},
      {"a/", "x", "Trailing / is not allowed here", false},
      {"a", "", "Incomplete pattern", true},
      {"a", "x/y", "Pattern cannot contain /", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.anchor + " | " + c.single);
    auto definition = PatternFilterDef::withType(PatternFilterDef::kGlob);
    definition->setAnchorPath(c.anchor);
    definition->setSinglePattern(c.single);
    EXPECT_FALSE(definition->valid());
    EXPECT_EQ(definition->compilationError()->localizedDescription(), c.failure);
    EXPECT_EQ(definition->errorInPattern(), c.inPattern);
    // The editor check of the other field accepts its own value.
    std::optional<ErrorValue> error;
    if (c.inPattern) {
      EXPECT_TRUE(definition->validateAnchorPath(c.anchor, &error));
      EXPECT_FALSE(definition->validateSinglePattern(c.single, &error));
    } else {
      EXPECT_TRUE(definition->validateSinglePattern(c.single, &error));
      EXPECT_FALSE(definition->validateAnchorPath(c.anchor, &error));
    }
  }
  auto good = PatternFilterDef::withType(PatternFilterDef::kRegEx);
  good->setAnchorPath("/Users");
  good->setSinglePattern("^tmp");
  // The absolute anchor needs the archive-wide environment before valid() compiles. The canonical
  // text joins anchor and pattern with "//" and adds "/:re", since only glob at depth 0 goes
  // unwritten.
  good->configure(PatternFilterDef::repositoryEnvironment());
  EXPECT_TRUE(good->valid());
  EXPECT_EQ(good->canonicalPattern(), "/Users//^tmp/:re");
}

TEST(PatternFilterDef, PatternFilesDropBadLinesAndKeepTheRest) {
  // Of the five lines, "a///b" is invalid and one is empty, which leaves three. A "\r" left at the
  // end of a line would become part of its pattern and break the comparison of the two lists
  // below.
  auto lf = PatternFilterDef::filterDefsFromText("//*.o\na///b\n\n  \nLibrary//Caches\n", std::nullopt);
  auto crlf = PatternFilterDef::filterDefsFromText("//*.o\r\na///b\r\n\r\n  \r\nLibrary//Caches\r\n", std::nullopt);
  ASSERT_TRUE(lf && crlf);
  ASSERT_EQ(lf->size(), 3u);  // the line of blanks is a literal name
  ASSERT_EQ(crlf->size(), lf->size());
  for (size_t i = 0; i < lf->size(); ++i) EXPECT_TRUE((*lf)[i]->isEqual(*(*crlf)[i]));
  EXPECT_EQ((*lf)[1]->canonicalPattern(), "  ");
  // The byte FF cannot occur in UTF-8, and it voids the whole text, including the good first line.
  EXPECT_FALSE(PatternFilterDef::filterDefsFromText("//*.o\n\xFF\n", std::nullopt));  // not UTF-8

  TemporaryFolder folder;
  // The only separator is U+2028, so two definitions prove that more than "\n" ends a line.
  testing::writeFile(folder.at("patterns"), "//*.o\u2028//*.tmp");
  auto fromFile = PatternFilterDef::filterDefsFromFile(folder.at("patterns"), std::nullopt);
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(fromFile->size(), 2u);
  EXPECT_FALSE(PatternFilterDef::filterDefsFromFile(folder.at("missing"), std::nullopt));
}

TEST(PatternFilterDef, KeyedArchiveRoundTripKeepsFormAndEquality) {
  // One text for each form: depth 3 keeps the first complete, the second is simplified to two
  // parts.
  for (const char* text : {"//*.o/3:glob", "Library//Caches"}) {
    auto definition = PatternFilterDef::filterDefFromString(text, PatternFilterDef::repositoryEnvironment());
    ASSERT_TRUE(definition);
    auto decoded = FilterDefinition::definitionFromData(FilterDefinition::archivedData(*definition));
    auto pattern = std::dynamic_pointer_cast<PatternFilterDef>(decoded);
    ASSERT_TRUE(pattern) << text;
    EXPECT_TRUE(pattern->isEqual(*definition)) << text;
    EXPECT_TRUE(pattern->rooted());
    EXPECT_EQ(pattern->canonicalPattern(), text);
  }
}

// What each pattern leaves out of a small tree, walked from its top: every depth,
// contents only, placeholders for the excluded items, names that are not UTF-8.
TEST(PatternFilterDef, FiltersLeaveOutWhatTheTextNames) {
  TemporaryFolder folder;
  // The literal is split after "\x89" because a hex escape takes every hex digit that follows, and
  // the "c" of "cole" is one.
  const std::vector<std::string> tree = {
      "a.o", ".hidden.o", "keep.txt", "src/b.o", "src/deep/c.o", "src/deep/d.txt", "Caches/x.dat",
      "Library/Caches/y.dat", "Library/Other/Caches/z.dat", "bad\xFF.o", "\xC3\x89" "cole.o", "*.o"};
  testing::makeTree(folder.path(), tree);
  struct Case {
    std::string text;
    std::set<std::string> placeholders;
  };
  // A lone "*.o" is a literal name, so only the file called that matches. As a glob it skips
  // .hidden.o, and depth 1 reaches src/b.o but not src/deep/c.o. "?" takes the two-byte É as one
  // character. In a regular expression "." matches the stray byte FF, but U+FFFD does not. "x" is
  // searched for anywhere in a name, hence keep.txt.
  const std::vector<Case> cases = {
      {"*.o", {"*.o"}},
      {"//*.o", {"*.o", "a.o", "bad\xFF.o", "\xC3\x89" "cole.o"}},
      {"//*.o/+", {"*.o", "a.o", "bad\xFF.o", "\xC3\x89" "cole.o", "src/b.o", "src/deep/c.o"}},
      {"//*.o/1", {"*.o", "a.o", "bad\xFF.o", "\xC3\x89" "cole.o", "src/b.o"}},
      {"src//*.o", {"src/b.o"}},
      {"Caches//*", {"Caches/x.dat"}},
      {"Library//Caches", {"Library/Caches/"}},
      {"//?cole.o", {"\xC3\x89" "cole.o"}},
      {"//^bad.\\.o$/:re", {"bad\xFF.o"}},
      {"//^bad\\x{FFFD}\\.o$/:re", {}},
      {"//x/:re", {"keep.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto definition = std::make_shared<ExcludePatternsFilterDef>();
    auto pattern = PatternFilterDef::filterDefFromString(c.text, std::nullopt);
    ASSERT_TRUE(pattern);
    definition->setPatterns(std::vector<PatternFilterDefRef>{pattern});
    auto record = testing::walk(folder.path(), definition->filter());
    EXPECT_EQ(record->placeholders, c.placeholders);
    // Every other file is processed; nothing below an excluded folder is visited.
    std::set<std::string> expected;
    for (const auto& item : tree) {
      bool excluded = c.placeholders.count(item) != 0;
      // A placeholder ending in "/" is a folder and removes its contents by prefix:
      // "Library/Caches/" drops Library/Caches/y.dat but leaves Library/Other/Caches/z.dat.
      for (const auto& placeholder : c.placeholders) {
        if (placeholder.back() == '/' && item.compare(0, placeholder.size(), placeholder) == 0) excluded = true;
      }
      if (!excluded) expected.insert(item);
    }
    EXPECT_EQ(record->files, expected);
  }
}

}  // namespace
}  // namespace kavrell
