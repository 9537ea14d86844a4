// RegularFileOpening: opens a file the user could have replaced (a document, a
// preferences, state or configuration file in a folder the user can write) for reading,
// never blocking on what stands there: the open does not wait (a FIFO with no writer or a
// device would hold the caller for ever) and the item is kept only when it is a regular
// file, as fstat sees the opened descriptor. Opens through FileCalls, so tests can put
// their stand-in underneath. Any thread.
#pragma once

#include <string>

namespace kavrell {

struct RegularFileOpening {
  int fd = -1;              // the open regular file, owned by the caller; -1 on failure
  int error = 0;            // errno of the failed call
  const char* call = "";    // the call that failed: "open" or "fstat"
  bool notRegular = false;  // the item is there but is not a regular file

  bool opened() const { return fd >= 0; }

  // Opens path for reading with extraFlags (O_NOFOLLOW, say) added to the usual ones.
  static RegularFileOpening open(const std::string& path, int extraFlags = 0);
};

}  // namespace kavrell
