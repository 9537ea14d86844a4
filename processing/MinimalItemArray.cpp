#include "processing/MinimalItemArray.h"

#include <algorithm>

#include "foundation/WBBookmarkPath.h"

namespace kavrell {

namespace {

class ArchivedPath : public PlistObject {
 public:
  explicit ArchivedPath(WBPathRef path) : path_(std::move(path)) {}
  std::string className() const override { return "WBPath"; }
  std::string description() const override { return path_->path(); }
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(path_->cPath(), "path"); }
  bool isEqual(const PlistObject& other) const override {
    auto that = dynamic_cast<const ArchivedPath*>(&other);
    return that && that->path_->isEqual(*path_);
  }
  const WBPathRef& path() const { return path_; }

 private:
  WBPathRef path_;
};

bool samePaths(const std::vector<WBPathRef>& a, const std::vector<WBPathRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->isEqual(*b[i])) return false;
  }
  return true;
}

}  // namespace

PlistValue MinimalItemArray::archivedPath(const WBPathRef& path) {
  return PlistObjectRef(std::make_shared<ArchivedPath>(path));
}

PlistObjectRef MinimalItemArray::decodePath(KeyedUnarchiver& coder) {
  PlistValue text = coder.decodeObject("path", {KeyedArchiver::kStringClass});
  const std::string* path = text.string();
  if (!path || path->empty() || path->front() != '/') {
    raisePlistFailure("Data", "cannot decode path", {});
  }
  return std::make_shared<ArchivedPath>(WBPath::pathWithPath(*path));
}

void MinimalItemArray::postChanged() {
  NotificationCenter::defaultCenter().post(kChangedNotification, static_cast<const void*>(this));
}

void MinimalItemArray::setPaths(std::vector<WBPathRef> paths) {
  removeAllItems();
  addPaths(paths);
}

std::vector<std::string> MinimalItemArray::stringPaths() const {
  std::vector<std::string> strings;
  for (const auto& path : paths_) strings.push_back(path->path());
  return strings;
}

MinimalItemArray::IndexSet MinimalItemArray::indexesOfItemsContainingPaths(const std::vector<WBPathRef>& paths) const {
  IndexSet indexes;
  for (size_t p = paths.size(); p-- > 0;) {
    for (size_t i = paths_.size(); i-- > 0;) {
      if (paths_[i]->containsPath(*paths[p])) {
        indexes.insert(i);
        break;
      }
    }
  }
  return indexes;
}

MinimalItemArray::IndexSet MinimalItemArray::indexesOfContainedItems(const std::vector<WBPathRef>& paths) const {
  IndexSet indexes;
  for (size_t p = 0; p < paths.size(); ++p) {
    for (const auto& item : paths_) {
      if (item->containsPath(*paths[p])) {
        indexes.insert(p);
        break;
      }
    }
  }
  return indexes;
}

MinimalItemArray::IndexSet MinimalItemArray::indexesOfItemsMatching(const std::vector<WBPathRef>& paths) const {
  IndexSet indexes;
  for (size_t i = 0; i < paths_.size(); ++i) {
    for (const auto& path : paths) {
      if (paths_[i]->isEqual(*path)) {
        indexes.insert(i);
        break;
      }
    }
  }
  return indexes;
}

void MinimalItemArray::addURLs(const PlistArray& items) { addPaths(WBPath::arrayFromPathsOrURLs(items)); }

void MinimalItemArray::addPaths(const std::vector<WBPathRef>& paths) {
  if (paths.empty()) return;
  std::vector<WBPathRef> before = paths_;
  paths_.insert(paths_.end(), paths.begin(), paths.end());
  std::stable_sort(paths_.begin(), paths_.end(),
                   [](const WBPathRef& a, const WBPathRef& b) { return a->path() < b->path(); });
  for (size_t i = paths_.size(); i-- > 1;) {
    for (size_t j = 0; j < i; ++j) {
      if (paths_[j]->containsPath(*paths_[i])) {
        paths_.erase(paths_.begin() + long(i));
        break;
      }
    }
  }
  if (!samePaths(before, paths_)) postChanged();
}

void MinimalItemArray::removeItems(const IndexSet& indexes) {
  if (indexes.empty()) return;
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    if (*it < paths_.size()) paths_.erase(paths_.begin() + long(*it));
  }
  postChanged();
}

void MinimalItemArray::removeAllItems() {
  if (paths_.empty()) return;
  paths_.clear();
  postChanged();
}

void MinimalItemArray::refreshPaths() {
  bool changed = false;
  for (const auto& path : paths_) {
    if (auto bookmark = std::dynamic_pointer_cast<WBBookmarkPath>(path)) changed = bookmark->refresh() || changed;
  }
  if (changed) setPaths(paths_);
}

NotificationCenter::Observer MinimalItemArray::addChangeObserver(std::function<void()> observer) {
  return NotificationCenter::defaultCenter().addObserver(kChangedNotification, static_cast<const void*>(this),
                                                         [observer](const Notification&) { observer(); });
}

void MinimalItemArray::removeChangeObserver(NotificationCenter::Observer observer) {
  NotificationCenter::defaultCenter().removeObserver(observer);
}

std::string MinimalItemArray::description() const {
  std::string text = "(";
  for (size_t i = 0; i < paths_.size(); ++i) text += (i ? ", " : "") + paths_[i]->path();
  return text + ")";
}

void MinimalItemArray::encodeWithCoder(KeyedArchiver& coder) const {
  PlistArray paths;
  for (const auto& path : paths_) paths.push_back(archivedPath(path));
  coder.encodeObject(paths, "paths");
}

PlistObjectRef MinimalItemArray::decode(KeyedUnarchiver& coder) {
  auto array = std::make_shared<MinimalItemArray>();
  if (coder.containsValue("paths")) {
    PlistValue paths = coder.decodeObject("paths", {KeyedArchiver::kArrayClass, "WBPath"});
    if (const PlistArray* list = paths.array()) {
      for (const auto& item : *list) {
        const PlistObjectRef* object = item.object();
        auto path = object ? std::dynamic_pointer_cast<const ArchivedPath>(*object) : nullptr;
        if (!path) raisePlistFailure("Data", "path object expected", {});
        array->paths_.push_back(path->path());
      }
    }
    return array;
  }
  PlistValue items = coder.decodeObject("items", {KeyedArchiver::kArrayClass, KeyedArchiver::kStringClass});
  if (const PlistArray* list = items.array()) array->setPaths(WBPath::arrayFromPathsOrURLs(*list));
  return array;
}

bool MinimalItemArray::isEqual(const PlistObject& other) const {
  auto that = dynamic_cast<const MinimalItemArray*>(&other);
  return that && samePaths(paths_, that->paths_);
}

}  // namespace kavrell
