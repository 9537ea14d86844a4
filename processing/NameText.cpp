/*
 * Compares and matches item names that may hold malformed UTF-8. namesEqual decodes both names to
 * UTF-16, normalizes them with ICU and compares the results, folding case in between if asked.
 * globMatch leaves the bytes alone and calls fnmatch under a UTF-8 locale.
 */
#include "processing/NameText.h"

#include <fnmatch.h>
#include <locale.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <vector>

#include "platform/Utf8.h"

namespace kavrell {

UString losslessUTF16(std::string_view text) {
  UString out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    uint32_t codePoint = 0;
    size_t length = utf8CharacterLength(text, at, &codePoint);
    if (length == 0) {
      // A malformed byte 0xFF becomes 0xDCFF. Only one byte is consumed, so decoding resumes at
      // the very next one.
      out.push_back(char16_t(0xDC00 + uint8_t(text[at])));
      ++at;
      continue;
    }
    // Beyond the BMP a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into 0xD83D
    // and 0xDE00.
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      out.push_back(char16_t(0xD800 + (codePoint >> 10)));
      out.push_back(char16_t(0xDC00 + (codePoint & 0x3FF)));
    } else {
      out.push_back(char16_t(codePoint));
    }
    at += length;
  }
  return out;
}

namespace {

UString normalizedNFC(const UString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return text;
  // Normalizing can lengthen the text. Should the buffer still be too small, ICU reports a failure
  // and the text comes back unchanged.
  std::vector<UChar> out(text.size() * 3 + 8);
  int32_t length = unorm2_normalize(nfc, reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()),
                                    out.data(), int32_t(out.size()), &status);
  if (U_FAILURE(status)) return text;
  return UString(reinterpret_cast<const char16_t*>(out.data()), size_t(length));
}

UString folded(const UString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> out(text.size() * 3 + 8);
  int32_t length = u_strFoldCase(out.data(), int32_t(out.size()), reinterpret_cast<const UChar*>(text.data()),
                                 int32_t(text.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return text;
  return UString(reinterpret_cast<const char16_t*>(out.data()), size_t(length));
}

locale_t utf8Locale() {
  // Made once and kept for the life of the process. If it cannot be made, globMatch runs in the
  // caller's current locale.
  static locale_t locale = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  return locale;
}

}  // namespace

bool namesEqual(std::string_view a, std::string_view b, bool caseInsensitive) {
  if (a == b) return true;
  UString ua = normalizedNFC(losslessUTF16(a));
  UString ub = normalizedNFC(losslessUTF16(b));
  if (caseInsensitive) {
    // Folding can leave text that is no longer in NFC, so it is normalized a second time.
    ua = normalizedNFC(folded(ua));
    ub = normalizedNFC(folded(ub));
  }
  return ua == ub;
}

int globMatch(const std::string& pattern, const std::string& name, int flags) {
  locale_t locale = utf8Locale();
  // uselocale affects the calling thread alone, and the previous locale is put back before
  // returning.
  locale_t previous = locale ? uselocale(locale) : nullptr;
  int result = fnmatch(pattern.c_str(), name.c_str(), flags);
  if (previous) uselocale(previous);
  return result;
}

}  // namespace kavrell
