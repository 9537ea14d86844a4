// FilterDefinition: the stored, editable description of what a capture leaves out; its
// filter() builds the Filter a walk uses. Definitions are keyed-archived objects (their
// class names are part of the stored format), so archive settings and documents keep
// them and processes exchange them.
//   FilterDefinition               the contract; its filter is an EverythingFilter
//   ExcludeMultipleItemsFilterDef  exclusionFilters(), joined in an OrFilter and inverted
//   ExcludePatternsFilterDef       a list of pattern definitions (PatternFilterDef.h)
//   ExcludeSpecificItemsFilterDef  a list of specific items and a description verb
// The standard exclusions (ExcludeALaCarteFilterDef) are in ExcludeALaCarteFilterDef.h;
// the legacy stored form FilterALaCarte is only decoded, into one of those.
//
// Building a definition's filter never fails: unusable patterns and missing items are
// logged and left out.
//
// Ownership and threads: definitions are shared (shared_ptr) and used by one thread at
// a time. Decoded objects come out of the unarchiver as const PlistObjects; use
// decodedDefinition() to take one back as an editable definition.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"
#include "processing/Filter.h"
#include "processing/MinimalItemArray.h"

namespace kavrell {

class PatternFilterDef;
using PatternFilterDefRef = std::shared_ptr<PatternFilterDef>;

class FilterDefinition : public PlistObject, public std::enable_shared_from_this<FilterDefinition> {
 public:
  using Ref = std::shared_ptr<FilterDefinition>;
  static bool supportsSecureCoding() { return true; }

  virtual FilterRef filter();
  virtual Ref copy() const = 0;
  std::string description() const override { return ""; }
  void encodeWithCoder(KeyedArchiver&) const override {}
  bool isEqual(const PlistObject& other) const override { return this == &other; }

  // Registers the decoders of every definition class (once per process).
  static void registerArchivedClasses();
  // The archive of a definition (secure coding).
  static PlistData archivedData(const FilterDefinition& definition);
  // The definition an archive holds, allowing only definition classes; raises "Data" on
  // a malformed archive or another class.
  static Ref definitionFromData(const PlistData& data);
};

// An editable definition from a decoded value (null when it holds none).
template <typename T>
std::shared_ptr<T> decodedDefinition(const PlistValue& value) {
  const PlistObjectRef* object = value.object();
  if (!object) return nullptr;
  return std::const_pointer_cast<T>(std::dynamic_pointer_cast<const T>(*object));
}

class ExcludeMultipleItemsFilterDef : public FilterDefinition {
 public:
  // The filters that match excluded items; empty in this class.
  virtual FilterList exclusionFilters() { return {}; }
  // Not(Or(exclusionFilters)), both optimised.
  FilterRef filter() override;
};

class ExcludePatternsFilterDef : public ExcludeMultipleItemsFilterDef {
 public:
  static constexpr const char* kClassName = "ExcludePatternsFilterDef";
  std::string className() const override { return kClassName; }

  const std::optional<std::vector<PatternFilterDefRef>>& patterns() const { return patterns_; }
  void setPatterns(const std::optional<std::vector<PatternFilterDefRef>>& patterns);
  FilterList exclusionFilters() override;
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  Ref copy() const override;

  // Reads this class's own keys (the decoders of this class and its kinds).
  void decodePatterns(KeyedUnarchiver& coder);

 protected:
  void copyInto(ExcludePatternsFilterDef& other) const;
  std::optional<std::vector<PatternFilterDefRef>> patterns_;
};

class ExcludeSpecificItemsFilterDef : public ExcludePatternsFilterDef {
 public:
  static constexpr const char* kClassName = "ExcludeSpecificItemsFilterDef";
  std::string className() const override { return kClassName; }

  const std::shared_ptr<MinimalItemArray>& itemArray() const { return itemArray_; }
  const std::string& descriptionVerb() const { return descriptionVerb_; }
  void setDescriptionVerb(const std::string& verb) { descriptionVerb_ = verb; }
  // The patterns' filters, then one SpecificItemFilter per item (which should exist).
  FilterList exclusionFilters() override;
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  Ref copy() const override;

  void decodeItems(KeyedUnarchiver& coder);

 protected:
  void copyInto(ExcludeSpecificItemsFilterDef& other) const;
  std::shared_ptr<MinimalItemArray> itemArray_ = std::make_shared<MinimalItemArray>();
  std::string descriptionVerb_ = "Exclude";
};

}  // namespace kavrell
