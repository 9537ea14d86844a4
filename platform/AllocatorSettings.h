// AllocatorSettings: how the engine process sets up the C library's allocator before any
// thread starts. A capture allocates and frees many small blocks on the command thread
// while the encoders allocate and free envelopes on theirs: with a heap per thread, the
// memory one thread freed is of no use to the others, and each heap keeps its own free
// space at the peak. One heap shared by every thread holds about a quarter less at the
// peak of a large capture, for no more time (the threads seldom allocate at once).
//
// A person measuring other settings names them in GLIBC_TUNABLES (any glibc.malloc.
// tunable): the process then leaves the allocator as the environment set it.
//
// Threads: call once, first thing in main, before other threads run.
#pragma once

namespace kavrell {

struct AllocatorSettings {
  // Heaps the threads share.
  int arenas = 1;

  // The engine's settings.
  static AllocatorSettings engine() { return {}; }
  // Whether the environment's tunables (GLIBC_TUNABLES's value, or null) set the
  // allocator, so that the program must leave it alone.
  static bool leftToEnvironment(const char* tunables);
  // Applies the settings unless the environment sets the allocator; whether it did.
  bool apply() const;
};

}  // namespace kavrell
