// PatternMeaning: what a folder's exclusion pattern will match, in words, for the answer
// of "captureprefs excluding": a text without "//" is a literal path ("*.part" names the
// one item called "*.part" in the folder), "//" switches to patterns, and the depth says
// how far below the folder the last part reaches. A name that looks like a glob is given
// the forms that match it as a pattern. Stateless.
#pragma once

#include <string>

namespace kavrell {

class PatternFilterDef;

// The meaning of a valid definition (compiled here), as one clause: "matches ...".
std::string patternMeaning(PatternFilterDef& definition);

}  // namespace kavrell
