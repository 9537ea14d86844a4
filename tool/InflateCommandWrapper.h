// InflateCommandWrapper and DeflateCommandWrapper: the inflate verb ("inflate <archive>
// [ --ratio n:m ]") gives the archive's data file error-correction codes at the ratio
// (1:8 when none is given); the deflate verb ("deflate <archive>") removes them. Both run
// the correction command; deflate accepts --ratio through inflate's table and ignores it.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <cstdint>
#include <optional>

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class InflateCommandWrapper : public RepositoryCommandWrapper {
 public:
  static constexpr const char* kDefaultRatio = "1:8";

  explicit InflateCommandWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), RepositoryCommandWrapper::optionTables());
  }

  void ratioOption(const std::string& text);
  // The level sent to the command: the --ratio given, else that of 1:8.
  virtual uint64_t configIndex();
  uint64_t ratioOptionIndex() const { return ratioOptionIndex_.value_or(0); }

  void setup() override;

 private:
  std::optional<uint64_t> ratioOptionIndex_;
};

class DeflateCommandWrapper : public InflateCommandWrapper {
 public:
  explicit DeflateCommandWrapper(const ToolVerbProfile& profile) : InflateCommandWrapper(profile) {}
  uint64_t configIndex() override { return 0; }
};

}  // namespace kavrell
