// ShowcaseItem: one item of the preview cache: the copy of an archived item in a
// subfolder of the cache's root, or a small HTML placard written in its place. It is the
// preview panel's item (previewItemURL, previewItemTitle) and what a recall fills in.
// A disposable item deletes its file when it goes, beneath the cache's root, by
// descriptor and without following links; a disposable copy that was not generated
// counts against the cache limit in its ledger.
//
// Held by shared_ptr (the cache's tables hold it weakly, the ledger's list strongly).
// Threads: the main thread, except that the last holder may let go of it anywhere (the
// trim lets go on the default global queue); the deletion then runs there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "desktop/browser/model/ShowcasePlacards.h"
#include "desktop/browser/model/ShowcaseSubject.h"

namespace kavrell {

class ShowcaseLedger;

class ShowcaseItem : public std::enable_shared_from_this<ShowcaseItem> {
 public:
  struct Private {};
  // initWithItem:key: — the ledger counts the item's weight while it is disposable; the
  // templates give the placards' texts.
  ShowcaseItem(Private, const ShowcaseSubject& item, FullyQualifiedIdentifierRef key,
               std::weak_ptr<ShowcaseLedger> ledger, PlacardTemplateSource templates);
  static std::shared_ptr<ShowcaseItem> make(const ShowcaseSubject& item, FullyQualifiedIdentifierRef key,
                                            std::weak_ptr<ShowcaseLedger> ledger, PlacardTemplateSource templates);
  ~ShowcaseItem();
  ShowcaseItem(const ShowcaseItem&) = delete;
  ShowcaseItem& operator=(const ShowcaseItem&) = delete;

  const std::string& displayName() const { return displayName_; }
  const std::optional<std::string>& generatedContent() const { return generatedContent_; }
  bool generated() const { return generated_; }
  bool recalled() const { return recalled_; }
  bool disposable() const { return disposable_; }
  const FullyQualifiedIdentifierRef& key() const { return key_; }
  const std::string& localName() const { return localName_; }
  const std::string& cacheFolder() const { return cacheFolder_; }
  const FullyQualifiedIdentifierRef& recallID() const { return recallID_; }
  int64_t weight() const { return weight_; }

  // The cache folder with the local name appended; empty before a folder is set.
  std::string url() const;
  // url once recalled, else none.
  std::optional<std::string> previewItemURL() const;
  const std::string& previewItemTitle() const { return displayName_; }

  // The subfolder the item goes into, and the cache root it lies in (deletion never
  // leaves the root).
  void setCacheFolder(const std::string& folder, const std::string& cacheRoot);
  // On a change: stores it and takes as weight the allocated size of what is at url now.
  void setRecalled(bool recalled);
  // On a change of a disposable item, the ledger's total changes by the difference.
  void setWeight(int64_t weight);
  // On a change the item joins or leaves the ledger's list.
  void setDisposable(bool disposable);

  // The placards (container, item too large, cache full).
  void itemIsContainer(const std::string& kind, int64_t size);
  void itemDidExceedSize(int64_t itemLimit);
  void itemDidExceedCacheSize(int64_t cacheLimit);
  // Fills the template; without the template nothing changes and the item stays one to
  // recall. With it the item gets a generated local name, weight 0, and is disposable
  // without being counted.
  void replaceWithPlacardTemplate(const std::string& name, const std::map<std::string, PlacardValue>& values);
  // Writes the placard to url once (a write error is ignored) and marks it generated and
  // recalled; nothing for an item to recall.
  void generate();

  // Allocated bytes of what is at path (aggregateAllocatedSize: a file's or link's, a
  // folder's with everything in it, links not followed; 0 for anything else or nothing).
  static int64_t allocatedSizeAt(const std::string& path);

 private:
  void deleteFile() const;

  std::string displayName_;
  std::optional<std::string> generatedContent_;
  bool generated_ = false;
  bool recalled_ = false;
  bool disposable_ = false;
  FullyQualifiedIdentifierRef key_;
  std::string localName_;
  std::string cacheFolder_;
  std::string cacheRoot_;
  FullyQualifiedIdentifierRef recallID_;
  int64_t weight_ = 0;

  std::weak_ptr<ShowcaseLedger> ledger_;
  PlacardTemplateSource templates_;
};

}  // namespace kavrell
