#include "commands/DumpSliceGroups.h"

#include <mutex>

namespace kavrell {
namespace {

struct MakerSlot {
  std::mutex lock;
  DumpSliceGroupsMaker maker;
};

// Never destroyed: a command thread may still ask for it while the process exits.
MakerSlot& makerSlot() {
  static MakerSlot& slot = *new MakerSlot;
  return slot;
}

}  // namespace

void setDumpSliceGroupsMaker(DumpSliceGroupsMaker maker) {
  MakerSlot& slot = makerSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.maker = std::move(maker);
}

DumpSliceGroupsMaker dumpSliceGroupsMaker() {
  MakerSlot& slot = makerSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  return slot.maker;
}

}  // namespace kavrell
