// ShowcaseCache: turns a selection of browser items into preview items (ShowcaseItem):
// copies to recall into numbered subfolders of a private root folder, where names never
// collide, or placards for what will not be recalled (folders, items over the item
// limit, items after the selection's running total passed the cache limit). It groups
// the copies still to recall into bursts, one recall per subfolder, and remembers what
// it holds, so that the same item is not recalled twice: file entries by their data
// identity across every layer range, other items by their identity per range. The
// tables hold their items weakly.
//
// An item whose captured name could leave its folder ("", ".", "..", or holding "/" or
// a NUL) gets no copy: it is left out of the answer and logged.
//
// One cache per browser data model (showcaseForDataModel keeps it while the model lives
// and has it forget its items when the model's archive closes), made on the main
// thread; all calls on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerPicker.h"
#include "desktop/browser/model/ShowcasePlacards.h"
#include "desktop/browser/model/ShowcaseSubject.h"

namespace kavrell {

class BrowserDataModel;
class QuickLookSizeLimits;
class ShowcaseItem;
class ShowcaseLedger;
class ShowcaseRoot;

using ShowcaseItemRef = std::shared_ptr<ShowcaseItem>;
using ShowcaseBurst = std::vector<ShowcaseItemRef>;

class ShowcaseCache {
 public:
  // What a selection is asked for: to open it (kept copies, no placards) or to preview it.
  enum Intent : int { kIntentOpen = 0, kIntentPreview = 1 };

  struct Environment {
    std::string temporaryFolder;                  // absolute, links resolved
    std::shared_ptr<QuickLookSizeLimits> limits;  // read at each request
    std::shared_ptr<ShowcaseLedger> ledger;       // counts the disposable copies
    PlacardTemplateSource templates;
    // The real temporary folder, the shared preferences, the shared ledger, the
    // built-in templates.
    static Environment standard();
  };

  // Makes the root folder (raises "IO" when it cannot) after removing the roots that
  // clients of this user left when they died (once per process and folder).
  explicit ShowcaseCache(Environment environment = Environment::standard());
  ~ShowcaseCache();
  ShowcaseCache(const ShowcaseCache&) = delete;
  ShowcaseCache& operator=(const ShowcaseCache&) = delete;

  // The model's cache, made on first request; it forgets its items at the model's "BDMClose".
  static std::shared_ptr<ShowcaseCache> showcaseForDataModel(const std::shared_ptr<BrowserDataModel>& model);
  std::shared_ptr<BrowserDataModel> dataModel() const { return dataModel_.lock(); }
  // The client's quit path calls this after its will-terminate step: the copies nothing
  // holds go, then every preview folder this process made, with whatever is still in it.
  static void removeCacheFoldersAtQuit();
  // The client's launch calls this: the preview folders of this user's clients that died
  // go at once (also done by the first cache a process makes).
  static void removeLeftoverCacheFolders();

  // The root folder's path.
  const std::string& rootTempURL() const;
  uint64_t subfolderSequence() const { return subfolderSequence_; }

  // One preview item per item, in order (items with unsafe names left out), for the
  // visible layer range.
  std::vector<ShowcaseItemRef> showcaseItemsForItems(const std::vector<ShowcaseSubject>& items, LayerRange range,
                                                     Intent intent);
  // The same for the model's visible layers (its unshaded range).
  std::vector<ShowcaseItemRef> showcaseItemsForItems(const std::vector<ShowcaseSubject>& items, Intent intent);
  // The items not yet recalled, in runs that share a cache folder.
  static std::vector<ShowcaseBurst> recallBurstsForItems(const std::vector<ShowcaseItemRef>& items);
  // Forgets every known item (the model's archive closed).
  void dataModelDidClose();
  // "<verb> <title>", "<verb> <n> items" or "<verb> nothing".
  static std::string descriptionWithVerb(const std::string& verb, const std::vector<ShowcaseItemRef>& items);

  // The next numbered subfolder ("%lx" in the root), made with mode 0700; a failure is
  // ignored.
  std::string nextSubfolder();

  // Whether a captured name may be used as a file name in a cache folder.
  static bool isSafeLocalName(const std::string& name);

  // Tests: how many live items the cache knows for the range (file entries included).
  size_t knownItemCount(LayerRange range);

 private:
  struct IdentifierHash {
    size_t operator()(const FullyQualifiedIdentifierRef& identifier) const { return identifier->hash(); }
  };
  struct IdentifierEqual {
    bool operator()(const FullyQualifiedIdentifierRef& a, const FullyQualifiedIdentifierRef& b) const {
      return a->isEqual(*b);
    }
  };
  using Table =
      std::unordered_map<FullyQualifiedIdentifierRef, std::weak_ptr<ShowcaseItem>, IdentifierHash, IdentifierEqual>;

  static ShowcaseItemRef lookUp(Table& table, const FullyQualifiedIdentifierRef& key);

  Environment environment_;
  std::weak_ptr<BrowserDataModel> dataModel_;
  uint64_t closeObserver_ = 0;
  std::shared_ptr<ShowcaseRoot> root_;
  uint64_t subfolderSequence_ = 0;
  Table fileTable_;
  std::map<std::pair<uint64_t, uint64_t>, Table> rangeTables_;
};

}  // namespace kavrell
