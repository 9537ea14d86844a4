/*
 * Turns the arguments shared by archive verbs into settings on the verb's command. The archive
 * path is made absolute, checked and resolved while the required arguments are parsed, and each
 * option handler then stores its value or passes it on at once. A layer selection is the
 * exception: it is kept as a picker until doIt, which hands it over, logs the archive, prepares
 * the summary line and only then runs the base class. The static parsers report a bad argument by
 * throwing ToolArgumentError, and the member functions around them catch it and end the run
 * through reportArgumentError.
 */
#include "tool/RepositoryCommandWrapper.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "commands/RepositoryCommand.h"
#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "ipc/CommandMessaging.h"
#include "repository/io/CorrectionLevels.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/RelativeLayerPicker.h"
#include "catalog/layer/RollingLayerPicker.h"
#include "repository/package/RepositoryPathReference.h"
#include "repository/package/RepositoryStatus.h"
#include "status/CommandSummary.h"
#include "commands/ArchiveCommandSettings.h"
#include "tool/ToolStatusListener.h"
#include "tool/TerminalEchoGuard.h"
#include "tool/UnusedKeyNotice.h"

namespace kavrell {

namespace {

// Held without its dot, which archivePath puts in front both when it appends the extension and
// when it compares one.
constexpr const char* kArchiveExtension = "varnia";

// Unit letters "hdwfmy" of calendar durations: positions 2 to 7 of "smhdwfmy".
constexpr int kCalendarFirstUnit = 2;
// Starting the window at position 2 leaves only one "m" in reach, the one between "f" and "y". The
// earlier "m" at position 1 is cut off, so the letter is not ambiguous in a layer expression.
constexpr int kCalendarUnitCount = 6;

// Reference codes of relative layer selections.
enum LayerReference : uint32_t { kRefFirst = 1, kRefFrom = 2, kRefThrough = 3, kRefLast = 4, kRefToday = 5, kRefNow = 6 };
// The next two arrays are indexed by a keyword's position in this list, so all three must keep the
// same order and length.
const std::vector<std::string> kReferenceKeywords = {"first", "from", "through", "last", "today", "now"};
constexpr uint32_t kReferenceCodes[] = {kRefFirst, kRefFrom, kRefThrough, kRefLast, kRefToday, kRefNow};
// Offsets from "through" and "last" count backwards: "last3" is stored as offset -3, "first3" as
// +3.
constexpr int32_t kReferenceSigns[] = {+1, +1, -1, -1, +1, +1};

// Measures with one snprintf call, then prints into a string of exactly that size. The terminating
// null lands on the string's own terminator, hence size() + 1. The pattern must hold exactly one
// %s, as a single string is passed.
std::string format(const char* pattern, const std::string& value) {
  const int length = std::snprintf(nullptr, 0, pattern, value.c_str());
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, value.c_str());
  return text;
}

// A fixed set of characters, so the answer does not change with the locale.
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An optionally signed decimal integer at the scanner's position (no white space
// skipped); the position is left alone when there is none.
std::optional<int64_t> scanInteger(TextScanner& scanner) {
  // The sign and digits are checked by hand before strtoll is called, because strtoll itself would
  // skip leading white space and accept " 5".
  const size_t start = scanner.location;
  size_t at = start;
  if (at < scanner.text.size() && (scanner.text[at] == '+' || scanner.text[at] == '-')) ++at;
  const size_t digits = at;
  while (at < scanner.text.size() && std::isdigit(static_cast<unsigned char>(scanner.text[at]))) ++at;
  // A sign with no digit after it is not a number, and the scanner stays in front of the sign.
  if (at == digits) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would make
  // a good number look too large.
  errno = 0;
  const long long value = std::strtoll(scanner.text.c_str() + start, nullptr, 10);
  // A number beyond 64 bits counts as absent and is left unread, so the caller meets its digits as
  // unexpected text and refuses the argument.
  if (errno == ERANGE) return std::nullopt;
  scanner.location = at;
  return value;
}

// A whole text of decimal digits as an unsigned number.
std::optional<uint64_t> wholeUnsigned(const std::string& text) {
  // Nineteen digits give at most 9999999999999999999, which is below 2^64, so strtoull cannot
  // overflow below. Longer texts are refused even when they begin with zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::strtoull(text.c_str(), nullptr, 10);
}

// One side of a relative selection: the reference, the signed offset and its scale.
struct RelativePart {
  // Empty when no keyword was typed and the reference is the default. relativePicker needs the
  // difference for its checks on references between the two sides.
  std::optional<size_t> keyword;
  uint32_t reference = 0;
  int32_t offset = 0;
  // Stays 0 for a plain layer count and when there is no offset; a duration brings its own scale.
  uint32_t scale = 0;
};

// The keyword and offset at the scanner's position.
RelativePart scanRelativePart(TextScanner& scanner, uint32_t defaultReference, const char* partName) {
  // Reads an optional keyword, then an optional offset, and stops at the first character that fits
  // neither. Checking what follows is left to relativePicker, so an empty side is valid and yields
  // the default reference with offset 0.
  RelativePart part;
  part.keyword = scanKeywordIndex(scanner, kReferenceKeywords);
  int32_t sign = +1;
  part.reference = defaultReference;
  if (part.keyword) {
    part.reference = kReferenceCodes[*part.keyword];
    sign = kReferenceSigns[*part.keyword];
  }
  int64_t count = 0;
  bool layerCount = false;
  // The duration must be tried before the plain integer. For "3d" scanInteger would take the 3 and
  // leave the "d" behind, and the caller would then refuse the expression.
  if (auto duration = scanCalendarDuration(scanner, kCalendarFirstUnit, kCalendarUnitCount)) {
    count = duration->count;
    part.scale = duration->scale;
  } else if (auto number = scanInteger(scanner)) {
    count = *number;
    layerCount = true;
  }
  const bool isTime = part.reference == kRefToday || part.reference == kRefNow;
  // Only a bare number is refused here: "today" with a duration passes, and so does "today" alone,
  // because layerCount is set only when a number was read.
  if (isTime && layerCount) {
    throw ToolArgumentError(std::nullopt,
                            "A layer number offset cannot be combined with a time like 'today' or 'now'. Use a time delta.");
  }
  // The picker keeps 32-bit offsets: a larger count cannot name a layer.
  if (count > INT32_MAX || count < -INT32_MAX) {
    throw ToolArgumentError(std::nullopt, std::string(partName) + " layer expression invalid.");
  }
  part.offset = static_cast<int32_t>(count) * sign;
  return part;
}

// Parses "<from>:<through>", where either side may be empty. For "through3:last" the from side
// becomes reference kRefThrough with offset -3, the colon is skipped, and the through side becomes
// kRefLast with offset 0. Text left over on either side is a fault.
std::shared_ptr<LayerPicker> relativePicker(const std::string& cleaned) {
  TextScanner scanner(cleaned);
  try {
    const RelativePart from = scanRelativePart(scanner, kRefFirst, "<from>");
    if (from.reference == kRefFrom && from.keyword) {
      throw ToolArgumentError(cleaned, "<from> layer expression cannot reference itself");
    }
    if (scanner.isAtEnd() || scanner.text[scanner.location] != ':') {
      throw ToolArgumentError(cleaned, "<from> layer expression invalid.");
    }
    ++scanner.location;
    RelativePart through = scanRelativePart(scanner, kRefLast, "<through>");
    if (through.keyword) {
      if (through.reference == kRefThrough) {
        throw ToolArgumentError(cleaned, "<through> layer expression cannot reference itself");
      }
      // Each side may lean on the other, but not both at once: "through2:from2" would leave
      // neither end with a fixed layer to count from.
      if (through.reference == kRefFrom && from.keyword && from.reference == kRefThrough) {
        throw ToolArgumentError(cleaned, "Circular layer references. <from> refers to <through> and vice versa.");
      }
    }
    if (!scanner.isAtEnd()) throw ToolArgumentError(cleaned, "<through> layer expression invalid.");

    auto picker = std::make_shared<RelativeLayerPicker>();
    picker->setFromOffset(from.offset);
    picker->setFromScale(from.scale);
    picker->setFromWhat(from.reference);
    picker->setThroughOffset(through.offset);
    picker->setThroughScale(through.scale);
    picker->setThroughWhat(through.reference);
    return picker;
  } catch (const ToolArgumentError& error) {
    // scanRelativePart does not know the whole expression and throws without an argument. The
    // expression is added here, so the user sees which text was refused; errors that already carry
    // it pass through unchanged.
    if (error.argument) throw;
    throw ToolArgumentError(cleaned, error.what());
  }
}

// Needs a dash with digits on both sides. The ends may come in either order: "7-3" selects 3 to 7.
std::shared_ptr<LayerPicker> numberedPicker(const std::string& cleaned) {
  const size_t dash = cleaned.find('-');
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;
  if (dash != std::string::npos) {
    first = wholeUnsigned(cleaned.substr(0, dash));
    last = wholeUnsigned(cleaned.substr(dash + 1));
  }
  const uint64_t kLargest = uint64_t(INT64_MAX);
  // Layer numbers start at 1 here, and the upper limit keeps the casts to int64_t below from
  // turning a large value negative.
  if (!first || !last || *first == 0 || *last == 0 || *first > kLargest || *last > kLargest) {
    throw ToolArgumentError(cleaned, "layer expression invalid.");
  }
  const auto low = static_cast<int64_t>(std::min(*first, *last));
  const auto high = static_cast<int64_t>(std::max(*first, *last));
  return NumberedLayerPicker::layerPickerWithLayerNumber(low, high);
}

}  // namespace

// Built on first use and shared by the verbs of this class. The "layers" row is present even for
// verbs without layer selection; takesOption and layersOption turn the option away for those.
const ToolOptionTable& RepositoryCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'r', "layers", true, 'r', toolOption(&RepositoryCommandWrapper::layersOption)},
      {'p', "password", true, 'p', toolOption(&RepositoryCommandWrapper::passwordOption)},
      {'k', "keyfile", true, 'k', toolOption(&RepositoryCommandWrapper::keyFileOption)},
      {0, "break-lock", false, 0, toolOption(&RepositoryCommandWrapper::breakLockOption)},
  };
  return table;
}

RepositoryCommandWrapper::RepositoryCommandWrapper(const ToolVerbProfile& profile) : CommandWrapper(profile) {}

// The inner lambda holds the block by reference, and passwordOption and keyFileOption capture
// locals the same way, so the block must run before this call returns and must not be stored.
void RepositoryCommandWrapper::performOnRepositoryCommand(const std::function<void(RepositoryCommandSettings&)>& block) {
  performOnArchiveCommand([&block](ArchiveCommandSettings& settings) { block(settings); });
}

// Does not return. The parsing methods rely on that: their catch branches end here without a
// return value.
void RepositoryCommandWrapper::reportArgumentError(const ToolArgumentError& error) {
  invalidArgument(error.argument, error.what());
}

// ---- The archive ----

void RepositoryCommandWrapper::parseRequiredArguments(int argc, char** argv) {
  CommandWrapper::parseRequiredArguments(argc, argv);
  const std::string path = snatchArchiveArgument(argc, argv);
  // Symbolic links are resolved before the existence check, and the command's reference is built
  // from the resolved path. The failure message shows the path before resolution, which is closer
  // to what was typed.
  repositoryPath_ = WBPath::realPath(path);
  if (!repositoryPath_->exists()) toolFailure(format("Cannot resolve archive path: %s", path));
  auto reference = RepositoryPathReference::referenceToPath(repositoryPath_->path());
  performOnRepositoryCommand([reference](RepositoryCommandSettings& command) { command.setRepositoryRef(reference); });
}

std::string RepositoryCommandWrapper::snatchArchiveArgument(int argc, char** argv) {
  const std::string argument = snatchRequiredArgument("<archive>", argc, argv);
  // The archive comes right after the verb: an option there would be taken for it.
  if (argument.size() > 1 && argument.front() == '-') {
    toolFailure("options come after the archive: " + archiveFirstSyntax(profile()));
  }
  return archivePathFromArgument(argument);
}

// Rebuilds the synopsis from the profile's space-separated words, dropping bracketed groups and
// options with their values. Verb "repair" with syntax "<archive> [ --recover <archive> ]" gives
// "kavrell repair <archive> [options]": the second <archive> is inside brackets, so it is skipped.
std::string RepositoryCommandWrapper::archiveFirstSyntax(const ToolVerbProfile& profile) {
  std::istringstream words(profile.syntax);
  std::string text = "kavrell " + profile.verb;
  std::string word;
  int depth = 0;
  bool afterArchive = false;
  bool skipValue = false;
  while (words >> word) {
    if (word == "|") break;
    if (word == "[") ++depth;
    if (word == "]") --depth;
    // The closing bracket has already lowered depth to 0 at this point, so it needs its own test
    // or it would be copied into the text.
    if (depth > 0 || word == "]") continue;
    // An option and the value it takes belong to [options].
    if (skipValue && word.front() == '<') {
      skipValue = false;
      continue;
    }
    // Remembers that an option was just dropped, so that a "<value>" directly after it is dropped
    // too. Any other word clears the flag and is kept.
    skipValue = word.front() == '-';
    if (skipValue) continue;
    text += " " + word;
    if (word == "<archive>" && !afterArchive) {
      text += " [options]";
      afterArchive = true;
    }
  }
  return text;
}

std::string RepositoryCommandWrapper::archivePathFromArgument(const std::string& argument) {
  try {
    return archivePath(argument);
  } catch (const ToolArgumentError& error) {
    reportArgumentError(error);
  }
}

// Works on the text alone and does not check that the archive exists. With /home as the working
// directory, "Backup/" becomes "/home/Backup.varnia". The last dot decides the extension, so
// "v1.2" is refused for its ".2".
std::string RepositoryCommandWrapper::archivePath(const std::string& argument) {
  if (argument.empty()) throw ToolArgumentError(std::nullopt, "Archive path expected");
  std::string text = argument;
  // A package folder completed by the shell ends with "/".
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::error_code ignored;
  // Normalizing can leave a trailing separator, as "/a/b/." becomes "/a/b/". Such a path has no
  // file name to take an extension, so the loop below steps up to "/a/b" and stops at the root.
  std::filesystem::path path = std::filesystem::absolute(text, ignored).lexically_normal();
  while (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  const std::string extension = path.extension().string();
  if (extension.empty()) {
    path += std::string(".") + kArchiveExtension;
  } else if (extension != std::string(".") + kArchiveExtension) {
    throw ToolArgumentError(path.string(), "Archive extension must be .varnia (or omitted)");
  }
  return path.string();
}

// ---- Options ----

void RepositoryCommandWrapper::layersOption(const std::string& text) {
  // A synonym changes only the name shown in the messages, not how the expression is parsed.
  const std::string optionName = layerOptionSynonym_.value_or("layers");
  if (!acceptsLayersArgument()) invalidArgument(text, format("This command does not use the --%s option.", optionName));
  // Works because the picker is stored only after a successful parse: a second option finds it
  // set.
  if (layerPicker_) invalidArgument(text, format("Only one --%s option is permitted.", optionName));
  try {
    // Lets the static parser use the member function that reads key=value lists. Another caller
    // can pass a reader that throws instead of ending the run.
    DictionaryParser parseDictionary = [this](const std::string& argument, const std::vector<std::string>& keys) {
      return parseDictionaryArgument(argument, keys);
    };
    layerPicker_ = layerPickerFromExpression(text, acceptsRollingLayerArgument(), parseDictionary);
  } catch (const ToolArgumentError& error) {
    reportArgumentError(error);
  }
}

void RepositoryCommandWrapper::passwordOption(const std::string& text) {
  std::string password = readArgumentOrStdIn(text, kPasswordMaxLength, "password", "--password");
  // An empty password, typed or read from standard input, counts as none given: the command is
  // left alone and doIt does not report it as unused.
  if (password.empty()) return;
  passwordGiven_ = true;
  performOnRepositoryCommand([&password](RepositoryCommandSettings& command) { command.setPassword(password); });
}

void RepositoryCommandWrapper::keyFileOption(const std::string& path) {
  // Made absolute here, where it enters: the command may look for it from elsewhere.
  const std::string keyFile = path.empty() ? path : absolutePath(path);
  keyFilePath_ = keyFile;
  performOnRepositoryCommand([&keyFile](RepositoryCommandSettings& command) { command.setAlternateKeyFilePath(keyFile); });
}

void RepositoryCommandWrapper::breakLockOption() {
  performOnRepositoryCommand([](RepositoryCommandSettings& command) { command.setLockBreaker(true); });
}

std::string RepositoryCommandWrapper::readArgumentOrStdIn(const std::string& argument, size_t maxLength,
                                                          const std::string& name, const std::string& option) {
  if (argument != "-") return argument;
  try {
    return ::isatty(STDIN_FILENO) ? lineTypedAtTerminal(maxLength, name, option)
                                  : lineFromStream(stdin, maxLength, name, option);
  } catch (const ToolArgumentError& error) {
    reportArgumentError(error);
  }
}

std::string RepositoryCommandWrapper::lineTypedAtTerminal(size_t maxLength, const std::string& name,
                                                          const std::string& option) {
  std::string prompt = name;
  if (!prompt.empty()) prompt[0] = char(std::toupper(static_cast<unsigned char>(prompt[0])));
  std::fprintf(stderr, "%s: ", prompt.c_str());
  std::fflush(stderr);
  std::string line;
  {
    // The guard lives only for this block, so its lifetime ends before the newline is written
    // below, and also when the read throws.
    TerminalEchoGuard quiet(STDIN_FILENO);
    line = lineFromStream(stdin, maxLength, name, option);
  }
  // The line end typed was not echoed either.
  std::fputc('\n', stderr);
  return line;
}

std::string RepositoryCommandWrapper::lineFromStream(std::FILE* stream, size_t maxLength, const std::string& name,
                                                     const std::string& option) {
  std::string buffer(maxLength, '\0');
  // Refusing a maxLength below 2 also keeps maxLength - 2 below from wrapping round to a huge
  // unsigned value. fgets stores at most maxLength - 1 bytes and a null, which fits the buffer;
  // end of input before any byte is a fault.
  if (maxLength < 2 || std::fgets(buffer.data(), static_cast<int>(maxLength), stream) == nullptr) {
    throw ToolArgumentError(option, format("Could not read %s from stdin", name));
  }
  // Cuts the buffer at the first null, so anything after a null byte inside the line is dropped.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  // A completely filled buffer may mean the line went on, so it is refused. With maxLength 1024,
  // fgets can deliver 1023 bytes: 1022 pass, 1023 do not.
  if (buffer.size() > maxLength - 2) {
    throw ToolArgumentError(option, "Contents of stdin too long (exceeds " + std::to_string(maxLength) + " bytes)");
  }
  if (!buffer.empty() && buffer.back() == '\n') buffer.pop_back();
  return buffer;
}

// ---- Parsers ----

std::shared_ptr<const FullyQualifiedIdentifier> RepositoryCommandWrapper::parseItemArg(const std::string& text) {
  try {
    return itemFromSpecifier(text, acceptsOwnerItems());
  } catch (const ToolArgumentError& error) {
    reportArgumentError(error);
  }
}

uint64_t RepositoryCommandWrapper::parseValue(const std::string& text, const std::string& tierName) {
  try {
    return tierValue(text, tierName);
  } catch (const ToolArgumentError& error) {
    reportArgumentError(error);
  }
}

int64_t RepositoryCommandWrapper::parseCorrectionRatioArgument(const std::string& text) {
  try {
    return correctionRatioIndex(text);
  } catch (const ToolArgumentError& error) {
    reportArgumentError(error);
  }
}

// Picks the kind of selection by the characters present, once spaces and tabs are gone, so "2 - 5"
// reads as "2-5". The order of the tests matters: a text with both "=" and ":" is treated as
// rolling, and whatever matches no earlier test must be a numbered range.
std::shared_ptr<LayerPicker> RepositoryCommandWrapper::layerPickerFromExpression(
    const std::string& text, bool acceptsRolling, const DictionaryParser& parseDictionary) {
  std::string cleaned;
  for (char c : text) {
    if (c != ' ' && c != '\t') cleaned.push_back(c);
  }
  TextScanner scanner(cleaned);
  if (scanKeywordIndex(scanner, {"all"})) {
    if (!scanner.isAtEnd()) throw ToolArgumentError(cleaned, "Extranious flotsam following 'all'.");
    return NumberedLayerPicker::layerPickerWithAllLayers();
  }
  if (cleaned.find('=') != std::string::npos) {
    if (!acceptsRolling) throw ToolArgumentError(cleaned, "This command cannot use a rolling layer selection.");
    return rollingPicker(cleaned, parseDictionary);
  }
  if (cleaned.find(':') != std::string::npos) return relativePicker(cleaned);
  return numberedPicker(cleaned);
}

// For "days=7,weeks=4" tier 0 gets 7 and tier 1 gets 4. Tiers that are not named, and a missing
// "keep", are not set on the picker.
std::shared_ptr<LayerPicker> RepositoryCommandWrapper::rollingPicker(const std::string& cleaned,
                                                                     const DictionaryParser& parseDictionary) {
  // The position in this list is the tier number given to the picker, so the order must not
  // change. "keep" is added to a copy to stay out of that numbering.
  static const std::vector<std::string> kTierKeys = {"days", "weeks", "fortnights", "months", "years"};
  std::vector<std::string> knownKeys = kTierKeys;
  knownKeys.push_back("keep");
  const std::map<std::string, std::string> values = parseDictionary(cleaned, knownKeys);

  auto picker = std::make_shared<RollingLayerPicker>();
  if (auto keep = values.find("keep"); keep != values.end()) {
    TextScanner scanner(keep->second);
    const auto duration = scanCalendarDuration(scanner, kCalendarFirstUnit, kCalendarUnitCount);
    // The value must begin with a digit, which rules out a leading sign, even "+".
    const bool unsignedStart = !keep->second.empty() && std::isdigit(static_cast<unsigned char>(keep->second[0]));
    if (!duration || !scanner.isAtEnd() || !unsignedStart || duration->count < 0 || duration->count > UINT32_MAX) {
      throw ToolArgumentError(cleaned, format("Keep value ('%s') is not a recognized time duration.", keep->second));
    }
    picker->setKeepCount(static_cast<uint32_t>(duration->count));
    picker->setKeepScale(duration->scale);
  }
  for (uint32_t tier = 0; tier < kTierKeys.size(); ++tier) {
    auto value = values.find(kTierKeys[tier]);
    if (value == values.end()) continue;
    const uint64_t count = tierValue(value->second, kTierKeys[tier]);
    // tierValue accepts up to 19 digits, but the picker takes 32 bits; without this test the cast
    // below would silently drop the upper part.
    if (count > UINT32_MAX) throw ToolArgumentError(value->second, format("Invalid value for tier '%s'.", kTierKeys[tier]));
    picker->setLayerCount(static_cast<uint32_t>(count), tier);
  }
  return picker;
}

// Splits "<owner>:<volume>/<path>" into a list of names. "bob:Data/docs" gives bob, Data, docs;
// ":Data" gives *, Data; "bob:/docs" gives bob, *, docs. Only the first colon separates, so later
// ones stay part of a name. White space is removed in front of each name but kept after it.
std::shared_ptr<const FullyQualifiedIdentifier> RepositoryCommandWrapper::itemFromSpecifier(const std::string& text,
                                                                                           bool acceptsOwnerItems) {
  auto skipWhite = [](const std::string& piece) {
    size_t start = 0;
    while (start < piece.size() && isWhite(piece[start])) ++start;
    return piece.substr(start);
  };
  PlistArray components;
  const size_t colon = text.find(':');
  std::string owner = skipWhite(text.substr(0, colon));
  components.emplace_back(owner.empty() ? std::string("*") : owner);
  if (colon != std::string::npos) {
    size_t position = colon + 1;
    while (position < text.size()) {  // a separator at the very end is ignored
      const size_t slash = text.find('/', position);
      std::string piece = skipWhite(text.substr(position, slash == std::string::npos ? std::string::npos : slash - position));
      if (piece.empty()) {
        // An empty piece is accepted only directly after the owner, where the list has one entry
        // and the piece stands for the volume. "bob:Data//x" fails here.
        if (components.size() != 1) throw ToolArgumentError(text, "Item contains an empty path component.");
        piece = "*";  // the volume
      }
      components.emplace_back(piece);
      if (slash == std::string::npos) break;
      position = slash + 1;
    }
  }
  // An owner's name holds no "/": a path without ":" names no owner, it lacks one.
  const bool pathWithoutVolume = colon == std::string::npos && text.find('/') != std::string::npos;
  // An owner alone, as in "bob" or "bob:", passes only for verbs that accept owner items.
  // "Data/docs" fails for every verb, because its text would otherwise be taken whole as an owner.
  if ((components.size() < 2 && !acceptsOwnerItems) || pathWithoutVolume) {
    throw ToolArgumentError(text, "The minimum item specifier is <owner>:<volume>");
  }
  return FullyQualifiedIdentifier::makeWithIdentifierArray(components);
}

uint64_t RepositoryCommandWrapper::tierValue(const std::string& text, const std::string& tierName) {
  const auto value = wholeUnsigned(text);
  if (!value) throw ToolArgumentError(text, format("Invalid value for tier '%s'.", tierName));
  return *value;
}

// Returns the 1-based position of the first table row that matches the ratio, so the order of the
// table decides between several matches.
int64_t RepositoryCommandWrapper::correctionRatioIndex(const std::string& text) {
  const size_t colon = text.find(':');
  auto leadingInteger = [](const std::string& part) -> std::optional<int64_t> {
    TextScanner scanner(part);
    while (!scanner.isAtEnd() && isWhite(scanner.text[scanner.location])) ++scanner.location;
    return scanInteger(scanner);
  };
  std::optional<int64_t> n;
  std::optional<int64_t> m;
  // Demands exactly one colon; otherwise both numbers stay empty and the check below refuses the
  // text.
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    n = leadingInteger(text.substr(0, colon));
    m = leadingInteger(text.substr(colon + 1));
  }
  // Zero has to be refused here because the loop divides by both numbers.
  if (!n || !m || *n <= 0 || *m <= 0) throw ToolArgumentError(text, "ratio must be 'n:m' where both are integers");

  const auto& table = CorrectionLevelTable();
  for (size_t index = 0; index < table.size(); ++index) {
    const int64_t c = table[index].codeCount;
    const int64_t d = table[index].deviceCount;
    // A row matches when it is a whole multiple of the ratio or the reverse. Against a row 8:2,
    // the ratio 4:1 fits with factor 2 (8/4 = 2/1), and 16:4 fits the other way round. 12:3 does
    // not match that row, since neither is a whole multiple of the other.
    const bool ratioDividesRow = c % *n == 0 && d % *m == 0 && c / *n == d / *m;
    const bool rowDividesRatio = *n % c == 0 && *m % d == 0 && *n / c == *m / d;
    if (ratioDividesRow || rowDividesRatio) return static_cast<int64_t>(index) + 1;
  }
  throw ToolArgumentError(text, "ratio " + std::to_string(*n) + ":" + std::to_string(*m) + " is not supported");
}

// ---- Running ----

std::optional<std::string> RepositoryCommandWrapper::summaryVerb(const std::string& verb) {
  // The archive path follows these words in the summary line, so each entry must read well in
  // front of it, as in "Merged layers of <archive>".
  static const std::map<std::string, std::string> done = {
      {"verify", "Verified"},         {"repair", "Repaired"},
      {"reindex", "Reindexed"},       {"merge", "Merged layers of"},
      {"delete", "Deleted items of"}, {"uncapture", "Deleted layers of"},
      {"compact", "Compacted"},
  };
  auto found = done.find(verb);
  return found == done.end() ? std::nullopt : std::optional<std::string>(found->second);
}

void RepositoryCommandWrapper::doIt() {
  // Without a layer option nothing is set, and the command keeps the selection it already has.
  if (layerPicker_) {
    auto picker = layerPicker_;
    performOnRepositoryCommand([picker](RepositoryCommandSettings& command) { command.setLayerPicker(picker); });
  }
  if (repositoryPath_) {
    if (auto identifier = RepositoryStatus::storedUUIDForRepositoryURL(repositoryPath_->path())) {
      Logr::log(kLogSubrosa, LogLine(), "repID", PlistValue(*identifier));
    }
    Logr::log(kLogSubrosa, LogLine(), "repPath", PlistValue(repositoryPath_->path()));
    UnusedKeyNotice::noteIfUnused(repositoryPath_->path(), passwordGiven_, keyFileGiven());
    // The maintenance commands publish no summary: a person at a terminal still sees
    // that they ended well.
    if (std::optional<std::string> done = summaryVerb(profile().verb)) {
      // Has to be set before the command runs, which happens in the base class call at the end.
      listener()->setFallbackSummary(CommandSummary{*done, repositoryPath_->path()});
    }
  }
  CommandWrapper::doIt();
}

}  // namespace kavrell
