// ListWrapper: the verbs "list" and "ls". Lists the items of a composite of layers folder
// by folder in columns, or (the word "layers") the archive's layers, through the dump
// command's listing modes. "list" shows columns and dates as a file browser does, "ls"
// as a Unix directory listing does. The column, style and depth options become the
// command's listing settings in setup. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/DumpCommandWrapper.h"

namespace kavrell {

class ListWrapper : public DumpCommandWrapper {
 public:
  static constexpr const char* kLayersWord = "layers";
  static constexpr const char* kLayersAndItems = "cannot list layers and items in the same command";
  static constexpr const char* kFormatDefined = "format already defined";

  explicit ListWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), DumpCommandWrapper::optionTables());
  }

  void initCommandProcess() override;
  bool acceptNonOptionItemsFromList() const override { return true; }
  bool acceptsLayersArgument() const override { return true; }
  bool acceptsOwnerItems() const override { return true; }
  // The word "layers" or an item.
  void parseNonOptionArgument(const std::string& argument) override;

  // Whether this run is "list" (the file browser's way) rather than "ls".
  bool finderish() const;
  // The verb's default columns, in ascending code order.
  std::vector<int64_t> defaultColumns() const;
  const std::optional<std::vector<int64_t>>& columns() const { return columns_; }
  uint64_t dateStyle() const { return dateStyle_; }
  uint64_t timeStyle() const { return timeStyle_; }
  int32_t sizeStyle() const { return sizeStyle_; }

  // Option handlers.
  void columnsOption(const std::string& list);
  void formatOption(const std::string& list);
  void styleOption(const std::string& list);
  void recursionDepth(const std::string& value);
  void deletedOption();
  void excludedOption();

  // The columns and styles to the command, then the dump wrapper's setup.
  void setup() override;

  // The column keywords with their codes.
  static const std::vector<std::pair<std::string, int64_t>>& columnKeywords();

 private:
  std::optional<std::vector<int64_t>> columns_;
  uint64_t dateStyle_ = 0;
  uint64_t timeStyle_ = 0;
  int32_t sizeStyle_ = 0;
  bool hasItems_ = false;
};

}  // namespace kavrell
