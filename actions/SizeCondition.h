// SizeCondition and its kinds: conditions comparing a size with a threshold: the free
// space of the archive's volume (CancelFreeCondition, tag 6) and the size of the archive
// (CancelRepositorySizeCondition, tag 18). The threshold is "amount" in the unit of
// "scale" (0 percent of a total, 1 megabytes, 2 gigabytes, 3 terabytes, any other bytes);
// "relationship" 0 compares less than, any other value more than.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "actions/ActionCondition.h"

namespace kavrell {

class SizeCondition : public ActionCondition {
 public:
  static constexpr const char* kClassName = "SizeCondition";
  enum Scale : int64_t { kPercent = 0, kMegabytes = 1, kGigabytes = 2, kTerabytes = 3 };

  // At least 1; at most 100 in percent.
  int64_t amount() const;
  void setAmount(int64_t amount);
  virtual int64_t scale() const { return intParameterForKey("scale", kPercent); }
  virtual void setScale(int64_t scale) { setIntParameter(scale, "scale"); }
  int64_t relationship() const { return intParameterForKey("relationship"); }
  void setRelationship(int64_t relationship) { setIntParameter(relationship, "relationship"); }
  // The leading text of the description.
  virtual std::string descriptionAction() const = 0;
  // The threshold in bytes (a percentage of total for scale 0); saturates at the largest size.
  uint64_t sizeRelativeTo(uint64_t total) const;
  // Whether size is less (or more) than the threshold relative to total.
  bool compares(uint64_t size, uint64_t total) const;

  std::string description() const override;
  std::set<std::string> propertyKeysAffectedByParameters() const override {
    return {"amount", "scale", "relationship"};
  }

 protected:
  std::map<std::string, ParameterType> parameterTypes() const override;
};

// Applies when the free space of the archive's volume compares with the threshold.
class CancelFreeCondition : public SizeCondition {
 public:
  static constexpr const char* kClassName = "CancelFreeCondition";
  std::string className() const override { return kClassName; }
  std::string descriptionAction() const override { return "Ignore if free space"; }
  unsigned behavior() const override { return kCancelBehavior; }
  bool test() const override;
};

// Sizes of an archive are never a percentage: the scale defaults to gigabytes and
// percent is kept as gigabytes.
class RepositorySizeCondition : public SizeCondition {
 public:
  static constexpr const char* kClassName = "RepositorySizeCondition";
  int64_t scale() const override;
  void setScale(int64_t scale) override;
  std::string descriptionAction() const override { return "Ignore if archive size"; }
  bool test() const override;
  // The summed size of the files in the folder tree, links not followed; nullopt when the
  // folder cannot be read.
  static std::optional<uint64_t> logicalSizeIncludingSubdirectories(const std::string& folder);
};

class CancelRepositorySizeCondition : public RepositorySizeCondition {
 public:
  static constexpr const char* kClassName = "CancelRepositorySizeCondition";
  std::string className() const override { return kClassName; }
  unsigned behavior() const override { return kCancelBehavior; }
};

}  // namespace kavrell
