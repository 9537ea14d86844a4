// Fuzz target: the value scanners of the tool's arguments (durations, keywords, dates,
// typed settings, choosing by name) over any text. A scanner either succeeds within the
// text or fails with its position unchanged; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tool/ToolWrapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size == 0) return 0;
  int first = data[0] % 8;
  int count = (data[0] >> 3) % 9;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)removeAllWhitespace(text);
  TextScanner durations(text);
  if (!scanDurationUnits(durations, first, count) && durations.location != 0) std::abort();
  if (durations.location > text.size()) std::abort();
  TextScanner calendar(text);
  if (auto duration = scanCalendarDuration(calendar, first, count); duration && duration->scale > 5) std::abort();
  TextScanner seconds(text);
  (void)scanTimeInterval(seconds, first, count);
  TextScanner keywords(text);
  if (!scanKeywordIndex(keywords, {"hold", "resume", ""}) && keywords.location != 0) std::abort();
  if (text.size() < 200) (void)parseAbsoluteDate(text);
  (void)typedSettingsDictionary({{"key", text}});
  std::vector<std::shared_ptr<IdentifableObject>> objects = {
      std::make_shared<IdentifiableDictionary>(PlistDictionary{{"title", PlistValue(text)}}),
      std::make_shared<IdentifiableDictionary>(PlistDictionary{{"uuid", PlistValue(std::string("AB-12"))}})};
  (void)ToolWrapper::findIdentifiableObjectIn(objects, text);
  return 0;
}
