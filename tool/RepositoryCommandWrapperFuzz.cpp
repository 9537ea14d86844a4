// Fuzz target: the parsers of archive verb arguments (layer expressions, item specifiers,
// error-correction ratios, tier counts, archive paths, a line of standard input) and the
// status line over any text. A parser either answers or reports an argument fault; the
// status line never runs past its width. Anything else is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tool/RepositoryCommandWrapper.h"
#include "tool/ToolStatusListener.h"

namespace {

using kavrell::RepositoryCommandWrapper;
using kavrell::ToolArgumentError;

// key=value pairs split at "," and "="; faults as argument errors (the wrapper's own
// reader ends the process instead).
std::map<std::string, std::string> splitPairs(const std::string& text, const std::vector<std::string>& keys) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = text.substr(start, comma - start);
    const size_t equals = piece.find('=');
    if (equals == std::string::npos || piece.find('=', equals + 1) != std::string::npos) {
      throw ToolArgumentError(text, "expected key=value");
    }
    const std::string key = piece.substr(0, equals);
    bool known = false;
    for (const auto& k : keys) known = known || k == key;
    if (!known) throw ToolArgumentError(text, "unknown key");
    values[key] = piece.substr(equals + 1);
    start = comma + 1;
  }
  return values;
}

void parse(uint8_t selector, const std::string& text) {
  switch (selector % 7) {
    case 0:
      if (!RepositoryCommandWrapper::layerPickerFromExpression(text, selector & 0x80, splitPairs)) std::abort();
      break;
    case 1:
      if (!RepositoryCommandWrapper::itemFromSpecifier(text, selector & 0x80)) std::abort();
      break;
    case 2: {
      const int64_t index = RepositoryCommandWrapper::correctionRatioIndex(text);
      if (index < 1 || index > 32) std::abort();
      break;
    }
    case 3:
      (void)RepositoryCommandWrapper::tierValue(text, "days");
      break;
    case 4:
      if (RepositoryCommandWrapper::archivePath(text).empty()) std::abort();
      break;
    case 5: {
      std::string bytes = text;
      std::FILE* stream = ::fmemopen(bytes.data(), bytes.size(), "r");
      if (!stream) return;
      try {
        if (RepositoryCommandWrapper::lineFromStream(stream, 64, "password", "--password").size() > 62) std::abort();
      } catch (...) {
        std::fclose(stream);
        throw;
      }
      std::fclose(stream);
      break;
    }
    default: {
      kavrell::ToolStatusListener listener;
      listener.setOutputStatusToConsole(true);
      const uint64_t width = kavrell::ToolStatusListener::statusWidthForColumns(selector & 0x7F);
      listener.setTtyColumns(width);
      listener.takeProgress({{"task", text}, {"time", int64_t(selector) * 1000 - 60000}, {"max", 3.0},
                             {"value", double(selector % 5)}, {"wait", selector & 1 ? kavrell::PlistValue(true) : kavrell::PlistValue()}});
      const std::string line = listener.statusLine();
      if (line.size() - 1 > width) std::abort();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    parse(data[0], text);
  } catch (const ToolArgumentError&) {
    // A refused argument: the wrapper reports it and the run ends.
  }
  return 0;
}
