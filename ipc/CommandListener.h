// CommandListener: an object that follows one running command's progress. The command
// reaches it through a listener connection (ListenerDirectConnection in the same
// process): first the start (commandPrepare, then commandStarted), then any number of
// progress updates (dictionaries holding only the report values that changed; a None
// value means the key is gone), then the end with the archived exception that ended
// the command (none on success).
//
// Subclasses override the messages they care about; the base does nothing with them
// and answers role 1. A listener is shared (shared_ptr) by its owner and its
// connection. Its messages come one at a time, in order, on the thread its
// connection delivers on (see ListenerDirectConnection).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/PlistValue.h"

namespace kavrell {

class CommandListener {
 public:
  // Listener role bits; a command's monitor keeps the OR of its listeners' roles.
  static constexpr uint32_t kRoleListener = 1;
  static constexpr uint32_t kRoleProgressDisplay = 2;
  static constexpr uint32_t kRoleRunningAction = 4;

  virtual ~CommandListener() = default;

  // The command is about to start; its thread waits until this has returned.
  virtual void commandPrepare() {}
  virtual void commandStarted() {}
  virtual void progressUpdate(const PlistDictionary& update) { (void)update; }
  // The keyed-archive data of the exception that ended the command (exceptionFromData
  // rebuilds it), or none when it succeeded.
  virtual void commandStoppedWithExceptionData(const std::optional<PlistData>& exceptionData) {
    (void)exceptionData;
  }
  // This listener's role bits (kRole...); 0 counts as 1.
  virtual uint32_t roles() const { return kRoleListener; }
};

}  // namespace kavrell
