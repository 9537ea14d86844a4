/*
 * Turns one captureprefs command line into either a printed listing or a series of preference
 * writes. The sub-verb is read first and kept in subcommand_, because the option handlers and the
 * positional rules consult it to decide what they accept. Option handlers fill flags and pattern
 * lists; setup then offers the positional arguments to a chain of rules whose fallback is a path.
 * From doIt, listing examines items and, when asked, the folders below them, while setting
 * completes the shared choices once and then handles the paths one by one. Refusals go through
 * invalidArgument or toolFailure, which the code relies on not to return.
 */
#include "tool/PrefsWrapper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/Utf8.h"
#include "tool/PatternMeaning.h"
#include "tool/StandardExclusionNote.h"

namespace kavrell {

namespace {

// The order must match the Subcommand enum and kOptionOfSubcommand, since the position of a word
// here becomes subcommand_: "exclude" is at 2, which is kExclude. The vector is allocated once and
// not destroyed, so it stays usable while the program exits.
const std::vector<std::string>& subcommandWords() {
  static const std::vector<std::string>& words =
      *new std::vector<std::string>{"list", "normal", "exclude", "ignore", "scrape", "excluding"};
  return words;
}

// The capture option each sub-verb starts from (list sets none).
constexpr int32_t kOptionOfSubcommand[] = {
    FileCapturePreferences::kNormal, FileCapturePreferences::kNormal,        FileCapturePreferences::kExclude,
    FileCapturePreferences::kIgnoreChanges, FileCapturePreferences::kScrape, FileCapturePreferences::kNormal};

// Duration unit letters offered, as a run of "smhdwfmy": ignore takes m (minutes), h, d;
// scrape takes h, d, w, f, m (months), y.
constexpr int kIgnoreFirstUnit = 1;
// Letters 1 to 3 of the run are m, h, d, so "m" can only mean minutes here.
constexpr int kIgnoreUnitCount = 3;
constexpr int kScrapeFirstUnit = 2;
// Letters 2 to 7 are h, d, w, f, m, y. The minutes letter at 1 lies before this range, so "m"
// finds the months letter at 6.
constexpr int kScrapeUnitCount = 6;

// A pattern list is a small text file; a larger one is refused rather than read whole.
constexpr size_t kLargestPatternList = 1 << 20;

// Bytes from 0x80 up pass through unchanged, which keeps multi-byte UTF-8 characters intact.
// Taking the byte as unsigned char also keeps negative values away from std::tolower.
std::string asciiLowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c < 0x80 ? char(std::tolower(c)) : char(c); });
  return text;
}

// One process-wide holder, created empty on first use. Empty means that listItem falls back to
// deviceOfFolder.
PrefsWrapper::VolumeIdentityLookup& volumeIdentityLookup() {
  static PrefsWrapper::VolumeIdentityLookup& lookup = *new PrefsWrapper::VolumeIdentityLookup();
  return lookup;
}

// A mount point reports the device of the file system mounted on it, so its value differs from its
// parent's exactly where a recursive listing has to stop.
uint64_t deviceOfFolder(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    throw KLException(KLException::IO, "cannot examine item").setPOSIXErr(errno, "lstat").setStrPath(path);
  return uint64_t(info.st_dev);
}

// The root is special because it already ends in a slash: "/" and "a" give "/a", while "/x" and
// "a" give "/x/a".
std::string childPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// "/a/b" gives "/a", and "/a" gives "/". A text without a slash also gives "/", so repeated calls
// end at the root, which listGermane needs to finish its climb.
std::string parentPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The canonical texts of the patterns that reach at least `depth` levels down.
std::vector<std::string> patternsReaching(const std::vector<std::shared_ptr<PatternFilterDef>>& definitions,
                                          uint64_t depth) {
  std::vector<std::string> texts;
  for (const auto& definition : definitions) {
    // Null and invalid definitions are passed over. A pattern for a name directly in its folder
    // has depth 0 and so passes for depth 0 but not for 1.
    if (definition && definition->valid() && definition->effectiveDepth() >= depth)
      texts.push_back(definition->canonicalPattern());
  }
  return texts;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (size_t i = 0; i < texts.size(); ++i) text += (i ? ", " : "") + texts[i];
  return text;
}

std::string germaneLine(const std::string& path, const std::vector<std::string>& patterns) {
  return "    germane " + path + " (excluding " + joined(patterns) + ")\n";
}

}  // namespace

// The replacement affects every PrefsWrapper in the process, so a caller that sets one for a while
// has to put the default back.
void PrefsWrapper::setVolumeIdentityLookup(VolumeIdentityLookup lookup) { volumeIdentityLookup() = std::move(lookup); }

PrefsWrapper::PrefsWrapper(const ToolVerbProfile& profile) : ToolWrapper(profile) {}

// The bool tells whether an option consumes a value, which is why the two pattern handlers take a
// string and the others take nothing. A handler runs after the sub-verb is known, as it checks
// subcommand_.
const ToolOptionTable& PrefsWrapper::argsDef() {
  static const ToolOptionTable& table = *new ToolOptionTable{
      {'a', "allarchives", false, 'a', toolOption(&PrefsWrapper::allArchivesOption)},
      {'r', "recursive", false, 'r', toolOption(&PrefsWrapper::recursiveOption)},
      {'s', "skipnormal", false, 's', toolOption(&PrefsWrapper::skipNoneOption)},
      {'g', "germane", false, 'g', toolOption(&PrefsWrapper::germaneOption)},
      {'p', "pattern", true, 'p', toolOption(&PrefsWrapper::patternOption)},
      {'l', "patternlist", true, 'l', toolOption(&PrefsWrapper::patternListOption)},
  };
  return table;
}

// Until parseRequiredArguments has run, subcommand_ is still kList and the text ends in "list".
std::string PrefsWrapper::wholeCommand() const {
  return primaryCommand() + " " + subcommandWords()[size_t(subcommand_)];
}

// Parsing

void PrefsWrapper::parseRequiredArguments(int argc, char** argv) {
  const std::string word = asciiLowerCased(snatchRequiredArgument("subcommand", argc, argv));
  const auto& words = subcommandWords();
  const auto found = std::find(words.begin(), words.end(), word);
  if (found == words.end())
    invalidArgument(word, "Unrecognized subcommand. Valid subcommands are " + joined(words));
  // The index serves directly as the enumerator; the refusal above has already dealt with a word
  // that was not found.
  subcommand_ = int32_t(found - words.begin());
  // This is a starting value: applyChoices later swaps kExclude or kScrape for its contents
  // variant when that scope was given.
  if (subcommand_ != kList) prefs_.option = kOptionOfSubcommand[subcommand_];
}

void PrefsWrapper::requireSubcommand(Subcommand allowed, const std::string& optionName) {
  if (subcommand_ != allowed) invalidArgument(optionName, "Option not valid for this command");
}

void PrefsWrapper::allArchivesOption() {
  requireSubcommand(kExclude, "--allarchives");
  allArchives_ = true;
}

void PrefsWrapper::recursiveOption() {
  requireSubcommand(kList, "--recursive");
  recursiveList_ = true;
}

void PrefsWrapper::skipNoneOption() {
  requireSubcommand(kList, "--skipnormal");
  skipNones_ = true;
}

void PrefsWrapper::germaneOption() {
  requireSubcommand(kList, "--germane");
  findGermane_ = true;
}

void PrefsWrapper::patternOption(const std::string& pattern) {
  requireSubcommand(kExcluding, "-p/--pattern");
  addPattern(pattern);
}

void PrefsWrapper::patternListOption(const std::string& file) {
  requireSubcommand(kExcluding, "-l/--patternlist");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) invalidArgument(file, std::strerror(errno));
  std::string text;
  char chunk[65536];
  // A read error is remembered instead of reported at once, so that the descriptor is closed
  // before invalidArgument leaves the method. Saving errno also protects it from being changed by
  // close.
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    text.append(chunk, size_t(got));
    // The check follows the append, so the text may exceed the limit by at most one chunk before
    // reading stops. A file of exactly 1048576 bytes is still accepted.
    if (text.size() > kLargestPatternList) {
      error = EFBIG;
      break;
    }
  }
  ::close(fd);
  if (error != 0) invalidArgument(file, std::strerror(error));
  // The whole text is checked before the first line becomes a pattern, so a file with bad encoding
  // adds none.
  if (!isValidUTF8(text)) invalidArgument(file, "Could not read file");
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    // An empty stretch is skipped, which handles blank lines and CRLF alike: in "*.log\r\nbuild"
    // the first line ends at 5, the next search starts at 6 on the line feed, finds an empty line
    // and moves on to "build" at 7.
    if (end > begin) addPattern(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

// Used by both -p and -l, so patterns keep the order in which they were given. The definition is
// configured before its validity is asked, and simplified only once it is known to be valid.
void PrefsWrapper::addPattern(const std::string& pattern) {
  auto definition = std::make_shared<PatternFilterDef>(pattern);
  definition->configure(PatternFilterDef::itemEnvironment());
  if (!definition->valid()) {
    const auto& reason = definition->compileFailureDescription();
    invalidArgument(pattern, reason ? *reason : std::string("pattern could not be compiled"));
  }
  definition->simplify();
  // filterDefs_ and patternTexts_ grow together, because doIt pairs them by index to explain each
  // pattern.
  filterDefs_.push_back(definition);
  patternTexts_.push_back(pattern);
}

// Setup: the positional arguments, in order

void PrefsWrapper::setup() {
  ToolWrapper::setup();
  // The first rule that claims an argument wins, and a rule returns how far to advance. For ignore
  // with "22:00", "to", "6:00", "1d" and a path, the window takes three arguments, the duration
  // one and the path one.
  for (size_t at = 0; at < nonOptionArgs_.size();) {
    const std::string& argument = nonOptionArgs_[at];
    size_t taken = takeScope(argument);
    if (taken == 0) taken = takeImmediately(argument);
    if (taken == 0) taken = takeDuration(argument);
    if (taken == 0) taken = takeTimeWindow(at);
    if (taken == 0) {
      takePath(argument);
      taken = 1;
    }
    at += taken;
  }
  if (itemPaths_.empty()) toolFailure("Missing <path> argument(s)");
  // This waits until the loop is over because the scope word may stand before or after the paths
  // it applies to.
  if (scope_ == kContentsScope && somePathsNotDirectories_)
    invalidArgument(std::string("contents"), "This option cannot be used with non-directory items.");
}

// One scope word is accepted; a second "item" or "contents" falls through to the later rules and
// ends up as a path. Giving "item" stores the same as giving no scope, as applyChoices looks for
// contents alone.
size_t PrefsWrapper::takeScope(const std::string& argument) {
  if ((subcommand_ != kExclude && subcommand_ != kScrape) || scope_ != kNoScope) return 0;
  const std::string word = asciiLowerCased(argument);
  if (word == "item") scope_ = kItemScope;
  if (word == "contents") scope_ = kContentsScope;
  return scope_ != kNoScope ? 1 : 0;
}

size_t PrefsWrapper::takeImmediately(const std::string& argument) {
  // Immediate scraping and a duration exclude each other: whichever comes first is taken, and the
  // other word is then tried as a path.
  if (subcommand_ != kScrape || scrapeImmediately_ || durationGiven_) return 0;
  if (asciiLowerCased(argument) != "immediately") return 0;
  scrapeImmediately_ = true;
  return 1;
}

size_t PrefsWrapper::takeDuration(const std::string& argument) {
  if ((subcommand_ != kIgnore && subcommand_ != kScrape) || durationGiven_ || scrapeImmediately_) return 0;
  TextScanner scanner(argument);
  const bool ignore = subcommand_ == kIgnore;
  std::optional<CalendarDuration> duration =
      scanCalendarDuration(scanner, ignore ? kIgnoreFirstUnit : kScrapeFirstUnit,
                           ignore ? kIgnoreUnitCount : kScrapeUnitCount);
  if (!duration) return 0;
  // A separate flag marks the duration as taken, so a second one is refused here whatever count
  // the first had.
  durationGiven_ = true;
  duration_ = duration->count;
  durationScale_ = duration->scale;
  return 1;
}

size_t PrefsWrapper::takeTimeWindow(size_t at) {
  // Both minutes at 0 stand for "no window yet". An accepted window cannot look like that, because
  // equal times are refused below.
  if (subcommand_ != kIgnore || fromMinute_ != 0 || toMinute_ != 0) return 0;
  // The word "to" in the middle decides that this is a window. From then on a bad time is an error
  // and is not tried as a path.
  if (at + 2 >= nonOptionArgs_.size() || asciiLowerCased(nonOptionArgs_[at + 1]) != "to") return 0;
  const std::string& from = nonOptionArgs_[at];
  const std::string& to = nonOptionArgs_[at + 2];
  // The start may be later than the end: 22:00 to 6:00 gives 1320 and 360, a window across
  // midnight.
  fromMinute_ = minuteOfDay(from);
  toMinute_ = minuteOfDay(to);
  if (fromMinute_ == toMinute_) invalidArgument(from + " to " + to, "Times cannot be the same.");
  return 3;
}

// The time of day of a date text, in minutes after midnight in the local time zone. A
// text that is no date ends the run: taking it as midnight would set a window the user
// did not ask for.
uint64_t PrefsWrapper::minuteOfDay(const std::string& text) {
  std::optional<PlistDate> date = parseAbsoluteDate(text);
  if (!date) invalidArgument(text, "Not a recognized time of day.");
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*date);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) invalidArgument(text, "Not a recognized time of day.");
  // The day and the seconds are dropped, so 17:30 on whichever date gives 17 * 60 + 30 = 1050.
  return uint64_t(local.tm_hour) * 60 + uint64_t(local.tm_min);
}

void PrefsWrapper::takePath(const std::string& argument) {
  WBPathRef path = WBPath::realPath(argument);
  struct stat info {};
  if (argument.empty() || ::stat(path->cPath().c_str(), &info) != 0)
    invalidArgument(argument, "Argument does not appear to be an option or a valid path.");
  // realpath(3) answers the path unchanged when it cannot resolve it; a relative text
  // that exists is then made absolute against the working folder here, where it enters.
  if (path->cPath().empty() || path->cPath()[0] != '/') {
    // With a null buffer getcwd allocates the result, which has to be freed once childPath has
    // copied it.
    char* working = ::getcwd(nullptr, 0);
    if (!working) invalidArgument(argument, "Argument does not appear to be an option or a valid path.");
    path = WBPath::pathWithPath(childPath(working, path->cPath()));
    std::free(working);
  }
  // Repeated paths are kept, so an item named twice is handled and counted twice.
  itemPaths_.push_back(path);
  if (!S_ISDIR(info.st_mode)) somePathsNotDirectories_ = true;
}

// Running

void PrefsWrapper::doIt() {
  if (subcommand_ == kList) {
    for (const WBPathRef& path : itemPaths_) {
      try {
        // An item named on the line has no parent volume to compare with, so it is listed on
        // whatever file system it lies.
        listItem(path->cPath(), std::nullopt);
      } catch (const std::exception& failure) {
        softItem(path->cPath(), failure);
      }
    }
    std::fflush(stdout);
    return;
  }
  // Must come before the loop, since it completes prefs_ and can still refuse an ignore without
  // duration or window while nothing has been written.
  applyChoices();
  std::string lastDescription;
  for (const WBPathRef& path : itemPaths_) lastDescription = writePreferences(*path);
  // The description is that of the last path, and the count is the number of paths named,
  // including non-folders that excluding leaves untouched.
  std::printf("%lu items set to %s\n", static_cast<unsigned long>(itemPaths_.size()), lastDescription.c_str());
  // A pattern's text does not show how far it reaches ("*.part" is one name, not a glob).
  if (subcommand_ == kExcluding) {
    for (size_t i = 0; i < filterDefs_.size(); ++i)
      std::printf("  %s: %s\n", patternTexts_[i].c_str(), patternMeaning(*filterDefs_[i]).c_str());
  }
  std::fflush(stdout);
}

// The settings that come from the whole line, common to every path.
void PrefsWrapper::applyChoices() {
  switch (subcommand_) {
    case kExclude:
      if (scope_ == kContentsScope) prefs_.option = FileCapturePreferences::kExcludeContents;
      prefs_.allArchives = allArchives_;
      break;
    case kIgnore:
      prefs_.ignoreDuration = duration_;
      prefs_.ignoreScale = durationScale_;
      prefs_.ignoreBetween = fromMinute_ != 0 || toMinute_ != 0;
      prefs_.ignoreFromMinute = fromMinute_;
      prefs_.ignoreToMinute = toMinute_;
      if (duration_ == 0 && !prefs_.ignoreBetween) toolFailure("ignore requires a duration or a time period, or both.");
      break;
    case kScrape:
      if (scope_ == kContentsScope) prefs_.option = FileCapturePreferences::kScrapeContents;
      // A scrape without a duration means at once, so "scrape" and a path store the same as
      // "scrape immediately" and that path.
      prefs_.scrapeImmediately = scrapeImmediately_ || duration_ == 0;
      prefs_.scrapeDuration = duration_;
      prefs_.scrapeScale = durationScale_;
      break;
    default:
      break;
  }
}

// excluding sets a folder's patterns and keeps its other settings; the other sub-verbs
// replace every setting but the patterns. Answers the description of what was handled.
std::string PrefsWrapper::writePreferences(const WBPath& path) {
  std::optional<FileCapturePreferences> stored = FileCapturePreferences::capturePreferencesForPath(path);
  if (subcommand_ == kExcluding) {
    FileCapturePreferences folderPrefs = stored ? *stored : FileCapturePreferences();
    struct stat info {};
    if (::stat(path.cPath().c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      // The new list replaces the old one whole; giving no pattern therefore clears the folder's
      // patterns.
      folderPrefs.excludeFilterDefs = filterDefs_;
      folderPrefs.setPreferencesAtPath(path);
    }
    return folderPrefs.localizedDescription();
  }
  // prefs_ is shared by all paths, so its patterns are set anew for each one. Without this, the
  // patterns of one folder would be written to the next.
  prefs_.excludeFilterDefs = stored ? stored->excludeFilterDefs : std::vector<std::shared_ptr<PatternFilterDef>>();
  prefs_.setPreferencesAtPath(path);
  return prefs_.localizedDescription();
}

// Listing

void PrefsWrapper::listItem(const std::string& path, std::optional<uint64_t> parentVolume) {
  struct stat info {};
  // lstat does not follow links, so a link to a folder counts as no folder and a recursive listing
  // cannot loop through it.
  if (::lstat(path.c_str(), &info) != 0)
    throw KLException(KLException::IO, "cannot examine item").setPOSIXErr(errno, "lstat").setStrPath(path);
  const bool folder = S_ISDIR(info.st_mode);
  uint64_t volume = 0;
  if (folder && recursiveList_) {
    const auto& lookup = volumeIdentityLookup();
    volume = lookup ? lookup(path) : deviceOfFolder(path);
    if (parentVolume && *parentVolume != volume) {
      LogLine heading = Logr::logPlaceholder(kLogCaution, nullptr, "Ignored items on external volumes", "foreign");
      LogLine line = Logr::log(kLogDetails, heading, WBPath::pathWithPath(path)->name());
      Logr::log(kLogDetails, line, "path", PlistValue(path));
      // Flushing first keeps the lines already listed ahead of the message when both streams go to
      // the same place.
      std::fflush(stdout);
      std::fprintf(stderr, "* %s: item on different filesystem\n", path.c_str());
      return;
    }
  }
  std::optional<FileCapturePreferences> stored = FileCapturePreferences::capturePreferencesForPath(*WBPath::pathWithPath(path));
  std::string description = stored ? stored->localizedDescription() : std::string("normal");
  // A capture leaves these out whatever the item's own preferences say.
  if (std::optional<std::string> standard = standardExclusionNote(path)) {
    description = description == "normal" ? *standard : description + "; " + *standard;
  }
  // Judged after the standard note is added, so an item left out by the standard exclusions is
  // shown even with --skipnormal.
  const bool normal = description == "normal";
  // A normal folder is still shown, for its germane patterns, when it has any.
  std::string germane;
  std::optional<KLException> germaneFailure;
  if (findGermane_ && folder) {
    try {
      listGermane(path);
    } catch (const KLException& failure) {
      germaneFailure = failure;
    }
    // Takes the lines and leaves germaneLines_ empty for the next folder. It runs after a failure
    // too, so what was found before it is still printed ahead of the error.
    germane.swap(germaneLines_);
  }
  if (!skipNones_ || !normal || !germane.empty()) std::printf("%s (%s)\n", path.c_str(), description.c_str());
  std::fputs(germane.c_str(), stdout);
  if (germaneFailure) {
    std::fflush(stdout);
    softItem(path, *germaneFailure);
  }
  if (recursiveList_ && folder) listEntries(path, volume);
}

// The patterns of the folders above (and of the folder's own pattern file) that reach
// the folder, collected in germaneLines_.
void PrefsWrapper::listGermane(const std::string& folder) {
  std::string current = folder;
  // The folder's own pattern file is tested at depth 0 and its parent's stored patterns at depth
  // 1. For /t/b/deep, the file in /t/b comes in round 2 at depth 1, and the stored patterns of /t
  // at depth 2.
  for (uint64_t level = 1;; ++level) {
    const std::string patternFile = childPath(current, kPatternFileName);
    if (auto definitions = PatternFilterDef::filterDefsFromFile(patternFile, PatternFilterDef::itemEnvironment())) {
      std::vector<std::string> reaching = patternsReaching(*definitions, level - 1);
      if (!reaching.empty()) germaneLines_ += germaneLine(patternFile, reaching);
    }
    if (current == "/") return;
    current = parentPath(current);
    if (auto stored = FileCapturePreferences::capturePreferencesForPath(*WBPath::pathWithPath(current))) {
      std::vector<std::string> reaching = patternsReaching(stored->excludeFilterDefs, level);
      if (!reaching.empty()) germaneLines_ += germaneLine(current, reaching);
    }
  }
}

// The names are collected and the directory closed before descending, so a deep tree does not hold
// one open descriptor per level. Sorting then makes the output independent of directory order.
void PrefsWrapper::listEntries(const std::string& folder, uint64_t volume) {
  DIR* directory = ::opendir(folder.c_str());
  if (!directory)
    throw KLException(KLException::IO, "cannot read folder").setPOSIXErr(errno, "opendir").setStrPath(folder);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = childPath(folder, name);
    // A failing entry is reported and its siblings are still listed.
    try {
      listItem(path, volume);
    } catch (const std::exception& failure) {
      std::fflush(stdout);
      softItem(path, failure);
    }
  }
}

}  // namespace kavrell
