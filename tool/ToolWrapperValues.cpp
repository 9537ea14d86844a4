// The argument value parsers that several verbs share: key=value lists, flag lists,
// durations and dates, choosing an object by name or identifier, typed settings.
#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

#include "tool/ToolWrapper.h"

namespace kavrell {

// Seconds per unit, in the order s, m (minute), h, d, w, f, m (month), y. The index must agree
// with kDurationUnitLetters and with kScales in scanCalendarDuration. The last three are 14 days,
// 30.6 days and 365.25 days, so twelve months do not add up to exactly one year.
const int64_t kDurationUnitSeconds[8] = {1, 60, 3600, 86400, 604800, 1209600, 2643840, 31557600};

namespace {

// Keeps empty pieces, so the result is never empty: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece. The argument parsers below depend on this to reject stray commas.
std::vector<std::string> splitText(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  for (;;) {
    size_t end = text.find(separator, begin);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(begin));
      return pieces;
    }
    pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

std::string lowerCased(const std::string& text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return lower;
}

void skipWhitespace(TextScanner& scanner) {
  // The cast matters: std::isspace is undefined for negative values, which bytes above 127 have
  // where char is signed.
  while (!scanner.isAtEnd() && std::isspace(static_cast<unsigned char>(scanner.text[scanner.location])))
    ++scanner.location;
}

// Reads optional blanks, an optional sign and digits. On failure the location may already stand
// after the blanks, so callers that must not move it restore it themselves.
std::optional<int64_t> scanInteger(TextScanner& scanner) {
  skipWhitespace(scanner);
  size_t at = scanner.location;
  const std::string& text = scanner.text;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  size_t digitsBegin = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  if (at == digitsBegin) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data() + digitsBegin, text.data() + at, value);
  // Too many digits for 64 bits count as no number. The digits are read without their sign, so the
  // lowest value, -9223372036854775808, is refused as well.
  if (error != std::errc() || end != text.data() + at) return std::nullopt;
  scanner.location = at;
  return negative ? -value : value;
}

// Dates the clock cannot hold (before 1678 or after 2262 with nanosecond ticks) are no date.
std::optional<PlistDate> dateFromICU(UDate millis) {
  using Millis = std::chrono::duration<double, std::milli>;
  const double lowest = std::chrono::duration_cast<Millis>(PlistDate::duration::min()).count();
  const double highest = std::chrono::duration_cast<Millis>(PlistDate::duration::max()).count();
  // The bounds are rounded to doubles: keep a second away from them.
  if (!(millis > lowest + 1000 && millis < highest - 1000)) return std::nullopt;
  // Reached only within the bounds, because casting a double that does not fit the clock's ticks
  // is undefined. A NaN makes the comparison above false and is turned away with the rest.
  return PlistDate(std::chrono::duration_cast<PlistDate::duration>(Millis(millis)));
}

UDate icuFromDate(PlistDate date) {
  return std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
}

// Parses the whole text with the pattern; fields the pattern lacks come from now.
std::optional<PlistDate> parseWithFormat(icu::SimpleDateFormat& format, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  // Works on a copy, so fields set by one attempt do not carry over into the next pattern tried
  // with the same format.
  std::unique_ptr<icu::Calendar> calendar(format.getCalendar()->clone());
  calendar->setTime(icu::Calendar::getNow(), status);
  if (U_FAILURE(status)) return std::nullopt;
  // The date comes from now where the text lacks it; a time of day the text leaves out
  // is the start of its hour, minute or second, not the current one.
  for (UCalendarDateFields field : {UCAL_HOUR_OF_DAY, UCAL_HOUR, UCAL_AM_PM, UCAL_MINUTE, UCAL_SECOND, UCAL_MILLISECOND})
    calendar->clear(field);
  icu::ParsePosition position(0);
  format.parse(text, *calendar, position);
  // A match of only the beginning is no match; without the length check "05-01T12:30Zjunk" would
  // pass as a date.
  if (position.getErrorIndex() != -1 || position.getIndex() != text.length()) return std::nullopt;
  UDate parsed = calendar->getTime(status);
  // Both callers switch leniency off, so impossible dates such as 30 February fail here instead of
  // rolling over into March.
  if (U_FAILURE(status)) return std::nullopt;
  return dateFromICU(parsed);
}

// Replaces U+202F and U+00A0. It is applied to the pattern as well as to the user's text, since
// the two must agree for a literal blank to match.
icu::UnicodeString withPlainSpaces(icu::UnicodeString text) {
  text.findAndReplace(icu::UnicodeString(char16_t(0x202F)), icu::UnicodeString(" "));
  text.findAndReplace(icu::UnicodeString(char16_t(0x00A0)), icu::UnicodeString(" "));
  return text;
}

std::optional<PlistDate> parseFixedForms(const icu::UnicodeString& text) {
  static const char* const kBases[] = {
      "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'",
      "yyyy'-'MM'-'dd'T'HH':'mm'Z'",
      "MM'-'dd'T'HH':'mm':'ss'Z'",
      "MM'-'dd'T'HH':'mm'Z'",
  };
  // Ways of writing a zone after the literal Z. With the empty one the Z ends the text and the
  // format's own zone, UTC, applies; otherwise the zone that was read decides.
  static const char* const kZones[] = {"", "zzz", "ZZZ", "ZZZZ", "XX", "ZZZZZ"};
  UErrorCode status = U_ZERO_ERROR;
  // A fixed locale, so these forms read alike whatever the user's settings.
  icu::SimpleDateFormat format(icu::UnicodeString("yyyy"), icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status)) return std::nullopt;
  format.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  format.setLenient(false);
  // Strict: a form whose closing letter is missing from the text does not match.
  format.setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
  format.setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
  // The scanner forgives a closing literal that the text lacks: the bare forms need the Z.
  bool endsWithZ = text.endsWith(icu::UnicodeString("Z"));
  // The first match wins. For "05-01T12:30Z" the two forms with a year fail, the third lacks its
  // seconds, and the fourth gives 1 May of the current year at 12:30 UTC.
  for (const char* base : kBases) {
    for (const char* zone : kZones) {
      if (*zone == '\0' && !endsWithZ) continue;
      format.applyPattern(icu::UnicodeString(base) + icu::UnicodeString(zone));
      if (auto date = parseWithFormat(format, text)) return date;
    }
  }
  return std::nullopt;
}

std::optional<PlistDate> parseLocalizedForms(const icu::UnicodeString& text) {
  // Year, day and time parts are combined into skeletons, 3 x 6 x 6 = 108 in all, from the fullest
  // to the barest. An empty part leaves that field out, so "HHmm" alone means a time today. The
  // order decides when a text fits several patterns.
  static const char* const kYears[] = {"yyyy", "yy", ""};
  static const char* const kDays[] = {"MMMMdd", "MMMdd", "MMdd", "EEEE", "EEE", ""};
  static const char* const kTimes[] = {"hhmmss", "HHmmss", "hhmm", "HHmm", "hh", "HH"};
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale& locale = icu::Locale::getDefault();
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return std::nullopt;
  icu::SimpleDateFormat format(icu::UnicodeString("yyyy"), locale, status);
  if (U_FAILURE(status)) return std::nullopt;
  // Unlike the fixed forms, these are read in the user's own time zone.
  format.adoptTimeZone(icu::TimeZone::createDefault());
  format.setLenient(false);
  format.setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
  format.setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
  // Locales put no-break spaces in their patterns (before AM/PM, say); users type blanks.
  icu::UnicodeString plain = withPlainSpaces(text);
  for (const char* year : kYears) {
    for (const char* day : kDays) {
      for (const char* time : kTimes) {
        icu::UnicodeString skeleton = icu::UnicodeString(year) + day + time;
        // ICU calls do nothing when handed a status that already holds a failure, so one bad
        // skeleton would otherwise disable all that follow.
        status = U_ZERO_ERROR;
        // The generator turns a skeleton such as "yyyyMMddHHmm" into the locale's own field order
        // and separators.
        icu::UnicodeString pattern = generator->getBestPattern(skeleton, status);
        if (U_FAILURE(status)) continue;
        format.applyPattern(withPlainSpaces(pattern));
        if (auto date = parseWithFormat(format, plain)) return date;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Free functions

std::string removeAllWhitespace(const std::string& text) {
  std::string kept;
  // U8_NEXT is used with 32-bit indexes here, so text beyond the 32-bit limit is not read.
  int32_t length = int32_t(std::min<size_t>(text.size(), size_t(std::numeric_limits<int32_t>::max())));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t at = 0;
  while (at < length) {
    int32_t begin = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // A malformed byte sequence gives a negative c and is kept as it is; only valid whitespace
    // characters are dropped, including those outside ASCII.
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    kept.append(text, size_t(begin), size_t(at - begin));
  }
  return kept;
}

std::optional<DurationUnits> scanDurationUnits(TextScanner& scanner, int firstUnit, int unitCount) {
  // Any failure puts the location back here, so a caller can try another reading of the same text.
  size_t saved = scanner.location;
  auto fail = [&]() -> std::optional<DurationUnits> {
    scanner.location = saved;
    return std::nullopt;
  };
  // The units allowed are a window into kDurationUnitLetters, cut off at its end. An empty window
  // or a negative start matches nothing.
  int last = std::min(firstUnit + unitCount, int(std::strlen(kDurationUnitLetters)));
  if (firstUnit < 0 || firstUnit >= last) return fail();
  std::string letters(kDurationUnitLetters + firstUnit, kDurationUnitLetters + last);
  std::optional<int64_t> count = scanInteger(scanner);
  if (!count) return fail();
  skipWhitespace(scanner);
  // Exactly one unit letter must follow the number, blanks between them allowed: "5 m" passes,
  // "5mh" does not. A letter outside the window merely ends the run, so whatever follows is left
  // for the caller to check.
  size_t runBegin = scanner.location;
  while (!scanner.isAtEnd() && letters.find(scanner.text[scanner.location]) != std::string::npos) ++scanner.location;
  if (scanner.location - runBegin != 1) return fail();
  // The search finds the first m in the window. With firstUnit 0 that is the minute; m means month
  // only when the window starts after the minute.
  int unit = int(letters.find(scanner.text[runBegin])) + firstUnit;
  return DurationUnits{*count, unit};
}

std::optional<int64_t> scanTimeInterval(TextScanner& scanner, int firstUnit, int unitCount) {
  size_t saved = scanner.location;
  std::optional<DurationUnits> units = scanDurationUnits(scanner, firstUnit, unitCount);
  if (!units) return std::nullopt;
  int64_t seconds = 0;
  // For "2h" this is 2 x 3600 = 7200. The scan has already moved the location by now, so an
  // overflow has to put it back.
  if (__builtin_mul_overflow(units->count, kDurationUnitSeconds[units->unitIndex], &seconds)) {
    scanner.location = saved;
    return std::nullopt;
  }
  return seconds;
}

std::optional<CalendarDuration> scanCalendarDuration(TextScanner& scanner, int firstUnit, int unitCount) {
  // Scale codes of the units s, m (minute), h, d, w, f, m (month), y.
  static const unsigned kScales[8] = {0, 0, 1, 2, 3, 3, 4, 5};
  size_t saved = scanner.location;
  std::optional<DurationUnits> units = scanDurationUnits(scanner, firstUnit, unitCount);
  if (!units) return std::nullopt;
  CalendarDuration duration{units->count, kScales[units->unitIndex]};
  // There is no scale for f (index 5): it takes the week's code, 3, with the count doubled, so
  // "3f" becomes 6 at scale 3.
  if (units->unitIndex == 5 && __builtin_mul_overflow(duration.count, int64_t(2), &duration.count)) {
    scanner.location = saved;
    return std::nullopt;
  }
  return duration;
}

std::optional<size_t> scanKeywordIndex(TextScanner& scanner, const std::vector<std::string>& keywords) {
  size_t saved = scanner.location;
  skipWhitespace(scanner);
  // The first keyword in the list that the text starts with wins, ignoring case. Nothing is
  // checked after it, so a keyword that begins another one must be listed after the longer one.
  // Empty keywords are passed over because they would match anywhere.
  for (size_t index = 0; index < keywords.size(); ++index) {
    const std::string& keyword = keywords[index];
    if (keyword.empty() || scanner.text.size() - scanner.location < keyword.size()) continue;
    if (::strncasecmp(scanner.text.c_str() + scanner.location, keyword.c_str(), keyword.size()) == 0) {
      scanner.location += keyword.size();
      return index;
    }
  }
  scanner.location = saved;
  return std::nullopt;
}

std::optional<PlistDate> parseAbsoluteDate(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  if (unicode.isEmpty()) return std::nullopt;
  // The fixed forms go first, so a text in one of them means the same in every locale.
  if (auto date = parseFixedForms(unicode)) return date;
  return parseLocalizedForms(unicode);
}

PlistDictionary typedSettingsDictionary(const std::map<std::string, std::string>& values) {
  PlistDictionary typed;
  for (const auto& [key, value] : values) {
    std::string lower = lowerCased(value);
    if (lower == "yes" || lower == "true") {
      typed[key] = PlistValue(true);
      continue;
    }
    if (lower == "no" || lower == "false") {
      typed[key] = PlistValue(false);
      continue;
    }
    // Without a digit the value stays text; the real-number parser would otherwise turn words such
    // as "inf" and "nan" into numbers.
    bool holdsDigit = std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (holdsDigit) {
      const char* begin = value.data();
      const char* end = value.data() + value.size();
      // std::from_chars does not accept a leading plus sign, so it is stepped over.
      const char* numberBegin = begin != end && *begin == '+' ? begin + 1 : begin;
      int64_t integer = 0;
      auto asInteger = std::from_chars(numberBegin, end, integer);
      // The whole value must be used up: "42" is an integer, "1.5" and "1e3" fall through to the
      // real number, and "12abc" stays text. An integer too large for 64 bits also falls through
      // and becomes a real.
      if (asInteger.ec == std::errc() && asInteger.ptr == end) {
        typed[key] = PlistValue(integer);
        continue;
      }
      double real = 0;
      auto asReal = std::from_chars(numberBegin, end, real, std::chars_format::general);
      if (asReal.ec == std::errc() && asReal.ptr == end) {
        typed[key] = PlistValue(real);
        continue;
      }
    }
    typed[key] = PlistValue(value);
  }
  return typed;
}

// IdentifiableDictionary

std::string IdentifiableDictionary::identifiableName() const {
  auto found = dictionary_.find("title");
  // A missing title or one that is not a string gives an empty name, which
  // findIdentifiableObjectIn cannot match.
  return found != dictionary_.end() && found->second.isString() ? *found->second.string() : std::string();
}

std::string IdentifiableDictionary::identifiableID() const {
  auto found = dictionary_.find("uuid");
  return found != dictionary_.end() && found->second.isString() ? *found->second.string() : std::string();
}

// Methods of ToolWrapper

std::map<std::string, std::string> ToolWrapper::parseDictionaryArgument(const std::string& argument,
                                                                        const std::vector<std::string>& knownKeys) {
  std::map<std::string, std::string> values;
  // Whitespace goes first, even inside values, so "a = x y" is read as "a=xy". An empty argument
  // or a trailing comma leaves an empty piece, which is refused below.
  for (const std::string& piece : splitText(removeAllWhitespace(argument), ',')) {
    std::vector<std::string> parts = splitText(piece, '=');
    // "a=" is accepted with an empty value, while "a" and "a=b=c" are not. invalidArgument ends
    // the process, so nothing after it runs.
    if (parts.size() != 2) invalidArgument(argument, "expected key=value,... encountered '" + piece + "'");
    if (std::find(knownKeys.begin(), knownKeys.end(), parts[0]) == knownKeys.end())
      invalidArgument(argument, "unrecognized key '" + parts[0] + "'");
    // A repeated key keeps its last value.
    values[parts[0]] = parts[1];
  }
  return values;
}

std::map<std::string, bool> ToolWrapper::parseFlagsArgument(const std::string& argument,
                                                           const std::vector<std::string>& knownFlags) {
  std::map<std::string, bool> flags;
  for (const std::string& piece : splitText(removeAllWhitespace(argument), ',')) {
    // A bare name switches its flag on like "+": "a,+b,-c" gives a and b true and c false. A flag
    // given twice keeps its last setting.
    bool on = true;
    std::string name = piece;
    if (!name.empty() && (name[0] == '-' || name[0] == '+')) {
      on = name[0] == '+';
      name.erase(0, 1);
    }
    name = lowerCased(name);
    // The typed name has been lowered but knownFlags is compared as it stands, so callers must
    // list their flags in lower case.
    if (name.empty() || std::find(knownFlags.begin(), knownFlags.end(), name) == knownFlags.end()) {
      std::vector<std::string> sorted = knownFlags;
      // Sorts a copy for the message, leaving the caller's list in its order.
      std::sort(sorted.begin(), sorted.end(),
                [](const std::string& a, const std::string& b) { return lowerCased(a) < lowerCased(b); });
      std::string valid;
      for (const std::string& flag : sorted) valid += (valid.empty() ? "" : ",") + flag;
      invalidArgument(argument, "unrecognized flag '" + piece + "'. Valid flags are " + valid + ".");
    }
    flags[name] = on;
  }
  return flags;
}

PlistDate ToolWrapper::parseDateArg(const std::string& argument) {
  TextScanner scanner(argument);
  // Allows the units s to f. The interval counts only if nothing but blanks follows: "2d" is
  // 172800 seconds, while "5 days" scans as 5 d with "ays" left over and goes on to the date
  // forms.
  if (std::optional<int64_t> seconds = scanTimeInterval(scanner, 0, 6)) {
    skipWhitespace(scanner);
    if (scanner.isAtEnd()) {
      // The clock counts nanoseconds in 64 bits: about 292 years either way of 1970.
      const PlistDate now = std::chrono::system_clock::now();
      auto secondsOf = [](PlistDate date) {
        return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
      };
      // Checked before adding, because the sum is made in the clock's ticks and could overflow.
      // Both bounds allow for the 31 seconds added in the return below and keep one second spare
      // for the truncation to whole seconds.
      const int64_t later = secondsOf(PlistDate::max()) - secondsOf(now) - 32;
      const int64_t earlier = secondsOf(PlistDate::min()) - secondsOf(now) - 30;
      if (*seconds >= later || *seconds <= earlier) invalidArgument(argument, "time is out of range");
      return now + std::chrono::seconds(*seconds + 31);
    }
  }
  if (std::optional<PlistDate> date = parseAbsoluteDate(argument)) {
    // The present moment counts as past too. A date typed without a year takes the current one, so
    // a day already gone this year is refused, not moved to the next.
    if (*date <= std::chrono::system_clock::now()) invalidArgument(argument, "time is in the past");
    return *date;
  }
  // Reached when neither reading fits; as invalidArgument does not come back, no value is returned
  // here.
  invalidArgument(argument, wholeCommand() +
                                " understands: <n>[s|m|h|d|w] | [yyyy-]mm-ddThh:mm[:ss]Z[zzzz] (UTC, or the zone after the Z) | most "
                                "localized dates");
}

std::string ToolWrapper::prettyDate(PlistDate date) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  // Gives the time twice: first in UTC in a fixed layout, then in parentheses in the default
  // locale and zone.
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char fixed[40];
  std::strftime(fixed, sizeof fixed, "%Y-%m-%d %H:%M:%S +0000", &utc);
  std::string local;
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort));
  // If ICU cannot supply a format the parentheses stay empty and the UTC part is still returned.
  if (format) {
    icu::UnicodeString text;
    format->format(icuFromDate(date), text);
    text.toUTF8String(local);
  }
  return std::string(fixed) + " (" + local + ")";
}

std::shared_ptr<IdentifableObject> ToolWrapper::findIdentifiableObjectIn(
    const std::vector<std::shared_ptr<IdentifableObject>>& objects, const std::string& pattern) {
  // A lone underscore means "the only one there is" and finds nothing when there are none or
  // several.
  if (pattern == "_") return objects.size() == 1 ? objects.front() : nullptr;
  // One character (or none) is too little to choose by.
  if (icu::UnicodeString::fromUTF8(pattern).length() <= 1) return nullptr;
  std::string lowerPattern = lowerCased(pattern);
  // A leading underscore asks for the end of an identifier: "_3f" finds one ending in "3f". The
  // whole pattern, underscore included, is still tried as the start of a name.
  std::string suffix = pattern[0] == '_' ? lowerCased(pattern.substr(1)) : std::string();
  // The first object in list order that passes any test is returned, without looking for a better
  // one further on. An early name that merely starts with the pattern therefore beats a later
  // exact identifier.
  for (const auto& object : objects) {
    if (!object) continue;
    std::string name = lowerCased(object->identifiableName());
    std::string identifier = lowerCased(object->identifiableID());
    if (name.size() >= lowerPattern.size() && name.compare(0, lowerPattern.size(), lowerPattern) == 0) return object;
    if (identifier == lowerPattern) return object;
    if (pattern[0] == '_' && identifier.size() >= suffix.size() &&
        identifier.compare(identifier.size() - suffix.size(), suffix.size(), suffix) == 0)
      return object;
  }
  return nullptr;
}

}  // namespace kavrell
