// AllocatorSettings: how the engine process sets up the C library's allocator before any
// thread starts. By default the allocator raises the size from which it maps a block of
// its own to the largest mapped block freed so far, and lets each heap keep twice that
// free before it gives memory back: once a capture freed its few buffers of megabytes,
// blocks of that size come from the thread heaps and every heap keeps megabytes of free
// space resident. Fixed thresholds keep such blocks mapped (a capture makes a few dozen)
// and let the heaps give back the free space at their top: a first capture of a large
// tree peaks about a tenth lower, in the same time.
//
// A person measuring other settings names them in GLIBC_TUNABLES (any glibc.malloc.
// tunable): the process then leaves the allocator as the environment set it.
//
// Threads: call once, first thing in main, before other threads run.
#pragma once

#include <cstddef>

namespace kavrell {

struct AllocatorSettings {
  // Blocks from this size on are mapped on their own and unmapped when freed.
  size_t mappedFrom = size_t(128) << 10;
  // Free space at the top of a heap beyond this is given back.
  size_t keptFree = size_t(128) << 10;

  // The engine's settings.
  static AllocatorSettings engine() { return {}; }
  // Whether the environment's tunables (GLIBC_TUNABLES's value, or null) set the
  // allocator, so that the program must leave it alone.
  static bool leftToEnvironment(const char* tunables);
  // Applies the settings unless the environment sets the allocator; whether it did.
  bool apply() const;
};

}  // namespace kavrell
