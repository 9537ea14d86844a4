// Fuzz target: layer pickers as action documents carry them. The input is decoded as a
// keyed archive of a picker of any kind; a picker that decodes is handed a few layers
// (one without a date) at a fixed time, its ranges are read and checked to lie within
// the layers, and it is archived and decoded again. Bad input must raise "Data" with
// ".DataBad"; picking may raise "Bug" (invalid references) or "Date" (offsets past the
// calendar's range), nothing else, and must finish.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "catalog/layer/LayerPicker.h"

namespace kavrell {
namespace {

class FuzzLayer : public LayerPicking {
 public:
  FuzzLayer(uint32_t number, std::optional<PlistDate> date) : number_(number), date_(date) {}
  uint32_t sessionNumber() const override { return number_; }
  std::optional<PlistDate> sessionDate() const override { return date_; }

 private:
  uint32_t number_;
  std::optional<PlistDate> date_;
};

// 2026-06-17 12:00 UTC.
PlistDate fuzzNow() { return PlistDate(std::chrono::seconds(1781697600)); }

const std::vector<LayerPickingRef>& fuzzLayers() {
  static const std::vector<LayerPickingRef> layers = [] {
    const long daysAgo[] = {700, 400, 399, 60, 30, 29, 9, 8, -1, 2, 0};
    std::vector<LayerPickingRef> result;
    for (long days : daysAgo) {
      std::optional<PlistDate> date;
      if (days >= 0) date = fuzzNow() - std::chrono::hours(24 * days);
      result.push_back(std::make_shared<FuzzLayer>(uint32_t(result.size() + 1), date));
    }
    return result;
  }();
  return layers;
}

void checkRanges(LayerPicker& picker) {
  const uint64_t layerCount = picker.layers().size();
  uint64_t previous = 0;
  for (uint64_t i = 0; i < picker.count(); ++i) {
    const LayerRange range = picker.layerRange(i);
    if (range.length == 0 || range.location >= layerCount || range.length > layerCount - range.location) std::abort();
    if (range.location < previous) std::abort();
    previous = range.location;
  }
  const IndexSet picked = picker.pickedLayers();
  for (const IndexRange& run : picked.ranges()) {
    if (run.end() > layerCount) std::abort();
  }
}

void pickWith(const LayerPickerRef& picker) {
  picker->setClock(fuzzNow);
  picker->preflightIsGo();
  try {
    picker->setLayers(fuzzLayers());
  } catch (const KLException& e) {
    if (e.name() != KLException::Bug && e.name() != KLException::Date) std::abort();
    return;
  }
  checkRanges(*picker);
  picker->description();
  LayerPickerRef copy = picker->copy();
  if (copy->className() != picker->className() || copy->count() != picker->count()) std::abort();
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  LayerPicker::registerForKeyedCoding();
  const PlistData input(data, data + size);
  LayerPickerRef picker;
  try {
    picker = LayerPicker::unarchived(input);
  } catch (const KLException& e) {
    if (e.name() != KLException::Data || !e.hasFlag(".DataBad")) std::abort();
    return 0;
  }
  // What decoded archives again to a picker of the same parameters.
  LayerPickerRef again = LayerPicker::unarchived(LayerPicker::archivedData(picker));
  if (again->description() != picker->description()) std::abort();
  pickWith(picker);
  return 0;
}
