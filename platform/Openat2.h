// The openat2 system call, which glibc does not wrap, and whether this kernel serves it.
// Both the descriptor walk of a destination and the removal of items resolve names with
// it where they can, and fall back to one openat per name where not.
#pragma once

#include <cstdint>

namespace kavrell::openat2 {

// openat2(dirfd, name, {flags, resolve}); answers the descriptor or -1 with errno set.
long call(int dirfd, const char* name, uint64_t flags, uint64_t resolve);

// Whether the kernel serves openat2 (asked once, then remembered).
bool kernelHasIt();

}  // namespace kavrell::openat2
