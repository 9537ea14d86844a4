/*
 * Describes an exclusion pattern in words after compiling it. The last part says what matches, the
 * earlier parts say in which folders, and the depth and a hint close the sentence. The parts are
 * read only once compile has succeeded.
 */
#include "tool/PatternMeaning.h"

#include <vector>

#include "processing/PatternFilterDef.h"

namespace kavrell {

namespace {

bool looksLikeGlob(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

std::string partText(const PatternFilterDef& definition, size_t index) {
  const std::string& text = (*definition.components())[index];
  // patternComponents holds the indexes of the parts that are patterns; the rest are literal names
  // and are quoted.
  if (definition.patternComponents().count(index) == 0) return "\"" + text + "\"";
  return definition.type() == PatternFilterDef::kRegEx ? "names matching the regular expression /" + text + "/"
                                                        : "names matching the glob " + text;
}

std::string reachText(uint64_t depth) {
  if (depth == 0) return "";
  // Tested before the number is printed, or the marker would appear as a count of levels.
  if (depth == PatternFilterDef::kIndefinitely) return ", at any depth below";
  return ", and up to " + std::to_string(depth) + (depth == 1 ? " level" : " levels") + " below";
}

std::string literalHint(const PatternFilterDef& definition) {
  const std::vector<std::string>& parts = *definition.components();
  // The hint is for a single literal name with a glob character, such as "*.part".
  if (parts.size() != 1 || !definition.patternComponents().empty() || !looksLikeGlob(parts[0])) return "";
  return " (a name, not a pattern: //" + parts[0] + " matches it as a glob in the folder, //" + parts[0] +
         "/+ at any depth)";
}

}  // namespace

std::string patternMeaning(PatternFilterDef& definition) {
  if (!definition.compile() || !definition.components()) return "matches nothing (invalid pattern)";
  const std::vector<std::string>& parts = *definition.components();
  const size_t last = parts.size() - 1;
  std::string where = definition.absolute() ? "the top of the capture" : "the folder";
  // Wraps from the outside in: parts a, b and c in a relative pattern give the folders of "b" in
  // the folders of "a" in the folder.
  for (size_t i = 0; i < last; ++i) where = "the folders of " + partText(definition, i) + " in " + where;
  const bool literalLast = definition.patternComponents().count(last) == 0;
  std::string text = literalLast ? "matches the item named " + partText(definition, last)
                                 : "matches the items with " + partText(definition, last);
  return text + " in " + where + reachText(definition.depth()) + literalHint(definition);
}

}  // namespace kavrell
