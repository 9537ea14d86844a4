// libFuzzer target: action documents (any bytes as a ".klaction" file) and the run
// summaries the scheduler sends (the same bytes as a secure keyed archive). Invariants:
// nothing crashes; a refused input raises; what is read writes again to bytes that read
// back equal.
#include <cstdint>
#include <cstdlib>

#include "actions/ActionItem.h"
#include "actions/ActionRunSummary.h"
#include "actions/ActionsRegistration.h"
#include "foundation/KLException.h"
#include "foundation/NullLogr.h"
#include "platform/testing/FuzzSupport.h"
#include "platform/testing/TestSupport.h"

using namespace kavrell;

namespace {

void decodeRunSummary(const uint8_t* data, size_t size) {
  PlistValue root;
  try {
    root = KeyedUnarchiver::unarchivedValue(PlistData(data, data + size), ActionRunSummary::allowedClasses());
  } catch (const std::exception&) {
    return;
  }
  const PlistObjectRef* object = root.object();
  auto summary = object ? std::dynamic_pointer_cast<const ActionRunSummary>(*object) : nullptr;
  if (!summary) return;
  PlistValue back = KeyedUnarchiver::unarchivedValue(KeyedArchiver::archivedData(root, true),
                                                     ActionRunSummary::allowedClasses());
  if (!back.object() || !(*back.object())->isEqual(*summary)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    Logr::setSharedLogger(std::make_shared<NullLogr>());
    registerActionClasses();
    return true;
  }();
  (void)ready;
  decodeRunSummary(data, size);
  const auto& scratch = testing::FuzzScratchFolder::shared();
  const std::string input = scratch.at("input.klaction");
  const std::string output = scratch.at("output.klaction");
  testing::FuzzScratchFolder::writeFile(input, data, size);
  ActionItem::Ref item;
  try {
    item = ActionItem::actionItemFromFile(input);
  } catch (const KLException&) {
    return 0;
  }
  item->displayDescription();
  item->shortDescription();
  item->documentBaseName();
  item->writeToFile(output);
  auto again = ActionItem::actionItemFromFile(output);
  if (again->isEqual(*item)) return 0;
  // Values that never compare equal (a NaN) must at least write the same bytes again.
  const std::string first = testing::readFile(output);
  again->writeToFile(output);
  if (testing::readFile(output) != first) std::abort();
  return 0;
}
