// Fuzz target: a recently-used list. Any input must read without a crash as a list
// (archives absolute, ending in ".varnia", newest first) or as damaged; a list with an
// archive noted must read back as a list that holds that one, and a damaged
// one must never be given a new text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/RecentDocuments.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavrell::RecentDocuments;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = RecentDocuments::parse(text);
  for (size_t i = 0; i < parsed.archives.size(); ++i) {
    const std::string& path = parsed.archives[i].path;
    if (path.empty() || path.front() != '/' || path.size() < 8 || path.substr(path.size() - 7) != ".varnia")
      fail("a listed archive that is no absolute archive path");
    if (i > 0 && parsed.archives[i - 1].noted < parsed.archives[i].noted) fail("archives out of order");
  }

  const std::string archive = "/fuzz/a b%.varnia";
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(4102444800));  // 2100
  const auto noted = RecentDocuments::withArchiveNoted(text, archive, now);
  if (!parsed.damage.empty() && !text.empty()) {
    if (noted) fail("a damaged list was given a new text");
    return 0;
  }
  if (!noted) fail("a list could not take an archive");
  const auto again = RecentDocuments::parse(*noted);
  if (!again.damage.empty()) fail("a noted list does not read back");
  bool found = false;
  for (const auto& entry : again.archives) found = found || entry.path == archive;
  if (!found) fail("the noted archive is missing");
  return 0;
}
