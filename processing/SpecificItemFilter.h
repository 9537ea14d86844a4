// SpecificItemFilter and its kinds: filters that match one item by its path (item
// identity is path identity, byte for byte). A folder contains the item when the
// folder's path followed by "/" begins the item's path.
//   SpecificItemFilter        the item, and everything inside it when it is a folder
//   DirectoryContentsFilter   everything inside the folder, not the folder
//   EncompassItemFilter       the item and every folder on the way to it
//   RepositoryFilter          an archive's package folder
//
// A process-wide path translator (FilterPathTranslating, set by the capture command)
// maps live paths and volumes onto the mounted snapshot a capture really walks.
// Ownership and threads: as Filter; the translator is set before the filters that use
// it are made, and read under a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/WBVolumeInfo.h"
#include "processing/Filter.h"

namespace kavrell {

class RepositoryPackage;

class FilterPathTranslating {
 public:
  virtual ~FilterPathTranslating() = default;
  // The path to use instead, or null.
  virtual WBPathRef translatePath(const WBPathRef& path) = 0;
  // The volume to use instead, or null.
  virtual std::shared_ptr<WBVolumeInfo> translateVolume(const std::shared_ptr<WBVolumeInfo>& volume) = 0;
};

class SpecificItemFilter : public Filter {
 public:
  explicit SpecificItemFilter(WBFileInfo::Ref item) : matchObject_(std::move(item)) {}

  static std::shared_ptr<FilterPathTranslating> translator();
  static void setTranslator(const std::shared_ptr<FilterPathTranslating>& translator);

  // The filter for the item at the path, or a NothingFilter when the path is empty,
  // the item is missing or unreadable, or lies on another volume than the one given.
  // A missing item is logged when it should exist.
  static FilterRef filterWithPath(const std::string& path, const std::shared_ptr<WBVolumeInfo>& volume = nullptr,
                                  bool shouldExist = false);

  const WBFileInfo::Ref& matchObject() const { return matchObject_; }
  bool isItem(const WBFileInfo& item) const { return item.cPath() == matchObject_->cPath(); }
  // Whether the folder lies on the way to the item (contains it at any depth).
  bool containsItem(const WBFileInfo& directory) const;

  bool allowsFile(WBFileInfo& file) override { return isItem(file); }
  bool allowsSubdirectory(WBDirectory& directory) override { return isItem(directory); }
  FilterRef filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  std::string description() const override { return kindName() + "(" + matchObject_->path() + ")"; }

 protected:
  using Maker = std::function<FilterRef(const WBFileInfo::Ref&)>;
  static FilterRef filterWithPath(const std::string& path, const std::shared_ptr<WBVolumeInfo>& volume,
                                  bool shouldExist, const Maker& make);
  virtual std::string kindName() const { return "Item"; }

 private:
  WBFileInfo::Ref matchObject_;
};

class DirectoryContentsFilter : public SpecificItemFilter {
 public:
  using SpecificItemFilter::SpecificItemFilter;
  static FilterRef filterWithPath(const std::string& path, const std::shared_ptr<WBVolumeInfo>& volume = nullptr,
                                  bool shouldExist = false);
  bool allowsFile(WBFileInfo&) override { return false; }
  bool allowsSubdirectory(WBDirectory&) override { return false; }

 protected:
  std::string kindName() const override { return "Contents"; }
};

class EncompassItemFilter : public SpecificItemFilter {
 public:
  using SpecificItemFilter::SpecificItemFilter;
  static FilterRef filterWithPath(const std::string& path, const std::shared_ptr<WBVolumeInfo>& volume = nullptr,
                                  bool shouldExist = false);
  bool allowsSubdirectory(WBDirectory& directory) override { return isItem(directory) || containsItem(directory); }

 protected:
  std::string kindName() const override { return "Encompass"; }
};

class RepositoryFilter : public SpecificItemFilter {
 public:
  using SpecificItemFilter::SpecificItemFilter;
  static FilterRef filterWithPath(const std::string& path, const std::shared_ptr<WBVolumeInfo>& volume = nullptr,
                                  bool shouldExist = false);
  // The archive's package folder, which should exist.
  static FilterRef filterForRepository(const RepositoryPackage& repository,
                                       const std::shared_ptr<WBVolumeInfo>& volume);

 protected:
  std::string kindName() const override { return "Repository"; }
};

}  // namespace kavrell
