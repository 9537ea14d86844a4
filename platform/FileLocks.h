// FileLocks: whole-file advisory locks that belong to the open file description, never
// to the process: OFD record locks (F_OFD_SETLK/F_OFD_SETLKW) and flock. Either kind is
// released when the last descriptor of the description closes, and two descriptors
// opened separately conflict even inside one process.
// A lock refused without waiting fails with errno EWOULDBLOCK (the kernel's EACCES or
// EAGAIN for a held record lock are both reported as EWOULDBLOCK).
#pragma once

namespace kavrell {

enum class LockKind { Shared, Exclusive };

// OFD record lock over the whole file (start 0, length 0).
int lockRecord(int fd, LockKind kind, bool wait);
int unlockRecord(int fd);

// flock on the descriptor's open file description.
int lockFlock(int fd, LockKind kind, bool wait);
int unlockFlock(int fd);

}  // namespace kavrell
