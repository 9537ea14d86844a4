/*
 * A function-local static keeps the page size; answers below 512, sysconf's -1 included, become
 * 4096.
 */
#include "platform/MemoryPages.h"

#include <unistd.h>

namespace kavrell {

size_t memoryPageSize() {
  static const size_t size = [] {
    const long answered = ::sysconf(_SC_PAGESIZE);
    return answered >= 512 ? size_t(answered) : size_t(4096);
  }();
  return size;
}

}  // namespace kavrell
