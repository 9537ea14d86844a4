#include "processing/LeftOutItems.h"

#include <algorithm>

#include "foundation/KLException.h"

namespace kavrell {

namespace {

constexpr const char* kOtherReasons = "other reasons";

const std::string* stringDetail(const KLException& failure, const char* key) {
  auto found = failure.details().find(key);
  return found == failure.details().end() ? nullptr : found->second.string();
}

}  // namespace

void LeftOutItems::note(const std::string& path, const std::string& reason, const std::string& group) {
  std::lock_guard<std::mutex> guard(lock_);
  noteLocked(Item{path, reason}, group.empty() ? reason : group, 1);
}

void LeftOutItems::note(const std::string& path, const KLException& failure) {
  const std::string* error = stringDetail(failure, "ErrDescription");
  if (!error || error->empty()) {
    note(path, failure.reason());
    return;
  }
  note(path, failure.reason().empty() ? *error : failure.reason() + ": " + *error, *error);
}

void LeftOutItems::noteLocked(const Item& item, const std::string& group, uint64_t times) {
  count_ += times;
  if (named_.size() < kNamedItems && !item.path.empty()) named_.push_back(item);
  if (!group.empty()) countReasonLocked(group, times);
}

void LeftOutItems::countReasonLocked(const std::string& reason, uint64_t times) {
  const bool counted = reasons_.count(reason) || reasons_.size() < kCountedReasons;
  reasons_[counted ? reason : std::string(kOtherReasons)] += times;
}

void LeftOutItems::append(const LeftOutItems& other) {
  if (&other == this) return;
  std::scoped_lock guard(lock_, other.lock_);
  count_ += other.count_;
  for (const Item& item : other.named_) {
    if (named_.size() < kNamedItems) named_.push_back(item);
  }
  for (const auto& [reason, times] : other.reasons_) countReasonLocked(reason, times);
}

uint64_t LeftOutItems::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

std::vector<LeftOutItems::Item> LeftOutItems::namedItems() const {
  std::lock_guard<std::mutex> guard(lock_);
  return named_;
}

std::map<std::string, uint64_t> LeftOutItems::reasonCounts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reasons_;
}

void LeftOutItems::describeIn(KLException& exception) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ == 0) return;
  PlistDictionary reasons;
  for (const auto& [reason, times] : reasons_) reasons[reason] = PlistValue(int64_t(times));
  PlistArray items;
  for (const Item& item : named_) {
    items.emplace_back(PlistDictionary{{"Path", PlistValue(item.path)}, {"Reason", PlistValue(item.reason)}});
  }
  exception.setDetail(PlistValue(int64_t(count_)), kCountKey)
      .setDetail(PlistValue(std::move(reasons)), kReasonsKey)
      .setDetail(PlistValue(std::move(items)), kItemsKey);
}

std::vector<LeftOutItems::Item> LeftOutItems::named(const KLException& exception) {
  std::vector<Item> found;
  auto items = exception.details().find(kItemsKey);
  const PlistArray* list = items == exception.details().end() ? nullptr : items->second.array();
  if (!list) return found;
  for (const PlistValue& value : *list) {
    const PlistDictionary* entry = value.dictionary();
    if (!entry) continue;
    auto path = entry->find("Path");
    auto reason = entry->find("Reason");
    if (path == entry->end() || !path->second.string()) continue;
    found.push_back(Item{*path->second.string(),
                         reason != entry->end() && reason->second.string() ? *reason->second.string() : std::string()});
  }
  return found;
}

uint64_t LeftOutItems::countIn(const KLException& exception) {
  auto count = exception.details().find(kCountKey);
  if (count == exception.details().end() || !count->second.isNumber()) return 0;
  return uint64_t(std::max<int64_t>(count->second.intValue(), 0));
}

}  // namespace kavrell
