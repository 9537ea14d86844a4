#include "desktop/browser/model/SearchTextMatching.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "platform/Utf8.h"

namespace kavrell {
namespace {

// A byte that is not well-formed UTF-8 stands for itself: as a lone low surrogate
// (which no well-formed text folds to), so that it matches that same byte only.
char16_t unitOfMalformedByte(unsigned char byte) { return char16_t(0xDC00 + byte); }

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The name folded for matching, with the UTF-16 range of the original character that
// each folded unit comes from.
struct FoldedText {
  std::u16string units;
  std::vector<size_t> sourceStart;
  std::vector<size_t> sourceEnd;
};

void appendUnits(std::u16string& out, UChar32 c) {
  if (c <= 0xFFFF) {
    out.push_back(char16_t(c));
  } else {
    out.push_back(char16_t(U16_LEAD(c)));
    out.push_back(char16_t(U16_TRAIL(c)));
  }
}

// Full case folding, then the canonical decomposition of each folded character.
void foldCodePoint(UChar32 c, std::u16string& out) {
  if (c < 0x80) {
    out.push_back(char16_t(lowerAscii(char(c))));
    return;
  }
  if (U_IS_SURROGATE(c)) {  // a malformed byte
    out.push_back(char16_t(c));
    return;
  }
  UChar source[2];
  int32_t sourceLength = 0;
  U16_APPEND_UNSAFE(source, sourceLength, c);
  UChar folded[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t foldedLength = u_strFoldCase(folded, 8, source, sourceLength, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status) || foldedLength > 8) {
    std::copy(source, source + sourceLength, std::back_inserter(out));
    return;
  }
  UErrorCode nfdStatus = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(nfdStatus);
  for (int32_t i = 0; i < foldedLength;) {
    UChar32 f;
    U16_NEXT(folded, i, foldedLength, f);
    icu::UnicodeString decomposition;
    if (U_SUCCESS(nfdStatus) && nfd->getDecomposition(f, decomposition)) {
      for (int32_t k = 0; k < decomposition.length(); ++k) out.push_back(char16_t(decomposition.charAt(k)));
    } else {
      appendUnits(out, f);
    }
  }
}

// Walks the UTF-8 text one character at a time: fn(codePoint, utf16Units). A malformed
// byte is a character of its own (one unit).
template <class Fn>
void forEachCharacter(std::string_view text, Fn&& fn) {
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    size_t length = utf8CharacterLength(text, at, &codePoint);
    if (length == 0) {
      fn(UChar32(unitOfMalformedByte(static_cast<unsigned char>(text[at]))), 1);
      at += 1;
    } else {
      fn(UChar32(codePoint), codePoint > 0xFFFF ? 2 : 1);
      at += length;
    }
  }
}

FoldedText foldText(std::string_view text) {
  FoldedText folded;
  folded.units.reserve(text.size());
  size_t offset = 0;
  forEachCharacter(text, [&](UChar32 c, size_t units) {
    size_t before = folded.units.size();
    foldCodePoint(c, folded.units);
    folded.sourceStart.insert(folded.sourceStart.end(), folded.units.size() - before, offset);
    offset += units;
    folded.sourceEnd.insert(folded.sourceEnd.end(), folded.units.size() - before, offset);
  });
  return folded;
}

std::u16string foldedUnits(std::string_view text) {
  std::u16string out;
  forEachCharacter(text, [&](UChar32 c, size_t) { foldCodePoint(c, out); });
  return out;
}

// Where the characters of the text begin (and its end), as forEachCharacter cuts them.
std::vector<bool> characterBoundaries(std::string_view text) {
  std::vector<bool> boundaries(text.size() + 1, false);
  for (size_t at = 0; at < text.size();) {
    boundaries[at] = true;
    size_t length = utf8CharacterLength(text, at);
    at += length == 0 ? 1 : length;
  }
  boundaries[text.size()] = true;
  return boundaries;
}

// Byte search; where either text is not well-formed, only a match that begins and ends
// between characters counts (a malformed byte of a word never matches part of a
// character of the name).
std::optional<TextRange> findLiteral(std::string_view name, std::string_view word) {
  bool wellFormed = isValidUTF8(name) && isValidUTF8(word);
  std::vector<bool> boundaries;
  if (!wellFormed) boundaries = characterBoundaries(name);
  for (size_t from = 0;; ++from) {
    size_t at = name.find(word, from);
    if (at == std::string_view::npos) return std::nullopt;
    if (!wellFormed && !(boundaries[at] && boundaries[at + word.size()])) {
      from = at;
      continue;
    }
    size_t start = utf16Length(name, at);
    return TextRange{start, utf16Length(name, at + word.size()) - start};
  }
}

std::optional<TextRange> findAsciiIgnoringCase(std::string_view name, std::string_view word) {
  auto it = std::search(name.begin(), name.end(), word.begin(), word.end(),
                        [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
  if (it == name.end()) return std::nullopt;
  return TextRange{size_t(it - name.begin()), word.size()};
}

std::optional<TextRange> findFolded(std::string_view name, const std::u16string& word) {
  FoldedText folded = foldText(name);
  size_t at = folded.units.find(word);
  if (at == std::u16string::npos) return std::nullopt;
  size_t start = folded.sourceStart[at];
  return TextRange{start, folded.sourceEnd[at + word.size() - 1] - start};
}

}  // namespace

PreparedSearchWord PreparedSearchWord::make(std::string_view text) {
  PreparedSearchWord word;
  word.text = std::string(text);
  word.ascii = isAscii(text);
  word.folded = foldedUnits(text);
  return word;
}

size_t utf16Length(std::string_view text, size_t byteCount) {
  size_t units = 0;
  forEachCharacter(text.substr(0, byteCount), [&](UChar32, size_t n) { units += n; });
  return units;
}

std::optional<TextRange> findSearchWord(std::string_view name, const PreparedSearchWord& word, bool caseSensitive) {
  if (word.text.empty()) return std::nullopt;
  if (caseSensitive) return findLiteral(name, word.text);
  if (word.ascii && isAscii(name)) return findAsciiIgnoringCase(name, word.text);
  return findFolded(name, word.folded);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b))
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
  return foldedUnits(a) == foldedUnits(b);
}

}  // namespace kavrell
