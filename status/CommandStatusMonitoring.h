// CommandStatusMonitoring: what status objects and the code that reports progress need
// of a command's status monitor. The monitor keeps one current (active) status, whose
// report it sends to the command's listeners together with its lasting ("permanent")
// values and its one-report ("event") values.
//
// Activation contract with CommandStatus's flag word: makeActiveStatus(status) does
// nothing when the status is current already; otherwise it clears the whole flag word of
// the previous current status (clearFlags) and sets the active and changed bits of the
// new one (setActiveFlags). Reading a report clears the changed bit and keeps the active
// bit (clearChangedFlag).
//
// Ownership and threads: held by std::shared_ptr (the command owns it; statuses hold it
// weakly). Every operation may be called from any thread; a monitor never calls back
// into a status while that status holds its lock.
#pragma once

#include <memory>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class CommandStatus;

class CommandStatusMonitoring : public std::enable_shared_from_this<CommandStatusMonitoring> {
 public:
  virtual ~CommandStatusMonitoring() = default;

  // Makes the status the current one (see the activation contract above).
  virtual void makeActiveStatus(const std::shared_ptr<CommandStatus>& status) = 0;
  // The current status, or null before any status was made.
  virtual std::shared_ptr<CommandStatus> currentStatus() = 0;
  // Makes a new plain status with that task description on this monitor; it becomes
  // the current status. The monitor must be held by a std::shared_ptr.
  virtual void setStatusWithDescription(const std::string& description);

  // A value sent with every report from now on.
  virtual void setPermanentValue(const std::string& key, const PlistValue& value) = 0;
  // A value sent with the next report only.
  virtual void setEventValue(const std::string& key, const PlistValue& value) = 0;
};

}  // namespace kavrell
