// PatternFilterDef: one stored exclusion pattern: a path of literal names and name
// patterns, relative to the folder where it is given or (in the archive-wide
// environment) absolute from the top of the walk, with a depth to which its last part
// reaches and glob or regular-expression matching. It parses (compiles) its text,
// reports precise errors, gives a canonical text and builds the filter that matches
// the items it names.
//
// Text syntax: components separated by "/"; an empty component (the middle of "//")
// toggles between literal names and patterns; one leading "/" makes the text absolute,
// two make it start in pattern mode, three both. A last pattern component of the form
// "<depth>:<type>" (depth empty, "+" or digits; type re, regex, glob or shell) gives
// the options.
//
// Two forms: the complete form holds the whole text; the two-part (simple) form holds
// an anchor path and a single pattern with a type and a depth of 0 or indefinitely.
//
// Ownership and threads: shared; compiling changes the object, so one thread uses it at
// a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "processing/FilterDefinition.h"

namespace kavrell {

class WBFileInfo;

class PatternFilterDef : public FilterDefinition {
 public:
  static constexpr const char* kClassName = "PatternFilterDef";
  static constexpr int32_t kGlob = 0;
  static constexpr int32_t kRegEx = 1;
  static constexpr uint64_t kIndefinitely = UINT64_MAX;
  // Whether the archive-wide environment (absolute paths permitted) applies.
  struct Environment {
    bool rooted = false;
  };
  static std::optional<Environment> repositoryEnvironment() { return Environment{true}; }
  static std::optional<Environment> itemEnvironment() { return std::nullopt; }

  PatternFilterDef() = default;
  explicit PatternFilterDef(std::string completePattern) : completePattern_(std::move(completePattern)) {}
  static std::shared_ptr<PatternFilterDef> withType(int32_t type);
  void configure(const std::optional<Environment>& environment);

  // A valid definition of the text, simplified; null for an invalid text.
  static std::shared_ptr<PatternFilterDef> filterDefFromString(const std::string& text,
                                                              const std::optional<Environment>& environment);
  // The valid definitions of the texts, in order.
  static std::vector<std::shared_ptr<PatternFilterDef>> filterDefsFromStrings(
      const std::vector<std::string>& texts, const std::optional<Environment>& environment);
  // One pattern per line of UTF-8 text (every Unicode line separator ends a line; no
  // trimming, no comments); empty and invalid lines are dropped. Null when the text is
  // not UTF-8.
  static std::optional<std::vector<std::shared_ptr<PatternFilterDef>>> filterDefsFromText(
      const std::string& text, const std::optional<Environment>& environment);
  // The same for a file; null when it cannot be read or is not UTF-8. The file is read
  // like a pattern file of a folder (see filterDefsFromItemFile).
  static std::optional<std::vector<std::shared_ptr<PatternFilterDef>>> filterDefsFromFile(
      const std::string& path, const std::optional<Environment>& environment);
  // A folder's pattern file, the listed `item`, opened relative to the folder's open
  // descriptor `folderFd` (its path when -1) like any captured file: no link followed,
  // only the regular file listed, never more than kMostPatternFileBytes read. Throws "IO"
  // when it cannot be read on those terms; null when it is not UTF-8.
  static constexpr uint64_t kMostPatternFileBytes = 0x100000;
  static std::optional<std::vector<std::shared_ptr<PatternFilterDef>>> filterDefsFromItemFile(
      WBFileInfo& item, int folderFd, const std::optional<Environment>& environment);
  // Checks one component text for a type; on failure fills the error.
  static bool validPattern(const std::string& pattern, int32_t type, ErrorValue* error);

  bool compile();
  bool valid() { return compile(); }
  bool compiled() const { return components_.has_value(); }
  std::optional<ErrorValue> compilationError() const;
  const std::optional<std::string>& compileFailureDescription() const { return compileFailureDescription_; }
  bool errorInPattern() const { return errorInPattern_; }
  std::string canonicalPattern();
  // Converts a complete definition with a single last pattern component of depth 0 or
  // indefinitely into the two-part form; YES when the definition is (now) two-part.
  bool simplify();
  // The filter of the items the pattern names; null (logged) for an unusable pattern.
  FilterRef filter() override;

  bool simple() const { return !completePattern_.has_value(); }
  std::string typeSuffix() const { return type_ == kRegEx ? "re" : "glob"; }
  bool rooted() const { return rooted_; }
  void setRooted(bool rooted) { rooted_ = rooted; }
  const std::optional<std::string>& completePattern() const { return completePattern_; }
  void setCompletePattern(const std::optional<std::string>& text);
  const std::optional<std::string>& anchorPath() const { return anchorPath_; }
  void setAnchorPath(const std::optional<std::string>& text);
  const std::optional<std::string>& singlePattern() const { return singlePattern_; }
  void setSinglePattern(const std::optional<std::string>& text);
  bool propagateIndefinitely() const { return depth_ == kIndefinitely; }
  void setPropagateIndefinitely(bool indefinitely);
  int32_t type() const { return type_; }
  uint64_t depth() const { return depth_; }
  uint64_t effectiveDepth() const { return effectiveDepth_; }
  bool absolute() const { return absolute_; }
  const std::optional<std::vector<std::string>>& components() const { return components_; }
  const std::set<size_t>& patternComponents() const { return patternComponents_; }

  // Editor checks: compile a copy carrying the proposed value; each field reports only
  // its own errors.
  bool validateCompletePattern(const std::string& value, std::optional<ErrorValue>* error) const;
  bool validateAnchorPath(const std::string& value, std::optional<ErrorValue>* error) const;
  bool validateSinglePattern(const std::string& value, std::optional<ErrorValue>* error) const;

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  bool isEqual(const PlistObject& other) const override;
  size_t hash() const;
  Ref copy() const override;
  std::shared_ptr<PatternFilterDef> copyDefinition() const;

 private:
  void discardCompiledState();
  bool fail(const std::string& description);
  bool compileTwoPartForm(std::string& text);
  bool compileText(const std::string& text);
  FilterRef buildFilter();

  std::optional<std::vector<std::string>> components_;
  std::set<size_t> patternComponents_;
  std::optional<std::string> compileFailureDescription_;
  bool errorInPattern_ = false;
  bool rooted_ = false;
  bool absolute_ = false;
  int32_t type_ = kGlob;
  std::optional<std::string> completePattern_;
  std::optional<std::string> anchorPath_;
  std::optional<std::string> singlePattern_;
  uint64_t depth_ = 0;
  uint64_t effectiveDepth_ = 0;
};

}  // namespace kavrell
