/*
 * Puts file names in order by two routes. The catalog order turns both names into UTF-16, derives
 * a folded key from each and compares the keys unit by unit. The browser orders hand the names to
 * a collator that the calling thread keeps for later calls, or compare sort keys made by that
 * collator. Both routes end in one tie-break on the raw bytes, and without a collator the bytes
 * alone give the order. The remaining functions are small helpers for paths, UUIDs and string
 * ends.
 */
#include "foundation/NameComparison.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "platform/Uuid.h"

namespace kavrell {

namespace {

constexpr int32_t kMaxUnits = 300;

int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// UTF-16 of the bytes, ill-formed sequences as U+FFFD.
std::vector<UChar> toUTF16(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // This first call only measures. It leaves a buffer-overflow status behind, which must be reset
  // because ICU functions return at once on a failed status. The extra element holds the
  // terminator: "café" is 5 bytes and 4 units, so 5 elements are allocated and 4 kept.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), int32_t(text.size()), 0xFFFD, nullptr, &status);
  std::vector<UChar> out(size_t(length) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), int32_t(out.size()), &length, text.data(), int32_t(text.size()), 0xFFFD, nullptr,
                       &status);
  out.resize(U_SUCCESS(status) ? size_t(length) : 0);
  return out;
}

void checkLength(const std::vector<UChar>& units, const char* method) {
  // The units are counted before decomposition, so 299 pass and 300 throw however long the key
  // becomes.
  if (int32_t(units.size()) >= kMaxUnits) {
    KLThrowAssert(method, nullptr, "HFSUnicodeString", __LINE__, "HFS Unicode string too long (%ld)",
                  long(units.size()));
  }
}

// Names that are not valid UTF-8 decode to replacement characters; when the Unicode
// order cannot tell two such names apart, their bytes decide.
int breakTie(int result, std::string_view a, std::string_view b) {
  // Two valid names that tie, such as "File" and "file", stay equal. One invalid name is enough to
  // let the bytes decide.
  if (result != 0 || a == b) return result;
  if (isValidUTF8(a) && isValidUTF8(b)) return 0;
  return sign(a.compare(b));
}

std::vector<UChar> hfsKey(const std::vector<UChar>& units) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  // Both steps can lengthen the text: a composed é becomes two units, and folding can turn one
  // unit into three. If either step fails, the units come back neither decomposed nor folded.
  std::vector<UChar> decomposed(units.size() * 4 + 4);
  int32_t length = U_SUCCESS(status) ? unorm2_normalize(nfd, units.data(), int32_t(units.size()), decomposed.data(),
                                                        int32_t(decomposed.size()), &status)
                                     : 0;
  if (U_FAILURE(status)) return units;
  std::vector<UChar> folded(size_t(length) * 3 + 4);
  int32_t foldedLength = u_strFoldCase(folded.data(), int32_t(folded.size()), decomposed.data(), length,
                                       U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return units;
  std::vector<UChar> key;
  key.reserve(size_t(foldedLength));
  for (int32_t i = 0; i < foldedLength;) {
    UChar32 c;
    int32_t start = i;
    U16_NEXT(folded.data(), i, foldedLength, c);
    // U16_NEXT has already moved i past the character, so skipping it cannot stall the loop. A
    // kept character is copied from start to i, which takes both halves of a surrogate pair.
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
    key.insert(key.end(), folded.begin() + start, folded.begin() + i);
  }
  return key;
}

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};

// Root collation ignoring case and width (secondary strength), composition-insensitive
// (normalisation on), punctuation significant, digit runs as numbers.
UCollator* nameCollator() {
  // The initialiser runs once per thread. A failed open is remembered as null, so that thread
  // stays with byte order instead of mixing two orders.
  thread_local std::unique_ptr<UCollator, CollatorCloser> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open("", &status);
    if (U_FAILURE(status)) return std::unique_ptr<UCollator, CollatorCloser>();
    ucol_setAttribute(c, UCOL_STRENGTH, UCOL_SECONDARY, &status);
    ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
    ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
    return std::unique_ptr<UCollator, CollatorCloser>(c);
  }();
  return collator.get();
}

int collate(std::string_view a, std::string_view b) {
  UCollator* collator = nameCollator();
  if (!collator) return sign(a.compare(b));
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = ucol_strcollUTF8(collator, a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), &status);
  if (U_FAILURE(status)) return sign(a.compare(b));
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

}  // namespace


int hfsExtendedCompare(std::string_view a, std::string_view b) {
  std::vector<UChar> ua = toUTF16(a);
  checkLength(ua, "-[NSString(HFSUnicodeString) hfsExtendedCompare:]");
  std::vector<UChar> ub = toUTF16(b);
  checkLength(ub, "-[NSString(HFSUnicodeString) hfsExtendedCompare:]");
  std::vector<UChar> ka = hfsKey(ua);
  std::vector<UChar> kb = hfsKey(ub);
  // The false argument selects code-unit order: a surrogate pair begins at 0xD800 to 0xDBFF and so
  // sorts before U+FF41, although its code point is higher.
  int r = sign(u_strCompare(ka.data(), int32_t(ka.size()), kb.data(), int32_t(kb.size()), false));
  return breakTie(r, a, b);
}

int filenameCompare(std::string_view a, std::string_view b) {
  // The UTF-16 text serves only to measure; collation reads the original bytes. When both names
  // are too long, the first one's length is reported.
  checkLength(toUTF16(a), "-[NSString(HFSUnicodeString) filenameCompare:]");
  checkLength(toUTF16(b), "-[NSString(HFSUnicodeString) filenameCompare:]");
  return breakTie(collate(a, b), a, b);
}

int finderLikeCompare(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  return breakTie(collate(a, b), a, b);
}

std::string finderLikeSortKey(std::string_view name) {
  UCollator* collator = nameCollator();
  if (!collator) return std::string(name);  // byte order, as collate falls back to
  std::vector<UChar> units = toUTF16(name);
  std::string key(units.size() * 4 + 16, '\0');
  for (;;) {
    // ICU returns the full length needed, terminator included, even when the buffer is too small.
    // A name of 5 units starts with 36 bytes; if 50 are needed, the buffer grows to 50 and the
    // second pass fits.
    int32_t length = ucol_getSortKey(collator, units.data(), int32_t(units.size()),
                                     reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    if (length <= int32_t(key.size())) {
      key.resize(length > 0 ? size_t(length) - 1 : 0);  // without its terminating zero
      return key;
    }
    key.resize(size_t(length));
  }
}

int finderLikeCompareKeyed(std::string_view a, std::string_view keyOfA, std::string_view b, std::string_view keyOfB) {
  if (a == b) return 0;
  // string_view compares chars as unsigned bytes, which is the order collation keys are built for.
  // Each key must come from the name passed beside it.
  return breakTie(sign(keyOfA.compare(keyOfB)), a, b);
}

std::string decarbonizedPath(const std::string& path) {
  if (path.find('/') == std::string::npos) return path;
  std::string out = path;
  for (char& c : out) {
    if (c == '/') c = ':';
  }
  return out;
}

std::string pathWithTrailingSlash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

std::string generateUUID() { return Uuid::generate().text(); }

std::string stringOfUnsignedInteger(unsigned long value) { return std::to_string(value); }

bool beginsWithString(std::string_view text, const std::optional<std::string_view>& prefix) {
  if (!prefix || prefix->empty()) return true;
  // substr stops at the end of the text, so "abc" against "abcd" compares unequal without a
  // separate length test.
  return text.substr(0, prefix->size()) == *prefix;
}

bool endsWithString(std::string_view text, const std::optional<std::string_view>& suffix) {
  if (!suffix || suffix->empty()) return true;
  // The size test must come first: with a longer suffix the subtraction would wrap around and
  // substr would throw.
  return text.size() >= suffix->size() && text.substr(text.size() - suffix->size()) == *suffix;
}

}  // namespace kavrell
