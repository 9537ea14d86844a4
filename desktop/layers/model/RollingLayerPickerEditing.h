// RollingLayerPickerEditing: the client's editing face of an engine RollingLayerPicker.
// Each tier has an enabled flag and a count the user typed; switching a tier off sets
// its layer count to 0 and switching it on restores the typed count. Observable keys:
// "keepCount", "keepScale", and per tier "<tier>TierEnabled" and "<tier>TierLayerCount"
// (day, week, fortnight, month, year), settable by key path as the editor binds them.
//
// Ownership: holds the picker it edits (shared). Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "catalog/layer/RollingLayerPicker.h"
#include "foundation/KeyValueObserving.h"

namespace kavrell {

class RollingLayerPickerEditing : public KeyValueObservable {
 public:
  // Tier numbers: -1 keep, 0 day ... 4 year; names in that order.
  static constexpr int kKeepTier = -1;
  static const char* const kTierNames[6];
  // The tier number of a name ("keep" -1, "day" 0 ...); none for another name.
  static std::optional<int> tierOfName(const std::string& name);

  explicit RollingLayerPickerEditing(std::shared_ptr<RollingLayerPicker> picker);

  const std::shared_ptr<RollingLayerPicker>& picker() const { return picker_; }
  // A copy editing a copy of the picker, with the same typed values (the preview edits
  // such a copy; the editor's picker stays as it is).
  std::unique_ptr<RollingLayerPickerEditing> copy() const;

  // Reading stores the picker's own value on first use.
  bool isSettableEnableForTier(uint32_t tier) const;
  void setSettableEnabled(bool enabled, uint32_t tier);
  uint32_t editableCountForTier(uint32_t tier) const;
  void setEditableCount(uint32_t count, uint32_t tier);
  void setKeepCount(uint32_t count);
  void setKeepScale(uint32_t scale);

  const KeyPathRegistry& keyPathRegistry() const override;

 private:
  static std::string enabledKey(uint32_t tier);
  static std::string countKey(uint32_t tier);

  std::shared_ptr<RollingLayerPicker> picker_;
  mutable std::map<uint32_t, bool> enabled_;
  mutable std::map<uint32_t, uint32_t> counts_;
};

}  // namespace kavrell
