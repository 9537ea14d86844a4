/*
 * Puts an editing layer of cached flags and typed counts over a picker and publishes it through
 * key paths. Reads fill the caches from the picker on first use; setters update cache and picker
 * together between a will and a did notification. Values arriving by key path are first converted
 * to integers and clamped, then go through the same setters as direct calls, so both ways notify
 * observers alike.
 */
#include "desktop/layers/model/RollingLayerPickerEditing.h"

#include <algorithm>

namespace kavrell {
namespace {

std::optional<int64_t> integerOf(const PlistValue& value) {
  if (value.isNumber()) return value.intValue();
  if (auto v = value.string()) {
    try {
      // Takes a leading integer, so "9 weeks" reads as 9. Text without one, or a number too large
      // for 64 bits, throws and gives none.
      return std::stoll(*v);
    } catch (const std::exception&) {
      return std::nullopt;  // not a number: the field's text is ignored until it is one
    }
  }
  return std::nullopt;
}

// Clamps before narrowing, so -3 becomes 0 and does not wrap to a huge count.
uint32_t countOf(int64_t value) { return uint32_t(std::clamp<int64_t>(value, 0, UINT32_MAX)); }

}  // namespace

const char* const RollingLayerPickerEditing::kTierNames[6] = {"keep", "day", "week", "fortnight", "month", "year"};

std::optional<int> RollingLayerPickerEditing::tierOfName(const std::string& name) {
  for (int k = 0; k < 6; ++k) {
    // The names begin with keep, so index 0 is tier -1 and "week" at index 2 is tier 1.
    if (name == kTierNames[k]) return k - 1;
  }
  return std::nullopt;
}

RollingLayerPickerEditing::RollingLayerPickerEditing(std::shared_ptr<RollingLayerPicker> picker)
    : picker_(picker ? std::move(picker) : std::make_shared<RollingLayerPicker>()) {}

std::unique_ptr<RollingLayerPickerEditing> RollingLayerPickerEditing::copy() const {
  // Clones the picker itself; sharing the pointer would let edits of the copy change the original.
  auto copy = std::make_unique<RollingLayerPickerEditing>(std::make_shared<RollingLayerPicker>(*picker_));
  copy->enabled_ = enabled_;
  copy->counts_ = counts_;
  return copy;
}

// tier + 1 skips the keep name: tier 0 gives "dayTierEnabled". The tier must be 0 to 4 to stay
// within the six names.
std::string RollingLayerPickerEditing::enabledKey(uint32_t tier) { return std::string(kTierNames[tier + 1]) + "TierEnabled"; }
std::string RollingLayerPickerEditing::countKey(uint32_t tier) { return std::string(kTierNames[tier + 1]) + "TierLayerCount"; }

bool RollingLayerPickerEditing::isSettableEnableForTier(uint32_t tier) const {
  auto [it, inserted] = enabled_.try_emplace(tier, false);
  // The picker is asked once per tier. Later changes made directly on the picker do not show here,
  // as the stored flag wins.
  if (inserted) it->second = picker_->hasTier(tier);
  return it->second;
}

uint32_t RollingLayerPickerEditing::editableCountForTier(uint32_t tier) const {
  auto [it, inserted] = counts_.try_emplace(tier, 0);
  if (inserted) it->second = picker_->layerCountForTier(tier);
  return it->second;
}

void RollingLayerPickerEditing::setSettableEnabled(bool enabled, uint32_t tier) {
  // Stores the old flag before observers are told of the change.
  isSettableEnableForTier(tier);
  const std::string key = enabledKey(tier);
  willChangeValueForKey(key);
  enabled_[tier] = enabled;
  // Turning on writes the stored count; turning off writes 0 to the picker and leaves an existing
  // entry in counts_ alone.
  picker_->setLayerCount(enabled ? editableCountForTier(tier) : 0, tier);
  didChangeValueForKey(key);
}

void RollingLayerPickerEditing::setEditableCount(uint32_t count, uint32_t tier) {
  editableCountForTier(tier);
  const std::string key = countKey(tier);
  willChangeValueForKey(key);
  counts_[tier] = count;
  picker_->setLayerCount(count, tier);
  didChangeValueForKey(key);
}

void RollingLayerPickerEditing::setKeepCount(uint32_t count) {
  // Keep count and scale have no cache here: the getters in the registry read the picker directly.
  willChangeValueForKey("keepCount");
  picker_->setKeepCount(count);
  didChangeValueForKey("keepCount");
}

void RollingLayerPickerEditing::setKeepScale(uint32_t scale) {
  willChangeValueForKey("keepScale");
  picker_->setKeepScale(scale);
  didChangeValueForKey("keepScale");
}

const KeyPathRegistry& RollingLayerPickerEditing::keyPathRegistry() const {
  using Self = RollingLayerPickerEditing;
  // Built once on first use and shared by all instances, so the accessors take the object as a
  // parameter and must not capture `this`.
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("RollingLayerPicker");
    r.value<Self>(
        "keepCount", [](const Self& e) { return int64_t(e.picker_->keepCount()); },
        [](Self& e, const PlistValue& v) {
          if (auto n = integerOf(v)) e.setKeepCount(countOf(*n));
        });
    r.value<Self>(
        "keepScale", [](const Self& e) { return int64_t(e.picker_->keepScale()); },
        [](Self& e, const PlistValue& v) {
          if (auto n = integerOf(v)) e.setKeepScale(countOf(*n));
        });
    for (uint32_t tier = 0; tier < RollingLayerPicker::kTierCount; ++tier) {
      r.value<Self>(
          enabledKey(tier), [tier](const Self& e) { return e.isSettableEnableForTier(tier); },
          [tier](Self& e, const PlistValue& v) {
            // Any integer other than 0 switches the tier on, also as text; a value without an
            // integer changes nothing and sends no notice.
            if (auto n = integerOf(v)) e.setSettableEnabled(*n != 0, tier);
          });
      r.value<Self>(
          countKey(tier), [tier](const Self& e) { return int64_t(e.editableCountForTier(tier)); },
          [tier](Self& e, const PlistValue& v) {
            if (auto n = integerOf(v)) e.setEditableCount(countOf(*n), tier);
          });
    }
    return r;
  }();
  return registry;
}

}  // namespace kavrell
