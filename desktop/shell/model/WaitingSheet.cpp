/*
 * Fills a count into a text by search and replace: the first "%llu", else the first "%lu"; without
 * either, the text returns unchanged.
 */
#include "desktop/shell/model/WaitingSheet.h"

namespace kavrell {

std::string WaitingSheet::fillCount(const std::string& format, uint64_t count) {
  std::string text = format;
  for (const char* placeholder : {"%llu", "%lu"}) {
    if (auto at = text.find(placeholder); at != std::string::npos) {
      return text.replace(at, std::char_traits<char>::length(placeholder), std::to_string(count));
    }
  }
  return text;
}

}  // namespace kavrell
