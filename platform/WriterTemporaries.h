// WriterTemporaries: the temporary files of writers that replace a file by writing a new
// one beside it and renaming it over the old one. Each such name carries its writer's
// process id; a writer killed between the creation and the rename leaves its file behind
// for good. A writer calls removeGoneWriters before its own write: it removes the
// folder's regular files whose names writerOf recognises and whose writer no longer runs,
// and never a file of a writer that still does. Any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrell {

class WriterTemporaries {
 public:
  // The writer's process id of a temporary name, none for any other name.
  using WriterOf = std::function<std::optional<pid_t>(std::string_view name)>;

  // Removes the leftovers in folder; answers the names removed. A folder that cannot be
  // read, or an entry that cannot be removed, is left as it is.
  static std::vector<std::string> removeGoneWriters(const std::string& folder, const WriterOf& writerOf);

  // Whether a process with this id runs (one of another user counts too).
  static bool isRunning(pid_t process);

  // The decimal process id of text (no sign, no leading zero); none otherwise.
  static std::optional<pid_t> processID(std::string_view text);
};

}  // namespace kavrell
