/*
 * Starts and stops access to a growing list of URLs and remembers, by index, which were started.
 * An unset wardIndexes_ means that access is not started or was stopped again; once it is set,
 * addURLs starts whatever it appends. The destructor runs stopAccessing, so nothing started stays
 * open.
 */
#include "foundation/URLResourceChaparone.h"

namespace kavrell {

bool startAccessingSecurityScopedResource(const std::string&) { return true; }
void stopAccessingSecurityScopedResource(const std::string&) {}

URLResourceChaparone::URLResourceChaparone(const std::string& url) : URLResourceChaparone(std::vector<std::string>{url}) {}

URLResourceChaparone::URLResourceChaparone(const std::vector<std::string>& urls) { addURLs(urls); }

URLResourceChaparone::~URLResourceChaparone() { stopAccessing(); }

void URLResourceChaparone::addURL(const std::string& url) { addURLs({url}); }

void URLResourceChaparone::addURLs(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  // Index of the first new URL: with two stored already it is 2, so the loop starts only the new
  // ones and not the first two again.
  size_t first = urls_.size();
  urls_.insert(urls_.end(), urls.begin(), urls.end());
  if (wardIndexes_) startAccessingURLsAtIndex(first);
}

bool URLResourceChaparone::startAccessing() {
  if (!wardIndexes_) startAccessingURLsAtIndex(0);
  return activeAccess();
}

void URLResourceChaparone::startAccessingURLsAtIndex(size_t index) {
  // The set exists even when urls_ is empty: startAccessing then answers false, yet URLs added
  // later are started at once.
  if (!wardIndexes_) wardIndexes_.emplace();
  for (size_t i = index; i < urls_.size(); ++i) {
    if (startAccessingSecurityScopedResource(urls_[i])) wardIndexes_->insert(i);
  }
}

void URLResourceChaparone::stopAccessing() {
  if (!wardIndexes_) return;
  for (size_t i : *wardIndexes_) stopAccessingSecurityScopedResource(urls_[i]);
  wardIndexes_.reset();
}

bool URLResourceChaparone::activeAccess() const { return wardIndexes_ && !wardIndexes_->empty(); }

std::optional<std::vector<std::string>> URLResourceChaparone::activeURLs() const {
  if (!activeAccess()) return std::nullopt;
  std::vector<std::string> active;
  for (size_t i : *wardIndexes_) active.push_back(urls_[i]);
  return active;
}

size_t URLResourceChaparone::hash() const {
  size_t value = 0;
  for (const auto& url : urls_) value = value * 31 + std::hash<std::string>()(url);
  return value;
}

}  // namespace kavrell
