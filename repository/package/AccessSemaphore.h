// AccessSemaphore: the distributed lock on an archive's ".semaphore", under which every
// process reads and rewrites the access files. Taking it creates the lock path; giving
// it up removes it; breaking it removes it whoever holds it.
//
// On volumes with file locking the lock is an exclusive flock on the path, so a holder
// that dies releases it with its descriptors and a left-behind file is no lock at all;
// a taker checks that the file it locked is still the one at the path (a releasing
// holder unlinks it). Elsewhere the lock is the existence of the path, created
// exclusively, which only its holder or a break removes.
//
// Ownership and threads: one object per attempt, used by one thread; the destructor
// gives up a lock still held.
#pragma once

#include <chrono>
#include <string>

#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"

namespace kavrell {

class AccessSemaphore {
 public:
  struct Timing {
    std::chrono::milliseconds retryInterval{200};
    unsigned breakAfterRetries = 150;
    unsigned giveUpAfterRetries = 200;
  };

  AccessSemaphore(WBPathRef path, bool useFileLocks, Timing timing);
  AccessSemaphore(WBPathRef path, bool useFileLocks) : AccessSemaphore(std::move(path), useFileLocks, Timing{}) {}
  ~AccessSemaphore();
  AccessSemaphore(const AccessSemaphore&) = delete;
  AccessSemaphore& operator=(const AccessSemaphore&) = delete;

  // One attempt; raises "IO" on a failure other than the lock being held.
  bool tryLock();
  // Tries until it gets the lock, sleeping between attempts; breaks the lock after the
  // break count of failed retries (logged with the method name) and answers false once
  // the give-up count has failed.
  bool lock(const char* method);
  void unlock();
  // Removes the lock path regardless of its holder.
  void breakLock();
  bool held() const { return held_; }
  const WBPathRef& path() const { return path_; }

 private:
  bool tryFileLock();
  bool tryExclusiveCreate();

  WBPathRef path_;
  bool useFileLocks_;
  Timing timing_;
  WBFileContentRef content_;
  bool held_ = false;
};

}  // namespace kavrell
