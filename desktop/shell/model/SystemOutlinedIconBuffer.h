// SystemOutlinedIconBuffer: a generic icon drawn faded (opacity 0.6) with a dashed
// black line traced around its opaque shape, for folders, packages and volumes the
// archive shows only as the path to captured items below them.
//
// Per size slot s (16, 32, 64, 128 pixels) the line lies s pixels inside the opaque
// shape (the edge indent), is s + 1 wide with round joins, and its dashes are
// 3 (s + 1) long with gaps of 1.5 (s + 1). The data of a slot is made on first use
// from the plain buffer given at construction and kept; cacheAllSizes makes nothing.
//
// Ownership and threads: shared, any thread. Tracing uses one mask per slot shared by
// every outlined buffer of the process, under one process-wide lock.
#pragma once

#include <vector>

#include "catalog/metadata/SystemIconBuffer.h"
#include "desktop/shell/model/RgbaCanvas.h"

namespace kavrell {

inline constexpr double kOutlinedIconOpacity = 0.6;

class SystemOutlinedIconBuffer : public SystemIconBuffer {
 public:
  // An outlined buffer of the source's type; the source must outlive nothing (shared).
  explicit SystemOutlinedIconBuffer(SystemIconBuffer::Ref source);

  void cacheAllSizes() override {}

  static unsigned edgeIndentForSize(unsigned index) { return index; }
  // The closed outline of the plain buffer's icon at the slot, in cell coordinates.
  static std::vector<CellPoint> outlineFromBuffer(SystemIconBuffer& plain, unsigned index);
  // The same for icon data of the slot's size.
  static std::vector<CellPoint> outlineFromData(const std::vector<uint8_t>& rgba, unsigned index);
  // The outlined icon of the plain icon data of the slot's size.
  static std::vector<uint8_t> outlinedData(const std::vector<uint8_t>& rgba, unsigned index);

 protected:
  IconData makeDataForSize(unsigned index) override;

 private:
  const SystemIconBuffer::Ref source_;
};

}  // namespace kavrell
