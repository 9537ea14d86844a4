// PrefsWrapper: the verb "captureprefs". It lists the capture preferences that items
// carry in their extended attribute, and sets them (normal, exclude, ignore, scrape, or
// a folder's exclusion patterns), working directly on the file system with the rights of
// the user who runs the tool. It runs no command and needs no archive.
//
// Parsing only collects; setup interprets the positional arguments (scope words,
// "immediately", durations, "<time> to <time>" windows, paths) and checks the whole
// line, so nothing is written before doIt. doIt writes the paths one after the other;
// a failed write ends the run (the paths before it keep what they got).
//
// Main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processing/FileCapturePreferences.h"
#include "processing/PatternFilterDef.h"
#include "tool/ToolWrapper.h"

namespace kavrell {

class PrefsWrapper : public ToolWrapper {
 public:
  // The sub-verbs, by index.
  enum Subcommand : int32_t { kList = 0, kNormal, kExclude, kIgnore, kScrape, kExcluding };
  enum Scope : int32_t { kNoScope = 0, kItemScope = 1, kContentsScope = 2 };
  static constexpr const char* kPatternFileName = ".kavrell_exclude_patterns.txt";

  // The identity of the volume (file system) that holds a folder; a recursive listing
  // does not descend into a folder whose identity differs from its parent's.
  using VolumeIdentityLookup = std::function<uint64_t(const std::string& path)>;
  // Replaces the lookup (st_dev by default); an empty function restores the default.
  static void setVolumeIdentityLookup(VolumeIdentityLookup lookup);

  explicit PrefsWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), ToolWrapper::optionTables());
  }
  bool acceptNonOptionItemsFromList() const override { return true; }
  std::string wholeCommand() const override;

  void parseRequiredArguments(int argc, char** argv) override;
  void parseNonOptionArgument(const std::string& argument) override { nonOptionArgs_.push_back(argument); }
  void setup() override;
  void doIt() override;

 private:
  void allArchivesOption();
  void recursiveOption();
  void skipNoneOption();
  void germaneOption();
  void patternOption(const std::string& pattern);
  void patternListOption(const std::string& file);
  void requireSubcommand(Subcommand allowed, const std::string& optionName);
  void addPattern(const std::string& pattern);

  // The rules of setup; each answers how many arguments it took from `at` (0: not its).
  size_t takeScope(const std::string& argument);
  size_t takeImmediately(const std::string& argument);
  size_t takeDuration(const std::string& argument);
  size_t takeTimeWindow(size_t at);
  void takePath(const std::string& argument);
  uint64_t minuteOfDay(const std::string& text);

  void applyChoices();
  std::string writePreferences(const WBPath& path);
  void listItem(const std::string& path, std::optional<uint64_t> parentVolume);
  void listGermane(const std::string& folder);
  void listEntries(const std::string& folder, uint64_t volume);

  int32_t subcommand_ = kList;
  FileCapturePreferences prefs_;
  int32_t scope_ = kNoScope;
  std::vector<std::string> nonOptionArgs_;
  std::vector<WBPathRef> itemPaths_;
  bool somePathsNotDirectories_ = false;
  bool allArchives_ = false;
  bool scrapeImmediately_ = false;
  bool skipNones_ = false;
  bool recursiveList_ = false;
  bool findGermane_ = false;
  bool durationGiven_ = false;
  int64_t duration_ = 0;
  uint32_t durationScale_ = 0;
  uint64_t fromMinute_ = 0;
  uint64_t toMinute_ = 0;
  std::vector<std::shared_ptr<PatternFilterDef>> filterDefs_;
  std::vector<std::string> patternTexts_;  // as given, one per definition
  std::string germaneLines_;  // the germane lines of the folder being listed
};

}  // namespace kavrell
