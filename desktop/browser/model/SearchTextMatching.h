// SearchTextMatching: finding a search word in an item name, literally or ignoring case
// (Unicode full case folding, with composed and decomposed letters alike), and giving
// the place found in UTF-16 code units of the name. A byte that is not well-formed
// UTF-8 stands for itself and counts as one unit.
//
// Threads: pure functions; a prepared word is immutable and may be shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/browser/model/RepositoryViewCriteria.h"

namespace kavrell {

// A search word in the forms matching needs, made once per search text.
struct PreparedSearchWord {
  std::string text;        // as given (UTF-8)
  bool ascii = true;       // the text holds only ASCII
  std::u16string folded;   // case-folded, canonically decomposed

  static PreparedSearchWord make(std::string_view text);
};

// The first occurrence of word in name; none for an empty word.
std::optional<TextRange> findSearchWord(std::string_view name, const PreparedSearchWord& word, bool caseSensitive);

// Whether two texts are the same ignoring case (as the case-insensitive search sees them).
bool equalIgnoringCase(std::string_view a, std::string_view b);

// The UTF-16 length of the first byteCount bytes of text (malformed bytes one unit each).
size_t utf16Length(std::string_view text, size_t byteCount);

}  // namespace kavrell
