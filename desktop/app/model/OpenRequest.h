// OpenRequest: what one invocation of kavrell-client asks the running client to open:
//   kavrell-client [--search TEXT] [--action N [--item PATH]...] [--line ID] [PATH...]
// Paths are made absolute when the arguments are read (against the invoking process's
// folder). A request travels to the running client as one binary property list; decode
// checks its size, kinds and bounds and ignores a damaged request with a log line.
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/app/model/ClientDelegate.h"
#include "platform/PlistValue.h"

namespace kavrell {

// Bad arguments: what() is the usage line, to be printed before exiting with kExitStatus.
class OpenRequestUsageError : public std::runtime_error {
 public:
  static constexpr int kExitStatus = 2;
  OpenRequestUsageError();
};

struct OpenRequest {
  static constexpr const char* kSynopsis =
      "kavrell-client [--search TEXT] [--action N [--item PATH]...] [--line ID] [PATH...]";
  // The largest encoded request taken.
  static constexpr size_t kMaxEncodedSize = 1 << 20;

  std::optional<std::string> searchText;
  std::optional<int32_t> actionCode;
  std::vector<std::string> items;
  std::optional<std::string> lineText;
  std::vector<std::string> paths;

  // The arguments after the program's name; relative paths are taken against
  // workingFolder (the current folder when empty). Raises OpenRequestUsageError.
  static OpenRequest fromArguments(const std::vector<std::string>& arguments, const std::string& workingFolder = {});
  PlistData encode() const;
  // The request, or none (logged) when the bytes are no request.
  static std::optional<OpenRequest> decode(const PlistData& bytes);

  // What the delegate gets with each path.
  ClientDelegate::OpenParameters parameters() const;
  // Hands each path to the delegate's open handler (log files, archives, documents).
  void deliver(ClientDelegate& delegate) const;

  bool operator==(const OpenRequest&) const = default;
};

}  // namespace kavrell
