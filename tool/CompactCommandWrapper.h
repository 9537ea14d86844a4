// CompactCommandWrapper: the wrapper of the compact verb ("compact <archive> [ --minfree
// <fraction> ]"). It gives back the unused space inside the archive's data file; --minfree
// sets the least share of unused space (0 to 0.9) that makes compacting worth it, in
// place of the preference.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <optional>
#include <string>

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class CompactCommandWrapper : public RepositoryCommandWrapper {
 public:
  explicit CompactCommandWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), RepositoryCommandWrapper::optionTables());
  }

  void minFreeOption(const std::string& text);
  // Hands the ratio to the command; then the base setup.
  void setup() override;

 private:
  std::optional<double> minimumFreeRatio_;
};

}  // namespace kavrell
