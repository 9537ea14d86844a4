#include "processing/MatchingItemFilter.h"

#include <fnmatch.h>
#include <unicode/uregex.h>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"
#include "processing/CatalogProcessor.h"
#include "processing/NameText.h"
#include "processing/PatternFilterDef.h"

namespace kavrell {

// ---- MatchingItemFilter ----

bool MatchingItemFilter::matchesName(const std::string&) { return false; }

FilterRef MatchingItemFilter::prepareForDirectory(const std::shared_ptr<WBDirectory>& directory) {
  bool volumeCaseSensitive = caseSensitive_;
  try {
    if (auto volume = directory->volumeInfo()) volumeCaseSensitive = volume->isCaseSensitive();
  } catch (const KLException&) {
    return self();  // the volume cannot be told: keep the filter as it is
  }
  if (volumeCaseSensitive == caseSensitive_) return self();
  auto changed = copy();
  changed->setCaseSensitive(volumeCaseSensitive);
  return changed;
}

// ---- NamedItemFilter ----

FilterRef NamedItemFilter::filterWithName(const std::string& name, uint64_t options) {
  FilterRef filter = filterWithName(name);
  if (options & kRooted) filter = DepthFilter::rootedFilter(filter);
  return filter;
}

void NamedItemFilter::setCaseSensitive(bool caseSensitive) {
  MatchingItemFilter::setCaseSensitive(caseSensitive);
  compareOptions_ = caseSensitive ? 0 : kCaseInsensitive;
}

bool NamedItemFilter::matchesName(const std::string& name) {
  return namesEqual(name_, name, (compareOptions_ & kCaseInsensitive) != 0);
}

std::shared_ptr<MatchingItemFilter> NamedItemFilter::copy() const {
  auto other = std::make_shared<NamedItemFilter>(name_);
  other->setCaseSensitive(caseSensitive());
  other->compareOptions_ = compareOptions_;
  return other;
}

std::string NamedItemFilter::description() const { return "Name(" + name_ + ")"; }

// ---- SubdirectoryEqualsNameFilter ----

FilterRef SubdirectoryEqualsNameFilter::filterWithName(const std::string& name, uint64_t options) {
  FilterRef filter = std::make_shared<SubdirectoryEqualsNameFilter>(name);
  if (options & kRooted) filter = DepthFilter::rootedFilter(filter);
  if (options & kContents) {
    FilterRef nested = (options & kContentsMatchNothing) ? NothingFilter::filter() : EverythingFilter::filter();
    filter = NestedFilter::filterWithConditionFilter(filter, nested);
  }
  return filter;
}

std::shared_ptr<MatchingItemFilter> SubdirectoryEqualsNameFilter::copy() const {
  auto other = std::make_shared<SubdirectoryEqualsNameFilter>(name_);
  other->setCaseSensitive(caseSensitive());
  other->compareOptions_ = compareOptions_;
  return other;
}

std::string SubdirectoryEqualsNameFilter::description() const { return "Folder(" + name_ + ")"; }

// ---- GlobItemFilter ----

FilterRef GlobItemFilter::filterWithPattern(const std::string& pattern) {
  ErrorValue error;
  if (!PatternFilterDef::validPattern(pattern, PatternFilterDef::kGlob, &error)) {
    throw KLException(KLException::Syntax, "invalid glob pattern").setError(&error);
  }
  if (pattern == "*") return EverythingFilter::filter();
  return std::make_shared<GlobItemFilter>(pattern);
}

void GlobItemFilter::setCaseSensitive(bool caseSensitive) {
  MatchingItemFilter::setCaseSensitive(caseSensitive);
  matchCaseFlags_ = caseSensitive ? 0 : kMatchCaseFold;
}

bool GlobItemFilter::matchesName(const std::string& name) {
  return globMatch(globPattern_, name, matchCaseFlags_ | kMatchPeriod) == 0;
}

std::shared_ptr<MatchingItemFilter> GlobItemFilter::copy() const {
  auto other = std::make_shared<GlobItemFilter>(globPattern_);
  other->setCaseSensitive(caseSensitive());
  other->matchCaseFlags_ = matchCaseFlags_;
  return other;
}

// ---- RegExItemFilter ----

URegularExpression* RegExItemFilter::compile(const std::string& pattern, bool caseSensitive, std::string* error) {
  UString text = losslessUTF16(pattern);
  uint32_t flags = UREGEX_DOTALL | UREGEX_UWORD | (caseSensitive ? 0 : UREGEX_CASE_INSENSITIVE);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  URegularExpression* expression = uregex_open(reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()),
                                               flags, &parseError, &status);
  if (U_SUCCESS(status)) uregex_setTimeLimit(expression, kMatchTimeLimit, &status);
  if (U_FAILURE(status)) {
    if (expression) uregex_close(expression);
    if (error) {
      *error = std::string(u_errorName(status)) + " at offset " + std::to_string(parseError.offset);
    }
    return nullptr;
  }
  return expression;
}

RegExItemFilter::RegExItemFilter(std::string pattern, bool caseSensitive) : pattern_(std::move(pattern)) {
  MatchingItemFilter::setCaseSensitive(caseSensitive);
  std::string error;
  expression_ = compile(pattern_, caseSensitive, &error);
  if (!expression_) {
    throw KLException(KLException::Bug, "invalid regex pattern").setDetail(error, "error").setDetail(pattern_,
                                                                                                      "pattern");
  }
}

RegExItemFilter::~RegExItemFilter() {
  if (expression_) uregex_close(expression_);
}

FilterRef RegExItemFilter::filterWithPattern(const std::string& pattern) {
  return std::make_shared<RegExItemFilter>(pattern, false);
}

void RegExItemFilter::setCaseSensitive(bool caseSensitive) {
  if (caseSensitive == this->caseSensitive()) return;
  std::string error;
  URegularExpression* recompiled = compile(pattern_, caseSensitive, &error);
  if (!recompiled) return;  // it compiled once with the other case option; keep that one
  uregex_close(expression_);
  expression_ = recompiled;
  MatchingItemFilter::setCaseSensitive(caseSensitive);
}

bool RegExItemFilter::matchesName(const std::string& name) {
  UString text = losslessUTF16(name);
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(expression_, reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()), &status);
  UBool found = U_SUCCESS(status) ? uregex_find(expression_, 0, &status) : false;
  bool timedOut = status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW;
  // The matcher keeps no pointer to the text past this call.
  UErrorCode reset = U_ZERO_ERROR;
  uregex_setText(expression_, u"", 0, &reset);
  if (timedOut) {
    reportTimeOut(name);
    return false;
  }
  return found != 0;
}

void RegExItemFilter::reportTimeOut(const std::string& name) const {
  LogLine line;
  if (auto processor = CatalogProcessor::activeProcessor()) line = processor->generalProblemLogLineForItem(nullptr);
  LogLine problem = Logr::log(kLogCaution, line, "Pattern took too long to match");
  Logr::log(kLogDetails, problem, "pattern", PlistValue(pattern_));
  Logr::log(kLogDetails, problem, "name", PlistValue(name));
}

std::shared_ptr<MatchingItemFilter> RegExItemFilter::copy() const {
  return std::make_shared<RegExItemFilter>(pattern_, caseSensitive());
}

}  // namespace kavrell
