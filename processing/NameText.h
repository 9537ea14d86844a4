// NameText: the forms in which item names meet ICU and the system's glob matcher.
// Names are raw bytes; ICU works on UTF-16, so a name is decoded losslessly first:
// well-formed UTF-8 as itself, every byte of a malformed sequence as the lone
// surrogate U+DC00 + byte. Well-formed UTF-8 never decodes to a lone surrogate, so
// two different names never decode alike and never match alike.
//
// Threads: every function may be called from any thread.
#pragma once

#include <unicode/utypes.h>

#include <string>
#include <string_view>

namespace kavrell {

using UString = std::u16string;

// The lossless UTF-16 form of a name.
UString losslessUTF16(std::string_view text);
// Whether two names are equal: canonically equivalent, and with caseInsensitive also
// under full Unicode case folding.
bool namesEqual(std::string_view a, std::string_view b, bool caseInsensitive);
// fnmatch of the pattern against the name with the flags, in the C.UTF-8 locale so that
// case folding covers non-ASCII letters. Answers fnmatch's result (0 match, FNM_NOMATCH,
// other values an error).
int globMatch(const std::string& pattern, const std::string& name, int flags);

}  // namespace kavrell
