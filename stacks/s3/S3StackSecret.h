// Where the secret of an S3 stack is kept: the user's Secret Service, under the
// stack's UUID, when one answers; otherwise the caller keeps it in the configuration
// file (written 0600) and a Caution says so once per process. The secret itself is
// never logged or put into an exception.
//
// Threads: any; each call is independent.
#pragma once

#include <optional>
#include <string>

namespace kavrell {

class S3StackSecret {
 public:
  // Stores (or replaces) the stack's secret; true when the Secret Service holds it now.
  static bool keep(const std::string& stackID, const std::string& secret);
  // The stack's secret from the Secret Service, or none.
  static std::optional<std::string> find(const std::string& stackID);
  // Logs once per process that a secret is kept in a configuration file.
  static void warnKeptInFile(const std::string& reason);
};

}  // namespace kavrell
