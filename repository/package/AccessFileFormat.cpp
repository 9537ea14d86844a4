// AccessFileFormat: recipes of the access files and the rule of probable modes.
#include "repository/package/AccessFileFormat.h"

#include <cstddef>

namespace kavrell {

const SaladRecipe<ShareCounters>& ShareCounters::recipe() {
  // Each entry ties an ingredient number to a member's offset and value kind, so a member that
  // stops being a uint16_t needs its kind changed here too.
  static const SaladRecipe<ShareCounters> recipe(
      "ShareCounters", {saladField<kValueUInt16>(1, offsetof(ShareCounters, readExclusive)),
                        saladField<kValueUInt16>(1, offsetof(ShareCounters, readShared)),
                        saladField<kValueUInt16>(1, offsetof(ShareCounters, readCaptured)),
                        saladField<kValueUInt16>(1, offsetof(ShareCounters, captureVersion))});
  return recipe;
}

const SaladRecipe<LockCounters>& LockCounters::recipe() {
  // The repair count sits alone in ingredient 2: with writeExclusive 1 and repair 0, just
  // ingredient 1 is written.
  static const SaladRecipe<LockCounters> recipe(
      "LockCounters", {saladField<kValueUInt16>(1, offsetof(LockCounters, writeCapture)),
                       saladField<kValueUInt16>(1, offsetof(LockCounters, writeExclusive)),
                       saladField<kValueUInt16>(2, offsetof(LockCounters, repair))});
  return recipe;
}

std::vector<uint32_t> probableAccessModes(const ShareCounters& share, const LockCounters& lock) {
  // Tested before the shared readers, so the order matters: readShared 3 alone gives {2}, but
  // readShared 3 with repair 1 gives an empty list.
  if (lock.writeCapture != 0 || lock.repair != 0 || share.readExclusive != 0) return {};
  if (share.readShared != 0) return {2};
  return {2, 3, 5, 6};
}

PlistArray probableAccessModeList(const ShareCounters& share, const LockCounters& lock) {
  auto modes = probableAccessModes(share, lock);
  return PlistArray(modes.begin(), modes.end());
}

}  // namespace kavrell
