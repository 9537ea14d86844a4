// libFuzzer target: action documents (any bytes as a ".klaction" file). Invariants:
// nothing crashes; a refused document raises a KLException; a document that is read
// writes again to a document that reads back equal.
#include <cstdint>
#include <cstdlib>

#include "actions/ActionItem.h"
#include "actions/ActionsRegistration.h"
#include "foundation/KLException.h"
#include "foundation/NullLogr.h"
#include "platform/testing/FuzzSupport.h"
#include "platform/testing/TestSupport.h"

using namespace kavrell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    Logr::setSharedLogger(std::make_shared<NullLogr>());
    registerActionClasses();
    return true;
  }();
  (void)ready;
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
