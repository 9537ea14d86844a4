// VersionWrapper: the verb "version": the tool's own version, then (unless run as root)
// the version each of the system's components answers: an engine, the hoist, the
// switchboard, the scheduler and the monitor. A component that cannot be reached shows
// "(unavailable)"; one that does not tell within 3 seconds "(not provided)". Main thread
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tool/ToolWrapper.h"

namespace kavrell {

class VersionWrapper : public ToolWrapper {
 public:
  // The build number that stands for an unknown build.
  static constexpr uint32_t kUnknownBuild = 0x199999;

  using ToolWrapper::ToolWrapper;
  void doIt() override;

  // One line of the listing: the name right-aligned in 22 columns, the readable build
  // and the version text.
  static std::string versionLine(const std::string& name, uint32_t build, const std::string& version);
};

}  // namespace kavrell
