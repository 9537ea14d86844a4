// ItemNameBreaking: where the icon view breaks a name that is too wide for one line into
// two. Prefers the last boundary that leaves a second line that fits: before an
// extension's ".", after white space, between letters or digits and other characters,
// or before an upper-case letter that follows a lower-case one (camel case). A name
// with no such boundary breaks where it overflows. The second line is truncated in the
// middle by the caller when it is still too wide.
//
// Measures come from a callback, so the rule is tested without fonts. Threads: pure.
#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace kavrell {

// The width of the characters [begin, end) of the name laid out as one line (UTF-16
// indexes, as QString counts them); width(0, i) is the offset of character i.
using NameRangeWidth = std::function<double(qsizetype begin, qsizetype end)>;

// The index where the second line starts for a name wider than the box: the first line
// is [0, index) and keeps any white space before the break; the second [index, size).
// None when only white space would be left for the second line: then the whole name is
// drawn as one line.
std::optional<qsizetype> ItemNameBreakIndex(const QString& name, double boxWidth, const NameRangeWidth& width);

}  // namespace kavrell
