// RepositoryShowcaseRecalls: the archive window's recalls into the preview cache. For
// the preview panel it turns the selection into preview items and recalls, burst by
// burst, those the cache does not hold yet; for "open a copy" it does the same with
// kept copies and opens them once recalled. Each burst is one recall command of this
// process (described as the preview's or the opening's, its root log line at
// classification 6), kept here until it ends.
//
// The data model must outlive it; main thread only (bursts end on the main queue).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"

namespace kavrell {

class BrowserDataModel;
class ItemBrowserNode;
class RecallCommand;
class ShowcaseItem;

class RepositoryShowcaseRecalls {
 public:
  using BrowserNodes = std::vector<std::shared_ptr<ItemBrowserNode>>;
  using Items = std::vector<std::shared_ptr<ShowcaseItem>>;
  using Open = std::function<void(const std::vector<std::string>& paths, const std::optional<KLException>& failure)>;

  RepositoryShowcaseRecalls(std::shared_ptr<BrowserDataModel> dataModel,
                            std::function<std::optional<std::string>()> password);
  ~RepositoryShowcaseRecalls();

  // The preview items of the items (placeholders left out); refresh runs as each burst ends.
  Items previewItems(const BrowserNodes& items, std::function<void()> refresh);
  // Recalls the items into kept copies and hands their paths to open: at once for those
  // the cache holds, else as their burst ends (with its failure).
  void recallToTempAndOpen(const BrowserNodes& items, const Open& open);
  size_t runningRecalls() const { return running_->size(); }

 private:
  void recallBursts(const Items& items, const std::string& verb,
                    std::function<void(const Items& burst, const std::optional<KLException>& failure)> ended);

  std::shared_ptr<BrowserDataModel> dataModel_;
  std::function<std::optional<std::string>()> password_;
  std::shared_ptr<std::vector<std::shared_ptr<RecallCommand>>> running_ =
      std::make_shared<std::vector<std::shared_ptr<RecallCommand>>>();
};

}  // namespace kavrell
