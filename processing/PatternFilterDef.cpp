/*
 * Turns the text of an exclusion pattern into a filter and back into text. A definition holds
 * either one complete pattern or an anchor path with a single pattern; both are brought to the
 * same text form and parsed by compileText into components, a depth and a type. buildFilter then
 * nests one filter per component. The setters drop the compiled state, and the next use compiles
 * again. Lists of definitions can also be read from texts or from pattern files.
 */
#include "processing/PatternFilterDef.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fnmatch.h>
#include <unicode/uregex.h>

#include <functional>

#include "foundation/Logr.h"
#include "foundation/WBFileInfo.h"
#include "platform/Utf8.h"
#include "processing/MatchingItemFilter.h"
#include "platform/FileCalls.h"
#include "processing/ItemOpening.h"
#include "processing/NameText.h"

namespace kavrell {

namespace {

constexpr const char* kFilterDefDomain = "FilterDef";

ErrorValue makeError(const std::string& domain, const std::optional<std::string>& reason,
                     const std::string& description) {
  ErrorValue error;
  error.domain = domain;
  error.code = 1;
  if (reason) error.userInfo[ErrorValue::kLocalizedFailureReasonKey] = *reason;
  error.userInfo[ErrorValue::kLocalizedDescriptionKey] = description;
  return error;
}

// Empty parts are kept because compileText counts slashes by them: "/a" gives "" and "a", and an
// empty text gives one empty part.
std::vector<std::string> splitAtSlash(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The depth of an options component's first part; none when it is not one.
std::optional<uint64_t> depthOption(const std::string& text) {
  if (text.empty()) return 0;
  if (text == "+") return PatternFilterDef::kIndefinitely;
  // Checked first because stoull would also accept leading blanks and a sign, such as "-1".
  if (!allDigits(text)) return std::nullopt;
  try {
    uint64_t depth = std::stoull(text);
    // All ones stands for indefinitely; a written number never means that.
    return depth == PatternFilterDef::kIndefinitely ? std::nullopt : std::optional<uint64_t>(depth);
  } catch (const std::exception&) {
    return std::nullopt;  // out of range
  }
}

std::optional<int32_t> typeOption(const std::string& text) {
  if (text == "re" || text == "regex") return PatternFilterDef::kRegEx;
  if (text == "glob" || text == "shell") return PatternFilterDef::kGlob;
  return std::nullopt;
}

// Splits an options component ("<depth>:<type>:...") into its parts.
std::vector<std::string> optionParts(const std::string& text) {
  // At least one part comes back, so readOptions may take the front: "+:re" gives "+" and "re",
  // ":glob" gives "" and "glob".
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// The depth and type an options component gives; none when the text is not one.
std::optional<std::pair<uint64_t, int32_t>> readOptions(const std::string& text) {
  std::vector<std::string> parts = optionParts(text);
  // An empty first part means depth 0, so ":re" is a complete options component.
  std::optional<uint64_t> depth = depthOption(parts.front());
  if (!depth) return std::nullopt;
  int32_t type = PatternFilterDef::kGlob;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::optional<int32_t> named = typeOption(parts[i]);
    if (!named) return std::nullopt;
    // With several types named, the last one wins; a single unknown word makes the whole component
    // something other than options.
    type = *named;
  }
  return std::make_pair(*depth, type);
}

bool looksLikeOptions(const std::string& text) { return readOptions(text).has_value(); }

bool optionalEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

// ---- Making ----

std::shared_ptr<PatternFilterDef> PatternFilterDef::withType(int32_t type) {
  auto definition = std::make_shared<PatternFilterDef>();
  definition->type_ = type;
  return definition;
}

void PatternFilterDef::configure(const std::optional<Environment>& environment) {
  // Without an environment rooted_ keeps the value it had.
  if (environment) rooted_ = environment->rooted;
}

std::shared_ptr<PatternFilterDef> PatternFilterDef::filterDefFromString(
    const std::string& text, const std::optional<Environment>& environment) {
  auto definition = std::make_shared<PatternFilterDef>(text);
  // Has to come before the validity check, since compiling refuses an absolute path when rooted_
  // is false.
  definition->configure(environment);
  if (!definition->valid()) return nullptr;
  // Moves the definition to the two-part form if it fits; otherwise the complete text stays.
  definition->simplify();
  return definition;
}

std::vector<std::shared_ptr<PatternFilterDef>> PatternFilterDef::filterDefsFromStrings(
    const std::vector<std::string>& texts, const std::optional<Environment>& environment) {
  std::vector<std::shared_ptr<PatternFilterDef>> definitions;
  for (const auto& text : texts) {
    // Invalid texts are left out, so positions in the result need not match those in the input.
    if (auto definition = filterDefFromString(text, environment)) definitions.push_back(definition);
  }
  return definitions;
}

std::optional<std::vector<std::shared_ptr<PatternFilterDef>>> PatternFilterDef::filterDefsFromText(
    const std::string& text, const std::optional<Environment>& environment) {
  // Besides refusing bad text, this ensures that each character below has a length and the loop
  // moves forward.
  if (!isValidUTF8(text)) return std::nullopt;
  std::vector<std::shared_ptr<PatternFilterDef>> definitions;
  std::string line;
  auto endLine = [&] {
    // Blank lines are ignored, which also covers the empty line between a carriage return and a
    // line feed. A line with an invalid pattern is dropped without an error.
    if (!line.empty()) {
      if (auto definition = filterDefFromString(line, environment)) definitions.push_back(definition);
    }
    line.clear();
  };
  size_t at = 0;
  while (at < text.size()) {
    uint32_t codePoint = 0;
    size_t length = utf8CharacterLength(text, at, &codePoint);
    // Line feed, vertical tab, form feed and carriage return, then next line, line separator and
    // paragraph separator.
    bool separator = (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 || codePoint == 0x2028 ||
                     codePoint == 0x2029;
    if (separator) {
      endLine();
    } else {
      line.append(text, at, length);
    }
    at += length;
  }
  // The last line may lack a separator.
  endLine();
  return definitions;
}

namespace {

// The text of a pattern file; throws "IO" when it is not a regular file, cannot be read
// or holds more than the limit (a link to an endless device must not fill the memory).
std::string readPatternFile(int dirfd, const std::string& name, uint32_t owner, uint64_t device, uint64_t inode,
                            const std::string& shownPath) {
  OpenedFile opened = openRegularFileAt(dirfd, name, shownPath, owner, device, inode);
  if (opened.replaced) {
    throw KLException(KLException::IO, "exclusion patterns are not in a regular file").setStrPath(shownPath);
  }
  if (opened.fd < 0) {
    throw KLException(KLException::IO, "cannot read the exclusion patterns")
        .setPOSIXErr(opened.err, "open")
        .setStrPath(shownPath);
  }
  const uint64_t most = PatternFilterDef::kMostPatternFileBytes;
  std::string text;
  // Kept apart from errno, which the close below may overwrite.
  int err = 0;
  // A file already over the limit is not read at all; the size check after the close reports it.
  if (uint64_t(opened.status.st_size) <= most) {
    // The spare byte lets an unchanged file end without growing the buffer: 10 bytes go into a
    // buffer of 11, and the next read answers 0.
    text.resize(size_t(opened.status.st_size) + 1);
    size_t got = 0;
    // One byte past the length the file had: a file that grew meanwhile is read to the limit and one byte more.
    for (;;) {
      // A full buffer means the file has grown. The buffer doubles, 11 to 22 and so on, but stops
      // at one byte past the limit, which is enough to prove the file too large.
      if (got == text.size()) {
        if (text.size() > most) break;
        text.resize(std::min<size_t>(text.size() * 2, most + 1));
      }
      ssize_t n = ::read(opened.fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      got += size_t(n);
    }
    // Cut to the bytes actually read, so the size exceeds the limit only if that extra byte was
    // really there.
    text.resize(got);
  }
  // Closed ahead of the throws below, so none of them leaks the descriptor.
  FileCalls::current().close(opened.fd);
  if (err != 0) {
    throw KLException(KLException::IO, "cannot read the exclusion patterns").setPOSIXErr(err, "read").setStrPath(shownPath);
  }
  if (uint64_t(opened.status.st_size) > most || text.size() > most) {
    throw KLException(KLException::IO, "exclusion pattern file is larger than 1 MiB")
        .setLongLongDetail(std::max<int64_t>(int64_t(opened.status.st_size), int64_t(text.size())), "Length")
        .setStrPath(shownPath);
  }
  return text;
}

}  // namespace

std::optional<std::vector<std::shared_ptr<PatternFilterDef>>> PatternFilterDef::filterDefsFromFile(
    const std::string& path, const std::optional<Environment>& environment) {
  std::string text;
  try {
    // A file that cannot be read ends in the same empty answer as one that is not valid UTF-8; the
    // caller cannot tell them apart.
    text = readPatternFile(AT_FDCWD, path, uint32_t(::geteuid()), 0, 0, path);
  } catch (const KLException&) {
    return std::nullopt;
  }
  return filterDefsFromText(text, environment);
}

std::optional<std::vector<std::shared_ptr<PatternFilterDef>>> PatternFilterDef::filterDefsFromItemFile(
    WBFileInfo& item, int folderFd, const std::optional<Environment>& environment) {
  const bool relative = folderFd >= 0;
  // With a folder descriptor the item is opened by name inside that folder, otherwise by its path.
  // Read failures are thrown to the caller here, so an empty answer means only that the text is
  // not valid UTF-8.
  std::string text = readPatternFile(relative ? folderFd : AT_FDCWD, relative ? item.cName() : item.cPath(),
                                     item.ownerID(), item.deviceID(), item.localIdentifier(), item.cPath());
  return filterDefsFromText(text, environment);
}

bool PatternFilterDef::validPattern(const std::string& pattern, int32_t type, ErrorValue* error) {
  if (type == kRegEx) {
    // Compiled only to learn whether it is valid; the expression is closed again at once.
    URegularExpression* expression = RegExItemFilter::compile(pattern, false, nullptr);
    if (expression) {
      uregex_close(expression);
      return true;
    }
    if (error) *error = makeError(kFilterDefDomain, std::nullopt, "/" + pattern + "/ is not a valid regular expression");
    return false;
  }
  if (type == kGlob) {
    // The matcher reads a C string: a pattern with a NUL in it cannot mean what it says.
    bool usable = pattern.find('\0') == std::string::npos;
    // The name is arbitrary. Match and no match both show that the pattern could be read, and any
    // other result, including the -1 for a NUL, makes it invalid.
    int result = usable ? globMatch(pattern, "name.ext", FNM_PERIOD) : -1;
    if (result == 0 || result == FNM_NOMATCH) return true;
    if (error) {
      *error = makeError(kFilterDefDomain, std::string("Invalid glob pattern"),
                         "'" + pattern + "' is not a valid glob pattern");
    }
    return false;
  }
  if (error) *error = makeError("Internal", std::string("Internal error"), "invalid pattern type");
  return false;
}

// ---- Setters ----

void PatternFilterDef::discardCompiledState() {
  // compile() returns early while components are present, so a setter that changes the text must
  // clear them. The failure text goes too, as it described the old value.
  components_.reset();
  patternComponents_.clear();
  compileFailureDescription_.reset();
}

void PatternFilterDef::setCompletePattern(const std::optional<std::string>& text) {
  completePattern_ = text;
  discardCompiledState();
}

void PatternFilterDef::setAnchorPath(const std::optional<std::string>& text) {
  anchorPath_ = text;
  discardCompiledState();
}

void PatternFilterDef::setSinglePattern(const std::optional<std::string>& text) {
  singlePattern_ = text;
  discardCompiledState();
}

void PatternFilterDef::setPropagateIndefinitely(bool indefinitely) {
  // Lasts only in the two-part form, where it is written into the compiled text. For a complete
  // pattern the next compile reads the depth from the text again.
  depth_ = indefinitely ? kIndefinitely : 0;
  discardCompiledState();
}

// ---- Compiling ----

bool PatternFilterDef::fail(const std::string& description) {
  // Answers false so that callers can record the reason and leave in one statement.
  compileFailureDescription_ = description;
  return false;
}

bool PatternFilterDef::compileTwoPartForm(std::string& text) {
  std::string anchor = anchorPath_.value_or("");
  std::vector<std::string> parts = splitAtSlash(anchor);
  for (size_t i = 0; i < parts.size(); ++i) {
    // Looks for runs of empty parts, which stand for misplaced slashes. Only a single empty part
    // at the start is allowed: it is the whole of an empty anchor, or the leading slash of "/usr".
    // "a/" and "a//b" are refused.
    if (!parts[i].empty()) continue;
    size_t end = i;
    while (end < parts.size() && parts[end].empty()) ++end;
    size_t run = end - i;
    if (!(i == 0 && run == 1)) {
      if (i == 0) return fail("Too many leading /");
      if (i == parts.size() - 1) return fail("Trailing / is not allowed here");
      return fail("Successive // is not allowed here");
    }
    i = end - 1;
  }
  std::string single = singlePattern_.value_or("");
  if (single.empty()) {
    // The flag tells the editor checks which field is at fault. The anchor failures above leave it
    // false.
    errorInPattern_ = true;
    return fail("Incomplete pattern");
  }
  if (single.find('/') != std::string::npos) {
    errorInPattern_ = true;
    return fail("Pattern cannot contain /");
  }
  errorInPattern_ = false;
  text = anchor + "//" + single + "/" + (depth_ == kIndefinitely ? "+" : "0") + ":" + typeSuffix();
  return true;
}

bool PatternFilterDef::compile() {
  // Only a success is remembered; after a failure the next call parses again.
  if (compiled()) return true;
  compileFailureDescription_.reset();
  errorInPattern_ = false;
  std::string text;
  if (simple()) {
    if (!compileTwoPartForm(text)) return false;
  } else {
    text = *completePattern_;
  }
  return compileText(text);
}

bool PatternFilterDef::compileText(const std::string& text) {
  if (text.empty()) return fail("Incomplete pattern");
  absolute_ = false;
  type_ = kGlob;
  std::vector<std::string> parts = splitAtSlash(text);
  std::vector<std::string> components;
  std::set<size_t> patterns;
  bool patternMode = false;
  bool started = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (!started) {
      if (part.empty()) continue;
      started = true;
      // The index of the first part that is not empty equals the number of leading slashes. An odd
      // number makes the path absolute, and two or more start in pattern mode: "//a" is a relative
      // pattern, "///a" an absolute one.
      if (i % 2 == 1) {
        absolute_ = true;
        if (!rooted_) return fail("Absolute path not permitted here");
      }
      if (i >= 2) patternMode = true;
      if (i > 3) return fail("Too many leading /");
    } else if (part.empty()) {
      if (i == parts.size() - 1) return fail("Trailing / with no options");
      // Two empty parts in a row mean three slashes, which are allowed only at the start.
      if (parts[i - 1].empty()) return fail("Invalid /// encountered");
      patternMode = !patternMode;
      continue;
    }
    // The index is taken before the push, so it is that of the component about to be added.
    if (patternMode) patterns.insert(components.size());
    components.push_back(part);
  }

  depth_ = 0;
  effectiveDepth_ = 0;
  type_ = kGlob;
  if (!components.empty() && patterns.count(components.size() - 1)) {
    if (auto options = readOptions(components.back())) {
      patterns.erase(components.size() - 1);
      components.pop_back();
      depth_ = options->first;
      type_ = options->second;
    }
  }

  // From here on a failure concerns the pattern and not the path leading to it.
  errorInPattern_ = true;
  if (components.empty()) return fail("No pattern defined");
  // Counts the levels taken by the earlier components as well: two components with depth 2 give 2
  // + 2 - 1 = 3.
  effectiveDepth_ = depth_ == kIndefinitely ? kIndefinitely : depth_ + components.size() - 1;
  for (size_t index : patterns) {
    ErrorValue error;
    if (!validPattern(components[index], type_, &error)) {
      return fail(error.localizedDescription().value_or("invalid pattern"));
    }
  }
  // Stored only after the checks have passed, so a failed compile leaves the definition
  // uncompiled.
  components_ = std::move(components);
  patternComponents_ = std::move(patterns);
  return true;
}

std::optional<ErrorValue> PatternFilterDef::compilationError() const {
  if (!compileFailureDescription_) return std::nullopt;
  return makeError(kFilterDefDomain, std::string("Invalid pattern"), *compileFailureDescription_);
}

std::string PatternFilterDef::canonicalPattern() {
  if (!valid()) return "";
  std::string text = absolute_ ? "/" : "";
  bool previousIsPattern = false;
  for (size_t i = 0; i < components_->size(); ++i) {
    bool isPattern = patternComponents_.count(i) != 0;
    // Starting from "not a pattern" makes the slashes come out right: a leading pattern gets "//",
    // or "///" together with the slash of an absolute path.
    if (isPattern != previousIsPattern) {
      text += "//";
    } else if (i > 0) {
      text += "/";
    }
    text += (*components_)[i];
    previousIsPattern = isPattern;
  }
  // A last pattern that reads as options (such as "0" or "+:re") needs its options
  // written, or the text would read back without that pattern.
  bool lastLooksLikeOptions = previousIsPattern && looksLikeOptions(components_->back());
  if (depth_ != 0 || type_ != kGlob || lastLooksLikeOptions) {
    // Options are read only in pattern mode, so after a plain name a double slash has to switch to
    // it. The pattern "0" comes out as "//0/:glob".
    text += previousIsPattern ? "/" : "//";
    if (depth_ == kIndefinitely) {
      text += "+";
    } else if (depth_ != 0) {
      text += std::to_string(depth_);
    }
    text += type_ == kRegEx ? ":re" : ":glob";
  }
  return text;
}

bool PatternFilterDef::simplify() {
  if (simple()) return true;
  if (!valid()) return false;
  size_t last = components_->size() - 1;
  // The two-part form has room for one pattern, at the end, and for a depth of 0 or indefinite.
  // Anything else stays a complete pattern.
  if (patternComponents_.size() != 1 || !patternComponents_.count(last)) return false;
  if (depth_ != 0 && depth_ != kIndefinitely) return false;
  std::string anchor = absolute_ ? "/" : "";
  for (size_t i = 0; i < last; ++i) {
    if (i > 0) anchor += "/";
    anchor += (*components_)[i];
  }
  anchorPath_ = anchor;
  singlePattern_ = (*components_)[last];
  completePattern_.reset();  // the compiled state stays
  return true;
}

// ---- The filter ----

FilterRef PatternFilterDef::buildFilter() {
  if (!compile()) {
    KLException invalid(KLException::Syntax, "Invalid pattern");
    // The error goes along in the exception, where filter() looks for its text.
    if (auto error = compilationError()) invalid.setError(&*error);
    throw invalid;
  }
  const auto& components = *components_;
  FilterRef built;
  for (size_t i = components.size(); i-- > 0;) {
    FilterRef component;
    if (patternComponents_.count(i)) {
      component = type_ == kRegEx ? RegExItemFilter::filterWithPattern(components[i])
                                  : GlobItemFilter::filterWithPattern(components[i]);
    } else {
      component = NamedItemFilter::filterWithName(components[i]);
    }
    if (i == components.size() - 1) {
      // An indefinite depth needs no limit, so the component is used as it is.
      built = depth_ == kIndefinitely ? component : DepthFilter::filter(component, depth_);
      continue;
    }
    // Only the first component of a relative pattern in a rooted definition serves as a bare
    // condition; the other conditions go through rootedFilter. A pattern with a single component
    // never gets here.
    FilterRef condition = (i == 0 && !absolute_ && rooted_) ? component : DepthFilter::rootedFilter(component);
    built = NestedFilter::filterWithConditionFilter(condition, built);
  }
  return built;
}

FilterRef PatternFilterDef::filter() {
  // Turns a pattern failure into a log entry and a null filter, so callers must be ready for null.
  try {
    return buildFilter();
  } catch (const KLException& failure) {
    LogLine line = Logr::log(kLogCaution, nullptr, "Unusable filter patterns");
    std::string description = failure.reason();
    // The attached error says what is wrong with the pattern, while the exception's own reason is
    // general and serves as the fallback.
    if (const ErrorValue* error = errorValueFromPlist(failure.details().count(".Error")
                                                          ? failure.details().at(".Error")
                                                          : PlistValue())) {
      description = error->localizedDescription().value_or(description);
    }
    Logr::logMessageWithExceptionDetails(kLogDetails, line, description, &failure);
    std::string pattern = simple() ? anchorPath_.value_or("") + " // " + singlePattern_.value_or("")
                                   : completePattern_.value_or("");
    Logr::log(kLogDetails, line, "pattern", PlistValue(pattern));
    return nullptr;
  }
}

// ---- Editor checks ----

bool PatternFilterDef::validateCompletePattern(const std::string& value, std::optional<ErrorValue>* error) const {
  // The value is tried on a copy, so the definition being edited does not change. The setter
  // clears the compiled state the copy brought along.
  auto trial = copyDefinition();
  trial->setCompletePattern(value);
  if (trial->compile()) return true;
  if (error) *error = trial->compilationError();
  return false;
}

bool PatternFilterDef::validateAnchorPath(const std::string& value, std::optional<ErrorValue>* error) const {
  auto trial = copyDefinition();
  trial->setAnchorPath(value);
  // A fault in the pattern field does not count against the anchor, so the anchor can be entered
  // while the pattern is still empty.
  if (trial->compile() || trial->errorInPattern()) return true;
  if (error) *error = trial->compilationError();
  return false;
}

bool PatternFilterDef::validateSinglePattern(const std::string& value, std::optional<ErrorValue>* error) const {
  auto trial = copyDefinition();
  trial->setSinglePattern(value);
  // The reverse of the anchor check: only a failure marked as lying in the pattern is reported
  // here.
  if (trial->compile() || !trial->errorInPattern()) return true;
  if (error) *error = trial->compilationError();
  return false;
}

// ---- Object ----

std::string PatternFilterDef::description() const {
  if (!simple()) return *completePattern_;
  return anchorPath_.value_or("") + " // " + singlePattern_.value_or("");
}

void PatternFilterDef::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeBool(rooted_, "root");
  if (!simple()) {
    coder.encodeObject(*completePattern_, "complete");
    // Type and depth are not written for a complete pattern, because compiling reads them from its
    // text.
    return;
  }
  if (anchorPath_) coder.encodeObject(*anchorPath_, "anchor");
  if (singlePattern_) coder.encodeObject(*singlePattern_, "single");
  coder.encodeInt64(type_, "type");
  // The all-ones value for an indefinite depth is stored as -1, and the cast in decode turns it
  // back.
  coder.encodeInt64(int64_t(depth_), "depth");
}

PlistObjectRef PatternFilterDef::decode(KeyedUnarchiver& coder) {
  auto definition = std::make_shared<PatternFilterDef>();
  definition->rooted_ = coder.decodeBool("root");
  auto text = [&](const char* key) -> std::optional<std::string> {
    PlistValue value = coder.decodeObject(key, {KeyedArchiver::kStringClass});
    if (const std::string* string = value.string()) return *string;
    return std::nullopt;
  };
  // Set directly on a fresh object, which has no compiled state to drop; the first use compiles
  // it. A key without a string leaves its field empty.
  definition->completePattern_ = text("complete");
  definition->anchorPath_ = text("anchor");
  definition->singlePattern_ = text("single");
  definition->type_ = int32_t(coder.decodeInt64("type"));
  definition->depth_ = uint64_t(coder.decodeInt64("depth"));
  return definition;
}

bool PatternFilterDef::isEqual(const PlistObject& other) const {
  if (this == &other) return true;
  if (typeid(other) != typeid(PatternFilterDef)) return false;
  const auto& that = static_cast<const PatternFilterDef&>(other);
  // Definitions are compared as written: a complete pattern never equals a two-part one, even if
  // both would compile to the same components.
  if (simple() != that.simple()) return false;
  if (!simple()) return completePattern_ == that.completePattern_;
  return type_ == that.type_ && depth_ == that.depth_ && optionalEqual(anchorPath_, that.anchorPath_) &&
         optionalEqual(singlePattern_, that.singlePattern_);
}

size_t PatternFilterDef::hash() const {
  size_t components = 0;
  if (components_) {
    for (const auto& component : *components_) components = components * 31 + std::hash<std::string>()(component);
  }
  size_t patterns = 0;
  for (size_t index : patternComponents_) patterns = patterns * 31 + index;
  return components ^ patterns ^ (size_t(uint32_t(type_)) << 8) ^ size_t(depth_);
}

std::shared_ptr<PatternFilterDef> PatternFilterDef::copyDefinition() const {
  auto other = std::make_shared<PatternFilterDef>();
  other->completePattern_ = completePattern_;
  other->anchorPath_ = anchorPath_;
  other->singlePattern_ = singlePattern_;
  other->rooted_ = rooted_;
  other->type_ = type_;
  other->depth_ = depth_;
  // With the compiled state taken over, the copy need not parse again. A recorded failure is not
  // copied; such a copy finds it anew when it compiles.
  other->components_ = components_;
  other->patternComponents_ = patternComponents_;
  other->absolute_ = absolute_;
  other->effectiveDepth_ = effectiveDepth_;
  return other;
}

FilterDefinition::Ref PatternFilterDef::copy() const { return copyDefinition(); }

}  // namespace kavrell
