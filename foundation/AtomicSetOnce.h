// AtomicSetOnce: fills an empty slot with an object in one atomic step. The first
// non-null object wins; later ones (and null) leave the slot as it is and are not
// kept. The slot may be read and offered to from any number of threads.
#pragma once

#include <atomic>
#include <memory>

namespace kavrell {

template <class T>
int AtomicSetOnce(std::atomic<std::shared_ptr<T>>& slot, std::shared_ptr<T> object) {
  if (!object) return 0;
  std::shared_ptr<T> expected;
  slot.compare_exchange_strong(expected, std::move(object));
  return 0;
}

}  // namespace kavrell
