// Fuzz target: what the view criteria take from outside — a stored view state or
// properties (a property list from the window's state file) and a search text matched
// against archive names of any bytes. Nothing may crash; stored state must read back to
// itself; every range must lie inside the name (UTF-16 units), one per word when every
// word must match.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/SearchTextMatching.h"
#include "platform/PropertyList.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void checkStoredState(const kavrell::PlistData& bytes) {
  using namespace kavrell;
  PlistValue value;
  try {
    value = propertyListFromData(bytes);
  } catch (const std::exception&) {
    return;
  }
  RepositoryViewCriteria criteria;
  criteria.setPersistentViewState(value);
  criteria.setProperties(value);
  PlistValue state = criteria.persistentViewState();
  PlistDictionary properties = criteria.properties();
  RepositoryViewCriteria again;
  again.setProperties(properties);
  again.setPersistentViewState(state);
  if (again.persistentViewState() != state) fail("view state changed by reading it back");
  if (again.properties() != properties) fail("properties changed by reading them back");
}

void checkSearch(std::string_view input) {
  using namespace kavrell;
  if (input.empty()) return;
  uint8_t flags = uint8_t(input.front());
  input.remove_prefix(1);
  size_t split = input.find('\0');
  std::string_view search = input.substr(0, split);
  std::string_view name = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  RepositoryViewCriteria criteria;
  criteria.setSearchMode(flags % 4);
  criteria.setSearchCaseSensitive(flags & 4);
  criteria.setSearchString(search);
  std::vector<TextRange> ranges;
  bool matches = criteria.searchMatches(name, &ranges);
  if (matches != criteria.searchMatches(name)) fail("matching differs with and without ranges");
  size_t units = utf16Length(name, name.size());
  for (const auto& range : ranges)
    if (range.length == 0 || range.location + range.length > units) fail("range outside the name");
  if (matches && criteria.searchMode() == kSearchAllWords && criteria.searchWords() &&
      ranges.size() != criteria.searchWords()->size())
    fail("not one range per word");
  if (!matches && !ranges.empty()) fail("ranges without a match");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavrell::PlistData bytes(data, data + size);
  checkStoredState(bytes);
  checkSearch(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
